#pragma once

// What plug setup takes from the machine: the Wi-Fi, the Location permission, the Bonjour
// browse, the plug client's transport and the address of a plug on its own network. Made empty
// it reaches nothing (no Wi-Fi, no plugs, every plug request fails); live() gives the real ones.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/WifiBackend.hpp"
#include "core/plug/PlugFinder.hpp"
#include "core/plug/Shelly.hpp"

namespace qv::app {

struct PlugSeams {
    std::shared_ptr<WifiBackend> wifi;
    std::shared_ptr<LocationPermission> location;
    // Browses "_shelly._tcp" for the given seconds; blocks.
    std::function<std::vector<PlugFinder::Seen>(double seconds)> browse;
    ShellyClient::Fetch plugFetch;
    std::string ownHost{ShellyClient::ownNetworkHost};

    // NetworkManager through nmcli, Location always allowed, dns_sd browsing, libcurl.
    static PlugSeams live();
};

}  // namespace qv::app
