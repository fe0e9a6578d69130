#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

// The first `count` characters as the user sees them (extended grapheme clusters), so no
// character is cut in half; a shorter text comes back whole. Invalid UTF-8 is repaired first.
std::string firstCharacters(std::string_view utf8, std::size_t count);

// Lower case by the language-neutral rules (not only ASCII), the same in every locale.
std::string lower(std::string_view utf8);

// Removes white space and line breaks from both ends: every character with the Unicode
// White_Space property (ASCII blanks, CR, LF, NEL, no-break and other wide spaces, U+2028,
// U+2029). Stops at a byte that is not valid UTF-8. The result is a view into `utf8`.
std::string_view trimWhitespace(std::string_view utf8);

// Removes spaces and tabs from both ends: the horizontal tab and every Unicode space separator
// (U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000). Line breaks are kept.
std::string trimSpaces(std::string_view utf8);

// Whether every byte is below 0x80.
bool isAscii(std::string_view bytes);

// Bytes as UTF-8 text: each maximal invalid subsequence is replaced by one U+FFFD.
std::string repairUtf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUtf8(std::string_view bytes);

enum class HexCase { lower, upper };

// A random (version 4) UUID in the 8-4-4-4-12 form, e.g. "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed".
std::string uuid4(HexCase hexCase = HexCase::lower);

}  // namespace qv::text
