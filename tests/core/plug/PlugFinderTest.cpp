/*
 * Drives PlugFinder against a FakeServiceBrowser on a FakeClock, so every wait is simulated time
 * and elapsed() can be checked to the millisecond. browse listens for the plug service type during
 * a window and keeps the last snapshot reported within it. It then resolves each service in turn,
 * each under its own limit, and falls back to the lowercase .local name when no ready address
 * arrives. Other tests cover the name helpers and how FoundPlug derives a kind from its model and
 * id.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/plug/PlugFinder.hpp"
#include "tests/fakes/FakeServiceBrowser.hpp"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

// Builds a service of the plug type, on interface 2 unless another index is given, as
// TwoInterfacesGiveTwoEntriesInTheirOrder does.
ServiceEndpoint service(const std::string& name, std::uint32_t interfaceIndex = 2) {
    return {name, "_shelly._tcp.", "local.", interfaceIndex};
}

ConnectionEvent ready(const std::string& host, std::uint16_t port = 80, bool ipv6 = false) {
    return {ConnectionState::ready, RemoteAddress{host, port, ipv6}};
}

struct Finder : ::testing::Test {
    FakeClock clock;
    FakeServiceBrowser browser{clock};
    // Read once at construction, before any browse, so elapsed() measures all simulated time a
    // test used.
    Clock::MonoTime t0 = clock.monotonic();

    std::vector<PlugFinder::Seen> browse(double seconds = 2.0) {
        return PlugFinder::browse(seconds, browser, clock);
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - t0);
    }
};

}  // namespace

TEST(FoundPlugKind, ModelNames) {
    struct Case {
        const char* model;
        const char* id;
        const char* kind;
    } cases[] = {
        {"", "ShellyPlugUS-C049EF8B3A44", "Shelly Plug US Gen4"},
        {"S4PL-00116US", "shellyplugsg4-a1b2c3", "Shelly Plug US Gen4"},  // s4pl before plugsg4
        {"", "shellyplugsg3-a1b2c3", "Shelly Plug S"},
        {"", "ShellyPlugSG4-A1", "Shelly Plug S"},
        {"", "shellyplusplugs-a1b2c3", "Shelly Plus plug"},
        {"", "shellyplusplugus-a1b2c3", "Shelly Plug US Gen4"},  // plugus before plus
        {"", "shellyplug-s-a1b2c3", "Shelly plug"},
        {"SNPL-00112EU", "shellyplus1pm", "Shelly Plus plug"},
        {"", "", "Shelly plug"},
        // The space between model and id keeps their ends from making a word.
        {"plu", "sfoo", "Shelly plug"},
    };
    // The marked cases show that more specific patterns are tried before the shorter ones they
    // contain. A model and id that match nothing fall back to the generic kind.
    for (const auto& c : cases) {
        FoundPlug plug{c.id, c.model, FoundPlug::Place::ownNetwork(c.id), std::nullopt};
        EXPECT_EQ(plug.kind(), c.kind) << c.model << " " << c.id;
    }
}

TEST(FoundPlugKind, EqualityAndPlaces) {
    FoundPlug a{"x", "m", FoundPlug::Place::onWifi("10.0.0.5"), std::nullopt};
    FoundPlug b = a;
    EXPECT_EQ(a, b);
    b.addedAs = "";
    EXPECT_NE(a, b);  // an absent name equals only an absent one
    b = a;
    b.place = FoundPlug::Place::ownNetwork("10.0.0.5");
    EXPECT_NE(a, b);
}

TEST(PlugFinderNames, NetworkTestAndHostNames) {
    struct Case {
        const char* name;
        bool plugNetwork;
        const char* host;
    } cases[] = {
        {"ShellyPlugUS-1234", true, "shellyplugus-1234.local"},
        {"SHELLY", true, "shelly.local"},
        {"shelly", true, "shelly.local"},
        {"MyShelly", false, "myshelly.local"},
        {" shelly", false, " shelly.local"},
        {"", false, ".local"},
        {"ShellyPlugUS-C049EF8B3A44", true, "shellyplugus-c049ef8b3a44.local"},
        {"SHELLY-\u00c4", true, "shelly-\u00e4.local"},  // not only ASCII
    };
    // A plug network is told by the start of its name in any letter case; a leading space or an
    // extra prefix stops it matching. host lowercases the whole name, non-ASCII letters too, and
    // appends .local even to an empty name.
    for (const auto& c : cases) {
        EXPECT_EQ(PlugFinder::isPlugNetwork(c.name), c.plugNetwork) << c.name;
        EXPECT_EQ(PlugFinder::host(c.name), c.host) << c.name;
    }
}

TEST(PlugFinderNames, HostTexts) {
    struct Case {
        RemoteAddress remote;
        const char* text;
    } cases[] = {
        {{"10.0.0.5", 80, false}, "10.0.0.5"},
        {{"10.0.0.5", 8080, false}, "10.0.0.5:8080"},
        {{"192.168.1.23", 80, false}, "192.168.1.23"},
        {{"fe80::1c2d:3eff:fe4a:5b6c%en0", 80, true}, "[fe80::1c2d:3eff:fe4a:5b6c]"},
        {{"fe80::1%en0", 8080, true}, "[fe80::1]:8080"},
        {{"2001:db8::7", 80, true}, "[2001:db8::7]"},
        {{"%en0", 80, true}, "[en0]"},
        {{"%%", 80, false}, "%%"},
        {{"plug.local", 443, false}, "plug.local:443"},
    };
    // Port 80 is dropped and any other port is appended. IPv6 hosts are bracketed without their
    // %zone suffix, and the %en0 case shows a host that is only a zone keeping the zone's name. A
    // non-IPv6 host is left as it is.
    for (const auto& c : cases) EXPECT_EQ(PlugFinder::hostText(c.remote), c.text) << c.remote.host;
}

TEST_F(Finder, NoServicesEndsAtTheWindow) {
    EXPECT_TRUE(browse(2.0).empty());
    // With nothing reported, browse still waits out the whole 2 s window before returning empty.
    EXPECT_EQ(elapsed(), 2000ms);
    auto spans = browser.spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].what, "browse");
    EXPECT_EQ(spans[0].name, "_shelly._tcp");
    EXPECT_EQ(spans[0].end, t0 + 2s);  // cancelled at the deadline
}

TEST_F(Finder, AWindowThatIsNoTimeOrNoEndStillEnds) {
    browser.report(1ms, {service("ShellyA")});
    browser.onResolve("ShellyA", {{0ms, ready("10.0.0.5")}});
    struct Case {
        double seconds;
        bool seesTheService;
    } cases[] = {
        {std::nan(""), false},
        {-3.0, false},
        {std::numeric_limits<double>::infinity(), true},
        {1e300, true},
    };
    // NaN and -3 count as no time at all: nothing is seen and the clock does not move. Infinity
    // and 1e300 must still return, having seen the service reported at 1 ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto start = clock.monotonic();
        auto seen = browse(c.seconds);
        EXPECT_EQ(seen.size(), c.seesTheService ? 1u : 0u);
        if (!c.seesTheService) {
            EXPECT_EQ(clock.monotonic(), start);
        }
    }
}

TEST_F(Finder, LastSnapshotWinsAndLateOnesAreUnseen) {
    // The 2500 ms snapshot comes after the 2 s window, so the 900 ms one, holding only ShellyB, is
    // the last that counts. Resolving B then takes 100 ms, which gives the 2100 ms below.
    browser.report(300ms, {service("ShellyA"), service("ShellyB")});
    browser.report(900ms, {service("ShellyB")});
    browser.report(2500ms, {service("ShellyA"), service("ShellyB"), service("ShellyC")});
    browser.onResolve("ShellyB", {{100ms, ready("10.0.0.6")}});
    auto seen = browse(2.0);
    EXPECT_EQ(seen, (std::vector<PlugFinder::Seen>{{"shellyb", "10.0.0.6"}}));
    EXPECT_EQ(elapsed(), 2100ms);
}

TEST_F(Finder, ResolvesOneAfterAnotherWithFallbacksAndSorting) {
    browser.report(100ms, {service("ShellyPlugB"), service("shellypluga"), service("ShellyPlugC"),
                           service("ShellyPlugD"), service("ShellyPlugE")});
    browser.onResolve("ShellyPlugB", {{1s, ready("10.0.0.5", 8080)}});
    browser.onResolve("shellypluga",
                      {{200ms, {ConnectionState::waiting, {}}}});  // never gets there
    browser.onResolve("ShellyPlugC", {{500ms, {ConnectionState::failed, {}}}});
    browser.onResolve("ShellyPlugD", {{10ms, {ConnectionState::ready, std::nullopt}}});
    browser.onResolve("ShellyPlugE", {{0ms, {ConnectionState::preparing, {}}},
                                      {2999ms, ready("fe80::1c2d:3eff:fe4a:5b6c%en0", 80, true)},
                                      {3500ms, {ConnectionState::cancelled, {}}}});

    // Services are resolved in the order reported, but the result is sorted by lowercase name. a
    // is still waiting at its 3 s limit, C fails, and D is ready without an address, so all three
    // fall back to .local. E becomes ready at 2999 ms, just inside the limit.
    auto seen = browse(2.0);
    EXPECT_EQ(seen, (std::vector<PlugFinder::Seen>{
                        {"shellypluga", "shellypluga.local"},
                        {"shellyplugb", "10.0.0.5:8080"},
                        {"shellyplugc", "shellyplugc.local"},
                        {"shellyplugd", "shellyplugd.local"},
                        {"shellypluge", "[fe80::1c2d:3eff:fe4a:5b6c]"},
                    }));
    // The window, then B 1 s, a its full 3 s, C 0.5 s, D at once, E just inside its limit.
    EXPECT_EQ(elapsed(), 2000ms + 1000ms + 3000ms + 500ms + 10ms + 2999ms);

    auto spans = browser.spans();
    ASSERT_EQ(spans.size(), 6u);
    std::vector<std::string> order;
    for (std::size_t i = 1; i < spans.size(); ++i) {
        order.push_back(spans[i].name);
        EXPECT_EQ(spans[i].start, *spans[i - 1].end) << spans[i].name;  // each waits for the last
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ShellyPlugB", "shellypluga", "ShellyPlugC",
                                               "ShellyPlugD", "ShellyPlugE"}));
    // One resolve at a time: no two spans overlap.
    EXPECT_EQ(browser.mostAtOnce(), 1);
}

TEST_F(Finder, TwoInterfacesGiveTwoEntriesInTheirOrder) {
    browser.report(0ms, {service("ShellyZ", 2), service("shellyy", 2), service("ShellyY", 3)});
    browser.onResolve("shellyy", {{0ms, ready("10.0.0.7")}});
    browser.onResolve("ShellyY", {{0ms, {ConnectionState::failed, {}}}});
    auto seen = browse(1.5);
    EXPECT_EQ(seen, (std::vector<PlugFinder::Seen>{{"shellyy", "10.0.0.7"},
                                                   {"shellyy", "shellyy.local"},
                                                   {"shellyz", "shellyz.local"}}));
    EXPECT_EQ(std::unordered_set<PlugFinder::Seen>(seen.begin(), seen.end()).size(), 3u);
    // Only ShellyZ, which has no scripted resolve, uses its full 3 s limit; the other two finish
    // at once.
    EXPECT_EQ(elapsed(), 1500ms + 3000ms);
}

TEST_F(Finder, ReadyAtTheLimitCountsOnceAndLaterDoesNot) {
    browser.report(0ms, {service("ShellyAt"), service("ShellyAfter")});
    browser.onResolve("ShellyAt",
                      {{3000ms, ready("10.0.0.8")}, {3000ms, {ConnectionState::failed, {}}}});
    browser.onResolve("ShellyAfter", {{3001ms, ready("10.0.0.9")}});
    // A 0 s window still sees services reported at 0 ms. Ready at exactly 3000 ms is inside the
    // limit, and the failure at the same moment is ignored. Ready at 3001 ms is too late, so
    // ShellyAfter falls back. Each uses 3 s, which gives 6000 ms.
    EXPECT_EQ(browse(0.0), (std::vector<PlugFinder::Seen>{{"shellyafter", "shellyafter.local"},
                                                          {"shellyat", "10.0.0.8"}}));
    EXPECT_EQ(elapsed(), 6000ms);
}

TEST(FinderRace, ReadyRacingTheLimitFinishesOnce) {
    int resolved = 0, timedOut = 0;
    // The fake makes readiness race the limit. Each of the 200 rounds must yield exactly one
    // entry, either the address or the fallback, never both and never neither.
    for (int round = 0; round < 200; ++round) {
        FakeClock clock;
        FakeServiceBrowser browser(clock);
        browser.report(0ms, {service("ShellyRace")});
        browser.raceAtLimit("ShellyRace", ready("10.0.0.9"));
        auto seen = PlugFinder::browse(0.5, browser, clock);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].name, "shellyrace");
        if (seen[0].host == "10.0.0.9")
            ++resolved;
        else if (seen[0].host == "shellyrace.local")
            ++timedOut;
        else
            ADD_FAILURE() << seen[0].host;
    }
    EXPECT_EQ(resolved + timedOut, 200);
}
