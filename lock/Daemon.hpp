#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/log/Places.hpp"
#include "core/platform/Accounts.hpp"
#include "core/platform/Clock.hpp"
#include "core/platform/Files.hpp"
#include "core/platform/Processes.hpp"
#include "core/platform/Tools.hpp"
#include "core/rules/LockRules.hpp"
#include "core/rules/Screen.hpp"
#include "core/service/Api.hpp"
#include "core/service/Device.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "lock/AppWatch.hpp"
#include "lock/Dns.hpp"
#include "lock/SelfUpdate.hpp"

namespace qv {

// Every fixed place the daemon uses, with the Mac's values. main builds it; tests and the
// sandbox runner put it on a folder of their own.
struct LockPaths {
    std::filesystem::path dir = "/Library/Application Support/Quorvane/dns";
    std::filesystem::path program = "/Library/Application Support/Quorvane/QuorvaneLock";
    std::filesystem::path appBundle = "/Applications/Quorvane.app";
    std::filesystem::path checkNowDir = "/Users/Shared/Quorvane";
    std::vector<std::string> appRoots;  // empty: the Mac's application folders
    ToolPaths tools;
    ProbeTarget probe = defaultProbe();
    std::string dnsLabel = "com.quorvane.dns";

    std::filesystem::path rulesFile() const { return dir / "rules.json"; }
    std::filesystem::path savedFile() const { return dir / "saved-dns.json"; }
    std::filesystem::path telemetryFile() const { return dir / "telemetry.json"; }
    std::filesystem::path app() const { return appBundle / "Contents"; }

    // 127.0.0.53 port 53, asking for the service's own host name.
    static ProbeTarget defaultProbe();

    // The same layout under one folder, for a sandbox run: dns/, QuorvaneLock, Quorvane.app,
    // Shared/ and Applications/. Tools and probe keep their defaults; callers point them.
    static LockPaths under(const std::filesystem::path& base);
};

// The lock daemon: start-up, the pass every 3 seconds, and the app watcher beside it.
class Daemon {
public:
    // What the daemon asks of the machine; tests replace each part.
    struct System {
        ToolRunner& tools;
        Processes& processes;
        const Accounts& accounts;
        Clock& clock;
        // Ends the process (after --restore and after a self-update).
        std::function<void(int status)> exit;
        // Telemetry's start and flush; empty functions do nothing.
        std::function<void(const std::optional<Telemetry::Config>&, const std::string& version,
                           const Places& places)>
            startTelemetry;
        std::function<void()> flushTelemetry;
        Api::Options api;
        // Whether start-up runs the app watcher on its own thread.
        bool watch = true;
    };

    Daemon(LockPaths paths, System system);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Start-up up to the loop. With `restore`, DNS is put back and the process ends.
    void startUp(bool restore);
    // One pass of the loop.
    void pass();
    // Passes 3 seconds apart, for ever (or until stopped: tests and the sandbox).
    void loop(std::stop_token stop = {});

    const LockPaths& paths() const { return paths_; }
    const Places& places() const { return places_; }
    Dns& dns() { return dns_; }
    AppWatch& appWatch() { return *appWatch_; }
    std::optional<Clock::WallTime> nextFetch() const { return rulesAt_; }

    // The rules saved when the service says this Mac is no longer linked.
    static LockRules unlinkedRules();
    // Seconds until the next fetch for the pass's rules.
    static double fetchInterval(const std::optional<LockRules>& rules, Clock::WallTime now);

private:
    bool isDue(std::optional<Clock::WallTime> at, Clock::WallTime now) const {
        return !at || now >= *at;
    }
    void presence(bool here);
    std::optional<LockRules> fetch(const Device& device);
    LockReport decideDns(bool here, const std::optional<LockRules>& rules);
    void checkIn(const Device& device, const LockReport& report);
    // Device.load, parsed again only when the file changed (a pass runs every 3 seconds).
    std::optional<Device> loadDevice();

    LockPaths paths_;
    System sys_;
    Places places_;
    Dns dns_;
    std::optional<Telemetry::Config> telemetryConfig_;
    std::unique_ptr<SelfUpdate> update_;
    std::unique_ptr<AppWatch> appWatch_;
    std::jthread watcher_;

    // Nothing stands for the distant past.
    std::optional<LockReport> reported_;
    std::optional<Clock::WallTime> reportedAt_;
    std::optional<Clock::WallTime> refreshAt_;
    std::optional<Clock::WallTime> rulesAt_;
    std::optional<bool> studentWasHere_;
    std::optional<TimePoint> checkNowSeen_;

    // The version in rules.json, read again only when the file's stamp changed.
    std::optional<std::string> savedVersion();

    files::ReadOnChange<Device> device_;
    // One for the pass, one for the watcher's thread.
    Screen::Presence presence_;
    Screen::Presence watcherPresence_;
    files::ReadOnChange<std::string> savedVersion_;
};

}  // namespace qv
