#include "app/install/Shell.hpp"

#include "app/install/SetupError.hpp"

namespace qv::app {

std::string shellQuoted(std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        throw SetupError("A value for the setup script holds a NUL character.");
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

}  // namespace qv::app
