#pragma once

#include <chrono>
#include <mutex>

#include "core/platform/Clock.hpp"

namespace qv::test {

// A clock that moves only when told to; sleep() advances it instead of waiting. setWall() sets
// only the wall clock, as a user changing the time would.
class FakeClock final : public Clock {
public:
    explicit FakeClock(WallTime start = WallTime{std::chrono::seconds{1'797'000'000}})
        : wall_(start) {}

    WallTime now() const override {
        std::lock_guard l(m_);
        return wall_;
    }
    MonoTime monotonic() const override {
        std::lock_guard l(m_);
        return mono_;
    }
    ContinuousTime continuous() const override {
        std::lock_guard l(m_);
        return continuous_;
    }
    void sleep(std::chrono::nanoseconds d) override { advance(d); }

    void advance(std::chrono::nanoseconds d) {
        std::lock_guard l(m_);
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
        mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
        continuous_ += std::chrono::duration_cast<ContinuousTime::duration>(d);
    }
    void setWall(WallTime t) {
        std::lock_guard l(m_);
        wall_ = t;
    }

private:
    mutable std::mutex m_;
    WallTime wall_;
    MonoTime mono_{std::chrono::hours{1}};
    ContinuousTime continuous_{std::chrono::hours{2}};
};

}  // namespace qv::test
