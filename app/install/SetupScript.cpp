// The one administrator script of setup, and the browser lines that removal reuses.

#include "app/install/Installer.hpp"
#include "core/platform/Files.hpp"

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

std::vector<std::string> Installer::nextdnsLines(const fs::path& program,
                                                 const std::string& profile) const {
    const std::string installed = fixed(nextdnsProgram);
    return {
        "mkdir -p " + fixed(supportDir),
        "cp " + shellQuoted(program) + " " + installed,
        "chmod 755 " + installed,
        "xattr -d com.apple.quarantine " + installed + " 2>/dev/null || true",
        installed + " uninstall >/dev/null 2>&1 || true",
        installed + " install -profile " + shellQuoted(profile) +
            " -report-client-info -auto-activate",
    };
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

Installer::Script Installer::setupScript(const std::optional<fs::path>& nextdns,
                                         const std::optional<std::string>& profile,
                                         const std::optional<Device>& local) const {
    Script script;
    std::vector<std::string> lines = printerLines();
    if (local) {
        const std::string installed = fixed(nextdnsProgram);
        lines.push_back("if [ -x " + installed + " ]; then " + installed +
                        " uninstall >/dev/null 2>&1 || true; rm -f " + installed + "; fi");
        fs::path staging;
        append(lines, localFilterLines(*local, &staging));
        script.staging = staging;
    } else if (nextdns && profile) {
        append(lines, removeLocalFilterLines());
        append(lines, nextdnsLines(*nextdns, *profile));
    }
    append(lines, browserLines(true));
    if (!runsInstalled()) append(lines, appCopyLines());
    lines.push_back("chown -R " + std::to_string(env_.uid) + ":staff " + fixed(installedAppPath));
    script.text = joinLines(lines);
    script.prompt = std::string(local ? localPrompt : nextdnsPrompt);
    return script;
}

void Installer::administratorStep(const std::optional<fs::path>& nextdns,
                                  const std::optional<std::string>& profile,
                                  const std::optional<Device>& local) const {
    files::createDirectories(env_.places.root);
    files::writeAtomic(env_.places.root / "Quorvane.ppd", printerDescription(), 0644);
    Script script = setupScript(nextdns, profile, local);
    try {
        asAdministrator(script.text, script.prompt);
    } catch (...) {
        // The staging folder holds a copy of the device token: it goes when the script didn't
        // take it.
        if (script.staging) {
            std::error_code ignored;
            fs::remove_all(*script.staging, ignored);
        }
        throw;
    }
}

}  // namespace qv::app
