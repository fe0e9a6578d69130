#pragma once

#include <optional>
#include <string>

#include "core/log/Places.hpp"

namespace qv {

// The Mac's link to the service, kept in device.json (mode 0600: it holds the token).
struct Device {
    std::string server;
    std::string token;
    std::string child;
    std::string name;
    std::optional<std::string> nextdnsProfile;
    std::string web;
    std::optional<std::string> filter;

    bool localFilter() const { return filter && *filter == "local"; }
    bool assigned() const { return !child.empty(); }

    // Nothing on any error: a missing, damaged or partial file means "not paired".
    static std::optional<Device> load(const Places& places);
    // Pretty JSON, sorted keys, written atomically with mode 0600; throws on failure.
    void save(const Places& places) const;

    // The bytes save writes.
    std::string encoded() const;
    static std::optional<Device> decode(std::string_view bytes);

    bool operator==(const Device&) const = default;
};

}  // namespace qv
