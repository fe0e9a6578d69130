// The app's one-second tick as the GUI thread feels it: an idle tick (no device, nothing
// printed, nothing due); an idle paired app ticked by a timer, with the CPU time of all its
// threads and the wake-ups of the GUI thread and of the pool per tick; and the longest stall of
// the GUI thread while 50 prints upload to a slow loopback service.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/state/AppState.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace {

using namespace std::chrono_literals;
using qv::app::AppState;

// Time spent on the GUI thread by one tick: its own call plus the hand-back of its file work.
void IdleTick(benchmark::State& bench) {
    qv::test::AppWorld world;
    AppState state(world.env());
    qv::test::drain();
    for (auto _ : bench) {
        QElapsedTimer gui;
        gui.start();
        state.tick();
        qint64 spent = gui.nsecsElapsed();
        // Spin rather than waitForDone(), which ends the pool's threads.
        while (QThreadPool::globalInstance()->activeThreadCount() > 0) QThread::yieldCurrentThread();
        gui.restart();
        QCoreApplication::processEvents();
        spent += gui.nsecsElapsed();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bench.SetIterationTime(static_cast<double>(spent) / 1e9);

    }
}
BENCHMARK(IdleTick)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Voluntary context switches so far (each one a thread going to sleep after it was woken): of
// the GUI thread, and of the shared pool's threads.
struct Wakeups {
    long gui = 0;
    long pool = 0;
};
Wakeups wakeups() {
    Wakeups out;
    const auto gui = std::to_string(::getpid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        const bool isGui = task.path().filename() == gui;
        if (!isGui && comm != "Thread (pooled)") continue;  // the fake service's threads
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                (isGui ? out.gui : out.pool) += std::stol(line.substr(24));
    }
    return out;
}

double cpuSeconds() {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(used.ru_utime) + s(used.ru_stime);
}

// A paired app with nothing printed and its check-in done, ticked by a timer as the app ticks:
// the CPU time of the whole process per tick, and per tick how often the GUI thread and the
// pool's threads were woken (a pool wake-up is a hand-off of tick work to another thread).
void IdleTickLoop(benchmark::State& bench) {
    qv::test::AppWorld world;
    qv::test::FakeService service;
    service.on("POST", "/api/device/checkin", qv::test::json(200, R"({"ok":true})"));
    service.on("POST", "/api/device/apps", qv::test::json(200, R"({"ok":true})"));
    world.pair(service.url());
    AppState state(world.env());
    state.tick();  // checks in; the fake clock stands still, so the next one is never due
    qv::test::drain();
    constexpr int ticks = 200;
    double cpu = 0;
    Wakeups woken;
    for (auto _ : bench) {
        QEventLoop loop;
        QTimer timer;
        timer.setInterval(5);
        int left = ticks;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            state.tick();
            if (--left > 0) return;
            timer.stop();
            QTimer::singleShot(50, &loop, &QEventLoop::quit);  // the last hand-backs land
        });
        const auto before = wakeups();
        const double started = cpuSeconds();
        timer.start();
        loop.exec();
        const double spent = cpuSeconds() - started;
        const auto after = wakeups();
        cpu += spent;
        woken.gui += after.gui - before.gui;
        woken.pool += after.pool - before.pool;
        bench.SetIterationTime(spent / ticks);
    }
    const double all = static_cast<double>(bench.iterations()) * ticks;
    bench.counters["cpu_us_per_tick"] = cpu / all * 1e6;
    bench.counters["gui_wakeups_per_tick"] = static_cast<double>(woken.gui) / all;
    bench.counters["pool_wakeups_per_tick"] = static_cast<double>(woken.pool) / all;
}
BENCHMARK(IdleTickLoop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// The GUI thread's CPU time so far, in seconds: what it spent itself, not waiting for a core.
double guiCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Notes the longest single event the GUI thread handled while `timing` is set: the longest any
// frame could have waited for the app's own work, whatever else the machine runs.
class TimedApp final : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!timing || depth_ > 0 || QThread::currentThread() != thread())
            return QCoreApplication::notify(receiver, event);
        ++depth_;
        const double started = guiCpuSeconds();
        const bool handled = QCoreApplication::notify(receiver, event);
        longest = std::max(longest, guiCpuSeconds() - started);
        --depth_;
        return handled;
    }
    static inline bool timing = false;
    static inline double longest = 0;

private:
    int depth_ = 0;
};

// The GUI thread runs a 1 ms timer while the ticks upload 50 prints to a service that takes
// 40 ms per answer; the figure is the longest gap between two firings, less the interval, and
// beside it the GUI thread's own CPU time in its longest event.
void UploadStall(benchmark::State& bench) {
    double longestEvent = 0;
    for (auto _ : bench) {
        qv::test::AppWorld world;
        qv::test::FakeService service;
        service.on("POST", "/api/device/checkin", qv::test::json(200, R"({"ok":true})"));
        std::atomic<int> uploads{0};
        service.on("POST", "/api/print", [&](const qv::test::Request&) {
            ++uploads;
            return qv::test::json(200, R"({"id":1,"title":"Maths","reading":false})", 40ms);
        });
        world.pair(service.url());
        auto env = world.env();
        env.clock = &qv::Clock::system();
        AppState state(env);
        std::filesystem::create_directories(state.places().outbox());
        std::string pdf(200 * 1024, 'x');
        for (int i = 0; i < 50; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%03d.pdf", i);
            std::ofstream(state.places().outbox() / name, std::ios::binary) << pdf;
        }

        QTimer probe, ticker;
        QElapsedTimer since;
        qint64 longest = 0;
        probe.setInterval(1);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            longest = std::max(longest, since.nsecsElapsed());
            since.restart();
        });
        ticker.setInterval(100);
        QObject::connect(&ticker, &QTimer::timeout, &state, &AppState::tick);
        since.start();
        probe.start();
        ticker.start();
        TimedApp::timing = true;
        TimedApp::longest = 0;
        state.tick();
        // A plain event loop, as the app runs: nothing else sleeps on this thread.
        QEventLoop loop;
        QTimer check;
        check.setInterval(5);
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (static_cast<std::size_t>(uploads.load()) == 50 &&
                QThreadPool::globalInstance()->activeThreadCount() == 0)
                loop.quit();
        });
        check.start();
        loop.exec();
        probe.stop();
        ticker.stop();
        TimedApp::timing = false;
        longestEvent = std::max(longestEvent, TimedApp::longest);
        bench.SetIterationTime(static_cast<double>(longest - 1'000'000) / 1e9);
        bench.counters["uploads"] = static_cast<double>(static_cast<std::size_t>(uploads.load()));
    }
    // The GUI thread's own CPU time in its longest event (the wall-clock gap above also holds
    // the time it waited for a core on a busy machine).
    bench.counters["longest_event_ms"] = longestEvent * 1e3;
}
BENCHMARK(UploadStall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApp app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
