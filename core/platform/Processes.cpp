#include "core/platform/Processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/platform/Fd.hpp"
#include "core/text/Text.hpp"

namespace qv {
namespace {

// Reads a small /proc file with one read: the kernel hands over the whole text when the buffer
// holds it, and what the callers need sits at its start. Gives the bytes read or -1.
ssize_t readOnce(int at, const char* name, char* buf, std::size_t size) {
    int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    ssize_t n;
    do n = ::read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n;
}

// The effective uid from a status text ("Uid:\treal\teffective\tsaved\tfs").
bool effectiveUid(std::string_view status, uid_t& out) {
    auto at = status.find("\nUid:");
    if (at == std::string_view::npos) return false;
    std::string_view rest = status.substr(at + 5);
    rest = rest.substr(0, rest.find('\n'));
    for (int field = 0; field < 2; ++field) {
        auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \t");
        std::string_view number = rest.substr(0, end);
        if (field == 1) {
            unsigned long v = 0;
            auto r = std::from_chars(number.data(), number.data() + number.size(), v);
            if (r.ec != std::errc{} || r.ptr != number.data() + number.size()) return false;
            out = static_cast<uid_t>(v);
            return true;
        }
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end);
    }
    return false;
}

// Field 22 of a stat text; the command name may hold any byte, so count from its last ")".
std::uint64_t startTimeOf(std::string_view stat) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return 0;
    std::string_view rest = stat.substr(close + 1);
    // After ")" come fields 3.. separated by single spaces; field 22 is the 20th of them.
    for (int field = 3; field <= 22; ++field) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return 0;
        rest.remove_prefix(start);
        auto end = rest.find(' ');
        if (field == 22) {
            std::string_view number = rest.substr(0, end);
            std::uint64_t v = 0;
            auto r = std::from_chars(number.data(), number.data() + number.size(), v);
            return r.ec == std::errc{} ? v : 0;
        }
        if (end == std::string_view::npos) return 0;
        rest.remove_prefix(end);
    }
    return 0;
}

// The effective uid of the process whose /proc folder is `entry` (relative to `at`). The folder's
// owner is that uid, except that the kernel's own threads and a process that is not dumpable
// (set-id programs, or ones that asked) show as root: only a root-owned folder needs the status
// text, which the kernel builds afresh for every read.
bool effectiveUidAt(int at, const char* entry, const char* status, uid_t& out) {
    struct stat st {};
    if (::fstatat(at, entry, &st, 0) != 0) return false;
    if (st.st_uid != 0) {
        out = st.st_uid;
        return true;
    }
    char buf[4096];
    ssize_t n = readOnce(at, status, buf, sizeof buf);
    return n > 0 && effectiveUid(std::string_view(buf, static_cast<std::size_t>(n)), out);
}

// The executable path from a readlink result, or nothing.
std::optional<std::string> exePath(const char* link, ssize_t len, std::size_t size) {
    if (len <= 0 || static_cast<std::size_t>(len) >= size) return std::nullopt;
    std::string_view raw(link, static_cast<std::size_t>(len));
    return text::repairUtf8(raw.substr(0, raw.find('\0')));
}

bool parsePid(const char* name, pid_t& pid) {
    std::string_view s(name);
    if (s.empty() || s[0] < '1' || s[0] > '9') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), pid);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace

bool Processes::untouchable(pid_t pid) { return pid <= 1 || pid == ::getpid(); }

std::vector<ProcessInfo> ProcProcesses::list(uid_t uid) {
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) return out;
    const int at = ::dirfd(dir);
    char link[4096];
    // "<pid>", "<pid>/exe" and "<pid>/status" relative to the /proc folder; a pid has at most 10
    // digits.
    char entry[16], exe[24], status[24];
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parsePid(e->d_name, pid)) continue;
        const std::size_t digits = std::strlen(e->d_name) + 1;  // with its terminating zero
        std::memcpy(entry, e->d_name, digits);
        std::memcpy(exe, e->d_name, digits);
        std::memcpy(exe + digits - 1, "/exe", 5);
        // The executable first: a kernel thread has none, and a process already gone fails here.
        const ssize_t len = ::readlinkat(at, exe, link, sizeof link);
        if (len <= 0 || static_cast<std::size_t>(len) >= sizeof link) continue;
        std::memcpy(status, e->d_name, digits);
        std::memcpy(status + digits - 1, "/status", 8);
        uid_t euid = 0;
        if (!effectiveUidAt(at, entry, status, euid) || euid != uid) continue;
        if (auto path = exePath(link, len, sizeof link))
            out.push_back({pid, euid, std::move(*path), 0});
    }
    ::closedir(dir);
    return out;
}

std::uint64_t ProcProcesses::startTime(pid_t pid) const {
    int pdir = ::open((root_ / std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pdir < 0) return 0;
    char buf[4096];
    ssize_t n = readOnce(pdir, "stat", buf, sizeof buf);
    ::close(pdir);
    return n > 0 ? startTimeOf(std::string_view(buf, static_cast<std::size_t>(n))) : 0;
}

void ProcProcesses::identify(ProcessInfo& process) {
    process.startTime = 0;
    if (process.pid <= 0) return;
    // Every read goes through this one folder, which names the same process for its whole life
    // (a reused pid gets a new folder): the start time and the checks belong together.
    Fd pdir(::open((root_ / std::to_string(process.pid)).c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pdir) return;
    char buf[4096];
    ssize_t n = readOnce(pdir.get(), "stat", buf, sizeof buf);
    const std::uint64_t started =
        n > 0 ? startTimeOf(std::string_view(buf, static_cast<std::size_t>(n))) : 0;
    if (started == 0) return;
    auto path = exePath(buf, ::readlinkat(pdir.get(), "exe", buf, sizeof buf), sizeof buf);
    uid_t euid = 0;
    if (path != process.path || !effectiveUidAt(pdir.get(), ".", "status", euid) ||
        euid != process.uid)
        return;
    process.startTime = started;
}

bool ProcProcesses::signal(const ProcessInfo& process, int sig) {
    if (untouchable(process.pid) || process.startTime == 0) return false;
    // Hold the process by a pidfd first: if the pid is reused after the check below, the pidfd
    // still names the old, gone process and the signal fails instead of hitting the new one.
    int pidfd = pidfdOpen(process.pid);
    if (pidfd < 0 && errno != ENOSYS) return false;
    bool same = startTime(process.pid) == process.startTime;
    bool sent = false;
    if (same) {
        if (pidfd >= 0) {
            sent = pidfdSignal(pidfd, sig) == 0;
            if (!sent && errno == ENOSYS) sent = ::kill(process.pid, sig) == 0;
        } else {
            sent = ::kill(process.pid, sig) == 0;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return sent;
}

}  // namespace qv
