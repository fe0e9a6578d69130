#pragma once

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/platform/Processes.hpp"

namespace qv::test {

// An in-memory process table. SIGTERM ends a process unless it was added as one that ignores the
// polite signal; SIGKILL ends it unless it was added as one that survives it (a process stuck in
// the kernel). Every delivered signal is recorded.
class FakeProcesses final : public Processes {
public:
    void add(ProcessInfo p, bool ignoresTerm = false, bool survivesKill = false);
    void remove(pid_t pid);
    bool running(pid_t pid) const;
    void failListing(bool fail);

    std::vector<ProcessInfo> list(uid_t uid) override;
    bool signal(const ProcessInfo& process, int signal) override;

    std::vector<std::pair<pid_t, int>> signals() const;
    void clearSignals();

private:
    mutable std::mutex m_;
    std::vector<ProcessInfo> table_;
    std::set<pid_t> ignoresTerm_;
    std::set<pid_t> survivesKill_;
    std::vector<std::pair<pid_t, int>> signals_;
    bool failListing_ = false;
};

}  // namespace qv::test
