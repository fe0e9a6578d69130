#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/Places.hpp"
#include "core/platform/Clock.hpp"
#include "core/platform/Tools.hpp"
#include "core/rules/LockRules.hpp"

namespace qv {

// Where the resolver probe goes and what it asks for.
struct ProbeTarget {
    std::string address = "127.0.0.53";  // IPv4
    std::uint16_t port = 53;
    std::vector<std::string> labels;      // the service's domain name, label by label
    std::chrono::milliseconds wait{3000};

    // The labels of a host name; nothing unless every label has 1 to 63 bytes.
    static std::optional<std::vector<std::string>> labelsOf(std::string_view host);
};

// The services' DNS servers from before the daemon pointed them at the filter.
using SavedDns = std::map<std::string, std::vector<std::string>>;

// Connects the Mac to the local DNS filter: the tools, the filter's files in the daemon's
// folder, the loopback address, the services' DNS servers and the probe. Nothing here throws.
class Dns {
public:
    struct Settings {
        std::filesystem::path dir;  // the daemon's folder
        std::string dnsLabel = "com.quorvane.dns";
        ToolPaths tools;
        ProbeTarget probe;
    };

    Dns(Settings settings, const Places& places, ToolRunner& runner, const Clock& clock)
        : s_(std::move(settings)), places_(places), runner_(runner), clock_(clock) {}

    ToolResult run(const std::string& path, const std::vector<std::string>& args);
    void restoreDns();
    bool ensureLoopbackAddress();
    void refreshResolverConfig();
    void writeFiles(const LockRules& rules);
    bool answers();
    bool pointDnsHere();
    void flushCache();

    // launchctl kickstart of the DNS proxy (also used by the main loop after a failed probe).
    void restartResolver();

    const Settings& settings() const { return s_; }
    std::filesystem::path savedFile() const { return s_.dir / "saved-dns.json"; }

    // saved-dns.json: compact JSON, "/" written as "\/".
    static std::string encodeSaved(const SavedDns& saved);
    // Nothing unless it is one object of arrays of texts.
    static std::optional<SavedDns> decodeSaved(std::string_view bytes);
    // The probe's query for `id`.
    static std::string query(std::uint16_t id, const std::vector<std::string>& labels);
    // Whether a reply to the query `id` counts as an answer: at least 4 bytes, the same id, and
    // a response code other than server failure. Nothing else of it is read.
    static bool isAnswer(std::string_view reply, std::uint16_t id);

private:
    SavedDns loadSaved() const;
    std::vector<std::string> services();
    void replaceIfChanged(const std::filesystem::path& file, const std::string& text);

    Settings s_;
    const Places& places_;
    ToolRunner& runner_;
    const Clock& clock_;
};

}  // namespace qv
