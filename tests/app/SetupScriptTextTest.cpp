// The root scripts as the production tables build them (the Mac's paths and tools, no
// prefix), line by line against the fixed blocks.

#include <gtest/gtest.h>

#include <map>

#include "app/install/Installer.hpp"
#include "tests/fakes/app/InstallFakes.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::InstallWorld;
using Lines = std::vector<std::string>;

// --- The fixed blocks, as written for the Mac. Placeholders stand in <angle brackets>.

const Lines printerBlock = {
    "set -e",
    "/usr/sbin/lpadmin -x Quorvane 2>/dev/null || true",
    "/usr/sbin/lpadmin -p Quorvane -D 'Quorvane' -L 'This computer' -E -v "
    "ipp://127.0.0.1:8631/ipp/print -m everywhere 2>/dev/null || /usr/sbin/lpadmin -p Quorvane -D "
    "'Quorvane' -L 'This computer' -E -v ipp://127.0.0.1:8631/ipp/print -P <description path>",
    "/usr/sbin/cupsenable Quorvane",
    "/usr/sbin/cupsaccept Quorvane",
};

const std::string nextdnsRemoval =
    "if [ -x '/Library/Application Support/Quorvane/nextdns' ]; then '/Library/Application "
    "Support/Quorvane/nextdns' uninstall >/dev/null 2>&1 || true; rm -f '/Library/Application "
    "Support/Quorvane/nextdns'; fi";

Lines localBlock(const std::string& studentLine) {
    Lines lines = {
        "/bin/launchctl bootout system/com.quorvane.lock 2>/dev/null || true",
        "/bin/launchctl bootout system/com.quorvane.dns 2>/dev/null || true",
        "for i in $(seq 40); do /bin/launchctl print system/com.quorvane.lock >/dev/null 2>&1 || "
        "/bin/launchctl print system/com.quorvane.dns >/dev/null 2>&1 || break; sleep 0.25; done",
        "mkdir -p '/Library/Application Support/Quorvane/dns'",
        "cp '<resources>/dns-x64/dnscrypt-proxy' '/Library/Application "
        "Support/Quorvane/dns/dnscrypt-proxy'",
        "cp '<program folder>/QuorvaneLock' '/Library/Application Support/Quorvane/QuorvaneLock'",
        "chmod 755 '/Library/Application Support/Quorvane/dns/dnscrypt-proxy' "
        "'/Library/Application Support/Quorvane/QuorvaneLock'",
        "cp '<staging>/dnscrypt-proxy.toml' '/Library/Application "
        "Support/Quorvane/dns/dnscrypt-proxy.toml'",
        "cp '<staging>/device.json' '/Library/Application Support/Quorvane/dns/device.json'",
        "chmod 600 '/Library/Application Support/Quorvane/dns/device.json'",
        "if [ -f '<staging>/update-key' ]; then cp '<staging>/update-key' '/Library/Application "
        "Support/Quorvane/dns/update-key'; chmod 644 '/Library/Application "
        "Support/Quorvane/dns/update-key'; fi",
        "if [ -f '<staging>/telemetry.json' ]; then cp '<staging>/telemetry.json' "
        "'/Library/Application Support/Quorvane/dns/telemetry.json'; chmod 600 "
        "'/Library/Application Support/Quorvane/dns/telemetry.json'; fi",
        studentLine,
        "mkdir -p '/Users/Shared/Quorvane' && chmod 1777 '/Users/Shared/Quorvane'",
        "[ -f '/Library/Application Support/Quorvane/dns/allowed-names.txt' ] || cp "
        "'<staging>/allowed-names.txt' '/Library/Application "
        "Support/Quorvane/dns/allowed-names.txt'",
        "[ -f '/Library/Application Support/Quorvane/dns/blocked-names.txt' ] || cp "
        "'<staging>/blocked-names.txt' '/Library/Application "
        "Support/Quorvane/dns/blocked-names.txt'",
        "if [ -f '<resources>/dns-x64/LICENSE' ]; then cp '<resources>/dns-x64/LICENSE' "
        "'/Library/Application Support/Quorvane/dns/LICENSE'; fi",
        "chown -R root:wheel '/Library/Application Support/Quorvane'",
        "chmod 755 '/Library/Application Support/Quorvane' '/Library/Application "
        "Support/Quorvane/dns'",
        "xattr -dr com.apple.quarantine '/Library/Application Support/Quorvane' 2>/dev/null || "
        "true",
        "cd '/Library/Application Support/Quorvane/dns' && '/Library/Application "
        "Support/Quorvane/dns/dnscrypt-proxy' -config '/Library/Application "
        "Support/Quorvane/dns/dnscrypt-proxy.toml' -check >/dev/null",
        "/sbin/ifconfig lo0 | grep -q 'inet 127.0.0.53 ' || /sbin/ifconfig lo0 alias 127.0.0.53 up",
    };
    for (std::string label : {"com.quorvane.dns", "com.quorvane.lock"}) {
        const std::string plist = "'/Library/LaunchDaemons/" + label + ".plist'";
        lines.push_back("cp '<staging>/" + label + ".plist' " + plist);
        lines.push_back("chown root:wheel " + plist);
        lines.push_back("chmod 644 " + plist);
        lines.push_back("/bin/launchctl bootstrap system " + plist +
                        " || { sleep 2; /bin/launchctl bootstrap system " + plist + "; }");
    }
    lines.push_back("rm -rf '<staging>'");
    return lines;
}

const std::string standardStudent =
    "echo <uid> > '/Library/Application Support/Quorvane/dns/student-uid'; chmod 644 "
    "'/Library/Application Support/Quorvane/dns/student-uid'";
const std::string adminStudent = "rm -f '/Library/Application Support/Quorvane/dns/student-uid'";

const Lines removeLocalBlock = {
    "/bin/launchctl bootout system/com.quorvane.lock 2>/dev/null || true",
    "if [ -x '/Library/Application Support/Quorvane/QuorvaneLock' ]; then '/Library/Application "
    "Support/Quorvane/QuorvaneLock' --restore || true; fi",
    "/bin/launchctl bootout system/com.quorvane.dns 2>/dev/null || true",
    "rm -f '/Library/LaunchDaemons/com.quorvane.lock.plist' "
    "'/Library/LaunchDaemons/com.quorvane.dns.plist'",
    "rm -rf '/Library/Application Support/Quorvane/dns' '/Library/Application "
    "Support/Quorvane/QuorvaneLock'",
};

const Lines nextdnsBlock = {
    "mkdir -p '/Library/Application Support/Quorvane'",
    "cp '<program>' '/Library/Application Support/Quorvane/nextdns'",
    "chmod 755 '/Library/Application Support/Quorvane/nextdns'",
    "xattr -d com.apple.quarantine '/Library/Application Support/Quorvane/nextdns' 2>/dev/null || "
    "true",
    "'/Library/Application Support/Quorvane/nextdns' uninstall >/dev/null 2>&1 || true",
    "'/Library/Application Support/Quorvane/nextdns' install -profile '<profile>' "
    "-report-client-info -auto-activate",
};

const Lines lockBrowsers = {
    "mkdir -p '/Library/Managed Preferences' '/Library/Application Support/Quorvane'",
    R"(if [ -d /Applications/Firefox.app ] && [ ! -f '/Applications/Firefox.app/Contents/Resources/distribution/policies.json' ]; then mkdir -p '/Applications/Firefox.app/Contents/Resources/distribution'; printf '%s' '{"policies":{"DNSOverHTTPS":{"Enabled":false,"Locked":true}}}' > '/Applications/Firefox.app/Contents/Resources/distribution/policies.json'; touch '/Library/Application Support/Quorvane/firefox-policy'; fi)",
    "/usr/bin/defaults write '/Library/Managed Preferences/com.google.Chrome' DnsOverHttpsMode "
    "-string off",
    "/usr/bin/defaults write '/Library/Managed Preferences/com.microsoft.Edge' DnsOverHttpsMode "
    "-string off",
};

const Lines unlockBrowsers = {
    "if [ -f '/Library/Application Support/Quorvane/firefox-policy' ]; then rm -f "
    "'/Applications/Firefox.app/Contents/Resources/distribution/policies.json'; fi",
    "/usr/bin/defaults delete '/Library/Managed Preferences/com.google.Chrome' DnsOverHttpsMode "
    "2>/dev/null || true",
    "/usr/bin/defaults delete '/Library/Managed Preferences/com.microsoft.Edge' DnsOverHttpsMode "
    "2>/dev/null || true",
};

const Lines appCopyBlock = {
    "rm -rf '/Applications/Quorvane.app'",
    "/usr/bin/ditto '<running app>' '/Applications/Quorvane.app'",
    "xattr -dr com.apple.quarantine '/Applications/Quorvane.app' 2>/dev/null || true",
};

const std::string ownership = "chown -R <uid>:staff '/Applications/Quorvane.app'";

Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A value written inside a single-quoted word: each ' closes, escapes and reopens.
std::string inQuotes(const std::string& value) {
    std::string out;
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
}

struct ScriptText : testing::Test {
    InstallWorld w;
    Installer::Env env = w.env();
    std::map<std::string, std::string> values;

    ScriptText() {
        // The Mac's tables, and run-time folders whose names hold a quote and a space.
        env.system = SystemPaths{};
        env.paths = InstallTools{};
        env.runningBundle = w.dir / "Kid's Downloads" / "Quorvane.app";
        fs::create_directories(env.runningBundle.parent_path());
        fs::copy(w.bundle(), env.runningBundle, fs::copy_options::recursive);
        env.temp = w.dir / "Kid's tmp";
        env.places = Places{w.dir / "App Support" / "Quorvane"};
        values = {{"<uid>", "501"},
                  {"<resources>", inQuotes((env.runningBundle / "Contents/Resources").string())},
                  {"<program folder>", inQuotes((env.runningBundle / "Contents/MacOS").string())},
                  {"<running app>", inQuotes(env.runningBundle.string())},
                  {"<description path>", shellQuoted(env.places.root / "Quorvane.ppd")}};
    }

    Lines fill(const Lines& lines) const {
        Lines out;
        for (std::string line : lines) {
            for (const auto& [key, value] : values)
                for (auto at = line.find(key); at != std::string::npos;
                     at = line.find(key, at + value.size()))
                    line.replace(at, key.size(), value);
            out.push_back(line);
        }
        return out;
    }
    static Lines lines(const std::string& text) {
        Lines out;
        std::string::size_type start = 0;
        for (;;) {
            auto end = text.find('\n', start);
            out.push_back(text.substr(start, end - start));
            if (end == std::string::npos) return out;
            start = end + 1;
        }
    }
    Device device() const {
        return Device{"https://api.example", "tok-1", "Sam", "Sam's Mac", "prof",
                      "https://web.example", "local"};
    }
};

TEST_F(ScriptText, LocalFilterForAStandardAndAnAdministratorAccount) {
    for (bool admin : {false, true}) {
        w.account(admin);
        auto script = Installer(env).setupScript(std::nullopt, std::nullopt, device());
        ASSERT_TRUE(script.staging);
        values["<staging>"] = inQuotes(script.staging->string());
        const Lines expected = fill(printerBlock + Lines{nextdnsRemoval} +
                                    localBlock(admin ? adminStudent : standardStudent) +
                                    lockBrowsers + appCopyBlock + Lines{ownership});
        EXPECT_EQ(lines(script.text), expected);
        EXPECT_EQ(expected.size(), 45u);
        EXPECT_EQ(script.prompt,
                  "Quorvane is adding its printer and its filter, and setting browsers to use it.");
    }
}

TEST_F(ScriptText, NextDNSAndNoFilterForAFreshMacAndAReinstall) {
    values["<program>"] = inQuotes((w.temp() / "qv-nextdns-X" / "nextdns").string());
    values["<profile>"] = inQuotes("Kid's profile");
    const auto program = w.temp() / "qv-nextdns-X" / "nextdns";
    const std::string nextdnsPrompt =
        "Quorvane is adding its printer, setting up NextDNS, and setting browsers to use it.";
    struct Case {
        const char* name;
        std::optional<fs::path> program;
        std::optional<std::string> profile;
        bool installed;
        Lines expected;
    } cases[] = {
        {"nextdns, fresh", program, "Kid's profile", false,
         printerBlock + removeLocalBlock + nextdnsBlock + lockBrowsers + appCopyBlock +
             Lines{ownership}},
        {"nextdns, reinstall", program, "Kid's profile", true,
         printerBlock + removeLocalBlock + nextdnsBlock + lockBrowsers + Lines{ownership}},
        {"none, fresh", std::nullopt, std::nullopt, false,
         printerBlock + lockBrowsers + appCopyBlock + Lines{ownership}},
        {"none, reinstall", std::nullopt, std::nullopt, true,
         printerBlock + lockBrowsers + Lines{ownership}},
        {"program without profile", program, std::nullopt, false,
         printerBlock + lockBrowsers + appCopyBlock + Lines{ownership}},
        {"profile without program", std::nullopt, "Kid's profile", true,
         printerBlock + lockBrowsers + Lines{ownership}},
    };
    const std::size_t counts[] = {24, 21, 13, 10, 13, 10};
    int i = 0;
    for (const auto& c : cases) {
        auto e = env;
        if (c.installed) e.runningBundle = "/Applications/Quorvane.app/";
        auto script = Installer(e).setupScript(c.program, c.profile, std::nullopt);
        const Lines got = lines(script.text);
        EXPECT_EQ(got, fill(c.expected)) << c.name;
        EXPECT_EQ(got.size(), counts[i++]) << c.name;
        EXPECT_EQ(script.prompt, nextdnsPrompt) << c.name;
        EXPECT_FALSE(script.staging);
        for (const auto& line : got) EXPECT_FALSE(line.empty()) << c.name;
        EXPECT_NE(script.text.back(), '\n');
    }
}

TEST_F(ScriptText, TheLocalFilterWinsOverNextDNS) {
    auto script = Installer(env).setupScript(w.temp() / "nextdns", "prof", device());
    const Lines got = lines(script.text);
    ASSERT_EQ(got.size(), 45u);
    EXPECT_EQ(got[5], nextdnsRemoval);
    EXPECT_EQ(script.text.find("install -profile"), std::string::npos);
    EXPECT_EQ(script.prompt,
              "Quorvane is adding its printer and its filter, and setting browsers to use it.");
}

TEST_F(ScriptText, TheRemovalScript) {
    Installer installer(env);
    EXPECT_EQ(installer.browserLines(true), lockBrowsers);
    EXPECT_EQ(installer.browserLines(false), unlockBrowsers);
    const Lines tail = {
        "/usr/sbin/lpadmin -x Quorvane 2>/dev/null || true",
        "if [ -x '/Library/Application Support/Quorvane/nextdns' ]; then '/Library/Application "
        "Support/Quorvane/nextdns' uninstall >/dev/null 2>&1 || true; fi",
        "rm -rf '/Library/Application Support/Quorvane' '/Applications/Quorvane.app'"};
    EXPECT_EQ(lines(Installer::joinLines(installer.removalLines())),
              unlockBrowsers + removeLocalBlock + tail);
    EXPECT_EQ(installer.removalLines().size(), 11u);
}

}  // namespace
}  // namespace qv::app
