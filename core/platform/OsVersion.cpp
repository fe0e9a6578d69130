/*
 * Joins the system name and release from uname with a space, or gives empty text when uname fails.
 */
#include "core/platform/OsVersion.hpp"

#include <sys/utsname.h>

namespace qv::platform {

std::string osVersion() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return std::string(u.sysname) + " " + u.release;
}

}  // namespace qv::platform
