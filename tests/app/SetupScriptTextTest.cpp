// The root scripts as the production tables build them (the Mac's paths and tools, no
// prefix), line by line against the fixed blocks.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <map>

#include "app/install/Installer.hpp"
#include "core/rules/LockRules.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "tests/fakes/app/InstallFakes.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::InstallWorld;
using Lines = std::vector<std::string>;
using test::readFile;

// --- The fixed blocks, as written for the Mac. Placeholders stand in <angle brackets>.

const Lines printerBlock = {
    "/usr/sbin/lpadmin -x Quorvane 2>/dev/null || true",
    "/usr/sbin/lpadmin -p Quorvane -D 'Quorvane' -L 'This computer' -E -v "
    "ipp://127.0.0.1:8631/ipp/print -m everywhere 2>/dev/null || /usr/sbin/lpadmin -p Quorvane -D "
    "'Quorvane' -L 'This computer' -E -v ipp://127.0.0.1:8631/ipp/print -P '<S>/Quorvane.ppd'",
    "/usr/sbin/cupsenable Quorvane",
    "/usr/sbin/cupsaccept Quorvane",
};

// Root's own staging folder, first: nothing after it reads a file the user can write.
const Lines stagingBlock = {
    "set -e",
    "mkdir -p '/Library/Application Support/Quorvane'",
    "mkdir -m 700 '<S>'",
    "trap 'rm -rf '\\''<S>'\\''' EXIT",
    "printf '%s' <ppd> > '<S>/Quorvane.ppd'",
};

// Appended to a check line, so a failed check prints why and exits with status 1. Under set -e, a
// command on the left of || would not stop the script by itself. For example, stopped("nextdns")
// makes the line end by naming nextdns as changed after setup checked it.
std::string stopped(const std::string& name) {
    return " || { echo 'Setup stopped: " + name + " changed after setup checked it.' >&2; exit 1; }";
}

// The local filter's programs, copied and checked by root, and its small files from the text.
const Lines localChecks = {
    "cp '<program folder>/QuorvaneLock' '<S>/QuorvaneLock'",
    "printf '%s' <release key pem> > '<S>/release-key.pem'",
    "printf '<signature>' > '<S>/QuorvaneLock.sig'",
    "/usr/bin/openssl pkeyutl -verify -pubin -inkey '<S>/release-key.pem' -rawin -in "
    "'<S>/QuorvaneLock' -sigfile '<S>/QuorvaneLock.sig' >/dev/null 2>&1" +
        stopped("QuorvaneLock"),
    "cp '<resources>/dns-x64/dnscrypt-proxy' '<S>/dnscrypt-proxy'",
    "d=$(/usr/bin/openssl dgst -sha256 -r < '<S>/dnscrypt-proxy') && [ \"${d%% *}\" = "
    "<proxy digest> ]" +
        stopped("dnscrypt-proxy"),
    "(umask 077; printf '%s' <device> > '<S>/device.json')",
    "(umask 077; printf '%s' <telemetry> > '<S>/telemetry.json')",
    "printf '%s' <release key> > '<S>/update-key'",
    "printf '%s' <toml> > '<S>/dnscrypt-proxy.toml'",
    "printf '%s' <allowed> > '<S>/allowed-names.txt'",
    "printf '%s' <blocked> > '<S>/blocked-names.txt'",
    "printf '%s' <dns plist> > '<S>/com.quorvane.dns.plist'",
    "printf '%s' <lock plist> > '<S>/com.quorvane.lock.plist'",
    "printf '%s' 'ISC licence' > '<S>/LICENSE'",
};

// Expected as its own line right after the printer block in every local-filter script. The 5
// staging, 15 check and 4 printer lines put it at index 24, which TheLocalFilterWinsOverNextDNS
// checks directly.
const std::string nextdnsRemoval =
    "if [ -x '/Library/Application Support/Quorvane/nextdns' ]; then '/Library/Application "
    "Support/Quorvane/nextdns' uninstall >/dev/null 2>&1 || true; rm -f '/Library/Application "
    "Support/Quorvane/nextdns'; fi";

// Builds the local filter's install lines, with the account-dependent line spliced in after the
// telemetry copy. The 22 fixed lines, 4 per daemon and the final cleanup make 31. Adding 5
// staging, 15 check, 4 printer, 1 removal, 4 browser, 3 app-copy and 1 ownership line gives the 64
// the tests expect.
Lines localBlock(const std::string& studentLine) {
    Lines lines = {
        "/bin/launchctl bootout system/com.quorvane.lock 2>/dev/null || true",
        "/bin/launchctl bootout system/com.quorvane.dns 2>/dev/null || true",
        "for i in $(seq 40); do /bin/launchctl print system/com.quorvane.lock >/dev/null 2>&1 || "
        "/bin/launchctl print system/com.quorvane.dns >/dev/null 2>&1 || break; sleep 0.25; done",
        "mkdir -p '/Library/Application Support/Quorvane/dns'",
        "mv '<S>/dnscrypt-proxy' '/Library/Application Support/Quorvane/dns/dnscrypt-proxy'",
        "mv '<S>/QuorvaneLock' '/Library/Application Support/Quorvane/QuorvaneLock'",
        "chmod 755 '/Library/Application Support/Quorvane/dns/dnscrypt-proxy' "
        "'/Library/Application Support/Quorvane/QuorvaneLock'",
        "cp '<S>/dnscrypt-proxy.toml' '/Library/Application "
        "Support/Quorvane/dns/dnscrypt-proxy.toml'",
        "(umask 077; cp '<S>/device.json' '/Library/Application "
        "Support/Quorvane/dns/device.json')",
        "chmod 600 '/Library/Application Support/Quorvane/dns/device.json'",
        "if [ -f '<S>/update-key' ]; then cp '<S>/update-key' '/Library/Application "
        "Support/Quorvane/dns/update-key'; chmod 644 '/Library/Application "
        "Support/Quorvane/dns/update-key'; fi",
        "if [ -f '<S>/telemetry.json' ]; then (umask 077; cp '<S>/telemetry.json' "
        "'/Library/Application Support/Quorvane/dns/telemetry.json'); chmod 600 "
        "'/Library/Application Support/Quorvane/dns/telemetry.json'; fi",
        studentLine,
        "if [ -n \"$(find '/Users/Shared/Quorvane' -maxdepth 0 -type d -user 0 2>/dev/null)\" ]; "
        "then chmod 1777 '/Users/Shared/Quorvane'; else rm -rf '/Users/Shared/Quorvane'; mkdir -m "
        "1777 '/Users/Shared/Quorvane'; fi",
        "[ -f '/Library/Application Support/Quorvane/dns/allowed-names.txt' ] || cp "
        "'<S>/allowed-names.txt' '/Library/Application "
        "Support/Quorvane/dns/allowed-names.txt'",
        "[ -f '/Library/Application Support/Quorvane/dns/blocked-names.txt' ] || cp "
        "'<S>/blocked-names.txt' '/Library/Application "
        "Support/Quorvane/dns/blocked-names.txt'",
        "if [ -f '<S>/LICENSE' ]; then cp '<S>/LICENSE' "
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
    // The list's order fixes the expected order: the dns daemon's four lines come before the lock
    // daemon's.
    for (std::string label : {"com.quorvane.dns", "com.quorvane.lock"}) {
        const std::string plist = "'/Library/LaunchDaemons/" + label + ".plist'";
        lines.push_back("cp '<S>/" + label + ".plist' " + plist);
        lines.push_back("chown root:wheel " + plist);
        lines.push_back("chmod 644 " + plist);
        // A failed bootstrap is retried once after two seconds. The retry has no || true, so as
        // the last command of its list a second failure ends the script under set -e.
        lines.push_back("/bin/launchctl bootstrap system " + plist +
                        " || { sleep 2; /bin/launchctl bootstrap system " + plist + "; }");
    }
    // Removes staging explicitly at the end; the trap from the staging block also removes it if
    // the shell exits early.
    lines.push_back("rm -rf '<S>'");
    return lines;
}

// The standard account's line, with <uid> filled as 501. An administrator's script instead deletes
// any student-uid file already there.
const std::string standardStudent =
    "echo <uid> > '/Library/Application Support/Quorvane/dns/student-uid'; chmod 644 "
    "'/Library/Application Support/Quorvane/dns/student-uid'";
const std::string adminStudent = "rm -f '/Library/Application Support/Quorvane/dns/student-uid'";

// Expected both in NextDNS setup scripts, to take out a local filter before NextDNS goes in, and
// in the removal script. The lock daemon is stopped and the lock program run with --restore before
// the dns daemon stops.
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

// The NextDNS program is copied into staging before its digest is compared. ${d%% *} cuts
// openssl's -r output at its first space, leaving only the hex digest.
const Lines nextdnsChecks = {
    "cp '<program>' '<S>/nextdns'",
    "d=$(/usr/bin/openssl dgst -sha256 -r < '<S>/nextdns') && [ \"${d%% *}\" = <program digest> ]" +
        stopped("nextdns"),
};

// Expected only when both a program and a profile are given, right after the local-filter removal
// lines.
const Lines nextdnsBlock = {
    "mkdir -p '/Library/Application Support/Quorvane'",
    "mv '<S>/nextdns' '/Library/Application Support/Quorvane/nextdns'",
    "chmod 755 '/Library/Application Support/Quorvane/nextdns'",
    "xattr -d com.apple.quarantine '/Library/Application Support/Quorvane/nextdns' 2>/dev/null || "
    "true",
    "'/Library/Application Support/Quorvane/nextdns' uninstall >/dev/null 2>&1 || true",
    "'/Library/Application Support/Quorvane/nextdns' install -profile '<profile>' "
    "-report-client-info -auto-activate",
};

// The Firefox policy file is written only when Firefox is present and has no policies.json yet,
// and the marker file records that setup wrote it.
const Lines lockBrowsers = {
    "mkdir -p '/Library/Managed Preferences' '/Library/Application Support/Quorvane'",
    R"(if [ -d /Applications/Firefox.app ] && [ ! -f '/Applications/Firefox.app/Contents/Resources/distribution/policies.json' ]; then mkdir -p '/Applications/Firefox.app/Contents/Resources/distribution'; printf '%s' '{"policies":{"DNSOverHTTPS":{"Enabled":false,"Locked":true}}}' > '/Applications/Firefox.app/Contents/Resources/distribution/policies.json'; touch '/Library/Application Support/Quorvane/firefox-policy'; fi)",
    "/usr/bin/defaults write '/Library/Managed Preferences/com.google.Chrome' DnsOverHttpsMode "
    "-string off",
    "/usr/bin/defaults write '/Library/Managed Preferences/com.microsoft.Edge' DnsOverHttpsMode "
    "-string off",
};

// policies.json is deleted only when the marker from lockBrowsers exists, so a policy file setup
// did not write stays. The || true lets a missing preference key pass under set -e.
const Lines unlockBrowsers = {
    "if [ -f '/Library/Application Support/Quorvane/firefox-policy' ]; then rm -f "
    "'/Applications/Firefox.app/Contents/Resources/distribution/policies.json'; fi",
    "/usr/bin/defaults delete '/Library/Managed Preferences/com.google.Chrome' DnsOverHttpsMode "
    "2>/dev/null || true",
    "/usr/bin/defaults delete '/Library/Managed Preferences/com.microsoft.Edge' DnsOverHttpsMode "
    "2>/dev/null || true",
};

// Present only when the running app is not already at /Applications/Quorvane.app; the reinstall
// cases leave these three lines out.
const Lines appCopyBlock = {
    "rm -rf '/Applications/Quorvane.app'",
    "/usr/bin/ditto '<running app>' '/Applications/Quorvane.app'",
    "xattr -dr com.apple.quarantine '/Applications/Quorvane.app' 2>/dev/null || true",
};

// Filled with the fixture's uid as chown -R 501:staff, and present in every setup case, reinstalls
// included.
const std::string ownership = "chown -R <uid>:staff '/Applications/Quorvane.app'";

// Takes the left side by value and appends to it, so blocks chain left to right in the order the
// script runs them.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A value written inside a single-quoted word: each ' closes, escapes and reopens.
std::string inQuotes(const std::string& value) {
    std::string out;
    // For example, "Kid's tmp" becomes Kid'\''s tmp, which the shell reads back as Kid's tmp
    // inside the template's surrounding quotes.
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
}

// The raw key as openssl's PEM text, and a signature as printf's octal escapes.
std::string pemOf(const std::string& base64) {
    // The fixed prefix bytes come first and the decoded key follows. The zero byte is appended on
    // its own because a string built from a literal stops at its first NUL.
    std::string der = "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21";
    der += '\0';
    unsigned char raw[32];
    std::size_t length = 0;
    // Decodes at most 32 bytes into raw; length reports how many, and only that many are appended.
    sodium_base642bin(raw, sizeof raw, base64.data(), base64.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    der.append(reinterpret_cast<const char*>(raw), length);
    // 12 prefix bytes plus 32 key bytes make 44, which encode to 60 base64 characters, so 100
    // leaves room for the terminator.
    char text[100];
    sodium_bin2base64(text, sizeof text, reinterpret_cast<const unsigned char*>(der.data()),
                      der.size(), sodium_base64_VARIANT_ORIGINAL);
    return "-----BEGIN PUBLIC KEY-----\n" + std::string(text) + "\n-----END PUBLIC KEY-----\n";
}
// Decodes only the first line of the signature file, up to 64 bytes, and writes each byte as a
// backslash and three octal digits for printf. So byte 10 becomes \012, and a 64-byte signature
// becomes 256 characters.
std::string octalOf(const std::string& base64) {
    std::string trimmed(base64.substr(0, base64.find('\n')));
    unsigned char raw[64];
    std::size_t length = 0;
    sodium_base642bin(raw, sizeof raw, trimmed.data(), trimmed.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    std::string out;
    char digits[8];
    for (std::size_t i = 0; i < length; ++i) {
        // digits holds the four characters plus the terminator. %03o pads, so 7 becomes \007 and
        // is never read as a shorter escape.
        std::snprintf(digits, sizeof digits, "\\%03o", raw[i]);
        out += digits;
    }
    return out;
}

// Builds the installer's environment from the production path and tool tables. It maps each
// placeholder in the blocks above to the exact text the installer should produce for it.
struct ScriptText : testing::Test {
    InstallWorld w;
    // Initialised after w because w is declared first, so the environment comes from an already
    // built world.
    Installer::Env env = w.env();
    std::map<std::string, std::string> values;

    ScriptText() {
        // The Mac's tables, and run-time folders whose names hold a quote and a space.
        env.system = SystemPaths{};
        env.paths = InstallTools{};
        env.runningBundle = w.dir / "Kid's Downloads" / "Quorvane.app";
        fs::create_directories(env.runningBundle.parent_path());
        // Copied recursively, so the world's bundle also exists under the folder name with the
        // apostrophe and space.
        fs::copy(w.bundle(), env.runningBundle, fs::copy_options::recursive);
        env.temp = w.dir / "Kid's tmp";
        env.places = Places{w.dir / "App Support" / "Quorvane"};
        const std::string dns = "/Library/Application Support/Quorvane/dns";
        auto telemetry = Telemetry::config(bundleSettings(env.bundleInfo),
                                           env.places.installID(), device().server);
        // Set before encoding, so <telemetry> holds version 2.5 whatever the config began with.
        telemetry->version = "2.5";
        // The allowed and blocked name lists come from an open rule set at the world clock's
        // current time. These are the texts the script is expected to stage.
        const auto names =
            ResolverConfig::files(LockRules::open("setup", "setup", 60), w.clock->now());
        // Placeholders that sit bare in the templates, such as <ppd>, take shellQuoted values.
        // Those already inside single quotes, such as <resources>, take inQuotes. <uid> and the
        // digest go in unchanged.
        values = {
            {"<uid>", "501"},
            {"<resources>", inQuotes((env.runningBundle / "Contents/Resources").string())},
            {"<program folder>", inQuotes((env.runningBundle / "Contents/MacOS").string())},
            {"<running app>", inQuotes(env.runningBundle.string())},
            {"<ppd>", shellQuoted(Installer::printerDescription())},
            {"<release key pem>", shellQuoted(pemOf(w.key.publicKey))},
            {"<signature>", octalOf(readFile(w.resources() / "QuorvaneLock.sig"))},
            {"<proxy digest>", w.proxyDigest()},
            {"<device>", shellQuoted(device().encoded())},
            {"<telemetry>", shellQuoted(telemetry->encoded())},
            {"<release key>", shellQuoted(w.key.publicKey)},
            {"<toml>", shellQuoted(ResolverConfig::toml)},
            {"<allowed>", shellQuoted(names.allowed)},
            {"<blocked>", shellQuoted(names.blocked)},
            {"<dns plist>",
             shellQuoted(Installer::daemonText(
                 "com.quorvane.dns",
                 {dns + "/dnscrypt-proxy", "-config", dns + "/dnscrypt-proxy.toml"}, dns))},
            {"<lock plist>",
             shellQuoted(Installer::daemonText(
                 "com.quorvane.lock", {"/Library/Application Support/Quorvane/QuorvaneLock"},
                 dns))},
        };
    }

    // Copies each line, then replaces every occurrence of every key, trying keys in the map's
    // sorted order. The search resumes after the inserted value, so a value that contains its own
    // key is not expanded again.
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
    // The script's lines, with its staging folder's run-time name filled in too.
    Lines expect(const Installer::Script& script, const Lines& lines) {
        // The staging folder's name is only known after setupScript runs, so <S> is set here for
        // each script, overwriting the previous one.
        values["<S>"] = inQuotes(script.staging.string());
        return fill(lines);
    }
    // A fixed device whose name holds an apostrophe, which reaches the script through <device>'s
    // quoting. Passing it to setupScript selects the local filter.
    Device device() const {
        return Device{"https://api.example", "tok-1", "Sam", "Sam's Mac", "prof",
                      "https://web.example", "local"};
    }
};

TEST_F(ScriptText, LocalFilterForAStandardAndAnAdministratorAccount) {
    // Both account kinds must give the same 64 lines except for the student line.
    for (bool admin : {false, true}) {
        w.account(admin);
        // Passes no NextDNS program or profile, only a device.
        auto script = Installer(env).setupScript(std::nullopt, std::nullopt, device());
        // Staging must be a folder inside root's application-support folder, which the staging
        // block creates first.
        EXPECT_EQ(script.staging.parent_path(), "/Library/Application Support/Quorvane");
        const Lines expected =
            expect(script, stagingBlock + localChecks + printerBlock + Lines{nextdnsRemoval} +
                               localBlock(admin ? adminStudent : standardStudent) +
                               lockBrowsers + appCopyBlock + Lines{ownership});
        EXPECT_EQ(script.lines, expected);
        EXPECT_EQ(script.text, Installer::joinLines(expected));
        EXPECT_EQ(expected.size(), 64u);
        EXPECT_EQ(script.prompt,
                  "Quorvane is adding its printer and its filter, and setting browsers to use it.");
    }
}

TEST_F(ScriptText, NextDNSAndNoFilterForAFreshMacAndAReinstall) {
    // The program is written under the world's temp folder, and its digest is computed from the
    // bytes on disk, so the check line must match that file exactly.
    const auto program = w.temp() / "qv-nextdns-X" / "nextdns";
    w.program(program, "nextdns");
    values["<program>"] = inQuotes(program.string());
    values["<program digest>"] = Installer::sha256Hex(readFile(program));
    values["<profile>"] = inQuotes("Kid's profile");
    const std::string nextdnsPrompt =
        "Quorvane is adding its printer, setting up NextDNS, and setting browsers to use it.";
    struct Case {
        const char* name;
        std::optional<fs::path> program;
        std::optional<std::string> profile;
        // When set, the running bundle is placed at the installed app path, which drops the
        // app-copy block from the expected script.
        bool installed;
        Lines expected;
    } cases[] = {
        {"nextdns, fresh", program, "Kid's profile", false,
         stagingBlock + nextdnsChecks + printerBlock + removeLocalBlock + nextdnsBlock +
             lockBrowsers + appCopyBlock + Lines{ownership}},
        {"nextdns, reinstall", program, "Kid's profile", true,
         stagingBlock + nextdnsChecks + printerBlock + removeLocalBlock + nextdnsBlock +
             lockBrowsers + Lines{ownership}},
        {"none, fresh", std::nullopt, std::nullopt, false,
         stagingBlock + printerBlock + lockBrowsers + appCopyBlock + Lines{ownership}},
        {"none, reinstall", std::nullopt, std::nullopt, true,
         stagingBlock + printerBlock + lockBrowsers + Lines{ownership}},
        {"program without profile", program, std::nullopt, false,
         stagingBlock + printerBlock + lockBrowsers + appCopyBlock + Lines{ownership}},
        {"profile without program", std::nullopt, "Kid's profile", true,
         stagingBlock + printerBlock + lockBrowsers + Lines{ownership}},
    };
    // 30 is 5 staging + 2 check + 4 printer + 5 removal + 6 NextDNS + 4 browser + 3 app-copy + 1
    // ownership line. Reinstalls drop the 3 copy lines, and the cases without NextDNS keep 5 + 4 +
    // 4 + 3 + 1 = 17.
    const std::size_t counts[] = {30, 27, 17, 14, 17, 14};
    int i = 0;
    for (const auto& c : cases) {
        // Each case edits its own copy, so a reinstall's bundle path does not carry into the next
        // case.
        auto e = env;
        // Even with the trailing slash, this path counts as the installed app: these cases expect
        // no app copy.
        if (c.installed) e.runningBundle = "/Applications/Quorvane.app/";
        // With no device, NextDNS is used only when both program and profile are present. With
        // just one of them, neither NextDNS nor the local-filter removal appears.
        auto script = Installer(e).setupScript(c.program, c.profile, std::nullopt);
        EXPECT_EQ(script.lines, expect(script, c.expected)) << c.name;
        EXPECT_EQ(script.lines.size(), counts[i++]) << c.name;
        EXPECT_EQ(script.text, Installer::joinLines(script.lines)) << c.name;
        // The NextDNS prompt is expected even in cases that install no NextDNS.
        EXPECT_EQ(script.prompt, nextdnsPrompt) << c.name;
        for (const auto& line : script.lines) EXPECT_FALSE(line.empty()) << c.name;
        // joinLines must put no newline after the last line.
        EXPECT_NE(script.text.back(), '\n');
    }
}

TEST_F(ScriptText, TheLocalFilterWinsOverNextDNS) {
    // With a device given, the NextDNS program and profile are ignored, even though nothing was
    // ever written at that program path.
    auto script = Installer(env).setupScript(w.temp() / "nextdns", "prof", device());
    ASSERT_EQ(script.lines.size(), 64u);
    // Index 24 is right after the 5 staging, 15 check and 4 printer lines.
    EXPECT_EQ(script.lines[24], nextdnsRemoval);
    EXPECT_EQ(script.text.find("install -profile"), std::string::npos);
    EXPECT_EQ(script.prompt,
              "Quorvane is adding its printer and its filter, and setting browsers to use it.");
}

TEST_F(ScriptText, TheRemovalScript) {
    Installer installer(env);
    // browserLines(true) must equal the setup block exactly, and false its undo.
    EXPECT_EQ(installer.browserLines(true), lockBrowsers);
    EXPECT_EQ(installer.browserLines(false), unlockBrowsers);
    // The tail runs NextDNS uninstall without deleting the program, since the final rm -rf takes
    // the whole folder.
    const Lines tail = {
        "/usr/sbin/lpadmin -x Quorvane 2>/dev/null || true",
        "if [ -x '/Library/Application Support/Quorvane/nextdns' ]; then '/Library/Application "
        "Support/Quorvane/nextdns' uninstall >/dev/null 2>&1 || true; fi",
        "rm -rf '/Library/Application Support/Quorvane' '/Applications/Quorvane.app'"};
    EXPECT_EQ(installer.removalLines(), unlockBrowsers + removeLocalBlock + tail);
    // 3 unlock + 5 removal + 3 tail lines.
    EXPECT_EQ(installer.removalLines().size(), 11u);
}

}  // namespace
}  // namespace qv::app
