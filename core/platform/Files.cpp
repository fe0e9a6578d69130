#include "core/platform/Files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#include "core/platform/Fd.hpp"

namespace qv::files {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

std::string randomSuffix() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(12, '0');
    for (auto& c : s) c = digits[gen() % 16];
    return s;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void writeAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        // Appended piece by piece: GCC 12 at -O3 misreads "literal" + string as an overlapping copy.
        std::string name(".");
        name.append(path.filename().string()).append(".").append(randomSuffix()).append(".tmp");
        temp = dir / name;
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) fail("cannot create", temp);
    }
    if (raw < 0) fail("cannot create", temp);
    Fd fd(raw);
    auto cleanup = [&] {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
    };
    if (::fchmod(fd.get(), mode) != 0) {
        cleanup();
        fail("cannot set the mode of", temp);
    }
    if (!writeAll(fd.get(), bytes)) {
        cleanup();
        fail("cannot write", temp);
    }
    if (::fsync(fd.get()) != 0) {
        cleanup();
        fail("cannot sync", temp);
    }
    if (::close(fd.release()) != 0) {
        cleanup();
        fail("cannot close", temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        cleanup();
        fail("cannot replace", path);
    }
}

void preferHugePages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

int openRegular(const std::filesystem::path& path, std::size_t maxBytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (static_cast<std::size_t>(st.st_size) > maxBytes) return -1;
    return fd.release();
}

std::optional<std::string> readRegular(const std::filesystem::path& path, std::size_t maxBytes) {
    Fd fd(openRegular(path, maxBytes));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::string out;
    // Room for the probe byte below, so that a file that did not grow is never copied.
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // The file may grow while we read; one byte past the cap tells us it did.
    for (;;) {
        if (done == out.size()) {
            if (out.size() > maxBytes) return std::nullopt;
            out.resize(out.size() + 1);
        }
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > maxBytes) return std::nullopt;
    out.resize(done);
    return out;
}

std::optional<struct stat> statNoFollow(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

Stamp Stamp::of(const struct stat& st) {
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool Stamp::operator==(const Stamp& o) const {
    auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
           same(ctime, o.ctime);
}

std::optional<Stamp> stampNoFollow(const std::filesystem::path& path) {
    auto st = statNoFollow(path);
    if (!st) return std::nullopt;
    return Stamp::of(*st);
}

void createDirectories(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
}

bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /*RENAME_NOREPLACE*/) == 0)
        return true;
    if (errno == EEXIST) return false;
    if (errno == EINVAL || errno == ENOSYS) {
        // File systems without renameat2 flags: a hard link never replaces, then drop the old name.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        if (errno == EEXIST) return false;
    }
    throw std::system_error(errno, std::generic_category(),
                            "cannot move " + from.string() + " to " + to.string());
}

}  // namespace qv::files
