#pragma once

// The running app's identity, the service's update answer and the check of a signed program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/Wire.hpp"

namespace qv {

namespace bundle {
struct Info;
}

// Who is talking to the service: sent in every check-in, decodable as well.
struct AppInfo {
    std::string version = "dev";
    std::int64_t build = 0;  // 0 marks a developer build
    std::string platform = "mac";

    // Never fails: a missing or unusable value gives "dev" and 0.
    static AppInfo of(const bundle::Info& info);
    // The bundle at `bundlePath` (its Contents/Info.plist); an unreadable bundle gives "dev", 0.
    static AppInfo of(const std::filesystem::path& bundlePath);

    // CFBundleVersion as a build number: an optional sign and digits only, fitting int64, and
    // at least 200000000000; anything else is 0.
    static std::int64_t parseBuild(std::string_view text);

    // A build that updates itself has a build number and a public update key in its bundle.
    bool updatesItself(bool bundleHasUpdateKey) const { return build >= 1 && bundleHasUpdateKey; }
    // The menu's version line.
    std::string versionLine(bool bundleHasUpdateKey) const;

    // All three keys, always.
    Json toJson() const;
    static AppInfo fromJson(const Json& object);   // throws DecodeError
    static AppInfo decode(std::string_view body);  // throws DecodeError

    bool operator==(const AppInfo&) const = default;
};

// The update the service offers.
struct UpdateOffer {
    std::string version;
    std::int64_t build = 0;

    static UpdateOffer fromJson(const Json& object);  // throws DecodeError

    bool operator==(const UpdateOffer&) const = default;
};

// The reply to the update question: the channel to follow and, when there is one, an offer.
struct UpdateAnswer {
    std::string channel;
    std::optional<UpdateOffer> update;

    static UpdateAnswer fromJson(const Json& object);   // throws DecodeError
    static UpdateAnswer decode(std::string_view body);  // throws DecodeError

    bool operator==(const UpdateAnswer&) const = default;
};

// Ed25519 check of a program's bytes (read by the caller) against a base64 signature and a
// base64 raw 32-byte public key, both trimmed of white space at their ends.
struct SignedBinary {
    // Every failure (bad base64, wrong length, no valid key, no match) gives false; never throws.
    static bool verified(std::string_view bytes, std::string_view signature,
                         std::string_view publicKey);
};

}  // namespace qv
