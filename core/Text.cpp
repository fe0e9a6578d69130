#include "core/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "core/platform/Tools.hpp"

namespace qv::text {

std::string firstCharacters(std::string_view utf8, std::size_t count) {
    const std::string repaired = repairUtf8(utf8);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(repaired);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data fall back to whole code points, never to half a character.
        std::string out;
        icu::UnicodeString cut = text.tempSubString(0, text.moveIndex32(0, static_cast<int32_t>(count)));
        return cut.toUTF8String(out);
    }
    it->setText(text);
    int32_t end = it->first();
    for (std::size_t k = 0; k < count; ++k) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    std::string out;
    return text.tempSubString(0, end).toUTF8String(out);
}

std::string lower(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    return u.toUTF8String(out);
}

}  // namespace qv::text
