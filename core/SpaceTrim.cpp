#include "core/SpaceTrim.hpp"

namespace qv {
namespace {

// Length in bytes of the space or tab that starts at `at`, 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const std::size_t left = s.size() - at;
    const unsigned char c = byte(at);
    if (c == ' ' || c == '\t') return 1;
    if (c == 0xC2 && left >= 2 && byte(at + 1) == 0xA0) return 2;                          // U+00A0
    if (c == 0xE1 && left >= 3 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && left >= 3) {
        const unsigned char b1 = byte(at + 1), b2 = byte(at + 2);
        if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000..U+200A, U+202F
        if (b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
    }
    if (c == 0xE3 && left >= 3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// Start of the UTF-8 sequence that ends just before `end`.
std::size_t lastStart(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::string trimSpaces(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = spaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = lastStart(text, end);
        if (start < begin) break;
        std::size_t n = spaceAt(text, start);
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace qv
