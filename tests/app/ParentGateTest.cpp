/*
 * Tests the parent gate that guards actions on a linked device. need() runs an action at once when
 * there is no device or an open session; otherwise it opens the window and waits for a typed code
 * or a web sign-in. Replies from the service become a problem text or a session, and step() ends
 * the session when its time is up. GateWorld builds an AppState over a test service and counts the
 * window's open and close callbacks and each performed action. Because checks run asynchronously,
 * tests call settled() or waitUntil before reading the result.
 */
#include <gtest/gtest.h>

#include <QUrlQuery>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/parent/ParentGate.hpp"
#include "app/state/AppState.hpp"
#include "core/text/Wire.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"

// Replies are written as {status, body}.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

using test::Reply;
using namespace std::chrono_literals;

// A linked Mac (unless told otherwise) with its gate, the window callbacks counted.
struct GateWorld {
    // Supplies the clock, log, directory and pairing that the helpers below read from.
    test::AppWorld world;
    test::FakeService service;
    std::unique_ptr<AppState> state;
    // `opened` and `closed` count the gate's window callbacks; `performed` counts runs of any
    // closure returned by perform().
    int opened = 0, closed = 0, performed = 0;
    // Every address handed to opener(), in call order, so a test can check that exactly one page
    // was opened.
    std::vector<QUrl> pages;

    // `recordServer`: the service device.json names, when not the app's own.
    explicit GateWorld(bool linked = true, std::string web = "https://web.example",
                       std::optional<std::string> recordServer = std::nullopt) {
        // Points the app at the test service, so every gate request lands where the test can
        // inspect it.
        world.server = service.url();
        if (linked) {
            // When `recordServer` is given, the saved record names that service instead of the
            // app's, which is the case the gate must refuse.
            Device device = world.pair(recordServer.value_or(service.url()));
            device.web = std::move(web);
            device.save(Places{world.dir / "root"});
        }
        // The record's `web` may differ from env.web set next, which lets a test make the record
        // and the app disagree about the web address.
        AppEnv env = world.env();
        env.web = "https://web.example";  // the records' web address is the service's own
        // Built after the record is saved, so the state loads the linked device; an unlinked world
        // has no record and the gate treats it as having no device.
        state = std::make_unique<AppState>(std::move(env));
        // The callbacks are attached after construction, so the counters only see openings and
        // closings caused by the test.
        gate().open = [this] { ++opened; };
        gate().close = [this] { ++closed; };
    }
    ParentGate& gate() { return state->parent(); }
    // Each returned closure increments the same counter, so `performed` counts every guarded
    // action that actually ran.
    std::function<void()> perform() {
        return [this] { ++performed; };
    }
    std::function<void(const QUrl&)> opener() {
        return [this](const QUrl& url) { pages.push_back(url); };
    }
    TimePoint now() const { return world.clock->now(); }
    // Whether the log has `message` at `level` ("" info, "WARN ", "ERROR ").
    bool logged(const std::string& level, const std::string& message) const {
        // The level prefix is joined directly to the message; for example "WARN " plus "parent:
        // code refused" must match a logged line.
        return world.logCount(level + message) > 0;
    }
    bool loggedAnything(const std::string& message) const { return world.logged(message); }
    // Waits until the gate is no longer busy; tests ASSERT on the result so that a check that
    // never finishes stops the test instead of reading half-done state.
    bool settled() { return test::waitUntil([&] { return !gate().busy; }); }
};

// Builds a check reply body; with `until` set it adds an "until" field just before the closing
// brace, inserted without escaping, so "next tuesday" arrives as an unreadable time.
std::string approval(bool approved, std::optional<std::string> until) {
    std::string body = std::string("{\"approved\":") + (approved ? "true" : "false") +
                       ",\"parent\":\"Alex\"";
    if (until) body += ",\"until\":\"" + *until + "\"";
    return body + "}";
}

TEST(ParentGate, NeedRunsAtOnceWithASessionOrWithoutADeviceAndAsksOtherwise) {
    {  // no device: runs, asks nothing
        GateWorld w(false);
        w.gate().need(ParentAction::addPlug, w.perform());
        EXPECT_EQ(w.performed, 1);
        EXPECT_EQ(w.opened, 0);
        EXPECT_FALSE(w.gate().asking);
    }
    {  // linked, no session: asks
        GateWorld w;
        // A stale code and problem are set first to show that asking clears both.
        w.gate().code = "12";
        w.gate().problem = "old";
        w.gate().need(ParentAction::remove, w.perform());
        EXPECT_EQ(w.performed, 0);
        EXPECT_EQ(w.opened, 1);
        EXPECT_EQ(w.gate().asking, ParentAction::remove);
        EXPECT_EQ(w.gate().code, "");
        EXPECT_FALSE(w.gate().problem);
        EXPECT_TRUE(w.logged("", "parent: asked"));
    }
    {  // an open session runs it and logs nothing; once its end passed, it asks again
        GateWorld w;
        // Opens a session that ends 60 seconds from now.
        w.gate().signIn(ParentSession{"Alex", w.now() + 60s}, "code");
        // Snapshot of the log length, to prove that a run under an open session writes nothing.
        auto lines = w.world.logLines().size();
        w.gate().need(ParentAction::setUpAgain, w.perform());
        EXPECT_EQ(w.performed, 1);
        EXPECT_EQ(w.world.logLines().size(), lines);
        // Advancing exactly 60 seconds reaches the session's end, and signedIn() is already false
        // at that instant, so the end is exclusive.
        w.world.clock->advance(60s);
        EXPECT_FALSE(w.gate().signedIn());
        w.gate().need(ParentAction::setUpAgain, w.perform());
        // The count stays at 1 because this second call asked instead of running.
        EXPECT_EQ(w.performed, 1);
        EXPECT_EQ(w.gate().asking, ParentAction::setUpAgain);
    }
}

TEST(ParentGate, ActionCodeCheckOutcomes) {
    struct Case {
        const char* name;
        Reply reply;
        bool session;
        std::optional<std::string> problem;
        // "info" is turned into the empty prefix below, because info lines carry no level prefix.
        std::string level;  // of "parent: code refused"; empty: no such line
    };
    // Parsed with wire::parseTime further down, so the session end is compared as a time point and
    // not as text.
    const std::string until = "2030-01-01T10:00:00Z";
    std::vector<Case> cases{
        {"approved", {200, approval(true, until)}, true, std::nullopt, {}},
        {"not approved", {200, approval(false, std::nullopt)}, false,
         "That\u2019s not the parent code.", {}},
        {"403", {403, "{}"}, false, "That\u2019s not the parent code.", "info"},
        {"404", {404, "{}"}, false,
         "No parent code is set yet. A parent sets one on the parent page, under Devices.",
         "WARN "},
        {"429 with text", {429, R"({"error":"Wait ten minutes."})"}, false, "Wait ten minutes.",
         "ERROR "},
        {"429 without", {429, "slow down"}, false, "Too many wrong codes. Try again in a while.",
         "ERROR "},
    };
    // A fresh world per case keeps logs, counters and recorded requests from leaking between
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateWorld w;
        w.service.on("POST", "/api/device/parent-code", c.reply);
        w.gate().need(ParentAction::addPlug, w.perform());
        w.gate().setCode("1234");
        w.gate().tryCode();
        // Still busy right after tryCode(), because the request is sent asynchronously.
        EXPECT_TRUE(w.gate().busy);
        ASSERT_TRUE(w.settled());
        EXPECT_EQ(w.gate().problem, c.problem);
        EXPECT_EQ(w.gate().session.has_value(), c.session);
        EXPECT_EQ(w.performed, c.session ? 1 : 0);
        // The code is sent as a one-field JSON body, authorized with the paired device's bearer
        // token.
        EXPECT_EQ(w.service.last().body, R"({"code":"1234"})");
        EXPECT_EQ(w.service.last().header("Authorization"), "Bearer tok-1");
        if (c.session) {
            EXPECT_EQ(w.gate().session->until, *wire::parseTime(until));
            EXPECT_EQ(w.gate().session->parent, "Alex");
            EXPECT_FALSE(w.gate().asking);
            // Success closes the window once and then runs the waiting action.
            EXPECT_EQ(w.closed, 1);
            EXPECT_TRUE(w.logged("", "parent: signed in"));
        } else {
            EXPECT_EQ(w.gate().asking, ParentAction::addPlug);
        }
        // An empty level means the refusal line must not appear at any level.
        if (!c.level.empty())
            EXPECT_TRUE(w.logged(c.level == "info" ? "" : c.level, "parent: code refused"));
        else
            EXPECT_FALSE(w.loggedAnything("parent: code refused"));
    }
}

TEST(ParentGate, SessionLengthAndItsEnd) {
    struct Case {
        const char* name;
        std::optional<std::string> until;
        std::chrono::seconds ends;  // after opening
    };
    // A separate clock used only to write the "until" strings; the cases hold only if it starts at
    // the same instant as each world's clock.
    test::FakeClock reference;
    std::vector<Case> cases{
        {"no end: five minutes", std::nullopt, 300s},
        {"unreadable end: five minutes", "next tuesday", 300s},
        {"end given", wire::formatTime(reference.now() + 90s), 90s},
        {"end already past: one second", wire::formatTime(reference.now() - 90s), 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateWorld w;
        w.service.on("POST", "/api/device/parent-code", Reply{200, approval(true, c.until)});
        w.gate().need(ParentAction::addPlug, w.perform());
        w.gate().setCode("1");
        w.gate().tryCode();
        ASSERT_TRUE(w.settled());
        ASSERT_TRUE(w.gate().session);
        // Stops 1ms short of the expected end: the session must survive step(). For the default
        // case that is 299.999s, and one more millisecond ends it.
        w.world.clock->advance(c.ends - 1ms);
        w.gate().step();
        ASSERT_TRUE(w.gate().session);
        w.world.clock->advance(1ms);
        w.gate().step();
        EXPECT_FALSE(w.gate().session);
        EXPECT_TRUE(w.logged("", "parent: signed out"));
        // Signing out must be the very last log line, so nothing is written after it.
        EXPECT_TRUE(w.world.logLines().back().find("parent: signed out") != std::string::npos);
    }
    // done() with no session logs no sign-out line.
    GateWorld w;  // done() without a session writes nothing
    w.gate().done("done");
    EXPECT_FALSE(w.loggedAnything("parent: signed out"));
}

// The wall clock changed after a parent typed the code: the session still ends five minutes
// after it opened, and a guarded action asks again. A clock set ahead only ends it sooner.
TEST(ParentGate, ChangingTheWallClockDoesNotStretchTheSession) {
    struct Case {
        const char* name;
        std::chrono::seconds shift;
        bool signedInAfterTheChange;
    };
    const Case cases[] = {
        {"set back an hour", -3600s, true},
        {"set ahead an hour", 3600s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateWorld w;
        w.service.on("POST", "/api/device/parent-code", Reply{200, approval(true, std::nullopt)});
        w.gate().need(ParentAction::addPlug, w.perform());
        w.gate().setCode("1");
        w.gate().tryCode();
        ASSERT_TRUE(w.settled());
        ASSERT_TRUE(w.gate().signedIn());

        // Only the wall reading moves. Set back, the session keeps running, because its five
        // minutes are counted from when it opened; set ahead, it ends at once, so either measure
        // running out ends it.
        w.world.clock->setWall(w.now() + c.shift);
        EXPECT_EQ(w.gate().signedIn(), c.signedInAfterTheChange);
        // The remaining time up to five minutes after opening, minus 1ms, is where a set-back
        // session must still be open.
        w.world.clock->advance(300s - 1ms);
        w.gate().step();
        EXPECT_EQ(w.gate().signedIn(), c.signedInAfterTheChange);
        w.world.clock->advance(1ms);
        w.gate().step();
        EXPECT_FALSE(w.gate().session);
        EXPECT_FALSE(w.gate().signedIn());

        // "Remove from this Mac…" asks a parent instead of running.
        const int opened = w.opened;
        w.gate().need(ParentAction::remove, w.perform());
        // Still 1 from the action approved at the top: the expired session made need() ask instead
        // of running.
        EXPECT_EQ(w.performed, 1);
        EXPECT_EQ(w.opened, opened + 1);
        EXPECT_EQ(w.gate().asking, ParentAction::remove);
    }
}

TEST(ParentGate, ParentPageByCodeOutcomes) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> problem;
        std::string log;
    };
    std::vector<Case> cases{
        {"signed in", {200, R"({"url":"https://web.example/parent?t=1"})"}, std::nullopt,
         "parent: signed in to the parent page"},
        {"403", {403, "{}"}, "That\u2019s not the parent code.", "parent: code refused"},
        {"404", {404, "{}"},
         "No parent code is set yet. A parent sets one on the parent page, under Devices.",
         "WARN parent: code refused"},
        {"429 with text", {429, R"({"error":"Later."})"}, "Later.", "WARN parent: code refused"},
        {"429 without", {429, "no"}, "Quorvane answered 429. Try again, or sign in instead.",
         "WARN parent: code refused"},
        {"no page", {200, R"({"url":"not a page"})"},
         "Quorvane answered without the page to open. Update the app, then try again.",
         "WARN parent: code refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateWorld w;
        w.service.on("POST", "/api/device/parent-sign-in", c.reply);
        // An open session does not let the parent page skip the ask, unlike need().
        w.gate().signIn(ParentSession{"Alex", w.now() + 60s}, "code");  // does not skip the ask
        // Reset so only a close caused by this code attempt is counted.
        w.closed = 0;
        w.gate().parentPage(w.opener());
        EXPECT_EQ(w.opened, 1);
        EXPECT_EQ(w.gate().asking, ParentAction::parentPage);
        w.gate().setCode("99");
        w.gate().tryCode();
        ASSERT_TRUE(w.settled());
        EXPECT_EQ(w.gate().problem, c.problem);
        // Splits an optional "WARN " prefix off the expected line, because logged() takes the
        // level and the message separately.
        std::string level = c.log.rfind("WARN ", 0) == 0 ? "WARN " : "";
        EXPECT_TRUE(w.logged(level, c.log.substr(level.size())));
        if (!c.problem) {
            ASSERT_EQ(w.pages.size(), 1u);
            EXPECT_EQ(w.pages[0], QUrl("https://web.example/parent?t=1"));
            EXPECT_EQ(w.closed, 1);
            EXPECT_FALSE(w.gate().asking);
            EXPECT_EQ(w.gate().code, "");
        } else {
            EXPECT_TRUE(w.pages.empty());
            EXPECT_EQ(w.gate().asking, ParentAction::parentPage);
        }
    }
}

TEST(ParentGate, ParentPageSignInAddress) {
    // The whole parent page address, including its own query, is percent-encoded into a single
    // redirect_url value.
    const std::string tail =
        "/sign-in?redirect_url=https://web.example/parent?from%3Dapp%26return%3Dquorvane://"
        "cancelled";
    // A web address with one trailing slash and one without give the same result, so a single
    // trailing slash is dropped before "/sign-in" is added.
    EXPECT_EQ(ParentGate::parentSignInAddress("https://web.example/")->toString(QUrl::FullyEncoded)
                  .toStdString(),
              "https://web.example" + tail);
    EXPECT_EQ(ParentGate::parentSignInAddress("https://web.example")->toString(QUrl::FullyEncoded)
                  .toStdString(),
              "https://web.example" + tail);
    // With two trailing slashes only one is dropped, leaving a double slash in the path.
    auto two = ParentGate::parentSignInAddress("https://web.example//");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->path().toStdString(), "//sign-in");
    // The parent page travels whole as the one value of redirect_url.
    EXPECT_EQ(QUrlQuery(*two).queryItemValue("redirect_url", QUrl::FullyDecoded).toStdString(),
              "https://web.example//parent?from=app&return=quorvane://cancelled");

    // The record's web address has a trailing slash; the sign-in address is built from the record,
    // and the slash does not show up in the opened page.
    GateWorld w(true, "https://web.example/");
    w.gate().parentPage(w.opener());
    w.gate().signInInstead();
    ASSERT_EQ(w.pages.size(), 1u);
    EXPECT_EQ(w.pages[0].toString(QUrl::FullyEncoded).toStdString(), "https://web.example" + tail);
    EXPECT_EQ(w.closed, 1);
    EXPECT_FALSE(w.gate().asking);
    EXPECT_TRUE(w.logged("", "parent: sign-in opened"));
    // This route opens a page in the browser and sends no request to the service.
    EXPECT_EQ(w.service.count(), 0u);
    // Ending the sign-in on this route has no approval to poll, so no request is sent.
    w.gate().signInEnded();  // no approval request on this route: nothing asked
    EXPECT_EQ(w.service.count(), 0u);
}

TEST(ParentGate, WebSignInApproval) {
    GateWorld w;
    // Creating an approval returns an id and a link; the link becomes signInURL and the id forms
    // the polling path.
    w.service.on("POST", "/api/device/parent-approval",
                 Reply{200, R"({"id":41,"link":"https://web.example/approve/41"})"});
    // Successive GETs get these replies in order: first not approved, then approved.
    w.service.on("GET", "/api/device/parent-approval/41",
                 std::vector<Reply>{{200, approval(false, std::nullopt)},
                                    {200, approval(true, std::nullopt)}});
    w.gate().need(ParentAction::addPlug, w.perform());
    w.gate().signInInstead();
    ASSERT_TRUE(test::waitUntil([&] { return w.gate().signInURL.has_value(); }));
    EXPECT_EQ(*w.gate().signInURL, QUrl("https://web.example/approve/41"));
    // The approval request is created with an empty JSON object body.
    EXPECT_EQ(w.service.last().body, "{}");

    // Ending the sign-in clears the address at once and then polls the approval with a single GET.
    w.gate().signInEnded();
    EXPECT_FALSE(w.gate().signInURL);
    ASSERT_TRUE(test::waitUntil([&] { return w.gate().problem.has_value(); }));
    EXPECT_EQ(*w.gate().problem, "Not approved yet. Sign in again, or type the parent code.");
    EXPECT_TRUE(w.logged("", "parent: not approved"));
    EXPECT_EQ(w.performed, 0);

    // Polling the same id again, not creating a new approval, which the two recorded GETs confirm.
    w.gate().signInEnded();  // the same request again
    ASSERT_TRUE(test::waitUntil([&] { return w.gate().session.has_value(); }));
    EXPECT_EQ(w.service.requests("GET", "/api/device/parent-approval/41").size(), 2u);
    EXPECT_EQ(w.performed, 1);
    // An approval without "until" gives the default five-minute session.
    EXPECT_EQ(w.gate().session->until, w.now() + 300s);
    EXPECT_TRUE(w.logged("", "parent: signed in"));
}

TEST(ParentGate, FailuresOfTheWebSignInCalls) {
    GateWorld w;
    w.service.on("POST", "/api/device/parent-approval", Reply{503, "down"});
    w.gate().need(ParentAction::remove, w.perform());
    w.gate().signInInstead();
    ASSERT_TRUE(test::waitUntil([&] { return w.gate().problem.has_value(); }));
    EXPECT_EQ(*w.gate().problem,
              "The parent code wasn\u2019t checked: Quorvane\u2019s server isn\u2019t answering "
              "right now (it may be restarting). Try again in a minute.");
    // The log keeps the status and raw body, while the problem shown to the user is a fixed
    // explanation of the 503.
    EXPECT_TRUE(w.logged("ERROR ", "parent: couldn't ask: The server answered 503: down"));
    EXPECT_FALSE(w.gate().signInURL);
}

TEST(ParentGate, CancelDuringACheckDropsTheActionButNotTheAnswer) {
    GateWorld w;
    // The reply carries 200ms, which lets cancel() come before the answer arrives.
    w.service.on("POST", "/api/device/parent-code",
                 Reply{200, approval(true, std::nullopt), "application/json", {}, 200ms});
    w.gate().need(ParentAction::addPlug, w.perform());
    w.gate().setCode("1");
    w.gate().tryCode();
    // Cancelling closes the window and forgets the action, but does not abort the request.
    w.gate().cancel();
    EXPECT_EQ(w.closed, 1);
    EXPECT_FALSE(w.gate().asking);
    ASSERT_TRUE(w.settled());
    // The approval that arrives later still opens a session, yet the dropped action never runs.
    EXPECT_TRUE(w.gate().session);
    EXPECT_EQ(w.performed, 0);
}

// device.json is the student's file: a record that names another service (or, for the parent
// page's sign-in, another web address) never receives the parent's code or sign-in.
TEST(ParentGate, OnlyTheAppsOwnServiceIsAskedForAParent) {
    const std::string changed =
        "This Mac\u2019s setup was changed, so Quorvane can\u2019t ask for a parent here. Set up "
        "Quorvane on this Mac again.";
    // A second service that approves every route; any request reaching it would show up as success
    // and in its count.
    test::FakeService student;
    student.fallback([](const test::Request&) {
        return Reply{200, R"({"approved":true,"parent":"Alex","id":1,"link":"https://x.example",)"
                          R"("url":"http://127.0.0.1:1/parent"})"};
    });
    struct Case {
        const char* name;
        bool foreignServer;  // else the record's web address is the student's
        bool page;           // the parent page, else an action
        bool byCode;         // else "Sign in instead"
    };
    const std::vector<Case> cases{
        {"action by code", true, false, true},
        {"action by sign-in", true, false, false},
        {"parent page by code", true, true, true},
        {"parent page by sign-in", true, true, false},
        {"parent page by sign-in, the student's web", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Either the record names the second service as its server, or it keeps the app's server
        // and names the second service as its web address.
        GateWorld w(true, c.foreignServer ? "https://web.example" : student.url(),
                    c.foreignServer ? std::optional(student.url()) : std::nullopt);
        if (c.page)
            w.gate().parentPage(w.opener());
        else
            w.gate().need(ParentAction::remove, w.perform());
        // The code is set in every case; the sign-in cases just don't send it.
        w.gate().setCode("1234");
        if (c.byCode)
            w.gate().tryCode();
        else
            w.gate().signInInstead();
        // Runs pending events, so any request the gate might have started would already be
        // recorded.
        test::drain();
        EXPECT_EQ(w.gate().problem, changed);
        EXPECT_FALSE(w.gate().busy);
        EXPECT_FALSE(w.gate().session);
        EXPECT_FALSE(w.gate().signInURL);
        EXPECT_TRUE(w.pages.empty());
        EXPECT_EQ(w.performed, 0);
        EXPECT_EQ(w.gate().asking, c.page ? ParentAction::parentPage : ParentAction::remove);
        const std::string server = c.foreignServer ? student.url() : w.service.url();
        const std::string web = c.foreignServer ? "https://web.example" : student.url();
        // The log names the record's server, and for the parent page by sign-in also its web
        // address; it must appear exactly once.
        EXPECT_EQ(w.world.logCount("ERROR parent: refused: device.json names another service (" +
                                   server + (c.page && !c.byCode ? ", web " + web : "") + ")"),
                  1);
        // Neither service saw any request: the refusal comes before any call is made.
        EXPECT_EQ(student.count(), 0u);
        EXPECT_EQ(w.service.count(), 0u);
    }
}

// ownService matches only the app's server or the built-in default, with at most one trailing
// slash. ownWeb also accepts any path, host case and an explicit :443 on the app's server or web
// host. Lookalike hosts, user info, http, other ports, loopback, junk and the empty string fail
// both.
TEST(ParentGate, TheAppsOwnServiceAndWebAddress) {
    AppEnv env;
    env.server = "https://own.example";
    env.web = "https://web.example";
    const std::string builtIn(Api::defaultServer);
    struct Case {
        std::string address;
        bool service, web;
    };
    const std::vector<Case> cases{
        {"https://own.example", true, true},
        {"https://own.example/", true, true},
        {builtIn, true, true},
        {builtIn + "/", true, true},
        {"https://web.example", false, true},
        {"https://WEB.example:443/sign-in", false, true},
        {"https://own.example//", false, true},
        {"https://own.example/v2", false, true},
        {"https://own.example.student.example", false, false},
        {"https://own.example@student.example", false, false},
        {"http://own.example", false, false},
        {"https://web.example:8443", false, false},
        {"http://127.0.0.1:5", false, false},
        {"not an address", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(env.ownService(c.address), c.service) << c.address;
        EXPECT_EQ(env.ownWeb(c.address), c.web) << c.address;
    }
}

// Without a device the parent page does not ask, and a code or sign-in attempt sends nothing.
TEST(ParentGate, NothingWithoutADeviceOrACode) {
    GateWorld w(false);
    w.gate().parentPage(w.opener());
    EXPECT_FALSE(w.gate().asking);
    w.gate().setCode("1");
    w.gate().tryCode();
    w.gate().signInInstead();
    EXPECT_FALSE(w.gate().busy);
    EXPECT_EQ(w.opened, 0);

    GateWorld linked;
    linked.gate().need(ParentAction::addPlug, linked.perform());
    // With a device but an empty code, tryCode() does nothing and stays not busy.
    linked.gate().tryCode();  // empty code
    EXPECT_FALSE(linked.gate().busy);
    // parent() returns the same gate object each time, so callbacks set on it stay attached.
    EXPECT_EQ(&linked.gate(), &linked.state->parent());
    // Lets queued events run before counting, so a request that was only posted would still be
    // seen.
    QCoreApplication::processEvents();
    EXPECT_EQ(linked.service.count(), 0u);
}

}  // namespace
}  // namespace qv::app
