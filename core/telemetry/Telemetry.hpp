#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/Places.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Clock.hpp"
#include "core/telemetry/TelemetryExport.hpp"

namespace qv {

// The settings an app bundle carries: the text of a setting, nothing when it is missing or not
// a text. An empty function stands for "no bundle".
using BundleSettings = std::function<std::optional<std::string>(std::string_view key)>;

// The settings of a bundle's Info.plist; an empty function when there is none.
BundleSettings bundleSettings(std::optional<bundle::Info> info);

// Everything the pipeline reads from outside, so that tests can replace it.
struct TelemetryOptions {
    Clock* clock = &Clock::system();
    bool worker = true;  // false: the caller drives processor().step()
    telemetry::BatchSettings batch{};
    telemetry::BufferLimits buffer{};
    telemetry::HttpPost post = telemetry::curlPost;
    std::chrono::milliseconds requestTimeout{10'000};  // one POST to the collector
    std::chrono::milliseconds flushLimit{5000};
};

// Sends the log lines of the process as OpenTelemetry log records to a collector.
// One instance per process, made by start() and kept for the rest of the process.
class Telemetry {
  public:
    struct Config {
        enum class Outcome { ok, migrated, missing, unreadable, noEndpoint };
        enum class Key { endpoint, headers, installID, environment, version };
        enum class LegacyKeys { key, host };

        std::string endpoint;
        std::string headers;
        std::string installID;
        std::string environment;
        std::optional<std::string> version;
        bool legacy = false;

        bool operator==(const Config&) const = default;

        // Reads the daemon's telemetry.json; moves a file of the older form, or one without an
        // endpoint, to the app bundle's collector. Never throws.
        static std::pair<std::optional<Config>, Outcome> loadForLock(
            const std::filesystem::path& file, const BundleSettings& app);
        // Stores the settings with a new version; nothing for absent or older-form settings.
        // Never throws.
        static void persist(const std::optional<Config>& config, std::string_view version,
                            const std::filesystem::path& file);
        // Replaces the file in one step, mode 0600 (it holds the collector's headers).
        static void write(const Config& config, const std::filesystem::path& file);

        // The JSON of telemetry.json, and its strict reading (throws DecodeError).
        std::string encoded() const;
        static Config decode(std::string_view bytes);
    };

    using Options = TelemetryOptions;

    // Builds the pipeline. A ready-made exporter goes straight to the batch processor; without
    // one, the OTLP exporter of the settings sits behind the on-disk buffer in `storage`.
    Telemetry(std::string_view service, std::string_view version, const Config& config,
              const std::filesystem::path& storage,
              std::unique_ptr<telemetry::LogExporter> exporter = nullptr, Options options = {});
    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // The running instance, or nothing.
    static Telemetry* shared();
    // Makes the shared instance when none runs and the settings give a logs address, and feeds
    // Places::log into it. A later call changes nothing. Never throws.
    static Telemetry* start(std::string_view service, std::string_view version,
                            const std::optional<Config>& config,
                            const std::filesystem::path& storage, const Places* places);
    // Exports what the shared instance holds, waiting at most 5 seconds.
    static void flush();

    // One record, handed to the batch processor; no input or output here. Never fails.
    void log(std::string_view message, Level level, const Fields& attributes);
    // This instance's flush; true when it finished within the limit.
    bool flushNow();

    telemetry::BatchProcessor& processor() { return *processor_; }

    static std::optional<Config> config(const BundleSettings& bundle, std::string_view installID,
                                        std::string_view server);
    static std::string environment(std::string_view server);
    static std::optional<std::pair<std::string, std::string>> baked(const BundleSettings& bundle);
    static std::optional<Config> migrated(const Config& config, const BundleSettings& bundle);
    static std::optional<std::string> logsEndpoint(std::string_view endpoint);
    static telemetry::HeaderList headers(std::string_view text);
    static telemetry::Attributes resource(std::string_view service, std::string_view version,
                                          const Config& config);
    static std::unique_ptr<telemetry::OtlpHttpExporter> otlp(const Config& config,
                                                             const Options& options = {});
    static std::size_t held(const std::filesystem::path& folder);

    // Text forms of the enumerations; a text that names no case gives nothing.
    static std::string_view text(Config::Outcome outcome);
    static std::string_view text(Config::Key key);
    static std::string_view text(Config::LegacyKeys key);
    static std::optional<Config::Outcome> outcome(std::string_view text);
    static std::optional<Config::Key> key(std::string_view text);
    static std::optional<Config::LegacyKeys> legacyKey(std::string_view text);

  private:
    Clock& clock_;
    std::chrono::milliseconds flushLimit_;
    std::unique_ptr<telemetry::BatchProcessor> processor_;
};

}  // namespace qv
