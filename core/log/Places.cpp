#include "core/log/Places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/platform/Files.hpp"
#include "core/platform/NameWatch.hpp"
#include "core/platform/User.hpp"
#include "core/text/Text.hpp"
#include "core/text/Wire.hpp"

namespace qv {
namespace {

std::atomic<Places::TelemetrySink> telemetrySink{nullptr};

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

// The open log with the identity of the file it was opened on. A line costs one read of the
// process's name watch besides the write: the watch follows the file (a name removed, renamed away
// or replaced) and the root with every folder above it (renamed or removed), and a change made
// before the line is counted by then, so the name is looked at before that line. The look is by
// the path, never relative to an open folder (which would follow a rename), and is also made at
// least once a second for what the watch cannot see (a link on the way changed), and on every
// line where there is no watch. The file is opened again, with the root made again, when the
// path no longer leads to it.
class LogFile {
public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    void append(const std::filesystem::path& root, std::string_view line) {
        std::lock_guard lock(mutex_);
        if (!current() && !open(root)) return;
        (void)files::writeAll(fd_, line);
    }

private:
    static constexpr const char* kName = "quorvane.log";
    static constexpr std::int64_t kLookEveryNs = 1'000'000'000;
    static constexpr int kOpenTries = 3;

    static std::int64_t coarseNow() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    // Whether the path still leads to the open file.
    bool current() {
        if (fd_ < 0) return false;
        auto& watch = files::NameWatch::shared();
        if (watched_ && watch.running()) {
            const std::uint64_t changes = watch.changes();
            const std::int64_t now = coarseNow();
            if (changes == seenChanges_ && now - lookedAt_ < kLookEveryNs) return true;
            // Taken before the look: a change during it shows on the next line.
            seenChanges_ = changes;
            lookedAt_ = now;
        }
        return pathLeadsHere();
    }

    bool pathLeadsHere() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool open(const std::filesystem::path& root) {
        close();
        path_ = (root / kName).string();
        auto& watch = files::NameWatch::shared();
        for (int attempt = 1;; ++attempt) {
            std::error_code ec;
            std::filesystem::create_directories(root, ec);
            const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                if (fd >= 0) ::close(fd);
                return false;
            }
            fd_ = fd;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            watched_ = watch.watch(path_);
            if (watched_) watch.watchFolders(root);
            // The name may have changed before the watches were in place: counted first, then
            // looked at once, so nothing falls between the two.
            seenChanges_ = watch.changes();
            lookedAt_ = coarseNow();
            // A name that keeps changing under us still gets the line somewhere.
            if (pathLeadsHere() || attempt == kOpenTries) return true;
            close();
        }
    }

    std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool watched_ = false;
    std::uint64_t seenChanges_ = 0;
    std::int64_t lookedAt_ = 0;
};

std::shared_ptr<LogFile> makeLogFile() { return std::make_shared<LogFile>(); }

Places Places::standard() {
    if (const char* env = std::getenv("QV_HOME"); env && *env) return Places{env};
    return Places{std::filesystem::path(user::home()) / "Library" / "Application Support" /
                  "Quorvane"};
}

std::string Places::installID() const {
    if (auto stored = files::readRegular(installIDFile(), 64 * 1024)) {
        // Text that is not UTF-8 counts as unreadable: the id goes into JSON later.
        if (auto id = text::trimWhitespace(*stored); !id.empty() && text::validUtf8(id)) return std::string(id);
    }
    std::string id = text::uuid4(text::HexCase::lower);
    try {
        files::createDirectories(root);
        files::writeAtomic(installIDFile(), id, 0644);
    } catch (...) {
        // The id is still good for this run; the next call makes another.
    }
    return id;
}

void Places::ensure() const {
    for (const auto& dir : {printed(), outbox(), printer()}) files::createDirectories(dir);
}

std::string Places::masked(std::string_view message, std::string_view home, std::string_view user) {
    std::string out(message);
    if (home.size() >= 2) replaceAll(out, home, "~");
    if (user.size() >= 3 && user != "root") replaceAll(out, user, "<user>");
    return out;
}

std::string Places::logLine(std::chrono::system_clock::time_point time, Level level,
                            std::string_view message) {
    std::string line = wire::formatTime(time);
    line += ' ';
    if (level == Level::error) line += "ERROR ";
    if (level == Level::warning) line += "WARN ";
    line.reserve(line.size() + message.size() + 1);
    for (char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';
    return line;
}

void Places::setTelemetrySink(TelemetrySink sink) { telemetrySink.store(sink); }

void Places::log(std::string_view message, Level level, const Fields& fields) const {
    try {
        if (auto sink = telemetrySink.load()) {
            // The process's user does not change; looking it up costs more than the rest.
            static const std::string userName = user::name();
            sink(masked(message, user::home(), userName), level, fields);
        }
    } catch (...) {
    }
    try {
        const std::string line = logLine(std::chrono::system_clock::now(), level, message);
        if (openLog)
            openLog->append(root, line);
        else
            LogFile().append(root, line);  // a moved-from value
    } catch (...) {
    }
}

}  // namespace qv
