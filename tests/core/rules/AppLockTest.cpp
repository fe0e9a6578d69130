/*
 * Tests the app lock. It covers InstalledApp's JSON form and its scan of application folders, and
 * AppLock::appBundle, which maps an executable path to the bundle that holds it. It also covers
 * AppLock::mustClose and allowed, which decide from LockRules and the time whether an app id may
 * keep running. An id, compared without regard to case, is spared when it is in the always-allowed
 * list, in the rules' apps, or in a temporary allowance that has not ended. The scan test builds
 * fake bundles with Info.plist files in a temp folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/rules/AppLock.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;

TEST(InstalledApp, JsonKeepsBothFieldsAndRequiresThem) {
    InstalledApp a("org.Example.Pad", "Pad");
    EXPECT_EQ(a.toJson(), Json::parse(R"({"id":"org.Example.Pad","name":"Pad"})"));
    // Extra keys are ignored when decoding.
    EXPECT_EQ(InstalledApp::fromJson(Json::parse(R"({"id":"org.Example.Pad","name":"Pad","x":1})")), a);
    // An empty name is still a string and decodes as it is.
    EXPECT_EQ(InstalledApp::fromJson(Json::parse(R"({"id":"i","name":""})")), InstalledApp("i", ""));
    // A missing key, a null, or a value of the wrong type each throws DecodeError.
    for (const char* bad : {R"({"id":"i"})", R"({"name":"n"})", R"({"id":"i","name":null})", R"({"id":1,"name":"n"})"})
        EXPECT_THROW(InstalledApp::fromJson(Json::parse(bad)), DecodeError) << bad;
    // The name takes part in the hash, so these two apps, which differ only by name, hash apart.
    EXPECT_NE(std::hash<InstalledApp>{}(a), std::hash<InstalledApp>{}(InstalledApp("org.Example.Pad", "Pad2")));
}

using namespace std::chrono;
using qv::test::TempDir;

namespace {

// A "now" on a whole second, so that allowances one second either side of it, and one with a 250
// ms fraction, can be placed around it.
const TimePoint kNow = sys_days{2026y / December / 15} + 10h + 17min + 4s;

// Varies locked, app_lock, the apps list and the temporary app allowances; every other field is a
// fixed value.
LockRules appRules(bool locked, std::optional<bool> appLock, std::optional<std::vector<std::string>> apps = {},
                   std::optional<std::vector<AssistantApp>> temporary = {}) {
    return LockRules{locked, std::nullopt, "w", {}, {}, {}, 30, "1", appLock, std::move(apps), std::move(temporary)};
}

}  // namespace

// In these cases the bundle is the outermost folder ending in .app, with exactly that case, that
// lies under a folder named exactly Applications and holds the executable below it. Paths under
// Downloads, mounted volumes or AppTranslocation give nothing. So do the bundle path itself, a
// loose tool and an empty string.
TEST(AppLockPolicy, BundleOfAnExecutable) {
    struct Case {
        std::string executable;
        std::optional<std::string> bundle;
    } cases[] = {
        {"/Applications/Game.app/Contents/MacOS/Game", "/Applications/Game.app"},
        {"/System/Applications/Chess.app/Contents/MacOS/Chess", "/System/Applications/Chess.app"},
        {"/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app/Contents/MacOS/Safari",
         "/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app"},
        {"/Users/alice/Applications/Game.app/Contents/MacOS/Game", "/Users/alice/Applications/Game.app"},
        {"/Users/alice/Desktop/Applications/Game.app/Contents/MacOS/Game",
         "/Users/alice/Desktop/Applications/Game.app"},
        {"/Applications/Editor.app/Contents/Frameworks/Engine.framework/Versions/A/Renderer.app/Contents/MacOS/Renderer",
         "/Applications/Editor.app"},
        {"/Applications/Games/Big.app/Contents/MacOS/Big", "/Applications/Games/Big.app"},
        {"/Users/alice/Downloads/Game.app/Contents/MacOS/Game", std::nullopt},
        {"/Volumes/Stick/Game.app/Contents/MacOS/Game", std::nullopt},
        {"/private/var/folders/xy/T/AppTranslocation/1/d/Game.app/Contents/MacOS/Game", std::nullopt},
        {"/applications/Game.app/Contents/MacOS/Game", std::nullopt},
        {"/Applications/tool", std::nullopt},
        {"/Applications/Game.APP/Contents/MacOS/Game", std::nullopt},
        {"/Applications/Game.app", std::nullopt},
        {"/usr/bin/python3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AppLock::appBundle(c.executable), c.bundle) << c.executable;
}

TEST(AppLockPolicy, MustCloseTable) {
    // The allowances end one second after now, exactly at now, one second before now, at an
    // unreadable time, and 250 ms after now. The first id has upper-case letters to show that
    // matching ignores case.
    const std::vector<AssistantApp> temporary = {
        {"Org.Example.Soon", wire::formatTime(kNow + 1s)},
        {"org.example.now", wire::formatTime(kNow)},
        {"org.example.past", wire::formatTime(kNow - 1s)},
        {"org.example.bad", "whenever"},
        {"org.example.frac", "2026-12-15T10:17:04.250Z"},
    };
    const auto locked =
        appRules(true, true, std::vector<std::string>{"Org.Example.Game", "org.\xC3\xA9" "cole.Pad"}, temporary);
    // Nothing closes unless locked and app_lock are both true, and a missing or empty id never
    // closes. Always-allowed ids must match whole, apart from case, so a suffix or a leading space
    // closes. An allowance ending exactly at now has ended, one ending a second later has not, and
    // an until that cannot be parsed counts as ended.
    struct Case {
        std::optional<std::string> id;
        LockRules rules;
        bool close;
    } cases[] = {
        {"org.other.game", locked, true},
        {"org.other.game", appRules(true, std::nullopt), false},
        {"org.other.game", appRules(true, false), false},
        {"org.other.game", appRules(false, true), false},
        {std::nullopt, locked, false},
        {"", locked, false},
        {"com.apple.preview", locked, false},
        {"COM.APPLE.PREVIEW", locked, false},
        {"com.apple.Preview.extra", locked, true},
        {" com.apple.Preview", locked, true},
        {"com.quorvane.mac", locked, false},
        {"org.example.game", locked, false},
        {"ORG.\xC3\x89" "COLE.PAD", locked, false},  // lower-casing is not only ASCII
        {"org.example.soon", locked, false},
        {"org.example.now", locked, true},
        {"org.example.past", locked, true},
        {"org.example.bad", locked, true},
        {"org.example.frac", locked, false},
        {"org.example.game", appRules(true, true), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppLock::mustClose(c.id, c.rules, kNow), c.close) << c.id.value_or("<none>");
    // A quarter second later the allowance with a fraction has ended.
    EXPECT_TRUE(AppLock::mustClose("org.example.frac", locked, kNow + 250ms));
}

TEST(AppLockPolicy, AllowedSetIsLowerCase) {
    auto allowed = AppLock::allowed(appRules(true, true, std::vector<std::string>{"Org.Example.Game"},
                                             std::vector<AssistantApp>{{"A.B", wire::formatTime(kNow + 1h)}}),
                                    kNow);
    // The set holds the 13 always-allowed ids plus one each from apps and the open allowance, so
    // neither added id repeats a fixed one.
    EXPECT_EQ(allowed.size(), AppLock::alwaysAllowed().size() + 2);
    for (const auto& id : {"com.apple.preview", "com.microsoft.vscode", "org.example.game", "a.b"})
        EXPECT_TRUE(allowed.contains(id)) << id;
    EXPECT_EQ(AppLock::alwaysAllowed().front(), "com.quorvane.mac");
    EXPECT_EQ(AppLock::alwaysAllowed().size(), 13u);
}

namespace {

// Wraps key lines in a minimal XML property list with one dict.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
           "</dict>\n</plist>\n";
}

// Gives a string value only; the Plain.app case writes an integer value by hand.
std::string key(const std::string& k, const std::string& v) {
    return "<key>" + k + "</key><string>" + v + "</string>\n";
}

void app(const TempDir& dir, const std::string& bundle, const std::string& body) {
    dir.write(bundle + "/Contents/Info.plist", plist(body));
}

}  // namespace

// scan() reads the Applications folder under the home passed in, plus each listed folder, and
// skips folders that are missing. A bundle needs a real folder ending in .app in that case, and an
// Info.plist that is a regular file within a size limit and holds a CFBundleIdentifier string.
// Links at any level and the FIFO are skipped without being opened, so the scan cannot block on
// the FIFO.
TEST(InstalledApps, ScanListsBundlesSafely) {
    TempDir dir;
    const std::string sys = "sys", utils = "utils", home = "home/Applications";
    app(dir, sys + "/Game.app", key("CFBundleIdentifier", "com.example.game") + key("CFBundleDisplayName", "Game Deluxe") +
                                    key("CFBundleName", "Game"));
    app(dir, sys + "/Tool.APP", key("CFBundleIdentifier", "com.example.tool"));
    app(dir, sys + "/.Hidden.app", key("CFBundleIdentifier", "com.example.hidden") + key("CFBundleName", "hidden"));
    app(dir, sys + "/NoId.app", key("CFBundleName", "No Id"));
    app(dir, sys + "/Plain.app", key("CFBundleIdentifier", "org.plain") + "<key>CFBundleDisplayName</key><integer>5</integer>\n");
    app(dir, sys + "/Empty.app", key("CFBundleIdentifier", "org.empty") + key("CFBundleDisplayName", ""));
    app(dir, sys + "/Nested.app/Contents/Applications/Inner.app", key("CFBundleIdentifier", "org.inner"));
    dir.write(sys + "/File.app", "not a folder");
    std::filesystem::create_directories(dir / (sys + "/Bare.app"));
    // Links and odd files in bundles users can change are skipped, never followed or read.
    app(dir, "elsewhere/Real.app", key("CFBundleIdentifier", "org.linked"));
    std::filesystem::create_directory_symlink(dir / "elsewhere/Real.app", dir / (sys + "/Link.app"));
    std::filesystem::create_directories(dir / (sys + "/LinkedContents.app"));
    std::filesystem::create_directory_symlink(dir / "elsewhere/Real.app/Contents", dir / (sys + "/LinkedContents.app/Contents"));
    std::filesystem::create_directories(dir / (sys + "/LinkedPlist.app/Contents"));
    std::filesystem::create_symlink(dir / "elsewhere/Real.app/Contents/Info.plist",
                                    dir / (sys + "/LinkedPlist.app/Contents/Info.plist"));
    std::filesystem::create_directories(dir / (sys + "/Fifo.app/Contents"));
    ASSERT_EQ(::mkfifo((dir / (sys + "/Fifo.app/Contents/Info.plist")).c_str(), 0644), 0);
    // 2 << 20 bytes of filler inside an XML comment make this Info.plist too large, so the bundle
    // is left out.
    app(dir, sys + "/Big.app", key("CFBundleIdentifier", "org.big") + "<!--" + std::string(2 << 20, 'x') + "-->\n");

    app(dir, utils + "/Zed.app", key("CFBundleIdentifier", "com.example.zed") + key("CFBundleName", "zed"));
    app(dir, home + "/Game.app", key("CFBundleIdentifier", "com.example.game") + key("CFBundleName", "Home Game"));
    // This id differs from com.example.game only in case, and the two are kept as separate
    // entries.
    app(dir, home + "/Mine.app", key("CFBundleIdentifier", "COM.example.game") + key("CFBundleDisplayName", "apple"));

    auto apps = InstalledApp::scan(dir / "home", {dir / sys, dir / "missing", dir / utils});
    // The name comes from CFBundleDisplayName, then CFBundleName, then the folder name without
    // .app when neither gives a string, as for Plain; an empty display name is kept. The home copy
    // of com.example.game is dropped in favour of the one from sys, and Inner.app, inside another
    // bundle, is not listed. The list is sorted by name regardless of case: "", apple, Game
    // Deluxe, hidden, Plain, zed.
    EXPECT_EQ(apps, (std::vector<InstalledApp>{
                        {"org.empty", ""},
                        {"COM.example.game", "apple"},
                        {"com.example.game", "Game Deluxe"},
                        {"com.example.hidden", "hidden"},
                        {"org.plain", "Plain"},
                        {"com.example.zed", "zed"},
                    }));
    // A home with no Applications folder plus only missing folders gives an empty list, not an
    // error.
    EXPECT_TRUE(InstalledApp::scan(dir / "nobody", {dir / "missing"}).empty());
}
