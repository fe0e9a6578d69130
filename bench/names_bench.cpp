// Cleaning and building both name lists from large rules, and loading them from rules.json,
// each with its peak memory.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/rules/LockRules.hpp"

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

// A figure in kB from /proc/self/status ("VmRSS:", "VmHWM:").
long statusKB(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) value = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return value;
}

struct Measured {
    double seconds = 0;
    long addedKB = 0;  // the peak during the call above the resident size before it
    long peakKB = 0;   // the process's peak, input included
};

// Runs `prepare` and then `call` once in a child process, so that the peak resident size is the
// call's own and not an earlier benchmark's: the child resets its peak to its resident size
// after preparing (malloc_trim, clear_refs 5) and reads it again after the call.
template <class Prepare, class Call>
Measured inChild(Prepare prepare, Call call) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto input = prepare();
        // Memory freed by earlier benchmarks would otherwise be reused unseen.
        ::malloc_trim(0);
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        Measured m;
        const long before = statusKB("VmRSS:");
        const auto start = steady_clock::now();
        call(input);
        m.seconds = duration<double>(steady_clock::now() - start).count();
        m.peakKB = statusKB("VmHWM:");
        m.addedKB = m.peakKB - before;
        [[maybe_unused]] auto written = ::write(fds[1], &m, sizeof m);
        ::_exit(0);
    }
    ::close(fds[1]);
    Measured m;
    if (pid < 0 || ::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return m;
}

// One timed call per iteration, each in a fresh child; reports the largest peaks seen.
template <class Prepare, class Call>
void measured(benchmark::State& state, Prepare prepare, Call call) {
    long added = 0, peak = 0;
    for (auto _ : state) {
        Measured m = inChild(prepare, call);
        if (m.seconds <= 0) {
            state.SkipWithError("the measuring child failed");
            return;
        }
        state.SetIterationTime(m.seconds);
        added = std::max(added, m.addedKB);
        peak = std::max(peak, m.peakKB);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["peak_added_MB"] = static_cast<double>(added) / 1024.0;
    state.counters["peak_total_MB"] = static_cast<double>(peak) / 1024.0;
}

void BM_Clean(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    measured(state, [&] { return names(count, 1); },
             [](const std::vector<std::string>& input) {
                 auto cleaned = qv::ResolverConfig::clean(input);
                 benchmark::DoNotOptimize(cleaned.data());
             });
}

// Both lists as the daemon writes them after a fetch.
void BM_BothLists(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    measured(state, [&] { return rules(count); },
             [](const qv::LockRules& r) {
                 auto files = qv::ResolverConfig::files(r, kNow);
                 benchmark::DoNotOptimize(files.allowed.data());
                 benchmark::DoNotOptimize(files.blocked.data());
             });
}

// Reading a saved rules.json of that many names.
void BM_LoadRules(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto file = std::filesystem::temp_directory_path() /
                      ("qv-names-bench-" + std::to_string(::getpid()) + ".json");
    rules(count).save(file);
    measured(state, [&] { return file; },
             [](const std::filesystem::path& f) {
                 auto loaded = qv::LockRules::load(f);
                 if (!loaded) std::abort();
                 benchmark::DoNotOptimize(loaded);
             });
    std::filesystem::remove(file);
}

}  // namespace

BENCHMARK(BM_Clean)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BothLists)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRules)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
