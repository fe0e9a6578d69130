// The network-service tool's output and saved-dns.json: no empty or multi-line service name or
// server, and the saved servers round-trip.

#include "core/rules/LockRules.hpp"
#include "fuzz/Fuzz.hpp"
#include "lock/Dns.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::text(data, size);
    for (const auto& service : NetworkServices::parseList(in)) {
        QV_FUZZ_CHECK(!service.empty());
        QV_FUZZ_CHECK(service.find('\n') == std::string::npos);
        QV_FUZZ_CHECK(!service.starts_with('*'));
    }
    for (const auto& server : NetworkServices::parseDNS(in)) {
        QV_FUZZ_CHECK(!server.empty());
        QV_FUZZ_CHECK(server.find_first_of("\n ") == std::string::npos);
    }
    if (auto saved = Dns::decodeSaved(in)) {
        auto again = Dns::decodeSaved(Dns::encodeSaved(*saved));
        QV_FUZZ_CHECK(again && *again == *saved);
    }
    return 0;
}
