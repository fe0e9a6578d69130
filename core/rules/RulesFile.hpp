#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "core/rules/LockRules.hpp"

namespace qv::rulesfile {

// Fills up to `room` bytes at `into`; gives the count, 0 at the end, -1 on failure.
using Feed = std::function<long(char* into, std::size_t room)>;

// rules.json read as it arrives, a buffer at a time: a file of a million names is never held
// whole. Takes exactly the texts LockRules::decode takes, with the same result; nothing for any
// other text, a failed feed or more than `maxBytes`.
std::optional<LockRules> read(const Feed& feed, std::size_t maxBytes, std::size_t buffer = 256 * 1024);

// The same over text in memory, handed over `piece` bytes at a time.
std::optional<LockRules> read(std::string_view text, std::size_t piece);

}  // namespace qv::rulesfile
