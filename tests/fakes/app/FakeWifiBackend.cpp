#include "tests/fakes/app/FakeWifiBackend.hpp"

namespace qv::test {

class FakeWifiBackend::Interface final : public app::WifiInterface {
  public:
    explicit Interface(FakeWifiBackend& owner) : o_(owner) {}

    std::optional<std::string> ssid() override {
        std::lock_guard l(o_.m_);
        o_.calls_.push_back("ssid");
        return o_.current_;
    }

    std::vector<app::WifiNetwork> scan(const std::optional<std::string>& name) override {
        std::lock_guard l(o_.m_);
        o_.calls_.push_back(name ? "scan " + *name : "scan");
        if (o_.scanError_) throw app::WifiPlatformError(*o_.scanError_);
        std::vector<app::WifiNetwork> seen;
        for (const auto& network : o_.air_)
            if (!name || network.ssid == *name) seen.push_back(network);
        return seen;
    }

    void associate(const app::WifiNetwork& network) override {
        std::function<void()> hook;
        {
            std::lock_guard l(o_.m_);
            o_.calls_.push_back("associate " + network.ssid + " " + network.bssid);
            hook = o_.hook_;
        }
        if (hook) hook();
        std::lock_guard l(o_.m_);
        for (const auto& there : o_.air_)
            if (there == network) {
                o_.current_ = network.ssid;
                return;
            }
        throw app::WifiPlatformError("The network couldn\u2019t be joined.");
    }

    void disassociate() override {
        std::lock_guard l(o_.m_);
        o_.calls_.push_back("disassociate");
        o_.current_ = o_.comeBack_ ? o_.home_ : std::nullopt;
    }

  private:
    FakeWifiBackend& o_;
};

FakeWifiBackend::FakeWifiBackend(std::optional<std::string> home) : home_(home), current_(home) {}

void FakeWifiBackend::setPresent(bool present) {
    std::lock_guard l(m_);
    present_ = present;
}

void FakeWifiBackend::setAir(std::vector<app::WifiNetwork> air) {
    std::lock_guard l(m_);
    air_ = std::move(air);
}

void FakeWifiBackend::failScans(std::optional<std::string> text) {
    std::lock_guard l(m_);
    scanError_ = std::move(text);
}

void FakeWifiBackend::comeBack(bool back) {
    std::lock_guard l(m_);
    comeBack_ = back;
}

void FakeWifiBackend::onAssociate(std::function<void()> hook) {
    std::lock_guard l(m_);
    hook_ = std::move(hook);
}

std::vector<std::string> FakeWifiBackend::calls() const {
    std::lock_guard l(m_);
    return calls_;
}

std::optional<std::string> FakeWifiBackend::current() const {
    std::lock_guard l(m_);
    return current_;
}

std::shared_ptr<app::WifiInterface> FakeWifiBackend::interface() {
    std::lock_guard l(m_);
    if (!present_) return nullptr;
    return std::make_shared<Interface>(*this);
}

}  // namespace qv::test
