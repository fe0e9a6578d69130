#include "lock/Daemon.hpp"

#include <algorithm>
#include <cmath>

#include "core/platform/Bundle.hpp"
#include "core/platform/Files.hpp"
#include "core/rules/AppLock.hpp"
#include "core/rules/Screen.hpp"
#include "core/service/Device.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kPause = 3s;
constexpr auto kRefreshEvery = 900s;
constexpr auto kReportAgainAfter = 300s;

const char* const kResolverSilent = "the resolver on this Mac didn't answer; normal DNS until it does";
const char* const kNobodyHere = "no student account at the screen";

// The host of an https address: what lies between "://" and the next "/", ":" or the end.
std::string hostOf(std::string_view address) {
    auto start = address.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    auto end = address.find_first_of("/:", start);
    return std::string(address.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

ProbeTarget LockPaths::defaultProbe() {
    ProbeTarget probe;
    probe.labels = ProbeTarget::labelsOf(hostOf(Api::defaultServer)).value_or(
        std::vector<std::string>{});
    return probe;
}

LockPaths LockPaths::under(const std::filesystem::path& base) {
    LockPaths p;
    p.dir = base / "dns";
    p.program = base / "QuorvaneLock";
    p.appBundle = base / "Quorvane.app";
    p.checkNowDir = base / "Shared";
    p.appRoots = {(base / "Applications").string() + "/"};
    return p;
}

Daemon::Daemon(LockPaths paths, System system)
    : paths_(std::move(paths)),
      sys_(std::move(system)),
      places_{paths_.dir},
      dns_({paths_.dir, paths_.dnsLabel, paths_.tools, paths_.probe}, places_, sys_.tools,
           sys_.clock),
      device_(places_.deviceFile()),
      presence_(paths_.dir, sys_.accounts),
      watcherPresence_(paths_.dir, sys_.accounts),
      savedVersion_(paths_.rulesFile()) {
    if (paths_.appRoots.empty())
        paths_.appRoots.assign(AppLock::roots.begin(), AppLock::roots.end());
}

Daemon::~Daemon() {
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
}

LockRules Daemon::unlinkedRules() { return LockRules::open("not linked", "unlinked", 300); }

double Daemon::fetchInterval(const std::optional<LockRules>& rules, Clock::WallTime now) {
    if (!rules) return 60;
    double interval = static_cast<double>(std::clamp<std::int64_t>(rules->checkAgainSeconds, 10, 60));
    if (auto end = ResolverConfig::nextExpiry(*rules, now)) {
        double left = std::chrono::duration<double>(*end - now).count();
        if (left < interval) interval = left + 1;
    }
    return interval;
}

void Daemon::startUp(bool restore) {
    // Telemetry first, so that every later line reaches it.
    std::optional<bundle::Info> appInfo = bundle::read(paths_.appBundle);
    auto [config, outcome] =
        Telemetry::Config::loadForLock(paths_.telemetryFile(), bundleSettings(appInfo));
    telemetryConfig_ = config;
    std::string version = config && config->version ? *config->version : "dev";
    if (sys_.startTelemetry) sys_.startTelemetry(telemetryConfig_, version, places_);
    switch (outcome) {
        case Telemetry::Config::Outcome::missing:
        case Telemetry::Config::Outcome::unreadable:
        case Telemetry::Config::Outcome::noEndpoint:
            places_.log("lock: telemetry settings missing or unreadable", Level::error,
                        {{"step", "telemetry"}, {"reason", std::string(Telemetry::text(outcome))}});
            break;
        case Telemetry::Config::Outcome::migrated:
            places_.log("lock: telemetry settings moved to the collector", Level::info,
                        {{"step", "telemetry"}});
            break;
        case Telemetry::Config::Outcome::ok:
            break;
    }
    update_ = std::make_unique<SelfUpdate>(
        SelfUpdate::Paths{paths_.dir, paths_.program, paths_.app()}, places_,
        [this](const std::string& v) {
            Telemetry::Config::persist(telemetryConfig_, v, paths_.telemetryFile());
        });

    if (restore) {
        dns_.restoreDns();
        places_.log("lock: DNS restored (--restore)", Level::info, {{"step", "dns"}});
        if (sys_.flushTelemetry) sys_.flushTelemetry();
        sys_.exit(0);
        return;
    }

    reported_.reset();
    reportedAt_.reset();
    refreshAt_.reset();
    places_.log("lock: started", Level::info, {{"step", "lock"}});
    dns_.ensureLoopbackAddress();
    dns_.refreshResolverConfig();

    appWatch_ = std::make_unique<AppWatch>(
        paths_.dir, paths_.rulesFile(), places_,
        AppWatch::System{
            sys_.processes, sys_.clock,
            [this] { return watcherPresence_.studentAtScreen(); },
            [this]() -> std::optional<uid_t> { return watcherPresence_.studentUID(); },
            paths_.appRoots});
    if (sys_.watch) watcher_ = std::jthread([w = appWatch_.get()](std::stop_token s) { w->run(s); });

    rulesAt_.reset();
    studentWasHere_.reset();
    checkNowSeen_ = Screen::checkNowAsked(paths_.checkNowDir);
}

void Daemon::loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pass();
        sys_.clock.sleep(kPause);
    }
}

void Daemon::presence(bool here) {
    if (!studentWasHere_ || *studentWasHere_ != here) {
        if (here)
            places_.log("lock: the student's account is at the screen; the lock applies",
                        Level::info, {{"step", "screen"}, {"student", "yes"}});
        else
            places_.log("lock: no student account at the screen; normal DNS, nothing closed",
                        Level::info, {{"step", "screen"}, {"student", "no"}});
        if (!here) dns_.restoreDns();
        rulesAt_.reset();
    }
    studentWasHere_ = here;
}

std::optional<LockRules> Daemon::fetch(const Device& device) {
    try {
        Api api(device.server, sys_.api);
        LockRules rules = api.rules(device.token);
        auto old = savedVersion();
        if (!old || *old != rules.version) {
            std::string text = std::string(rules.locked ? "lock: locked (" : "lock: free (") +
                               rules.why + "), rules " + rules.version;
            places_.log(text, Level::info,
                        {{"step", "rules"}, {"locked", rules.locked ? "yes" : "no"}});
        }
        try {
            rules.save(paths_.rulesFile());
            savedVersion_.wrote(rules.version);
        } catch (const std::exception&) {
        }
        return rules;
    } catch (const ApiError& e) {
        if (e.isUnlinked()) {
            places_.log("lock: this Mac isn't linked any more; lifting the lock", Level::warning,
                        {{"step", "rules"}});
            LockRules open = unlinkedRules();
            try {
                open.save(paths_.rulesFile());
                savedVersion_.wrote(open.version);
            } catch (const std::exception&) {
            }
            return open;
        }
        places_.log(std::string("lock: couldn't fetch the rules, keeping the last: ") +
                        e.errorDescription(),
                    Level::warning, {{"step", "rules"}});
    } catch (const std::exception& e) {
        places_.log(std::string("lock: couldn't fetch the rules, keeping the last: ") + e.what(),
                    Level::warning, {{"step", "rules"}});
    }
    return LockRules::load(paths_.rulesFile());
}

LockReport Daemon::decideDns(bool here, const std::optional<LockRules>& rules) {
    std::optional<bool> locked;
    std::string version;
    if (rules) {
        locked = rules->locked;
        version = rules->version;
    }
    if (!here) return LockReport("off", kNobodyHere, locked, version);
    if (dns_.ensureLoopbackAddress() && dns_.answers()) {
        dns_.pointDnsHere();
        return LockReport("ok", "", locked, version);
    }
    dns_.restoreDns();
    dns_.restartResolver();
    places_.log("lock: the resolver didn't answer; DNS put back to normal, resolver restarted",
                Level::error, {{"step", "dns"}});
    return LockReport("off", kResolverSilent, locked, version);
}

void Daemon::checkIn(const Device& device, const LockReport& report) {
    const auto now = sys_.clock.now();
    bool stale = reportedAt_ && now - *reportedAt_ > kReportAgainAfter;
    if (reported_ && *reported_ == report && !stale) return;
    try {
        Api(device.server, sys_.api).checkIn(device.token, report, std::nullopt);
        reported_ = report;
        reportedAt_ = now;
    } catch (const std::exception&) {
        // Sent again at the next fetch pass.
    }
}

std::optional<Device> Daemon::loadDevice() {
    return device_.get([&](const std::filesystem::path&) { return Device::load(places_); });
}

std::optional<std::string> Daemon::savedVersion() {
    return savedVersion_.get([](const std::filesystem::path& file) -> std::optional<std::string> {
        auto saved = LockRules::load(file);
        if (!saved) return std::nullopt;
        return std::move(saved->version);
    });
}

void Daemon::pass() {
    try {
        auto now = sys_.clock.now();

        if (auto asked = Screen::checkNowAsked(paths_.checkNowDir);
            asked && (!checkNowSeen_ || *checkNowSeen_ != *asked)) {
            checkNowSeen_ = asked;
            rulesAt_.reset();
            places_.log("lock: asked to check again now", Level::info, {{"step", "rules"}});
        }

        if (isDue(refreshAt_, now)) {
            refreshAt_ = now + kRefreshEvery;
            if (update_ && update_->refreshFromApp()) {
                if (sys_.flushTelemetry) sys_.flushTelemetry();
                sys_.exit(0);
                return;
            }
        }

        const bool here = presence_.studentAtScreen();
        presence(here);

        auto device = loadDevice();
        if (!device) return;
        now = sys_.clock.now();
        if (!isDue(rulesAt_, now)) return;

        auto rules = fetch(*device);
        if (rules) dns_.writeFiles(*rules);
        auto report = decideDns(here, rules);
        checkIn(*device, report);

        now = sys_.clock.now();
        auto interval = std::chrono::duration<double>(fetchInterval(rules, now));
        rulesAt_ = now + std::chrono::duration_cast<Clock::WallTime::duration>(interval);
    } catch (const std::exception&) {
        // Nothing may end the loop.
    }
}

}  // namespace qv
