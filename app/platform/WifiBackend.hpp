#pragma once

// This machine's Wi-Fi as the plug setup needs it: the interface, its current network, scans,
// joining an open network and leaving it. The Mac adapter (MacWifi) sits on top; the
// NetworkManager backend and the test fakes sit below.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::app {

// One access point a scan saw.
struct WifiNetwork {
    std::string ssid;   // never empty: unnamed networks are not reported
    std::string bssid;  // "AA:BB:CC:DD:EE:FF"; empty when the backend gives none

    bool operator==(const WifiNetwork&) const = default;
};

// A failure of the Wi-Fi system itself (scan refused, association failed), with its own words.
class WifiPlatformError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One Wi-Fi interface. Every call blocks; callers run it away from the GUI thread.
class WifiInterface {
  public:
    virtual ~WifiInterface() = default;
    // The network it is on; nothing when none (or when names are withheld).
    virtual std::optional<std::string> ssid() = 0;
    // Every named network in range, or (with a name) those of that exact name only.
    // Throws WifiPlatformError.
    virtual std::vector<WifiNetwork> scan(const std::optional<std::string>& name) = 0;
    // Joins an open network, without a password. Throws WifiPlatformError.
    virtual void associate(const WifiNetwork& network) = 0;
    // Leaves the network it was made to join, so the usual one comes back. Never throws.
    virtual void disassociate() = 0;
};

// The machine's Wi-Fi client: gives the interface afresh on every call.
class WifiBackend {
  public:
    virtual ~WifiBackend() = default;
    // Nothing when the machine has no usable Wi-Fi interface.
    virtual std::shared_ptr<WifiInterface> interface() = 0;
};

// The permission the Mac asks before it reveals network names.
class LocationPermission {
  public:
    enum class Status { notDetermined, denied, restricted, allowed };
    virtual ~LocationPermission() = default;
    virtual Status status() = 0;
    // Asks for permission while in use; the answer comes later, read through status().
    virtual void requestWhenInUse() = 0;
};

// Linux reveals network names without asking: always allowed.
class AlwaysAllowedLocation final : public LocationPermission {
  public:
    Status status() override { return Status::allowed; }
    void requestWhenInUse() override {}
};

}  // namespace qv::app
