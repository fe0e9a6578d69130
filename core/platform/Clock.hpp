#pragma once

#include <chrono>

namespace qv {

// Time since boot that cannot be set and keeps counting while the machine sleeps: what a
// deadline the user must not stretch is judged on.
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Wall time for stamps and records, a monotonic clock for intervals, a continuous clock for
// deadlines across sleep and clock changes, and sleeping.
// Loops take a Clock so tests can drive them with a fake one.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;
    using ContinuousTime = ContinuousClock::time_point;

    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual MonoTime monotonic() const = 0;
    virtual ContinuousTime continuous() const = 0;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;

    // The process-wide real clock.
    static Clock& system();
};

}  // namespace qv
