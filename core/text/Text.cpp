/*
 * Text helpers over UTF-8 bytes. Validation and repair share one decoder, sequenceAt, which
 * measures the well-formed character or the maximal broken subpart at a position; validUtf8 and
 * repairUtf8 walk the input with it. Trimming decodes code points from both ends with ICU's
 * macros, grapheme cutting and non-ASCII lower-casing go through ICU UTF-16 strings, and uuid4
 * draws its bytes from a generator kept per thread.
 */
#include "core/text/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>

namespace qv::text {
namespace {

// Trims the characters for which `drop` holds; an invalid sequence ends the trimming.
template <class Drop>
std::string_view trimWhere(std::string_view s, Drop drop) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t begin = 0;
    // ICU's macros index with int32_t, so the end is clamped to that range.
    int32_t end = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    while (begin < end) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, end, c);
        // U8_NEXT gives a negative code point for an ill-formed sequence, so trimming stops there
        // and keeps the broken bytes.
        if (c < 0 || !drop(c)) break;
        begin = next;
    }
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // Passing `begin` as the lower bound keeps the backward scan out of the part already
        // trimmed at the front, e.g. "  a  " gives begin 2, end 3, "a".
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !drop(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// How many bytes at s[i] form one well-formed character (`valid`), or else the maximal
// subpart of a broken sequence there, which becomes one U+FFFD when repaired.
struct Sequence {
    std::size_t length;
    bool valid;
};

// For "\xE0\x80": lo becomes 0xA0, 0x80 is below it, so {1, false} is returned; the 0x80 is then
// its own broken sequence, and repair writes two U+FFFD.
Sequence sequenceAt(const unsigned char* s, std::size_t n, std::size_t i) {
    const unsigned char c = s[i];
    if (c < 0x80) return {1, true};
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    }
    // Lone continuation bytes and C0, C1, F5..FF are each one broken byte.
    if (len == 0) return {1, false};
    std::size_t k = 1;
    // Stopping at the end of the input makes a cut-off tail, e.g. "\xE2\x82", one broken subpart
    // of two bytes.
    while (k < len && i + k < n) {
        const unsigned char b = s[i + k];
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
        ++k;
    }
    return {k, k == len};
}

}  // namespace

bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string repairUtf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence seq = sequenceAt(s, bytes.size(), i);
        if (seq.valid)
            out.append(bytes.substr(i, seq.length));
        else
            out += replacement;
        // The length is at least 1, so the loop always moves forward.
        i += seq.length;
    }
    return out;
}

bool validUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence seq = sequenceAt(s, bytes.size(), i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string firstCharacters(std::string_view utf8, std::size_t count) {
    const std::string repaired = repairUtf8(utf8);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(repaired);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data fall back to whole code points, never to half a character.
        std::string out;
        // moveIndex32 counts code points and stops at the end of a shorter text.
        icu::UnicodeString cut = text.tempSubString(0, text.moveIndex32(0, static_cast<int32_t>(count)));
        return cut.toUTF8String(out);
    }
    it->setText(text);
    // first() is offset 0; each next() moves over one grapheme cluster, e.g. "e" plus U+0301 then
    // "x" with count 1 keeps both of the first two code points.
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
    // Only A to Z change here, which matches the root-locale rules for ASCII.
    if (isAscii(utf8)) {  // the common case, and hot in the app policy
        std::string out(utf8);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    return u.toUTF8String(out);
}

std::string_view trimWhitespace(std::string_view utf8) {
    return trimWhere(utf8, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string trimSpaces(std::string_view utf8) {
    return std::string(
        trimWhere(utf8, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }));
}

std::string uuid4(HexCase hexCase) {
    // Seeded once per thread from four random_device words, so threads never share generator
    // state.
    thread_local std::mt19937_64 gen{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64{seed};
    }()};
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t r = gen();
        // Two 64-bit draws fill the 16 bytes, lowest byte first.
        for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    // The high nibble of byte 6 becomes 4, so the third group always starts with "4"; the next
    // line makes the fourth group start with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const char* hex = hexCase == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12: 32 hex digits and 4 dashes, 36
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

}  // namespace qv::text
