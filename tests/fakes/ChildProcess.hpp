#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::test {

// A real child process for tests of the process layer: runs `program` as `uid` (also its group),
// optionally ignoring SIGTERM. The constructor returns once the program has been started (or
// throws); the destructor kills and reaps it if it still runs.
class ChildProcess {
public:
    ChildProcess(const std::string& program, std::vector<std::string> args, uid_t uid,
                 bool ignoreTerm);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (reaps it when it has ended).
    bool running();
    // The signal that ended it, 0 while it runs or when it exited normally.
    int endedBy() const { return endedBy_; }
    // Waits (blocking) for the end and gives the ending signal, 0 for a normal exit.
    int wait();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int endedBy_ = 0;
};

// The uid tests run their unprivileged children as.
inline constexpr uid_t kNobody = 65534;

}  // namespace qv::test
