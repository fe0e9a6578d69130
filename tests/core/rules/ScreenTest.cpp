/*
 * Checks how the screen rules decide whether the recorded student is the user at the console. It
 * covers reading the student-uid file, deciding who is an administrator from group lists, and the
 * check-now flag file whose modification time carries the request. Most tests use `FakeAccounts`
 * and temporary folders; one reads the real system databases through `SystemAccounts`. Further
 * tests cover same-host camera and microphone grants, `CachedAccounts` reusing answers until a
 * database file's stamp changes, and `Screen::Presence` reading the student file again after it
 * changes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/platform/Files.hpp"
#include "core/rules/MediaCapture.hpp"
#include "core/rules/Screen.hpp"
#include "tests/fakes/FakeAccounts.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using namespace std::chrono;
using qv::test::FakeAccounts;
using qv::test::FakeClock;
using qv::test::TempDir;

namespace {

// The admin group's ID in the fake household, used both as a primary and as an extra group.
constexpr std::uint32_t kAdmin = 80;

// root, an administrator (admin among its extra groups), a student, and a user with many groups.
FakeAccounts household() {
    // Users 505 and 506 differ only in where admin sits among 70 extra groups, which checks the
    // 64-entry limit of the group list call.
    FakeAccounts a;
    a.groups = {{"admin", kAdmin}, {"staff", 20}, {"wheel", 0}};
    // root is an administrator here through its extra group, not through its ID.
    a.addUser(0, "root", 0, {kAdmin});
    a.addUser(501, "parent", 20, {12, kAdmin, 33});
    a.addUser(502, "mia", 20, {12, 33});
    a.addUser(503, "boss", kAdmin);  // admin as the primary group
    std::vector<std::uint32_t> many;
    for (std::uint32_t g = 1000; g < 1070; ++g) many.push_back(g);
    a.addUser(504, "crowd", 20, many);
    auto late = many;
    late[60] = kAdmin;  // the 62nd group: still within the room
    a.addUser(505, "late", 20, late);
    auto tooLate = many;
    tooLate[66] = kAdmin;  // past the 64 the call has room for
    a.addUser(506, "toolate", 20, tooLate);
    return a;
}

}  // namespace

// The file must hold one unsigned decimal in 32-bit range, surrounded by ASCII or Unicode white
// space. One leading "+" and leading zeros are allowed. Any "-", even on zero, inner spaces, extra
// characters and bytes that are not UTF-8 are rejected. An empty or missing file gives no ID.
TEST(Screen, StudentUidFile) {
    struct Case {
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::uint32_t> uid;
    } cases[] = {
        {"501\n", 501},
        {"  501  ", 501},
        {"\t501\r\n", 501},
        {"\xC2\xA0" "501\xE2\x80\xA8", 501},
        {"+501", 501},
        {"0", 0},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"501x", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"++5", std::nullopt},
        {"+", std::nullopt},
        {"5 01", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"501\xFF", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh folder, so the missing-file case really has no file.
        TempDir dir;
        if (c.content) dir.write("student-uid", *c.content);
        EXPECT_EQ(Screen::studentUID(dir.path()), c.uid) << c.content.value_or("<no file>");
    }
    // Not a regular file, or a link: not read.
    TempDir dir;
    dir.write("real", "502\n");
    // A link to a valid file is refused, so only a regular file at that name is read.
    std::filesystem::create_symlink(dir / "real", dir / "student-uid");
    EXPECT_EQ(Screen::studentUID(dir.path()), std::nullopt);
    TempDir fifo;
    // A FIFO at the name must also give no ID.
    ASSERT_EQ(::mkfifo((fifo / "student-uid").c_str(), 0644), 0);
    EXPECT_EQ(Screen::studentUID(fifo.path()), std::nullopt);
}

TEST(Screen, AdministratorTest) {
    // Administrator means admin is the primary group or appears in the group list. 506 fails
    // because admin lies past the 64 entries the list can hold, and 999 fails because it has no
    // user record.
    auto a = household();
    struct Case {
        std::uint32_t uid;
        bool admin;
    } cases[] = {{0, true}, {501, true}, {502, false}, {503, true}, {504, false},
                 {505, true}, {506, false}, {999, false}};
    for (const auto& c : cases) EXPECT_EQ(Screen::isAdministrator(c.uid, a), c.admin) << c.uid;

    auto noGroup = household();
    // Without an admin group, or when the group list call fails, nobody counts as an
    // administrator.
    noGroup.groups.erase("admin");
    EXPECT_FALSE(Screen::isAdministrator(501, noGroup));
    auto failing = household();
    failing.groupListFails = true;
    EXPECT_FALSE(Screen::isAdministrator(501, failing));
}

// The student is present only when the file's ID equals the console owner and that user is not an
// administrator. An unreadable console or an empty file means not present.
TEST(Screen, StudentAtScreen) {
    struct Case {
        std::string file;
        std::optional<std::uint32_t> console;
        bool present;
    } cases[] = {
        {"502\n", 502, true},
        {"502\n", 501, false},           // someone else at the screen
        {"502\n", std::nullopt, false},  // console unreadable
        {"501\n", 501, false},           // an administrator is never the student
        {"0\n", 0, false},               // root
        {"999\n", 999, true},            // no user record: not an administrator
        {"", 502, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (!c.file.empty()) dir.write("student-uid", c.file);
        auto a = household();
        a.console = c.console;
        EXPECT_EQ(Screen::consoleUID(a), c.console);
        // consoleUID is checked too, so a wrong presence answer cannot come from a console value
        // the fake never returned.
        EXPECT_EQ(Screen::studentAtScreen(dir.path(), a), c.present) << c.file << " at " << c.console.value_or(-1);
    }
}

TEST(Screen, CheckNowFlag) {
    TempDir dir;
    // The clock includes 300 ms so the test shows the written time is cut to whole seconds.
    FakeClock clock(sys_days{2026y / December / 15} + 10h + 17min + 4s + 300ms);
    // Without the folder nothing is written and nothing created.
    EXPECT_FALSE(Screen::askCheckNow(dir / "Quorvane", clock));
    EXPECT_FALSE(std::filesystem::exists(dir / "Quorvane"));
    EXPECT_EQ(Screen::checkNowAsked(dir / "Quorvane"), std::nullopt);

    std::filesystem::create_directory(dir / "Quorvane");
    // An existing folder with no flag file still reads as no request.
    EXPECT_EQ(Screen::checkNowAsked(dir / "Quorvane"), std::nullopt);
    ASSERT_TRUE(Screen::askCheckNow(dir / "Quorvane", clock));
    // The file holds the request time, but the reader below uses the file's modification time.
    EXPECT_EQ(dir.read("Quorvane/check-now"), "2026-12-15T10:17:04Z");
    auto first = Screen::checkNowAsked(dir / "Quorvane");
    ASSERT_TRUE(first);

    // A second request replaces the file; only its time tells the daemon.
    timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    // Sets the modification time to 1'000'000'000 seconds after the epoch, and the reader returns
    // exactly that, whatever the file says.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "Quorvane/check-now").c_str(), old, 0), 0);
    EXPECT_EQ(Screen::checkNowAsked(dir / "Quorvane"), TimePoint{seconds{1'000'000'000}});
    clock.advance(5s);
    // Writing again replaces the file, which gives it a new modification time.
    ASSERT_TRUE(Screen::askCheckNow(dir / "Quorvane", clock));
    EXPECT_EQ(dir.read("Quorvane/check-now"), "2026-12-15T10:17:09Z");
    EXPECT_GT(*Screen::checkNowAsked(dir / "Quorvane"), TimePoint{seconds{1'000'000'000}});
    // Only the flag file is left in the folder, so no temporary file stays behind after the
    // replacement.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "Quorvane"), {}), 1);
}

TEST(Screen, CheckNowFlagNeverFollowsALink) {
    TempDir dir;
    FakeClock clock;
    std::filesystem::create_directory(dir / "shared");
    dir.write("victim", "keep me");
    // The target gets an old time so the check below can tell whose time the reader returned.
    timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "victim").c_str(), old, 0), 0);
    std::filesystem::create_symlink(dir / "victim", dir / "shared/check-now");

    // The reader sees the link itself, not the file it points to.
    auto seen = Screen::checkNowAsked(dir / "shared");
    ASSERT_TRUE(seen);
    // The reader reports the link's own time, not the target's old one.
    EXPECT_NE(*seen, TimePoint{seconds{1'000'000'000}});

    // The writer replaces the link with a regular file and leaves the target alone.
    ASSERT_TRUE(Screen::askCheckNow(dir / "shared", clock));
    EXPECT_EQ(dir.read("victim"), "keep me");
    // statNoFollow shows that a regular file, not a link, now sits at the flag's name.
    auto st = files::statNoFollow(dir / "shared/check-now");
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISREG(st->st_mode));

    // A folder at the flag's name, or a linked flag folder, makes the request fail.
    std::filesystem::create_directories(dir / "other/check-now");
    // Refuses to write when the flag's name is a folder, and never writes through a linked parent
    // folder.
    EXPECT_FALSE(Screen::askCheckNow(dir / "other", clock));
    std::filesystem::create_directory_symlink(dir / "shared", dir / "linked");
    EXPECT_FALSE(Screen::askCheckNow(dir / "linked", clock));
    // The failed request left nothing new in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "other"), {}), 1);
}

TEST(Screen, SystemAccountsReadTheInjectedConsoleAndTheLocalDatabase) {
    TempDir dir;
    // The console owner is the owner of the given path, so the file created here belongs to the
    // test's own user.
    dir.write("console", "");
    EXPECT_EQ(SystemAccounts(dir / "console").consoleOwner(), ::geteuid());
    // Changing the owner needs root, so this check runs only as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / "console").c_str(), 502, 20), 0);
        EXPECT_EQ(SystemAccounts(dir / "console").consoleOwner(), 502u);
    }
    EXPECT_EQ(SystemAccounts(dir / "none").consoleOwner(), std::nullopt);

    // The other lookups go to the real local databases, where root has ID 0, group 0 and at least
    // its own group in the list.
    SystemAccounts accounts(dir / "console");
    auto root = accounts.user(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->gid, 0u);
    EXPECT_EQ(accounts.groupID("root"), 0u);
    EXPECT_EQ(accounts.groupID("no-such-group-here"), std::nullopt);
    auto groups = accounts.groupList("root", 0, 64);
    EXPECT_TRUE(groups.ok);
    ASSERT_GE(groups.count, 1);
    EXPECT_EQ(groups.ids.front(), 0u);
    // An ID this large is assumed absent from the local database.
    EXPECT_FALSE(accounts.user(4'000'000'000u));
}

// Only an exact host match grants, with case folded, non-ASCII included. Another host, a longer
// host with the same prefix, a missing page or an empty value on either side is refused for every
// kind.
TEST(MediaCapture, SameHostOnly) {
    using MediaCapture::Kind;
    struct Case {
        std::optional<std::string_view> page;
        std::string_view origin;
        bool grant;
    } cases[] = {
        {"School.Test", "school.test", true},
        {"school.test", "school.test", true},
        {"BÜCHER.test", "bücher.test", true},
        {"school.test", "evil.test", false},
        {"school.test", "school.test.evil", false},
        {std::nullopt, "school.test", false},
        {"", "", false},
        {"school.test", "", false},
        {"", "school.test", false},
    };
    for (const auto& c : cases)
        for (Kind k : {Kind::camera, Kind::microphone, Kind::both})
            EXPECT_EQ(MediaCapture::grants(c.page, c.origin, k), c.grant) << c.page.value_or("<none>") << " " << c.origin;

    // text and kindFrom must round-trip every kind; kindFrom is case-sensitive and knows no other
    // words.
    for (Kind k : {Kind::camera, Kind::microphone, Kind::both})
        EXPECT_EQ(MediaCapture::kindFrom(MediaCapture::text(k)), k);
    EXPECT_EQ(MediaCapture::kindFrom("Camera"), std::nullopt);
    EXPECT_EQ(MediaCapture::kindFrom("screen"), std::nullopt);
}

// Answers are reused while the databases keep their stamps; a change to a database, or a new
// console owner, is seen by the very next question.
TEST(Screen, CachedAccountsSeeADatabaseChangeAtTheNextQuestion) {
    // The passwd and group files here stand in for the databases whose stamps CachedAccounts
    // watches; the answers come from inner.
    TempDir dir;
    dir.write("dns/student-uid", "501\n");
    dir.write("passwd", "alice\n");
    dir.write("group", "admin:80\n");
    FakeAccounts inner;
    inner.addUser(501, "alice");
    inner.addUser(502, "bob");
    inner.groups["admin"] = 80;
    inner.console = 501;
    CachedAccounts accounts(inner, {dir / "passwd", dir / "group"});
    const auto here = [&] { return Screen::studentAtScreen(dir / "dns", accounts); };
    EXPECT_TRUE(here());

    // Changing only the fake leaves the stamps unchanged, so the cached answer stays the same.
    inner.members["alice"] = {80};  // made an administrator, databases not yet rewritten
    EXPECT_TRUE(here()) << "the answer is kept while the databases are unchanged";
    dir.write("group", "admin:80:alice\n");
    EXPECT_FALSE(here()) << "an administrator is never the student";

    inner.members["alice"] = {};
    std::filesystem::path next = dir / "group.new";
    dir.write("group.new", "admin:80\n");
    // A rename swaps in a new file, which the cache must notice just like a rewrite in place.
    std::filesystem::rename(next, dir / "group");  // replaced as the system tools do
    EXPECT_TRUE(here());

    // The console owner is not cached, so a login change shows at once.
    inner.console = 502;  // someone else logs in: asked every time
    EXPECT_FALSE(here());
    inner.console = 501;
    EXPECT_TRUE(here());

    inner.users.erase(501);  // a user record change shows through the password database
    dir.write("passwd", "");
    EXPECT_FALSE(Screen::isAdministrator(501, accounts));
    EXPECT_EQ(accounts.user(501), std::nullopt);
    // A removed database changes the stamp, so the next lookup asks inner again.
    std::filesystem::remove(dir / "group");  // a missing database is a state like any other
    EXPECT_EQ(accounts.groupID("admin"), 80u);
}

TEST(Screen, PresenceReadsTheStudentFileAgainWhenItChanges) {
    TempDir dir;
    FakeAccounts accounts;
    accounts.addUser(501, "alice");
    accounts.addUser(502, "bob");
    accounts.console = 502;
    // Presence keeps the folder and accounts and reads the student file again when it changes.
    Screen::Presence presence(dir.path(), accounts);
    EXPECT_FALSE(presence.studentAtScreen());  // no file
    dir.write("student-uid", "501\n");
    EXPECT_FALSE(presence.studentAtScreen());
    EXPECT_EQ(presence.studentUID(), 501u);
    // Written in place with different content, so the change is not just a new file.
    dir.write("student-uid", " 502\n");  // written in place
    EXPECT_EQ(presence.studentUID(), 502u);
    EXPECT_TRUE(presence.studentAtScreen());
    // Once the file is removed, neither an old ID nor presence is kept.
    std::filesystem::remove(dir / "student-uid");
    EXPECT_FALSE(presence.studentAtScreen());
    EXPECT_EQ(presence.studentUID(), std::nullopt);
}
