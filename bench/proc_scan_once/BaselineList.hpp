#pragma once

// The process table's reader as it was before it read only what the daemon needs: every
// entry's status first, through a folder descriptor of its own, each file read until an empty
// read, and the start time of every listed process. Kept as the benchmarks' baseline.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/platform/Processes.hpp"
#include "core/text/Text.hpp"

namespace qv::bench {
namespace baseline {

// Reads a small /proc file into `buf`; gives the bytes read or -1.
inline ssize_t readSmall(int dirfd, const char* name, char* buf, std::size_t size) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    ssize_t total = 0;
    while (static_cast<std::size_t>(total) < size) {
        ssize_t n = ::read(fd, buf + total, size - static_cast<std::size_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    ::close(fd);
    return total;
}

// The effective uid from a status text ("Uid:\treal\teffective\tsaved\tfs").
inline bool effectiveUid(std::string_view status, uid_t& out) {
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
inline std::uint64_t startTimeOf(std::string_view stat) {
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

inline bool parsePid(const char* name, pid_t& pid) {
    std::string_view s(name);
    if (s.empty() || s[0] < '1' || s[0] > '9') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), pid);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace baseline

inline std::vector<ProcessInfo> baselineList(const std::filesystem::path& root, uid_t uid) {
    using namespace baseline;
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return out;
    char buf[4096];
    char path[4096];
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parsePid(e->d_name, pid)) continue;
        int pdir = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pdir < 0) continue;
        ssize_t n = readSmall(pdir, "status", buf, sizeof buf);
        uid_t euid = 0;
        if (n > 0 && effectiveUid(std::string_view(buf, static_cast<std::size_t>(n)), euid) &&
            euid == uid) {
            ssize_t len = ::readlinkat(pdir, "exe", path, sizeof path);
            ssize_t s = len > 0 ? readSmall(pdir, "stat", buf, sizeof buf) : -1;
            std::uint64_t started =
                s > 0 ? startTimeOf(std::string_view(buf, static_cast<std::size_t>(s))) : 0;
            if (len > 0 && static_cast<std::size_t>(len) < sizeof path && started != 0) {
                std::string_view raw(path, static_cast<std::size_t>(len));
                raw = raw.substr(0, raw.find('\0'));
                out.push_back({pid, euid, text::repairUtf8(raw), started});
            }
        }
        ::close(pdir);
    }
    ::closedir(dir);
    return out;
}

}  // namespace qv::bench
