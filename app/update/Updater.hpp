#pragma once

// Keeps the installed app current on the release channel the service names: starts the update
// framework (after finishing a pending post-update step), asks the service at most every 900
// seconds, and logs what the framework reports. Lives on the GUI thread.

#include <QObject>
#include <QSettings>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/AppEnv.hpp"
#include "app/state/UpdateAsker.hpp"
#include "app/update/UpdateFramework.hpp"
#include "core/log/Places.hpp"
#include "core/service/Device.hpp"

#ifndef QV_DEFAULT_DOWNLOADS
#define QV_DEFAULT_DOWNLOADS "https://downloads.quorvane.com"
#endif

namespace qv::app {

class Updater final : public QObject, public UpdateAsker, public UpdaterDelegate {
    Q_OBJECT

public:
    // The post-update step: puts the printer program and its per-user agent in place again for
    // the data root. Blocking (it runs on a worker); throws on failure.
    using PrinterStep = std::function<void(const Places&)>;

    struct Options {
        // Base address of the feeds; Updater::downloads() in the app.
        std::string downloads = Updater::downloads();
        // The user's defaults that hold the channel; empty: standardDefaults(env).
        std::filesystem::path defaultsFile;
        // The update framework; empty: the feed framework on the running bundle.
        MakeUpdaterController makeController;
        PrinterStep installPrinterAgent;
        std::function<void()> flushTelemetry;  // empty: Telemetry::flush()
    };

    static constexpr std::chrono::seconds askInterval{900};
    static constexpr const char* channelKey = "QVChannel";

    Updater(AppEnv env, Places places, Options options, QObject* parent = nullptr);
    Updater(AppEnv env, Places places) : Updater(std::move(env), std::move(places), Options{}) {}
    ~Updater() override;

    void start() override;
    void ask(const Device& device) override;

    // Writes the running build number into the build file; never fails (end of setup, and
    // after the post-update step).
    static void recordInstalled(const AppEnv& env);
    // Puts back the installed app that an update cut short left aside, whichever bundle this
    // process runs from (with the installed app missing, it cannot run from there). Runs on a
    // worker; a failure is logged.
    static void recoverInstalled(QObject* context, const AppEnv& env);

    // QV_DOWNLOADS_URL when present (even empty), else the built-in address; read once.
    static const std::string& downloads();
    static std::string downloadsFrom(const char* environmentValue);
    // The build file in the app's data root.
    static std::filesystem::path buildFile(const AppEnv& env);
    // A decimal integer after trimming white space and line ends ("+"/"-" allowed).
    static std::optional<std::int64_t> readBuild(const std::string& text);
    // The user's defaults under their config folder.
    static std::filesystem::path standardDefaults(const AppEnv& env);

    // The channel the service last named, "stable" until then.
    std::string channel();
    std::int64_t found() const { return found_; }
    bool starting() const { return starting_; }
    UpdaterController* controller() const { return controller_.get(); }

    // The framework's delegate.
    std::string feedURLString() override;
    void didFindValidUpdate(const UpdateItem& item) override;
    bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow) override;
    void didAbortWithError(const UpdateError& error) override;

private:
    void finishUpdate(std::function<void()> then);
    QSettings& defaults();
    void log(const std::string& message, Level level, Fields fields = {}) const;

    AppEnv env_;
    Places places_;
    Options options_;
    std::unique_ptr<QSettings> defaults_;
    std::unique_ptr<UpdaterController> controller_;
    Clock::WallTime askAt_ = Clock::WallTime::min();
    std::int64_t found_ = 0;
    bool starting_ = false;
};

}  // namespace qv::app
