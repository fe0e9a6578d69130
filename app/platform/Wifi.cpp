#include "app/platform/Wifi.hpp"

#include <set>

#include "core/plug/PlugFinder.hpp"

namespace qv::app {

MacWifi::MacWifi(std::shared_ptr<WifiBackend> client, std::shared_ptr<LocationPermission> location)
    : location(location ? std::move(location) : std::make_shared<AlwaysAllowedLocation>()),
      client(std::move(client)) {}

std::shared_ptr<WifiInterface> MacWifi::interface() const {
    return client ? client->interface() : nullptr;
}

std::optional<std::string> MacWifi::currentNetwork() {
    auto wifi = interface();
    if (!wifi) return std::nullopt;
    auto name = wifi->ssid();
    if (name && name->empty()) return std::nullopt;
    return name;
}

std::vector<std::string> MacWifi::nearbyPlugNetworks() {
    auto wifi = interface();
    if (!wifi) return {};
    auto seen = wifi->scan(std::nullopt);
    std::set<std::string> plugs;
    std::lock_guard hold(lock_);
    for (auto& network : seen) {
        if (network.ssid.empty()) continue;
        if (PlugFinder::isPlugNetwork(network.ssid)) plugs.insert(network.ssid);
        std::string name = network.ssid;
        networks_.insert_or_assign(std::move(name), std::move(network));
    }
    return {plugs.begin(), plugs.end()};
}

void MacWifi::join(const std::string& name) {
    auto wifi = interface();
    if (!wifi) throw WifiError::off();
    std::optional<WifiNetwork> cached;
    {
        std::lock_guard hold(lock_);
        if (auto it = networks_.find(name); it != networks_.end()) cached = it->second;
    }
    if (cached) {
        wifi->associate(*cached);
        return;
    }
    // The directed scan's answer is used once and not cached.
    for (const auto& network : wifi->scan(name)) {
        if (network.ssid != name) continue;
        wifi->associate(network);
        return;
    }
    throw WifiError::gone(name);
}

void MacWifi::leave() {
    try {
        if (auto wifi = interface()) wifi->disassociate();
    } catch (...) {
        // Leaving never fails: the Mac finds its way back to its own network either way.
    }
}

}  // namespace qv::app
