// Cost of logging with telemetry running, and how fast the pipeline exports.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/Places.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;

namespace {

test::Reply accepted() {
    test::Reply r;
    r.body = "{}";
    return r;
}

Telemetry::Config settings(const std::string& endpoint) {
    return Telemetry::Config{endpoint,      "x-api-key=bench", "bench-install",
                             "development", std::nullopt,      false};
}

// Times each call on its own so the median can be reported next to the mean.
template <typename Call>
void timedCalls(benchmark::State& state, Call call) {
    std::vector<double> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto end = std::chrono::steady_clock::now();
        if (ns.size() < ns.capacity())
            ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    std::sort(ns.begin(), ns.end());
    if (!ns.empty()) {
        state.counters["median_us"] = ns[ns.size() / 2] / 1000.0;
        state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
    }
}

// The floor any logger that flushes every line pays: the line formatted and one write to a file
// held open, with no check of its name and no telemetry.
void BM_BaselineOneWritePerLine(benchmark::State& state) {
    test::TempDir dir;
    const int fd = ::open((dir / "baseline.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the baseline file");
        return;
    }
    timedCalls(state, [&] {
        const std::string line = Places::logLine(std::chrono::system_clock::now(), Level::info,
                                                 "print: collected worksheet.pdf");
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    });
    ::close(fd);
}
BENCHMARK(BM_BaselineOneWritePerLine)->Iterations(20000);

// The same call before telemetry runs (registered first, so it runs before the start below):
// the difference to the next benchmark is telemetry's share of the caller's time.
void BM_PlacesLogWithoutTelemetry(benchmark::State& state) {
    test::TempDir dir;
    const Places places{dir.path()};
    const Fields fields{{"step", "bench"}, {"n", "1"}};
    timedCalls(state, [&] { places.log("print: collected worksheet.pdf", Level::info, fields); });
}
BENCHMARK(BM_PlacesLogWithoutTelemetry)->Iterations(20000);

// The shared instance, started once for the benchmarks below.
struct Running {
    test::TempDir dir;
    test::FakeService collector;
    Places places{dir.path()};
    Telemetry* telemetry = nullptr;
    Running() {
        collector.on("POST", "/v1/logs", accepted());
        telemetry = Telemetry::start("quorvane-mac", "bench", settings(collector.url()),
                                     places.telemetry(), &places);
    }
};
Running& running() {
    static Running r;
    return r;
}

// One Places::log call from the caller's side while the shared instance runs: the masked record
// goes to the queue and the line to quorvane.log; the export happens on the worker. With
// `withoutHome` (argument 1), HOME is unset, as for a daemon started by the system.
void BM_PlacesLogWithTelemetry(benchmark::State& state) {
    auto& r = running();
    if (!r.telemetry) {
        state.SkipWithError("telemetry did not start");
        return;
    }
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    if (state.range(0) == 1) ::unsetenv("HOME");
    const Fields fields{{"step", "bench"}, {"n", "1"}};
    timedCalls(state, [&] { r.places.log("print: collected worksheet.pdf", Level::info, fields); });
    if (home) ::setenv("HOME", savedHome.c_str(), 1);
    state.counters["dropped"] = static_cast<double>(r.telemetry->processor().dropped());
}
BENCHMARK(BM_PlacesLogWithTelemetry)->ArgName("withoutHome")->Arg(0)->Arg(1)->Iterations(20000);

// Telemetry::log alone: building the record and queueing it.
void BM_TelemetryLog(benchmark::State& state) {
    test::TempDir dir;
    test::FakeService collector;
    collector.on("POST", "/v1/logs", accepted());
    Telemetry telemetry("quorvane-mac", "bench", settings(collector.url()), dir / "telemetry");
    const Fields fields{{"step", "bench"}, {"n", "1"}};
    timedCalls(state, [&] { telemetry.log("lock: rules fetched", Level::info, fields); });
}
BENCHMARK(BM_TelemetryLog)->Iterations(20000);

// Records per second through the whole export: encode, gzip, store, POST to a loopback
// collector, delete.
void BM_ExportThroughput(benchmark::State& state) {
    test::TempDir dir;
    test::FakeService collector;
    collector.on("POST", "/v1/logs", accepted());
    TelemetryOptions options;
    options.worker = false;
    Telemetry telemetry("quorvane-mac", "bench", settings(collector.url()), dir / "telemetry",
                        nullptr, options);
    const auto batch = static_cast<int>(state.range(0));
    const Fields fields{{"step", "rules"}, {"version", "v-42"}};
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            telemetry.log("lock: rules fetched for the student, locked until tonight", Level::info,
                          fields);
        telemetry.processor().step(true);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["records_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExportThroughput)->Arg(512)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
