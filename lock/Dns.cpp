#include "lock/Dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "core/platform/Fd.hpp"
#include "core/platform/Files.hpp"

namespace qv {
namespace {

constexpr std::size_t kMaxSavedBytes = 1 << 20;
constexpr std::size_t kMaxFilterFileBytes = 16 << 20;

// The first line of a tool's output, for a log field.
std::string firstLine(std::string_view out) {
    auto end = out.find_first_of("\r\n");
    return std::string(out.substr(0, std::min<std::size_t>(end, 200)));
}

}  // namespace

std::optional<std::vector<std::string>> ProbeTarget::labelsOf(std::string_view host) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        auto label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63) return std::nullopt;
        labels.emplace_back(label);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels;
}

ToolResult Dns::run(const std::string& path, const std::vector<std::string>& args) {
    return runner_.run(path, args);
}

void Dns::flushCache() {
    run(s_.tools.dscacheutil, {"-flushcache"});
    run(s_.tools.killall, {"-HUP", "mDNSResponder"});
}

void Dns::restartResolver() {
    run(s_.tools.launchctl, {"kickstart", "-k", "system/" + s_.dnsLabel});
}

std::string Dns::encodeSaved(const SavedDns& saved) {
    Json object = Json::object();
    for (const auto& [service, servers] : saved) object[service] = servers;
    std::string compact = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    // "/" can only stand inside a text here, so escaping every one is safe.
    std::string out;
    out.reserve(compact.size());
    for (char c : compact) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::optional<SavedDns> Dns::decodeSaved(std::string_view bytes) {
    try {
        Json object = wire::parseObject(bytes);
        SavedDns saved;
        for (const auto& [service, servers] : object.items()) {
            std::vector<std::string> list;
            for (const auto& server : wire::asArray(servers, service))
                list.push_back(wire::asString(server, service));
            saved.emplace(service, std::move(list));
        }
        return saved;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SavedDns Dns::loadSaved() const {
    auto bytes = files::readRegular(savedFile(), kMaxSavedBytes);
    if (!bytes) return {};
    return decodeSaved(*bytes).value_or(SavedDns{});
}

std::vector<std::string> Dns::services() {
    return NetworkServices::parseList(run(s_.tools.networksetup, {"-listallnetworkservices"}).out);
}

void Dns::restoreDns() {
    SavedDns saved = loadSaved();
    if (saved.empty()) return;
    const auto listed = services();
    // An entry stays saved until its servers are really back: a service that is disabled,
    // renamed or fails to take them keeps its entry, so its original servers are never lost.
    SavedDns left;
    for (const auto& [service, servers] : saved) {
        if (std::find(listed.begin(), listed.end(), service) == listed.end()) {
            left.emplace(service, servers);
            continue;
        }
        std::vector<std::string> args = {"-setdnsservers", service};
        if (servers.empty())
            args.push_back("Empty");
        else
            args.insert(args.end(), servers.begin(), servers.end());
        if (!run(s_.tools.networksetup, args).ok) left.emplace(service, servers);
    }
    try {
        if (left.empty())
            std::filesystem::remove(savedFile());
        else
            files::writeAtomic(savedFile(), encodeSaved(left), 0644);
    } catch (const std::exception&) {
    }
    flushCache();
}

bool Dns::pointDnsHere() {
    SavedDns saved = loadSaved();
    const auto listed = services();
    if (listed.empty()) return false;
    const std::string here(NetworkServices::address);
    bool changed = false;
    for (const auto& service : listed) {
        auto got = run(s_.tools.networksetup, {"-getdnsservers", service});
        if (!got.ok) {
            // The tool's error text is no list of servers: saving it as one would lose them.
            places_.log("lock: couldn't read the DNS servers of \"" + service +
                            "\", so it is left as it is: " + firstLine(got.out),
                        Level::error, {{"step", "dns"}});
            continue;
        }
        auto current = NetworkServices::parseDNS(got.out);
        if (current == NetworkServices::here()) continue;
        // The first servers reach the disk before the service is switched, so a stop at any
        // point leaves the service as it was or its servers saved.
        if (saved.try_emplace(service, current).second) {
            try {
                files::writeAtomic(savedFile(), encodeSaved(saved), 0644);
            } catch (const std::exception& e) {
                saved.erase(service);
                places_.log("lock: couldn't save the DNS servers of \"" + service +
                                "\", so it is left as it is: " + e.what(),
                            Level::error, {{"step", "dns"}});
                continue;
            }
        }
        if (run(s_.tools.networksetup, {"-setdnsservers", service, here}).ok) {
            changed = true;
        } else {
            places_.log("lock: couldn't set DNS on a network service", Level::error,
                        {{"step", "dns"}});
        }
    }
    if (!changed) return false;
    flushCache();
    return true;
}

bool Dns::ensureLoopbackAddress() {
    const std::string address(NetworkServices::address);
    auto shown = run(s_.tools.ifconfig, {"lo0"});
    if (shown.out.find("inet " + address + " ") != std::string::npos) return true;
    auto added = run(s_.tools.ifconfig, {"lo0", "alias", address, "up"});
    if (added.ok)
        places_.log("lock: added the filter's loopback address", Level::info, {{"step", "dns"}});
    else
        places_.log("lock: couldn't add the filter's loopback address", Level::error,
                    {{"step", "dns"}});
    return added.ok;
}

void Dns::refreshResolverConfig() {
    const auto file = s_.dir / ResolverConfig::configFile;
    auto text = files::readRegular(file, kMaxFilterFileBytes);
    if (text && *text == ResolverConfig::toml) return;
    try {
        files::writeAtomic(file, ResolverConfig::toml, 0644);
    } catch (const std::exception&) {
    }
    restartResolver();
    places_.log("lock: resolver settings updated; resolver restarted", Level::info,
                {{"step", "dns"}});
}

void Dns::replaceIfChanged(const std::filesystem::path& file, const std::string& text) {
    auto old = files::readRegular(file, kMaxFilterFileBytes);
    if (old && *old == text) return;
    try {
        files::writeAtomic(file, text, 0644);
    } catch (const std::exception&) {
    }
}

void Dns::writeFiles(const LockRules& rules) {
    auto lists = ResolverConfig::files(rules, clock_.now());
    replaceIfChanged(s_.dir / ResolverConfig::allowedFile, lists.allowed);
    replaceIfChanged(s_.dir / ResolverConfig::blockedFile, lists.blocked);
}

std::string Dns::query(std::uint16_t id, const std::vector<std::string>& labels) {
    std::string q;
    auto put16 = [&](unsigned v) {
        q += static_cast<char>((v >> 8) & 0xff);
        q += static_cast<char>(v & 0xff);
    };
    put16(id);
    put16(0x0100);  // standard query, recursion desired
    put16(1);       // one question
    put16(0);
    put16(0);
    put16(0);
    for (const auto& label : labels) {
        q += static_cast<char>(label.size());
        q += label;
    }
    q += '\0';
    put16(1);  // A
    put16(1);  // IN
    return q;
}

bool Dns::answers() {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return false;
    auto ms = s_.probe.wait.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s_.probe.port);
    if (::inet_pton(AF_INET, s_.probe.address.c_str(), &to.sin_addr) != 1) return false;
    // A connected socket only hears its peer: a datagram from any other address is dropped
    // by the kernel and cannot pass for the resolver's answer.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return false;

    std::uint16_t id = static_cast<std::uint16_t>(std::random_device{}() & 0xffff);
    std::string q = query(id, s_.probe.labels);
    ssize_t sent = ::send(sock.get(), q.data(), q.size(), 0);
    if (sent < 0 || static_cast<std::size_t>(sent) < q.size()) return false;

    unsigned char reply[512];
    ssize_t got;
    do {
        got = ::recv(sock.get(), reply, sizeof reply, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    return isAnswer(std::string_view(reinterpret_cast<const char*>(reply), static_cast<std::size_t>(got)), id);
}

bool Dns::isAnswer(std::string_view reply, std::uint16_t id) {
    if (reply.size() < 4) return false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(reply[i]); };
    if (byte(0) != (id >> 8) || byte(1) != (id & 0xff)) return false;
    return (byte(3) & 0x0f) != 2;
}

}  // namespace qv
