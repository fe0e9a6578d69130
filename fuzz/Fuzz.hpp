#pragma once

// What every fuzz target shares: the input as text and a check that stops the run with a
// finding when a property does not hold.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define QV_FUZZ_CHECK(condition)                                                           \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                        \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace qv::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Runs a reader; only its own error may come out of it.
template <class Error, class F>
bool reads(F&& f) {
    try {
        f();
        return true;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace qv::fuzz
