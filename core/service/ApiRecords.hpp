#pragma once

// Records the service sends back. Each decodes strictly from one JSON object: required keys
// present, non-null and of the exact type; optional keys missing or null leave the field absent;
// unknown keys are ignored. Any misfit throws DecodeError and no partial record is returned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/Wire.hpp"

namespace qv {

struct NamedChild {
    std::string name;

    static NamedChild fromJson(const Json& object);
};

struct PairStart {
    std::string code;
    std::string poll;
    std::string link;

    static PairStart decode(std::string_view body);
    static PairStart fromJson(const Json& object);
};

struct PairPoll {
    std::string status;  // "waiting" or "linked"
    std::optional<std::string> token;
    std::optional<NamedChild> child;

    static PairPoll decode(std::string_view body);
    static PairPoll fromJson(const Json& object);
};

struct DeviceConfig {
    std::optional<NamedChild> child;
    std::optional<std::string> nextdnsProfile;
    std::optional<std::string> filter;

    static DeviceConfig decode(std::string_view body);
    static DeviceConfig fromJson(const Json& object);
};

// The plain acknowledgement; its value is never read, but the key must be there.
struct Ok {
    bool ok = false;

    static Ok decode(std::string_view body);
    static Ok fromJson(const Json& object);
};

struct StudentLink {
    std::string url;
    std::int64_t expiresIn = 0;

    static StudentLink decode(std::string_view body);
    static StudentLink fromJson(const Json& object);
    bool operator==(const StudentLink&) const = default;
};

struct Printed {
    std::int64_t id = 0;
    std::string title;
    bool reading = false;  // false when missing or null

    static Printed decode(std::string_view body);
    static Printed fromJson(const Json& object);
};

struct PrintStatus {
    bool reading = false;
    std::string title;

    static PrintStatus decode(std::string_view body);
    static PrintStatus fromJson(const Json& object);
    bool operator==(const PrintStatus&) const = default;
};

struct KnownPlug {
    std::int64_t id = 0;
    std::string name;
    std::string what;
    std::optional<std::string> shellyID;

    static KnownPlug fromJson(const Json& object);
    bool operator==(const KnownPlug&) const = default;
};

struct KnownPlugs {
    std::vector<KnownPlug> plugs;

    static KnownPlugs decode(std::string_view body);
    static KnownPlugs fromJson(const Json& object);
};

struct PlugAdded {
    struct Made {
        std::int64_t id = 0;
        std::string name;

        static Made fromJson(const Json& object);
        bool operator==(const Made&) const = default;
    };

    Made device;
    std::string script;
    bool replaced = false;

    static PlugAdded decode(std::string_view body);
    static PlugAdded fromJson(const Json& object);
    bool operator==(const PlugAdded&) const = default;
};

}  // namespace qv
