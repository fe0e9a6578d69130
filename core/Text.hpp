#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

// The first `count` characters as the user sees them (extended grapheme clusters), so no
// character is cut in half; a shorter text comes back whole. Invalid UTF-8 is repaired first.
std::string firstCharacters(std::string_view utf8, std::size_t count);

// Lower case by the language-neutral rules (not only ASCII).
std::string lower(std::string_view utf8);

}  // namespace qv::text
