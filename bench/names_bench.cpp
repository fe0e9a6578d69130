// Cleaning and building both name lists from large rules, with the process's peak memory.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/LockRules.hpp"

namespace {

using namespace std::chrono;
const qv::TimePoint kNow = sys_days{2026y / December / 15} + 10h;

// Mostly plain names as a service sends them, with some case, trailing dots, repeats,
// invalid entries and one non-ASCII name in a hundred.
std::vector<std::string> names(std::size_t count, std::size_t salt) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string n = "site" + std::to_string(i * 7 + salt) + ".example-" + std::to_string(i % 97) + ".com";
        switch (i % 100) {
            case 3: n = "  WWW." + n + ".  "; break;
            case 5: n = "bad_" + n; break;
            case 7: n = "bücher" + std::to_string(i) + ".example"; break;
            case 11: n = "site" + std::to_string((i - 4) * 7 + salt) + ".example-" + std::to_string((i - 4) % 97) + ".com"; break;
            default: break;
        }
        out.push_back(std::move(n));
    }
    return out;
}

qv::LockRules rules(std::size_t count) {
    qv::LockRules r;
    r.locked = true;
    r.why = "bench";
    r.version = "42";
    r.checkAgainSeconds = 30;
    r.allow = names(count / 2, 1);
    r.block = names(count - count / 2, 3);
    // A few blocked names also allowed, and some temporary allowances.
    for (std::size_t i = 0; i < count / 100; ++i) r.allow.push_back(r.block[i * 10 % r.block.size()]);
    for (std::size_t i = 0; i < 100; ++i)
        r.assistantAllow.push_back({"temp" + std::to_string(i) + ".test", qv::wire::formatTime(kNow + seconds(i) - 50s)});
    return r;
}

// Resets the peak so that each benchmark reports its own (Linux; elsewhere the process peak).
void resetPeak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

void reportPeak(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_Clean(benchmark::State& state) {
    resetPeak();
    auto input = names(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        auto cleaned = qv::ResolverConfig::clean(input);
        benchmark::DoNotOptimize(cleaned.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    reportPeak(state);
}

void BM_BothLists(benchmark::State& state) {
    resetPeak();
    auto r = rules(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto files = qv::ResolverConfig::files(r, kNow);
        benchmark::DoNotOptimize(files.allowed.data());
        benchmark::DoNotOptimize(files.blocked.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    reportPeak(state);
}

// The app watcher reads the saved rules once a second while the student is at the screen.
void BM_LoadRules(benchmark::State& state) {
    resetPeak();
    const auto file = std::filesystem::temp_directory_path() /
                      ("qv-names-bench-" + std::to_string(::getpid()) + ".json");
    rules(static_cast<std::size_t>(state.range(0))).save(file);
    for (auto _ : state) {
        auto loaded = qv::LockRules::load(file);
        benchmark::DoNotOptimize(loaded);
    }
    std::filesystem::remove(file);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    reportPeak(state);
}

}  // namespace

BENCHMARK(BM_Clean)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BothLists)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRules)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
