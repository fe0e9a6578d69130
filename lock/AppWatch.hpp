#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log/Places.hpp"
#include "core/platform/Clock.hpp"
#include "core/platform/Files.hpp"
#include "core/platform/Processes.hpp"
#include "core/rules/LockRules.hpp"

namespace qv {

// Closes the apps the lock rules do not allow while the student is at the screen: a polite
// signal first, a kill for a process still there more than 2 seconds later, and for the app's
// own executables a record in closed.json that the app turns into a notification.
class AppWatch {
public:
    // What the watcher asks of the system; the daemon fills it, tests fake it.
    struct System {
        Processes& processes;
        Clock& clock;
        // Whether the student's account is at the screen, and who the student is (both read
        // from the daemon's folder on every call).
        std::function<bool()> studentAtScreen;
        std::function<std::optional<uid_t>()> studentUID;
        // The Mac's application folders, each ending in "/".
        std::vector<std::string> appRoots;
    };

    AppWatch(std::filesystem::path dir, std::filesystem::path rulesFile, const Places& places,
             System system);

    // One pass.
    void tick();
    // tick(), then a pause of one second after the pass ends, until stopped.
    void run(std::stop_token stop);

    std::filesystem::path closedFile() const { return dir_ / "closed.json"; }
    // How many processes wait for their kill or to be forgotten (for tests and benchmarks).
    std::size_t askedCount() const { return asked_.size(); }

private:
    struct Asked {
        Clock::WallTime at;
        std::uint64_t startTime;
    };

    // rules.json, read again only when its stamp changed (it may hold a million web names).
    const std::optional<LockRules>& rules();
    std::optional<std::string> bundleID(const std::string& bundle);
    bool background(const std::string& bundle);
    void record(const std::string& bundle, Clock::WallTime now);

    std::filesystem::path dir_;
    const Places& places_;
    System sys_;
    std::unordered_map<pid_t, Asked> asked_;
    // What the watcher keeps of the rules: the web names are dropped.
    files::ReadOnChange<LockRules> rules_;
    std::unordered_map<std::string, std::string> bundleIDs_;
    std::unordered_map<std::string, bool> backgrounds_;
};

}  // namespace qv
