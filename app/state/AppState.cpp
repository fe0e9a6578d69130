#include "app/state/AppState.hpp"

#include <QCoreApplication>

#include "app/platform/Background.hpp"
#include "core/rules/Screen.hpp"
#include "core/telemetry/Telemetry.hpp"

namespace qv::app {

namespace {
// "a/b/../c/" and "a/c" name one folder.
std::filesystem::path standardized(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}
}  // namespace

AppState::AppState(AppEnv env, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      web_(env_.web),
      runsInstalledCopy_(standardized(env_.runningBundle) ==
                         standardized(env_.system.installedApp())) {
    Clock* clock = env_.clock;
    spool_ = std::make_shared<Spool>(env_.places, [clock] { return clock->now(); });
    // Before anything else may look for the installed app.
    recoverInstalledApp(this, env_);
    device = Device::load(env_.places);
    settingUp = !installed();

    if (env_.telemetry) {
        const Places& places = env_.places;
        Telemetry::start("quorvane-mac", env_.me().version,
                         Telemetry::config(bundleSettings(env_.bundleInfo), places.installID(),
                                           device ? device->server : env_.server),
                         places.telemetry(), &places);
        // Runs once, as the app quits; the event loop has ended by then.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                [] { Telemetry::flush(); });
    }

    log("app started", Level::info,
        {{"linked", device ? "yes" : "no"},
         {"filter", device && device->filter ? *device->filter : "nextdns"}});

    if (device && device->localFilter()) {
        auto tools = env_.tools;
        auto paths = env_.toolPaths;
        inBackground(this, [tools, paths] { return lockServiceLoaded(*tools, paths); },
                     [this](Outcome<bool> loaded) {
                         if (loaded.ok() && loaded.value())
                             log("lock service: loaded", Level::info, {{"step", "lock"}});
                         else
                             log("lock service: not loaded", Level::error, {{"step", "lock"}});
                     });
    }
    status = statusText(device);
}

AppState::~AppState() { pairingStop_.request_stop(); }

bool AppState::installed() const {
    return device && runsInstalledCopy_;
}

std::string AppState::version() const {
    return env_.me().versionLine(env_.bundleInfo && env_.bundleInfo->has(bundle::publicUpdateKey));
}

void AppState::notify(const std::string& title, const std::string& body) {
    if (env_.notifier) env_.notifier->notify(title, body);
}

bool AppState::lockServiceLoaded(ToolRunner& tools, const ToolPaths& paths) {
    return tools.run(paths.launchctl, {"print", "system/com.quorvane.lock"}).ok;
}

std::string AppState::statusText(const std::optional<Device>& device) {
    if (!device) return "Not linked";
    if (device->child.empty()) return "Not assigned to anyone yet";
    return device->child + "\u2019s Mac";
}

void AppState::askForParentPage() {
    places().log("parent page asked for from the app", Level::info, {{"step", "parent"}});
    parentPageWanted = true;
    publish();
}

void AppState::checkAgainNow() {
    auto dir = env_.system.sharedDir();
    Clock* clock = env_.clock;
    inBackground(this, [dir, clock] { return Screen::askCheckNow(dir, *clock); },
                 [this](Outcome<bool> written) {
                     bool asked = written.ok() && written.value();
                     checkInAt_ = TimePoint::min();
                     log("lock: check again now asked", asked ? Level::info : Level::warning,
                         {{"step", "lock"}, {"asked", asked ? "yes" : "no"}});
                     notify("Checking again",
                            asked ? "Quorvane is reading its settings again; it changes within a "
                                    "few seconds if it should."
                                  : "Couldn\u2019t reach the lock on this Mac. Ask a parent to set "
                                    "Quorvane up again.");
                 });
}

PrintPanel* AppState::printPanel() {
    if (!printPanel_ && makePrintPanel) printPanel_ = makePrintPanel(*this);
    return printPanel_.get();
}

UpdateAsker* AppState::updater() {
    if (!updater_) {
        // Self-update: the shell's maker, else the updater on this app's environment.
        updater_ = makeUpdater ? makeUpdater(env_.places) : standardUpdater(env_, env_.places);
    }
    return updater_.get();
}

void AppState::log(std::string_view message, Level level, const Fields& fields) const {
    env_.places.log(message, level, fields);
}

}  // namespace qv::app
