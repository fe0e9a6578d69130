#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "core/log/Places.hpp"
#include "core/platform/NameWatch.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using qv::test::TempDir;

namespace {

struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    explicit EnvGuard(std::string n) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
    }
    ~EnvGuard() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "the file must end with a newline";
    return out;
}

}  // namespace

TEST(Places, StandardRootFromEnvironment) {
    EnvGuard home("HOME"), qv("QV_HOME");
    ::setenv("HOME", "/home/alice", 1);
    ::setenv("QV_HOME", "", 1);
    EXPECT_EQ(Places::standard().root, "/home/alice/Library/Application Support/Quorvane");
    ::setenv("QV_HOME", "/no/such/folder yet", 1);
    EXPECT_EQ(Places::standard().root, "/no/such/folder yet");
    ::unsetenv("QV_HOME");
    EXPECT_EQ(Places::standard().root, "/home/alice/Library/Application Support/Quorvane");
}

TEST(Places, EntriesUnderTheRoot) {
    Places p{"/r"};
    EXPECT_EQ(p.deviceFile(), "/r/device.json");
    EXPECT_EQ(p.printed(), "/r/printed");
    EXPECT_EQ(p.outbox(), "/r/outbox");
    EXPECT_EQ(p.printer(), "/r/printer");
    EXPECT_EQ(p.logFile(), "/r/quorvane.log");
    EXPECT_EQ(p.telemetry(), "/r/telemetry");
    EXPECT_EQ(p.installIDFile(), "/r/install-id");
}

TEST(Places, Masked) {
    struct Case {
        const char *message, *home, *user, *expected;
    } cases[] = {
        {"/Users/alice/Desktop/alice.txt", "/Users/alice", "alice", "~/Desktop/<user>.txt"},
        {"al wrote /x", "/Users/al", "al", "al wrote /x"},  // short user name stays
        {"root at /var/root", "/var/root", "root", "root at ~"},
        {"/etc/alice", "/", "alice", "/etc/<user>"},  // a one-character home stays
        {"ALICE alice", "/h", "alice", "ALICE <user>"},  // case-sensitive
        {"", "/Users/alice", "alice", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Places::masked(c.message, c.home, c.user), c.expected) << c.message;
}

TEST(Places, InstallID) {
    TempDir dir;
    Places p{dir / "fresh" / "root"};
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

    std::string made = p.installID();  // creates the root and the file
    EXPECT_TRUE(std::regex_match(made, uuid)) << made;
    EXPECT_EQ(p.installID(), made);

    for (const std::string padded : {"  kept-id \n", "\xC2\xA0kept-id\xE2\x80\xA8\r\n"}) {
        dir.write("fresh/root/install-id", padded);
        EXPECT_EQ(p.installID(), "kept-id") << padded;
    }

    // Blank, or not UTF-8: replaced by a new id, written without a newline.
    for (const std::string bad : {" \n\t ", "id-\xFF\xFE"}) {
        dir.write("fresh/root/install-id", bad);
        std::string fresh = p.installID();
        EXPECT_TRUE(std::regex_match(fresh, uuid)) << fresh;
        EXPECT_EQ(dir.read("fresh/root/install-id"), fresh) << "written without a newline";
    }
}

TEST(Places, InstallIDStillGivenWhenItCannotBeStored) {
    TempDir dir;
    dir.write("file", "x");
    Places p{dir / "file" / "below"};
    std::string a = p.installID(), b = p.installID();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
}

TEST(Places, EnsureMakesTheFoldersAndThrowsTheFirstFailure) {
    TempDir dir;
    Places p{dir / "a" / "b"};
    p.ensure();
    p.ensure();
    for (const auto& d : {p.printed(), p.outbox(), p.printer()})
        EXPECT_TRUE(std::filesystem::is_directory(d)) << d;

    dir.write("blocked/outbox", "a file where a folder belongs");
    Places blocked{dir / "blocked"};
    EXPECT_THROW(blocked.ensure(), std::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::is_directory(blocked.printed()));
    EXPECT_FALSE(std::filesystem::exists(blocked.printer()));
}

TEST(Places, LogLineForm) {
    auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{10} +
             std::chrono::minutes{17} + std::chrono::milliseconds{10'900};
    EXPECT_EQ(Places::logLine(t, Level::info, "lock: started"), "2026-12-15T10:17:10Z lock: started\n");
    EXPECT_EQ(Places::logLine(t, Level::warning, "w"), "2026-12-15T10:17:10Z WARN w\n");
    EXPECT_EQ(Places::logLine(t, Level::error, "e"), "2026-12-15T10:17:10Z ERROR e\n");
    EXPECT_EQ(Places::logLine(t, Level::info, "a\nb\r\nc"), "2026-12-15T10:17:10Z a\\nb\\r\\nc\n");
}

TEST(Places, LogCreatesTheRootAndAppendsWholeLines) {
    TempDir dir;
    Places p{dir / "new" / "root"};
    p.log("first", Level::info, {{"step", "test"}});
    auto first = lines(dir.read("new/root/quorvane.log"));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(std::regex_match(first[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ first$)")));

    p.log("evil\nFAKE line", Level::warning, {});
    auto both = lines(dir.read("new/root/quorvane.log"));
    ASSERT_EQ(both.size(), 2u) << "a newline in the message must not start a line";
    EXPECT_NE(both[1].find("WARN evil\\nFAKE line"), std::string::npos);
    EXPECT_EQ(both[1].find("step"), std::string::npos);
}

TEST(Places, LogNeverThrowsWhenTheRootCannotBeMade) {
    TempDir dir;
    dir.write("file", "x");
    Places p{dir / "file" / "root"};
    EXPECT_NO_THROW(p.log("lost", Level::error, {}));
    EXPECT_EQ(dir.read("file"), "x");
}

TEST(Places, ConcurrentLogsLeaveWholeLines) {
    TempDir dir;
    Places p{dir.path()};
    const std::string a(3000, 'a'), b(3000, 'b');
    std::thread t1([&] { for (int i = 0; i < 200; ++i) p.log(a, Level::info, {}); });
    std::thread t2([&] { for (int i = 0; i < 200; ++i) p.log(b, Level::info, {}); });
    t1.join();
    t2.join();
    auto all = lines(dir.read("quorvane.log"));
    ASSERT_EQ(all.size(), 400u);
    for (const auto& line : all) {
        auto msg = line.substr(line.find(' ') + 1);
        EXPECT_TRUE(msg == a || msg == b);
    }
}

namespace {
std::vector<std::string> sunk;
void sink(const std::string& m, Level, const Fields& f) { sunk.push_back(m + "|" + f.at("step")); }
}  // namespace

TEST(Places, TelemetryGetsTheMaskedMessageAndTheFileTheRawOne) {
    TempDir dir;
    EnvGuard home("HOME");
    ::setenv("HOME", "/home/tester", 1);
    Places p{dir.path()};
    sunk.clear();
    Places::setTelemetrySink(&sink);
    p.log("opened /home/tester/x", Level::info, {{"step", "s"}});
    Places::setTelemetrySink(nullptr);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0], "opened ~/x|s");
    EXPECT_NE(dir.read("quorvane.log").find("opened /home/tester/x"), std::string::npos);
}

namespace {

// What can happen to quorvane.log, or a folder above it, between two lines. The log is at
// parent/root/quorvane.log in a temp folder.
struct LogChange {
    const char* what;
    void (*change)(const std::filesystem::path& root);
    std::size_t linesAfter;  // at the log's path after the next line
    const char* movedTo;     // where the old file went (it keeps only its lines), from the temp folder
};
const LogChange logChanges[] = {
    {"removed", [](const std::filesystem::path& r) { std::filesystem::remove(r / "quorvane.log"); }, 1, nullptr},
    {"renamed away",
     [](const std::filesystem::path& r) { std::filesystem::rename(r / "quorvane.log", r / "quorvane.log.1"); }, 1,
     "parent/root/quorvane.log.1"},
    {"replaced",
     [](const std::filesystem::path& r) {
         { std::ofstream(r / "quorvane.log.new") << "2026-12-15T10:17:10Z kept\n"; }
         std::filesystem::rename(r / "quorvane.log.new", r / "quorvane.log");
     },
     2, nullptr},
    {"root removed", [](const std::filesystem::path& r) { std::filesystem::remove_all(r); }, 1, nullptr},
    {"root renamed",
     [](const std::filesystem::path& r) { std::filesystem::rename(r, r.parent_path() / "root.old"); }, 1,
     "parent/root.old/quorvane.log"},
    {"folder above renamed",
     [](const std::filesystem::path& r) {
         std::filesystem::rename(r.parent_path(), r.parent_path().parent_path() / "parent.old");
     },
     1, "parent.old/root/quorvane.log"},
};

// Keeps the calling thread on the processor it runs on, for as long as it lives.
struct OneProcessor {
    cpu_set_t before{};
    bool pinned = false;
    OneProcessor() {
        if (::sched_getaffinity(0, sizeof before, &before) != 0) return;
        cpu_set_t one{};
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor() {
        if (pinned) ::sched_setaffinity(0, sizeof before, &before);
    }
};

// Failures as text, so a forked child can hand them back through its exit.
std::string followsThePath(const LogChange& c) {
    constexpr std::size_t burst = 100;
    TempDir dir;
    Places p{dir / "parent" / "root"};
    // The second line finds the file settled (the first after an open looks at the name anyway).
    p.log("before", Level::info, {});
    p.log("before", Level::info, {});
    {
        // On one processor, as a busy machine would: no other thread of the process gets to run
        // between the change and the lines unless the lines wait for it.
        OneProcessor pinned;
        c.change(p.root);
        // Logged at once after the change, with nothing waited for: each is at the path on return.
        for (std::size_t i = 1; i <= burst; ++i) {
            p.log("after " + std::to_string(i), Level::info, {});
            if (!std::filesystem::exists(p.logFile())) return "no file at the path after line " + std::to_string(i);
        }
    }
    auto now = lines(dir.read("parent/root/quorvane.log"));
    const std::size_t expected = c.linesAfter - 1 + burst;
    if (now.size() != expected) return "lines at the path: " + std::to_string(now.size()) + " of " + std::to_string(expected);
    if (now.back().find(" after " + std::to_string(burst)) == std::string::npos) return "last line: " + now.back();
    if (c.movedTo && lines(dir.read(c.movedTo)).size() != 2) return "the moved file changed";
    return "";
}

}  // namespace

// The log stays open between lines; whatever happened to the file or a folder above it, the very
// next line lands in <root>/quorvane.log as the path now stands (made again when it is gone), and
// a file moved away keeps only what it had.
TEST(Places, EveryLineLandsAtTheLogPathRightAfterTheFileOrAFolderAboveChanges) {
    ASSERT_TRUE(files::NameWatch::shared().running());
    for (const auto& c : logChanges) EXPECT_EQ(followsThePath(c), "") << c.what;
}

// A child made by fork does not read the watch (it shares the parent's queue): it looks at the
// path on every line, so the very next line follows too.
TEST(Places, LogInAForkedChildFollowsThePathOnTheNextLine) {
    ASSERT_TRUE(files::NameWatch::shared().running());  // started in the parent, as in a daemon
    for (const auto& c : logChanges) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            std::string failure = files::NameWatch::shared().running() ? "the watch still runs" : followsThePath(c);
            (void)!::write(fds[1], failure.data(), failure.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string failure;
        char buf[256];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) failure.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        EXPECT_EQ(failure, "") << c.what;
    }
}

TEST(Places, CopiesShareTheOpenLogAndEveryLineIsInTheFileOnReturn) {
    TempDir dir;
    Places a{dir.path()};
    Places b = a;
    EXPECT_EQ(a, b);
    for (int i = 0; i < 3; ++i) {
        (i % 2 ? a : b).log("line " + std::to_string(i), Level::info, {});
        // Read through another descriptor right away: nothing is held back in the process.
        EXPECT_EQ(lines(dir.read("quorvane.log")).size(), static_cast<std::size_t>(i + 1));
    }
    EXPECT_EQ(Places{dir.path()}, a);
}
