/*
 * Tests AppWatch, which on each tick lists the student's processes, reads rules.json, and signals
 * foreground apps under the app folders whose bundle identifier the rules do not allow. The
 * fixture builds a temp tree with Game and Editor bundles and saves locked rules that allow only
 * the editor. watcher() wires in the fake process table, the fake clock, a presence flag `here`
 * and a student uid. Tests move time on the FakeClock between ticks, then check the signals
 * recorded by FakeProcesses, the closed.json record and the lines in quorvane.log. The last test
 * does the same against a real process.
 */
#include "lock/AppWatch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "core/rules/LockRules.hpp"
#include "tests/fakes/Bundles.hpp"
#include "tests/fakes/ChildProcess.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeProcesses.hpp"
#include "tests/fakes/TempDir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::plistString;
using Signals = std::vector<std::pair<pid_t, int>>;

constexpr uid_t kStudent = 501;

// The allowed identifier differs in letter case from the Editor bundle's "org.example.editor"; the
// case table below shows it still matches.
LockRules appRules() {
    LockRules r;
    r.locked = true;
    r.why = "homework";
    r.version = "12";
    r.checkAgainSeconds = 30;
    r.appLock = true;
    r.apps = std::vector<std::string>{"org.example.Editor"};
    return r;
}

class AppWatchTest : public ::testing::Test {
protected:
    AppWatchTest() {
        // The trailing '/' lets proc() append a relative executable path directly.
        apps = (dir / "Applications").string() + "/";
        test::makeBundle(dir / "Applications/Game.app",
                         {{"CFBundleIdentifier", plistString("org.example.game")},
                          {"CFBundleName", plistString("Game Deluxe")}});
        test::makeBundle(dir / "Applications/Editor.app",
                         {{"CFBundleIdentifier", plistString("org.example.editor")}});
        saveRules(appRules());
    }
    void saveRules(const LockRules& r) { r.save(dir / "rules.json"); }
    // The presence lambda reads `here` at each call, so a test can flip it between ticks. The
    // student uid is captured by value.
    AppWatch watcher(Processes& table, uid_t student = kStudent) {
        return AppWatch(dir.path(), dir / "rules.json", places,
                        {table, clock, [this] { return here; },
                         [student]() -> std::optional<uid_t> { return student; }, {apps}});
    }
    ProcessInfo proc(pid_t pid, const std::string& relative, uid_t uid = kStudent) {
        // Start times are 1000 plus the pid, so each process has its own. A reused pid is made a
        // different process by changing its start time.
        return {pid, uid, apps + relative, 1000u + static_cast<unsigned>(pid)};
    }
    std::string log() const { return dir.read("quorvane.log"); }
    // Counts every occurrence of "closed an app" in the log; each recorded close writes one such
    // line.
    std::size_t closedLines() const {
        auto l = log();
        std::size_t n = 0;
        for (auto at = l.find("closed an app"); at != std::string::npos;
             at = l.find("closed an app", at + 1))
            ++n;
        return n;
    }
    // Game's CFBundleName, "Game Deluxe", is the name the record uses.
    std::string closedAt(Clock::WallTime t) const {
        return R"({"app":"Game Deluxe","at":")" + wire::formatTime(t) + R"("})";
    }

    test::TempDir dir;
    std::string apps;
    Places places{dir.path()};
    test::FakeClock clock;
    test::FakeProcesses table;
    bool here = true;
};

TEST_F(AppWatchTest, PoliteSignalThenKillsUntilForgottenThenAsksAgain) {
    const std::string game = "Game.app/Contents/MacOS/Game";
    // Ignoring SIGTERM and surviving SIGKILL keeps the process listed on every pass, so the whole
    // escalation schedule shows.
    table.add(proc(600, game), /*ignoresTerm=*/true, /*survivesKill=*/true);
    auto w = watcher(table);
    const auto start = clock.now();
    // Passes at these seconds after the first; what each one sends.
    const std::pair<double, int> passes[] = {
        {0, SIGTERM}, {1, 0}, {2, 0}, {2.5, SIGKILL}, {5, SIGKILL}, {10, SIGKILL}, {11, SIGTERM},
        {12, 0},      {13.5, SIGKILL},
    };
    // Each pass sets the wall clock from the start rather than advancing it. So the kill comes 2.5
    // s after a polite signal, not at 2 s. By 11 s the watcher has forgotten pid 600 and sends
    // SIGTERM afresh, then kills again at 13.5 s, 2.5 s after that.
    for (const auto& [at, sig] : passes) {
        clock.setWall(start + std::chrono::duration_cast<Clock::WallTime::duration>(
                                  std::chrono::duration<double>(at)));
        // Cleared before each tick so every pass is compared on its own.
        table.clearSignals();
        w.tick();
        EXPECT_EQ(table.signals(), (sig ? Signals{{600, sig}} : Signals{})) << "at " << at;
    }
    // A record and a log line for each polite signal, the second one stamped at 11 s.
    EXPECT_EQ(closedLines(), 2u);
    // closed.json is overwritten, not appended to, so it holds only the latest record, the one at
    // 11 s.
    EXPECT_EQ(dir.read("closed.json"), closedAt(start + 11s));
    EXPECT_NE(log().find(" lock: closed an app while he's locked\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "closed.json").c_str(), &st), 0);
    // The mode must be exactly 0644, with no special bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// This process has no flags, so it quits on SIGTERM. The tick 3 s later finds nothing to kill, and
// the first expectation shows only one signal.
TEST_F(AppWatchTest, AnAppThatQuitsIsSignalledOnceAndAReusedPidIsAskedAfresh) {
    table.add(proc(600, "Game.app/Contents/MacOS/Game"));
    auto w = watcher(table);
    w.tick();
    clock.advance(3s);
    w.tick();
    EXPECT_EQ(table.signals(), (Signals{{600, SIGTERM}}));
    EXPECT_EQ(closedLines(), 1u);

    // The same pid, now another process that ignores the polite signal: not killed at once.
    auto again = proc(600, "Game.app/Contents/MacOS/Game");
    // A changed start time is what makes pid 600 count as a new process, so it gets a polite
    // signal rather than the kill an old entry would be due.
    again.startTime += 77;
    table.add(again, true);
    table.clearSignals();
    clock.advance(1s);
    w.tick();
    EXPECT_EQ(table.signals(), (Signals{{600, SIGTERM}}));
}

// Every case uses its own process table and watcher. The first tick asks once; the case then makes
// the next pass inactive, which must send nothing and clear what was asked; restoring the lock
// must start over with SIGTERM.
TEST_F(AppWatchTest, InactivePassesSignalNothingAndForgetEverything) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"student away", [&] { here = false; }},
        {"no rules file", [&] { fs::remove(dir / "rules.json"); }},
        {"damaged rules", [&] { dir.write("rules.json", "{\"locked\":true"); }},
        {"not locked",
         [&] {
             auto r = appRules();
             r.locked = false;
             saveRules(r);
         }},
        {"apps not locked",
         [&] {
             auto r = appRules();
             // An absent appLock and a false one (below) both leave apps unlocked.
             r.appLock.reset();
             saveRules(r);
         }},
        {"apps lock off",
         [&] {
             auto r = appRules();
             r.appLock = false;
             saveRules(r);
         }},
    };
    for (const auto& c : cases) {
        test::FakeProcesses t;
        t.add(proc(600, "Game.app/Contents/MacOS/Game"), true);
        // Presence and rules are reset because the previous case may have changed them.
        here = true;
        saveRules(appRules());
        auto w = watcher(t);
        w.tick();
        ASSERT_EQ(w.askedCount(), 1u) << c.name;
        c.make();
        t.clearSignals();
        // 3 s is past the 2.5 s kill delay, and this process ignores SIGTERM, so an active pass
        // here would send SIGKILL.
        clock.advance(3s);
        w.tick();
        EXPECT_EQ(w.askedCount(), 0u) << c.name;
        EXPECT_TRUE(t.signals().empty()) << c.name;
        // When the lock returns, the process is asked politely again, not killed.
        here = true;
        saveRules(appRules());
        clock.advance(1s);
        w.tick();
        EXPECT_EQ(t.signals(), (Signals{{600, SIGTERM}})) << c.name;
    }
    // Without a student id nothing is listed at all.
    test::FakeProcesses t;
    t.add(proc(600, "Game.app/Contents/MacOS/Game"));
    // An empty optional stands for no known student.
    AppWatch w(dir.path(), dir / "rules.json", places,
               {t, clock, [] { return true; }, [] { return std::optional<uid_t>{}; }, {apps}});
    w.tick();
    EXPECT_TRUE(t.signals().empty());
}

TEST_F(AppWatchTest, OnlyForegroundAppsInTheAppFoldersThatTheRulesRefuseAreClosed) {
    struct Case {
        const char* name;
        std::vector<test::PlistEntry> info;  // empty: no bundle written
        std::string executable;              // under the app folder, or absolute
        bool closed;
    };
    auto id = [](const char* v) { return test::PlistEntry{"CFBundleIdentifier", plistString(v)}; };
    // Worked outcomes: identifiers match ignoring case. LSUIElement as <true/>, as the string
    // "YES" or as the integer 1 marks an agent that is left alone, and LSBackgroundOnly "True"
    // does the same. " 1" with a leading space, "on" and <false/> do not count, so those apps are
    // closed. An app with no identifier, with no Info.plist, or outside the folders is left alone.
    const Case cases[] = {
        {"refused app", {id("org.example.a")}, "A.app/Contents/MacOS/A", true},
        {"allowed in any case", {id("ORG.EXAMPLE.EDITOR")}, "B.app/Contents/MacOS/B", false},
        {"agent true", {id("org.example.c"), {"LSUIElement", "<true/>"}}, "C.app/Contents/MacOS/C", false},
        {"agent YES", {id("org.example.d"), {"LSUIElement", plistString("YES")}}, "D.app/Contents/MacOS/D", false},
        {"agent 1", {id("org.example.e"), {"LSUIElement", "<integer>1</integer>"}}, "E.app/Contents/MacOS/E", false},
        {"background only", {id("org.example.f"), {"LSBackgroundOnly", plistString("True")}}, "F.app/Contents/MacOS/F", false},
        {"agent ' 1'", {id("org.example.g"), {"LSUIElement", plistString(" 1")}}, "G.app/Contents/MacOS/G", true},
        {"agent on", {id("org.example.h"), {"LSUIElement", plistString("on")}}, "H.app/Contents/MacOS/H", true},
        {"agent false", {id("org.example.i"), {"LSUIElement", "<false/>"}}, "I.app/Contents/MacOS/I", true},
        {"no identifier", {{"CFBundleName", plistString("J")}}, "J.app/Contents/MacOS/J", false},
        {"no bundle info", {}, "K.app/Contents/MacOS/K", false},
        {"outside the app folders", {id("org.example.l")}, "/Downloads/L.app/Contents/MacOS/L", false},
    };
    for (const auto& c : cases) {
        test::TempDir d;
        std::string roots = (d / "Applications").string() + "/";
        // An absolute executable path is placed under the temp folder but outside Applications.
        bool outside = c.executable.starts_with("/");
        std::string exe = outside ? d.path().string() + c.executable : roots + c.executable;
        // The cut keeps ".app" without the slash, e.g. ".../A.app/Contents/MacOS/A" becomes
        // ".../A.app".
        std::string bundle = exe.substr(0, exe.find(".app/") + 4);
        if (!c.info.empty()) test::makeBundle(bundle, c.info);
        appRules().save(d / "rules.json");
        Places p{d.path()};
        test::FakeProcesses t;
        t.add({700, kStudent, exe, 1});
        AppWatch w(d.path(), d / "rules.json", p,
                   {t, clock, [] { return true; }, [] { return std::optional<uid_t>{kStudent}; },
                    {roots}});
        w.tick();
        EXPECT_EQ(t.signals(), (c.closed ? Signals{{700, SIGTERM}} : Signals{})) << c.name;
        // closed.json exists exactly when a signal was sent.
        EXPECT_EQ(fs::exists(d / "closed.json"), c.closed) << c.name;
    }
}

// Pid 601 sits in an app nested inside Game's framework: it is signalled but writes no record, so
// the two log lines belong to 602 and 603. 604 is allowed, and 605 belongs to uid 502, which is
// not listed.
TEST_F(AppWatchTest, NestedProcessesAreClosedWithoutARecordAndTheLastAppOfAPassIsRecorded) {
    test::makeBundle(dir / "Applications/Chess.app", {{"CFBundleIdentifier", plistString("org.example.chess")}});
    table.add(proc(601, "Game.app/Contents/Frameworks/Engine.framework/Renderer.app/Contents/MacOS/Renderer"));
    table.add(proc(602, "Game.app/Contents/MacOS/Game"));
    table.add(proc(603, "Chess.app/Contents/MacOS/Chess"));
    table.add(proc(604, "Editor.app/Contents/MacOS/Editor"));
    table.add(proc(605, "Game.app/Contents/MacOS/Game", /*uid=*/502));
    auto w = watcher(table);
    w.tick();
    EXPECT_EQ(table.signals(), (Signals{{601, SIGTERM}, {602, SIGTERM}, {603, SIGTERM}}));
    EXPECT_EQ(closedLines(), 2u);
    // Chess has no CFBundleName: its file name stands in.
    EXPECT_EQ(dir.read("closed.json"),
              R"({"app":"Chess","at":")" + wire::formatTime(clock.now()) + R"("})");
}

TEST_F(AppWatchTest, ATemporaryAllowanceThatEndsClosesTheAppAtTheNextPass) {
    auto r = appRules();
    // The allowance lets Game run until 2 s after the start: the tick at +1 s leaves it alone.
    r.assistantApps = std::vector<AssistantApp>{
        {"org.example.game", wire::formatTime(clock.now() + 2s)}};
    saveRules(r);
    table.add(proc(600, "Game.app/Contents/MacOS/Game"));
    auto w = watcher(table);
    w.tick();
    clock.advance(1s);
    w.tick();
    EXPECT_TRUE(table.signals().empty());
    clock.advance(1s);  // now equals the allowance's end: it has ended
    w.tick();
    EXPECT_EQ(table.signals(), (Signals{{600, SIGTERM}}));
}

// The watcher keeps the rules between ticks; every change of rules.json is acted on by the next.
TEST_F(AppWatchTest, NewRulesAreActedOnByTheNextTick) {
    auto open = appRules();
    open.appLock = false;
    saveRules(open);
    table.add(proc(600, "Game.app/Contents/MacOS/Game"));
    table.add(proc(601, "Editor.app/Contents/MacOS/Editor"));
    auto w = watcher(table);
    w.tick();
    EXPECT_TRUE(table.signals().empty());

    saveRules(appRules());  // apps locked, only the editor allowed
    w.tick();
    EXPECT_EQ(table.signals(), (Signals{{600, SIGTERM}}));

    auto swapped = appRules();  // now the game is allowed and the editor is not
    swapped.apps = std::vector<std::string>{"org.example.GAME"};
    saveRules(swapped);
    table.add(proc(602, "Game.app/Contents/MacOS/Game"));
    w.tick();
    // Signals are not cleared, so the list accumulates. The new Game process, 602, is now allowed,
    // and the Editor, 601, is closed. 600 appears only from the earlier tick.
    EXPECT_EQ(table.signals(), (Signals{{600, SIGTERM}, {601, SIGTERM}}));

    fs::remove(dir / "rules.json");  // no rules: nothing is closed
    table.add(proc(603, "Editor.app/Contents/MacOS/Editor"));
    w.tick();
    // With no rules, 603 is not signalled, and the count stays at the two from before.
    EXPECT_EQ(table.signals().size(), 2u);
}

TEST_F(AppWatchTest, TheRecordIsNeverWrittenThroughALinkAndItsFailureStopsNothing) {
    dir.write("victim", "keep");
    fs::create_symlink(dir / "victim", dir / "closed.json");
    table.add(proc(600, "Game.app/Contents/MacOS/Game"));
    auto w = watcher(table);
    w.tick();
    // The app is closed even though the record cannot be written; the linked file keeps its text
    // and the link stays a link.
    EXPECT_EQ(table.signals(), (Signals{{600, SIGTERM}}));
    EXPECT_EQ(dir.read("victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "closed.json"));

    // A plain file with a narrower mode is replaced in place and opened up for the app.
    fs::remove(dir / "closed.json");
    // The old content is longer than the new record, so any leftover tail would show in the
    // comparison below.
    dir.write("closed.json", R"({"app":"Something much longer than the new record","at":"x"})");
    fs::permissions(dir / "closed.json", fs::perms::owner_read | fs::perms::owner_write);
    table.add(proc(610, "Game.app/Contents/MacOS/Game"));
    w.tick();
    EXPECT_EQ(dir.read("closed.json"), closedAt(clock.now()));
    EXPECT_EQ(fs::status(dir / "closed.json").permissions() & fs::perms::all,
              static_cast<fs::perms>(0644));
}

TEST_F(AppWatchTest, AFailingPassDoesNotEndTheWatcher) {
    // A process table that fails once, then asks the watcher to stop.
    struct Flaky final : Processes {
        std::stop_source stop;
        int lists = 0;
        std::vector<ProcessInfo> list(uid_t) override {
            // The first list throws; the second asks run to stop and returns nothing.
            if (++lists == 1) throw std::runtime_error("process table unreadable");
            stop.request_stop();
            return {};
        }
        bool signal(const ProcessInfo&, int) override { return false; }
    } flaky;
    auto w = watcher(flaky);
    const auto start = clock.now();
    w.run(flaky.stop.get_token());
    // Two lists show that the throw did not end run. Two passes took 2 s in all, 1 s per pause.
    EXPECT_EQ(flaky.lists, 2);
    EXPECT_EQ(clock.now() - start, 2s);  // one pause after each pass
}

TEST_F(AppWatchTest, ARealProcessThatIgnoresThePoliteSignalIsKilled) {
    // A copy of sleep inside a bundle, run as an unprivileged user.
    auto exe = dir / "Applications/Game.app/Contents/MacOS/Game";
    fs::copy_file("/bin/sleep", exe);
    // Opens every folder from the executable up to the temp folder itself, so the unprivileged
    // user can reach and run the copy.
    for (auto p = exe.parent_path(); p != dir.path().parent_path(); p = p.parent_path())
        fs::permissions(p, static_cast<fs::perms>(0755));
    fs::permissions(exe, static_cast<fs::perms>(0755));
    // The child ignores SIGTERM and sleeps for 60 s, so only a kill can end it within the test.
    test::ChildProcess child(exe.string(), {"60"}, test::kNobody, /*ignoreTerm=*/true);

    ProcProcesses real;
    auto w = watcher(real, test::kNobody);
    w.tick();
    EXPECT_TRUE(child.running());
    EXPECT_EQ(closedLines(), 1u);
    // 2.5 s is the delay after a polite signal, so this tick sends SIGKILL. wait() returns the
    // signal that ended the child.
    clock.advance(2500ms);
    w.tick();
    EXPECT_EQ(child.wait(), SIGKILL);
}

}  // namespace
}  // namespace qv
