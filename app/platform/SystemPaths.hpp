#pragma once

// The fixed folders outside the user's data root. Production uses them as they are; tests and
// the sandbox put them under a private prefix, so nothing outside a temp folder is touched.

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::app {

// The Mac's folder for the root pieces, as scripts name it (under the prefix).
inline constexpr std::string_view macSupportDir = "/Library/Application Support/Quorvane";

struct SystemPaths {
    std::filesystem::path prefix;  // empty in production

    // `absolute` (which starts with "/") under the prefix.
    std::filesystem::path at(std::string_view absolute) const {
        return prefix.empty() ? std::filesystem::path(absolute)
                              : std::filesystem::path(prefix.string() + std::string(absolute));
    }

    std::filesystem::path installedApp() const { return at("/Applications/Quorvane.app"); }
    std::filesystem::path supportDir() const { return at(macSupportDir); }
    std::filesystem::path lockDir() const { return supportDir() / "dns"; }
    std::filesystem::path closedFile() const { return lockDir() / "closed.json"; }
    std::filesystem::path sharedDir() const { return at("/Users/Shared/Quorvane"); }

    bool operator==(const SystemPaths&) const = default;
};

}  // namespace qv::app
