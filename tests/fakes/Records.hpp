#pragma once

#include <cstdint>
#include <string>

#include "core/service/ApiRecords.hpp"

namespace qv::test {

// A plug record field by field: GCC 12 at -O3 takes the nested braces for a read of an
// uninitialised name.
inline PlugAdded madePlug(std::int64_t id, const std::string& name, const std::string& script = "",
                          bool replaced = false) {
    PlugAdded p;
    p.device.id = id;
    p.device.name = name;
    p.script = script;
    p.replaced = replaced;
    return p;
}

inline PlugAdded replacedPlug(std::int64_t id, const std::string& name, const std::string& script) {
    return madePlug(id, name, script, true);
}

}  // namespace qv::test
