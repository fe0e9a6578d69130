#include "app/plug/PlugState.hpp"

#include <QMetaObject>
#include <mutex>
#include <set>

#include "app/platform/Background.hpp"
#include "app/state/AppState.hpp"
#include "core/text/Text.hpp"

namespace qv::app {

// The setup's worker reports through this; the controller's destructor cuts it off, and a post
// made before that is dropped by Qt with the object.
struct PlugState::Relay {
    std::mutex m;
    PlugState* target = nullptr;

    void post(PlugStep step, PlugStepState state, const std::string& detail) {
        std::lock_guard l(m);
        if (!target) return;
        QMetaObject::invokeMethod(
            target, [t = target, step, state, detail] { t->mark(step, state, detail); },
            Qt::QueuedConnection);
    }
};

// What a pass found away from the GUI thread.
struct PlugState::PassFindings {
    std::vector<std::string> nearby;
    std::vector<PlugFinder::Seen> seen;
    std::map<std::string, ShellyInfo> answered;
    std::set<std::string> silent;
};

namespace {

const char* caseName(PlugStep step) {
    switch (step.value) {
        case PlugStep::join:
            return "join";
        case PlugStep::wifi:
            return "wifi";
        case PlugStep::back:
            return "back";
        case PlugStep::find:
            return "find";
        case PlugStep::add:
            return "add";
        case PlugStep::script:
            return "script";
    }
    return "find";
}

bool onOwnNetwork(const FoundPlug& plug) {
    return plug.place.where == FoundPlug::Place::Case::ownNetwork;
}

const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

// Without a transport every plug request fails as an unreachable plug would.
ShellyClient::Fetch fetchOf(const PlugSeams& seams) {
    if (seams.plugFetch) return seams.plugFetch;
    return [](const HttpRequest&) -> HttpAnswer { throw std::runtime_error("no plug transport"); };
}

}  // namespace

PlugState::PlugState(AppState& owner)
    : QObject(&owner),
      app(owner),
      wifi(std::make_shared<MacWifi>(owner.env().plugs.wifi, owner.env().plugs.location)),
      shelly(fetchOf(owner.env().plugs)),
      seams_(owner.env().plugs),
      relay_(std::make_shared<Relay>()) {
    relay_->target = this;
    timer_.setInterval(250);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { lookStep(); });
}

PlugState::~PlugState() {
    std::lock_guard l(relay_->m);
    relay_->target = nullptr;
}

std::string PlugState::child() const {
    return app.device ? app.device->child : std::string();
}

Clock& PlugState::clock() const {
    return app.clock();
}

void PlugState::log(std::string_view message, Level level, const Fields& fields) const {
    app.places().log(message, level, fields);
}

void PlugState::startLooking() {
    phase = Phase::looking;
    failure.reset();
    added.reset();
    picked.reset();
    wifiPassword.clear();
    // Asked again: a plug added since then shows under its household name.
    known_.reset();
    if (wifi->location->status() == LocationPermission::Status::notDetermined)
        wifi->location->requestWhenInUse();
    log("plug: looking", Level::info, {{"step", "plug"}});
    loop_ = Loop{++loops_, clock().monotonic()};
    timer_.start();
    publish();
    lookStep();
}

void PlugState::stopLooking() {
    loop_.reset();
    timer_.stop();
}

void PlugState::lookStep() {
    if (!loop_ || !loop_->nextAt || clock().monotonic() < *loop_->nextAt) return;
    loop_->nextAt.reset();
    const std::uint64_t id = loop_->id;
    lookOnce([this, id] {
        if (loop_ && loop_->id == id) loop_->nextAt = clock().monotonic() + lookPause;
    });
}

void PlugState::lookOnce(std::function<void()> done) {
    ++passes_;
    auto finish = [this, done = std::move(done)] {
        --passes_;
        if (done) done();
    };
    if (!app.device) return finish();
    const Device device = *app.device;

    // Home network and Location, then the scan, the browse and the identities not yet known.
    auto look = [this, finish] {
        auto w = wifi;
        inBackground(
            this, [w] { return w->currentNetwork(); },
            [this, finish](Outcome<std::optional<std::string>> network) {
                home = network.ok() ? network.value() : std::nullopt;
                auto status = wifi->location->status();
                needsLocation = status == LocationPermission::Status::denied ||
                                status == LocationPermission::Status::restricted;
                publish();

                std::set<std::string> cached;
                for (const auto& [host, info] : infos_) cached.insert(host);
                auto w = wifi;
                auto browse = seams_.browse;
                ShellyClient plugs = shelly;
                inBackground(
                    this,
                    [w, browse, plugs, cached] {
                        PassFindings f;
                        try {
                            f.nearby = w->nearbyPlugNetworks();
                        } catch (...) {
                            // Wi-Fi off or the scan refused: no plug on its own network this time.
                        }
                        try {
                            if (browse) f.seen = browse(browseSeconds);
                        } catch (...) {
                        }
                        for (const auto& seen : f.seen) {
                            if (cached.count(seen.host) || f.answered.count(seen.host)) continue;
                            try {
                                f.answered[seen.host] =
                                    plugs.info(seen.host, PlugSetup::identityLimit);
                            } catch (...) {
                                f.silent.insert(seen.host);
                            }
                        }
                        return f;
                    },
                    [this, finish](Outcome<PassFindings> findings) {
                        if (findings.ok())
                            finishPass(findings.value(), finish);
                        else
                            finish();
                    });
            });
    };

    if (known_ && !known_->empty()) return look();
    Api api = app.env().client(device.server);
    std::string token = device.token;
    inBackground(
        this, [api, token] { return api.plugs(token); },
        [this, look](Outcome<std::vector<KnownPlug>> plugs) {
            if (plugs.ok()) known_ = std::move(plugs.value());
            look();
        });
}

void PlugState::finishPass(const PassFindings& findings, std::function<void()> done) {
    for (const auto& [host, info] : findings.answered) infos_[host] = info;
    for (const auto& host : findings.silent) infos_.erase(host);

    std::vector<FoundPlug> list;
    for (const auto& network : findings.nearby)
        list.push_back({network, "", FoundPlug::Place::ownNetwork(network), std::nullopt});
    for (const auto& seen : findings.seen) {
        auto info = infos_.find(seen.host);
        if (info == infos_.end()) continue;  // asked again next pass
        std::optional<std::string> addedAs;
        if (known_)
            for (const auto& plug : *known_)
                if (plug.shellyID && *plug.shellyID == info->second.id) {
                    addedAs = plug.name;
                    break;
                }
        list.push_back(
            {info->second.id, info->second.model, FoundPlug::Place::onWifi(seen.host), addedAs});
    }
    if (list != found) {
        found = std::move(list);
        log("plug: seen", Level::info,
            {{"step", "plug"},
             {"nearby", std::to_string(findings.nearby.size())},
             {"on_wifi", std::to_string(findings.seen.size())}});
        publish();
    }
    done();
}

void PlugState::pick(const FoundPlug& plug) {
    stopLooking();
    picked = plug;
    name = plug.addedAs.value_or("");
    what.clear();
    if (known_)
        for (const auto& known : *known_)
            if (known.shellyID && *known.shellyID == plug.id) {
                what = known.what;
                break;
            }
    phase = Phase::naming;
    log("plug: picked", Level::info,
        {{"step", "plug"},
         {"new", yesNo(onOwnNetwork(plug))},
         {"again", yesNo(plug.addedAs.has_value())}});
    publish();
}

void PlugState::setName(const std::string& text) {
    if (name == text) return;
    name = text;
    publish();
}

void PlugState::setWhat(const std::string& text) {
    if (what == text) return;
    what = text;
    publish();
}

void PlugState::setWifiPassword(const std::string& text) {
    if (wifiPassword == text) return;
    wifiPassword = text;
    publish();
}

bool PlugState::canConnect() const {
    if (text::trimSpaces(name).empty()) return false;
    return !(picked && onOwnNetwork(*picked) && wifiPassword.empty());
}

void PlugState::connect() {
    if (!picked || !app.device) return;
    if (setupRunning_) {
        // One run at a time: two would fight over the Wi-Fi and the same plug.
        log("plug: connect ignored: a setup is running", Level::warning, {{"step", "plug"}});
        return;
    }
    const FoundPlug plug = *picked;
    rows.clear();
    for (PlugStep step : PlugSetup::steps(plug)) rows.push_back({step, std::nullopt, ""});
    phase = Phase::connecting;
    failure.reset();
    PlugPlan plan{plug, text::trimSpaces(name), text::trimSpaces(what), wifiPassword};
    // From here the password lives only in this run's plan.
    wifiPassword.clear();
    setupRunning_ = true;
    publish();

    const Device device = *app.device;
    Clock* clock = &app.clock();
    PlugSetup setup(shelly, wifi, app.env().client(device.server), device.token,
                    [clock](std::chrono::nanoseconds pause) { clock->sleep(pause); });
    setup.ownHost = seams_.ownHost;
    auto relay = relay_;
    inBackground(
        this,
        [setup = std::move(setup), plan = std::move(plan), relay] {
            return setup.run(
                plan, [relay](PlugStep step, PlugStepState state, const std::string& detail) {
                    relay->post(step, state, detail);
                });
        },
        [this, plug](Outcome<PlugAdded> outcome) {
            if (outcome.ok())
                setupEnded(plug, outcome.value(), nullptr);
            else
                setupEnded(plug, std::nullopt, outcome.error());
        });
}

void PlugState::setupEnded(const FoundPlug& plug, std::optional<PlugAdded> answer,
                           std::exception_ptr error) {
    setupRunning_ = false;
    if (answer) {
        added = std::move(answer);
        phase = Phase::done;
        log("plug: set up", Level::info,
            {{"step", "plug"},
             {"new", yesNo(onOwnNetwork(plug))},
             {"replaced", yesNo(added->replaced)}});
        publish();
        app.notify("Plug added", added->device.name + " follows the gate from now on.");
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const PlugFailure& f) {
        failure = f;
        log(std::string("plug: ") + caseName(f.step()) + " failed: " + f.whatText(), Level::error,
            {{"step", "plug"}});
    } catch (...) {
        // The setup marks a step failed before its error arrives here, so the step that was
        // running is the last one working or failed.
        PlugStep step = PlugStep::find;
        for (const auto& row : rows)
            if (row.state == PlugStepState::working || row.state == PlugStepState::failed)
                step = row.step;
        const std::string text = describe(error);
        failure = PlugFailure(step, text, "Try again.");
        log("plug: failed: " + text, Level::error, {{"step", "plug"}});
    }
    phase = Phase::failed;
    publish();
}

void PlugState::mark(PlugStep step, PlugStepState state, const std::string& detail) {
    for (auto& row : rows)
        if (row.step == step) {
            row.state = state;
            row.detail = detail;
            publish();
            return;
        }
}

PlugState& AppState::plug() {
    if (!plug_) plug_ = new PlugState(*this);
    return *plug_;
}

}  // namespace qv::app
