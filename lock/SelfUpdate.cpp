#include "lock/SelfUpdate.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/platform/Bundle.hpp"
#include "core/platform/Fd.hpp"
#include "core/platform/Files.hpp"
#include "core/service/AppInfo.hpp"

namespace qv {
namespace {

constexpr std::size_t kMaxTextBytes = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// A program file read piece by piece, with the rules of files::readRegular: no link at the last
// component, no FIFO or device, regular files only, at most `maxBytes`.
class ProgramFile {
public:
    ProgramFile(const std::filesystem::path& path, std::size_t maxBytes)
        : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
          maxBytes_(maxBytes) {
        struct stat st {};
        if (fd_ && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                    static_cast<std::size_t>(st.st_size) > maxBytes))
            fd_.reset();
    }

    bool ok() const { return bool(fd_); }
    // Fills `buf` up to its size (less only at the end); nothing on a read error or when the
    // file grew past the cap.
    std::optional<std::size_t> next(unsigned char* buf, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd_.get(), buf + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        total_ += got;
        if (total_ > maxBytes_) return std::nullopt;
        return got;
    }

private:
    Fd fd_;
    std::size_t maxBytes_;
    std::size_t total_ = 0;
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    int err = errno;
    throw std::system_error(err, std::generic_category(),
                            "couldn't " + what + " " + path.string());
}

}  // namespace

std::filesystem::path SelfUpdate::stagedFile() const {
    auto staged = paths_.program;
    staged += ".new";
    return staged;
}

SelfUpdate::Digest SelfUpdate::digest(const std::string& bytes) {
    Digest d{};
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return d;
}

std::optional<SelfUpdate::Scan> SelfUpdate::scan(const std::filesystem::path& candidatePath) const {
    ProgramFile candidate(candidatePath, maxProgramBytes);
    if (!candidate.ok()) return std::nullopt;
    ProgramFile running(paths_.program, maxProgramBytes);
    if (!running.ok()) return std::nullopt;
    Scan result{true, {}};
    crypto_generichash_state hash;
    crypto_generichash_init(&hash, nullptr, 0, result.digest.size());
    std::vector<unsigned char> a(kChunk), b(kChunk);
    for (;;) {
        auto gotA = candidate.next(a.data(), a.size());
        auto gotB = running.next(b.data(), b.size());
        if (!gotA || !gotB) return std::nullopt;
        crypto_generichash_update(&hash, a.data(), *gotA);
        if (*gotA != *gotB || std::memcmp(a.data(), b.data(), *gotA) != 0) result.same = false;
        if (*gotA == 0 && *gotB == 0) break;
    }
    crypto_generichash_final(&hash, result.digest.data(), result.digest.size());
    return result;
}

void SelfUpdate::install(const std::string& bytes) {
    const auto staged = stagedFile();
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    Fd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) fail("create", staged);
    if (!files::writeAll(fd.get(), bytes)) fail("write", staged);
    if (::fchmod(fd.get(), 0755) != 0) fail("set the permissions of", staged);
    if (::fsync(fd.get()) != 0) fail("write", staged);
    if (::close(fd.release()) != 0) fail("write", staged);
    if (::rename(staged.c_str(), paths_.program.c_str()) != 0) fail("replace", paths_.program);
}

bool SelfUpdate::refreshFromApp() {
    try {
        auto key = files::readRegular(paths_.dir / "update-key", kMaxTextBytes);
        if (!key) return false;
        // The bundle may be writable by a user: links, FIFOs and oversized files are refused.
        // Both programs are compared piece by piece, so the usual check (the same program)
        // holds no copy of either in memory.
        const auto candidatePath = paths_.app / "MacOS" / "QuorvaneLock";
        auto scanned = scan(candidatePath);
        if (!scanned || scanned->same) return false;
        if (refused_ && *refused_ == scanned->digest) return false;

        // Only these bytes, once read, are checked and installed.
        auto candidate = files::readRegular(candidatePath, maxProgramBytes);
        if (!candidate) return false;
        const Digest d = digest(*candidate);

        auto signature =
            files::readRegular(paths_.app / "Resources" / "QuorvaneLock.sig", kMaxTextBytes)
                .value_or("");
        if (!SignedBinary::verified(*candidate, signature, *key)) {
            refused_ = d;
            places_.log("lock: the app's QuorvaneLock isn't signed with our key; keeping this one",
                        Level::error, {{"step", "update"}});
            return false;
        }
        try {
            install(*candidate);
        } catch (const std::system_error& e) {
            refused_ = d;
            places_.log(std::string("lock: couldn't take the updated QuorvaneLock: ") + e.what(),
                        Level::error, {{"step", "update"}});
            return false;
        }

        std::optional<std::string> version;
        if (auto info = bundle::readFile(paths_.app / "Info.plist"))
            version = info->string("CFBundleShortVersionString");
        if (version && noteVersion_) noteVersion_(*version);
        places_.log("lock: updated to " + version.value_or("the app's build") + "; restarting",
                    Level::info, {{"step", "update"}});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qv
