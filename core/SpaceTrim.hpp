#pragma once

// trimSpaces lives with the other text helpers; this header keeps its older name working.
#include "core/Text.hpp"

namespace qv {
using text::trimSpaces;
}  // namespace qv
