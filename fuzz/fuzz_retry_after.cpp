// Retry-After and the service's ISO 8601 times, at any "now": never negative, never wrapped,
// and a written time reads back.

#include <chrono>
#include <cstring>

#include "core/telemetry/TelemetryExport.hpp"
#include "core/text/Wire.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t ticks = 0;
    if (size >= sizeof ticks) {
        std::memcpy(&ticks, data, sizeof ticks);
        data += sizeof ticks;
        size -= sizeof ticks;
    }
    const Clock::WallTime now{Clock::WallTime::duration{ticks}};
    const std::string_view in = fuzz::text(data, size);

    if (auto wait = telemetry::retryAfter(in, now)) QV_FUZZ_CHECK(*wait >= seconds{0});

    if (auto time = wire::parseTime(in)) {
        auto back = wire::parseTime(wire::formatTime(*time));
        QV_FUZZ_CHECK(back);
        QV_FUZZ_CHECK(*back <= *time && *time - *back < seconds{1});
    }
    return 0;
}
