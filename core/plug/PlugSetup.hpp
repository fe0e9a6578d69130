#pragma once

// Takes one found plug to a working member of the household: gives a new plug the home Wi-Fi,
// finds it there, adds it at the service and puts the service's script on it.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/plug/PlugFinder.hpp"
#include "core/plug/Shelly.hpp"
#include "core/service/Api.hpp"

namespace qv {

// One step of a run; its text is the label of its progress row.
struct PlugStep {
    enum Value { join, wifi, back, find, add, script };

    constexpr PlugStep(Value v) : value(v) {}
    Value value;

    std::string_view text() const;
    // Only the exact text of a step makes that step.
    static std::optional<PlugStep> from(std::string_view text);
    static constexpr std::array<Value, 6> allCases{join, wifi, back, find, add, script};

    bool operator==(const PlugStep&) const = default;
};

enum class PlugStepState { working, done, failed };

// What went wrong in a step and what the user can do about it.
class PlugFailure : public std::runtime_error {
  public:
    PlugFailure(PlugStep step, std::string what, std::string fix);

    PlugStep step() const { return step_; }
    const std::string& whatText() const { return what_; }
    const std::string& fix() const { return fix_; }
    // what + " " + fix (also what()).
    std::string errorDescription() const { return std::runtime_error::what(); }

    bool operator==(const PlugFailure& o) const {
        return step_ == o.step_ && what_ == o.what_ && fix_ == o.fix_;
    }

  private:
    PlugStep step_;
    std::string what_;
    std::string fix_;
};

// What the parent chose. The password goes to the plug and nowhere else.
struct PlugPlan {
    FoundPlug found;
    std::string name;
    std::string what;
    std::string wifiPassword;

    bool operator==(const PlugPlan&) const = default;
};

// The Mac's Wi-Fi, as the app gives it to plug setup.
class WifiControl {
  public:
    virtual ~WifiControl() = default;
    // The network the Mac is on; nothing when it is on none. Never throws.
    virtual std::optional<std::string> currentNetwork() = 0;
    // Nearby networks that pass PlugFinder::isPlugNetwork.
    virtual std::vector<std::string> nearbyPlugNetworks() = 0;
    // Joins an open network by name.
    virtual void join(const std::string& name) = 0;
    // Leaves the current network (the Mac goes back to its known one by itself).
    virtual void leave() = 0;
};

class PlugSetup {
  public:
    // Pauses between two checks; throws when the run should stop (the error is dropped).
    using Wait = std::function<void(std::chrono::nanoseconds)>;
    using Progress = std::function<void(PlugStep, PlugStepState, const std::string& detail)>;

    static constexpr int tries = 15;
    static constexpr std::chrono::seconds pause{2};
    static constexpr std::chrono::seconds identityLimit{5};

    // Without a wait, defaultWait().
    PlugSetup(ShellyClient shelly, std::shared_ptr<WifiControl> wifi, Api api, std::string token,
              Wait wait = {});

    ShellyClient shelly;
    std::shared_ptr<WifiControl> wifi;
    Api api;
    std::string token;
    Wait wait;
    // Where a plug answers on its own access point.
    std::string ownHost{ShellyClient::ownNetworkHost};

    // Sleeps on the monotonic clock; throws once `stop` is requested.
    static Wait defaultWait(std::stop_token stop = {});

    static std::vector<PlugStep> steps(const FoundPlug& plug);

    // Blocks until the plug is set up or a step fails. Throws PlugFailure, or unchanged the
    // errors of WifiControl::join, WifiControl::leave and ShellyClient::setWifi.
    PlugAdded run(const PlugPlan& plan, const Progress& progress) const;

  private:
    bool settles(const std::function<bool()>& check) const;
};

}  // namespace qv

template <>
struct std::hash<qv::PlugStep> {
    std::size_t operator()(const qv::PlugStep& step) const noexcept {
        return std::hash<std::string_view>{}(step.text());
    }
};
