// The local filter: the DNS proxy and the lock daemon, staged as the user and moved into place
// by root lines.

#include <sys/stat.h>

#include "app/install/Installer.hpp"
#include "core/AppInfo.hpp"
#include "core/LockRules.hpp"
#include "core/Screen.hpp"
#include "core/Telemetry.hpp"
#include "core/Text.hpp"
#include "core/platform/Files.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view supportDir = macSupportDir;
constexpr std::string_view lockDir = "/Library/Application Support/Quorvane/dns";
constexpr std::string_view lockProgram = "/Library/Application Support/Quorvane/QuorvaneLock";
constexpr std::string_view proxyProgram =
    "/Library/Application Support/Quorvane/dns/dnscrypt-proxy";
constexpr std::string_view launchDaemons = "/Library/LaunchDaemons";
constexpr std::size_t maxProgramBytes = 128u << 20;
constexpr std::size_t maxSignatureBytes = 64 * 1024;

std::string joined(std::string_view a, std::string_view b) {
    std::string out(a);
    out += '/';
    out += b;
    return out;
}

}  // namespace

std::vector<std::string> Installer::localFilterLines(const Device& device,
                                                     fs::path* stagingOut) const {
    const fs::path resources = resourcesDir();
    const fs::path programs = programDir();
    std::error_code ec;
    if (!fs::is_directory(resources, ec) || !fs::is_directory(programs, ec))
        throw SetupError("Couldn't find the app's own files.");
    const std::string dnsFolder = "dns-" + std::string(processorTag);
    const fs::path proxySource = resources / dnsFolder / "dnscrypt-proxy";
    const fs::path lockSource = programs / "QuorvaneLock";
    for (const auto& [file, name] :
         {std::pair{proxySource, "dnscrypt-proxy"}, {lockSource, "QuorvaneLock"}}) {
        if (!fs::exists(file, ec))
            throw SetupError("This build doesn't include the filter (" + std::string(name) +
                             ") for " + std::string(processorTag) + " Macs.");
    }
    // The daemon runs as root: a bundle that carries an update key must carry a lock program
    // signed with it.
    const auto key =
        env_.bundleInfo ? env_.bundleInfo->string(bundle::publicUpdateKey) : std::nullopt;
    if (key) {
        auto bytes = files::readRegular(lockSource, maxProgramBytes);
        auto signature = files::readRegular(resources / "QuorvaneLock.sig", maxSignatureBytes);
        if (!bytes || !signature || !SignedBinary::verified(*bytes, *signature, *key))
            throw SetupError(
                "This build's filter (QuorvaneLock) isn't signed with its update key.");
    }

    const std::string lockFolder = env_.system.at(lockDir).string();
    // A private folder: it holds a copy of the device token until root takes it.
    const fs::path staging = env_.temp / ("qv-filter-" + text::uuid4(text::HexCase::upper));
    files::createDirectories(env_.temp);
    if (::mkdir(staging.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't create " + staging.string());
    try {
        device.save(Places{staging});
        if (auto config = Telemetry::config(bundleSettings(env_.bundleInfo),
                                            env_.places.installID(), device.server)) {
            config->version = env_.bundleInfo
                                  ? env_.bundleInfo->string("CFBundleShortVersionString")
                                  : std::nullopt;
            Telemetry::Config::write(*config, staging / "telemetry.json");
        }
        if (key) files::writeAtomic(staging / "update-key", *key, 0644);
        files::writeAtomic(staging / ResolverConfig::configFile, ResolverConfig::toml, 0644);
        // Everything unlocked until the daemon has fetched the real rules.
        const auto names =
            ResolverConfig::files(LockRules::open("setup", "setup", 60), env_.clock->now());
        files::writeAtomic(staging / ResolverConfig::allowedFile, names.allowed, 0644);
        files::writeAtomic(staging / ResolverConfig::blockedFile, names.blocked, 0644);
        writeDaemon(dnsLabel,
                    {env_.system.at(proxyProgram).string(), "-config",
                     joined(lockFolder, ResolverConfig::configFile)},
                    lockFolder, staging);
        writeDaemon(lockLabel, {env_.system.at(lockProgram).string()}, lockFolder, staging);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }

    const std::string launchctl = tool(env_.paths.launchctl);
    const std::string q = shellQuoted(staging);
    const std::string s = staging.string();
    const std::string dns = fixed(lockDir);
    auto inDns = [&](std::string_view name) { return shellQuoted(joined(lockFolder, name)); };
    auto staged = [&](std::string_view name) { return shellQuoted(joined(s, name)); };
    const std::string proxy = fixed(proxyProgram);
    const std::string lock = fixed(lockProgram);
    const std::string toml = inDns(ResolverConfig::configFile);
    const std::string resourcesText = resources.string();
    const std::string proxySourceQ =
        shellQuoted(joined(resourcesText, dnsFolder + "/dnscrypt-proxy"));
    const std::string licenseQ = shellQuoted(joined(resourcesText, dnsFolder + "/LICENSE"));

    const std::string studentLine = Screen::isAdministrator(env_.uid, *env_.accounts)
                                        ? "rm -f " + inDns(Screen::studentUIDName)
                                        : "echo " + std::to_string(env_.uid) + " > " +
                                              inDns(Screen::studentUIDName) + "; chmod 644 " +
                                              inDns(Screen::studentUIDName);
    const std::string shared = shellQuoted(env_.system.sharedDir());
    const std::string address(NetworkServices::address);
    const std::string ifconfig = tool(env_.paths.ifconfig);

    std::vector<std::string> lines = {
        launchctl + " bootout system/" + std::string(lockLabel) + " 2>/dev/null || true",
        launchctl + " bootout system/" + std::string(dnsLabel) + " 2>/dev/null || true",
        "for i in $(seq 40); do " + launchctl + " print system/" + std::string(lockLabel) +
            " >/dev/null 2>&1 || " + launchctl + " print system/" + std::string(dnsLabel) +
            " >/dev/null 2>&1 || break; sleep 0.25; done",
        "mkdir -p " + dns,
        "cp " + proxySourceQ + " " + proxy,
        "cp " + shellQuoted(joined(programs.string(), "QuorvaneLock")) + " " + lock,
        "chmod 755 " + proxy + " " + lock,
        "cp " + staged(ResolverConfig::configFile) + " " + toml,
        "cp " + staged("device.json") + " " + inDns("device.json"),
        "chmod 600 " + inDns("device.json"),
        "if [ -f " + staged("update-key") + " ]; then cp " + staged("update-key") + " " +
            inDns("update-key") + "; chmod 644 " + inDns("update-key") + "; fi",
        "if [ -f " + staged("telemetry.json") + " ]; then cp " + staged("telemetry.json") + " " +
            inDns("telemetry.json") + "; chmod 600 " + inDns("telemetry.json") + "; fi",
        studentLine,
        "mkdir -p " + shared + " && chmod 1777 " + shared,
        "[ -f " + inDns(ResolverConfig::allowedFile) + " ] || cp " +
            staged(ResolverConfig::allowedFile) + " " + inDns(ResolverConfig::allowedFile),
        "[ -f " + inDns(ResolverConfig::blockedFile) + " ] || cp " +
            staged(ResolverConfig::blockedFile) + " " + inDns(ResolverConfig::blockedFile),
        "if [ -f " + licenseQ + " ]; then cp " + licenseQ + " " + inDns("LICENSE") + "; fi",
        "chown -R root:wheel " + fixed(supportDir),
        "chmod 755 " + fixed(supportDir) + " " + dns,
        "xattr -dr com.apple.quarantine " + fixed(supportDir) + " 2>/dev/null || true",
        "cd " + dns + " && " + proxy + " -config " + toml + " -check >/dev/null",
        ifconfig + " lo0 | grep -q 'inet " + address + " ' || " + ifconfig + " lo0 alias " +
            address + " up",
    };
    for (std::string_view label : {dnsLabel, lockLabel}) {
        const std::string plist = daemonPlist(label);
        lines.push_back("cp " + staged(std::string(label) + ".plist") + " " + plist);
        lines.push_back("chown root:wheel " + plist);
        lines.push_back("chmod 644 " + plist);
        lines.push_back(launchctl + " bootstrap system " + plist + " || { sleep 2; " + launchctl +
                        " bootstrap system " + plist + "; }");
    }
    lines.push_back("rm -rf " + q);
    if (stagingOut) *stagingOut = staging;
    return lines;
}

std::string Installer::daemonPlist(std::string_view label) const {
    return shellQuoted(
        joined(env_.system.at(launchDaemons).string(), std::string(label) + ".plist"));
}

std::vector<std::string> Installer::removeLocalFilterLines() const {
    const std::string launchctl = tool(env_.paths.launchctl);
    const std::string lock = fixed(lockProgram);
    return {
        launchctl + " bootout system/" + std::string(lockLabel) + " 2>/dev/null || true",
        "if [ -x " + lock + " ]; then " + lock + " --restore || true; fi",
        launchctl + " bootout system/" + std::string(dnsLabel) + " 2>/dev/null || true",
        "rm -f " + daemonPlist(lockLabel) + " " + daemonPlist(dnsLabel),
        "rm -rf " + fixed(lockDir) + " " + fixed(lockProgram),
    };
}

}  // namespace qv::app
