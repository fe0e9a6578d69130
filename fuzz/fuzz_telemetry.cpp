// telemetry.json, the collector's endpoint text and the header text: a round trip of the
// settings, and nothing on the wire that could change what a request line or header does.

#include <algorithm>

#include "core/telemetry/Telemetry.hpp"
#include "core/telemetry/TelemetryExport.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;

namespace {
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::text(data, size);
    fuzz::reads<DecodeError>([&] {
        const auto config = Telemetry::Config::decode(in);
        QV_FUZZ_CHECK(Telemetry::Config::decode(config.encoded()) == config);
    });

    if (auto endpoint = Telemetry::logsEndpoint(in)) {
        QV_FUZZ_CHECK(endpoint->starts_with("http"));
        QV_FUZZ_CHECK(endpoint->ends_with("/v1/logs"));
        QV_FUZZ_CHECK(std::none_of(endpoint->begin(), endpoint->end(), control));
        QV_FUZZ_CHECK(endpoint->find(' ') == std::string::npos);
    }

    for (const auto& [name, value] : telemetry::safeHeaders(Telemetry::headers(in))) {
        QV_FUZZ_CHECK(!name.empty());
        QV_FUZZ_CHECK(name.find_first_of(":; \t") == std::string::npos);
        QV_FUZZ_CHECK(std::none_of(name.begin(), name.end(), control));
        QV_FUZZ_CHECK(std::none_of(value.begin(), value.end(), control));
    }
    return 0;
}
