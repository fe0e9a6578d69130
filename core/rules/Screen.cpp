/*
 * Decides whether the recorded student is at the screen and handles the check-now flag, all
 * through one shared folder. studentAtScreen joins three tests: the student-uid file, the console
 * owner and membership in "admin". Presence gives the same answer but loads the student id through
 * its ReadOnChange member instead of calling the free function each time. askCheckNow stamps the
 * flag with the current time. checkNowAsked reads only the entry's modification time, not its
 * contents.
 */
#include "core/rules/Screen.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "core/platform/Files.hpp"
#include "core/text/Text.hpp"

namespace qv::Screen {
namespace {

// Largest student-uid file that is read; a decimal user id needs only a few bytes.
constexpr std::size_t kMaxStudentFile = 4096;

// Only decimal digits after an optional '+'. The value is checked after every digit, so it fails
// instead of wrapping, and the 64-bit sum cannot overflow: "+501" gives 501, "4294967296" gives
// nothing.
std::optional<std::uint32_t> parseUID(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::filesystem::path checkNowFile(const std::filesystem::path& dir) { return dir / checkNowName; }

std::optional<std::uint32_t> consoleUID(const Accounts& accounts) { return accounts.consoleOwner(); }

bool isAdministrator(std::uint32_t uid, const Accounts& accounts) { return accounts.memberOf(uid, "admin"); }

std::optional<std::uint32_t> studentUID(const std::filesystem::path& dir) {
    auto bytes = files::readRegular(dir / studentUIDName, kMaxStudentFile);
    // Missing, unreadable or non-UTF-8 contents give nothing, so the text is never parsed.
    if (!bytes || !text::validUtf8(*bytes)) return std::nullopt;
    return parseUID(text::trimWhitespace(*bytes));
}

namespace {

bool atScreen(std::optional<std::uint32_t> student, const Accounts& accounts) {
    // Uid 0 is root and never counts as the student.
    if (!student || *student == 0) return false;
    // The console owner is one stat; the group lookups are dearer, so they come last.
    auto owner = accounts.consoleOwner();
    if (!owner || *owner != *student) return false;
    return !isAdministrator(*student, accounts);
}

}  // namespace

bool studentAtScreen(const std::filesystem::path& dir, const Accounts& accounts) {
    return atScreen(studentUID(dir), accounts);
}

std::optional<std::uint32_t> Presence::studentUID() {
    // The loader ignores the path it is given and calls Screen::studentUID with dir_, so both ways
    // of asking parse the file by the same rule.
    return student_.get([&](const std::filesystem::path&) { return Screen::studentUID(dir_); });
}

bool Presence::studentAtScreen() { return atScreen(studentUID(), accounts_); }

bool askCheckNow(const std::filesystem::path& dir, const Clock& clock) {
    // The folder is shared by every user: a new regular file is renamed over whatever sits at the
    // name, so a link placed there is replaced, never followed.
    auto folder = files::statNoFollow(dir);
    // A missing entry, or anything but a directory, gives false without any write; the folder is
    // checked without following a link.
    if (!folder || !S_ISDIR(folder->st_mode)) return false;
    try {
        files::writeAtomic(checkNowFile(dir), wire::formatTime(clock.now()), 0644);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<TimePoint> checkNowAsked(const std::filesystem::path& dir) {
    auto st = files::statNoFollow(checkNowFile(dir));
    if (!st) return std::nullopt;
    using namespace std::chrono;
    // Seconds and nanoseconds are added, then cast to the clock's duration: 10 s and 500000000 ns
    // give 10.5 s.
    auto since = seconds{st->st_mtim.tv_sec} + nanoseconds{st->st_mtim.tv_nsec};
    return TimePoint{duration_cast<TimePoint::duration>(since)};
}

}  // namespace qv::Screen
