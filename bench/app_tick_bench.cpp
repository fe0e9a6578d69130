// The app's one-second tick as the GUI thread feels it: an idle tick (no device, nothing
// printed, nothing due), and the longest stall of the GUI thread while 50 prints upload to a
// slow loopback service.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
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

// The GUI thread runs a 1 ms timer while the ticks upload 50 prints to a service that takes
// 40 ms per answer; the figure is the longest gap between two firings, less the interval.
void UploadStall(benchmark::State& bench) {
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
        bench.SetIterationTime(static_cast<double>(longest - 1'000'000) / 1e9);
        bench.counters["uploads"] = static_cast<double>(static_cast<std::size_t>(uploads.load()));
    }
}
BENCHMARK(UploadStall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
