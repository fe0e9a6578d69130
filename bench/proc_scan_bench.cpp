// The daemon's scan of the process table: in process, against the reader it replaced (which
// read every entry's status and every listed process's start time), and as a whole process
// against `ps -e -o pid=,uid=,comm=`, by the CPU time each child used.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/proc_scan_once/BaselineList.hpp"
#include "core/platform/Processes.hpp"

extern char** environ;

namespace {

// The student of scripts/run ("nobody": few processes), and root (most processes here).
constexpr uid_t kStudent = 65534;

void scan(benchmark::State& state) {
    const auto uid = static_cast<uid_t>(state.range(0));
    qv::ProcProcesses table;
    std::size_t found = 0;
    for (auto _ : state) {
        auto list = table.list(uid);
        found = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["listed"] = static_cast<double>(found);
}
BENCHMARK(scan)->ArgName("uid")->Arg(kStudent)->Arg(0)->Unit(benchmark::kMicrosecond);

void baselineScan(benchmark::State& state) {
    const auto uid = static_cast<uid_t>(state.range(0));
    std::size_t found = 0;
    for (auto _ : state) {
        auto list = qv::bench::baselineList("/proc", uid);
        found = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["listed"] = static_cast<double>(found);
}
BENCHMARK(baselineScan)->ArgName("uid")->Arg(kStudent)->Arg(0)->Unit(benchmark::kMicrosecond);

// Runs a program with its output thrown away; gives the CPU time (user + system) it used, in
// milliseconds, or -1 when it did not end well.
double childCpuMs(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage used{};
    if (::wait4(pid, &status, 0, &used) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(used.ru_utime) + ms(used.ru_stime);
}

// One scan as a whole process beside one ps, run in turns; the figures are CPU milliseconds
// per run and the ratio to ps (the manual time is the scan's CPU time).
void asAProcess(benchmark::State& state) {
    const bool baseline = state.range(0) != 0;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string program = (self.parent_path() / "proc_scan_once").string();
    std::vector<std::string> scanArgs = {program};
    if (baseline) scanArgs.push_back("--baseline");
    scanArgs.push_back(std::to_string(kStudent));
    double scanTotal = 0, psTotal = 0;
    for (auto _ : state) {
        double scanMs = childCpuMs(scanArgs);
        double psMs = childCpuMs({"/usr/bin/ps", "-e", "-o", "pid=,uid=,comm="});
        if (scanMs < 0 || psMs < 0) {
            state.SkipWithError("a child failed");
            return;
        }
        scanTotal += scanMs;
        psTotal += psMs;
        state.SetIterationTime(scanMs / 1e3);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["scan_cpu_ms"] = scanTotal / runs;
    state.counters["ps_cpu_ms"] = psTotal / runs;
    state.counters["of_ps"] = psTotal > 0 ? scanTotal / psTotal : 0;
}
BENCHMARK(asAProcess)
    ->ArgName("baseline")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
