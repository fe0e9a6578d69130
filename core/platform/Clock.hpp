#pragma once

#include <chrono>

namespace qv {

// Wall time for stamps and records, a monotonic clock for intervals, and sleeping.
// Loops take a Clock so tests can drive them with a fake one.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual MonoTime monotonic() const = 0;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;

    // The process-wide real clock.
    static Clock& system();
};

}  // namespace qv
