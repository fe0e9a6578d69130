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

    // Every tool under `folder` by its own file name.
    static InstallTools in(const std::filesystem::path& folder);

    bool operator==(const InstallTools&) const = default;
};

}  // namespace qv::app
