#include "app/platform/PlugSeams.hpp"

#include <chrono>

#include "app/platform/WifiNmcli.hpp"
#include "core/platform/Tools.hpp"

namespace qv::app {

PlugSeams PlugSeams::live() {
    PlugSeams seams;
    // Activating the temporary connection may take its full 30 seconds.
    seams.wifi =
        std::make_shared<NmcliWifi>(std::make_shared<ProcessRunner>(std::chrono::seconds{45}));
    seams.location = std::make_shared<AlwaysAllowedLocation>();
    seams.browse = [](double seconds) { return PlugFinder::browse(seconds); };
    seams.plugFetch = &ShellyClient::live;
    return seams;
}

}  // namespace qv::app
