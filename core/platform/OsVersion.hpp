#pragma once

#include <string>

namespace qv::platform {

// The operating system's version text, as its process information reports it.
std::string osVersion();

}  // namespace qv::platform
