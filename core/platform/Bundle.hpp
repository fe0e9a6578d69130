#pragma once

// The Info.plist values of an app bundle. A bundle folder can be written by its user while root
// reads it, so the file is opened without following links, must be a regular file and is capped.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/Wire.hpp"

namespace qv::bundle {

inline constexpr std::size_t maxInfoBytes = 1 << 20;

// The bundle setting that carries the app's public update key (base64 Ed25519).
inline constexpr std::string_view publicUpdateKey = "QVUpdatePublicKey";

// The top-level dictionary of an Info.plist. Strings, Booleans, integers, reals, arrays and
// dictionaries keep their kind; dates and data are present as null (they are no text).
struct Info {
    Json values = Json::object();

    bool has(std::string_view key) const { return values.contains(key); }
    // The value of `key` when it is a string.
    std::optional<std::string> string(std::string_view key) const;
};

// An XML or binary property list whose top level is a dictionary; nothing otherwise.
std::optional<Info> parse(std::string_view bytes);
// A property list file (no link, regular, at most maxInfoBytes); nothing on any error.
std::optional<Info> readFile(const std::filesystem::path& plist);
// The bundle's Contents/Info.plist; nothing on any error.
std::optional<Info> read(const std::filesystem::path& bundlePath);

}  // namespace qv::bundle
