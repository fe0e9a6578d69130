#pragma once

// Everything the app takes from the machine, in one value: production builds it with
// AppEnv::standard(); tests build one on a temp folder with fakes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/InstallTools.hpp"
#include "app/platform/Notifier.hpp"
#include "app/platform/PlugSeams.hpp"
#include "app/platform/SystemPaths.hpp"
#include "core/log/Places.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Clock.hpp"
#include "core/platform/Tools.hpp"
#include "core/service/Api.hpp"
#include "core/service/AppInfo.hpp"

#ifndef QV_DEFAULT_WEB
#define QV_DEFAULT_WEB "https://quorvane.com"
#endif

namespace qv::app {

class AdminPrompt;

struct AppEnv {
    Places places;
    // QV_SERVER when the environment has it (even empty), else the built-in address.
    std::string server;
    // The service's web address (its sign-in, add and parent pages) until pairing learns it.
    std::string web{QV_DEFAULT_WEB};
    SystemPaths system;
    // The bundle this process runs from, and its Info.plist values (none for a bare program).
    std::filesystem::path runningBundle;
    std::optional<bundle::Info> bundleInfo;
    // The user's home, where the installed apps are looked for.
    std::filesystem::path home;

    Clock* clock = &Clock::system();
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<ToolRunner> tools;
    ToolPaths toolPaths;
    Api::Options api;
    bool telemetry = true;  // start the process's telemetry when the bundle names a collector
    // The installer's tools, its administrator prompt (none: root steps fail) and the user's
    // temporary folder (empty: the system's).
    InstallTools installTools;
    InstallPins installPins;
    std::shared_ptr<AdminPrompt> admin;
    std::filesystem::path temp;
    // The port the printer program answers on once it runs (its settings say 8631).
    int printerPort = 8631;

    // --- Plug setup: Wi-Fi, Location, Bonjour and the plug transport; empty reaches
    // nothing, standard() gives the real ones.
    PlugSeams plugs;

    // The running app's identity (version, build) and whether it updates itself.
    AppInfo me() const;
    bool updates() const;

    // A service client for `server`.
    Api client(const std::string& server) const { return Api(server, api); }

    // Whether a device record's service address is the app's own service: `server` or the
    // built-in address (one trailing "/" aside). device.json is the student's file.
    bool ownService(const std::string& address) const { return ownService(address, server); }
    // The same rule for a given own address (the built-in address always counts).
    static bool ownService(const std::string& address, const std::string& server);
    // Whether a device record's web address is on the origin of `web` or of the own service.
    bool ownWeb(const std::string& address) const;

    // The production values: the real data root, QV_SERVER, the bundle around this program.
    static AppEnv standard();
    // The app bundle that holds `program` (…/X.app/Contents/MacOS/X), or its own folder.
    static std::filesystem::path bundleOf(const std::filesystem::path& program);
};

}  // namespace qv::app
