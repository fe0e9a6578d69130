/*
 * Checks how bundle reads a bundle's Contents/Info.plist, in XML or binary form, into a JSON-like
 * value map. It also checks how AppInfo::of builds the short version, the numeric build and the
 * "mac" platform from that map. bundle::read takes the .app path, readFile a plist path, and parse
 * raw bytes. Fixtures live in a TempDir and show that only a regular, size-capped file holding a
 * dictionary with sound keys is accepted. On refusal, AppInfo::of gives a default AppInfo instead
 * of failing.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/platform/Bundle.hpp"
#include "core/service/AppInfo.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using qv::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Relative to each TempDir, so the bundle root is the .app folder just below it.
const std::string infoPath = "Quorvane.app/Contents/Info.plist";

// Wraps a body in the standard XML plist prolog and root element, so cases differ only in what
// they put inside.
std::string xmlPlist(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
)" + body + "\n</plist>\n";
}

// Covers each plist value kind once: strings, a boolean, a negative integer, a real, a nested dict
// and array, and data. One string holds an &amp; entity that must come back as a plain &.
const std::string sampleXml = xmlPlist(R"(<dict>
  <key>CFBundleShortVersionString</key><string>1.4.2</string>
  <key>CFBundleVersion</key><string>300000000007</string>
  <key>QVUpdatePublicKey</key><string>11qYAYKxCrfVS/7TyWQHOg7hcvPaoiMlrwIaaPcHURo=</string>
  <key>OTEL_EXPORTER_OTLP_HEADERS</key><string>x-key=a&amp;b</string>
  <key>LSUIElement</key><true/>
  <key>Count</key><integer>-5</integer>
  <key>Ratio</key><real>0.5</real>
  <key>Nested</key><dict><key>A</key><array><string>x</string></array></dict>
  <key>Blob</key><data>AAEC</data>
</dict>)");

std::string binaryPlist() {
    // Builds a dictionary through libplist and serialises it with plist_to_bin, so the binary
    // reader is fed bytes the library itself wrote.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("2.0"));
    plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("300000000009"));
    plist_dict_set_item(dict, "LSBackgroundOnly", plist_new_uint(1));
    plist_dict_set_item(dict, "Name", plist_new_string("Qu\xC3\xB6rvane"));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    // The bytes are copied into the string before plist_to_bin_free releases the buffer.
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(dict);
    return out;
}

std::string fromHex(std::string_view hex) {
    std::string out;
    // Reads two hex digits per byte; an odd final digit is dropped because the loop needs a full
    // pair, so "6200e" gives two bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// A binary list of one entry whose key object is `key` (three bytes: marker and two more) and
// whose value is the string "x".
std::string oneKeyBinary(std::string_view keyHex) {
    // Only the key object varies between calls, and keyHex must be six hex digits, the three bytes
    // the comment above allows, as every caller here passes.
    return fromHex(std::string("62706c6973743030d10102") + std::string(keyHex) +
                   "00005178080b100000000000000101000000000000000300000000000000000000000000000012");
}

}  // namespace

TEST(Bundle, ReadsXmlPlist) {
    TempDir dir;
    dir.write(infoPath, sampleXml);
    auto info = bundle::read(dir / "Quorvane.app");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string("CFBundleShortVersionString"), "1.4.2");
    // The &amp; entity is decoded, so the header value comes back with a plain &.
    EXPECT_EQ(info->string("OTEL_EXPORTER_OTLP_HEADERS"), "x-key=a&b");
    EXPECT_TRUE(info->has(bundle::publicUpdateKey));
    EXPECT_FALSE(info->has("OTEL_EXPORTER_OTLP_ENDPOINT"));
    EXPECT_EQ(info->values["LSUIElement"], true);
    EXPECT_EQ(info->values["Count"], -5);
    EXPECT_EQ(info->values["Ratio"], 0.5);
    EXPECT_EQ(info->values["Nested"]["A"][0], "x");
    // Present but no text: neither a string nor missing.
    EXPECT_TRUE(info->has("Blob"));
    // Count is an integer, so it too has no string form.
    EXPECT_EQ(info->string("Blob"), std::nullopt);
    EXPECT_EQ(info->string("Count"), std::nullopt);

    // The build string is read as an integer and the platform is fixed as "mac".
    EXPECT_EQ(AppInfo::of(dir / "Quorvane.app"), (AppInfo{"1.4.2", 300000000007, "mac"}));
}

TEST(Bundle, ReadsBinaryPlist) {
    TempDir dir;
    dir.write(infoPath, binaryPlist());
    auto info = bundle::read(dir / "Quorvane.app");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string("Name"), "Qu\xC3\xB6rvane");
    // An unsigned integer value compares equal to the plain Json number 1.
    EXPECT_EQ(info->values["LSBackgroundOnly"], 1);
    EXPECT_FALSE(info->has(bundle::publicUpdateKey));
    EXPECT_EQ(AppInfo::of(dir / "Quorvane.app"), (AppInfo{"2.0", 300000000009, "mac"}));
}

TEST(Bundle, RefusesWhatIsNotAPlainDictionaryFile) {
    TempDir dir;
    // A valid plist kept outside any bundle, used as the symlink target.
    const fs::path real = dir.write("elsewhere/Info.plist", sampleXml);
    struct Case {
        const char* name;
        void (*make)(const fs::path& info, const fs::path& real);
    } cases[] = {
        {"missing", [](const fs::path&, const fs::path&) {}},
        {"a link to a good plist",
         [](const fs::path& info, const fs::path& real) { fs::create_symlink(real, info); }},
        {"a folder", [](const fs::path& info, const fs::path&) { fs::create_directory(info); }},
        // Opening must not block on a FIFO nobody writes to.
        {"a FIFO",
         [](const fs::path& info, const fs::path&) { ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0); }},
        {"over the size cap",
         [](const fs::path& info, const fs::path&) {
             // The padding alone is maxInfoBytes long, so together with the wrapper the file is
             // over the cap.
             std::string big =
                 xmlPlist("<dict><key>Pad</key><string>" + std::string(bundle::maxInfoBytes, 'a') +
                          "</string></dict>");
             FILE* f = std::fopen(info.c_str(), "wb");
             std::fwrite(big.data(), 1, big.size(), f);
             std::fclose(f);
         }},
        {"top level is an array",
         [](const fs::path& info, const fs::path&) {
             FILE* f = std::fopen(info.c_str(), "wb");
             std::string bytes = xmlPlist("<array><string>x</string></array>");
             std::fwrite(bytes.data(), 1, bytes.size(), f);
             std::fclose(f);
         }},
        {"not a plist",
         [](const fs::path& info, const fs::path&) {
             FILE* f = std::fopen(info.c_str(), "wb");
             std::fputs("CFBundleVersion = 300000000000", f);
             std::fclose(f);
         }},
        {"empty",
         [](const fs::path& info, const fs::path&) {
             FILE* f = std::fopen(info.c_str(), "wb");
             std::fclose(f);
         }},
        {"broken UTF-8 in a string",
         [](const fs::path& info, const fs::path&) {
             FILE* f = std::fopen(info.c_str(), "wb");
             std::string bytes = xmlPlist(
                 "<dict><key>CFBundleShortVersionString</key><string>1.\xFF</string></dict>");
             std::fwrite(bytes.data(), 1, bytes.size(), f);
             std::fclose(f);
         }},
    };
    // Each case gets its own .app folder, so one case's file never shadows another's.
    for (const auto& c : cases) {
        const fs::path app = dir / (std::string(c.name) + ".app");
        fs::create_directories(app / "Contents");
        c.make(app / "Contents" / "Info.plist", real);
        // Every shape is refused by read, and AppInfo::of turns that refusal into a default
        // AppInfo.
        EXPECT_FALSE(bundle::read(app).has_value()) << c.name;
        EXPECT_EQ(AppInfo::of(app), AppInfo{}) << c.name;
    }
    // The file the link pointed to is fine in itself.
    EXPECT_TRUE(bundle::readFile(real).has_value());
}

TEST(Bundle, HostileKeysReadAsUnreadableWithoutAborting) {
    // The library asserts on a key holding a NUL; this one came from a hostile run.
    const std::string crafted = fromHex(
        "62706c6973743030d101026200e900005178080b100000000000000101000000000000000300000000000000000"
        "000000000000012");
    ASSERT_EQ(crafted, oneKeyBinary("6200e9"));  // "\u00e9\u0000" in UTF-16
    // The XML NUL row passes its length, 45, so std::string keeps the embedded \0 and the text
    // after it instead of stopping at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"binary, UTF-16 key with U+0000", crafted},
        {"binary, ASCII key with a NUL", oneKeyBinary("524100")},
        {"binary, key that is not UTF-8", oneKeyBinary("5241e9")},
        {"binary, key with a lone surrogate", oneKeyBinary("61d800")},
        {"binary, string length past the end", oneKeyBinary("6f1040")},
        {"XML, key that is not UTF-8", xmlPlist("<dict><key>A\xE9</key><string>x</string></dict>")},
        {"XML, key with a lone surrogate", xmlPlist("<dict><key>a&#xD800;</key><string>x</string></dict>")},
        {"XML, key with a NUL", xmlPlist(std::string("<dict><key>a\0b</key><string>x</string></dict>", 45))},
    };
    // parse is checked on the raw bytes, and the same bytes are written into a fresh TempDir so
    // the file path through AppInfo::of is checked too. The test only finishes if neither path
    // aborts the process.
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(bundle::parse(bytes).has_value()) << name;
        TempDir dir;
        dir.write(infoPath, bytes);
        EXPECT_EQ(AppInfo::of(dir / "Quorvane.app"), AppInfo{}) << name;
    }
    // The same shapes with sound keys read well.
    auto fine = bundle::parse(oneKeyBinary("6100e9"));  // UTF-16 "é"
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->string("\xC3\xA9"), "x");
    // An ASCII key without a NUL reads back under its plain name.
    fine = bundle::parse(oneKeyBinary("524142"));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->string("AB"), "x");
}
