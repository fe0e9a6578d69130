// The resolver probe: the query built from any host name, and the reply check on any datagram.

#include "fuzz/Fuzz.hpp"
#include "lock/Dns.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view rest = fuzz::text(data + 2, size - 2);

    if (Dns::isAnswer(rest, id)) {
        QV_FUZZ_CHECK(rest.size() >= 4);
        QV_FUZZ_CHECK(static_cast<unsigned char>(rest[0]) == id >> 8);
        QV_FUZZ_CHECK(static_cast<unsigned char>(rest[1]) == (id & 0xff));
    }

    if (auto labels = ProbeTarget::labelsOf(rest)) {
        std::size_t expected = 12 + 1 + 4;
        for (const auto& label : *labels) {
            QV_FUZZ_CHECK(!label.empty() && label.size() <= 63);
            expected += 1 + label.size();
        }
        const auto query = Dns::query(id, *labels);
        QV_FUZZ_CHECK(query.size() == expected);
        QV_FUZZ_CHECK(Dns::isAnswer(query, id));  // the id and a response code of 0
    }
    return 0;
}
