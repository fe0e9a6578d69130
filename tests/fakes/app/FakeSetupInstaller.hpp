#pragma once

// A setup installer that records every call and does nothing else; a step can be made to fail
// or to hold until released (to see what happens while the administrator prompt is open).

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/state/SetupInstaller.hpp"

namespace qv::test {

class FakeSetupInstaller final : public app::SetupInstaller {
public:
    struct Admin {
        std::optional<std::filesystem::path> nextdns;
        std::optional<std::string> profile;
        std::optional<Device> local;
    };
    struct Agent {
        std::string label;
        std::vector<std::string> program;
        std::optional<std::filesystem::path> workingDirectory;
        bool keepAlive = false;
        std::optional<std::filesystem::path> log;
    };

    // Which call throws, with which text: "printer", "download", "admin", "agent".
    void failAt(std::string which, std::string text) {
        std::lock_guard l(m_);
        failAt_ = std::move(which);
        failText_ = std::move(text);
    }
    // The administrator step waits until release().
    void holdAdmin() {
        std::lock_guard l(m_);
        hold_ = true;
    }
    void release() {
        std::lock_guard l(m_);
        hold_ = false;
        cv_.notify_all();
    }
    bool adminWaiting() const {
        std::lock_guard l(m_);
        return waiting_;
    }

    std::vector<std::string> calls() const {
        std::lock_guard l(m_);
        return calls_;
    }
    std::vector<Admin> admins() const {
        std::lock_guard l(m_);
        return admins_;
    }
    std::vector<Agent> agents() const {
        std::lock_guard l(m_);
        return agents_;
    }

    void installPrinterAgent(const Places&) override { note("printer"); }
    std::filesystem::path downloadNextDNS() override {
        note("download");
        return "/tmp/nextdns-unpacked/nextdns";
    }
    void administratorStep(const std::optional<std::filesystem::path>& nextdns,
                           const std::optional<std::string>& profile,
                           const std::optional<Device>& local) override {
        {
            std::unique_lock l(m_);
            admins_.push_back({nextdns, profile, local});
            waiting_ = hold_;
            cv_.wait(l, [this] { return !hold_; });
            waiting_ = false;
        }
        note("admin");
    }
    void writeAgent(const std::string& label, const std::vector<std::string>& program,
                    const std::optional<std::filesystem::path>& workingDirectory, bool keepAlive,
                    const std::optional<std::filesystem::path>& log) override {
        {
            std::lock_guard l(m_);
            agents_.push_back({label, program, workingDirectory, keepAlive, log});
        }
        note("agent");
    }

private:
    void note(const std::string& what) {
        std::lock_guard l(m_);
        calls_.push_back(what);
        if (failAt_ == what) throw std::runtime_error(failText_);
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<Admin> admins_;
    std::vector<Agent> agents_;
    std::string failAt_;
    std::string failText_;
    bool hold_ = false;
    bool waiting_ = false;
};

}  // namespace qv::test
