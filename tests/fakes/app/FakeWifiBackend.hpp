#pragma once

// A scripted Wi-Fi system for MacWifi: the networks in the air, the home network the machine
// goes back to, scan and association failures, and a record of every call. Thread-safe.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/WifiBackend.hpp"

namespace qv::test {

class FakeWifiBackend final : public app::WifiBackend {
  public:
    explicit FakeWifiBackend(std::optional<std::string> home = "Home Net");

    // No interface at all (Wi-Fi off, no hardware).
    void setPresent(bool present);
    // What a scan sees; a directed scan sees those of its name only.
    void setAir(std::vector<app::WifiNetwork> air);
    // Every scan fails with this text (none: scans work).
    void failScans(std::optional<std::string> text);
    // Leaving brings the home network back (the default) or leaves the machine on none.
    void comeBack(bool back);
    // Runs inside associate() before it answers (a test may hold the join there).
    void onAssociate(std::function<void()> hook);

    // "ssid", "scan", "scan <name>", "associate <ssid> <bssid>", "disassociate", in order.
    std::vector<std::string> calls() const;
    std::optional<std::string> current() const;

    std::shared_ptr<app::WifiInterface> interface() override;

  private:
    class Interface;
    friend class Interface;

    mutable std::mutex m_;
    bool present_ = true;
    std::optional<std::string> home_;
    std::optional<std::string> current_;
    std::vector<app::WifiNetwork> air_;
    std::optional<std::string> scanError_;
    bool comeBack_ = true;
    std::function<void()> hook_;
    std::vector<std::string> calls_;
};

// The Location permission as a test sets it; records each request.
class FakeLocation final : public app::LocationPermission {
  public:
    explicit FakeLocation(Status status = Status::allowed) : status_(status) {}
    Status status() override {
        std::lock_guard l(m_);
        return status_;
    }
    void requestWhenInUse() override {
        std::lock_guard l(m_);
        ++requests_;
    }
    void set(Status status) {
        std::lock_guard l(m_);
        status_ = status;
    }
    int requests() const {
        std::lock_guard l(m_);
        return requests_;
    }

  private:
    mutable std::mutex m_;
    Status status_;
    int requests_ = 0;
};

}  // namespace qv::test
