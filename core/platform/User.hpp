#pragma once

#include <string>

namespace qv::user {

// The home folder of the process's user: $HOME when set and non-empty, else the password entry.
std::string home();

// The login name of the process's effective user (empty when it has none).
std::string name();

// The effective user's full name: the password entry's comment up to its first comma (empty
// when it has none).
std::string fullName();

}  // namespace qv::user
