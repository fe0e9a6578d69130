#include "core/platform/Clock.hpp"

#include <time.h>

#include <thread>

namespace qv {

ContinuousClock::time_point ContinuousClock::now() noexcept {
#ifdef __APPLE__
    // The Mac's monotonic clock counts sleep.
    constexpr clockid_t id = CLOCK_MONOTONIC;
#else
    constexpr clockid_t id = CLOCK_BOOTTIME;
#endif
    timespec ts{};
    ::clock_gettime(id, &ts);
    return time_point{std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec}};
}

namespace {

class SystemClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
    ContinuousTime continuous() const override { return ContinuousClock::now(); }
    void sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace qv
