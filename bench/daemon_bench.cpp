// A pass of the daemon's loop that has no fetch due (the pass that runs every 3 seconds almost
// all the time), and the resident memory of a daemon that has started and settled.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "core/rules/Screen.hpp"
#include "core/service/Device.hpp"
#include "lock/Daemon.hpp"
#include "tests/fakes/FakeAccounts.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeProcesses.hpp"
#include "tests/fakes/FakeResolver.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/FakeTools.hpp"
#include "tests/fakes/TempDir.hpp"

namespace {

using namespace std::chrono_literals;

// A figure in kB from a /proc/self file of "Key: value kB" lines: VmRSS and VmHWM (peak) from
// status; Rss, Pss (shared pages divided among their users), Private_Clean, Private_Dirty and
// Anonymous from smaps_rollup.
double procKB(const char* file, const std::string& which) {
    std::ifstream in(std::string("/proc/self/") + file);
    std::string key;
    while (in >> key) {
        if (key == which) {
            double kb = 0;
            in >> kb;
            return kb;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}
double residentKB() { return procKB("status", "VmRSS:"); }

struct Setup {
    // With `programs`, update-key and an app bundle whose program equals the running one (this
    // benchmark's own file, a realistic size) are in place, so the first pass's update check
    // reads both in full, as the daemon does every 900 seconds.
    // With `realAccounts`, the student is "nobody" (65534) of this machine's user and group
    // databases, owning a console file of the sandbox, so every answer comes from the system.
    explicit Setup(bool programs = false, bool realAccounts = false) {
        std::filesystem::create_directories(dir / "dns");
        std::filesystem::create_directories(dir / "Shared");
        dir.write("dns/student-uid", realAccounts ? "65534\n" : "501\n");
        dir.write("dns/dnscrypt-proxy.toml", std::string(qv::ResolverConfig::toml));
        accounts.addUser(501, "alice");
        accounts.groups["admin"] = 80;
        accounts.console = 501;
        dir.write("console", "");
        if (realAccounts && ::chown((dir / "console").c_str(), 65534, 65534) != 0)
            throw std::runtime_error("cannot give the console file to uid 65534 (run as root)");
        tools.setServices({{"Wi-Fi", true, {"192.168.1.1"}}});
        tools.setLoopbackAliases({"127.0.0.53"});
        qv::LockRules rules;
        rules.locked = true;
        rules.why = "homework";
        rules.version = std::string("1");  // GCC 12 -O3 misreads the literal's assignment (-Wrestrict)
        rules.allow = {"school.example"};
        rules.checkAgainSeconds = 60;
        qv::test::Reply reply;
        reply.body = rules.encoded();
        service.on("GET", "/api/device/rules", reply);
        reply.body = R"({"ok":true})";
        service.on("POST", "/api/device/checkin", reply);
        qv::Device{service.url(), "tok", "child", "Mac", {}, "", std::string("local")}.save(
            qv::Places{dir / "dns"});
        if (programs) {
            auto self = std::filesystem::read_symlink("/proc/self/exe");
            std::filesystem::copy_file(self, dir / "QuorvaneLock");
            std::filesystem::create_directories(dir / "Quorvane.app/Contents/MacOS");
            std::filesystem::copy_file(self, dir / "Quorvane.app/Contents/MacOS/QuorvaneLock");
            dir.write("dns/update-key", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
        }
        qv::LockPaths paths = qv::LockPaths::under(dir.path());
        paths.probe = {"127.0.0.1", resolver.port(), {"api", "quorvane", "com"}, 300ms};
        daemon = std::make_unique<qv::Daemon>(
            paths, qv::Daemon::System{tools, processes,
                                      realAccounts ? static_cast<const qv::Accounts&>(system)
                                                   : accounts,
                                      clock, [](int) {}, nullptr,
                                      nullptr, {}, false});
        daemon->startUp(false);
        daemon->pass();  // the fetch pass; the next 19 are not
    }
    qv::test::TempDir dir;
    qv::test::FakeTools tools;
    qv::test::FakeProcesses processes;
    qv::test::FakeAccounts accounts;
    qv::SystemAccounts rawAccounts{dir / "console"};
    qv::CachedAccounts system{rawAccounts};  // as the daemon has them
    qv::test::FakeClock clock;
    qv::test::FakeService service;
    qv::test::FakeResolver resolver{
        [](const std::string& q) { return qv::test::FakeResolver::answer(q, 0); }};
    std::unique_ptr<qv::Daemon> daemon;
};

void passWithoutFetch(benchmark::State& state) {
    Setup s;
    const auto fetched = s.service.count();
    for (auto _ : state) s.daemon->pass();
    if (s.service.count() != fetched) state.SkipWithError("a pass fetched");
}
BENCHMARK(passWithoutFetch)->Unit(benchmark::kMicrosecond);

// The same pass with this machine's user and group databases: the console owner and the
// administrator test answered by the system.
void passWithRealAccounts(benchmark::State& state) {
    Setup s(false, true);
    const auto fetched = s.service.count();
    for (auto _ : state) s.daemon->pass();
    if (s.service.count() != fetched) state.SkipWithError("a pass fetched");
    if (qv::Screen::studentAtScreen(s.dir / "dns", s.system) != true)
        state.SkipWithError("the student is not seen at the screen");
}
BENCHMARK(passWithRealAccounts)->Unit(benchmark::kMicrosecond);

// The daemon with its watcher ticking, after start-up, the program check and a fetch pass. The
// totals include this benchmark program's own libraries and fakes (the HTTP and DNS stand-ins
// with their threads), so the real daemon stays below them; "added" is what the daemon's
// start-up and passes brought on top, and peak_kB shows what the program check costs at most.
void idleResidentMemory(benchmark::State& state) {
    const double before = residentKB();
    const double anonBefore = procKB("smaps_rollup", "Anonymous:");
    Setup s(/*programs=*/true);
    for (auto _ : state) {
        s.daemon->pass();
        s.daemon->appWatch().tick();
    }
    state.counters["rss_kB"] = residentKB();
    state.counters["pss_kB"] = procKB("smaps_rollup", "Pss:");
    state.counters["private_kB"] = procKB("smaps_rollup", "Private_Clean:") +
                                   procKB("smaps_rollup", "Private_Dirty:");
    state.counters["anon_kB"] = procKB("smaps_rollup", "Anonymous:");
    state.counters["peak_kB"] = procKB("status", "VmHWM:");
    state.counters["rss_kB_added"] = residentKB() - before;
    state.counters["anon_kB_added"] = procKB("smaps_rollup", "Anonymous:") - anonBefore;
}
BENCHMARK(idleResidentMemory)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
