#include "app/platform/WifiNmcli.hpp"

#include <cctype>
#include <initializer_list>

#include "core/text/Text.hpp"

namespace qv::app {
namespace {

using Args = std::vector<std::string>;

// An argument list from pieces (built one by one: GCC 12 warns wrongly on lists of literals).
Args args(std::initializer_list<std::string_view> pieces) {
    Args list;
    list.reserve(pieces.size());
    for (std::string_view piece : pieces) list.emplace_back(piece);
    return list;
}

// Terse output keeps values untranslated whatever the locale; escaping keeps a colon in a
// network name from splitting the line.
Args terse(std::initializer_list<std::string_view> pieces) {
    Args list = args({"-t", "-e", "yes"});
    for (std::string_view piece : pieces) list.emplace_back(piece);
    return list;
}

bool isBssid(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

}  // namespace

class NmcliWifi::Device final : public WifiInterface {
  public:
    Device(std::shared_ptr<ToolRunner> runner, std::string nmcli, std::string name)
        : runner_(std::move(runner)), nmcli_(std::move(nmcli)), name_(std::move(name)) {}

    std::optional<std::string> ssid() override {
        auto result = run(terse(
            {"-f", "IN-USE,SSID", "device", "wifi", "list", "ifname", name_, "--rescan", "no"}));
        if (!result.ok) return std::nullopt;
        for (const auto& line : lines(result.out)) {
            auto f = fields(line);
            if (f.size() == 2 && f[0] == "*" && !f[1].empty()) return f[1];
        }
        return std::nullopt;
    }

    std::vector<WifiNetwork> scan(const std::optional<std::string>& name) override {
        if (name) {
            // A directed scan finds a network that hides its name from a general one.
            check(
                run(args({"device", "wifi", "rescan", "ifname", name_, "ssid", argument(*name)})));
        }
        auto result = check(run(terse({"-f", "SSID,BSSID", "device", "wifi", "list", "ifname",
                                       name_, "--rescan", name ? "no" : "yes"})));
        std::vector<WifiNetwork> networks;
        for (const auto& line : lines(result.out)) {
            auto f = fields(line);
            // Anything else (a warning on the error stream) is not a network.
            if (f.size() != 2 || f[0].empty() || !isBssid(f[1])) continue;
            if (name && f[0] != *name) continue;
            networks.push_back({f[0], f[1]});
        }
        return networks;
    }

    void associate(const WifiNetwork& network) override {
        remove();  // a leftover of an earlier run would shadow the new one
        // Bound to the access point the scan saw, when it gave one.
        auto add = args({"connection", "add", "save", "no", "type", "wifi", "ifname", name_,
                         "con-name", joinConnection, "connection.autoconnect", "no",
                         "802-11-wireless.ssid", argument(network.ssid)});
        if (isBssid(network.bssid)) {
            add.emplace_back("802-11-wireless.bssid");
            add.push_back(network.bssid);
        }
        check(run(add));
        auto up = run(args({"-w", "30", "connection", "up", "id", joinConnection}));
        if (!up.ok) {
            remove();
            check(up);
        }
    }

    void disassociate() override { remove(); }

  private:
    ToolResult run(const std::vector<std::string>& args) { return runner_->run(nmcli_, args); }

    void remove() { run(args({"connection", "delete", "id", joinConnection})); }

    static const ToolResult& check(const ToolResult& result) {
        if (!result.ok) {
            std::string said(text::trimWhitespace(result.out));
            throw WifiPlatformError(said.empty() ? "NetworkManager refused the Wi-Fi request."
                                                 : said);
        }
        return result;
    }

    // An argument is passed as a C string: a name with a NUL byte would reach the tool cut short,
    // naming another network.
    static const std::string& argument(const std::string& name) {
        if (name.find('\0') != std::string::npos)
            throw WifiPlatformError("That network name can\u2019t be used.");
        return name;
    }

    std::shared_ptr<ToolRunner> runner_;
    std::string nmcli_;
    std::string name_;
};

NmcliWifi::NmcliWifi(std::shared_ptr<ToolRunner> runner, std::string nmcli)
    : runner_(std::move(runner)), nmcli_(std::move(nmcli)) {}

std::shared_ptr<WifiInterface> NmcliWifi::interface() {
    auto result = runner_->run(nmcli_, terse({"-f", "DEVICE,TYPE,STATE", "device", "status"}));
    if (!result.ok) return nullptr;
    for (const auto& line : lines(result.out)) {
        auto f = fields(line);
        if (f.size() != 3 || f[0].empty() || f[1] != "wifi") continue;
        // Switched off (radio or rfkill) or left alone by NetworkManager: no usable interface.
        if (f[2] == "unavailable" || f[2] == "unmanaged") continue;
        return std::make_shared<Device>(runner_, nmcli_, f[0]);
    }
    return nullptr;
}

std::vector<std::string> NmcliWifi::fields(std::string_view line) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            out.back() += line[++i];
        } else if (c == ':') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::vector<std::string> NmcliWifi::lines(std::string_view out) {
    std::vector<std::string> list;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = out.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) list.emplace_back(line);
        start = end + 1;
    }
    return list;
}

}  // namespace qv::app
