#include "core/platform/Clock.hpp"

#include <thread>

namespace qv {
namespace {

class SystemClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace qv
