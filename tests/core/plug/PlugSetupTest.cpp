/*
 * Runs PlugSetup against fakes for the plug, the household service and this computer's Wi-Fi, with
 * a recording wait in place of real sleeps. Each test checks both the progress rows reported and
 * what every fake saw. World wires the fakes together: a router sends each plug address to the one
 * loopback plug, and setup() builds a fresh PlugSetup from the current fields. A plug on its own
 * network goes through join, wifi, back, find, add and script, while one already on the Wi-Fi
 * starts at find. Failures name their step and carry a what and a fix text; Wi-Fi and plug errors
 * pass through unwrapped.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/plug/PlugSetup.hpp"
#include "tests/fakes/FakePlug.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/FakeWifi.hpp"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

using State = PlugStepState;

// One progress report. The defaulted == lets whole sequences be compared against allRows.
struct Row {
    PlugStep step;
    State state;
    std::string detail;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
    // Indexed by the state's integer value, so the names match only while PlugStepState lists
    // working, done and failed in that order.
    static const char* states[] = {"working", "done", "failed"};
    return out << r.step.text() << "/" << states[static_cast<int>(r.state)] << "/" << r.detail;
}

// The full report of a successful own-network run: each step first as working with no detail, then
// as done with its detail. rows(6, 12) is the part from find on, which is what a plug already on
// the Wi-Fi reports.
const std::vector<Row> allRows = {
    {PlugStep::join, State::working, ""},
    {PlugStep::join, State::done, "Its light stops blinking"},
    {PlugStep::wifi, State::working, ""},
    {PlugStep::wifi, State::done, "It\u2019s on Home Net"},
    {PlugStep::back, State::working, ""},
    {PlugStep::back, State::done, "On Home Net again"},
    {PlugStep::find, State::working, ""},
    {PlugStep::find, State::done, "It answers"},
    {PlugStep::add, State::working, ""},
    {PlugStep::add, State::done, "In the household"},
    {PlugStep::script, State::working, ""},
    {PlugStep::script, State::done, "It follows the gate from now on"},
};

// The first `n` rows of a run on the plug's own network, or from `find` on for one on the Wi-Fi.
std::vector<Row> rows(std::size_t from, std::size_t to) {
    // A half-open range: rows(0, 3) gives join working, join done and wifi working.
    return std::vector<Row>(allRows.begin() + static_cast<std::ptrdiff_t>(from),
                            allRows.begin() + static_cast<std::ptrdiff_t>(to));
}

// Takes the list by value, so a case can append its failed row to a shared prefix.
std::vector<Row> plus(std::vector<Row> list, Row row) {
    list.push_back(std::move(row));
    return list;
}

Reply json(int status, const std::string& body) {
    return Reply{status, body, "application/json", {}, {}};
}

// The service's reply to a successful add. PlugAdded::decode of it is what a run returns, and its
// script is what the plug must end up holding.
const char* const addedBody =
    R"({"device":{"id":7,"name":"Desk lamp"},"script":"Shelly.call('Switch.Set', {id: 0, on: false});","replaced":false})";

const PlugFailure noWifi(PlugStep::join,
                         "This Mac isn\u2019t on Wi-Fi, so it can\u2019t give the plug yours.",
                         "Join your Wi-Fi, then try again.");
const PlugFailure password(
    PlugStep::script, "The plug has a password of its own set, so it won\u2019t take the script.",
    "On the plug\u2019s own page, turn Authentication off, then try again.");
const PlugFailure notFound(
    PlugStep::find, "The plug isn\u2019t answering on your Wi-Fi.",
    "Give it a minute, then try again. If it keeps happening, plug it in again.");

// A plug, the service, the Mac's Wi-Fi and a recording wait, all fake.
struct World {
    FakePlug plug;
    FakeService service;
    PlugRouter router;
    // Held by a shared pointer so a case can swap in another FakeWifi before setup() hands it
    // over.
    std::shared_ptr<FakeWifi> wifi = std::make_shared<FakeWifi>("Home Net");
    std::vector<std::chrono::nanoseconds> waits;
    std::optional<std::size_t> failingWait;  // the wait (1-based) that throws
    std::vector<Row> reported;
    // Contains a space and quotes so it has to survive JSON escaping, and is distinctive enough to
    // search for in everything that was sent.
    const std::string secret = "correct horse \"battery\"";
    std::string token = "tok-123";

    World() {
        // Every plug address in these tests is routed to the loopback plug; nothing else leaves.
        router.route("192.168.33.1", plug.host());
        router.route("10.0.0.5", plug.host());
        router.route("shellyplugus-a1b2.local", plug.host());
        // The identity the plug reports. add registers this id, lowercased, and this model rather
        // than the name the plug was found by.
        plug.identity({{"id", "ShellyPlugUS-A1B2C3"}, {"model", "S4PL-00116US"}, {"gen", 4}});
        plug.answer("Wifi.GetStatus",
                    FakePlug::result({{"status", "got ip"}, {"sta_ip", "10.0.0.5"}}));
        service.on("POST", "/api/device/plugs", json(200, addedBody));
    }

    PlugSetup setup() {
        // Built fresh on each call from the current fields, so a case's arrange step must run
        // first. The wait records each duration and throws on the call numbered failingWait.
        return PlugSetup(ShellyClient(router.fetch()), wifi, Api(service.url()), token,
                         [this](std::chrono::nanoseconds d) {
                             waits.push_back(d);
                             if (failingWait && waits.size() == *failingWait)
                                 throw std::runtime_error("stopped");
                         });
    }

    PlugPlan ownPlan() const {
        // Found on its own network under its network name and with no model; the plug's identity
        // supplies both later.
        return {FoundPlug{"ShellyPlugUS-A1B2", "",
                          FoundPlug::Place::ownNetwork("ShellyPlugUS-A1B2"), std::nullopt},
                "Desk lamp", "the lamp", secret};
    }
    PlugPlan wifiPlan() const {
        return {FoundPlug{"shellyplugus-a1b2c3", "S4PL-00116US",
                          FoundPlug::Place::onWifi("10.0.0.5"), std::nullopt},
                "Desk lamp", "the lamp", secret};
    }

    PlugSetup::Progress progress() {
        return [this](PlugStep step, State state, const std::string& detail) {
            reported.push_back({step, state, detail});
        };
    }

    // Runs and gives the failure it throws; fails the test on success or on another error.
    PlugFailure failure(const PlugPlan& plan) {
        try {
            setup().run(plan, progress());
        } catch (const PlugFailure& f) {
            return f;
        } catch (const std::exception& e) {
            // Any other exception counts as a test failure here;
            // WifiAndPlugErrorsPassThroughUnchanged checks those separately.
            ADD_FAILURE() << "unexpected error: " << e.what();
        }
        ADD_FAILURE() << "the run succeeded";
        // Reached only after a failure has been recorded; the placeholder just gives the function
        // a value to return.
        return PlugFailure(PlugStep::join, "", "");
    }

    // Counts every identity request the plug received, from whatever step it came.
    std::size_t identityChecks() const { return plug.http().requests("GET", "/shelly").size(); }
};

// The fixture is itself a World, so its tests use the members directly; looped cases build their
// own World instead.
struct Setup : ::testing::Test, World {};

}  // namespace

TEST(PlugSteps, TextsAndMaking) {
    std::vector<std::string> texts;
    // allCases yields raw values, and each is wrapped in PlugStep to reach its text.
    for (auto v : PlugStep::allCases) texts.push_back(std::string(PlugStep(v).text()));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Joining the plug\u2019s own network", "Giving it your Wi-Fi",
                         "Back on your Wi-Fi", "Finding it on your Wi-Fi",
                         "Adding it to your household", "Putting Quorvane on it"}));
    struct Case {
        const char* text;
        std::optional<PlugStep> step;
    } cases[] = {
        {"Back on your Wi-Fi", PlugStep::back},
        {"Joining the plug\u2019s own network", PlugStep::join},
        {"back on your wi-fi", std::nullopt},
        {" Back on your Wi-Fi", std::nullopt},
        {"Back on your Wi-Fi ", std::nullopt},
        {"Joining the plug's own network", std::nullopt},  // a straight apostrophe
        {"", std::nullopt},
    };
    // from matches the text exactly: letter case, surrounding spaces and the curly apostrophe all
    // matter.
    for (const auto& c : cases) EXPECT_EQ(PlugStep::from(c.text), c.step) << c.text;
    // A step hashes the same as its text.
    EXPECT_EQ(std::hash<PlugStep>{}(PlugStep::add),
              std::hash<std::string_view>{}("Adding it to your household"));

    FoundPlug own{"ShellyPlugUS-1", "", FoundPlug::Place::ownNetwork("ShellyPlugUS-1"),
                  std::nullopt};
    FoundPlug home{"shellyplugus-1", "m", FoundPlug::Place::onWifi("10.0.0.5"), std::nullopt};
    // steps depends only on the place: all six steps on the plug's own network, the last three on
    // the Wi-Fi.
    EXPECT_EQ(PlugSetup::steps(own),
              (std::vector<PlugStep>{PlugStep::join, PlugStep::wifi, PlugStep::back, PlugStep::find,
                                     PlugStep::add, PlugStep::script}));
    EXPECT_EQ(PlugSetup::steps(home),
              (std::vector<PlugStep>{PlugStep::find, PlugStep::add, PlugStep::script}));

    PlugFailure f(PlugStep::find, "What.", "Fix it.");
    // The description is the what and the fix joined by one space, and what() gives the same text.
    EXPECT_EQ(f.errorDescription(), "What. Fix it.");
    EXPECT_STREQ(f.what(), "What. Fix it.");
}

TEST_F(Setup, PlugOnItsOwnNetworkJoinsTheHomeWifi) {
    PlugAdded added = setup().run(ownPlan(), progress());

    EXPECT_EQ(added, PlugAdded::decode(addedBody));
    EXPECT_EQ(reported, allRows);
    // current is asked before joining and again after leaving. There are no waits because the
    // computer is already back on the home network at the first look.
    EXPECT_EQ(wifi->calls(),
              (std::vector<std::string>{"current", "join ShellyPlugUS-A1B2", "leave", "current"}));
    EXPECT_TRUE(waits.empty());

    // The plug got the home network, then its script, then closed its own network.
    EXPECT_EQ(plug.staConfig(), (Json{{"ssid", "Home Net"}, {"pass", secret}, {"enable", true}}));
    EXPECT_EQ(plug.code(1), added.script);
    EXPECT_TRUE(plug.running(1));
    EXPECT_FALSE(plug.apEnabled());
    // Wifi.SetConfig is both the first call, giving the station settings, and the last, closing
    // the plug's own network.
    auto methods = plug.methods();
    EXPECT_EQ(methods.front(), "Wifi.SetConfig");
    EXPECT_EQ(methods.back(), "Wifi.SetConfig");

    // Own network first, then the station address the plug reported.
    auto asked = router.asked();
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
              (std::vector<std::string>{"192.168.33.1", "192.168.33.1", "192.168.33.1"}));
    EXPECT_EQ(std::vector<std::string>(asked.begin() + 3, asked.end()),
              std::vector<std::string>(asked.size() - 3, "10.0.0.5"));

    // Registered under the identity the plug reports, not the network name it was found by.
    auto sent = service.requests("POST", "/api/device/plugs");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-123");
    // The body carries the plan's name and what together with the plug's own id, lowercased, and
    // its model.
    EXPECT_EQ(Json::parse(sent[0].body), (Json{{"name", "Desk lamp"},
                                               {"what", "the lamp"},
                                               {"shelly_id", "shellyplugus-a1b2c3"},
                                               {"model", "S4PL-00116US"}}));
}

TEST_F(Setup, WithoutAStationAddressTheLocalNameIsUsed) {
    plug.answer("Wifi.GetStatus", FakePlug::result({{"status", "got ip"}}));
    setup().run(ownPlan(), progress());
    // Without sta_ip, the plug is looked for at its found name, lowercased, plus .local.
    EXPECT_EQ(router.asked().back(), "shellyplugus-a1b2.local");
    EXPECT_EQ(reported, allRows);
}

TEST_F(Setup, PlugOnTheHomeWifiSkipsTheWifiSteps) {
    setup().run(wifiPlan(), progress());
    EXPECT_EQ(reported, rows(6, 12));
    EXPECT_TRUE(wifi->calls().empty());
    EXPECT_TRUE(plug.apEnabled());  // its own network is not this run's business
    for (const auto& host : router.asked()) EXPECT_EQ(host, "10.0.0.5");
}

TEST_F(Setup, EachFailureReportsItsStepAndTexts) {
    struct Case {
        const char* name;
        bool own;
        std::function<void(World&)> arrange;
        std::vector<Row> rows;
        PlugFailure failure;
    } cases[] = {
        {"Mac on no Wi-Fi",
         true,
         [](World& t) { t.wifi = std::make_shared<FakeWifi>(std::nullopt); },
         {{PlugStep::join, State::failed, ""}},
         noWifi},
        {"Mac still on the plug's network",
         true,
         [](World& t) { t.wifi = std::make_shared<FakeWifi>("ShellyPlugUS-A1B2"); },
         {{PlugStep::join, State::failed, ""}},
         noWifi},
        {"own network silent", true,
         [](World& t) { t.plug.http().on("GET", "/shelly", json(503, "busy")); },
         plus(rows(0, 1), {PlugStep::join, State::failed, ""}),
         PlugFailure(PlugStep::join, "The plug\u2019s own network didn\u2019t answer.",
                     "Plug it in again: its light blinks while it waits. Then try again.")},
        {"plug never gets an address", true,
         [](World& t) {
             // The status is compared exactly: Got IP does not count as joined, so the wifi step
             // fails.
             t.plug.answer("Wifi.GetStatus",
                           FakePlug::result({{"status", "Got IP"}, {"sta_ip", "10.0.0.5"}}));
         },
         plus(rows(0, 3), {PlugStep::wifi, State::failed, ""}),
         PlugFailure(PlugStep::wifi, "The plug didn\u2019t join Home Net.",
                     "Check the Wi-Fi password and try again. A plug far from the router may not "
                     "reach it.")},
        {"Mac does not come back", true, [](World& t) { t.wifi->backAfter(std::nullopt); },
         plus(rows(0, 5), {PlugStep::back, State::failed, ""}),
         PlugFailure(PlugStep::back, "This Mac didn\u2019t get back on Home Net.",
                     "Join it from the Wi-Fi menu. The plug is on your Wi-Fi now, so it shows as "
                     "one to add.")},
        {"plug silent at its new address", true,
         [](World& t) {
             t.plug.answer("Wifi.GetStatus",
                           FakePlug::result({{"status", "got ip"}, {"sta_ip", "10.0.0.77"}}));
         },
         plus(rows(0, 7), {PlugStep::find, State::failed, ""}), notFound},
        {"plug silent on the Wi-Fi", false,
         [](World& t) { t.plug.http().on("GET", "/shelly", json(404, "")); },
         plus(rows(6, 7), {PlugStep::find, State::failed, ""}), notFound},
        {"plug with a password", false,
         [](World& t) {
             // auth_en in the identity fails the run right after find, before add, so the service
             // is never called.
             t.plug.identity({{"id", "x"}, {"auth_en", true}});
         },
         plus(rows(6, 8), {PlugStep::script, State::failed, ""}), password},
        {"service says unlinked", true,
         [](World& t) {
             // A 401 from the service means the computer is no longer linked; the run stops at
             // add, before any script is listed.
             t.service.on("POST", "/api/device/plugs", json(401, R"({"error":"no"})"));
         },
         plus(rows(0, 9), {PlugStep::add, State::failed, ""}),
         PlugFailure(PlugStep::add, "This Mac isn\u2019t linked to Quorvane any more.",
                     "Set up Quorvane again from the menu, then add the plug.")},
        {"service fails", false,
         [](World& t) {
             t.service.on("POST", "/api/device/plugs", Reply{500, "boom", "text/plain", {}, {}});
         },
         plus(rows(6, 9), {PlugStep::add, State::failed, ""}),
         PlugFailure(
             PlugStep::add,
             "Quorvane didn\u2019t answer: " + ApiError::status(500, "boom").errorDescription(),
             "Check the internet connection, then try again.")},
        {"plug locked while scripting", true,
         [](World& t) { t.plug.answer("Script.List", json(401, "")); },
         plus(rows(0, 11), {PlugStep::script, State::failed, ""}), password},
        {"plug refuses the script", false,
         [](World& t) {
             // The plug's own error message is quoted inside the failure text.
             t.plug.answer("Script.Create",
                           FakePlug::error(500, {{"code", -1}, {"message", "Too many scripts"}}));
         },
         plus(rows(6, 11), {PlugStep::script, State::failed, ""}),
         PlugFailure(
             PlugStep::script,
             "The plug refused the script: The plug refused Script.Create: Too many scripts",
             "Try again. If it keeps happening, plug it in again.")},
    };
    // Each case starts from a fresh World, so an arrange step affects only its own run.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.arrange(w);
        EXPECT_EQ(w.failure(c.own ? w.ownPlan() : w.wifiPlan()), c.failure);
        EXPECT_EQ(w.reported, c.rows);
        // A single row means the run failed at join before joining anything, so current is the
        // only Wi-Fi call.
        if (c.rows.size() == 1) {
            EXPECT_EQ(w.wifi->calls(), std::vector<std::string>{"current"});  // never joined
        }
        if (c.failure.step() == PlugStep::wifi) {
            EXPECT_EQ(w.wifi->current(), "ShellyPlugUS-A1B2");  // back is not tried
        }
        if (c.failure.step() == PlugStep::add || c.failure == password) {
            EXPECT_TRUE(w.plug.apEnabled());  // its own network stays open
        }
        if (std::string(c.name) == "plug with a password") {
            EXPECT_EQ(w.service.count(), 0u);
        }
        if (std::string(c.name) == "service says unlinked") {
            EXPECT_TRUE(w.plug.listedScripts().empty());
        }
    }
}

TEST_F(Setup, AnAddThatNeverReachesTheServiceIsNotAnswering) {
    token = "tok\r\nX-Evil: 1";  // the service client refuses it before sending
    std::string description;
    try {
        // Calling the client directly captures the exact TransportError text that the run must
        // quote.
        Api(service.url()).addPlug(token, "Desk lamp", "the lamp", "x", "m");
    } catch (const TransportError& e) {
        description = e.what();
    }
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(failure(wifiPlan()),
              PlugFailure(PlugStep::add, "Quorvane didn\u2019t answer: " + description,
                          "Check the internet connection, then try again."));
    EXPECT_EQ(reported, plus(rows(6, 9), {PlugStep::add, State::failed, ""}));
    // The request never left, so the fake service recorded nothing.
    EXPECT_EQ(service.count(), 0u);
}

TEST_F(Setup, WifiAndPlugErrorsPassThroughUnchanged) {
    struct Case {
        const char* name;
        std::function<void(World&)> arrange;
        std::vector<Row> rows;
        std::string error;
    } cases[] = {
        {"join fails",
         [](World& t) {
             t.wifi->failJoin(std::make_exception_ptr(std::runtime_error("no radio")));
         },
         plus(rows(0, 1), {PlugStep::join, State::failed, ""}), "no radio"},
        {"plug refuses the Wi-Fi",
         [](World& t) {
             t.plug.answer("Wifi.SetConfig",
                           FakePlug::error(400, {{"code", -103}, {"message", "Bad SSID"}}));
         },
         plus(rows(0, 3), {PlugStep::wifi, State::failed, ""}),
         "The plug refused Wifi.SetConfig: Bad SSID"},
        {"leave fails",
         [](World& t) { t.wifi->failLeave(std::make_exception_ptr(std::runtime_error("busy"))); },
         plus(rows(0, 5), {PlugStep::back, State::failed, ""}), "busy"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.arrange(w);
        try {
            w.setup().run(w.ownPlan(), w.progress());
            ADD_FAILURE() << "the run succeeded";
        } catch (const PlugFailure& f) {
            // A PlugFailure here would mean the error was wrapped; these errors must reach the
            // caller as they were thrown.
            ADD_FAILURE() << "wrapped: " << f.what();
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(w.reported, c.rows);
    }
    // The one setWifi call is not repeated.
    World w;
    w.plug.answer("Wifi.SetConfig", FakePlug::error(400, {{"code", -103}}));
    EXPECT_THROW(w.setup().run(w.ownPlan(), w.progress()), ShellyError);
    auto methods = w.plug.methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "Wifi.SetConfig"), 1);
}

TEST_F(Setup, FifteenChecksAtMost) {
    struct Case {
        std::size_t failuresFirst;
        bool passes;
    } cases[] = {{0, true}, {1, true}, {14, true}, {15, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failuresFirst);
        World w;
        std::vector<Reply> replies(c.failuresFirst, json(503, ""));
        replies.push_back(json(200, R"({"id":"shellyplugus-a1b2c3"})"));
        // The replies are handed out in order: the failures first, then the identity.
        w.plug.http().on("GET", "/shelly", replies);
        if (c.passes) {
            w.setup().run(w.wifiPlan(), w.progress());
            EXPECT_EQ(w.identityChecks(), c.failuresFirst + 1);
            EXPECT_EQ(w.waits, std::vector<std::chrono::nanoseconds>(c.failuresFirst, 2s));
        } else {
            EXPECT_EQ(w.failure(w.wifiPlan()), notFound);
            EXPECT_EQ(w.identityChecks(), 15u);
            EXPECT_EQ(w.waits, std::vector<std::chrono::nanoseconds>(14, 2s));
        }
    }
}

TEST_F(Setup, AFailingWaitEndsTheStepAfterOneCheck) {
    // The first 2 s wait throws, and the find step turns that into notFound without making a
    // second check.
    failingWait = 1;
    plug.http().on("GET", "/shelly", json(503, ""));
    EXPECT_EQ(failure(wifiPlan()), notFound);
    EXPECT_EQ(identityChecks(), 1u);
    EXPECT_EQ(waits.size(), 1u);
}

TEST_F(Setup, TheMacComesBackAfterAFewLooks) {
    // Three 2 s waits pass before the computer is seen back on the home network.
    wifi->backAfter(3);
    setup().run(ownPlan(), progress());
    EXPECT_EQ(reported, allRows);
    EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>(3, 2s));
}

TEST_F(Setup, ClosingTheOwnNetworkMayFail) {
    // Refuses only a config that carries ap, that is the closing of the plug's own network; the
    // run still succeeds and reports every row.
    plug.answer("Wifi.SetConfig", [](const Json& params) {
        if (params["config"].contains("ap"))
            return FakePlug::error(500, {{"code", -1}, {"message", "no"}});
        return FakePlug::result({{"restart_required", false}});
    });
    EXPECT_EQ(setup().run(ownPlan(), progress()), PlugAdded::decode(addedBody));
    EXPECT_EQ(reported, allRows);
}

TEST_F(Setup, ThePasswordGoesOnlyToThePlugsWifiSettings) {
    setup().run(ownPlan(), progress());
    std::size_t carrying = 0;
    // Any plug call whose body mentions the password must be the single Wifi.SetConfig that
    // carries it under config.sta.pass.
    for (const auto& call : plug.calls()) {
        if (call.body.dump().find("correct horse") == std::string::npos) continue;
        ++carrying;
        EXPECT_EQ(call.method, "Wifi.SetConfig");
        EXPECT_EQ(call.params["config"]["sta"]["pass"], secret);
    }
    EXPECT_EQ(carrying, 1u);
    // Service requests and progress details must never contain the password.
    for (const auto& r : service.requests())
        EXPECT_EQ(r.body.find("correct horse"), std::string::npos);
    for (const auto& r : reported) EXPECT_EQ(r.detail.find("correct horse"), std::string::npos);

    World failing;
    // connecting never becomes got ip, so the run fails at wifi, and its message must not include
    // the password either.
    failing.plug.answer("Wifi.GetStatus", FakePlug::result({{"status", "connecting"}}));
    PlugFailure f = failing.failure(failing.ownPlan());
    EXPECT_EQ(std::string(f.what()).find("correct horse"), std::string::npos);
}

TEST_F(Setup, AStationAddressThatIsNoHostIsNeverAsked) {
    // A station address with a path and an @ is not a plain host, so it is never asked and find
    // fails as not found.
    plug.answer("Wifi.GetStatus",
                FakePlug::result({{"status", "got ip"}, {"sta_ip", "10.0.0.5/../x@evil"}}));
    EXPECT_EQ(failure(ownPlan()), notFound);
    for (const auto& host : router.asked()) EXPECT_EQ(host, "192.168.33.1");
    EXPECT_EQ(service.count(), 0u);
}

TEST_F(Setup, TheOwnNetworkAddressIsASetting) {
    // A plug whose own network answers elsewhere; 192.168.33.1 is then never asked.
    router.route(plug.host(), plug.host());
    PlugSetup s = setup();
    // Set on the built PlugSetup before run; the default own-network address is then never asked.
    s.ownHost = plug.host();
    s.run(ownPlan(), progress());
    for (const auto& host : router.asked()) EXPECT_NE(host, "192.168.33.1");
    EXPECT_EQ(reported, allRows);
}

TEST(PlugSetupWait, DefaultWaitStopsWhenAsked) {
    std::stop_source source;
    source.request_stop();
    auto start = std::chrono::steady_clock::now();
    // An already stopped token makes even an hour-long wait throw at once.
    EXPECT_THROW(PlugSetup::defaultWait(source.get_token())(std::chrono::hours{1}),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes{1});
    // Without a token and for zero time, the wait simply returns.
    EXPECT_NO_THROW(PlugSetup::defaultWait()(std::chrono::nanoseconds{0}));

    // A stop that comes while the wait sleeps wakes it (or, if it comes first, the wait never
    // sleeps); a wait that missed it would sit out the hour.
    std::stop_source later;
    std::jthread stopper([&] { later.request_stop(); });
    EXPECT_THROW(PlugSetup::defaultWait(later.get_token())(std::chrono::hours{1}),
                 std::runtime_error);
}
