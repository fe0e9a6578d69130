// The one administrator script of setup, and the browser lines that removal reuses.

#include "app/install/Installer.hpp"
#include "app/platform/AppEnv.hpp"
#include "core/platform/Files.hpp"
#include "core/text/Text.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view supportDir = macSupportDir;
constexpr std::string_view nextdnsProgram = "/Library/Application Support/Quorvane/nextdns";
constexpr std::string_view firefoxMarker = "/Library/Application Support/Quorvane/firefox-policy";
constexpr std::string_view firefoxApp = "/Applications/Firefox.app";
constexpr std::string_view firefoxFolder =
    "/Applications/Firefox.app/Contents/Resources/distribution";
constexpr std::string_view firefoxPolicy =
    "/Applications/Firefox.app/Contents/Resources/distribution/policies.json";
constexpr std::string_view managedPrefs = "/Library/Managed Preferences";
constexpr std::string_view chromePrefs = "/Library/Managed Preferences/com.google.Chrome";
constexpr std::string_view edgePrefs = "/Library/Managed Preferences/com.microsoft.Edge";
constexpr std::string_view installedAppPath = "/Applications/Quorvane.app";
constexpr std::size_t maxProgramBytes = 128u << 20;
constexpr std::string_view firefoxPolicyText =
    R"({"policies":{"DNSOverHTTPS":{"Enabled":false,"Locked":true}}})";

void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

}  // namespace

std::string Installer::joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::vector<std::string> Installer::browserLines(bool lock) const {
    const std::string defaults = tool(env_.paths.defaults);
    if (lock)
        return {
            "mkdir -p " + fixed(managedPrefs) + " " + fixed(supportDir),
            "if [ -d " + bare(firefoxApp) + " ] && [ ! -f " + fixed(firefoxPolicy) +
                " ]; then mkdir -p " + fixed(firefoxFolder) + "; printf '%s' " +
                shellQuoted(firefoxPolicyText) + " > " + fixed(firefoxPolicy) + "; touch " +
                fixed(firefoxMarker) + "; fi",
            defaults + " write " + fixed(chromePrefs) + " DnsOverHttpsMode -string off",
            defaults + " write " + fixed(edgePrefs) + " DnsOverHttpsMode -string off",
        };
    return {
        "if [ -f " + fixed(firefoxMarker) + " ]; then rm -f " + fixed(firefoxPolicy) + "; fi",
        defaults + " delete " + fixed(chromePrefs) + " DnsOverHttpsMode 2>/dev/null || true",
        defaults + " delete " + fixed(edgePrefs) + " DnsOverHttpsMode 2>/dev/null || true",
    };
}

Installer::Block Installer::nextdnsLines(const fs::path& program, const std::string& profile,
                                         const fs::path& staging) const {
    auto bytes = files::readRegular(program, maxProgramBytes);
    if (!bytes) throw SetupError("NextDNS's download had no nextdns program in it.");
    const std::string installed = fixed(nextdnsProgram);
    const std::string copy = (staging / "nextdns").string();
    return {{
                "cp " + shellQuoted(program) + " " + shellQuoted(copy),
                digestCheck(copy, sha256Hex(*bytes), "nextdns"),
            },
            {
                "mkdir -p " + fixed(supportDir),
                "mv " + shellQuoted(copy) + " " + installed,
                "chmod 755 " + installed,
                "xattr -d com.apple.quarantine " + installed + " 2>/dev/null || true",
                installed + " uninstall >/dev/null 2>&1 || true",
                installed + " install -profile " + shellQuoted(profile) +
                    " -report-client-info -auto-activate",
            }};
}

std::vector<std::string> Installer::appCopyLines() const {
    const std::string app = fixed(installedAppPath);
    return {
        "rm -rf " + app,
        tool(env_.paths.ditto) + " " + shellQuoted(standardized(env_.runningBundle)) + " " + app,
        "xattr -dr com.apple.quarantine " + app + " 2>/dev/null || true",
    };
}

std::vector<std::string> Installer::removalLines() const {
    const std::string nextdns = fixed(nextdnsProgram);
    std::vector<std::string> lines = browserLines(false);
    append(lines, removeLocalFilterLines());
    lines.push_back(tool(env_.paths.lpadmin) + " -x Quorvane 2>/dev/null || true");
    lines.push_back("if [ -x " + nextdns + " ]; then " + nextdns +
                    " uninstall >/dev/null 2>&1 || true; fi");
    lines.push_back("rm -rf " + fixed(supportDir) + " " + fixed(installedAppPath));
    return lines;
}

std::vector<std::string> Installer::stagingLines(const fs::path& staging) const {
    const std::string folder = shellQuoted(staging);
    return {
        "mkdir -p " + fixed(supportDir),
        "mkdir -m 700 " + folder,
        "trap " + shellQuoted("rm -rf " + folder) + " EXIT",
        "printf '%s' " + shellQuoted(printerDescription()) + " > " +
            shellQuoted(staging / "Quorvane.ppd"),
    };
}

Installer::Script Installer::setupScript(const std::optional<fs::path>& nextdns,
                                         const std::optional<std::string>& profile,
                                         const std::optional<Device>& local) const {
    // Root's daemon fetches its rules from the record's service for good: only the app's own.
    if (local && !AppEnv::ownService(local->server, env_.server)) {
        env_.places.log("setup: refused: device.json names another service (" + local->server +
                            ")",
                        Level::error, {{"step", "filter"}});
        throw SetupError(std::string(changedSetupText));
    }
    Script script;
    // Root's own folder, in one root owns: nothing the user can write is installed from.
    script.staging =
        env_.system.at(supportDir) / ("setup-" + text::uuid4(text::HexCase::upper));
    std::vector<std::string> printer = printerLines(script.staging / "Quorvane.ppd");
    std::vector<std::string> lines(printer.begin(), printer.begin() + 1);  // set -e
    append(lines, stagingLines(script.staging));
    std::vector<std::string> filter;
    if (local) {
        Block block = localFilterLines(*local, script.staging);
        append(lines, block.staging);
        const std::string installed = fixed(nextdnsProgram);
        filter.push_back("if [ -x " + installed + " ]; then " + installed +
                         " uninstall >/dev/null 2>&1 || true; rm -f " + installed + "; fi");
        append(filter, block.lines);
    } else if (nextdns && profile) {
        Block block = nextdnsLines(*nextdns, *profile, script.staging);
        append(lines, block.staging);
        append(filter, removeLocalFilterLines());
        append(filter, block.lines);
    }
    // Every check has passed before the first line that changes the Mac.
    lines.insert(lines.end(), printer.begin() + 1, printer.end());
    append(lines, filter);
    append(lines, browserLines(true));
    if (!runsInstalled()) append(lines, appCopyLines());
    lines.push_back("chown -R " + std::to_string(env_.uid) + ":staff " + fixed(installedAppPath));
    script.text = joinLines(lines);
    script.lines = std::move(lines);
    script.prompt = std::string(local ? localPrompt : nextdnsPrompt);
    return script;
}

void Installer::administratorStep(const std::optional<fs::path>& nextdns,
                                  const std::optional<std::string>& profile,
                                  const std::optional<Device>& local) const {
    files::createDirectories(env_.places.root);
    files::writeAtomic(env_.places.root / "Quorvane.ppd", printerDescription(), 0644);
    Script script = setupScript(nextdns, profile, local);
    asAdministrator(script.text, script.prompt);
}

}  // namespace qv::app
