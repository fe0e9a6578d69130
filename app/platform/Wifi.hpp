#pragma once

// This Mac's Wi-Fi as plug setup sees it: the current network, the plugs' own access points
// nearby, joining one of them (open, no password) and leaving it again. Every call blocks on the
// Wi-Fi system; callers run it on the shared pool. Calls may overlap: the cache of scanned
// networks is guarded.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/WifiBackend.hpp"
#include "core/plug/PlugSetup.hpp"

namespace qv::app {

// The adapter's own error; its text is what the user reads.
class WifiError : public std::runtime_error {
  public:
    enum class Kind { gone, off };

    static WifiError gone(const std::string& name) {
        return WifiError(Kind::gone, "The network " + name + " isn\u2019t there any more.");
    }
    static WifiError off() { return WifiError(Kind::off, "Wi-Fi is off on this Mac."); }

    Kind kind() const { return kind_; }

  private:
    WifiError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

class MacWifi final : public WifiControl {
  public:
    // Without a permission object, Location counts as allowed.
    MacWifi(std::shared_ptr<WifiBackend> client, std::shared_ptr<LocationPermission> location);

    // Read and asked by the plug controller; set once.
    const std::shared_ptr<LocationPermission> location;
    const std::shared_ptr<WifiBackend> client;

    // The interface's network name; nothing without an interface or a name.
    std::optional<std::string> currentNetwork() override;
    // Scans; the plug networks (names beginning "shelly" in any case), sorted, each once. No
    // interface: empty. A scan failure is thrown unchanged.
    std::vector<std::string> nearbyPlugNetworks() override;
    // Joins the named open network: the cached one of the last scans, else one found by a
    // directed scan. Throws WifiError (off, gone) or the Wi-Fi system's own error.
    void join(const std::string& name) override;
    // Leaves the joined network; never fails.
    void leave() override;

  private:
    std::shared_ptr<WifiInterface> interface() const;

    std::mutex lock_;
    // Every named network seen by nearbyPlugNetworks(), the latest per name; never shrinks.
    std::map<std::string, WifiNetwork> networks_;
};

}  // namespace qv::app
