/*
 * Tests AppState's setup flow on a fake service via SetupTest: naming the device, showing a
 * pairing code, polling until linked, saving the device record, ending and replacing codes, where
 * the web address comes from, failures, cancelled jobs, refreshing a saved record, the sign-in
 * page and the parent-code path. Each test sets service routes, gets a state from make(), starts a
 * step such as runSetup() or showLink(), and uses waitsForPoll(), pollNow() and waitUntil() to
 * reach the point it checks. Log lines are checked through messages(), record() and logged().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/Files.hpp"
#include "tests/app/SetupFixture.hpp"

namespace qv::test {
namespace {

using app::AppState;
using app::Outcome;
using namespace std::chrono_literals;

// The pairing-start reply: the code shown on screen, the poll token each poll sends back, and the
// link the web address is taken from.
const char* const aCode = R"({"code":"K7Q2","poll":"p1","link":"https://web.example:8443/p/K7Q2"})";

// The first word of the trimmed full name gets the possessive suffix; an empty or blank full name
// falls back to the login.
TEST(DeviceName, FirstWordOfTheFullNameElseTheLogin) {
    struct Case {
        std::string full, login, name;
    } cases[] = {
        {"Sam Lee", "sam", "Sam\u2019s Mac"},
        {"  Ana  María Ruiz ", "ana", "Ana\u2019s Mac"},
        {"Jo", "jo", "Jo\u2019s Mac"},
        {"", "sam", "sam\u2019s Mac"},
        {"   ", "sam", "sam\u2019s Mac"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppState::deviceName({c.full, c.login}), c.name) << c.full;
}

class Pairing : public SetupTest {};

// Full path: the pairing start is the first request, carrying the device name; the first poll
// answers waiting, the second linked with a token, and the config is then fetched with that token.
TEST_F(Pairing, WithoutARecordTheLinkScreenComesFirstThenACodeThenLinkedSavesTheRecord) {
    service.on("POST", "/api/devices/pair", json(200, aCode));
    service.on("POST", "/api/devices/pair/poll",
               std::vector<Reply>{json(200, R"({"status":"waiting"})"),
                                  json(200, R"({"status":"linked","token":"tok-9"})")});
    service.on("GET", "/api/device/config",
               json(200, R"({"child":{"name":"Mia"},"nextdns_profile":"abc123"})"));
    auto& s = make();
    s.runSetup();
    ASSERT_TRUE(waitsForPoll());
    // No call before the link screen: the first request is the pairing start.
    EXPECT_EQ(service.requests().front().path, "/api/devices/pair");
    EXPECT_EQ(service.requests().front().body, R"({"name":"Sam’s Mac"})");
    auto m = messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], "setup: started");
    EXPECT_EQ(m[1], "setup: link screen");
    EXPECT_EQ(m[2], "setup: showing a code");
    EXPECT_EQ(s.phase, AppState::Phase::link);
    EXPECT_EQ(s.title, "Link this Mac to your family");
    EXPECT_EQ(s.code, "K7Q2");
    EXPECT_EQ(s.link, "https://web.example:8443/p/K7Q2");
    EXPECT_EQ(s.web(), "https://web.example:8443");
    EXPECT_EQ(s.shareURL(), "https://web.example:8443/p/K7Q2");

    // Not before the 2 seconds are over.
    s.pairingStep();
    // A step taken before two seconds have passed sends no poll.
    EXPECT_EQ(service.requests("POST", "/api/devices/pair/poll").size(), 0u);
    pollNow();
    ASSERT_TRUE(service.waitFor(2));
    ASSERT_TRUE(waitsForPoll());  // "waiting": another 2 seconds
    EXPECT_EQ(service.requests("POST", "/api/devices/pair/poll")[0].body, R"({"poll":"p1"})");
    pollNow();
    ASSERT_TRUE(waitUntil([&] { return s.setupRunning() || s.finished; }));
    ASSERT_TRUE(waitUntil([&] { return s.finished; }));

    Device expected{service.url(), "tok-9",  "Mia", "Sam\u2019s Mac", "abc123",
                    "https://web.example:8443", std::nullopt};
    auto file = world.dir / "root" / "device.json";
    EXPECT_EQ(files::readRegular(file, 1 << 16), expected.encoded());
    // Masking with 07777 keeps only permission and special bits, so the record must be readable
    // and writable by its owner alone.
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(std::filesystem::is_directory(world.dir / "root" / "outbox"));
    EXPECT_EQ(service.requests("GET", "/api/device/config")[0].header("Authorization"),
              "Bearer tok-9");
    EXPECT_EQ(s.code, "");
    EXPECT_EQ(s.device, expected);
    EXPECT_EQ(s.phase, AppState::Phase::finishing);
}

// An expired code gets a new one from the service at once, and the new code's first poll still
// waits its own two seconds; the later poll sends the new poll token p2.
TEST_F(Pairing, AnEndedCodeGivesANewOneAtOnceAndItsFirstPollTwoSecondsLater) {
    service.on("POST", "/api/devices/pair",
               std::vector<Reply>{json(200, aCode),
                                  json(200, R"({"code":"B2","poll":"p2","link":""})")});
    service.on("POST", "/api/devices/pair/poll",
               std::vector<Reply>{json(200, R"({"status":"expired"})"),
                                  json(200, R"({"status":"linked"})"),  // no token: ended too
                                  json(200, R"({"status":"waiting"})")});
    auto& s = make();
    s.showLink();
    ASSERT_TRUE(waitsForPoll());
    s.signInHere();  // a sign-in window follows the new code
    pollNow();
    ASSERT_TRUE(waitUntil([&] { return s.code == "B2" && s.pairingWaits(); }));
    EXPECT_EQ(service.requests("POST", "/api/devices/pair").size(), 2u);
    // An empty link: the code itself, nothing to share, the web address kept.
    EXPECT_EQ(s.link, "B2");
    EXPECT_EQ(s.shareURL(), std::nullopt);
    EXPECT_EQ(s.web(), "https://web.example:8443");
    EXPECT_EQ(s.signInURL,
              "https://web.example:8443/add?code=B2&from=app&return=quorvane://added");
    s.pairingStep();
    EXPECT_EQ(service.requests("POST", "/api/devices/pair/poll").size(), 1u);
    pollNow();
    ASSERT_TRUE(waitUntil([&] { return s.code == "B2" && s.pairingWaits() &&
                                       service.requests("POST", "/api/devices/pair/poll").size() == 2; }));
    EXPECT_EQ(service.requests("POST", "/api/devices/pair/poll")[1].body, R"({"poll":"p2"})");
    EXPECT_FALSE(s.error);
}

TEST_F(Pairing, TheWebAddressComesOnlyFromAnHttpsLinkOrLoopback) {
    struct Case {
        std::string link, web;
    } cases[] = {
        {"https://pair.example.com/p/1", "https://pair.example.com"},
        {"https://pair.example.com:8443/p/1", "https://pair.example.com:8443"},
        {"http://127.0.0.1:8080/p/1", "http://127.0.0.1:8080"},
        {"http://pair.example.com/p/1", "https://quorvane.com"},  // plain HTTP: kept
        {"javascript:alert(1)", "https://quorvane.com"},
        {"K7Q2", "https://quorvane.com"},
    };
    for (const auto& c : cases) {
        service.on("POST", "/api/devices/pair",
                   json(200, Json{{"code", "K7Q2"}, {"poll", "p"}, {"link", c.link}}.dump()));
        auto& s = make();
        s.showLink();
        ASSERT_TRUE(waitsForPoll());
        EXPECT_EQ(s.web(), c.web) << c.link;
        EXPECT_EQ(s.addURL(), c.web + "/add?code=K7Q2&from=app&return=quorvane://added");
    }
}

// A failed pairing start shows the error, logs it at error level with step link, and leaves
// nothing waiting for a poll.
TEST_F(Pairing, FailuresShowTheErrorAndEndTheJob) {
    service.on("POST", "/api/devices/pair", json(500, "down for a moment"));
    auto& s = make();
    s.showLink();
    ASSERT_TRUE(waitUntil([&] { return s.error.has_value(); }));
    EXPECT_EQ(*s.error, "Couldn\u2019t reach Quorvane: The server answered 500: down for a moment");
    auto r = record("setup: linking failed: The server answered 500: down for a moment");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->level, Level::error);
    EXPECT_EQ(r->fields, (Fields{{"step", "link"}}));
    EXPECT_FALSE(s.pairingWaits());

    // A failed poll too; the code stays on screen.
    service.on("POST", "/api/devices/pair", json(200, aCode));
    service.on("POST", "/api/devices/pair/poll", json(502, "bad gateway"));
    s.showLink();
    EXPECT_FALSE(s.error);  // the link screen starts clean
    ASSERT_TRUE(waitsForPoll());
    pollNow();
    ASSERT_TRUE(waitUntil([&] { return s.error.has_value(); }));
    EXPECT_EQ(s.code, "K7Q2");
    EXPECT_FALSE(std::filesystem::exists(world.dir / "root" / "device.json"));
}

// Starting a new job while the old one waits replaces it quietly: the only new log line is the new
// code's.
TEST_F(Pairing, ACancelledJobPublishesNothing) {
    service.on("POST", "/api/devices/pair", json(200, aCode));
    auto& s = make();
    s.showLink();
    ASSERT_TRUE(waitsForPoll());
    // Cancelled in its wait: nothing logged, no error.
    auto before = messages().size();
    s.startPairing(false);
    ASSERT_TRUE(waitsForPoll());
    EXPECT_EQ(messages().size(), before + 1);  // only the new code's line
    EXPECT_EQ(messages().back(), "setup: showing a code");

    // Cancelled while its poll is out; the late "linked" is dropped: no record, no checklist.
    service.on("POST", "/api/devices/pair/poll", [](const Request&) {
        Reply r = json(200, R"({"status":"linked","token":"tok-late"})");
        r.delay = 300ms;
        return r;
    });
    service.on("GET", "/api/device/config", json(200, R"({})"));
    pollNow();
    ASSERT_TRUE(waitUntil(
        [&] { return service.requests("POST", "/api/devices/pair/poll").size() == 1; }));
    s.startPairing(false);
    ASSERT_TRUE(waitsForPoll());
    // Give the old answer time to come back.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(s.error);
    EXPECT_FALSE(s.setupRunning());
    EXPECT_EQ(s.phase, AppState::Phase::link);
    EXPECT_FALSE(std::filesystem::exists(world.dir / "root" / "device.json"));
    EXPECT_TRUE(installer->calls().empty());
    EXPECT_FALSE(logged("setup: linked"));
}

// A config without child or filter clears both, in memory and in the saved record; a 401 on the
// same check starts a new pairing and leaves the old record file on disk.
TEST_F(Pairing, ASavedRecordIsRefreshedOrTheLinkScreenShown) {
    // Refreshed: values the service leaves out clear the saved ones.
    world.pair(service.url(), "Sam", "local");
    service.on("GET", "/api/device/config", json(200, R"({})"));
    auto& s = make();
    std::optional<Outcome<std::optional<Device>>> got;
    s.stillLinked([&](Outcome<std::optional<Device>> r) { got = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
    ASSERT_TRUE(got->ok() && got->value());
    EXPECT_EQ(got->value()->child, "");
    EXPECT_EQ(got->value()->filter, std::nullopt);
    EXPECT_EQ(Device::load(Places{world.dir / "root"})->filter, std::nullopt);

    // 401: a new pairing, the stale record stays on disk.
    service.on("GET", "/api/device/config", json(401, R"({})"));
    service.on("POST", "/api/devices/pair", json(200, aCode));
    s.runSetup();
    ASSERT_TRUE(waitsForPoll());
    EXPECT_TRUE(logged("setup: link screen"));
    EXPECT_TRUE(std::filesystem::exists(world.dir / "root" / "device.json"));
}

// Port 9 on loopback has no listener, so the first check fails: the error is shown, no link screen
// follows and the fake service gets no request.
TEST_F(Pairing, AnUnreachableServiceAtStartShowsTheErrorAndNoLinkScreen) {
    world.pair("http://127.0.0.1:9");  // nothing listens there
    auto& s = make();
    s.runSetup();
    ASSERT_TRUE(waitUntil([&] { return s.error.has_value(); }));
    EXPECT_EQ(s.error->rfind("Couldn\u2019t reach Quorvane: ", 0), 0u);
    bool serverLine = false;
    for (const auto& r : logs->records())
        if (r.message.rfind("setup: couldn't reach the server: ", 0) == 0 &&
            r.level == Level::error)
            serverLine = true;
    EXPECT_TRUE(serverLine);
    EXPECT_FALSE(logged("setup: link screen"));
    EXPECT_EQ(service.count(), 0u);
}

// Sign-in asked for before any code starts a job and opens the add page only once its code
// arrives; ending it logs once, and ending again with nothing open does nothing.
TEST_F(Pairing, SignInOpensTheAddPageAndItsEndIsLogged) {
    service.on("POST", "/api/devices/pair", json(200, aCode));
    auto& s = make();
    // Before any code: a new job that opens the page once its first code arrives.
    s.signInHere();
    EXPECT_FALSE(s.signInURL);
    ASSERT_TRUE(waitsForPoll());
    EXPECT_EQ(s.signInURL,
              "https://web.example:8443/add?code=K7Q2&from=app&return=quorvane://added");
    EXPECT_FALSE(logged("setup: sign-in opened"));
    s.signInEnded();
    EXPECT_FALSE(s.signInURL);
    EXPECT_TRUE(logged("setup: sign-in closed before this Mac was added"));
    logs->clear();
    s.signInEnded();  // nothing open: nothing happens
    EXPECT_TRUE(messages().empty());
    s.signInHere();
    EXPECT_TRUE(s.signInURL);
    EXPECT_EQ(record("setup: sign-in opened")->fields, (Fields{{"step", "sign-in"}}));
}

// A 204 means added; a 403 with a JSON error shows that text; any other refusal shows the status
// in a fixed message. The code typed is cleared only on success.
TEST_F(Pairing, TheParentCodeOutcomes) {
    struct Case {
        Reply reply;
        std::optional<std::string> problem;
    } cases[] = {
        {json(204, ""), std::nullopt},
        {json(403, R"({"error":"That email and code don’t match."})"),
         "That email and code don\u2019t match."},
        {json(403, "nope"), "Quorvane answered 403. Try again, or sign in instead."},
        {json(401, ""), "Quorvane answered 401. Try again, or sign in instead."},
    };
    service.on("POST", "/api/devices/pair", json(200, aCode));
    for (const auto& c : cases) {
        logs->clear();
        service.on("POST", "/api/devices/pair/parent-code", c.reply);
        auto& s = make();
        s.showLink();
        ASSERT_TRUE(waitsForPoll());
        s.setupEmail = "pat@example.com";
        s.setupCode = "4321";
        service.clearRequests();
        s.setUpWithCode();
        // setupBusy stays set while the request is out, so the second call sends nothing: exactly
        // one request is expected.
        EXPECT_TRUE(s.setupBusy);
        s.setUpWithCode();  // a second try while the first is out does nothing
        ASSERT_TRUE(waitUntil([&] { return !s.setupBusy; }));
        auto sent = service.requests("POST", "/api/devices/pair/parent-code");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Json::parse(sent[0].body),
                  (Json{{"poll", "p1"}, {"email", "pat@example.com"}, {"code", "4321"}}));
        EXPECT_EQ(s.setupProblem, c.problem);
        if (!c.problem) {
            EXPECT_EQ(s.lede, "Added. Finishing setup\u2026");
            EXPECT_EQ(s.setupCode, "");
            EXPECT_TRUE(logged("setup: added with the parent code"));
        } else {
            EXPECT_EQ(s.setupCode, "4321");
            EXPECT_EQ(record("setup: parent code refused")->level, Level::warning);
        }
    }
}

// Without a pairing code, an email or a parent code the step does nothing: it sends nothing, logs
// nothing and never becomes busy.
TEST_F(Pairing, TheParentCodeNeedsACodeAnEmailAndAParentCode) {
    service.on("POST", "/api/devices/pair", json(200, aCode));
    auto& s = make();
    s.setupEmail = "pat@example.com";
    s.setupCode = "4321";
    s.setUpWithCode();  // no pairing code yet
    EXPECT_FALSE(s.setupBusy);
    s.showLink();
    ASSERT_TRUE(waitsForPoll());
    logs->clear();
    s.setupEmail = "";
    s.setUpWithCode();
    s.setupEmail = "pat@example.com";
    s.setupCode = "";
    s.setUpWithCode();
    EXPECT_FALSE(s.setupBusy);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(service.requests("POST", "/api/devices/pair/parent-code").empty());
}

}  // namespace
}  // namespace qv::test
