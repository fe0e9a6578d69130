/*
 * Reads and migrates the telemetry settings file and builds the one process-wide pipeline that
 * ships log lines to an OpenTelemetry collector. Config turns telemetry.json into settings and
 * back. loadForLock moves a file of the older form, or one without an endpoint, to the collector
 * the app bundle names (its OTEL_EXPORTER_OTLP_* settings, read through baked). start builds a
 * single instance under a mutex and publishes it in an atomic pointer, then registers feed so
 * every Places::log line reaches it. The instance chains the OTLP exporter, the on-disk
 * BufferedExporter and the BatchProcessor; log hands records to the processor and flush forces out
 * what it holds.
 */
#include "core/telemetry/Telemetry.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "core/platform/Files.hpp"
#include "core/platform/OsVersion.hpp"
#include "core/service/Api.hpp"
#include "core/text/Text.hpp"
#include "core/text/Wire.hpp"

namespace qv {
namespace fs = std::filesystem;

namespace {

// Used by otlp when the configured endpoint gives no valid logs address, so an instance always has
// somewhere to post.
constexpr std::string_view kStandardLogs = "http://localhost:4318/v1/logs";
// 1 << 20 = 1,048,576 bytes, the most of telemetry.json that loadForLock will read.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Set once by start and never cleared; the release store in start pairs with these acquire loads,
// so a thread that sees the pointer also sees the finished object.
std::atomic<Telemetry*> instance{nullptr};
// Serialises start, so two threads calling it at once cannot both build an instance.
std::mutex startMutex;

// The sink Places calls for every line; before start has published an instance the line is simply
// not exported.
void feed(const std::string& masked, Level level, const Fields& fields) {
    if (auto t = instance.load(std::memory_order_acquire)) t->log(masked, level, fields);
}

// Trims only slashes at both ends, not spaces: "//a/b/" becomes "a/b".
std::string_view stripSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Percent-escapes decoded; the text unchanged when an escape is broken or the result is not
// UTF-8.
std::string percentDecoded(const std::string& s) {
    // Value of one hex digit in either case, -1 for anything else.
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' needs two characters after it; for "ab%4" i is 2 and 2 + 2 >= 4, so the whole
        // input comes back untouched.
        if (i + 2 >= s.size()) return s;
        const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return s;
        // Two hex digits make one byte, e.g. "%3D" gives 3 * 16 + 13 = 61, which is '='.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // A decoded byte on its own such as "%FF" is not valid UTF-8, so the input is kept as written.
    return text::validUtf8(out) ? out : s;
}

// Looks the text up by position, so it gives the enumerator whose underlying value equals the
// table index.
template <typename E, std::size_t N>
std::optional<E> fromText(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// The order of each table must match its enumeration, because text() indexes by the enumerator's
// value and fromText casts the index back.
constexpr std::array<std::string_view, 5> kOutcomes{"ok", "migrated", "missing", "unreadable",
                                                    "no_endpoint"};
constexpr std::array<std::string_view, 5> kKeys{"endpoint", "headers", "install_id", "environment",
                                                "version"};
constexpr std::array<std::string_view, 2> kLegacyKeys{"key", "host"};

// Key names in JSON come from kKeys, so encode, decode and key() all agree on the spelling.
std::string keyName(Telemetry::Config::Key k) {
    return std::string(Telemetry::text(k));
}

}  // namespace

std::string_view Telemetry::text(Config::Outcome o) {
    return kOutcomes[static_cast<std::size_t>(o)];
}
std::string_view Telemetry::text(Config::Key k) {
    return kKeys[static_cast<std::size_t>(k)];
}
std::string_view Telemetry::text(Config::LegacyKeys k) {
    return kLegacyKeys[static_cast<std::size_t>(k)];
}
std::optional<Telemetry::Config::Outcome> Telemetry::outcome(std::string_view t) {
    return fromText<Config::Outcome>(kOutcomes, t);
}
std::optional<Telemetry::Config::Key> Telemetry::key(std::string_view t) {
    return fromText<Config::Key>(kKeys, t);
}
std::optional<Telemetry::Config::LegacyKeys> Telemetry::legacyKey(std::string_view t) {
    return fromText<Config::LegacyKeys>(kLegacyKeys, t);
}

// The Info is moved into the function, and each call looks up one key in it; no info gives an
// empty function, which callers test as "no bundle".
BundleSettings bundleSettings(std::optional<bundle::Info> info) {
    if (!info) return {};
    return [info = std::move(*info)](std::string_view key) { return info.string(key); };
}

// ---- settings ----

std::string Telemetry::Config::encoded() const {
    using K = Key;
    // Endpoint, headers, install id and environment are always written, even when empty; version
    // only when set. dump() is compact, unlike device.json.
    Json o = {{keyName(K::endpoint), endpoint},
              {keyName(K::headers), headers},
              {keyName(K::installID), installID},
              {keyName(K::environment), environment}};
    if (version) o[keyName(K::version)] = *version;
    return o.dump();
}

Telemetry::Config Telemetry::Config::decode(std::string_view bytes) {
    using K = Key;
    // installID and environment go through wire::string and version through optString; the
    // endpoint key decides which form the file has.
    const Json o = wire::parseObject(bytes);
    Config c;
    c.installID = wire::string(o, keyName(K::installID));
    c.environment = wire::string(o, keyName(K::environment));
    c.version = wire::optString(o, keyName(K::version));
    const auto endpoint = o.find(keyName(K::endpoint));
    // A present, non-null endpoint marks the current form; an absent or null one sends the reading
    // down the older-form path.
    if (endpoint != o.end() && !endpoint->is_null()) {
        c.endpoint = wire::asString(*endpoint, keyName(K::endpoint));
        c.headers = wire::optString(o, keyName(K::headers)).value_or("");
    } else {
        // The older form: its access key is required but no longer used.
        wire::string(o, text(LegacyKeys::key));
        // legacy makes loadForLock try a migration and makes persist refuse to write these
        // settings.
        c.legacy = true;
    }
    return c;
}

void Telemetry::Config::write(const Config& config, const fs::path& file) {
    files::writeAtomic(file, config.encoded(), 0600);
}

std::pair<std::optional<Telemetry::Config>, Telemetry::Config::Outcome>
Telemetry::Config::loadForLock(const fs::path& file, const BundleSettings& app) {
    // The outer try catches failures of readRegular or anything else outside the inner decode.
    try {
        const auto bytes = files::readRegular(file, kMaxSettingsBytes);
        if (!bytes) return {std::nullopt, Outcome::missing};
        Config read;
        try {
            read = decode(*bytes);
        } catch (...) {
            return {std::nullopt, Outcome::unreadable};
        }
        // Only current-form settings with a non-empty endpoint pass unchanged; an empty endpoint
        // or the older form both go on to migration.
        if (!read.endpoint.empty() && !read.legacy) return {read, Outcome::ok};
        // Without bundle settings, or when the bundle gives no valid endpoint, the settings come
        // back as read with noEndpoint, legacy flag included.
        auto moved = app ? migrated(read, app) : std::nullopt;
        if (!moved) return {read, Outcome::noEndpoint};
        try {
            write(*moved, file);
            return {moved, Outcome::migrated};
        } catch (...) {
            // The migrated settings are still returned for this run although the file kept its old
            // content, and the outcome says unreadable.
            return {moved, Outcome::unreadable};
        }
    } catch (...) {
        return {std::nullopt, Outcome::unreadable};
    }
}

void Telemetry::Config::persist(const std::optional<Config>& config, std::string_view version,
                                const fs::path& file) {
    // Older-form settings are never written, so the file keeps its legacy key until a migration
    // succeeds.
    if (!config || config->legacy) return;
    try {
        Config next = *config;
        // The stored version always becomes the one passed in, whatever the settings held.
        next.version = std::string(version);
        write(next, file);
    } catch (...) {
    }
}

// ---- addresses, headers, bundle ----

std::string Telemetry::environment(std::string_view server) {
    // Slashes are stripped before comparing, so a trailing "/" on the default server still counts
    // as production; any other text, empty included, is development.
    return stripSlashes(server) == Api::defaultServer ? "production" : "development";
}

std::optional<std::string> Telemetry::logsEndpoint(std::string_view endpoint) {
    const std::string trimmed = text::trimSpaces(endpoint);
    const std::string_view base = stripSlashes(trimmed);
    if (base.empty()) return std::nullopt;
    std::string url = std::string(base) + "/v1/logs";
    // Any space or control character anywhere in the result rejects the address.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    // The scheme as written: letters first, then letters, digits, "+", "-" or ".".
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                                   c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    // Of the well-formed schemes, only those beginning "http" go on to curl's check.
    if (!url.starts_with("http")) return std::nullopt;
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    // CURLU_NON_SUPPORT_SCHEME lets curl judge the syntax without requiring the scheme to be one
    // built into it.
    const bool parsed =
        curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    // The handle is freed before the result is used; only the boolean survives.
    curl_url_cleanup(u);
    if (!parsed) return std::nullopt;
    return url;
}

telemetry::HeaderList Telemetry::headers(std::string_view text) {
    telemetry::HeaderList out;
    std::size_t start = 0;
    // "<=" lets the piece after the last comma be read. "a=1, b = x%20y" gives ("a","1") and
    // ("b","x y"); a piece with no '=' or an empty name is skipped, and "k=a=b" splits at the
    // first '=' into ("k","a=b").
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = text.substr(start, comma - start);
        start = comma + 1;
        const auto eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos) continue;
        const std::string name = text::trimSpaces(piece.substr(0, eq));
        if (name.empty()) continue;
        out.emplace_back(percentDecoded(name),
                         percentDecoded(text::trimSpaces(piece.substr(eq + 1))));
    }
    return out;
}

// The endpoint must pass logsEndpoint, but the raw text is returned, not its "/v1/logs" form;
// missing headers become "".
std::optional<std::pair<std::string, std::string>> Telemetry::baked(const BundleSettings& bundle) {
    if (!bundle) return std::nullopt;
    try {
        auto endpoint = bundle("OTEL_EXPORTER_OTLP_ENDPOINT");
        if (!endpoint || !logsEndpoint(*endpoint)) return std::nullopt;
        return std::pair{*endpoint, bundle("OTEL_EXPORTER_OTLP_HEADERS").value_or("")};
    } catch (...) {
        // A bundle function that throws counts as no baked settings.
        return std::nullopt;
    }
}

std::optional<Telemetry::Config> Telemetry::config(const BundleSettings& bundle,
                                                   std::string_view installID,
                                                   std::string_view server) {
    auto b = baked(bundle);
    if (!b) return std::nullopt;
    // A fresh Config from the bundle: no version yet and not legacy.
    return Config{b->first,     b->second, std::string(installID), environment(server),
                  std::nullopt, false};
}

std::optional<Telemetry::Config> Telemetry::migrated(const Config& config,
                                                     const BundleSettings& bundle) {
    auto b = baked(bundle);
    if (!b) return std::nullopt;
    // Install id, environment and version are carried over; only the collector address and headers
    // change.
    Config c = config;
    c.endpoint = b->first;
    c.headers = b->second;
    c.legacy = false;
    return c;
}

telemetry::Attributes Telemetry::resource(std::string_view service, std::string_view version,
                                          const Config& config) {
    // Attached once to every exported batch as the OTLP resource.
    return {{"service.name", std::string(service)},
            {"service.version", std::string(version)},
            {"qv.install_id", config.installID},
            {"deployment.environment", config.environment},
            {"os.type", "darwin"},
            {"os.version", platform::osVersion()},
            {"host.arch", "amd64"}};
}

std::unique_ptr<telemetry::OtlpHttpExporter> Telemetry::otlp(const Config& config,
                                                             const Options& options) {
    // An endpoint that fails logsEndpoint falls back to kStandardLogs instead of failing the
    // build.
    auto url = logsEndpoint(config.endpoint).value_or(std::string(kStandardLogs));
    return std::make_unique<telemetry::OtlpHttpExporter>(std::move(url), headers(config.headers),
                                                         options.requestTimeout, options.post);
}

// Counts regular files, not links, anywhere under the folder; an unreadable folder or the first
// iteration error ends the count.
std::size_t Telemetry::held(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec),
        end;
    // increment with an error code turns errors into the loop's end instead of an exception.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->symlink_status(sec).type() == fs::file_type::regular) ++count;
    }
    return count;
}

// ---- the instance ----

Telemetry::Telemetry(std::string_view service, std::string_view version, const Config& config,
                     const fs::path& storage, std::unique_ptr<telemetry::LogExporter> exporter,
                     Options options)
    : clock_(*options.clock), flushLimit_(options.flushLimit) {
    std::error_code ec;
    // The error is ignored; a folder that cannot be made leaves the buffer with nothing to list or
    // store.
    fs::create_directories(storage, ec);
    // clock_ is already bound from options.clock, so the buffer and the processor run on the same
    // clock.
    if (!exporter)
        exporter = std::make_unique<telemetry::BufferedExporter>(otlp(config, options), storage,
                                                                 clock_, options.buffer);
    // The scope name of every record is "quorvane".
    processor_ = std::make_unique<telemetry::BatchProcessor>(
        std::move(exporter), telemetry::Origin{resource(service, version, config), "quorvane"},
        clock_, options.batch, options.worker);
}

Telemetry::~Telemetry() = default;

Telemetry* Telemetry::shared() {
    return instance.load(std::memory_order_acquire);
}

Telemetry* Telemetry::start(std::string_view service, std::string_view version,
                            const std::optional<Config>& config, const fs::path& storage,
                            const Places* places) {
    try {
        std::lock_guard lock(startMutex);
        // A second call gets the running instance whatever its own arguments are.
        if (auto running = instance.load()) return running;
        // No instance is built unless the settings give a usable logs address.
        if (!config || !logsEndpoint(config->endpoint)) return nullptr;
        // Counted before the instance exists, so the number reflects what earlier runs left in
        // storage.
        const std::size_t waiting = held(storage);
        // Kept for the rest of the process: log calls may come from any thread until exit.
        auto* made = new Telemetry(service, version, *config, storage);
        // Published before the sink is registered, so the first feed call already finds the
        // instance.
        instance.store(made, std::memory_order_release);
        Places::setTelemetrySink(&feed);
        if (places)
            places->log("telemetry: started", Level::info, {{"held", std::to_string(waiting)}});
        return made;
    } catch (...) {
        // On any throw, whatever instance is published, possibly none, is returned.
        return instance.load();
    }
}

void Telemetry::log(std::string_view message, Level level, const Fields& attributes) {
    try {
        // emit's result is ignored: a line that meets a full queue is dropped here and only the
        // processor's counter notes it.
        processor_->emit(telemetry::LogRecord{clock_.now(), telemetry::severityNumber(level),
                                              std::string(message), attributes});
    } catch (...) {
    }
}

bool Telemetry::flushNow() {
    // flushLimit_ comes from the options, 5000 ms unless changed.
    return processor_->forceFlush(flushLimit_);
}

void Telemetry::flush() {
    // With no running instance this does nothing.
    if (auto t = shared()) t->flushNow();
}

}  // namespace qv
