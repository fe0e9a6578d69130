#include "lock/SelfUpdate.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/AppInfo.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Files.hpp"

namespace qv {
namespace {

constexpr std::size_t kMaxTextBytes = 64 * 1024;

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

void SelfUpdate::install(const std::string& bytes) {
    const auto staged = stagedFile();
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) fail("create", staged);
    auto closeAndFail = [&](const std::string& what) {
        int err = errno;
        ::close(fd);
        errno = err;
        fail(what, staged);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            closeAndFail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0755) != 0) closeAndFail("set the permissions of");
    if (::fsync(fd) != 0) closeAndFail("write");
    if (::close(fd) != 0) fail("write", staged);
    if (::rename(staged.c_str(), paths_.program.c_str()) != 0) fail("replace", paths_.program);
}

bool SelfUpdate::refreshFromApp() {
    try {
        auto key = files::readRegular(paths_.dir / "update-key", kMaxTextBytes);
        if (!key) return false;
        // The bundle may be writable by a user: links, FIFOs and oversized files are refused,
        // and only these bytes, once read, are checked and installed.
        auto candidate = files::readRegular(paths_.app / "MacOS" / "QuorvaneLock", maxProgramBytes);
        if (!candidate) return false;
        auto running = files::readRegular(paths_.program, maxProgramBytes);
        if (!running) return false;
        if (*candidate == *running) return false;
        running.reset();
        const Digest d = digest(*candidate);
        if (refused_ && *refused_ == d) return false;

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
