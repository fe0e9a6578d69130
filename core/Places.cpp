#include "core/Places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "core/Text.hpp"
#include "core/Wire.hpp"
#include "core/platform/Files.hpp"
#include "core/platform/NameWatch.hpp"
#include "core/platform/User.hpp"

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

// The open log with the identity of the file it was opened on, and its folder. A line costs one
// write: the name is looked at again (relative to the open folder) only when the process's name
// watch saw the file lose a name, move or go, at least once a second for what it cannot see (a
// folder above renamed), and on every line where there is no watch. The file is opened again when
// the name no longer leads to it (removed by an uninstall, renamed away by rotation, replaced) or
// the folder went.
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

    static std::int64_t coarseNow() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    // Whether the open file still has the name.
    bool current() {
        if (fd_ < 0) return false;
        auto& watch = files::NameWatch::shared();
        const std::int64_t now = coarseNow();
        const bool watching = watched_ && watch.running();
        const std::uint64_t changes = watch.changes();
        if (watching && changes == seenChanges_ && now - lookedAt_ < kLookEveryNs) return true;
        struct stat st {};
        if (::fstatat(dir_, kName, &st, 0) != 0 || st.st_dev != dev_ || st.st_ino != ino_) return false;
        seenChanges_ = changes;
        lookedAt_ = now;
        return true;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        if (dir_ >= 0) ::close(dir_);
        fd_ = dir_ = -1;
    }
    bool open(const std::filesystem::path& root) {
        close();
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        dir_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0) return false;
        int fd = ::openat(dir_, kName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            close();
            return false;
        }
        fd_ = fd;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        // The name may have changed before the watch was in place: the next line looks at it
        // once, after the watch and with the count taken before the look.
        auto& watch = files::NameWatch::shared();
        watched_ = watch.watch(root / kName);
        seenChanges_ = watch.changes();
        lookedAt_ = coarseNow() - kLookEveryNs;
        return true;
    }

    std::mutex mutex_;
    int dir_ = -1;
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
