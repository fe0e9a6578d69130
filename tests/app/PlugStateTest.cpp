/*
 * Exercises PlugState, the controller the app builds for finding household plugs and setting one
 * up, inside PlugWorld: a paired app whose plug fetches go through a router to one FakePlug, with
 * a scripted Wi-Fi backend, location permission and service browser sharing the world's clock.
 * Discovery is driven by look for the first pass and by nextPass for later ones, which advances
 * the clock by lookPause before calling lookStep. Setup is driven by run, which picks, fills the
 * form, connects and waits until setupRunning turns false. Assertions read the controller's public
 * fields alongside the requests, log lines and notes that the fakes record.
 */
#include <gtest/gtest.h>

#include <QThreadPool>
#include <future>

#include "app/plug/PlugState.hpp"
#include "app/state/AppState.hpp"
#include "core/plug/PlugFinder.hpp"
#include "tests/fakes/FakePlug.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/FakeServiceBrowser.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/app/FakeWifiBackend.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using test::FakeLocation;
using test::FakePlug;
using test::FakeWifiBackend;
using test::Reply;
using test::json;
using Phase = PlugState::Phase;
using State = PlugStepState;

// Reply to adding a plug; a finished run exposes it through added, where the setup test reads the
// device name back.
const char* const addedBody =
    R"({"device":{"id":7,"name":"Desk lamp"},"script":"Shelly.call('Switch.Set', {id: 0, on: false});","replaced":true})";
// Name of the plug's own network: the backend's air list carries it so own() can be joined, and
// the case that drops it from the air makes the join step fail.
const char* const newNetwork = "ShellyPlusPlugS-NEW1";
// Id the found plug carries once on the Wi-Fi: the lowercased id from the identity set in
// PlugWorld; household lists name it in the same form to mark it as added.
const char* const plugID = "shellyplusplugs-4022aa";

// The app with a paired device, a loopback service and plug, a scripted Wi-Fi and browser. Every
// plug address is routed to the loopback plug; nothing else is reachable.
struct PlugWorld {
    test::AppWorld world;
    test::FakeService service;
    FakePlug plug;
    test::PlugRouter router;
    // Starts joined to Home Net, which the tests expect as the home network and as the network
    // this Mac ends on after a setup.
    std::shared_ptr<FakeWifiBackend> backend = std::make_shared<FakeWifiBackend>("Home Net");
    std::shared_ptr<FakeLocation> location = std::make_shared<FakeLocation>();
    test::FakeServiceBrowser browser{*world.clock};
    // Copied into the app's environment only when plugs() first builds it, so a change must come
    // before that call; the failure cases make theirs in arrange, which runs before run.
    std::string ownHost;
    // Built lazily by plugs(); declared last, so it is destroyed first, which the destructor's
    // comment relies on.
    std::unique_ptr<AppState> app;

    explicit PlugWorld(bool paired = true) {
        // Pairing points the app at the service's URL; without it the controller neither looks nor
        // sets up.
        if (paired) world.pair(service.url());
        // By default the plug's own-network host is the FakePlug itself, so the join step reaches
        // it.
        ownHost = plug.host();
        router.route(plug.host(), plug.host());
        router.route("10.0.0.5", plug.host());
        plug.identity({{"id", "ShellyPlusPlugS-4022AA"}, {"model", "SNPL-00112EU"}, {"gen", 2}});
        // A status of "got ip" lets the Wi-Fi step pass; the wrong-password case replaces it with
        // disconnected.
        plug.answer("Wifi.GetStatus",
                    FakePlug::result({{"status", "got ip"}, {"sta_ip", "10.0.0.5"}}));
        // An empty household list by default, so no found plug shows a household name.
        service.on("GET", "/api/device/plugs", json(200, R"({"plugs":[]})"));
        service.on("POST", "/api/device/plugs", json(200, addedBody));
        // Both networks are in the air: the plug's own network makes own() joinable, and Home Net
        // is the one to return to.
        backend->setAir({{newNetwork, "aa:00:00:00:00:01"}, {"Home Net", "aa:00:00:00:00:02"}});
    }
    // Work still on the pool may use the fakes: it ends before they go, and the app state (the
    // first member to go) drops what would follow it.
    ~PlugWorld() { QThreadPool::globalInstance()->waitForDone(); }

    // Builds the app on first use from the world's environment with this world's Wi-Fi, location,
    // browser, router and own host, so tests can change those members before the first call; later
    // calls return the same controller.
    PlugState& plugs() {
        if (!app) {
            auto env = world.env();
            env.plugs.wifi = backend;
            env.plugs.location = location;
            // Each browse runs PlugFinder over this world's browser for the given number of
            // seconds on the shared clock.
            env.plugs.browse = [this](double seconds) {
                return PlugFinder::browse(seconds, browser, *world.clock);
            };
            env.plugs.plugFetch = router.fetch();
            env.plugs.ownHost = ownHost;
            app = std::make_unique<AppState>(std::move(env));
        }
        return app->plug();
    }

    // The plug shows up on the home Wi-Fi as a Bonjour service.
    void announce() {
        // One service is found at time zero; its resolve below answers 10 ms later with the
        // loopback address and the plug's HTTP port, so the identity request reaches the FakePlug.
        browser.report(0ms, {{"ShellyPlusPlugS-4022AA", "_shelly._tcp.", "local.", 1}});
        browser.onResolve(
            "ShellyPlusPlugS-4022AA",
            {{10ms, ConnectionEvent{
                        ConnectionState::ready,
                        RemoteAddress{"127.0.0.1", static_cast<std::uint16_t>(plug.http().port()),
                                      false}}}});
    }

    // Starts looking and lets the first pass end.
    void look() {
        plugs().startLooking();
        // waitUntil polls until the first pass is over; a false result ends the test instead of
        // reading half-filled state.
        ASSERT_TRUE(test::waitUntil([&] { return !plugs().passRunning(); }));
    }
    // The loop's next pass, once the pause has passed.
    void nextPass() {
        // Advancing by less than lookPause would leave lookStep without a pass, as the first test
        // shows with 2 s.
        world.clock->advance(PlugState::lookPause);
        plugs().lookStep();
        ASSERT_TRUE(test::waitUntil([&] { return !plugs().passRunning(); }));
    }

    FoundPlug own() const {
        // How a plug sits on its own network: named after that network, with no model yet and
        // nothing added.
        return {newNetwork, "", FoundPlug::Place::ownNetwork(newNetwork), std::nullopt};
    }
    FoundPlug onWifi() const {
        // How the same plug appears once the browser finds it on the Wi-Fi: its id and model come
        // from the identity.
        return {plugID, "SNPL-00112EU", FoundPlug::Place::onWifi(plug.host()), std::nullopt};
    }

    // Picks, names and connects, then waits for the run's end.
    void run(const FoundPlug& found, const std::string& name = "  Desk lamp\t",
             const std::string& password = "correct horse") {
        // The default name keeps outer blanks and a tab, and the default password is distinctive,
        // so tests can check trimming and that the password never reaches the logs.
        PlugState& p = plugs();
        p.pick(found);
        p.setName(name);
        p.setWhat(" the lamp ");
        p.setWifiPassword(password);
        p.connect();
        // connect clears the typed password at once, before the run ends.
        EXPECT_EQ(p.wifiPassword, "");
        ASSERT_TRUE(test::waitUntil([&] { return !p.setupRunning(); }));
        // Runs the events queued for the main thread before the tests assert on what they changed.
        QCoreApplication::processEvents();
    }
};

// One entry per row, in order; a row the run never reached has no state.
std::vector<std::optional<State>> states(const PlugState& p) {
    std::vector<std::optional<State>> list;
    for (const auto& row : p.rows) list.push_back(row.state);
    return list;
}

TEST(PlugState, LooksOnOwnNetworksFirstThenOnTheWifiAndLogsAChangeOnce) {
    PlugWorld w;
    w.announce();
    w.look();
    PlugState& p = w.plugs();
    EXPECT_TRUE(p.looking());
    EXPECT_EQ(p.home, "Home Net");
    EXPECT_FALSE(p.needsLocation);
    ASSERT_EQ(p.found.size(), 2u);
    // Plugs on their own networks come before plugs on the Wi-Fi.
    EXPECT_EQ(p.found[0], w.own());
    EXPECT_EQ(p.found[1], w.onWifi());
    // The change to the found list is logged once.
    EXPECT_EQ(w.world.logCount("plug: seen"), 1);

    // Not before the pause.
    w.world.clock->advance(2s);
    // Two seconds is short of lookPause, so lookStep starts no pass.
    p.lookStep();
    EXPECT_FALSE(p.passRunning());

    w.nextPass();
    // A second pass with the same list logs no new change.
    EXPECT_EQ(w.world.logCount("plug: seen"), 1);
    // The identity is asked once per host; the household's empty list on every pass.
    EXPECT_EQ(w.plug.http().requests("GET", "/shelly").size(), 1u);
    EXPECT_EQ(w.service.requests("GET", "/api/device/plugs").size(), 2u);
    EXPECT_EQ(w.service.last().header("Authorization"), "Bearer tok-1");

    // The window closes: the loop ends.
    p.stopLooking();
    // After stopLooking, even a long wait gives lookStep no pass.
    w.world.clock->advance(10s);
    p.lookStep();
    EXPECT_FALSE(p.passRunning());
}

TEST(PlugState, AKnownPlugShowsItsHouseholdNameAndPrefillsTheForm) {
    PlugWorld w;
    w.service.on("GET", "/api/device/plugs",
                 json(200, R"({"plugs":[{"id":3,"name":"Desk lamp","what":"the lamp",)"
                           R"("shelly_id":"shellyplusplugs-4022aa"}]})"));
    w.announce();
    w.look();
    w.nextPass();
    PlugState& p = w.plugs();
    ASSERT_EQ(p.found.size(), 2u);
    // The household entry's id matches the Wi-Fi plug, which takes that entry's name; the
    // own-network entry has no id to match.
    EXPECT_EQ(p.found[1].addedAs, "Desk lamp");
    EXPECT_EQ(p.found[0].addedAs, std::nullopt);
    // The list held a plug, so the second pass did not ask for it again.
    EXPECT_EQ(w.service.requests("GET", "/api/device/plugs").size(), 1u);

    // Picking moves to naming, stops the look loop and copies the household name and purpose into
    // the form.
    p.pick(p.found[1]);
    EXPECT_EQ(p.phase, Phase::naming);
    EXPECT_FALSE(p.looking());
    EXPECT_EQ(p.name, "Desk lamp");
    EXPECT_EQ(p.what, "the lamp");
    // Picking a plug with no household entry empties the form again; each pick is logged.
    p.pick(p.found[0]);
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.what, "");
    EXPECT_EQ(w.world.logCount("plug: picked"), 2);
}

// Until the household's list holds a plug, every pass asks for it again: a plug added to the
// household meanwhile shows under its household name. Once it holds one, it is not asked again.
TEST(PlugState, AnEmptyOrFailedHouseholdListIsAskedAgainOnEveryPass) {
    struct Case {
        const char* name;
        Reply first;
    };
    // An empty list and a failed request both count as no list, so the next pass asks again.
    const Case cases[] = {
        {"empty list", json(200, R"({"plugs":[]})")},
        {"service down", json(503, "down")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlugWorld w;
        w.service.on("GET", "/api/device/plugs", c.first);
        w.announce();
        w.look();
        w.nextPass();
        PlugState& p = w.plugs();
        // Two passes, two requests.
        EXPECT_EQ(w.service.requests("GET", "/api/device/plugs").size(), 2u);
        ASSERT_EQ(p.found.size(), 2u);
        EXPECT_EQ(p.found[1].addedAs, std::nullopt);

        w.service.on("GET", "/api/device/plugs",
                     json(200, R"({"plugs":[{"id":3,"name":"Desk lamp","what":"the lamp",)"
                               R"("shelly_id":"shellyplusplugs-4022aa"}]})"));
        // The third request returns a plug, which the Wi-Fi entry now shows under its household
        // name.
        w.nextPass();
        EXPECT_EQ(w.service.requests("GET", "/api/device/plugs").size(), 3u);
        ASSERT_EQ(p.found.size(), 2u);
        EXPECT_EQ(p.found[1].addedAs, "Desk lamp");

        // Two more passes add no request once the list holds a plug.
        w.nextPass();
        w.nextPass();
        EXPECT_EQ(w.service.requests("GET", "/api/device/plugs").size(), 3u);
        EXPECT_EQ(p.found[1].addedAs, "Desk lamp");
    }
}

TEST(PlugState, LookingAgainAfterAnAddAsksTheHouseholdAgain) {
    PlugWorld w;
    const std::string heater =
        R"({"id":2,"name":"Heater","what":"","shelly_id":"shellyplusplugs-99ff00"})";
    // The only household plug has another id, so the Wi-Fi plug is not marked added.
    w.service.on("GET", "/api/device/plugs", json(200, R"({"plugs":[)" + heater + "]}"));
    w.announce();
    w.look();
    PlugState& p = w.plugs();
    ASSERT_EQ(p.found.size(), 2u);
    EXPECT_EQ(p.found[1].addedAs, std::nullopt);
    w.run(p.found[1], "Lamp", "");
    ASSERT_EQ(p.phase, Phase::done);

    w.service.on("GET", "/api/device/plugs",
                 json(200, R"({"plugs":[)" + heater +
                               R"(,{"id":7,"name":"Lamp","what":"the lamp",)"
                               R"("shelly_id":"shellyplusplugs-4022aa"}]})"));
    // A new look after a finished setup asks again even though the earlier list held a plug: two
    // requests in all.
    w.look();
    EXPECT_EQ(w.service.requests("GET", "/api/device/plugs").size(), 2u);
    ASSERT_EQ(p.found.size(), 2u);
    EXPECT_EQ(p.found[1].addedAs, "Lamp");
}

TEST(PlugState, APlugWhoseIdentityFailsIsLeftOutUntilItAnswers) {
    PlugWorld w;
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The first identity request fails with 500 and later ones succeed; the counter is atomic
    // because requests are served off the test thread.
    w.plug.http().on("GET", "/shelly", [asked](const test::Request&) {
        if (++*asked == 1) return json(500, "busy");
        return json(200, R"({"id":"ShellyPlusPlugS-4022AA","model":"SNPL-00112EU"})");
    });
    w.backend->failScans("Wi-Fi is off");  // and no plug on its own network this time
    w.announce();
    w.look();
    PlugState& p = w.plugs();
    // A plug whose identity failed is not listed and logs no change.
    EXPECT_TRUE(p.found.empty());
    EXPECT_EQ(w.world.logCount("plug: seen"), 0);
    // The next pass asks for the identity again, now lists the plug and logs the change once.
    w.nextPass();
    ASSERT_EQ(p.found.size(), 1u);
    EXPECT_EQ(p.found[0].id, plugID);
    EXPECT_EQ(w.world.logCount("plug: seen"), 1);
}

TEST(PlugState, WithoutADeviceNothingIsLookedForOrSetUp) {
    PlugWorld w(false);
    w.announce();
    w.look();
    PlugState& p = w.plugs();
    EXPECT_TRUE(p.found.empty());
    // No request reaches the service and the Wi-Fi backend is never called.
    EXPECT_EQ(w.service.count(), 0u);
    EXPECT_TRUE(w.backend->calls().empty());
    EXPECT_EQ(p.child(), "");
    p.pick(w.onWifi());
    p.setName("Lamp");
    // Without a device, connect leaves the phase at naming and starts no run.
    p.connect();
    EXPECT_EQ(p.phase, Phase::naming);
    EXPECT_FALSE(p.setupRunning());
}

TEST(PlugState, AsksForLocationOnceAndShowsWhenItIsWithheld) {
    PlugWorld w;
    // notDetermined makes the first look ask for permission.
    w.location->set(LocationPermission::Status::notDetermined);
    w.look();
    PlugState& p = w.plugs();
    EXPECT_EQ(w.location->requests(), 1);
    // Still undecided after the ask is not shown as withheld.
    EXPECT_FALSE(p.needsLocation);
    w.location->set(LocationPermission::Status::denied);
    w.nextPass();
    EXPECT_TRUE(p.needsLocation);
    // A later look does not ask again; the count stays at 1.
    w.look();
    EXPECT_EQ(w.location->requests(), 1);
    // restricted is shown as withheld, like denied.
    w.location->set(LocationPermission::Status::restricted);
    w.nextPass();
    EXPECT_TRUE(p.needsLocation);
    EXPECT_EQ(p.child(), "Sam");
}

TEST(PlugState, SetsUpAPlugOnItsOwnNetwork) {
    PlugWorld w;
    w.run(w.own());
    PlugState& p = w.plugs();
    // The failure's description is printed when the phase is not done.
    ASSERT_EQ(p.phase, Phase::done) << (p.failure ? p.failure->errorDescription() : "");
    // An own-network setup has six rows in this order: join the plug's network, put it on the
    // Wi-Fi, return this Mac, find it, add it, load its script.
    std::vector<PlugState::Row> expected = {
        {PlugStep::join, State::done, "Its light stops blinking"},
        {PlugStep::wifi, State::done, "It\u2019s on Home Net"},
        {PlugStep::back, State::done, "On Home Net again"},
        {PlugStep::find, State::done, "It answers"},
        {PlugStep::add, State::done, "In the household"},
        {PlugStep::script, State::done, "It follows the gate from now on"},
    };
    EXPECT_EQ(p.rows, expected);
    ASSERT_TRUE(p.added);
    EXPECT_EQ(p.added->device.name, "Desk lamp");
    // Name and purpose without their outer blanks; the password went to the plug only.
    auto body = Json::parse(w.service.last().body);
    EXPECT_EQ(body["name"], "Desk lamp");
    EXPECT_EQ(body["what"], "the lamp");
    bool sent = false;
    for (const auto& call : w.plug.calls())
        if (call.method == "Wifi.SetConfig")
            sent = sent || call.params.dump().find("correct horse") != std::string::npos;
    EXPECT_TRUE(sent);
    for (const auto& line : w.world.logLines())
        EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    EXPECT_EQ(w.backend->calls().back(), "ssid");
    EXPECT_EQ(w.backend->current(), "Home Net");
    // A finished setup leaves exactly one note, naming the trimmed plug name.
    EXPECT_EQ(w.world.notifier->notes(),
              (std::vector<test::RecordingNotifier::Note>{
                  {"Plug added", "Desk lamp follows the gate from now on."}}));
    EXPECT_EQ(w.world.logCount("plug: set up"), 1);
}

TEST(PlugState, SetsUpAPlugOnTheWifi) {
    PlugWorld w;
    w.run(w.onWifi(), "Lamp", "");
    PlugState& p = w.plugs();
    ASSERT_EQ(p.phase, Phase::done);
    // A plug already on the Wi-Fi skips the join, Wi-Fi and return steps: three rows starting at
    // find.
    EXPECT_EQ(p.rows.size(), 3u);
    EXPECT_EQ(p.rows[0].step, PlugStep::find);
    EXPECT_EQ(states(p),
              (std::vector<std::optional<State>>{State::done, State::done, State::done}));
    // No Wi-Fi backend call is made for it.
    EXPECT_TRUE(w.backend->calls().empty());

    // A report for a step without a row changes nothing.
    auto rows = p.rows;
    p.mark(PlugStep::join, State::failed, "x");
    EXPECT_EQ(p.rows, rows);
}

TEST(PlugState, AFailureAtEachKindOfStep) {
    using S = std::optional<State>;
    // Each case breaks one thing before the run and names the failing step, its texts, the row
    // states and the single log line expected.
    struct Case {
        const char* name;
        bool own;
        std::function<void(PlugWorld&)> arrange;
        PlugStep step;
        std::string what;
        std::string fix;
        std::vector<S> rows;
        std::string log;
    };
    const std::string tryAgain = "Try again.";
    const std::vector<Case> cases = {
        {"the network went",
         true,
         [](PlugWorld& w) {
             // Only Home Net is left in the air, so the join fails at once.
             w.backend->setAir({{"Home Net", "aa:00:00:00:00:02"}});
         },
         PlugStep::join,
         "The network ShellyPlusPlugS-NEW1 isn\u2019t there any more.",
         tryAgain,
         {State::failed, {}, {}, {}, {}, {}},
         "ERROR plug: failed: The network ShellyPlusPlugS-NEW1 isn\u2019t there any more."},
        {"own network silent",
         true,
         [](PlugWorld& w) { w.ownHost = "plug.invalid"; },
         PlugStep::join,
         "The plug\u2019s own network didn\u2019t answer.",
         "Plug it in again: its light blinks while it waits. Then try again.",
         {State::failed, {}, {}, {}, {}, {}},
         "ERROR plug: join failed: The plug\u2019s own network didn\u2019t answer."},
        {"wrong password",
         true,
         [](PlugWorld& w) {
             // The plug never reports an address, so the Wi-Fi step fails after the join.
             w.plug.answer("Wifi.GetStatus", FakePlug::result({{"status", "disconnected"}}));
         },
         PlugStep::wifi,
         "The plug didn\u2019t join Home Net.",
         "Check the Wi-Fi password and try again. A plug far from the router may not reach it.",
         {State::done, State::failed, {}, {}, {}, {}},
         "ERROR plug: wifi failed: The plug didn\u2019t join Home Net."},
        {"Mac stays away",
         true,
         [](PlugWorld& w) { w.backend->comeBack(false); },
         PlugStep::back,
         "This Mac didn\u2019t get back on Home Net.",
         "Join it from the Wi-Fi menu. The plug is on your Wi-Fi now, so it shows as one to add.",
         {State::done, State::done, State::failed, {}, {}, {}},
         "ERROR plug: back failed: This Mac didn\u2019t get back on Home Net."},
        {"silent on the Wi-Fi",
         false,
         [](PlugWorld& w) {
             // Every identity request fails, so the plug is never found on the Wi-Fi.
             w.plug.http().on("GET", "/shelly", [](const test::Request&) { return json(500, ""); });
         },
         PlugStep::find,
         "The plug isn\u2019t answering on your Wi-Fi.",
         "Give it a minute, then try again. If it keeps happening, plug it in again.",
         {State::failed, {}, {}},
         "ERROR plug: find failed: The plug isn\u2019t answering on your Wi-Fi."},
        {"service down",
         false,
         [](PlugWorld& w) { w.service.on("POST", "/api/device/plugs", json(503, "down")); },
         PlugStep::add,
         "Quorvane didn\u2019t answer: The server answered 503: down",
         "Check the internet connection, then try again.",
         {State::done, State::failed, {}},
         "ERROR plug: add failed: Quorvane didn\u2019t answer: The server answered 503: down"},
        {"password on the plug",
         false,
         [](PlugWorld& w) { w.plug.lock(true); },
         PlugStep::script,
         "The plug has a password of its own set, so it won\u2019t take the script.",
         "On the plug\u2019s own page, turn Authentication off, then try again.",
         {State::done, State::done, State::failed},
         "ERROR plug: script failed: The plug has a password of its own set, so it won\u2019t "
         "take the script."},
    };
    // Row lists differ in length: own-network runs have six rows, Wi-Fi runs three, and rows past
    // the failed step stay without a state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlugWorld w;
        // arrange runs before run builds the app, so changes to members copied at build time, such
        // as ownHost, take effect.
        c.arrange(w);
        w.run(c.own ? w.own() : w.onWifi());
        PlugState& p = w.plugs();
        EXPECT_EQ(p.phase, Phase::failed);
        ASSERT_TRUE(p.failure);
        EXPECT_EQ(p.failure->step(), c.step);
        EXPECT_EQ(p.failure->whatText(), c.what);
        EXPECT_EQ(p.failure->fix(), c.fix);
        EXPECT_EQ(states(p), c.rows);
        // Every failure also leaves no typed password, nothing added and no note.
        EXPECT_EQ(p.wifiPassword, "");
        EXPECT_FALSE(p.added);
        EXPECT_TRUE(w.world.notifier->notes().empty());
        EXPECT_EQ(w.world.logCount(c.log), 1);
    }
}

TEST(PlugState, LookingAgainAfterAFailureKeepsTheRowsAndTheTypedTexts) {
    PlugWorld w;
    // This Mac stays away, so the run fails at the return step.
    w.backend->comeBack(false);
    w.run(w.own());
    PlugState& p = w.plugs();
    ASSERT_EQ(p.phase, Phase::failed);
    // Typed after the failure, and still cleared by the new look.
    p.setWifiPassword("again");
    const auto rows = p.rows;
    // startLooking resets the outcome and the pick but keeps the last rows and the untrimmed name
    // and purpose.
    p.startLooking();
    EXPECT_EQ(p.phase, Phase::looking);
    EXPECT_FALSE(p.failure);
    EXPECT_FALSE(p.added);
    EXPECT_FALSE(p.picked);
    EXPECT_EQ(p.wifiPassword, "");
    EXPECT_EQ(p.rows, rows);
    EXPECT_EQ(p.name, "  Desk lamp\t");
    EXPECT_EQ(p.what, " the lamp ");
}

TEST(PlugState, ASecondConnectDuringARunIsIgnoredAndTheRunOutlivesTheWindow) {
    PlugWorld w;
    std::promise<void> release;
    auto held = release.get_future().share();
    std::atomic<bool> joining{false};
    // The join blocks on the shared future until release is set, holding the first run inside
    // setup; held is captured by value.
    w.backend->onAssociate([&, held] {
        joining = true;
        held.wait();
    });
    PlugState& p = w.plugs();
    p.pick(w.own());
    p.setName("Desk lamp");
    p.setWifiPassword("pw");
    p.connect();
    // Waits until the first run is inside the join.
    ASSERT_TRUE(test::waitUntil([&] { return joining.load(); }));

    // "Back", a new pick and connect while the first run still joins.
    p.startLooking();
    p.stopLooking();  // and the window closes
    p.pick(w.onWifi());
    p.setName("Other");
    // Ignored because the first run is still going: the phase stays at naming from the second
    // pick, and a warning is logged once.
    p.connect();
    EXPECT_EQ(p.phase, Phase::naming);
    EXPECT_EQ(w.world.logCount("WARN plug: connect ignored: a setup is running"), 1);

    // Releasing the join lets the first run finish even though the window closed, with one note
    // and one add.
    release.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !p.setupRunning(); }));
    EXPECT_EQ(p.phase, Phase::done);
    EXPECT_EQ(w.world.notifier->notes().size(), 1u);
    EXPECT_EQ(w.service.requests("POST", "/api/device/plugs").size(), 1u);
}

TEST(PlugState, TheAppMakesOneController) {
    PlugWorld w;
    PlugState& p = w.plugs();
    // The app hands out one controller, and that controller points back at the app.
    EXPECT_EQ(&w.app->plug(), &p);
    EXPECT_EQ(&p.app, w.app.get());
    // A new controller starts in the looking phase but does not loop until startLooking.
    EXPECT_EQ(p.phase, Phase::looking);
    EXPECT_FALSE(p.looking());
}

}  // namespace
}  // namespace qv::app
