#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/platform/Tools.hpp"

namespace qv::test {

// An in-memory tool runner: records every call and plays the Mac's tools on a small model of
// the machine (network services with their DNS servers, the loopback aliases). It never starts
// a process, so the tool paths it is given are only names.
class FakeTools final : public ToolRunner {
public:
    struct Call {
        std::string path;
        std::vector<std::string> args;
        bool operator==(const Call&) const = default;
    };
    struct Service {
        std::string name;
        bool enabled = true;
        std::vector<std::string> dns;  // empty: no servers of its own
    };

    explicit FakeTools(ToolPaths paths = {}) : paths_(std::move(paths)) {}

    ToolResult run(const std::string& path, const std::vector<std::string>& args) override;

    // The model; guarded, so a test may read it while another thread runs tools.
    void setServices(std::vector<Service> services);
    std::vector<Service> services() const;
    std::vector<std::string> dnsOf(const std::string& service) const;
    void setDns(const std::string& service, std::vector<std::string> servers);
    void failSetFor(const std::string& service);  // -setdnsservers on it exits 1
    void failGetFor(const std::string& service);  // -getdnsservers on it exits 1
    void setLoopbackAliases(std::vector<std::string> addresses);
    std::vector<std::string> loopbackAliases() const;
    void failAlias(bool fail);

    // Overrides the model for one tool path.
    void on(const std::string& path, std::function<ToolResult(const std::vector<std::string>&)> f);

    std::vector<Call> calls() const;
    void clearCalls();
    // The calls to one tool path, in order.
    std::vector<std::vector<std::string>> callsTo(const std::string& path) const;

private:
    ToolResult networksetup(const std::vector<std::string>& args);
    ToolResult ifconfig(const std::vector<std::string>& args);
    Service* find(const std::string& name);

    ToolPaths paths_;
    mutable std::mutex m_;
    std::vector<Call> calls_;
    std::vector<Service> services_;
    std::set<std::string> failSet_;
    std::set<std::string> failGet_;
    std::vector<std::string> aliases_;
    bool failAlias_ = false;
    std::map<std::string, std::function<ToolResult(const std::vector<std::string>&)>> overrides_;
};

}  // namespace qv::test
