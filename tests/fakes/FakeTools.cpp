#include "tests/fakes/FakeTools.hpp"

namespace qv::test {

ToolResult FakeTools::run(const std::string& path, const std::vector<std::string>& args) {
    std::function<ToolResult(const std::vector<std::string>&)> override;
    {
        std::lock_guard l(m_);
        calls_.push_back({path, args});
        if (auto it = overrides_.find(path); it != overrides_.end()) override = it->second;
    }
    if (override) return override(args);
    std::lock_guard l(m_);
    if (path == paths_.networksetup) return networksetup(args);
    if (path == paths_.ifconfig) return ifconfig(args);
    if (path == paths_.launchctl || path == paths_.dscacheutil || path == paths_.killall)
        return {true, ""};
    return {false, "No such file or directory"};
}

FakeTools::Service* FakeTools::find(const std::string& name) {
    for (auto& s : services_)
        if (s.name == name) return &s;
    return nullptr;
}

ToolResult FakeTools::networksetup(const std::vector<std::string>& args) {
    static const std::string invalid = "** Error: The parameters were not valid.\n";
    if (args.size() == 1 && args[0] == "-listallnetworkservices") {
        std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
        for (const auto& s : services_) out += (s.enabled ? "" : "*") + s.name + "\n";
        return {true, out};
    }
    if (args.size() == 2 && args[0] == "-getdnsservers") {
        auto* s = find(args[1]);
        if (!s) return {false, args[1] + " is not a recognized network service.\n" + invalid};
        if (failGet_.count(s->name)) return {false, "** Error: Unable to read the DNS servers.\n"};
        if (s->dns.empty()) return {true, "There aren't any DNS Servers set on " + s->name + ".\n"};
        std::string out;
        for (const auto& d : s->dns) out += d + "\n";
        return {true, out};
    }
    if (args.size() >= 3 && args[0] == "-setdnsservers") {
        auto* s = find(args[1]);
        if (!s) return {false, args[1] + " is not a recognized network service.\n" + invalid};
        if (failSet_.count(s->name)) return {false, invalid};
        std::vector<std::string> servers(args.begin() + 2, args.end());
        if (servers == std::vector<std::string>{"Empty"}) servers.clear();
        s->dns = servers;
        return {true, ""};
    }
    return {false, invalid};
}

ToolResult FakeTools::ifconfig(const std::vector<std::string>& args) {
    if (args == std::vector<std::string>{"lo0"}) {
        std::string out =
            "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
            "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
            "\tinet 127.0.0.1 netmask 0xff000000\n";
        for (const auto& a : aliases_) out += "\tinet " + a + " netmask 0xff000000\n";
        out += "\tinet6 ::1 prefixlen 128\n";
        return {true, out};
    }
    if (args.size() == 4 && args[0] == "lo0" && args[1] == "alias" && args[3] == "up") {
        if (failAlias_) return {false, "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n"};
        aliases_.push_back(args[2]);
        return {true, ""};
    }
    return {false, "ifconfig: bad arguments\n"};
}

void FakeTools::setServices(std::vector<Service> services) {
    std::lock_guard l(m_);
    services_ = std::move(services);
}

std::vector<FakeTools::Service> FakeTools::services() const {
    std::lock_guard l(m_);
    return services_;
}

std::vector<std::string> FakeTools::dnsOf(const std::string& service) const {
    std::lock_guard l(m_);
    for (const auto& s : services_)
        if (s.name == service) return s.dns;
    return {};
}

void FakeTools::setDns(const std::string& service, std::vector<std::string> servers) {
    std::lock_guard l(m_);
    if (auto* s = find(service)) s->dns = std::move(servers);
}

void FakeTools::failSetFor(const std::string& service) {
    std::lock_guard l(m_);
    failSet_.insert(service);
}

void FakeTools::failGetFor(const std::string& service) {
    std::lock_guard l(m_);
    failGet_.insert(service);
}

void FakeTools::setLoopbackAliases(std::vector<std::string> addresses) {
    std::lock_guard l(m_);
    aliases_ = std::move(addresses);
}

std::vector<std::string> FakeTools::loopbackAliases() const {
    std::lock_guard l(m_);
    return aliases_;
}

void FakeTools::failAlias(bool fail) {
    std::lock_guard l(m_);
    failAlias_ = fail;
}

void FakeTools::on(const std::string& path,
                   std::function<ToolResult(const std::vector<std::string>&)> f) {
    std::lock_guard l(m_);
    overrides_[path] = std::move(f);
}

std::vector<FakeTools::Call> FakeTools::calls() const {
    std::lock_guard l(m_);
    return calls_;
}

void FakeTools::clearCalls() {
    std::lock_guard l(m_);
    calls_.clear();
}

std::vector<std::vector<std::string>> FakeTools::callsTo(const std::string& path) const {
    std::lock_guard l(m_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_)
        if (c.path == path) out.push_back(c.args);
    return out;
}

}  // namespace qv::test
