#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/platform/Wifi.hpp"
#include "app/platform/WifiNmcli.hpp"
#include "tests/fakes/TempDir.hpp"
#include "tests/fakes/app/FakeWifiBackend.hpp"

namespace qv::app {
namespace {

using test::FakeWifiBackend;
using Strings = std::vector<std::string>;

// The error text a call throws, or "" when it throws nothing.
template <class F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct Air {
    std::shared_ptr<FakeWifiBackend> backend = std::make_shared<FakeWifiBackend>("Home Net");
    MacWifi wifi{backend, nullptr};
};

TEST(MacWifi, ListsPlugNetworksSortedOnceAndLeavesTheRestOut) {
    Air air;
    air.backend->setAir({{"Home", "aa:00:00:00:00:01"},
                         {"shellyplus1pm-0011", "aa:00:00:00:00:02"},
                         {"Shelly-Plug-ABC", "aa:00:00:00:00:03"},
                         {"Shelly-Plug-ABC", "aa:00:00:00:00:04"},
                         {"MyShelly", "aa:00:00:00:00:05"},
                         {"SHELLY1-x", "aa:00:00:00:00:06"}});
    EXPECT_EQ(air.wifi.nearbyPlugNetworks(),
              (Strings{"SHELLY1-x", "Shelly-Plug-ABC", "shellyplus1pm-0011"}));
    EXPECT_EQ(air.wifi.currentNetwork(), "Home Net");
    EXPECT_TRUE(air.wifi.location);  // Location is there to read, and allowed
    EXPECT_EQ(air.wifi.location->status(), LocationPermission::Status::allowed);
}

TEST(MacWifi, JoinsACachedNetworkWithoutScanningAgain) {
    Air air;
    air.backend->setAir({{"shelly-a", "aa:00:00:00:00:02"}, {"Home", "aa:00:00:00:00:01"}});
    air.wifi.nearbyPlugNetworks();
    air.wifi.join("shelly-a");
    EXPECT_EQ(air.backend->calls(), (Strings{"scan", "associate shelly-a aa:00:00:00:00:02"}));
    EXPECT_EQ(air.backend->current(), "shelly-a");
    // Any named network is cached, plug or not.
    air.wifi.join("Home");
    EXPECT_EQ(air.backend->calls().back(), "associate Home aa:00:00:00:00:01");
    air.wifi.leave();
    EXPECT_EQ(air.backend->calls().back(), "disassociate");
    EXPECT_EQ(air.wifi.currentNetwork(), "Home Net");
}

TEST(MacWifi, JoinsAnUnseenNetworkThroughADirectedScanWithoutCachingIt) {
    Air air;
    air.backend->setAir({{"shelly-new", "aa:00:00:00:00:07"}});
    air.wifi.join("shelly-new");
    air.wifi.join("shelly-new");
    EXPECT_EQ(air.backend->calls(),
              (Strings{"scan shelly-new", "associate shelly-new aa:00:00:00:00:07",
                       "scan shelly-new", "associate shelly-new aa:00:00:00:00:07"}));
}

TEST(MacWifi, JoinFailures) {
    Air air;
    // Neither cached nor found: the name exactly as given.
    EXPECT_EQ(thrown([&] { air.wifi.join("shelly gone\u2019s"); }),
              "The network shelly gone\u2019s isn\u2019t there any more.");

    // A stale cache entry is tried, and the system's own error comes through unchanged.
    air.backend->setAir({{"shelly-a", "aa:00:00:00:00:02"}});
    air.wifi.nearbyPlugNetworks();
    air.backend->setAir({{"shelly-a", "aa:00:00:00:00:09"}});
    EXPECT_EQ(thrown([&] { air.wifi.join("shelly-a"); }), "The network couldn\u2019t be joined.");

    // A later scan replaces the entry; a failing scan keeps the cache as it was.
    air.wifi.nearbyPlugNetworks();
    air.backend->failScans("Scan refused");
    EXPECT_EQ(thrown([&] { air.wifi.nearbyPlugNetworks(); }), "Scan refused");
    EXPECT_EQ(thrown([&] { air.wifi.join("shelly-b"); }), "Scan refused");
    EXPECT_EQ(thrown([&] { air.wifi.join("shelly-a"); }), "");
    EXPECT_EQ(air.backend->calls().back(), "associate shelly-a aa:00:00:00:00:09");
}

TEST(MacWifi, WithoutAnInterface) {
    Air air;
    air.backend->setAir({{"shelly-a", "aa:00:00:00:00:02"}});
    air.backend->setPresent(false);
    EXPECT_EQ(air.wifi.nearbyPlugNetworks(), Strings{});
    EXPECT_EQ(air.wifi.currentNetwork(), std::nullopt);
    EXPECT_EQ(thrown([&] { air.wifi.join("shelly-a"); }), "Wi-Fi is off on this Mac.");
    air.wifi.leave();
    EXPECT_TRUE(air.backend->calls().empty());

    MacWifi none(nullptr, nullptr);  // no Wi-Fi system at all
    EXPECT_EQ(none.nearbyPlugNetworks(), Strings{});
    EXPECT_EQ(thrown([&] { none.join("x"); }), "Wi-Fi is off on this Mac.");
}

// --- NetworkManager through a stand-in nmcli: it logs every argument list, one call a line with
// each argument in brackets, and prints the fixture that fits the command.
struct Nmcli {
    test::TempDir dir;
    std::filesystem::path tool;

    Nmcli() {
        dir.write("status.txt",
                  "lo:loopback:connected (externally)\n"
                  "p2p-dev-wlp1:wifi-p2p:disconnected\n"
                  "wlp9:wifi:unavailable\n"
                  "wlp2s0:wifi:connected\n");
        // A warning on the error stream, a hidden network, colons and backslashes escaped.
        dir.write("list.txt",
                  "Warning: nmcli (1.44.0) and NetworkManager (1.42.4) versions don't match.\n"
                  "Home\\:Net:AA\\:BB\\:CC\\:DD\\:EE\\:01\n"
                  ":AA\\:BB\\:CC\\:DD\\:EE\\:02\n"
                  "shelly\\:plug\\\\1:AA\\:BB\\:CC\\:DD\\:EE\\:03\n"
                  "ShellyPlusPlugS-4022:AA\\:BB\\:CC\\:DD\\:EE\\:04\n"
                  "ShellyPlusPlugS-4022:AA\\:BB\\:CC\\:DD\\:EE\\:05\n"
                  "shelly; rm -rf / $(reboot) `x`:AA\\:BB\\:CC\\:DD\\:EE\\:06\n");
        dir.write("inuse.txt", " :Other\n*:Home\\:Net\n");
        dir.write("up.rc", "0\n");
        tool = dir.write(
            "nmcli",
            "#!/bin/sh\n"
            "here=$(dirname \"$0\")\n"
            "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$here/calls.log\"\n"
            "case \"$*\" in\n"
            "  *'device status'*) cat \"$here/status.txt\" ;;\n"
            "  *'IN-USE,SSID'*) cat \"$here/inuse.txt\" ;;\n"
            "  *'wifi list'*) cat \"$here/list.txt\" ;;\n"
            "  *'connection up'*) echo 'Error: Connection activation failed: "
            "no network.'; exit $(cat \"$here/up.rc\") ;;\n"
            "esac\n"
            "exit 0\n");
        ::chmod(tool.c_str(), 0755);
    }

    std::shared_ptr<NmcliWifi> backend() const {
        return std::make_shared<NmcliWifi>(std::make_shared<ProcessRunner>(), tool.string());
    }
    Strings calls() const {
        std::ifstream in(dir / "calls.log");
        Strings lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST(NmcliWifi, ReadsEscapedTerseFields) {
    using F = Strings;
    const std::vector<std::pair<std::string, F>> cases = {
        {"a:b", {"a", "b"}},
        {"Home\\:Net:AA\\:BB", {"Home:Net", "AA:BB"}},
        {"back\\\\:x", {"back\\", "x"}},
        {":", {"", ""}},
        {"", {""}},
        {"end\\", {"end\\"}},
    };
    for (const auto& [line, fields] : cases) EXPECT_EQ(NmcliWifi::fields(line), fields) << line;
    EXPECT_EQ(NmcliWifi::lines("a\r\n\nb"), (Strings{"a", "b"}));
}

TEST(NmcliWifi, ScansTheWifiDeviceAndJoinsThroughATemporaryConnection) {
    Nmcli nmcli;
    MacWifi wifi(nmcli.backend(), nullptr);
    EXPECT_EQ(wifi.currentNetwork(), "Home:Net");
    EXPECT_EQ(wifi.nearbyPlugNetworks(), (Strings{"ShellyPlusPlugS-4022", "shelly:plug\\1",
                                                  "shelly; rm -rf / $(reboot) `x`"}));
    // The hostile name reaches the tool as one argument of its own.
    wifi.join("shelly; rm -rf / $(reboot) `x`");
    wifi.leave();
    const std::string iface = "[-t][-e][yes][-f][DEVICE,TYPE,STATE][device][status]";
    EXPECT_EQ(
        nmcli.calls(),
        (Strings{iface,
                 "[-t][-e][yes][-f][IN-USE,SSID][device][wifi][list][ifname][wlp2s0][--rescan][no]",
                 iface,
                 "[-t][-e][yes][-f][SSID,BSSID][device][wifi][list][ifname][wlp2s0][--rescan][yes]",
                 iface, "[connection][delete][id][quorvane-plug-setup]",
                 "[connection][add][save][no][type][wifi][ifname][wlp2s0][con-name]"
                 "[quorvane-plug-setup][connection.autoconnect][no][802-11-wireless.ssid]"
                 "[shelly; rm -rf / $(reboot) `x`][802-11-wireless.bssid][AA:BB:CC:DD:EE:06]",
                 "[-w][30][connection][up][id][quorvane-plug-setup]", iface,
                 "[connection][delete][id][quorvane-plug-setup]"}));
}

TEST(NmcliWifi, DirectedScanAndAFailedActivation) {
    Nmcli nmcli;
    nmcli.dir.write("up.rc", "4\n");
    MacWifi wifi(nmcli.backend(), nullptr);
    EXPECT_EQ(
        [&] {
            try {
                wifi.join("shelly:plug\\1");
            } catch (const WifiPlatformError& e) {
                return std::string(e.what());
            }
            return std::string();
        }(),
        "Error: Connection activation failed: no network.");
    const Strings calls = nmcli.calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[1], "[device][wifi][rescan][ifname][wlp2s0][ssid][shelly:plug\\1]");
    EXPECT_EQ(calls[2],
              "[-t][-e][yes][-f][SSID,BSSID][device][wifi][list][ifname][wlp2s0][--rescan][no]");
    EXPECT_NE(calls[4].find("[802-11-wireless.ssid][shelly:plug\\1]"), std::string::npos);
    // The temporary connection does not outlive a failed join.
    EXPECT_EQ(calls[6], "[connection][delete][id][quorvane-plug-setup]");

    EXPECT_EQ(thrown([&] { wifi.join("shelly-absent"); }),
              "The network shelly-absent isn\u2019t there any more.");
}

TEST(NmcliWifi, NoNetworkManagerOrNoUsableDevice) {
    Nmcli nmcli;
    MacWifi missing(std::make_shared<NmcliWifi>(std::make_shared<ProcessRunner>(),
                                                (nmcli.dir / "absent").string()),
                    nullptr);
    EXPECT_EQ(missing.currentNetwork(), std::nullopt);
    EXPECT_EQ(missing.nearbyPlugNetworks(), Strings{});
    EXPECT_EQ(thrown([&] { missing.join("shelly-a"); }), "Wi-Fi is off on this Mac.");

    nmcli.dir.write("status.txt", "wlp9:wifi:unavailable\neth0:ethernet:connected\n");
    MacWifi off(nmcli.backend(), nullptr);
    EXPECT_EQ(thrown([&] { off.join("shelly-a"); }), "Wi-Fi is off on this Mac.");
    off.leave();
    EXPECT_EQ(nmcli.calls().size(), 2u);  // only the two device lookups
}

}  // namespace
}  // namespace qv::app
