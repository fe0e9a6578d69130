#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv {

// One running process as the process table shows it.
struct ProcessInfo {
    pid_t pid = 0;
    uid_t uid = 0;               // effective user
    std::string path;            // executable path, UTF-8 (invalid bytes replaced)
    // Tells a process from a later one with the same pid; 0 until `Processes::identify`.
    std::uint64_t startTime = 0;

    bool operator==(const ProcessInfo&) const = default;
};

// The process table: list one user's processes and signal one of them.
class Processes {
public:
    virtual ~Processes() = default;
    // The processes whose effective user is `uid`; one that ends meanwhile is simply missing.
    // A table may leave the start times 0: only a process about to be signalled needs one.
    virtual std::vector<ProcessInfo> list(uid_t uid) = 0;
    // Fills in the start time of a listed process that is about to be signalled; 0 when it is
    // gone or its pid now names another process. A table that lists start times keeps them.
    virtual void identify(ProcessInfo& process) { (void)process; }
    // Sends `signal` only when the process is still the one listed (same pid and start time);
    // never to pid 1 or lower or to this process. True when the signal was delivered.
    virtual bool signal(const ProcessInfo& process, int signal) = 0;

    // The pids no signal may ever go to.
    static bool untouchable(pid_t pid);
};

// Linux: reads /proc (the root is injectable for tests). The listing leaves start times 0.
class ProcProcesses final : public Processes {
public:
    explicit ProcProcesses(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

    std::vector<ProcessInfo> list(uid_t uid) override;
    // Reads the start time through the process's own entry and keeps it only when that entry
    // still shows the listed path and user.
    void identify(ProcessInfo& process) override;
    bool signal(const ProcessInfo& process, int signal) override;

    // Start time of a pid (clock ticks since boot), 0 when it cannot be read.
    std::uint64_t startTime(pid_t pid) const;

private:
    std::filesystem::path root_;
};

}  // namespace qv
