/*
 * Checks the parent-code side of the client against a fake service. Each Api call to the parent
 * endpoints is run against scripted status codes and bodies, and outcome flattens what it ends in
 * to one string so whole tables can be compared. Further tables pin down ParentCodeRefusal::from,
 * which folds any error into a refusal, and Api::message, which pulls a server's error text. They
 * also cover ParentSession's end time and activity, the ParentAction list, and the strict decoders
 * for approval and ask replies. Each test builds its own FakeService or values, so no state is
 * shared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "core/parent/Parent.hpp"
#include "core/service/Api.hpp"
#include "tests/fakes/FakeService.hpp"

using namespace qv;
using test::FakeService;
using test::Reply;

namespace {

const std::string kToken = "tok-parent";

// What a call ended in, as one comparable text.
std::string outcome(const std::function<void()>& call) {
    // Only refusals, ApiError and DecodeError become text. Any other exception leaves outcome and
    // fails the test as thrown, so a new error type cannot quietly match a row.
    try {
        call();
        return "ok";
    } catch (const ParentCodeRefusal& r) {
        switch (r.kind()) {
            case ParentCodeRefusal::Kind::wait: return "wait: " + r.payload();
            case ParentCodeRefusal::Kind::unreachable: return "unreachable: " + r.payload();
            case ParentCodeRefusal::Kind::noCode: return "noCode";
            case ParentCodeRefusal::Kind::wrong: return "wrong";
        }
    } catch (const ApiError& e) {
        // A 401 is reported as "unlinked" rather than by number. Every other ApiError becomes
        // "status N", such as "status 403".
        return e.isUnlinked() ? "unlinked" : "status " + std::to_string(e.code());
    } catch (const DecodeError&) {
        return "decode";
    }
    // Reached only when a refusal's kind is none of the four handled above.
    return "?";
}

// Expected text when parentCode meets 502, 503 or 504 and the body gives no usable error message.
const std::string kServerDown =
    "unreachable: The parent code wasn\u2019t checked: Quorvane\u2019s server isn\u2019t answering "
    "right now (it may be restarting). Try again in a minute.";
// Expected text when parentCode meets 500 or 507 and the body holds no string "error". This
// includes a numeric error and an array at the top level.
const std::string kOurSide =
    "unreachable: The parent code wasn\u2019t checked: something went wrong on our side, not this "
    "computer\u2019s connection. It\u2019s been reported. Try again in a minute.";
// Builds the refusal text for an unexplained status; turnedDown(418) ends in "turned it down
// (418).".
std::string turnedDown(int code) {
    return "The parent code wasn\u2019t checked: Quorvane turned it down (" + std::to_string(code) +
           ").";
}
// Expected outcome when a call falls back to the generic wait; fallback(429) reads "wait: ...
// answered 429. Try again, or sign in instead."
std::string fallback(int code) {
    return "wait: Quorvane answered " + std::to_string(code) + ". Try again, or sign in instead.";
}

}  // namespace

TEST(Parent, EachCallMapsTheServiceAnswer) {
    FakeService service;
    Api api(service.url());
    // Each entry pairs the route the fake must answer on with a closure that makes the matching
    // Api request, so a case row only has to name the call.
    struct Call {
        std::string method;
        std::string path;
        std::function<void()> run;
    };
    std::map<std::string, Call> calls{
        {"signIn", {"POST", "/api/device/parent-sign-in", [&] { api.parentSignIn(kToken, "1234"); }}},
        {"code", {"POST", "/api/device/parent-code", [&] { api.parentCode(kToken, "1234"); }}},
        {"pair",
         {"POST", "/api/devices/pair/parent-code",
          [&] { api.pairWithParentCode("p-1", "anna@example.org", "1234"); }}},
        {"ask", {"POST", "/api/device/parent-approval", [&] { api.askParent(kToken); }}},
        {"approval", {"GET", "/api/device/parent-approval/5", [&] { api.parentApproval(kToken, 5); }}},
    };
    // A well-formed error body; the rows that use it show which calls surface the server's message
    // and which ignore it.
    const std::string said = R"({"error":"Slow down, please."})";
    // Pairing sends no token, so its 401 is the generic fallback rather than "unlinked". askParent
    // and parentApproval never become refusals, only plain statuses. A 200 whose body fails its
    // decoder is "decode", an empty or unusable sign-in url is a refusal, and pairing succeeds
    // whatever its body.
    struct Case {
        std::string call;
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {"signIn", 401, "", "unlinked"},
        {"code", 401, said, "unlinked"},
        {"pair", 401, "", fallback(401)},
        {"ask", 401, "", "unlinked"},
        {"approval", 401, "", "unlinked"},

        {"signIn", 403, said, "wrong"},
        {"code", 403, said, "wrong"},  // the message is not used
        {"pair", 403, said, "wait: Slow down, please."},
        {"pair", 403, "", fallback(403)},
        {"ask", 403, said, "status 403"},

        {"signIn", 404, "", "noCode"},
        {"code", 404, said, "noCode"},
        {"pair", 404, "", fallback(404)},
        {"approval", 404, "", "status 404"},

        {"signIn", 429, said, "wait: Slow down, please."},
        {"signIn", 429, "", fallback(429)},
        {"code", 429, said, "wait: Slow down, please."},
        {"code", 429, "", "wait: Too many wrong codes. Try again in a while."},
        {"pair", 429, "", fallback(429)},

        {"signIn", 503, "", fallback(503)},
        {"signIn", 500, R"({"error":"Down for a minute."})", "wait: Down for a minute."},
        {"code", 503, "", kServerDown},
        {"code", 502, "<html>bad gateway</html>", kServerDown},
        {"code", 504, "", kServerDown},
        {"code", 503, R"({"error":"Back at nine."})", "unreachable: Back at nine."},
        {"code", 500, "", kOurSide},
        {"code", 507, "", kOurSide},
        {"code", 500, R"({"error":5})", kOurSide},
        {"code", 500, R"([{"error":"x"}])", kOurSide},
        {"code", 418, "", "unreachable: " + turnedDown(418)},
        {"code", 400, R"({"error":"Codes have four digits."})",
         "unreachable: Codes have four digits."},
        {"pair", 500, R"({"error":"Broken."})", "wait: Broken."},
        {"ask", 500, said, "status 500"},
        {"approval", 429, "", "status 429"},

        {"signIn", 200, R"({"url":""})",
         "unreachable: Quorvane answered without the page to open. Update the app, then try again."},
        {"signIn", 200, R"({"url":"not a page"})",
         "unreachable: Quorvane answered without the page to open. Update the app, then try again."},
        {"signIn", 200, "{}", "decode"},
        {"signIn", 200, R"({"url":"https://q.example/parent?t=1"})", "ok"},
        {"code", 200, R"({"approved":false,"parent":"Anna"})", "ok"},
        {"code", 200, R"({"approved":"yes","parent":"Anna"})", "decode"},
        {"ask", 200, R"({"id":"5","link":"l"})", "decode"},
        {"approval", 204, "", "decode"},
        {"pair", 200, "", "ok"},
        {"pair", 204, "not even JSON", "ok"},
    };
    // Each row re-registers the same route just before its call, so the table depends on the
    // latest reply for a route being the one served.
    for (const auto& c : cases) {
        const Call& call = calls.at(c.call);
        service.on(call.method, call.path, Reply{c.status, c.body, "application/json", {}, {}});
        // The streamed call name, status and body identify the failing row.
        EXPECT_EQ(outcome(call.run), c.expected) << c.call << " " << c.status << " " << c.body;
    }
}

TEST(Parent, PairingWithParentCodeSendsNoToken) {
    FakeService service;
    // The reply is plain text with an empty body, and pairing must still count it as success.
    service.on("POST", "/api/devices/pair/parent-code", Reply{200, "", "text/plain", {}, {}});
    Api(service.url()).pairWithParentCode("p-1", "anna@example.org", "1234");
    const auto r = service.last();
    // Pairing goes out without a device token, so no Authorization header may appear.
    EXPECT_FALSE(r.has("Authorization"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Comparing parsed Json values makes key order and spacing irrelevant; only the three fields
    // and their values count.
    EXPECT_EQ(Json::parse(r.body),
              (Json{{"poll", "p-1"}, {"email", "anna@example.org"}, {"code", "1234"}}));
}

TEST(Parent, FromTurnsAnyErrorIntoARefusal) {
    // Left open on purpose: each row supplies the detail plus the closing ")." For example, a
    // timeout gives "...(The request timed out.). Check the connection and try again."
    const std::string noAnswer = "The parent code wasn\u2019t checked: no answer from Quorvane (";
    const std::string offline =
        "The parent code wasn\u2019t checked: this Mac is offline. Check the Wi-Fi and try again.";
    using R = TransportError::Reason;
    struct Case {
        std::string name;
        std::function<void()> raise;
        ParentCodeRefusal expected;
    } cases[] = {
        {"refusal", [] { throw ParentCodeRefusal::wrong(); }, ParentCodeRefusal::wrong()},
        {"status 0", [] { throw ApiError::status(0, ""); },
         ParentCodeRefusal::unreachable(turnedDown(0))},
        {"status 404", [] { throw ApiError::status(404, ""); },
         ParentCodeRefusal::unreachable(turnedDown(404))},
        {"status with message", [] { throw ApiError::status(503, R"({"error":"Later."})"); },
         ParentCodeRefusal::unreachable("Later.")},
        {"unlinked", [] { throw ApiError::unlinked(); },
         ParentCodeRefusal::unreachable(noAnswer +
                                        "This Mac isn't linked any more.). Check the connection "
                                        "and try again.")},
        {"offline", [] { throw TransportError(R::offline, "The Internet connection appears to be offline."); },
         ParentCodeRefusal::unreachable(offline)},
        {"connection lost", [] { throw TransportError(R::connectionLost, "The network connection was lost."); },
         ParentCodeRefusal::unreachable(offline)},
        {"time-out", [] { throw TransportError(R::timedOut, "The request timed out."); },
         ParentCodeRefusal::unreachable(noAnswer +
                                        "The request timed out.). Check the connection and try again.")},
        {"decoding", [] { throw DecodeError("missing key \"approved\""); },
         ParentCodeRefusal::unreachable(noAnswer +
                                        "missing key \"approved\"). Check the connection and try again.")},
    };
    // Each raise is caught as std::exception, so from receives the error only through its base
    // type and must tell the kinds apart itself. A refusal passes through unchanged, and a status
    // with an error message keeps just that message.
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            const auto refusal = ParentCodeRefusal::from(e);
            // errorDescription is compared as well as equality, so the displayed text is pinned
            // alongside the kind and payload.
            EXPECT_EQ(refusal, c.expected) << c.name << ": " << refusal.what();
            EXPECT_EQ(refusal.errorDescription(), c.expected.errorDescription()) << c.name;
        }
    }
    EXPECT_STREQ(ParentCodeRefusal::noCode().what(),
                 "No parent code is set yet. A parent sets one on the parent page, under Devices.");
    EXPECT_STREQ(ParentCodeRefusal::wrong().what(), "That\u2019s not the parent code.");
    // Equality compares kind as well as payload. The same text under wait and under unreachable is
    // unequal, and so are two different texts under wait.
    EXPECT_NE(ParentCodeRefusal::wait("a"), ParentCodeRefusal::unreachable("a"));
    EXPECT_NE(ParentCodeRefusal::wait("a"), ParentCodeRefusal::wait("b"));
}

TEST(Parent, ServiceMessage) {
    struct Case {
        std::string reply;
        // nullopt means no usable message, while an empty string is a present, empty message.
        std::optional<std::string> message;
    } cases[] = {
        {R"({"error":"Wait a minute."})", "Wait a minute."},
        {R"({"error":"","code":3})", ""},
        {R"({"error":5})", std::nullopt},
        {R"({"error":null})", std::nullopt},
        {R"({"message":"x"})", std::nullopt},
        {R"(["error"])", std::nullopt},
        {R"("error")", std::nullopt},
        {"<html>", std::nullopt},
        {"", std::nullopt},
    };
    // Only a JSON object whose "error" is a string yields a message. Other keys, non-string
    // errors, arrays, bare strings, HTML and empty bodies all give nullopt.
    for (const auto& c : cases) EXPECT_EQ(Api::message(c.reply), c.message) << c.reply;
}

TEST(Parent, SessionEnd) {
    const TimePoint now = *wire::parseTime("2026-03-01T16:00:00Z");
    // Sessions granted without a readable end last 300 seconds from now.
    const TimePoint fiveMinutes = now + std::chrono::seconds{300};
    struct Case {
        ParentApproval approval;
        std::optional<TimePoint> until;  // nothing: no session
    } cases[] = {
        {{false, "Anna", "2026-03-01T17:00:00Z"}, std::nullopt},
        {{false, "Anna", std::nullopt}, std::nullopt},
        {{true, "Anna", std::nullopt}, fiveMinutes},
        {{true, "Anna", "in an hour"}, fiveMinutes},
        {{true, "Anna", ""}, fiveMinutes},
        {{true, "Anna", "2026-03-01T17:00:00Z"}, *wire::parseTime("2026-03-01T17:00:00Z")},
        {{true, "Anna", "2026-03-01T17:00:00.250Z"}, *wire::parseTime("2026-03-01T17:00:00.250Z")},
        {{true, "Anna", "2026-03-01T18:00:00+01:00"}, *wire::parseTime("2026-03-01T17:00:00Z")},
        {{true, "Anna", "2026-03-01T15:00:00Z"}, *wire::parseTime("2026-03-01T15:00:00Z")},  // past
    };
    // Approval decides whether a session exists at all. An approved reply with a missing, empty or
    // unparseable until falls back to now plus 300 seconds. A parseable one is kept even when it
    // lies before now, and an offset is converted, so 18:00+01:00 equals 17:00Z.
    for (const auto& c : cases) {
        const auto session = ParentSession::from(c.approval, now);
        // ASSERT ends the test on a mismatch, so *c.until below is never read for a row that
        // expects no session.
        ASSERT_EQ(session.has_value(), c.until.has_value()) << c.approval.until.value_or("-");
        if (session) {
            EXPECT_EQ(*session, (ParentSession{"Anna", *c.until}));
        }
    }
    // Pins the default length that fiveMinutes assumes.
    EXPECT_EQ(ParentSession::minutes, 300);
}

TEST(Parent, SessionIsActiveStrictlyBeforeItsEnd) {
    const TimePoint end = *wire::parseTime("2026-03-01T17:00:00Z");
    const ParentSession session{"Anna", end};
    using std::chrono::seconds;
    // Active means strictly before the end: a millisecond earlier counts, the end itself does not.
    EXPECT_TRUE(session.active(end - seconds{1}));
    EXPECT_TRUE(session.active(end - std::chrono::milliseconds{1}));
    EXPECT_FALSE(session.active(end));
    EXPECT_FALSE(session.active(end + seconds{1}));
    // A session whose end lay in the past when it was made is simply not active.
    const auto past = ParentSession::from({true, "Anna", "2026-03-01T15:00:00Z"}, end);
    ASSERT_TRUE(past);
    EXPECT_FALSE(past->active(end));
}

TEST(Parent, Actions) {
    const std::vector<std::string> texts{"open the parent page", "add a plug", "set up again",
                                         "remove Quorvane"};
    // allCases must list the actions in exactly the order of texts, one per entry.
    ASSERT_EQ(ParentAction::allCases.size(), texts.size());
    // Needs a std::hash for ParentAction; the set confirms the four cases are distinct.
    std::unordered_set<ParentAction> seen;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ParentAction action = ParentAction::allCases[i];
        EXPECT_EQ(action.text(), texts[i]);
        // fromText must invert text for every case.
        EXPECT_EQ(ParentAction::fromText(texts[i]), action);
        seen.insert(action);
    }
    EXPECT_EQ(seen.size(), 4u);
    // Matching is exact, so different case, a trailing space, an empty string and a bare prefix
    // all give nullopt.
    for (const char* other : {"", "Add a plug", "add a plug ", "remove"})
        EXPECT_EQ(ParentAction::fromText(other), std::nullopt) << other;
}

TEST(Parent, ReplyRecords) {
    // A null until decodes as absent, and unknown keys such as "y" are ignored.
    EXPECT_EQ(ParentApproval::decode(R"({"approved":true,"parent":"Anna","until":null})"),
              (ParentApproval{true, "Anna", std::nullopt}));
    EXPECT_EQ(ParentApproval::decode(R"({"approved":true,"parent":"Anna","until":"x","y":1})"),
              (ParentApproval{true, "Anna", "x"}));
    // The id arrives as a JSON integer and the link as a string.
    auto ask = ParentAsk::decode(R"({"id":5,"link":"https://q/a"})");
    EXPECT_EQ(ask.id, 5);
    EXPECT_EQ(ask.link, "https://q/a");
    // approved must be present and boolean, and parent must be present. until, when present and
    // not null, must be a string.
    for (const char* bad :
         {R"({"parent":"Anna"})", R"({"approved":null,"parent":"Anna"})",
          R"({"approved":1,"parent":"Anna"})", R"({"approved":true})",
          R"({"approved":true,"parent":"Anna","until":5})"})
        EXPECT_THROW(ParentApproval::decode(bad), DecodeError) << bad;
    // ParentAsk needs both fields; a null or fractional id and a non-string link are rejected.
    for (const char* bad : {R"({"link":"l"})", R"({"id":5})", R"({"id":null,"link":"l"})",
                            R"({"id":5.5,"link":"l"})", R"({"id":5,"link":7})"})
        EXPECT_THROW(ParentAsk::decode(bad), DecodeError) << bad;
}
