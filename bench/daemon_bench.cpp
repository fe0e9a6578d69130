// A pass of the daemon's loop that has no fetch due (the pass that runs every 3 seconds almost
// all the time), and the resident memory of a daemon that has started and settled.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "core/Device.hpp"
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

// A line of /proc/self/status in kB: VmRSS (all resident pages, shared libraries included) or
// RssAnon (the process's own memory).
double residentKB(const std::string& which = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == which) {
            double kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

struct Setup {
    Setup() {
        std::filesystem::create_directories(dir / "dns");
        std::filesystem::create_directories(dir / "Shared");
        dir.write("dns/student-uid", "501\n");
        dir.write("dns/dnscrypt-proxy.toml", std::string(qv::ResolverConfig::toml));
        accounts.addUser(501, "alice");
        accounts.groups["admin"] = 80;
        accounts.console = 501;
        tools.setServices({{"Wi-Fi", true, {"192.168.1.1"}}});
        tools.setLoopbackAliases({"127.0.0.53"});
        qv::LockRules rules;
        rules.locked = true;
        rules.why = "homework";
        rules.version = "1";
        rules.allow = {"school.example"};
        rules.checkAgainSeconds = 60;
        qv::test::Reply reply;
        reply.body = rules.encoded();
        service.on("GET", "/api/device/rules", reply);
        reply.body = R"({"ok":true})";
        service.on("POST", "/api/device/checkin", reply);
        qv::Device{service.url(), "tok", "child", "Mac", {}, "", std::string("local")}.save(
            qv::Places{dir / "dns"});
        qv::LockPaths paths;
        paths.dir = dir / "dns";
        paths.program = dir / "QuorvaneLock";
        paths.appBundle = dir / "Quorvane.app";
        paths.checkNowDir = dir / "Shared";
        paths.appRoots = {(dir / "Applications").string() + "/"};
        paths.probe = {"127.0.0.1", resolver.port(), {"api", "quorvane", "com"}, 300ms};
        daemon = std::make_unique<qv::Daemon>(
            paths, qv::Daemon::System{tools, processes, accounts, clock, [](int) {}, nullptr,
                                      nullptr, {}, false});
        daemon->startUp(false);
        daemon->pass();  // the fetch pass; the next 19 are not
    }
    qv::test::TempDir dir;
    qv::test::FakeTools tools;
    qv::test::FakeProcesses processes;
    qv::test::FakeAccounts accounts;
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

// The daemon with its watcher ticking, after start-up and a fetch pass. The figure includes
// this benchmark program's own libraries, so the real daemon stays below it.
void idleResidentMemory(benchmark::State& state) {
    double before = residentKB();
    Setup s;
    for (auto _ : state) {
        s.daemon->pass();
        s.daemon->appWatch().tick();
    }
    state.counters["rss_kB"] = residentKB();
    state.counters["rss_anon_kB"] = residentKB("RssAnon:");
    state.counters["rss_kB_added_by_daemon"] = residentKB() - before;
}
BENCHMARK(idleResidentMemory)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
