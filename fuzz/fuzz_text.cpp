// UTF-8 repair, character cuts, trims, lower case and the plug script's pieces: valid UTF-8
// out of any bytes, valid text kept, and no character cut in half.

#include "core/plug/Shelly.hpp"
#include "core/text/Text.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t count = data[0];
    const std::string_view in = fuzz::text(data + 1, size - 1);

    const std::string repaired = text::repairUtf8(in);
    QV_FUZZ_CHECK(text::validUtf8(repaired));
    const bool valid = text::validUtf8(in);
    if (valid) QV_FUZZ_CHECK(repaired == in);

    const std::string first = text::firstCharacters(in, count);
    QV_FUZZ_CHECK(text::validUtf8(first));
    QV_FUZZ_CHECK(repaired.starts_with(first));
    if (count >= repaired.size()) QV_FUZZ_CHECK(first == repaired);

    const std::string_view trimmed = text::trimWhitespace(in);
    QV_FUZZ_CHECK(trimmed.size() <= in.size());
    if (valid) {
        QV_FUZZ_CHECK(text::validUtf8(trimmed));
        QV_FUZZ_CHECK(text::validUtf8(text::trimSpaces(in)));
        QV_FUZZ_CHECK(text::validUtf8(text::lower(in)));

        const std::size_t bytes = count + 1;
        std::string joined;
        for (const auto& piece : ShellyClient::pieces(in, bytes)) {
            QV_FUZZ_CHECK(!piece.empty());
            QV_FUZZ_CHECK(text::validUtf8(piece));
            joined += piece;
        }
        QV_FUZZ_CHECK(joined == in);
    }
    return 0;
}
