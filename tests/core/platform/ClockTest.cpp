#include <gtest/gtest.h>
#include <time.h>

#include "core/platform/Clock.hpp"

namespace {

std::chrono::nanoseconds sinceBoot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

// Deadlines a user must not stretch are judged on time since boot, which counts sleep and cannot
// be set (the monotonic clock stops while the machine sleeps).
TEST(Clock, TheContinuousClockIsTimeSinceBoot) {
    const auto before = sinceBoot();
    const auto read = qv::Clock::system().continuous().time_since_epoch();
    const auto after = sinceBoot();
    EXPECT_LE(before, read);
    EXPECT_LE(read, after);
}

}  // namespace
