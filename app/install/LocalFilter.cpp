// The local filter: the DNS proxy and the lock daemon, staged and checked by root in a folder of
// its own, then moved into place.

#include <sodium.h>
#include <sys/stat.h>

#include "app/install/Installer.hpp"
#include "core/platform/Files.hpp"
#include "core/rules/LockRules.hpp"
#include "core/rules/Screen.hpp"
#include "core/service/AppInfo.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "core/text/Text.hpp"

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
constexpr std::size_t maxLicenseBytes = 256 * 1024;

// The raw Ed25519 key as the PEM text openssl reads (its SubjectPublicKeyInfo prefix first).
std::string publicKeyPem(const std::string& base64) {
    unsigned char der[12 + crypto_sign_PUBLICKEYBYTES] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::size_t length = 0;
    if (sodium_base642bin(der + 12, crypto_sign_PUBLICKEYBYTES, base64.data(), base64.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != crypto_sign_PUBLICKEYBYTES)
        throw SetupError("This build's filter (QuorvaneLock) isn't signed with its update key.");
    char text[sodium_base64_ENCODED_LEN(sizeof der, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, der, sizeof der, sodium_base64_VARIANT_ORIGINAL);
    return "-----BEGIN PUBLIC KEY-----\n" + std::string(text) + "\n-----END PUBLIC KEY-----\n";
}

std::string decodedSignature(const std::string& base64) {
    const std::string_view trimmed = text::trimWhitespace(base64);
    unsigned char bytes[crypto_sign_BYTES];
    std::size_t length = 0;
    if (sodium_base642bin(bytes, sizeof bytes, trimmed.data(), trimmed.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != crypto_sign_BYTES)
        throw SetupError("This build's filter (QuorvaneLock) isn't signed with its update key.");
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Bytes as printf's \ddd escapes: any byte survives the script's text that way.
std::string octalEscaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += '\\';
        out += static_cast<char>('0' + ((c >> 6) & 7));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
    }
    return out;
}

std::string joined(std::string_view a, std::string_view b) {
    std::string out(a);
    out += '/';
    out += b;
    return out;
}

}  // namespace

std::string Installer::changed(std::string_view name) {
    return "{ echo " + shellQuoted("Setup stopped: " + std::string(name) +
                                   " changed after setup checked it.") +
           " >&2; exit 1; }";
}

std::string Installer::digestCheck(const std::string& file, const std::string& sha256,
                                   std::string_view name) const {
    return "d=$(" + tool(env_.paths.openssl) + " dgst -sha256 -r < " + shellQuoted(file) +
           ") && [ \"${d%% *}\" = " + sha256 + " ] || " + changed(name);
}

Installer::Block Installer::localFilterLines(const Device& device, const fs::path& staging) const {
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
    // Both programs run as root. The app checks them here; root checks its own copies again,
    // against values written into the script, before anything changes.
    const std::string proxyPin = text::lower(std::string(text::trimWhitespace(env_.pins.proxySha256)));
    if (proxyPin.size() != 64)
        throw SetupError("This build can't check its filter (dnscrypt-proxy), so it doesn't install it.");
    auto proxyBytes = files::readRegular(proxySource, maxProgramBytes);
    if (!proxyBytes || sha256Hex(*proxyBytes) != proxyPin)
        throw SetupError("This build's filter (dnscrypt-proxy) isn't the one it was built with.");
    const std::string key(text::trimWhitespace(env_.pins.releaseKey));
    auto lockBytes = files::readRegular(lockSource, maxProgramBytes);
    if (!lockBytes) throw SetupError("Couldn't find the app's own files.");
    std::optional<std::string> signature;
    if (!key.empty()) {
        signature = files::readRegular(resources / "QuorvaneLock.sig", maxSignatureBytes);
        if (!signature || !SignedBinary::verified(*lockBytes, *signature, key))
            throw SetupError(
                "This build's filter (QuorvaneLock) isn't signed with its update key.");
    }
    std::optional<std::string> license;
    if (fs::exists(resources / dnsFolder / "LICENSE", ec))
        license = files::readRegular(resources / dnsFolder / "LICENSE", maxLicenseBytes);

    const std::string lockFolder = env_.system.at(lockDir).string();
    const std::string s = staging.string();
    auto staged = [&](std::string_view name) { return shellQuoted(joined(s, name)); };
    auto write = [&](std::string_view text, std::string_view name) {
        return "printf '%s' " + shellQuoted(text) + " > " + staged(name);
    };
    // The token and the collector's headers are root's alone from their first byte.
    auto secret = [&](std::string_view text, std::string_view name) {
        return "(umask 077; " + write(text, name) + ")";
    };
    const std::string openssl = tool(env_.paths.openssl);

    // Root's own copies, checked, and the small files from the script's own text.
    Block block;
    auto& first = block.staging;
    first.push_back("cp " + shellQuoted(lockSource) + " " + staged("QuorvaneLock"));
    if (signature) {
        first.push_back(write(publicKeyPem(key), "release-key.pem"));
        first.push_back("printf '" + octalEscaped(decodedSignature(*signature)) + "' > " +
                        staged("QuorvaneLock.sig"));
        first.push_back(openssl + " pkeyutl -verify -pubin -inkey " + staged("release-key.pem") +
                        " -rawin -in " + staged("QuorvaneLock") + " -sigfile " +
                        staged("QuorvaneLock.sig") + " >/dev/null 2>&1 || " +
                        changed("QuorvaneLock"));
    } else {
        first.push_back(digestCheck(joined(s, "QuorvaneLock"), sha256Hex(*lockBytes), "QuorvaneLock"));
    }
    first.push_back("cp " + shellQuoted(proxySource) + " " + staged("dnscrypt-proxy"));
    first.push_back(digestCheck(joined(s, "dnscrypt-proxy"), proxyPin, "dnscrypt-proxy"));
    first.push_back(secret(device.encoded(), "device.json"));
    if (auto config = Telemetry::config(bundleSettings(env_.bundleInfo), env_.places.installID(),
                                        device.server)) {
        config->version = env_.bundleInfo ? env_.bundleInfo->string("CFBundleShortVersionString")
                                          : std::nullopt;
        first.push_back(secret(config->encoded(), "telemetry.json"));
    }
    if (!key.empty()) first.push_back(write(key, "update-key"));
    first.push_back(write(ResolverConfig::toml, ResolverConfig::configFile));
    // Everything unlocked until the daemon has fetched the real rules.
    const auto names =
        ResolverConfig::files(LockRules::open("setup", "setup", 60), env_.clock->now());
    first.push_back(write(names.allowed, ResolverConfig::allowedFile));
    first.push_back(write(names.blocked, ResolverConfig::blockedFile));
    first.push_back(write(daemonText(dnsLabel,
                                     {env_.system.at(proxyProgram).string(), "-config",
                                      joined(lockFolder, ResolverConfig::configFile)},
                                     lockFolder),
                          std::string(dnsLabel) + ".plist"));
    first.push_back(write(daemonText(lockLabel, {env_.system.at(lockProgram).string()}, lockFolder),
                          std::string(lockLabel) + ".plist"));
    if (license) first.push_back(write(*license, "LICENSE"));

    const std::string launchctl = tool(env_.paths.launchctl);
    const std::string dns = fixed(lockDir);
    auto inDns = [&](std::string_view name) { return shellQuoted(joined(lockFolder, name)); };
    const std::string proxy = fixed(proxyProgram);
    const std::string lock = fixed(lockProgram);
    const std::string toml = inDns(ResolverConfig::configFile);

    const std::string studentLine = Screen::isAdministrator(env_.uid, *env_.accounts)
                                        ? "rm -f " + inDns(Screen::studentUIDName)
                                        : "echo " + std::to_string(env_.uid) + " > " +
                                              inDns(Screen::studentUIDName) + "; chmod 644 " +
                                              inDns(Screen::studentUIDName);
    // /Users/Shared is everyone's: whatever stands at the name but root's own folder goes, and
    // mkdir fails the script when something is planted there again meanwhile.
    const std::string shared = shellQuoted(env_.system.sharedDir());
    const std::string address(NetworkServices::address);
    const std::string ifconfig = tool(env_.paths.ifconfig);

    block.lines = {
        launchctl + " bootout system/" + std::string(lockLabel) + " 2>/dev/null || true",
        launchctl + " bootout system/" + std::string(dnsLabel) + " 2>/dev/null || true",
        "for i in $(seq 40); do " + launchctl + " print system/" + std::string(lockLabel) +
            " >/dev/null 2>&1 || " + launchctl + " print system/" + std::string(dnsLabel) +
            " >/dev/null 2>&1 || break; sleep 0.25; done",
        "mkdir -p " + dns,
        "mv " + staged("dnscrypt-proxy") + " " + proxy,
        "mv " + staged("QuorvaneLock") + " " + lock,
        "chmod 755 " + proxy + " " + lock,
        "cp " + staged(ResolverConfig::configFile) + " " + toml,
        "(umask 077; cp " + staged("device.json") + " " + inDns("device.json") + ")",
        "chmod 600 " + inDns("device.json"),
        "if [ -f " + staged("update-key") + " ]; then cp " + staged("update-key") + " " +
            inDns("update-key") + "; chmod 644 " + inDns("update-key") + "; fi",
        "if [ -f " + staged("telemetry.json") + " ]; then (umask 077; cp " +
            staged("telemetry.json") + " " + inDns("telemetry.json") + "); chmod 600 " +
            inDns("telemetry.json") + "; fi",
        studentLine,
        "if [ -n \"$(find " + shared + " -maxdepth 0 -type d -user 0 2>/dev/null)\" ]; then chmod 1777 " +
            shared + "; else rm -rf " + shared + "; mkdir -m 1777 " + shared + "; fi",
        "[ -f " + inDns(ResolverConfig::allowedFile) + " ] || cp " +
            staged(ResolverConfig::allowedFile) + " " + inDns(ResolverConfig::allowedFile),
        "[ -f " + inDns(ResolverConfig::blockedFile) + " ] || cp " +
            staged(ResolverConfig::blockedFile) + " " + inDns(ResolverConfig::blockedFile),
        "if [ -f " + staged("LICENSE") + " ]; then cp " + staged("LICENSE") + " " +
            inDns("LICENSE") + "; fi",
        "chown -R root:wheel " + fixed(supportDir),
        "chmod 755 " + fixed(supportDir) + " " + dns,
        "xattr -dr com.apple.quarantine " + fixed(supportDir) + " 2>/dev/null || true",
        "cd " + dns + " && " + proxy + " -config " + toml + " -check >/dev/null",
        ifconfig + " lo0 | grep -q 'inet " + address + " ' || " + ifconfig + " lo0 alias " +
            address + " up",
    };
    for (std::string_view label : {dnsLabel, lockLabel}) {
        const std::string plist = daemonPlist(label);
        block.lines.push_back("cp " + staged(std::string(label) + ".plist") + " " + plist);
        block.lines.push_back("chown root:wheel " + plist);
        block.lines.push_back("chmod 644 " + plist);
        block.lines.push_back(launchctl + " bootstrap system " + plist + " || { sleep 2; " +
                              launchctl + " bootstrap system " + plist + "; }");
    }
    block.lines.push_back("rm -rf " + shellQuoted(staging));
    return block;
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
