// The app watcher's pass over process tables of several sizes (fake table, steady state: every
// app is allowed, so each pass judges every process), and one scan of the real /proc.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/platform/Clock.hpp"
#include "core/rules/LockRules.hpp"
#include "lock/AppWatch.hpp"
#include "tests/fakes/Bundles.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeProcesses.hpp"
#include "tests/fakes/TempDir.hpp"

namespace {

constexpr uid_t kStudent = 501;
constexpr int kBundles = 40;

// With `names`, the rules also allow that many web names: rules.json grows while the apps stay.
void watcherTick(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const auto names = state.range(1);
    qv::test::TempDir dir;
    const std::string apps = (dir / "Applications").string() + "/";
    qv::LockRules rules;
    rules.locked = true;
    rules.why = "homework";
    rules.version = "1";
    rules.checkAgainSeconds = 30;
    rules.appLock = true;
    rules.apps = std::vector<std::string>{};
    for (int b = 0; b < kBundles; ++b) {
        std::string id = "org.example.app" + std::to_string(b);
        qv::test::makeBundle(dir / ("Applications/App" + std::to_string(b) + ".app"),
                             {{"CFBundleIdentifier", qv::test::plistString(id)}});
        rules.apps->push_back(id);
    }
    for (std::int64_t n = 0; n < names; ++n)
        rules.allow.push_back("site" + std::to_string(n) + ".example-" + std::to_string(n % 97) + ".com");
    rules.save(dir / "rules.json");

    // A Mac's mix: most processes are system programs, about a third belong to apps.
    qv::test::FakeProcesses table;
    for (int i = 0; i < count; ++i) {
        std::string path = i % 3 == 0
            ? apps + "App" + std::to_string(i % kBundles) + ".app/Contents/MacOS/App" +
                  std::to_string(i % kBundles)
            : "/System/Library/PrivateFrameworks/Thing" + std::to_string(i) +
                  ".framework/Versions/A/XPCServices/helper" + std::to_string(i);
        table.add({static_cast<pid_t>(1000 + i), kStudent, path, 1});
    }
    qv::Places places{dir.path()};
    qv::test::FakeClock clock;
    qv::AppWatch watch(dir.path(), dir / "rules.json", places,
                       {table, clock, [] { return true; },
                        [] { return std::optional<uid_t>{kStudent}; }, {apps}});
    watch.tick();  // fills the bundle caches
    for (auto _ : state) {
        watch.tick();
        benchmark::DoNotOptimize(watch.askedCount());
    }
    if (!table.signals().empty()) state.SkipWithError("an allowed app was signalled");
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(watcherTick)
    ->ArgNames({"processes", "names"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Args({1000, 10'000})
    ->Args({1000, 100'000})
    ->Unit(benchmark::kMicrosecond);

void realProcScan(benchmark::State& state) {
    qv::ProcProcesses table;
    std::size_t found = 0;
    for (auto _ : state) {
        auto list = table.list(::getuid());
        found = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["processes_of_this_user"] = static_cast<double>(found);
}
BENCHMARK(realProcScan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
