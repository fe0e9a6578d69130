#include "tests/fakes/FakeServiceBrowser.hpp"

#include <algorithm>

namespace qv::test {

class FakeServiceBrowser::Handle final : public ServiceBrowser::Task {
  public:
    Handle(FakeServiceBrowser& owner, std::shared_ptr<Live> live)
        : owner_(owner), live_(std::move(live)) {}
    ~Handle() override { owner_.cancel(live_); }

  private:
    FakeServiceBrowser& owner_;
    std::shared_ptr<Live> live_;
};

FakeServiceBrowser::~FakeServiceBrowser() {
    for (auto& t : racers_) t.join();
}

void FakeServiceBrowser::report(Offset at, std::vector<ServiceEndpoint> snapshot) {
    std::lock_guard l(m_);
    snapshots_.emplace_back(at, std::move(snapshot));
}

void FakeServiceBrowser::onResolve(const std::string& name,
                                   std::vector<std::pair<Offset, ConnectionEvent>> events) {
    std::lock_guard l(m_);
    resolves_[name] = std::move(events);
}

void FakeServiceBrowser::raceAtLimit(const std::string& name, ConnectionEvent event) {
    std::lock_guard l(m_);
    races_[name] = event;
}

std::vector<FakeServiceBrowser::Span> FakeServiceBrowser::spans() const {
    std::lock_guard l(m_);
    return spans_;
}

int FakeServiceBrowser::mostAtOnce() const {
    std::lock_guard l(m_);
    return most_;
}

std::unique_ptr<ServiceBrowser::Task> FakeServiceBrowser::start(std::shared_ptr<Live> live,
                                                                std::string what,
                                                                std::string name) {
    std::lock_guard l(m_);
    live->span = spans_.size();
    spans_.push_back({std::move(what), std::move(name), clock_.monotonic(), std::nullopt});
    live_.push_back(live);
    most_ = std::max(most_, static_cast<int>(live_.size()));
    return std::make_unique<Handle>(*this, std::move(live));
}

void FakeServiceBrowser::cancel(const std::shared_ptr<Live>& live) {
    {
        std::lock_guard gate(live->gate);  // a callback in flight finishes first
        live->alive = false;
    }
    std::lock_guard l(m_);
    spans_[live->span].end = clock_.monotonic();
    live_.erase(std::remove(live_.begin(), live_.end(), live), live_.end());
}

std::unique_ptr<ServiceBrowser::Task> FakeServiceBrowser::browse(const std::string& type,
                                                                 ResultsChanged changed) {
    auto live = std::make_shared<Live>();
    const auto now = clock_.monotonic();
    {
        std::lock_guard l(m_);
        for (const auto& [at, snapshot] : snapshots_)
            live->events.emplace_back(now + at, [changed, list = snapshot] { changed(list); });
    }
    return start(std::move(live), "browse", type);
}

std::unique_ptr<ServiceBrowser::Task> FakeServiceBrowser::resolve(const ServiceEndpoint& endpoint,
                                                                  StateChanged changed) {
    auto live = std::make_shared<Live>();
    const auto now = clock_.monotonic();
    {
        std::lock_guard l(m_);
        if (auto it = resolves_.find(endpoint.name); it != resolves_.end())
            for (const auto& [at, event] : it->second)
                live->events.emplace_back(now + at, [changed, e = event] { changed(e); });
        if (auto it = races_.find(endpoint.name); it != races_.end())
            live->deliverRace = [changed, event = it->second] { changed(event); };
    }
    return start(std::move(live), "resolve", endpoint.name);
}

void FakeServiceBrowser::run(Clock&, Clock::MonoTime deadline, const std::function<bool()>& done) {
    while (!done()) {
        std::shared_ptr<Live> next;
        std::function<void()> deliver;
        {
            std::lock_guard l(m_);
            Clock::MonoTime when = deadline;
            std::size_t index = 0;
            for (const auto& live : live_) {
                for (std::size_t i = 0; i < live->events.size(); ++i) {
                    if (live->events[i].first <= when && (!next || live->events[i].first < when)) {
                        next = live;
                        when = live->events[i].first;
                        index = i;
                    }
                }
            }
            if (next) {
                if (when > clock_.monotonic()) clock_.advance(when - clock_.monotonic());
                deliver = std::move(next->events[index].second);
                next->events.erase(next->events.begin() + static_cast<std::ptrdiff_t>(index));
            }
        }
        if (!next) break;
        std::lock_guard gate(next->gate);
        if (next->alive) deliver();
    }
    if (done()) return;
    if (deadline > clock_.monotonic()) clock_.advance(deadline - clock_.monotonic());

    // Racers fire now, on their own threads, while the caller goes on with its time-out.
    std::lock_guard l(m_);
    for (const auto& live : live_) {
        if (!live->deliverRace) continue;
        racers_.emplace_back([live, fire = std::move(live->deliverRace)] {
            std::lock_guard gate(live->gate);
            if (live->alive) fire();
        });
        live->deliverRace = nullptr;
    }
}

}  // namespace qv::test
