// The installer's machinery: quoting, the tool runner, launchd agents and daemons, the road to
// root.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "app/install/Installer.hpp"
#include "core/platform/Bundle.hpp"
#include "tests/fakes/app/InstallFakes.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::InstallWorld;

using test::readFile;

bool emptyFolder(const fs::path& path) {
    return fs::is_empty(path);
}

TEST(ShellQuoted, WrapsEveryValueAsOneWord) {
    struct Case {
        std::string value, quoted;
    } cases[] = {
        {"Kid's Mac", "'Kid'\\''s Mac'"},
        {"", "''"},
        {"/Library/Application Support/Quorvane", "'/Library/Application Support/Quorvane'"},
        {"$(reboot) `x` \"y\" \\z", "'$(reboot) `x` \"y\" \\z'"},
        {"''", "''\\'''\\'''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shellQuoted(c.value), c.quoted) << c.value;
        // The shell reads it back as the value itself.
        ToolResult echoed =
            ProcessRunner().run("/bin/sh", {"-c", "printf '%s' " + shellQuoted(c.value)});
        EXPECT_EQ(echoed.out, c.value);
    }
    EXPECT_THROW(shellQuoted(std::string("a\0b", 3)), SetupError);
}

TEST(InstallerShell, ReturnsTheWholeOutputOrTheToolsError) {
    InstallWorld w;
    Installer installer(w.env());
    w.standIn("chatty",
              "i=0; while [ $i -lt 2000 ]; do echo 'line of forty characters, more or less..'; "
              "i=$((i+1)); done");
    w.standIn("quiet", "exit 3");
    w.standIn("grumpy", "echo; echo '  it broke  '; echo; exit 1");

    std::string out = installer.shell((w.tools() / "chatty").string(), {});
    EXPECT_EQ(out.size(), 2000u * 41);

    auto message = [&](const std::string& tool) {
        try {
            installer.shell((w.tools() / tool).string(), {"a b"});
        } catch (const SetupError& e) {
            return e.message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(message("quiet"), "quiet failed: ");
    EXPECT_EQ(message("grumpy"), "grumpy failed: it broke");
    EXPECT_NE(message("missing").find("missing failed: "), std::string::npos);
    EXPECT_EQ(w.callsOf("quiet"), std::vector<std::string>{"quiet [a b]"});
}

struct Launchd : testing::Test {
    InstallWorld w;
    std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
    std::string launchctl = w.env().paths.launchctl;
    Installer installer{w.env(tools)};

    // launchctl that knows `jobs` and refuses `failures` bootstraps first.
    void launchd(int failures, bool jobStays = false) {
        auto loaded = std::make_shared<bool>(false);
        auto left = std::make_shared<int>(failures);
        tools->on(launchctl, [=](const std::vector<std::string>& args) -> ToolResult {
            if (args[0] == "bootout") {
                if (!jobStays) *loaded = false;
                return {true, ""};
            }
            if (args[0] == "print")
                return *loaded ? ToolResult{true, "state = running"}
                               : ToolResult{false, "Could not find service", 113};
            if (args[0] == "bootstrap") {
                if (*left > 0) {
                    --*left;
                    return {false, "Bootstrap failed: 5: Input/output error\n", 5};
                }
                *loaded = true;
                return {true, ""};
            }
            return {false, "?"};
        });
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        std::ifstream in(w.root() / "quorvane.log");
        for (std::string line; std::getline(in, line);)
            if (line.find("WARN ") != std::string::npos)
                out.push_back(line.substr(line.find("WARN ")));
        return out;
    }
};

TEST_F(Launchd, UnloadingAJobThatIsNotLoadedReturnsAtOnce) {
    launchd(0);
    installer.unload("com.quorvane.printer");
    EXPECT_EQ(tools->callsTo(launchctl),
              (std::vector<std::vector<std::string>>{{"bootout", "gui/501/com.quorvane.printer"},
                                                     {"print", "gui/501/com.quorvane.printer"}}));
    EXPECT_EQ(w.waited(), std::chrono::nanoseconds{0});
}

TEST_F(Launchd, AJobThatNeverGoesIsPolledFortyTimes) {
    launchd(0, true);
    installer.load("com.quorvane.printer");  // loaded now, and bootout does nothing
    tools->clearCalls();
    w.clock->advance(-w.waited());
    installer.unload("com.quorvane.printer");
    auto calls = tools->callsTo(launchctl);
    ASSERT_EQ(calls.size(), 41u);
    EXPECT_EQ(calls[40], (std::vector<std::string>{"print", "gui/501/com.quorvane.printer"}));
    EXPECT_EQ(w.waited(), std::chrono::seconds{10});
}

TEST_F(Launchd, FourRefusedBootstrapsGiveThreeWarningsThenTheError) {
    launchd(4);
    try {
        installer.load("com.quorvane.printer");
        FAIL() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.message(), "launchctl failed: Bootstrap failed: 5: Input/output error");
    }
    auto w3 = warnings();
    ASSERT_EQ(w3.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(w3[i], "WARN setup: launchd didn't take com.quorvane.printer yet; trying again");
    int bootstraps = 0;
    for (const auto& c : tools->callsTo(launchctl)) {
        if (c[0] != "bootstrap") continue;
        ++bootstraps;
        EXPECT_EQ(c, (std::vector<std::string>{
                         "bootstrap", "gui/501",
                         (w.home() / "Library/LaunchAgents/com.quorvane.printer.plist").string()}));
    }
    EXPECT_EQ(bootstraps, 4);
    // One unload before the first attempt and one after each of the three refusals.
    int bootouts = 0;
    for (const auto& c : tools->callsTo(launchctl)) bootouts += c[0] == "bootout";
    EXPECT_EQ(bootouts, 4);
    EXPECT_EQ(w.waited(), std::chrono::seconds{3});
}

TEST_F(Launchd, ALateBootstrapSucceedsAfterItsWarnings) {
    launchd(2);
    installer.load("com.quorvane.printer");
    EXPECT_EQ(warnings().size(), 2u);
}

Json plistOf(const fs::path& file) {
    auto info = bundle::readFile(file);
    EXPECT_TRUE(info.has_value()) << file;
    return info ? info->values : Json();
}

TEST(LaunchdFiles, AgentsAndDaemonsCarryExactlyTheirKeys) {
    InstallWorld w;
    Installer installer(w.env());
    installer.writeAgent("com.quorvane.printer", {"/data/printer/IppPrinter"}, "/data/printer",
                         true, "/data/printer.log");
    installer.writeLoginAgent();
    Installer::writeDaemon("com.quorvane.dns", {"/d/dnscrypt-proxy", "-config", "/d/x.toml"}, "/d",
                           w.temp());

    const fs::path agents = w.home() / "Library/LaunchAgents";
    EXPECT_EQ(plistOf(agents / "com.quorvane.printer.plist"),
              (Json{{"Label", "com.quorvane.printer"},
                    {"ProgramArguments", {"/data/printer/IppPrinter"}},
                    {"RunAtLoad", true},
                    {"KeepAlive", true},
                    {"LimitLoadToSessionType", "Aqua"},
                    {"ProcessType", "Interactive"},
                    {"WorkingDirectory", "/data/printer"},
                    {"StandardOutPath", "/data/printer.log"},
                    {"StandardErrorPath", "/data/printer.log"}}));
    EXPECT_EQ(plistOf(agents / "com.quorvane.app.plist"),
              (Json{{"Label", "com.quorvane.app"},
                    {"ProgramArguments",
                     {(w.sys() / "Applications/Quorvane.app/Contents/MacOS/Quorvane").string()}},
                    {"RunAtLoad", true},
                    {"KeepAlive", false},
                    {"LimitLoadToSessionType", "Aqua"},
                    {"ProcessType", "Interactive"}}));
    EXPECT_EQ(plistOf(w.temp() / "com.quorvane.dns.plist"),
              (Json{{"Label", "com.quorvane.dns"},
                    {"ProgramArguments", {"/d/dnscrypt-proxy", "-config", "/d/x.toml"}},
                    {"WorkingDirectory", "/d"},
                    {"RunAtLoad", true},
                    {"KeepAlive", true},
                    {"StandardOutPath", "/d/com.quorvane.dns.log"},
                    {"StandardErrorPath", "/d/com.quorvane.dns.log"}}));
    EXPECT_EQ(readFile(agents / "com.quorvane.app.plist").rfind("<?xml", 0), 0u);
    // The daemon's folder is made by the root script, never here.
    EXPECT_ANY_THROW(Installer::writeDaemon("com.quorvane.lock", {"/x"}, "/d", w.dir / "nowhere"));
}

TEST(AsAdministrator, RunsTheScriptAsRootAndNeverLeavesItBehind) {
    InstallWorld w;
    auto env = w.env();
    Installer root(env);
    // The text itself reaches root's shell, on its standard input: no file, nothing on argv.
    root.asAdministrator("echo \"ran as $(id -u) with $#\" > '" + (w.dir / "out").string() + "'",
                         "Why");
    EXPECT_EQ(readFile(w.dir / "out"), "ran as " + std::to_string(::geteuid()) + " with 0\n");
    EXPECT_TRUE(emptyFolder(w.temp()));
    // A tool that reads its input gets nothing of the script, and the lines after it still run.
    root.asAdministrator("cat > '" + (w.dir / "read").string() + "'\necho after > '" +
                             (w.dir / "out").string() + "'",
                         "Why");
    EXPECT_EQ(readFile(w.dir / "read"), "");
    EXPECT_EQ(readFile(w.dir / "out"), "after\n");

    struct Case {
        std::string pkexec;  // the prompt program's body; empty: there is none
        std::string error;
    } cases[] = {
        {"exit 126", std::string(Installer::cancelledText)},
        {"echo 'Error executing command as another user: Not authorized' >&2; exit 127",
         "Error executing command as another user: Not authorized"},
        {"exec /bin/sh \"$@\"", ""},  // approved: the script runs
        {"", "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto user = env;
        if (!c.pkexec.empty())
            w.standIn("pkexec", c.pkexec);
        else
            fs::remove(w.tools() / "pkexec");
        user.admin = std::make_shared<SystemAdminPrompt>(std::make_shared<ProcessRunner>(),
                                                         user.paths, false);
        std::string error;
        try {
            Installer(user).asAdministrator("exit 0", "Why");
        } catch (const SetupError& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error) << c.pkexec;
        EXPECT_TRUE(emptyFolder(w.temp()));
    }
    auto calls = w.callsOf("pkexec");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "pkexec [" + w.tools().string() + "/sh] [-s]");

    // A failing script reports what it said; no prompt at all is an error too.
    try {
        root.asAdministrator("echo 'cp: cannot stat x' >&2; exit 1", "Why");
        ADD_FAILURE();
    } catch (const SetupError& e) {
        EXPECT_EQ(e.message(), "cp: cannot stat x");
    }
    env.admin = nullptr;
    EXPECT_THROW(Installer(env).asAdministrator("exit 0", "Why"), SetupError);
    EXPECT_TRUE(emptyFolder(w.temp()));
}

TEST(AsAdministrator, NoScriptFileExistsWhileThePromptIsOpen) {
    InstallWorld w;
    auto env = w.env();
    auto prompt = std::make_shared<test::FakeAdminPrompt>();
    bool nothingToRewrite = false;
    prompt->onRun = [&] { nothingToRewrite = emptyFolder(w.temp()); };
    env.admin = prompt;
    Installer(env).asAdministrator("line 1\nline 2",
                                   "Quorvane is removing its printer and its filter.");
    ASSERT_EQ(prompt->seen().size(), 1u);
    EXPECT_EQ(prompt->seen()[0].script, "line 1\nline 2");
    EXPECT_EQ(prompt->seen()[0].prompt, "Quorvane is removing its printer and its filter.");
    EXPECT_TRUE(nothingToRewrite);
    // Text that can't reach a shell whole never goes to the prompt.
    EXPECT_THROW(Installer(env).asAdministrator(std::string("a\0b", 3), "Why"), SetupError);
    EXPECT_EQ(prompt->seen().size(), 1u);
}

}  // namespace
}  // namespace qv::app
