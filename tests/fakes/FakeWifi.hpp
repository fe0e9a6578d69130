#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/plug/PlugSetup.hpp"

namespace qv::test {

// The Mac's Wi-Fi as a small state machine: joining sets the current network; leaving drops it,
// and the Mac comes back to its home network after `backAfter` further looks (never when unset).
class FakeWifi final : public WifiControl {
  public:
    explicit FakeWifi(std::optional<std::string> current) : current_(current), home_(current) {}

    void backAfter(std::optional<int> looks);
    void failJoin(std::exception_ptr error);
    void failLeave(std::exception_ptr error);

    std::optional<std::string> currentNetwork() override;
    std::vector<std::string> nearbyPlugNetworks() override;
    void join(const std::string& name) override;
    void leave() override;

    // "current", "nearby", "join <name>", "leave", in order.
    std::vector<std::string> calls() const;
    std::optional<std::string> current() const;

  private:
    mutable std::mutex m_;
    std::optional<std::string> current_;
    std::optional<std::string> home_;
    std::optional<int> backAfter_ = 0;
    std::optional<int> looksLeft_;
    std::exception_ptr joinError_;
    std::exception_ptr leaveError_;
    std::vector<std::string> calls_;
};

}  // namespace qv::test
