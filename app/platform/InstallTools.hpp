#pragma once

#include <filesystem>
#include <string>

namespace qv::app {

// The absolute paths of the tools the installer runs itself or writes into its root scripts.
// The defaults are the Mac's; tests point them at stand-ins.
struct InstallTools {
    std::string launchctl = "/bin/launchctl";
    std::string lpadmin = "/usr/sbin/lpadmin";
    std::string cupsenable = "/usr/sbin/cupsenable";
    std::string cupsaccept = "/usr/sbin/cupsaccept";
    std::string defaults = "/usr/bin/defaults";
    std::string ditto = "/usr/bin/ditto";
    std::string xattr = "/usr/bin/xattr";
    std::string ifconfig = "/sbin/ifconfig";
    std::string id = "/usr/bin/id";
    // The administrator prompt of this platform and the shell that runs the root scripts.
    std::string pkexec = "/usr/bin/pkexec";
    std::string sh = "/bin/sh";
    // What the root scripts check the programs they install with.
    std::string openssl = "/usr/bin/openssl";

    // Every tool under `folder` by its own file name.
    static InstallTools in(const std::filesystem::path& folder);

    bool operator==(const InstallTools&) const = default;
};

// What root holds the programs it installs against, built in when the app is built (the release
// key is the same text the build writes into the bundle as its public update key). Empty values
// in a developer build: without a key the lock program is held to the bytes the app checked
// before the prompt; without the proxy's digest the local filter isn't installed.
struct InstallPins {
    std::string releaseKey;   // base64 of the raw Ed25519 public key
    std::string proxySha256;  // SHA-256 (hex) of the bundle's DNS proxy program

    static InstallPins builtIn();

    bool operator==(const InstallPins&) const = default;
};

}  // namespace qv::app
