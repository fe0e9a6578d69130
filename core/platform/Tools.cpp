/*
 * Runs system tools as child processes and collects what they print. run passes -1 to start for a
 * /dev/null stdin, while runWithInput first copies the input into a sealed in-memory file and
 * passes its descriptor. start spawns the program directly with stdout and stderr on one pipe,
 * then polls that pipe and a process descriptor until output ends and the child has exited, or
 * until the timeout passes and the child is killed. After a successful spawn the child is reaped
 * before the result is built.
 */
#include "core/platform/Tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform/Fd.hpp"
#include "core/text/Text.hpp"

extern char** environ;

namespace qv {
namespace {

ToolResult startFailure(int err) { return {false, std::strerror(err)}; }

// Reaps the child; gives its wait status, or -1.
int reap(pid_t pid) {
    int status = 0;
    // Retries on EINTR; any other error gives -1, which start reports as exit status -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

// The default instance is read only for its file names, so folder /tmp/t gives
// /tmp/t/networksetup; the braces must list the tools in member order.
ToolPaths ToolPaths::in(const std::filesystem::path& folder) {
    ToolPaths mac;
    auto here = [&](const std::string& path) {
        return (folder / std::filesystem::path(path).filename()).string();
    };
    return {here(mac.networksetup), here(mac.launchctl), here(mac.ifconfig), here(mac.dscacheutil),
            here(mac.killall)};
}

ToolResult ToolRunner::runWithInput(const std::string& path, const std::vector<std::string>&,
                                    std::string_view) {
    return {false, path + ": this runner can't give a tool input"};
}

ToolResult ProcessRunner::run(const std::string& path, const std::vector<std::string>& args) {
    return start(path, args, -1);
}

ToolResult ProcessRunner::runWithInput(const std::string& path,
                                       const std::vector<std::string>& args,
                                       std::string_view input) {
    // A file rather than a pipe: no writer to keep up with the reader, and once sealed its bytes
    // stay what they were when written, whoever opens it later.
    Fd file(::memfd_create("qv-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return startFailure(errno);
    for (std::size_t done = 0; done < input.size();) {
        ssize_t n = ::write(file.get(), input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as EIO, so the loop cannot spin.
        if (n <= 0) return startFailure(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // After sealing, no one can write, resize or reseal the file. Rewinding matters because the
    // child's stdin shares this descriptor's offset through dup2.
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) !=
            0 ||
        ::lseek(file.get(), 0, SEEK_SET) != 0)
        return startFailure(errno);
    return start(path, args, file.get());
}

ToolResult ProcessRunner::start(const std::string& path, const std::vector<std::string>& args,
                                int input) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; only the dup2 copies on 1 and 2 survive
    // exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return startFailure(errno);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both streams share one write end, so out holds them interleaved in the order the child
    // wrote.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);

    // The child starts with default signal handling and nothing blocked, whatever ours are.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return startFailure(err);
    // Dropping our write end lets the read below see end of output; while we held a writer
    // ourselves, it never would.
    writeEnd.reset();

    // Without a process descriptor (negative), the loop ends on end of output alone.
    Fd exited(pidfdOpen(pid));
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::string out;
    char buf[4096];
    bool eof = false;
    bool gone = false;
    bool timedOut = false;
    while (!eof || (!gone && exited.get() >= 0)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p[2];
        nfds_t n = 0;
        if (!eof) p[n++] = {readEnd.get(), POLLIN, 0};
        if (!gone && exited.get() >= 0) p[n++] = {exited.get(), POLLIN, 0};
        // Each poll waits at most 60 s, then what is left is recomputed: with 90 s left it polls
        // 60000 ms, then 30000 ms.
        int r = ::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (r < 0) {
            if (errno == EINTR) continue;
            // Any other poll error is handled like a timeout, so the child is killed.
            timedOut = true;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (p[i].revents == 0) continue;
            if (p[i].fd == exited.get()) {
                gone = true;
                continue;
            }
            ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                eof = true;
                continue;
            }
            // Past maxOutput the bytes are still read, keeping the pipe drained so the child never
            // blocks on it. With 1048000 bytes kept and a 1 MiB limit, a 4096-byte read keeps 576.
            std::size_t room = maxOutput_ > out.size() ? maxOutput_ - out.size() : 0;
            out.append(buf, std::min(room, static_cast<std::size_t>(got)));
        }
    }
    // Killing first lets reap return instead of waiting on a hung child.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = reap(pid);
    // The status is -1 after a timeout, a failed wait or death by a signal; ok needs an exit
    // status of 0.
    int exitStatus = !timedOut && status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {exitStatus == 0, text::repairUtf8(out), exitStatus};
}

}  // namespace qv
