#include <gtest/gtest.h>

#include <cstdlib>

#include "app/state/AppState.hpp"
#include "tests/fakes/Bundles.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::app {
namespace {

using test::AppWorld;

struct StartCase {
    const char* name;
    bool paired;
    std::string child;
    std::optional<std::string> filter;
    bool launchctlOk;
    std::string status;
    std::string linked, filterField;
    int launchctlCalls;
    const char* lockLine;  // nullptr: none
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class AppStateStart : public testing::TestWithParam<StartCase> {};

TEST_P(AppStateStart, StatusLogAndLockProbe) {
    const auto& c = GetParam();
    AppWorld world;
    test::LogCapture logs;
    if (c.paired) world.pair("http://127.0.0.1:9", c.child, c.filter);
    world.tools->on(world.env().toolPaths.launchctl, [&](const std::vector<std::string>& args) {
        EXPECT_EQ(args, (std::vector<std::string>{"print", "system/com.quorvane.lock"}));
        return ToolResult{c.launchctlOk, ""};
    });
    AppState state(world.env());
    test::drain();

    EXPECT_EQ(state.status, c.status);
    EXPECT_TRUE(state.settingUp);  // never runs from /Applications here
    EXPECT_EQ(state.device.has_value(), c.paired);
    auto started = logs.find("app started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].fields.at("linked"), c.linked);
    EXPECT_EQ(started[0].fields.at("filter"), c.filterField);
    EXPECT_EQ(static_cast<int>(world.tools->calls().size()), c.launchctlCalls);
    if (c.lockLine) {
        auto line = logs.find(c.lockLine);
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].level, c.launchctlOk ? Level::info : Level::error);
        EXPECT_EQ(line[0].fields.at("step"), "lock");
    } else {
        EXPECT_TRUE(logs.find("lock service: loaded").empty());
        EXPECT_TRUE(logs.find("lock service: not loaded").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppStateStart,
    testing::Values(
        StartCase{"unpaired", false, "", {}, true, "Not linked", "no", "nextdns", 0, nullptr},
        StartCase{"nobody", true, "", {}, true, "Not assigned to anyone yet", "yes", "nextdns", 0,
                  nullptr},
        StartCase{"sam", true, "Sam", std::string("nextdns"), true, "Sam\u2019s Mac", "yes",
                  "nextdns", 0, nullptr},
        StartCase{"localLoaded", true, "Sam", std::string("local"), true, "Sam\u2019s Mac", "yes",
                  "local", 1, "lock service: loaded"},
        StartCase{"localMissing", true, "Sam", std::string("local"), false, "Sam\u2019s Mac",
                  "yes", "local", 1, "lock service: not loaded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppState, InstalledOnlyFromApplicationsWithADevice) {
    AppWorld world;
    auto env = world.env();
    env.runningBundle = env.system.installedApp() / "Contents" / "..";  // standardized first
    {
        AppState state(env);
        EXPECT_FALSE(state.installed());  // no device yet
        EXPECT_TRUE(state.settingUp);
    }
    world.pair("http://127.0.0.1:9");
    AppState state(env);
    EXPECT_TRUE(state.installed());
    EXPECT_FALSE(state.settingUp);
}

TEST(AppState, VersionLine) {
    AppWorld world;
    auto env = world.env();
    EXPECT_EQ(AppState(env).version(), "Version dev (developer build: doesn\u2019t update itself)");

    test::makeBundle(world.dir / "b.app", {{"CFBundleShortVersionString", test::plistString("2.4")},
                                           {"CFBundleVersion", test::plistString("202612160001")}});
    env.bundleInfo = bundle::read(world.dir / "b.app");
    EXPECT_EQ(AppState(env).version(), "Version 2.4 (developer build: doesn\u2019t update itself)");

    test::makeBundle(world.dir / "c.app", {{"CFBundleShortVersionString", test::plistString("2.4")},
                                           {"CFBundleVersion", test::plistString("202612160001")},
                                           {"QVUpdatePublicKey", test::plistString("k")}});
    env.bundleInfo = bundle::read(world.dir / "c.app");
    EXPECT_EQ(AppState(env).version(), "Version 2.4");
}

TEST(AppState, ServerFromTheEnvironmentEvenWhenEmpty) {
    ::setenv("QV_SERVER", "", 1);
    EXPECT_EQ(AppEnv::standard().server, "");
    ::setenv("QV_SERVER", "http://127.0.0.1:5", 1);
    EXPECT_EQ(AppEnv::standard().server, "http://127.0.0.1:5");
    ::unsetenv("QV_SERVER");
    EXPECT_EQ(AppEnv::standard().server, std::string(Api::defaultServer));
}

TEST(AppState, CheckAgainNowWithAndWithoutTheSharedFolder) {
    AppWorld world;
    test::LogCapture logs;
    AppState state(world.env());

    state.checkAgainNow();  // no shared folder: the daemon can't be asked
    ASSERT_TRUE(test::waitUntil([&] { return world.notifier->notes().size() == 1; }));
    EXPECT_EQ(world.notifier->notes()[0],
              (test::RecordingNotifier::Note{"Checking again",
                                             "Couldn\u2019t reach the lock on this Mac. Ask a "
                                             "parent to set Quorvane up again."}));
    auto asked = logs.find("lock: check again now asked");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].level, Level::warning);
    EXPECT_EQ(asked[0].fields.at("asked"), "no");

    std::filesystem::create_directories(world.env().system.sharedDir());
    state.checkAgainNow();
    ASSERT_TRUE(test::waitUntil([&] { return world.notifier->notes().size() == 2; }));
    EXPECT_EQ(world.notifier->notes()[1].body,
              "Quorvane is reading its settings again; it changes within a few seconds if it "
              "should.");
    EXPECT_TRUE(std::filesystem::exists(world.env().system.sharedDir() / "check-now"));
    asked = logs.find("lock: check again now asked");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].level, Level::info);
    EXPECT_EQ(asked[1].fields.at("asked"), "yes");
}

}  // namespace
}  // namespace qv::app
