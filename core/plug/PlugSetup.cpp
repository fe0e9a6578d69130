/*
 * Takes one plug through its setup steps, telling the progress callback that each step is working,
 * then done or failed. For a plug on its own network, run joins that network and gives the plug
 * the Mac's current Wi-Fi with the plan's password. It then leaves that network and uses the
 * address the plug reported, or the .local name from its id. A plug already on Wi-Fi starts at
 * finding it. Every wait for the plug or the Mac goes through settles. Once the plug answers, run
 * adds it at the service with the token and installs the returned script, turning their errors
 * into PlugFailure.
 */
#include "core/plug/PlugSetup.hpp"

#include <condition_variable>
#include <mutex>

namespace qv {

namespace {

// Indexed by PlugStep::Value, so the order must follow the enum; from() matches these exact
// strings.
constexpr std::string_view stepTexts[] = {
    "Joining the plug\u2019s own network",
    "Giving it your Wi-Fi",
    "Back on your Wi-Fi",
    "Finding it on your Wi-Fi",
    "Adding it to your household",
    "Putting Quorvane on it",
};

// Used both when the plug reports authentication on before adding and when the install fails as
// locked.
const char* const passwordWhat =
    "The plug has a password of its own set, so it won\u2019t take the script.";
const char* const passwordFix =
    "On the plug\u2019s own page, turn Authentication off, then try again.";

}  // namespace

std::string_view PlugStep::text() const {
    return stepTexts[value];
}

std::optional<PlugStep> PlugStep::from(std::string_view text) {
    for (Value v : allCases)
        if (stepTexts[v] == text) return PlugStep(v);
    return std::nullopt;
}

PlugFailure::PlugFailure(PlugStep step, std::string what, std::string fix)
    : std::runtime_error(what + " " + fix),
      step_(step),
      what_(std::move(what)),
      fix_(std::move(fix)) {}

// An empty Wait becomes defaultWait() with no stop token.
PlugSetup::PlugSetup(ShellyClient shelly, std::shared_ptr<WifiControl> wifi, Api api,
                     std::string token, Wait wait)
    : shelly(std::move(shelly)),
      wifi(std::move(wifi)),
      api(std::move(api)),
      token(std::move(token)),
      wait(wait ? std::move(wait) : defaultWait()) {}

PlugSetup::Wait PlugSetup::defaultWait(std::stop_token stop) {
    // Each call gets its own mutex and a condition variable that nothing notifies, and its
    // predicate never holds. It therefore returns after the duration, unless a stop request wakes
    // it, which then throws.
    return [stop](std::chrono::nanoseconds duration) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, duration, [] { return false; });
        if (stop.stop_requested()) throw std::runtime_error("plug setup: stopped");
    };
}

// A plug on its own network goes through all six rows; one already on Wi-Fi goes only through
// find, add and script.
std::vector<PlugStep> PlugSetup::steps(const FoundPlug& plug) {
    if (plug.place.where == FoundPlug::Place::Case::ownNetwork)
        return {PlugStep::join, PlugStep::wifi, PlugStep::back,
                PlugStep::find, PlugStep::add,  PlugStep::script};
    return {PlugStep::find, PlugStep::add, PlugStep::script};
}

bool PlugSetup::settles(const std::function<bool()>& check) const {
    // The check runs at most tries times with one wait between each two: 15 checks and 14 pauses
    // of 2 s, about 28 s plus the checks' own time. A throwing wait ends it as false, so the step
    // fails with its own message.
    for (int waits = 0;; ++waits) {
        if (check()) return true;
        if (waits == tries - 1) return false;
        try {
            wait(pause);
        } catch (...) {
            return false;
        }
    }
}

PlugAdded PlugSetup::run(const PlugPlan& plan, const Progress& progress) const {
    const FoundPlug& plug = plan.found;
    const bool ownNetwork = plug.place.where == FoundPlug::Place::Case::ownNetwork;
    auto report = [&](PlugStep step, PlugStepState state, const std::string& detail = {}) {
        progress(step, state, detail);
    };
    // Reports the step failed, then lets its error go on.
    auto step = [&](PlugStep which, const std::function<void()>& body) {
        // Errors leave unchanged, so those of join, leave and setWifi reach the caller as they
        // are. The two failures thrown outside any step report their rows themselves.
        try {
            body();
        } catch (...) {
            report(which, PlugStepState::failed);
            throw;
        }
    };

    // For a plug on Wi-Fi this is its host text; a plug on its own network gets its new address
    // below.
    std::string host = plug.place.text;
    if (ownNetwork) {
        const std::string& plugNetwork = plug.place.text;
        // A Mac left on the plug's own network (a run that failed at giving the plug the Wi-Fi)
        // must not hand the plug its own network as the home one.
        std::optional<std::string> home = wifi->currentNetwork();
        if (!home || *home == plugNetwork) {
            report(PlugStep::join, PlugStepState::failed);
            throw PlugFailure(PlugStep::join,
                              "This Mac isn\u2019t on Wi-Fi, so it can\u2019t give the plug yours.",
                              "Join your Wi-Fi, then try again.");
        }
        const std::string network = *home;

        report(PlugStep::join, PlugStepState::working);
        step(PlugStep::join, [&] {
            wifi->join(plugNetwork);
            // An answer on ownHost within identityLimit shows that the Mac has reached the plug's
            // network.
            bool answered = settles([&] {
                try {
                    shelly.info(ownHost, identityLimit);
                    return true;
                } catch (...) {
                    return false;
                }
            });
            if (!answered)
                throw PlugFailure(
                    PlugStep::join, "The plug\u2019s own network didn\u2019t answer.",
                    "Plug it in again: its light blinks while it waits. Then try again.");
        });
        report(PlugStep::join, PlugStepState::done, "Its light stops blinking");

        std::optional<std::string> address;
        report(PlugStep::wifi, PlugStepState::working);
        step(PlugStep::wifi, [&] {
            // Sent while the Mac is still on the plug's network; the poll then keeps the address
            // the plug reports once it has joined.
            shelly.setWifi(ownHost, network, plan.wifiPassword);
            bool joined = settles([&] {
                try {
                    auto status = shelly.wifiStatus(ownHost);
                    if (!status.joined()) return false;
                    address = status.ip;
                    return true;
                } catch (...) {
                    return false;
                }
            });
            if (!joined)
                throw PlugFailure(PlugStep::wifi, "The plug didn\u2019t join " + network + ".",
                                  "Check the Wi-Fi password and try again. A plug far from the "
                                  "router may not reach it.");
        });
        report(PlugStep::wifi, PlugStepState::done, "It\u2019s on " + network);

        report(PlugStep::back, PlugStepState::working);
        step(PlugStep::back, [&] {
            wifi->leave();
            // Compared with the network saved before joining, since leave relies on the Mac going
            // back by itself.
            bool back = settles([&] { return wifi->currentNetwork() == network; });
            if (!back)
                throw PlugFailure(PlugStep::back,
                                  "This Mac didn\u2019t get back on " + network + ".",
                                  "Join it from the Wi-Fi menu. The plug is on your Wi-Fi now, "
                                  "so it shows as one to add.");
        });
        report(PlugStep::back, PlugStepState::done, "On " + network + " again");

        // Without a reported address, an id such as plug-AB12 becomes plug-ab12.local.
        host = address ? *address : PlugFinder::host(plug.id);
    }

    std::optional<ShellyInfo> identity;
    report(PlugStep::find, PlugStepState::working);
    // identity is set when this step ends, since the step throws when no check succeeded.
    step(PlugStep::find, [&] {
        bool found = settles([&] {
            try {
                identity = shelly.info(host, identityLimit);
                return true;
            } catch (...) {
                return false;
            }
        });
        if (!found)
            throw PlugFailure(PlugStep::find, "The plug isn\u2019t answering on your Wi-Fi.",
                              "Give it a minute, then try again. If it keeps happening, plug it "
                              "in again.");
    });
    report(PlugStep::find, PlugStepState::done, "It answers");

    // Checked before adding, so no household entry is made for a plug that would refuse the
    // script; the failure shows on the script row.
    if (identity->authEnabled) {
        report(PlugStep::script, PlugStepState::failed);
        throw PlugFailure(PlugStep::script, passwordWhat, passwordFix);
    }

    std::optional<PlugAdded> added;
    report(PlugStep::add, PlugStepState::working);
    step(PlugStep::add, [&] {
        try {
            added = api.addPlug(token, plan.name, plan.what, identity->id, identity->model);
        } catch (const std::exception& e) {
            // An unlinked Mac gets its own message; any other error becomes a connection message
            // carrying its text.
            const auto* apiError = dynamic_cast<const ApiError*>(&e);
            if (apiError && apiError->isUnlinked())
                throw PlugFailure(PlugStep::add, "This Mac isn\u2019t linked to Quorvane any more.",
                                  "Set up Quorvane again from the menu, then add the plug.");
            throw PlugFailure(PlugStep::add, std::string("Quorvane didn\u2019t answer: ") + e.what(),
                              "Check the internet connection, then try again.");
        }
    });
    report(PlugStep::add, PlugStepState::done, "In the household");

    report(PlugStep::script, PlugStepState::working);
    step(PlugStep::script, [&] {
        try {
            // For a plug that started on its own network, host is now its address on the home
            // Wi-Fi.
            shelly.install(host, added->script);
        } catch (const std::exception& e) {
            const auto* plugError = dynamic_cast<const ShellyError*>(&e);
            if (plugError && plugError->kind() == ShellyError::Kind::locked)
                throw PlugFailure(PlugStep::script, passwordWhat, passwordFix);
            throw PlugFailure(PlugStep::script,
                              std::string("The plug refused the script: ") + e.what(),
                              "Try again. If it keeps happening, plug it in again.");
        }
        // Only a plug that came from its own network has one to close; an error here still leaves
        // the run successful.
        if (ownNetwork) {
            try {
                shelly.closeOwnNetwork(host);
            } catch (...) {
                // The plug works either way; its open network only stays visible.
            }
        }
    });
    report(PlugStep::script, PlugStepState::done, "It follows the gate from now on");
    return *added;
}

}  // namespace qv
