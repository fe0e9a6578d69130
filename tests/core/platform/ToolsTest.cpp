#include "core/platform/Tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fakes/FakeTools.hpp"
#include "tests/fakes/TempDir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

class ToolsTest : public ::testing::Test {
protected:
    std::string script(const std::string& name, const std::string& body) {
        auto p = dir.write(name, "#!/bin/sh\n" + body + "\n");
        // Replaces the mode with read, write and execute for the owner only, so the script runs
        // directly by its path through its shebang line.
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    test::TempDir dir;
    ProcessRunner runner{std::chrono::seconds{20}};
};

TEST_F(ToolsTest, ReadsOutputAndErrorTogetherAndJudgesByExitStatus) {
    struct Case {
        std::string body;
        bool ok;
        std::string out;
    };
    // A script killed by a signal fails with no output. cat sees an empty input, so the tool does
    // not read the test's own stdin. The invalid byte \377 must come back as the three-byte
    // replacement sequence.
    const Case cases[] = {
        {"echo one; echo two >&2; echo three", true, "one\ntwo\nthree\n"},
        {"echo failing >&2; exit 3", false, "failing\n"},
        {"kill -TERM $$", false, ""},
        {"cat; echo done", true, "done\n"},  // stdin is empty, not ours
        {"printf 'bad \\377 byte'", true, "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        auto r = runner.run(script("tool", c.body), {});
        EXPECT_EQ(r.ok, c.ok) << c.body;
        EXPECT_EQ(r.out, c.out) << c.body;
    }
}

TEST_F(ToolsTest, PassesArgumentsAsTheyAreWithoutAShell) {
    auto tool = script("args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
    auto marker = dir / "pwned";
    // Each argument would change meaning under a shell: a space, a command substitution that would
    // create the marker, a glob, a separator, and an empty string. Matching bracketed lines and an
    // absent marker show that none of them was interpreted.
    std::vector<std::string> args = {"Wi-Fi", "a b", "$(touch " + marker.string() + ")", "*",
                                     ";", ""};
    auto r = runner.run(tool, args);
    ASSERT_TRUE(r.ok);
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ToolsTest, AToolThatCannotStartFailsWithTheReason) {
    auto r = runner.run((dir / "missing").string(), {"x"});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.out.find("No such file"), std::string::npos) << r.out;

    auto plain = dir.write("plain", "not a program");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    // Root may run anything with an x bit; this file has none.
    EXPECT_FALSE(runner.run(plain.string(), {}).ok);
}

TEST_F(ToolsTest, AHungToolIsKilledAfterTheTimeOut) {
    ProcessRunner quick{std::chrono::milliseconds{300}};
    // exec leaves sleep holding the output open for 60 s. Finishing in under 10 s shows the 300 ms
    // timeout ended it, and the line written before the hang is still returned.
    auto tool = script("hang", "echo started; exec /bin/sleep 60");
    auto started = std::chrono::steady_clock::now();
    auto r = quick.run(tool, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{10});
}

TEST_F(ToolsTest, OutputIsCapped) {
    // The second argument caps the collected output at 1000 bytes. The tool still exits normally,
    // so ok stays true and only the first 1000 of its 100000 bytes are kept.
    ProcessRunner capped{std::chrono::seconds{20}, 1000};
    auto r = capped.run(script("big", "head -c 100000 /dev/zero | tr '\\0' x"), {});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, std::string(1000, 'x'));
}

TEST(ToolPathsTest, DefaultsAreTheMacsAndStandInsKeepTheirNames) {
    ToolPaths mac;
    EXPECT_EQ(mac.networksetup, "/usr/sbin/networksetup");
    EXPECT_EQ(mac.launchctl, "/bin/launchctl");
    EXPECT_EQ(mac.ifconfig, "/sbin/ifconfig");
    EXPECT_EQ(mac.dscacheutil, "/usr/bin/dscacheutil");
    EXPECT_EQ(mac.killall, "/usr/bin/killall");
    auto in = ToolPaths::in("/tmp/tools");
    EXPECT_EQ(in.networksetup, "/tmp/tools/networksetup");
    EXPECT_EQ(in.killall, "/tmp/tools/killall");
}

TEST(FakeToolsTest, NetworkServicesKeepTheirServers) {
    test::FakeTools tools;
    ToolPaths p;
    // The disabled service is listed with a leading asterisk. Setting Empty leaves Wi-Fi with no
    // servers, and asking about a service that was never set fails.
    tools.setServices({{"Wi-Fi", true, {"192.168.1.1"}}, {"Bluetooth PAN", false, {}}});
    EXPECT_EQ(tools.run(p.networksetup, {"-listallnetworkservices"}).out,
              "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n");
    EXPECT_TRUE(tools.run(p.networksetup, {"-setdnsservers", "Wi-Fi", "Empty"}).ok);
    EXPECT_EQ(tools.run(p.networksetup, {"-getdnsservers", "Wi-Fi"}).out,
              "There aren't any DNS Servers set on Wi-Fi.\n");
    EXPECT_FALSE(tools.run(p.networksetup, {"-getdnsservers", "Ethernet"}).ok);
    EXPECT_EQ(tools.calls().size(), 4u);
}

}  // namespace
}  // namespace qv
