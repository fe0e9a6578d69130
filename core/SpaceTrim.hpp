#pragma once

#include <string>
#include <string_view>

namespace qv {

// Removes spaces and tabs from both ends of UTF-8 text: the horizontal tab and every Unicode
// space separator (U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000).
// Line breaks are kept.
std::string trimSpaces(std::string_view text);

}  // namespace qv
