#pragma once

// What the setup checklist asks of the installer. Every operation blocks until it is done and
// runs on a worker of the shared pool; a failure throws an exception whose what() is the text
// the user reads after "Setup stopped: ".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/log/Places.hpp"
#include "core/service/Device.hpp"

namespace qv::app {

class SetupInstaller {
public:
    virtual ~SetupInstaller() = default;

    // Puts the printer program into the data folder and starts its per-user agent.
    virtual void installPrinterAgent(const Places& places) = 0;
    // Fetches and unpacks the NextDNS client; answers the unpacked program.
    virtual std::filesystem::path downloadNextDNS() = 0;
    // The one administrator-approved script: printer queue, the filter (the NextDNS program
    // with its profile, or the local filter for `local`, or none), browser policies, the app's
    // copy in /Applications. Blocks while the administrator prompt is open.
    virtual void administratorStep(const std::optional<std::filesystem::path>& nextdns,
                                   const std::optional<std::string>& profile,
                                   const std::optional<Device>& local) = 0;
    // Writes a per-user launch agent's property list (not loaded).
    virtual void writeAgent(const std::string& label, const std::vector<std::string>& program,
                            const std::optional<std::filesystem::path>& workingDirectory,
                            bool keepAlive, const std::optional<std::filesystem::path>& log) = 0;
};

}  // namespace qv::app
