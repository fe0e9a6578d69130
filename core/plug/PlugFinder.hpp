#pragma once

// Finding Shelly plugs: on their own open access point (by network name) or on the home network
// (as "_shelly._tcp" services).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/Clock.hpp"
#include "core/platform/ServiceBrowser.hpp"

namespace qv {

struct FoundPlug {
    // Where the Mac can reach the plug.
    struct Place {
        enum class Case { ownNetwork, onWifi };
        Case where = Case::onWifi;
        std::string text;  // ownNetwork: the plug's network name; onWifi: its host text

        static Place ownNetwork(std::string ssid) { return {Case::ownNetwork, std::move(ssid)}; }
        static Place onWifi(std::string host) { return {Case::onWifi, std::move(host)}; }
        bool operator==(const Place&) const = default;
    };

    std::string id;     // network name as scanned, or the identity's id
    std::string model;  // empty for a plug seen only on its own network
    Place place;
    std::optional<std::string> addedAs;  // the household's name for it, when it has one

    // The model name shown to the user; never empty.
    std::string kind() const;

    bool operator==(const FoundPlug&) const = default;
};

class PlugFinder {
  public:
    // One service found on the network.
    struct Seen {
        std::string name;  // instance name, lower case
        std::string host;  // resolved address, or the name + ".local"

        bool operator==(const Seen&) const = default;
    };

    static constexpr std::string_view serviceType = "_shelly._tcp";
    static constexpr std::chrono::seconds resolveLimit{3};

    // Browses for `seconds`, then resolves each service in turn (3 s each); sorted by name.
    // Never fails: whatever cannot be found or resolved is left out or named by its .local name.
    static std::vector<Seen> browse(double seconds);
    static std::vector<Seen> browse(double seconds, ServiceBrowser& browser, Clock& clock);

    // A plug's own access point: the name begins with "shelly" in any case.
    static bool isPlugNetwork(std::string_view name);
    // The name in lower case followed by ".local".
    static std::string host(std::string_view name);
    // The host text of a resolved address: zone dropped, IPv6 in brackets, port unless 80.
    static std::string hostText(const RemoteAddress& remote);

  private:
    static std::optional<std::string> resolve(ServiceBrowser& browser, Clock& clock,
                                              const ServiceEndpoint& endpoint,
                                              std::chrono::nanoseconds limit);
};

}  // namespace qv

template <>
struct std::hash<qv::PlugFinder::Seen> {
    std::size_t operator()(const qv::PlugFinder::Seen& seen) const noexcept {
        std::size_t a = std::hash<std::string>{}(seen.name);
        return a ^
               (std::hash<std::string>{}(seen.host) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
