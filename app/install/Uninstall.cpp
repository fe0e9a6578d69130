// Removal: everything setup added, then the data root; and the menu's entry to it.

#include <QCoreApplication>

#include "app/install/Installer.hpp"
#include "app/platform/Background.hpp"
#include "app/state/AppState.hpp"
#include "core/telemetry/Telemetry.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

// Whether `inner` lies inside `outer` (or is it, when `orSame`); both canonical.
bool within(const fs::path& inner, const fs::path& outer, bool orSame) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return orSame || i != inner.end();
}

}  // namespace

std::optional<std::string> Installer::keepDataRoot() const {
    const fs::path& root = env_.places.root;
    if (root.empty() || !root.is_absolute()) return "it isn't an absolute folder";
    std::error_code ec;
    if (fs::is_symlink(root, ec)) return "it is a link";
    const fs::path real = fs::weakly_canonical(root, ec);
    if (ec) return "it can't be resolved";
    if (real == real.root_path()) return "it is the top folder";
    const fs::path home = fs::weakly_canonical(env_.home, ec);
    if (!ec && !home.empty() && within(home, real, true)) return "it holds the home folder";
    const fs::path under =
        env_.removableUnder.empty() ? fs::path() : fs::weakly_canonical(env_.removableUnder, ec);
    if (ec || under.empty() || !within(real, under, false))
        return "it is outside " + env_.removableUnder.string();
    return std::nullopt;
}

void Installer::uninstall() const {
    const Places& places = env_.places;
    if (auto device = Device::load(places)) {
        try {
            Api(device->server, env_.api).removed(device->token);
        } catch (...) {
            // Offline, or the service no longer knows the Mac: removal goes on.
        }
    }

    asAdministrator(joinLines(removalLines()), std::string(removalPrompt));

    for (std::string_view label : {printerLabel, appLabel}) {
        try {
            shell(env_.paths.launchctl, {"bootout", gui(label)});
        } catch (const std::exception&) {
        }
        std::error_code ignored;
        fs::remove(agentFile(label), ignored);
    }

    const auto keep = keepDataRoot();
    if (keep)
        places.log("uninstall: kept the data root: " + *keep, Level::warning,
                   {{"step", "uninstall"}});
    places.log("uninstall: finished", Level::info, {{"step", "uninstall"}});
    // The last records leave before their buffer goes with the data root.
    Telemetry::flush();
    if (!keep) {
        std::error_code ignored;
        fs::remove_all(places.root, ignored);
    }
}

void AppState::uninstall() {
    if (!confirmRemoval || !confirmRemoval()) return;
    log("uninstall: started", Level::info, {{"step", "uninstall"}});
    Installer installer(env_);
    inBackground(
        this, [installer] { installer.uninstall(); },
        [this](Outcome<Done> outcome) {
            if (outcome.ok()) {
                if (quit) quit();
                return;
            }
            const std::string why = describe(outcome.error());
            log("uninstall failed: " + why, Level::error, {{"step", "uninstall"}});
            notify("Couldn\u2019t remove Quorvane", why);
        });
}

}  // namespace qv::app
