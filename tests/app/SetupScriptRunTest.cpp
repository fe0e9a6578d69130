// The root scripts run for real: /bin/sh on a temp root, the Mac's tools replaced by stand-ins
// that log their arguments.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "app/install/Installer.hpp"
#include "core/platform/Bundle.hpp"
#include "core/rules/LockRules.hpp"
#include "tests/fakes/app/InstallFakes.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::InstallWorld;
using Calls = std::vector<std::string>;

using test::readFile;

struct ScriptRun : testing::Test {
    InstallWorld w;
    Installer::Env env = w.env();
    const std::string sys = w.sys().string();
    const std::string support = sys + "/Library/Application Support/Quorvane";
    const std::string dns = support + "/dns";
    const std::string app = sys + "/Applications/Quorvane.app";
    const std::string firefox =
        sys + "/Applications/Firefox.app/Contents/Resources/distribution/policies.json";
    // The exact policies.json the scripts write: DNS over HTTPS off and locked.
    const std::string policy = R"({"policies":{"DNSOverHTTPS":{"Enabled":false,"Locked":true}}})";

    // Only the token varies. Every record asks for the local filter and no NextDNS profile.
    Device device(const std::string& token = "tok-1") const {
        return Device{"https://api.example", token,  "Sam", "Sam's Mac", std::nullopt,
                      "https://web.example", "local"};
    }
    // calls.log is removed first so w.calls() lists only this run's tools. The arguments run in
    // the order program, profile, then the local record.
    void setUp(const std::optional<Device>& local,
               const std::optional<fs::path>& program = std::nullopt,
               const std::optional<std::string>& profile = std::nullopt) {
        fs::remove(w.dir / "calls.log");
        Installer(env).administratorStep(program, profile, local);
    }
    // The calls, root's staging folder named setup-<UUID> whatever its run-time name.
    Calls calls() const {
        // A UUID is 36 characters of uppercase hex and hyphens, so "/setup-" plus the run's UUID
        // becomes "/setup-<UUID>" and the expected lists stay fixed.
        static const std::regex uuid("/setup-[0-9A-F-]{36}");
        Calls out;
        for (const auto& line : w.calls()) out.push_back(std::regex_replace(line, uuid, "/setup-<UUID>"));
        return out;
    }
    // Root's staging folder went however the script ended.
    void noStagingLeft() const {
        // No support folder means nothing was staged. Otherwise no entry may start with "setup-",
        // since rfind at position 0 is a prefix test.
        if (!fs::exists(support)) return;
        for (const auto& e : fs::directory_iterator(support))
            EXPECT_NE(e.path().filename().string().rfind("setup-", 0), 0u) << e.path();
    }
    static mode_t mode(const std::string& path) { return InstallWorld::mode(path); }
};

// Firefox.app is created so the run also writes the Firefox policy. Without it the policy file is
// absent at the check below.
TEST_F(ScriptRun, TheLocalFilterOnAFreshMac) {
    fs::create_directories(w.sys() / "Applications/Firefox.app");
    setUp(device());

    // The daemon's folder, its files and their modes.
    EXPECT_EQ(readFile(dns + "/device.json"), device().encoded());
    // Both files holding the token or the collector's headers are owner-only.
    EXPECT_EQ(mode(dns + "/device.json"), 0600u);
    EXPECT_EQ(mode(dns + "/telemetry.json"), 0600u);
    EXPECT_NE(readFile(dns + "/telemetry.json").find("\"version\":\"2.5\""), std::string::npos);
    EXPECT_EQ(readFile(dns + "/update-key"), w.key.publicKey);
    EXPECT_EQ(mode(dns + "/update-key"), 0644u);
    // The uid of the world's account, 501, as also passed to chown below.
    EXPECT_EQ(readFile(dns + "/student-uid"), "501\n");
    EXPECT_EQ(mode(dns + "/student-uid"), 0644u);
    EXPECT_EQ(readFile(dns + "/dnscrypt-proxy.toml"), ResolverConfig::toml);
    // The starting name lists must equal what ResolverConfig::files makes from this fixed setup
    // rule set at the fake clock's time.
    const auto names = ResolverConfig::files(
        LockRules{false, std::nullopt, "setup", {}, {}, {}, 60, "setup", {}, {}, {}},
        w.clock->now());
    EXPECT_EQ(readFile(dns + "/allowed-names.txt"), names.allowed);
    EXPECT_EQ(readFile(dns + "/blocked-names.txt"), names.blocked);
    EXPECT_EQ(readFile(dns + "/LICENSE"), "ISC licence");
    for (const auto& p : {dns + "/dnscrypt-proxy", support + "/QuorvaneLock", support, dns})
        EXPECT_EQ(mode(p), 0755u) << p;
    // The shared folder is world-writable with the sticky bit set, 01777.
    EXPECT_EQ(mode(sys + "/Users/Shared/Quorvane"), 01777u);
    for (const char* label : {"com.quorvane.dns", "com.quorvane.lock"}) {
        // Each daemon logs into the dns folder under its own label, for example
        // dns/com.quorvane.dns.log.
        const std::string plist = sys + "/Library/LaunchDaemons/" + label + ".plist";
        EXPECT_EQ(mode(plist), 0644u);
        auto info = bundle::readFile(plist);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->values["StandardOutPath"], dns + "/" + label + ".log");
    }
    // Browsers, the app copy, the printer description; nothing left in the temporary folder.
    EXPECT_EQ(readFile(firefox), policy);
    EXPECT_TRUE(fs::exists(support + "/firefox-policy"));
    EXPECT_TRUE(fs::exists(app + "/Contents/MacOS/QuorvaneLock"));
    EXPECT_EQ(readFile(w.root() / "Quorvane.ppd"), Installer::printerDescription());
    // Both the user-side temp folder and root's staging folder must be gone after a successful
    // run.
    EXPECT_TRUE(fs::is_empty(w.temp()));
    noStagingLeft();

    const std::string staging = support + "/setup-<UUID>";
    const std::string toml = dns + "/dnscrypt-proxy.toml";
    // The exact order. First the lock program's signature and the proxy's digest are checked,
    // before anything changes. The printer is removed and re-added, and both daemons are booted
    // out and probed. The proxy's config is checked before the loopback alias and before the dns
    // daemon is bootstrapped ahead of the lock. Browser DNS over HTTPS is turned off last, before
    // the app copy is made and given to 501:staff.
    EXPECT_EQ(calls(),
              (Calls{
                  // Root's own copies of the two programs, checked before anything changes.
                  "openssl [pkeyutl] [-verify] [-pubin] [-inkey] [" + staging +
                      "/release-key.pem] [-rawin] [-in] [" + staging + "/QuorvaneLock] [-sigfile] [" +
                      staging + "/QuorvaneLock.sig]",
                  "openssl [dgst] [-sha256] [-r]",
                  "lpadmin [-x] [Quorvane]",
                  "lpadmin [-p] [Quorvane] [-D] [Quorvane] [-L] [This computer] [-E] [-v] "
                  "[ipp://127.0.0.1:8631/ipp/print] [-m] [everywhere]",
                  "cupsenable [Quorvane]",
                  "cupsaccept [Quorvane]",
                  "launchctl [bootout] [system/com.quorvane.lock]",
                  "launchctl [bootout] [system/com.quorvane.dns]",
                  "launchctl [print] [system/com.quorvane.lock]",
                  "launchctl [print] [system/com.quorvane.dns]",
                  "chown [-R] [root:wheel] [" + support + "]",
                  "xattr [-dr] [com.apple.quarantine] [" + support + "]",
                  "dnscrypt-proxy [-config] [" + toml + "] [-check]",
                  "ifconfig [lo0]",
                  "ifconfig [lo0] [alias] [127.0.0.53] [up]",
                  "chown [root:wheel] [" + sys + "/Library/LaunchDaemons/com.quorvane.dns.plist]",
                  "launchctl [bootstrap] [system] [" + sys +
                      "/Library/LaunchDaemons/com.quorvane.dns.plist]",
                  "chown [root:wheel] [" + sys + "/Library/LaunchDaemons/com.quorvane.lock.plist]",
                  "launchctl [bootstrap] [system] [" + sys +
                      "/Library/LaunchDaemons/com.quorvane.lock.plist]",
                  "defaults [write] [" + sys +
                      "/Library/Managed Preferences/com.google.Chrome] [DnsOverHttpsMode] "
                      "[-string] [off]",
                  "defaults [write] [" + sys +
                      "/Library/Managed Preferences/com.microsoft.Edge] [DnsOverHttpsMode] "
                      "[-string] [off]",
                  "ditto [" + w.bundle().string() + "] [" + app + "]",
                  "xattr [-dr] [com.apple.quarantine] [" + app + "]",
                  "chown [-R] [501:staff] [" + app + "]",
              }));
}

// With umask 022, a new file would be created 0644. Each cp and chmod records the modes of the two
// token files before and after it runs, and every recorded mode must read 600.
TEST_F(ScriptRun, TheTokenAndTheHeadersAreNeverReadableByOthers) {
    // Root's usual umask; cp and chmod note, before and after, the mode of every file that
    // holds the token or the collector's headers, in root's staging folder and the lock folder.
    const test::ScopedUmask umask(022);
    const std::string modes = (w.dir / "modes.log").string();
    // The note function finds both file names anywhere under the fake root. It appends "<mode>
    // <path>" lines to modes.log.
    const std::string note = "note() { find '" + sys +
                             "' \\( -name device.json -o -name telemetry.json \\) -exec stat -c "
                             "'%a %n' {} + >> '" + modes + "'; }\n";
    for (const char* tool : {"cp", "chmod"})
        w.standIn(tool, note + "note; /bin/" + std::string(tool) +
                            " \"$@\"; status=$?; note; exit $status");
    setUp(device());
    // The second run writes over the first run's files, so overwrites are held to 600 as well.
    setUp(device("tok-2"));  // over the files of the first run

    EXPECT_EQ(readFile(dns + "/device.json"), device("tok-2").encoded());
    std::ifstream in(modes);
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        // Each line reads like "600 /…/dns/device.json". Staging paths are reduced to
        // "staging/<name>", since their folder name changes on each run.
        const auto space = line.find(' ');
        const std::string file = line.substr(space + 1);
        const bool staged = file.find("/setup-") != std::string::npos;
        seen.insert(staged ? "staging/" + fs::path(file).filename().string() : file);
        EXPECT_EQ(line.substr(0, space), "600") << file;
    }
    // All four files must have been seen, so each was checked at least once.
    EXPECT_EQ(seen, (std::set<std::string>{"staging/device.json", "staging/telemetry.json",
                                           dns + "/device.json", dns + "/telemetry.json"}));
}

// A record naming any other service is refused before the administrator prompt. The host suffix,
// scheme, path or empty value each count as another service. Each refusal is logged with the
// server, and no folder or tool is touched.
TEST_F(ScriptRun, ARecordNamingAnotherServiceNeverReachesThePrompt) {
    auto prompt = std::make_shared<test::FakeAdminPrompt>();
    env.admin = prompt;
    for (const char* server : {"https://student.example", "https://api.example.student.example",
                               "http://api.example", "https://api.example/v2", ""}) {
        Device record = device();
        record.server = server;
        try {
            setUp(record);
            ADD_FAILURE() << server;
        } catch (const SetupError& e) {
            EXPECT_EQ(e.message(),
                      "This Mac\u2019s setup was changed, so Quorvane can\u2019t install its "
                      "filter here. Set up Quorvane on this Mac again.");
        }
        EXPECT_NE(readFile(w.root() / "quorvane.log")
                      .find("ERROR setup: refused: device.json names another service (" +
                            std::string(server) + ")"),
                  std::string::npos)
            << server;
    }
    EXPECT_TRUE(prompt->seen().empty());
    EXPECT_FALSE(fs::exists(support));
    EXPECT_TRUE(w.calls().empty());

    // The app's own service, and the built-in one, reach the prompt.
    for (const std::string& own :
         {std::string("https://api.example/"), std::string(Api::defaultServer)}) {
        Device record = device();
        record.server = own;
        setUp(record);
    }
    EXPECT_EQ(prompt->seen().size(), 2u);
}

// The second run keeps the edited allowed-names file and replaces device.json. It writes no
// student-uid after w.account(true) and copies no app when running from the installed copy. Both
// daemons are bootstrapped again.
TEST_F(ScriptRun, AReinstallKeepsTheNameListsAndAnAdministratorHasNoStudent) {
    setUp(device());
    std::ofstream(dns + "/allowed-names.txt") << "# kept\n";
    w.account(true);
    env.runningBundle = app;  // setup runs from the installed copy now
    setUp(device("tok-2"));

    EXPECT_EQ(readFile(dns + "/allowed-names.txt"), "# kept\n");
    EXPECT_EQ(readFile(dns + "/device.json"), device("tok-2").encoded());
    EXPECT_FALSE(fs::exists(dns + "/student-uid"));
    EXPECT_TRUE(w.callsOf("ditto").empty());
    // The running daemons were booted out and both came back.
    EXPECT_EQ(w.callsOf("launchctl [bootstrap]").size(), 2u);
    // The lock daemon's launchd record in the world folder must be back after the reinstall.
    EXPECT_TRUE(fs::exists(w.dir / "launchd/com.quorvane.lock"));
    EXPECT_TRUE(fs::is_empty(w.temp()));
}

TEST_F(ScriptRun, AFailingProxyCheckStopsTheScript) {
    std::ofstream(w.dir / "check-fails") << "";
    try {
        setUp(device());
        FAIL();
    } catch (const SetupError& e) {
        EXPECT_EQ(e.message(), "config error: no listen address");
    }
    EXPECT_EQ(w.callsOf("dnscrypt-proxy").size(), 1u);
    EXPECT_TRUE(w.callsOf("ifconfig").empty());
    EXPECT_TRUE(w.callsOf("launchctl [bootstrap]").empty());
    EXPECT_TRUE(w.callsOf("defaults").empty());
    // The staged copy of the device token went with the failed step.
    EXPECT_TRUE(fs::is_empty(w.temp()));
    noStagingLeft();
}

// A link planted at the shared folder's path must be replaced by a real 01777 folder. The folder
// it pointed to keeps its 0755 mode.
TEST_F(ScriptRun, ALinkAtTheCheckNowFolderIsReplacedNotFollowed) {
    // Another user got to /Users/Shared first with a link to a folder of root's.
    const fs::path daemons = w.sys() / "Library/LaunchDaemons";
    fs::create_directories(w.sys() / "Users/Shared");
    fs::create_directory_symlink(daemons, w.sys() / "Users/Shared/Quorvane");
    setUp(device());
    EXPECT_EQ(mode(daemons.string()), 0755u);
    EXPECT_FALSE(fs::is_symlink(w.sys() / "Users/Shared/Quorvane"));
    EXPECT_TRUE(fs::is_directory(w.sys() / "Users/Shared/Quorvane"));
    EXPECT_EQ(mode(sys + "/Users/Shared/Quorvane"), 01777u);
}

// With no local record and an existing Firefox policy, the file is left as it was. No marker is
// written and no daemon is touched.
TEST_F(ScriptRun, NoFilterOnAFreshMacLeavesAFirefoxPolicyThatWasThere) {
    fs::create_directories(fs::path(firefox).parent_path());
    std::ofstream(firefox) << "theirs";
    setUp(std::nullopt);
    EXPECT_EQ(readFile(firefox), "theirs");
    EXPECT_FALSE(fs::exists(support + "/firefox-policy"));
    EXPECT_TRUE(w.callsOf("launchctl").empty());

    // Without any policy yet, the support folder exists before the marker is written.
    fs::remove_all(sys + "/Library");
    fs::remove(firefox);
    setUp(std::nullopt);
    EXPECT_EQ(readFile(firefox), policy);
    EXPECT_TRUE(fs::exists(support + "/firefox-policy"));
}

// After a local filter install, a NextDNS run removes the dns folder, the lock program and its
// daemon plist. The lock program runs --restore once, and nextdns is uninstalled and then
// installed with the profile.
TEST_F(ScriptRun, NextDNSReplacesTheLocalFilterAndRemovalTakesEverythingAway) {
    fs::create_directories(fs::path(firefox).parent_path().parent_path().parent_path());
    setUp(device());
    const fs::path program = w.temp() / "dl" / "nextdns";
    w.program(program, "nextdns");
    setUp(std::nullopt, program, "Kid's profile");

    EXPECT_FALSE(fs::exists(dns));
    EXPECT_FALSE(fs::exists(support + "/QuorvaneLock"));
    EXPECT_FALSE(fs::exists(sys + "/Library/LaunchDaemons/com.quorvane.lock.plist"));
    EXPECT_EQ(mode(support + "/nextdns"), 0755u);
    EXPECT_EQ(w.callsOf("QuorvaneLock"), Calls{"QuorvaneLock [--restore]"});
    EXPECT_EQ(w.callsOf("nextdns"), (Calls{"nextdns [uninstall]",
                                           "nextdns [install] [-profile] [Kid's profile] "
                                           "[-report-client-info] [-auto-activate]"}));

    fs::remove(w.dir / "calls.log");
    // The removal script runs through the same administrator path. It turns browser DNS over HTTPS
    // back on, boots out both daemons, removes the printer and uninstalls nextdns, and then
    // nothing of the support folder, the app or the Firefox policy remains.
    Installer(env).asAdministrator(Installer::joinLines(Installer(env).removalLines()),
                                   std::string(Installer::removalPrompt));
    EXPECT_FALSE(fs::exists(support));
    EXPECT_FALSE(fs::exists(app));
    EXPECT_FALSE(fs::exists(firefox));
    EXPECT_EQ(calls(),
              (Calls{
                  "defaults [delete] [" + sys +
                      "/Library/Managed Preferences/com.google.Chrome] [DnsOverHttpsMode]",
                  "defaults [delete] [" + sys +
                      "/Library/Managed Preferences/com.microsoft.Edge] [DnsOverHttpsMode]",
                  "launchctl [bootout] [system/com.quorvane.lock]",
                  "launchctl [bootout] [system/com.quorvane.dns]",
                  "lpadmin [-x] [Quorvane]",
                  "nextdns [uninstall]",
              }));
}

TEST_F(ScriptRun, RemovalAfterTheLocalFilterPutsDnsBackFirstAndRunsOnAFreshMac) {
    Installer installer(env);
    const std::string removal = Installer::joinLines(installer.removalLines());
    // On a Mac where nothing was installed, the removal script still runs through. Its only
    // lpadmin call is the printer removal.
    installer.asAdministrator(removal, "x");  // nothing was ever installed
    EXPECT_EQ(w.callsOf("lpadmin"), Calls{"lpadmin [-x] [Quorvane]"});

    setUp(device());
    fs::remove(w.dir / "calls.log");
    installer.asAdministrator(removal, "x");
    auto log = calls();
    ASSERT_GE(log.size(), 4u);
    // After a local install, the lock daemon is booted out before QuorvaneLock restores DNS. The
    // shared folder is left in place.
    EXPECT_EQ(log[2], "launchctl [bootout] [system/com.quorvane.lock]");
    EXPECT_EQ(log[3], "QuorvaneLock [--restore]");
    EXPECT_FALSE(fs::exists(support));
    EXPECT_FALSE(fs::exists(sys + "/Library/LaunchDaemons/com.quorvane.dns.plist"));
    EXPECT_TRUE(fs::exists(sys + "/Users/Shared/Quorvane"));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// Each case breaks the bundle or the env in one way. administratorStep must throw the given
// message before anything is staged or any tool runs.
TEST(LocalFilterStaging, RefusesMissingOrUnsignedProgramsBeforeStagingAnything) {
    struct Case {
        const char* name;
        std::function<void(test::InstallWorld&, Installer::Env&)> change;
        std::string error;
    } cases[] = {
        {"no proxy", [](auto& w, auto&) { fs::remove(w.resources() / "dns-x64/dnscrypt-proxy"); },
         "This build doesn't include the filter (dnscrypt-proxy) for x64 Macs."},
        {"no daemon",
         [](auto& w, auto&) { fs::remove(w.bundle() / "Contents/MacOS/QuorvaneLock"); },
         "This build doesn't include the filter (QuorvaneLock) for x64 Macs."},
        {"no bundle", [](auto& w, auto& e) { e.runningBundle = w.dir / "gone.app"; },
         "Couldn't find the app's own files."},
        {"changed daemon",
         [](auto& w, auto&) {
             // One appended byte changes the lock program, so its signature no longer matches.
             std::ofstream(w.bundle() / "Contents/MacOS/QuorvaneLock", std::ios::app) << "#";
         },
         "This build's filter (QuorvaneLock) isn't signed with its update key."},
        {"no signature", [](auto& w, auto&) { fs::remove(w.resources() / "QuorvaneLock.sig"); },
         "This build's filter (QuorvaneLock) isn't signed with its update key."},
        {"a bundle signed with another key",
         [](auto& w, auto& e) {
             test::SigningKeys other;
             // A signature matching the key written into the bundle's own info is still refused.
             // That key alone can't vouch for the program.
             e.bundleInfo->values[std::string(bundle::publicUpdateKey)] = other.publicKey;
             std::ofstream(w.resources() / "QuorvaneLock.sig")
                 << other.sign(readFile(w.bundle() / "Contents/MacOS/QuorvaneLock"));
         },
         "This build's filter (QuorvaneLock) isn't signed with its update key."},
        {"changed proxy",
         [](auto& w, auto&) {
             // One appended byte changes the proxy, so its digest no longer matches the pin.
             std::ofstream(w.resources() / "dns-x64/dnscrypt-proxy", std::ios::app) << "#";
         },
         "This build's filter (dnscrypt-proxy) isn't the one it was built with."},
        {"no proxy pin", [](auto&, auto& e) { e.pins.proxySha256.clear(); },
         "This build can't check its filter (dnscrypt-proxy), so it doesn't install it."},
    };
    // A fresh world per case, so one case's change never reaches the next.
    for (const auto& c : cases) {
        test::InstallWorld w;
        auto env = w.env();
        c.change(w, env);
        const Device device{"https://api.example", "tok",  "Sam", "Mac", std::nullopt,
                            "https://web.example", "local"};
        try {
            Installer(env).administratorStep(std::nullopt, std::nullopt, device);
            ADD_FAILURE() << c.name;
        } catch (const SetupError& e) {
            EXPECT_EQ(e.message(), c.error) << c.name;
        }
        EXPECT_TRUE(fs::is_empty(w.temp())) << c.name;
        EXPECT_TRUE(w.calls().empty()) << c.name;  // no prompt, no tool
    }
}

// With empty bundle info and no release key, no update key and no telemetry file are written. The
// lock program is copied byte for byte. openssl is only asked for two SHA-256 digests and never
// verifies a signature.
TEST(LocalFilterStaging, ADeveloperBuildInstallsNoKeyAndNoTelemetry) {
    test::InstallWorld w;
    auto env = w.env();
    env.bundleInfo = bundle::Info{};  // no collector
    env.pins.releaseKey.clear();      // no release key: the lock program is held to its digest
    Installer(env).administratorStep(
        std::nullopt, std::nullopt,
        Device{"https://api.example", "tok", "Sam", "Mac", std::nullopt, "https://web.example",
               "local"});
    EXPECT_FALSE(fs::exists(w.lockDir() / "update-key"));
    EXPECT_FALSE(fs::exists(w.lockDir() / "telemetry.json"));
    EXPECT_EQ(readFile(w.support() / "QuorvaneLock"),
              readFile(w.bundle() / "Contents/MacOS/QuorvaneLock"));
    EXPECT_EQ(w.callsOf("openssl"),
              (Calls{"openssl [dgst] [-sha256] [-r]", "openssl [dgst] [-sha256] [-r]"}));
    // The filter's own files are still installed in a developer build.
    for (const char* f : {"dnscrypt-proxy.toml", "allowed-names.txt", "blocked-names.txt",
                          "device.json", "LICENSE"})
        EXPECT_TRUE(fs::exists(w.lockDir() / f)) << f;
}

}  // namespace
}  // namespace qv::app
