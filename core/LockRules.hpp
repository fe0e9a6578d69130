#pragma once

// The lock rules the service gives (also the daemon's rules.json), the temporary allowances of
// domains and apps, and the lock report the daemon sends back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Wire.hpp"

namespace qv {

// One domain allowed for a while.
struct AssistantAllow {
    std::string domain;
    std::string until;  // ISO 8601

    // The `until` text as a time, or nothing when it cannot be read.
    std::optional<TimePoint> untilDate() const;

    Json toJson() const;
    static AssistantAllow fromJson(const Json& object);  // throws DecodeError

    bool operator==(const AssistantAllow&) const = default;
};

// One app (bundle identifier, any letter case) allowed for a while.
struct AssistantApp {
    std::string app;
    std::string until;  // ISO 8601

    std::optional<TimePoint> untilDate() const;

    Json toJson() const;
    static AssistantApp fromJson(const Json& object);  // throws DecodeError

    bool operator==(const AssistantApp&) const = default;
};

struct LockRules {
    bool locked = false;
    std::optional<std::string> until;
    std::string why;
    std::vector<std::string> allow;
    std::vector<std::string> block;
    std::vector<AssistantAllow> assistantAllow;
    std::int64_t checkAgainSeconds = 0;
    std::string version;
    std::optional<bool> appLock;
    std::optional<std::vector<std::string>> apps;
    std::optional<std::vector<AssistantApp>> assistantApps;

    // Wire form; absent optionals are left out, empty lists written as [].
    Json toJson() const;
    // Throws DecodeError when a required key is missing, null or of the wrong type.
    static LockRules fromJson(const Json& object);
    // Compact JSON of one reply or request body.
    std::string encoded() const;
    static LockRules decode(std::string_view body);  // throws DecodeError

    // The bytes of rules.json: indented, keys sorted at every level, ending with a newline.
    std::string fileText() const;
    // Nothing on any failure (missing, not a regular file, damaged, partial).
    static std::optional<LockRules> load(const std::filesystem::path& file);
    // Creates the folder, then replaces the file atomically; throws on failure.
    void save(const std::filesystem::path& file) const;

    bool operator==(const LockRules&) const = default;
};

// The daemon's lock state for the service.
struct LockReport {
    std::string dns;
    std::string detail;
    std::optional<bool> locked;
    std::string version;
    std::string apps;  // always empty when built here

    LockReport() = default;
    LockReport(std::string dns, std::string detail, std::optional<bool> locked, std::string version);

    Json toJson() const;
    static LockReport fromJson(const Json& object);  // throws DecodeError
    std::string encoded() const;
    static LockReport decode(std::string_view body);  // throws DecodeError

    bool operator==(const LockReport&) const = default;
};

}  // namespace qv
