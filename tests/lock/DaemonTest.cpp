/*
 * Tests Daemon, whose passes decide whether the student is at the screen, fetch rules from the
 * fake service when due, write rules and resolver files, point DNS at the loopback resolver or
 * back, probe the resolver, and check in. The fixture lays out a temp tree with a dns folder
 * (student uid, resolver config, device record) and a Shared folder. It wires fakes for tools,
 * processes, accounts, clock, service and resolver, and records the exit and flush callbacks in
 * `events`. started() runs startUp, then clears tool calls and the log, so tests see only what
 * pass() does. Time moves only through the fake clocks.
 */
#include "lock/Daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <utime.h>

#include <condition_variable>

#include "core/service/Device.hpp"
#include "tests/fakes/Bundles.hpp"
#include "tests/fakes/FakeAccounts.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeProcesses.hpp"
#include "tests/fakes/FakeResolver.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/FakeTools.hpp"
#include "tests/fakes/TempDir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr std::uint32_t kStudent = 501;

// checkAgain sets checkAgainSeconds, which drives fetchInterval.
LockRules lockedRules(std::int64_t checkAgain = 30) {
    LockRules r;
    r.locked = true;
    r.why = "homework";
    r.version = "7";
    r.allow = {"school.example"};
    r.checkAgainSeconds = checkAgain;
    return r;
}

test::Reply json(const std::string& body, int status = 200) {
    test::Reply r;
    r.status = status;
    r.body = body;
    return r;
}

// A fake clock whose sleep() holds the sleeper until the gate opens: a thread that runs a step
// and then pauses stops there, so the test can look at what the step did.
class GateClock final : public Clock {
public:
    WallTime now() const override { return inner.now(); }
    MonoTime monotonic() const override { return inner.monotonic(); }
    ContinuousTime continuous() const override { return inner.continuous(); }
    // Each sleeper is counted and announced, then held until open() is called. Only after release
    // is the inner clock advanced by d, so no time passes while a thread is held. Once opened, the
    // gate stays open, and later sleeps go straight through.
    void sleep(std::chrono::nanoseconds d) override {
        {
            std::unique_lock l(m_);
            ++sleepers_;
            changed_.notify_all();
            changed_.wait(l, [&] { return open_; });
        }
        inner.advance(d);
    }
    // Whether a thread came to sleep within `limit`.
    bool someoneSleeps(std::chrono::seconds limit) {
        std::unique_lock l(m_);
        // The predicate is checked first, so a thread that fell asleep before this call still
        // counts.
        return changed_.wait_for(l, limit, [&] { return sleepers_ > 0; });
    }
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        changed_.notify_all();
    }

    test::FakeClock inner;

private:
    std::mutex m_;
    std::condition_variable changed_;
    int sleepers_ = 0;
    bool open_ = false;
};

class DaemonTest : public ::testing::Test {
protected:
    DaemonTest() {
        fs::create_directories(dir / "dns");
        fs::create_directories(dir / "Shared");
        dir.write("dns/student-uid", "501\n");
        accounts.addUser(kStudent, "alice");
        accounts.addUser(502, "parent", 20, {80});
        accounts.groups["admin"] = 80;
        accounts.console = kStudent;
        tools.setServices({{"Wi-Fi", true, {"192.168.1.1"}}});
        tools.setLoopbackAliases({"127.0.0.53"});
        dir.write("dns/dnscrypt-proxy.toml", std::string(ResolverConfig::toml));
        service.on("GET", "/api/device/rules", json(lockedRules().encoded()));
        service.on("POST", "/api/device/checkin", json(R"({"ok":true})"));
        // The device record points at the fake service with token tok-1. Some tests remove it or
        // replace it.
        Device{service.url(), "tok-1", "child-1", "Mac", {}, "", std::string("local")}.save(places);
    }

    LockPaths paths() {
        LockPaths p = LockPaths::under(dir.path());
        // The probe is pointed at the fake resolver's port instead of the default.
        p.probe = {"127.0.0.1", resolver.port(), {"api", "quorvane", "com"}, 300ms};
        return p;
    }
    std::unique_ptr<Daemon> make() {
        // Exit is recorded as "exit N" and a flush as "flush", so tests can check both and their
        // order. The daemon built here does not run its app watcher; only the watcher test passes
        // true in the last field.
        return std::make_unique<Daemon>(
            paths(), Daemon::System{tools, processes, accounts, clock,
                                    [this](int status) { events.push_back("exit " + std::to_string(status)); },
                                    nullptr, [this] { events.push_back("flush"); }, {}, false});
    }
    std::unique_ptr<Daemon> started() {
        auto d = make();
        d->startUp(false);
        tools.clearCalls();
        clearLog();
        return d;
    }
    // The log's lines without their time stamps.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = dir.read("dns/quorvane.log");
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            out.push_back(text.substr(start + 21, end - start - 21));
            start = end + 1;
        }
        return out;
    }
    // Emptied in place: the daemon keeps the log open, and a removal is seen only a moment later.
    void clearLog() { dir.write("dns/quorvane.log", ""); }
    std::vector<Json> checkIns() const {
        std::vector<Json> out;
        for (const auto& r : service.requests("POST", "/api/device/checkin"))
            out.push_back(Json::parse(r.body));
        return out;
    }
    std::size_t fetches() const { return service.requests("GET", "/api/device/rules").size(); }
    // Only the modification time is varied between calls; the text stays the same.
    void touchCheckNow(std::time_t mtime) {
        auto f = dir.write("Shared/check-now", "2026-12-15T10:17:04Z");
        utimbuf t{mtime, mtime};
        ::utime(f.c_str(), &t);
    }

    test::TempDir dir;
    Places places{dir / "dns"};
    test::FakeTools tools;
    test::FakeProcesses processes;
    test::FakeAccounts accounts;
    test::FakeClock clock;
    test::FakeService service;
    test::FakeResolver resolver{[](const std::string& q) { return test::FakeResolver::answer(q, 0); }};
    std::vector<std::string> events;
    ToolPaths tp;
};

// With no loopback aliases and no resolver config, startUp checks lo0, adds the alias, rewrites
// the config and restarts the resolver, in that order. The telemetry error is logged before
// "started".
TEST_F(DaemonTest, StartUpLogsThenPreparesTheResolverInOrder) {
    tools.setLoopbackAliases({});
    fs::remove(dir / "dns/dnscrypt-proxy.toml");
    auto d = make();
    d->startUp(false);
    std::vector<test::FakeTools::Call> expected = {
        {tp.ifconfig, {"lo0"}},
        {tp.ifconfig, {"lo0", "alias", "127.0.0.53", "up"}},
        {tp.launchctl, {"kickstart", "-k", "system/com.quorvane.dns"}},
    };
    EXPECT_EQ(tools.calls(), expected);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "ERROR lock: telemetry settings missing or unreadable",
                           "lock: started",
                           "lock: added the filter's loopback address",
                           "lock: resolver settings updated; resolver restarted",
                       }));
    EXPECT_EQ(dir.read("dns/dnscrypt-proxy.toml"), ResolverConfig::toml);
    EXPECT_TRUE(events.empty());
}

// In restore mode DNS comes back from saved-dns.json, the file is removed, and the process flushes
// before exiting 0. No ifconfig call is made.
TEST_F(DaemonTest, RestorePutsDnsBackFlushesAndExits) {
    tools.setDns("Wi-Fi", {"127.0.0.53"});
    dir.write("dns/saved-dns.json", R"({"Wi-Fi":["192.168.1.1"]})");
    auto d = make();
    d->startUp(true);
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"192.168.1.1"});
    EXPECT_FALSE(fs::exists(dir / "dns/saved-dns.json"));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "ERROR lock: telemetry settings missing or unreadable",
                           "lock: DNS restored (--restore)",
                       }));
    EXPECT_EQ(events, (std::vector<std::string>{"flush", "exit 0"}));
    EXPECT_TRUE(tools.callsTo(tp.ifconfig).empty());
}

TEST_F(DaemonTest, FirstPassWithTheStudentLocksDnsAndChecksIn) {
    auto d = started();
    d->pass();
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "lock: the student's account is at the screen; the lock applies",
                           "lock: locked (homework), rules 7",
                       }));
    EXPECT_EQ(LockRules::load(dir / "dns/rules.json"), lockedRules());
    EXPECT_EQ(dir.read("dns/blocked-names.txt"), ResolverConfig::files(lockedRules(), clock.now()).blocked);
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"127.0.0.53"});
    EXPECT_EQ(dir.read("dns/saved-dns.json"), R"({"Wi-Fi":["192.168.1.1"]})");
    auto fetch = service.requests("GET", "/api/device/rules");
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_EQ(fetch[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(checkIns(), (std::vector<Json>{Json::parse(
                              R"({"lock":{"dns":"ok","detail":"","locked":true,"version":"7","apps":""}})")}));
    EXPECT_EQ(d->nextFetch(), clock.now() + 30s);
    EXPECT_EQ(resolver.queries().size(), 1u);
}

TEST_F(DaemonTest, FirstPassWithNobodyPutsDnsBackAndReportsOff) {
    accounts.console = 0;
    tools.setDns("Wi-Fi", {"127.0.0.53"});
    dir.write("dns/saved-dns.json", R"({"Wi-Fi":["192.168.1.1"]})");
    auto d = started();
    d->pass();
    EXPECT_EQ(lines()[0], "lock: no student account at the screen; normal DNS, nothing closed");
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"192.168.1.1"});
    EXPECT_EQ(fetches(), 1u);
    EXPECT_TRUE(resolver.queries().empty());
    EXPECT_EQ(checkIns().at(0)["lock"]["dns"], "off");
    EXPECT_EQ(checkIns().at(0)["lock"]["detail"], "no student account at the screen");

    // Neither root, nor an administrator, nor a student missing from the console is present.
    for (auto setUp : std::vector<std::function<void()>>{
             [&] { dir.write("dns/student-uid", "0"); accounts.console = 0; },
             [&] { dir.write("dns/student-uid", "502"); accounts.console = 502; },
             [&] { dir.write("dns/student-uid", "501"); accounts.console = 503; }}) {
        setUp();
        clock.advance(60s);
        d->pass();
        EXPECT_EQ(checkIns().back()["lock"]["dns"], "off");
        EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"192.168.1.1"});
    }
}

TEST_F(DaemonTest, FetchIntervalIsBoundedAndShortenedByAnEndingAllowance) {
    const auto now = clock.now();
    // The interval is checkAgainSeconds held between 10 and 60: 0, 5 and -5 give 10, and 300 gives
    // 60. An allowance ending 4 s away shortens it to 5, one ending 90 s away leaves 60, and no
    // rules gives 60.
    const std::pair<std::int64_t, double> bounds[] = {{0, 10}, {5, 10},   {10, 10}, {30, 30},
                                                      {60, 60}, {300, 60}, {-5, 10}};
    for (auto [seconds, interval] : bounds)
        EXPECT_EQ(Daemon::fetchInterval(lockedRules(seconds), now), interval) << seconds;
    auto ending = lockedRules(60);
    ending.assistantAllow = {{"video.example", wire::formatTime(now + 4s)}};
    EXPECT_EQ(Daemon::fetchInterval(ending, now), 5);
    ending.assistantAllow = {{"video.example", wire::formatTime(now + 90s)}};
    EXPECT_EQ(Daemon::fetchInterval(ending, now), 60);
    EXPECT_EQ(Daemon::fetchInterval(std::nullopt, now), 60);

    // In the loop: nothing is fetched before the time is up.
    auto d = started();
    d->pass();
    // 29 s is short of the 30 s interval, and 30 s reaches it.
    clock.advance(29s);
    d->pass();
    EXPECT_EQ(fetches(), 1u);
    clock.advance(1s);
    d->pass();
    EXPECT_EQ(fetches(), 2u);

    // No rules at all: 60 seconds.
    service.on("GET", "/api/device/rules", json("down", 503));
    fs::remove(dir / "dns/rules.json");
    clock.advance(30s);
    d->pass();
    EXPECT_EQ(d->nextFetch(), clock.now() + 60s);
    EXPECT_FALSE(checkIns().back()["lock"].contains("locked"));
    EXPECT_EQ(checkIns().back()["lock"]["version"], "");
}

TEST_F(DaemonTest, CheckNowMakesAFetchDueOncePerChange) {
    touchCheckNow(1'700'000'000);  // before start-up: not a request
    auto d = started();
    d->pass();
    // Passes 3 s apart reach only 12 s in all, below the 30 s interval, so any fetch after the
    // first comes from check-now alone.
    clock.advance(3s);
    d->pass();
    EXPECT_EQ(fetches(), 1u);

    touchCheckNow(1'700'000'100);
    clock.advance(3s);
    d->pass();
    EXPECT_EQ(fetches(), 2u);
    clock.advance(3s);
    d->pass();  // the same time again
    fs::remove(dir / "Shared/check-now");
    clock.advance(3s);
    d->pass();  // removed
    EXPECT_EQ(fetches(), 2u);
    auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), "lock: asked to check again now"), 1);
}

// Leaving at 3 s puts DNS back and fetches at once. Returning at 6 s locks DNS again, and that
// change makes a third fetch.
TEST_F(DaemonTest, LeavingPutsDnsBackAndFetchesAtOnce) {
    auto d = started();
    d->pass();
    ASSERT_EQ(tools.dnsOf("Wi-Fi"), Args{"127.0.0.53"});
    accounts.console = 0;
    clock.advance(3s);
    clearLog();
    d->pass();
    EXPECT_EQ(lines().at(0), "lock: no student account at the screen; normal DNS, nothing closed");
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"192.168.1.1"});
    EXPECT_EQ(fetches(), 2u);
    // Coming back changes DNS in that same pass, which the change made a fetch pass.
    accounts.console = kStudent;
    clock.advance(3s);
    d->pass();
    EXPECT_EQ(fetches(), 3u);
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"127.0.0.53"});
}

// A 401 saves unlinkedRules, checks in as unlocked with version "unlinked", and waits 60 s before
// the next fetch.
TEST_F(DaemonTest, AnUnlinkedMacSavesOpenRulesAndStillChecksIn) {
    service.on("GET", "/api/device/rules", json(R"({"error":"unknown device"})", 401));
    auto d = started();
    d->pass();
    EXPECT_EQ(lines().at(1), "WARN lock: this Mac isn't linked any more; lifting the lock");
    EXPECT_EQ(dir.read("dns/rules.json"), Daemon::unlinkedRules().fileText());
    EXPECT_EQ(checkIns().at(0)["lock"],
              Json::parse(R"({"dns":"ok","detail":"","locked":false,"version":"unlinked","apps":""})"));
    EXPECT_EQ(d->nextFetch(), clock.now() + 60s);
}

// A 500 keeps the older saved rules (version 6), which go on feeding the allowed names and the
// check-in. The warning carries the status.
TEST_F(DaemonTest, AFailedFetchKeepsTheLastRules) {
    auto older = lockedRules();
    older.version = "6";
    older.save(dir / "dns/rules.json");
    service.on("GET", "/api/device/rules", json("busy", 500));
    auto d = started();
    d->pass();
    auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_TRUE(l[1].starts_with("WARN lock: couldn't fetch the rules, keeping the last: ")) << l[1];
    EXPECT_NE(l[1].find("500"), std::string::npos);
    EXPECT_EQ(LockRules::load(dir / "dns/rules.json"), older);
    EXPECT_EQ(dir.read("dns/allowed-names.txt"), ResolverConfig::files(older, clock.now()).allowed);
    EXPECT_EQ(checkIns().at(0)["lock"]["version"], "6");

    // The same rules fetched twice: one rules line, but the file is written each time.
    service.on("GET", "/api/device/rules", json(lockedRules().encoded()));
    clearLog();
    clock.advance(30s);
    d->pass();
    struct stat first {};
    ::stat((dir / "dns/rules.json").c_str(), &first);
    clock.advance(30s);
    d->pass();
    struct stat second {};
    ::stat((dir / "dns/rules.json").c_str(), &second);
    // A different inode shows rules.json was replaced by a new file, not rewritten in place.
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(lines(), std::vector<std::string>{"lock: locked (homework), rules 7"});
}

// The check-in replies come in this order: accepted, refused, accepted. At 0 s the check-in is
// accepted. At 100 s the report is unchanged and under 300 s old, so nothing is sent. At 301 s it
// is sent and refused. At 331 s it is sent again because the last one was not accepted. The
// changed report at 361 s goes at once.
TEST_F(DaemonTest, ChecksInOnlyWhenTheReportChangesOrAfterFiveMinutes) {
    service.on("POST", "/api/device/checkin",
               std::vector<test::Reply>{json(R"({"ok":true})"), json("no", 500), json(R"({"ok":true})")});
    auto d = started();
    d->pass();  // accepted at 0 s
    clock.advance(100s);
    d->pass();
    EXPECT_EQ(checkIns().size(), 1u);
    clock.advance(201s);  // 301 s since the accepted one: sent, refused
    d->pass();
    EXPECT_EQ(checkIns().size(), 2u);
    clock.advance(30s);  // not accepted yet: sent again
    d->pass();
    EXPECT_EQ(checkIns().size(), 3u);
    // A changed report goes at once.
    auto unlocked = lockedRules();
    unlocked.locked = false;
    unlocked.version = "8";
    service.on("GET", "/api/device/rules", json(unlocked.encoded()));
    clock.advance(30s);
    d->pass();
    ASSERT_EQ(checkIns().size(), 4u);
    EXPECT_EQ(checkIns().back()["lock"]["locked"], false);
}

// As the daemon has its accounts: answers kept while the databases are unchanged. The student
// made an administrator (or no longer one) is seen by the next pass.
TEST_F(DaemonTest, AnAdministratorChangeIsSeenByTheNextPass) {
    dir.write("group", "admin:80:parent\n");
    CachedAccounts cached(accounts, {dir / "group"});
    Daemon d(paths(), Daemon::System{tools, processes, cached, clock, [](int) {}, nullptr, nullptr,
                                     {}, false});
    d.startUp(false);
    d.pass();
    clearLog();
    accounts.members["alice"] = {80};
    // The group file is rewritten along with the fake's membership; the changed file is what makes
    // cached answers stale.
    dir.write("group", "admin:80:parent,alice\n");
    d.pass();
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "lock: no student account at the screen; normal DNS, nothing closed"}));
    clearLog();
    accounts.members["alice"] = {};
    dir.write("group", "admin:80:parent\n");
    d.pass();
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().front(), "lock: the student's account is at the screen; the lock applies");
}

TEST_F(DaemonTest, WithoutADeviceRecordOnlyPresenceRuns) {
    // Without a device record there are no requests, no tool calls, and no next fetch.
    fs::remove(dir / "dns/device.json");
    auto d = started();
    d->pass();
    clock.advance(100s);
    d->pass();
    EXPECT_EQ(service.count(), 0u);
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(d->nextFetch(), std::nullopt);
    // Once paired, the very next pass fetches.
    Device{service.url(), "tok-1", "child-1", "Mac", {}, "", std::string("local")}.save(places);
    clock.advance(3s);
    d->pass();
    EXPECT_EQ(fetches(), 1u);
    // A new device record is read at the next fetch.
    Device{service.url(), "tok-2", "child-1", "Mac", {}, "", std::string("local")}.save(places);
    clock.advance(30s);
    d->pass();
    EXPECT_EQ(service.requests("GET", "/api/device/rules").back().header("Authorization"),
              "Bearer tok-2");
}

TEST_F(DaemonTest, ASilentResolverPutsDnsBackAndRestartsIt) {
    // This resolver never answers, so the probe fails.
    test::FakeResolver silent([](const std::string&) { return std::optional<std::string>{}; });
    auto p = paths();
    p.probe.port = silent.port();
    tools.setDns("Wi-Fi", {"127.0.0.53"});
    dir.write("dns/saved-dns.json", R"({"Wi-Fi":["192.168.1.1"]})");
    Daemon d(p, {tools, processes, accounts, clock, [](int) {}, nullptr, nullptr, {}, false});
    d.startUp(false);
    tools.clearCalls();
    d.pass();
    EXPECT_EQ(silent.queries().size(), 1u);
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"192.168.1.1"});
    EXPECT_EQ(tools.callsTo(tp.launchctl), (std::vector<Args>{{"kickstart", "-k", "system/com.quorvane.dns"}}));
    EXPECT_EQ(lines().back(), "ERROR lock: the resolver didn't answer; DNS put back to normal, resolver restarted");
    EXPECT_EQ(checkIns().at(0)["lock"]["detail"], "the resolver on this Mac didn't answer; normal DNS until it does");

    // Without the loopback address the probe is not even sent.
    tools.setLoopbackAliases({});
    // With the alias missing and adding it failing, the probe is skipped. The report is unchanged,
    // so no new check-in is sent.
    tools.failAlias(true);
    clock.advance(30s);
    d.pass();
    EXPECT_EQ(silent.queries().size(), 1u);
    EXPECT_EQ(checkIns().size(), 1u);  // the same report
}

// Places update-key and, in the app bundle, `program` signed with the matching key.
void offerSignedProgram(test::TempDir& dir, const std::string& program) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    auto b64 = [](const unsigned char* b, std::size_t n) {
        std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), b, n, sodium_base64_VARIANT_ORIGINAL);
        // sodium_base64_encoded_len counts the terminating NUL, which is removed here.
        out.pop_back();
        return out;
    };
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(program.data()),
                         program.size(), sk);
    dir.write("dns/update-key", b64(pk, sizeof pk));
    dir.write("Quorvane.app/Contents/MacOS/QuorvaneLock", program);
    dir.write("Quorvane.app/Contents/Resources/QuorvaneLock.sig", b64(sig, sizeof sig));
}

// Matching signature, so the older program file is overwritten, then flush and exit 0 follow.
TEST_F(DaemonTest, ASignedProgramInTheAppReplacesThisOneAndEndsTheProcess) {
    dir.write("QuorvaneLock", "older daemon");
    offerSignedProgram(dir, "newer daemon");
    auto d = started();
    d->pass();
    EXPECT_EQ(dir.read("QuorvaneLock"), "newer daemon");
    EXPECT_EQ(events, (std::vector<std::string>{"flush", "exit 0"}));
    EXPECT_EQ(fetches(), 0u);  // the process ends before anything else
}

TEST_F(DaemonTest, LooksForANewerProgramInTheFirstPassAndThenEvery900Seconds) {
    dir.write("QuorvaneLock", "older daemon");
    auto d = started();
    d->pass();  // nothing in the app yet
    offerSignedProgram(dir, "newer daemon");
    // 899 s after the first look is too soon; the check at 900 s finds and installs the program.
    clock.advance(899s);
    d->pass();
    EXPECT_EQ(dir.read("QuorvaneLock"), "older daemon");
    EXPECT_TRUE(events.empty());
    clock.advance(1s);
    d->pass();
    EXPECT_EQ(dir.read("QuorvaneLock"), "newer daemon");
    EXPECT_EQ(events, (std::vector<std::string>{"flush", "exit 0"}));
}

// With the device record gone, the locked DNS stays, nothing is fetched, and no tool is called.
// When the student leaves, DNS is put back without a check-in.
TEST_F(DaemonTest, WithTheDeviceRecordGoneDnsStaysUntilTheStudentLeaves) {
    auto d = started();
    d->pass();
    ASSERT_EQ(tools.dnsOf("Wi-Fi"), Args{"127.0.0.53"});
    fs::remove(dir / "dns/device.json");
    tools.clearCalls();
    clock.advance(60s);
    d->pass();
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(fetches(), 1u);
    accounts.console = 0;
    clock.advance(3s);
    d->pass();
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"192.168.1.1"});
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(checkIns().size(), 1u);
}

TEST_F(DaemonTest, TheWatcherClosesAppsOnItsOwnThreadBesideTheLoop) {
    auto rules = lockedRules();
    rules.appLock = true;
    rules.apps = std::vector<std::string>{"org.example.editor"};
    rules.save(dir / "dns/rules.json");
    service.on("GET", "/api/device/rules", json(rules.encoded()));
    test::makeBundle(dir / "Applications/Game.app",
                     {{"CFBundleIdentifier", test::plistString("org.example.game")}});
    test::makeBundle(dir / "Applications/Editor.app",
                     {{"CFBundleIdentifier", test::plistString("org.example.editor")}});
    const auto game = (dir / "Applications/Game.app/Contents/MacOS/Game").string();
    processes.add({600, kStudent, game, 5}, /*ignoresTerm=*/true);
    processes.add({601, kStudent, (dir / "Applications/Editor.app/Contents/MacOS/Editor").string(), 5});
    // Pid 602 runs Game under uid 502, so it is not the student's and must be left alone.
    processes.add({602, 502, game, 5});

    GateClock gate;
    Daemon d(paths(), {tools, processes, accounts, gate, [](int) {}, nullptr, nullptr, {}, true});
    // Declared after the daemon, so it is destroyed first. Locals are destroyed in reverse order.
    struct OpenAtEnd {
        GateClock& g;
        ~OpenAtEnd() { g.open(); }  // before the daemon joins its watcher
    } openAtEnd{gate};
    d.startUp(false);
    d.pass();  // while the watcher's first tick runs
    // Waits up to 30 s for the watcher thread to reach its pause after the first tick. Only Game,
    // which has no CFBundleName, is closed; the Editor is allowed.
    ASSERT_TRUE(gate.someoneSleeps(30s));
    EXPECT_EQ(processes.signals(), (std::vector<std::pair<pid_t, int>>{{600, SIGTERM}}));
    EXPECT_EQ(dir.read("dns/closed.json"),
              R"({"app":"Game","at":")" + wire::formatTime(gate.now()) + R"("})");
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"127.0.0.53"});
}

}  // namespace
}  // namespace qv
