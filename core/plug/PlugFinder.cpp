#include "core/plug/PlugFinder.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/text/Text.hpp"

namespace qv {
namespace {

// Carries a value between the platform's callbacks and the waiting caller; every access locks.
template <class T>
class Box {
  public:
    explicit Box(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard l(lock_);
        return value_;
    }
    void set(T value) {
        std::lock_guard l(lock_);
        value_ = std::move(value);
    }
    // Runs `f` on the value under the lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard l(lock_);
        return f(value_);
    }

  private:
    mutable std::mutex lock_;
    T value_;
};

// A resolve's one outcome: the first finish sets it, every later one is ignored.
struct Outcome {
    bool finished = false;
    std::optional<std::string> host;
};

}  // namespace

std::string FoundPlug::kind() const {
    const std::string text = text::lower(model + " " + id);
    static const std::pair<const char*, const char*> names[] = {
        {"plugus", "Shelly Plug US Gen4"}, {"s4pl", "Shelly Plug US Gen4"},
        {"plugsg3", "Shelly Plug S"},      {"plugsg4", "Shelly Plug S"},
        {"plus", "Shelly Plus plug"},
    };
    for (const auto& [part, name] : names)
        if (text.find(part) != std::string::npos) return name;
    return "Shelly plug";
}

bool PlugFinder::isPlugNetwork(std::string_view name) {
    return text::lower(name).starts_with("shelly");
}

std::string PlugFinder::host(std::string_view name) {
    return text::lower(name) + ".local";
}

std::string PlugFinder::hostText(const RemoteAddress& remote) {
    std::string host = remote.host;
    // Keep the first non-empty piece between "%" signs: drops a zone such as %en0.
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t cut = host.find('%', start);
        std::string piece = host.substr(start, cut == std::string::npos ? cut : cut - start);
        if (!piece.empty()) {
            host = piece;
            break;
        }
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    if (remote.ipv6) host = std::string("[").append(host).append("]");
    if (remote.port != 80) host.append(":").append(std::to_string(remote.port));
    return host;
}

std::vector<PlugFinder::Seen> PlugFinder::browse(double seconds) {
    auto browser = ServiceBrowser::dnsSd();
    return browse(seconds, *browser, Clock::system());
}

std::vector<PlugFinder::Seen> PlugFinder::browse(double seconds, ServiceBrowser& browser,
                                                 Clock& clock) {
    // No window (NaN, negative) browses not at all; an endless one is held to a billion seconds
    // so the deadline stays representable.
    const double bounded = seconds > 0 ? std::min(seconds, 1e9) : 0.0;
    auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(bounded));
    const auto deadline = clock.monotonic() + window;

    // The last complete snapshot wins; earlier ones are not merged.
    auto endpoints =
        std::make_shared<Box<std::vector<ServiceEndpoint>>>(std::vector<ServiceEndpoint>{});
    {
        auto task = browser.browse(
            std::string(serviceType),
            [endpoints](std::vector<ServiceEndpoint> list) { endpoints->set(std::move(list)); });
        browser.run(clock, deadline, [] { return false; });
    }  // cancelled: later results reach no one

    std::vector<Seen> seen;
    for (const auto& endpoint : endpoints->get()) {
        auto resolved = resolve(browser, clock, endpoint, resolveLimit);
        seen.push_back({text::lower(endpoint.name), resolved ? *resolved : host(endpoint.name)});
    }
    std::stable_sort(seen.begin(), seen.end(),
                     [](const Seen& a, const Seen& b) { return a.name < b.name; });
    return seen;
}

std::optional<std::string> PlugFinder::resolve(ServiceBrowser& browser, Clock& clock,
                                               const ServiceEndpoint& endpoint,
                                               std::chrono::nanoseconds limit) {
    auto outcome = std::make_shared<Box<Outcome>>(Outcome{});
    // Test and set in one locked step, so exactly one finish counts.
    auto finish = [outcome](std::optional<std::string> host) {
        outcome->with([&](Outcome& o) {
            if (o.finished) return;
            o.finished = true;
            o.host = std::move(host);
        });
    };
    const auto deadline = clock.monotonic() + limit;
    {
        auto task = browser.resolve(endpoint, [finish](ConnectionEvent event) {
            switch (event.state) {
                case ConnectionState::ready:
                    finish(event.remote ? std::optional(hostText(*event.remote)) : std::nullopt);
                    break;
                case ConnectionState::failed:
                case ConnectionState::cancelled:
                    finish(std::nullopt);
                    break;
                case ConnectionState::preparing:
                case ConnectionState::waiting:
                    break;
            }
        });
        browser.run(clock, deadline, [&] { return outcome->get().finished; });
        finish(std::nullopt);  // the limit passed (does nothing after a finish)
    }
    return outcome->get().host;
}

}  // namespace qv
