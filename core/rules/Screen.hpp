#pragma once

// Who is at the screen, and the check-now flag by which the app asks the daemon to fetch at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/platform/Accounts.hpp"
#include "core/platform/Clock.hpp"
#include "core/platform/Files.hpp"
#include "core/text/Wire.hpp"

namespace qv::Screen {

// A folder every user can write (mode 1777, made by setup).
inline constexpr std::string_view checkNowDir = "/Users/Shared/Quorvane";
inline constexpr std::string_view checkNowName = "check-now";
inline constexpr std::string_view studentUIDName = "student-uid";

// The flag file inside `dir`.
std::filesystem::path checkNowFile(const std::filesystem::path& dir = checkNowDir);

// The user id that owns the console, or nothing.
std::optional<std::uint32_t> consoleUID(const Accounts& accounts = Accounts::system());
// True when the user is in the group "admin".
bool isAdministrator(std::uint32_t uid, const Accounts& accounts = Accounts::system());
// The decimal user id in `dir`/student-uid (trimmed, optional "+"), or nothing.
std::optional<std::uint32_t> studentUID(const std::filesystem::path& dir);
// The student recorded in `dir`, not root and not an administrator, owns the console.
bool studentAtScreen(const std::filesystem::path& dir, const Accounts& accounts = Accounts::system());

// The same answer for one asker that asks often (the daemon's pass, the watcher's tick): the
// student file is read again only when its stamp changed. One per thread.
class Presence {
public:
    Presence(const std::filesystem::path& dir, const Accounts& accounts)
        : dir_(dir), accounts_(accounts), student_(dir / studentUIDName) {}
    bool studentAtScreen();
    std::optional<std::uint32_t> studentUID();

private:
    std::filesystem::path dir_;
    const Accounts& accounts_;
    files::ReadOnChange<std::uint32_t> student_;
};

// Writes the flag (the time, UTC, whole seconds) as a regular file, replacing what is there
// without following a link. False when it could not be written; the folder is never created.
bool askCheckNow(const std::filesystem::path& dir = checkNowDir, const Clock& clock = Clock::system());
// The flag's modification time, read from the entry itself: never opened, never followed.
std::optional<TimePoint> checkNowAsked(const std::filesystem::path& dir = checkNowDir);

}  // namespace qv::Screen
