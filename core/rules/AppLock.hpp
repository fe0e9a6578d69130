#pragma once

// The app-closing policy and the installed apps of the Mac.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/rules/LockRules.hpp"
#include "core/text/Wire.hpp"

namespace qv {

namespace AppLock {

// Never closed; compared without regard to letter case.
const std::vector<std::string>& alwaysAllowed();

// The Mac's application folders, each with its trailing "/".
inline constexpr std::array<std::string_view, 3> roots = {
    "/Applications/",
    "/System/Applications/",
    "/System/Volumes/Preboot/Cryptexes/App/System/Applications/",
};

// The outermost ".app" bundle holding `executable` when it lies under one of `appRoots` or in a
// user's own Applications folder; nothing otherwise. A pure text test: nothing is read.
std::optional<std::string> appBundle(std::string_view executable,
                                     const std::vector<std::string>& appRoots = {roots.begin(), roots.end()});

// Lower-cased identifiers allowed at `now`: the always-allowed ones, the rules' apps and the
// temporary allowances that end after `now`.
std::unordered_set<std::string> allowed(const LockRules& rules, TimePoint now);

// True when a running app with `bundleID` must close under `rules` at `now`.
bool mustClose(const std::optional<std::string>& bundleID, const LockRules& rules, TimePoint now);
// The same with allowed(rules, now) made once by the caller (a pass over many processes).
bool mustClose(const std::optional<std::string>& bundleID, const LockRules& rules,
               const std::unordered_set<std::string>& allowedIDs);

}  // namespace AppLock

// One installed app as the service sees it.
struct InstalledApp {
    std::string id;    // as the bundle declares it
    std::string name;  // as shown to a parent

    InstalledApp() = default;
    InstalledApp(std::string id, std::string name) : id(std::move(id)), name(std::move(name)) {}

    Json toJson() const;
    static InstalledApp fromJson(const Json& object);  // throws DecodeError

    // The apps in the Mac's application folders and the user's own, sorted by name.
    static std::vector<InstalledApp> scan(const std::filesystem::path& home);
    // The same over `systemFolders` (in order) followed by home/Applications.
    static std::vector<InstalledApp> scan(const std::filesystem::path& home,
                                          const std::vector<std::filesystem::path>& systemFolders);

    bool operator==(const InstalledApp&) const = default;
};

}  // namespace qv

template <>
struct std::hash<qv::InstalledApp> {
    std::size_t operator()(const qv::InstalledApp& a) const noexcept {
        std::size_t h = std::hash<std::string>{}(a.id);
        return h ^ (std::hash<std::string>{}(a.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
