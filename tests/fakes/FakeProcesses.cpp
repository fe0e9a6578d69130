#include "tests/fakes/FakeProcesses.hpp"

#include <signal.h>

#include <algorithm>

namespace qv::test {

void FakeProcesses::add(ProcessInfo p, bool ignoresTerm, bool survivesKill) {
    std::lock_guard l(m_);
    ignoresTerm_.erase(p.pid);
    survivesKill_.erase(p.pid);
    if (ignoresTerm) ignoresTerm_.insert(p.pid);
    if (survivesKill) survivesKill_.insert(p.pid);
    table_.push_back(std::move(p));
}

void FakeProcesses::remove(pid_t pid) {
    std::lock_guard l(m_);
    std::erase_if(table_, [&](const ProcessInfo& p) { return p.pid == pid; });
}

bool FakeProcesses::running(pid_t pid) const {
    std::lock_guard l(m_);
    return std::any_of(table_.begin(), table_.end(),
                       [&](const ProcessInfo& p) { return p.pid == pid; });
}

void FakeProcesses::failListing(bool fail) {
    std::lock_guard l(m_);
    failListing_ = fail;
}

std::vector<ProcessInfo> FakeProcesses::list(uid_t uid) {
    std::lock_guard l(m_);
    std::vector<ProcessInfo> out;
    if (failListing_) return out;
    for (const auto& p : table_)
        if (p.uid == uid) out.push_back(p);
    return out;
}

bool FakeProcesses::signal(const ProcessInfo& process, int sig) {
    if (untouchable(process.pid)) return false;
    std::lock_guard l(m_);
    auto it = std::find_if(table_.begin(), table_.end(), [&](const ProcessInfo& p) {
        return p.pid == process.pid && p.startTime == process.startTime;
    });
    if (it == table_.end()) return false;
    signals_.emplace_back(process.pid, sig);
    if ((sig == SIGKILL && !survivesKill_.count(process.pid)) ||
        (sig == SIGTERM && !ignoresTerm_.count(process.pid)))
        table_.erase(it);
    return true;
}

std::vector<std::pair<pid_t, int>> FakeProcesses::signals() const {
    std::lock_guard l(m_);
    return signals_;
}

void FakeProcesses::clearSignals() {
    std::lock_guard l(m_);
    signals_.clear();
}

}  // namespace qv::test
