#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/ServiceBrowser.hpp"
#include "tests/fakes/FakeClock.hpp"

namespace qv::test {

// A scripted service browser on a fake clock: run() moves the clock from one scripted event to
// the next, delivers it, and stops at the deadline or when the caller is done. Every task's
// start and cancel times are recorded.
class FakeServiceBrowser final : public ServiceBrowser {
  public:
    using Offset = std::chrono::milliseconds;

    // A snapshot the browse reports, `at` after it starts.
    void report(Offset at, std::vector<ServiceEndpoint> snapshot);
    // What a resolve of the service named `name` reports, each event at its offset from the start.
    void onResolve(const std::string& name, std::vector<std::pair<Offset, ConnectionEvent>> events);
    // Delivers `event` from another thread at the very moment run() gives up on this resolve.
    void raceAtLimit(const std::string& name, ConnectionEvent event);

    struct Span {
        std::string what;  // "browse" or "resolve"
        std::string name;  // the service (resolve)
        Clock::MonoTime start;
        std::optional<Clock::MonoTime> end;
    };
    std::vector<Span> spans() const;
    int mostAtOnce() const;

    std::unique_ptr<Task> browse(const std::string& type, ResultsChanged changed) override;
    std::unique_ptr<Task> resolve(const ServiceEndpoint& endpoint, StateChanged changed) override;
    void run(Clock& clock, Clock::MonoTime deadline, const std::function<bool()>& done) override;

    explicit FakeServiceBrowser(FakeClock& clock) : clock_(clock) {}
    ~FakeServiceBrowser() override;

  private:
    struct Live {
        std::mutex gate;  // held while a callback runs; cancel waits for it
        bool alive = true;
        std::function<void()> deliverRace;
        std::vector<std::pair<Clock::MonoTime, std::function<void()>>> events;  // pending
        std::size_t span = 0;
    };
    class Handle;
    std::unique_ptr<Task> start(std::shared_ptr<Live> live, std::string what, std::string name);
    void cancel(const std::shared_ptr<Live>& live);

    FakeClock& clock_;
    mutable std::mutex m_;
    std::vector<std::pair<Offset, std::vector<ServiceEndpoint>>> snapshots_;
    std::map<std::string, std::vector<std::pair<Offset, ConnectionEvent>>> resolves_;
    std::map<std::string, ConnectionEvent> races_;
    std::vector<std::shared_ptr<Live>> live_;
    std::vector<Span> spans_;
    int most_ = 0;
    std::vector<std::thread> racers_;
};

}  // namespace qv::test
