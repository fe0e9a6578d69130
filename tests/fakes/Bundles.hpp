#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// One Info.plist entry: the key and its value as XML ("<string>x</string>", "<true/>").
using PlistEntry = std::pair<std::string, std::string>;

inline std::string plistString(const std::string& text) { return "<string>" + text + "</string>"; }

// An XML Info.plist with the given entries.
inline std::string infoPlist(const std::vector<PlistEntry>& entries) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) out += "\t<key>" + key + "</key>" + value + "\n";
    return out + "</dict>\n</plist>\n";
}

// Makes `bundle` (an .app folder) with Contents/Info.plist holding `entries`.
inline void makeBundle(const std::filesystem::path& bundle,
                       const std::vector<PlistEntry>& entries) {
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc)
        << infoPlist(entries);
}

// An app bundle with an identifier and a name, as the installed-apps scan finds it.
inline void makeApp(const std::filesystem::path& bundle, const std::string& id,
                    const std::string& name) {
    makeBundle(bundle, {{"CFBundleIdentifier", plistString(id)}, {"CFBundleName", plistString(name)}});
}

}  // namespace qv::test
