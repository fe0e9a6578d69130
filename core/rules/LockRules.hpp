#pragma once

// The lock rules the service gives (also the daemon's rules.json), the temporary allowances of
// domains and apps, and the lock report the daemon sends back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/Wire.hpp"

namespace qv {

// One domain allowed for a while.
struct AssistantAllow {
    std::string domain;
    std::string until;  // ISO 8601

    AssistantAllow() = default;
    AssistantAllow(std::string domain, std::string until) : domain(std::move(domain)), until(std::move(until)) {}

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

    AssistantApp() = default;
    AssistantApp(std::string app, std::string until) : app(std::move(app)), until(std::move(until)) {}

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

    // Rules that lock nothing: stand-ins until real rules arrive, or after unlinking.
    static LockRules open(std::string why, std::string version, std::int64_t checkAgainSeconds);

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

// The local DNS filter's fixed configuration and its two name lists.
namespace ResolverConfig {

inline constexpr std::string_view configFile = "dnscrypt-proxy.toml";
inline constexpr std::string_view allowedFile = "allowed-names.txt";
inline constexpr std::string_view blockedFile = "blocked-names.txt";
inline constexpr std::string_view blockAll = "*.*";
// The whole configuration file, byte for byte.
extern const std::string_view toml;

// The one name-cleaning rule of both lists: trimmed, lower-cased, trailing dots gone, non-ASCII
// names in their IDNA form, invalid names and repeats dropped; first appearances in order.
std::vector<std::string> clean(const std::vector<std::string>& names);
// Whether a cleaned name is a valid domain name (two or more labels of [a-z0-9-]).
bool isDomain(std::string_view name);
// The ASCII (punycode) form of a name, or nothing when it has none.
std::optional<std::string> idna(std::string_view name);

// The allowed list at `now`: allow, then the domains of allowances ending after now, cleaned,
// without any blocked name.
std::vector<std::string> allowed(const LockRules& rules, TimePoint now);
std::vector<std::string> blocked(const LockRules& rules);

struct Files {
    std::string allowed;
    std::string blocked;
    bool operator==(const Files&) const = default;
};
// The whole contents of allowed-names.txt and blocked-names.txt.
Files files(const LockRules& rules, TimePoint now);

// The earliest end of a temporary domain allowance after `now`, or nothing.
std::optional<TimePoint> nextExpiry(const LockRules& rules, TimePoint now);

}  // namespace ResolverConfig

// The Mac's network services as the system's network-service tool reports them.
namespace NetworkServices {

// Where the local DNS filter answers.
inline constexpr std::string_view address = "127.0.0.53";
// The DNS server list that points a service at the local filter.
const std::vector<std::string>& here();

// The enabled services in the output of the service listing.
std::vector<std::string> parseList(std::string_view output);
// The DNS servers in the output of one service's DNS query; empty for its "none set" sentence.
std::vector<std::string> parseDNS(std::string_view output);

}  // namespace NetworkServices

}  // namespace qv
