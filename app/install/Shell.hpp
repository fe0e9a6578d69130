#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::app {

// A value as one single-quoted word of a root script: every ' becomes '\''. A value holding a
// NUL cannot be written into a script at all and throws SetupError.
std::string shellQuoted(std::string_view value);
inline std::string shellQuoted(const std::string& value) {
    return shellQuoted(std::string_view(value));
}
inline std::string shellQuoted(const char* value) {
    return shellQuoted(std::string_view(value));
}
inline std::string shellQuoted(const std::filesystem::path& path) {
    return shellQuoted(std::string_view(path.native()));
}

}  // namespace qv::app
