/*
 * Drives the Api client against a local fake service and checks the HTTP it sends and how it maps
 * answers to results or errors. recordEndpoints lists each endpoint with a call, the exact request
 * it must produce and one good reply. Several tests loop over that list to cover 401s, non-2xx
 * answers, bad bodies and size caps for all endpoints at once. Other tests pin the multipart print
 * upload and its boundaries, base-address handling, the rule that a bearer token goes only over
 * HTTPS or to loopback, certificate checks, time-outs and cancellation through a stop token. Each
 * test registers answers with service.on or fallback before calling, then reads what arrived
 * through count, last and requests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <stop_token>
#include <thread>

#include "core/parent/Parent.hpp"
#include "core/service/Api.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/Flood.hpp"
#include "tests/fakes/Records.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using test::FakeService;
using test::Reply;

namespace {

using test::replacedPlug;

// Every bearer call uses this token, and the safety tests search error texts for it, so it must
// not occur there by chance.
const std::string kToken = "tok-7f3a";

// Builds a fake reply that is JSON-typed, with no extra headers and no delay unless given; the
// hanging and slow services below use the delay to hold the answer back.
Reply answer(int status, std::string body, std::string type = "application/json",
             test::Headers headers = {}, std::chrono::milliseconds delay = {}) {
    return Reply{status, std::move(body), std::move(type), std::move(headers), delay};
}

// Five-second limits in place of the defaults of 30 and 180 seconds (asserted near the end) keep a
// broken test from stalling for long.
Api::Options quick() {
    Api::Options o;
    o.timeout = std::chrono::seconds{5};
    o.uploadTimeout = std::chrono::seconds{5};
    return o;
}

// One endpoint: how to call it, what must go out, and a reply it accepts.
struct Endpoint {
    std::string name;
    // Makes the request through the fixture's Api and checks the decoded result where there is
    // one.
    std::function<void(const Api&)> call;
    std::string method;
    std::string path;
    // path is what the fake matches on, while target is the full request target as sent; the two
    // differ only where a query string is added, as for update.
    std::string target;
    std::optional<std::string> auth;         // expected "Authorization"; nothing: absent
    std::optional<std::string> contentType;  // expected "Content-Type"; nothing: absent
    std::optional<Json> json;                // expected JSON body; nothing: empty body
    std::string reply;                       // a good 200 reply
};

// Takes the PDF path because the print entry needs a real file to upload. The list drives four
// tests, so an endpoint added here is held to the exact-request, 401, bad-reply and size-cap
// rules.
std::vector<Endpoint> recordEndpoints(const std::filesystem::path& pdf) {
    const std::string bearer = "Bearer " + kToken;
    return {
        {"startPairing",
         [](const Api& api) {
             auto r = api.startPairing("Mia's MacBook");
             EXPECT_EQ(r.code, "K7Q2");
         },
         "POST", "/api/devices/pair", "/api/devices/pair", std::nullopt, "application/json",
         Json{{"name", "Mia's MacBook"}}, R"({"code":"K7Q2","poll":"p-1","link":"https://q/l"})"},
        {"poll",
         [](const Api& api) { EXPECT_EQ(api.poll("p-1").token, "t"); },
         "POST", "/api/devices/pair/poll", "/api/devices/pair/poll", std::nullopt,
         "application/json", Json{{"poll", "p-1"}}, R"({"status":"linked","token":"t"})"},
        {"config",
         [](const Api& api) { EXPECT_EQ(api.config(kToken).filter, "local"); },
         "GET", "/api/device/config", "/api/device/config", bearer, std::nullopt, std::nullopt,
         R"({"filter":"local"})"},
        {"checkIn without body",
         [](const Api& api) { api.checkIn(kToken, std::nullopt, std::nullopt); },
         "POST", "/api/device/checkin", "/api/device/checkin", bearer, std::nullopt, std::nullopt,
         R"({"ok":true})"},
        {"checkIn with the app",
         [](const Api& api) { api.checkIn(kToken, std::nullopt, AppInfo{"1.4", 202601020304, "mac"}); },
         "POST", "/api/device/checkin", "/api/device/checkin", bearer, "application/json",
         Json{{"app", {{"version", "1.4"}, {"build", 202601020304}, {"platform", "mac"}}}},
         R"({"ok":false})"},
        {"checkIn with the lock report",
         [](const Api& api) {
             // With a lock report only, the body holds just a lock key; the entries before this
             // one send no body at all when both parts are absent, and only an app key when app
             // info alone is given.
             api.checkIn(kToken, LockReport("local", "steered", true, "v9"), std::nullopt);
         },
         "POST", "/api/device/checkin", "/api/device/checkin", bearer, "application/json",
         Json{{"lock", LockReport("local", "steered", true, "v9").toJson()}}, R"({"ok":true})"},
        {"update",
         [](const Api& api) {
             // update is a GET that carries platform and build in the query string, so its target
             // differs from its path.
             EXPECT_EQ(api.update(kToken, AppInfo{"1.4", 202601020304, "mac"}).channel, "beta");
         },
         "GET", "/api/device/update", "/api/device/update?platform=mac&build=202601020304", bearer,
         std::nullopt, std::nullopt, R"({"channel":"beta"})"},
        {"installedApps",
         [](const Api& api) {
             api.installedApps(kToken, {InstalledApp("com.game.x", "Game X"),
                                        InstalledApp("org.school.y", "Y")});
         },
         "POST", "/api/device/apps", "/api/device/apps", bearer, "application/json",
         Json{{"apps",
               {{{"id", "com.game.x"}, {"name", "Game X"}}, {{"id", "org.school.y"}, {"name", "Y"}}}}},
         R"({"ok":true})"},
        {"rules",
         [](const Api& api) {
             auto rules = api.rules(kToken);
             EXPECT_TRUE(rules.locked);
             EXPECT_EQ(rules.version, "v3");
         },
         "GET", "/api/device/rules", "/api/device/rules", bearer, std::nullopt, std::nullopt,
         R"({"locked":true,"why":"homework","allow":[],"block":[],"assistant_allow":[],)"
         R"("check_again_seconds":30,"version":"v3"})"},
        {"studentLink",
         [](const Api& api) {
             EXPECT_EQ(api.studentLink(kToken), (StudentLink{"https://q/s", 60}));
         },
         "POST", "/api/device/student-link", "/api/device/student-link", bearer, std::nullopt,
         std::nullopt, R"({"url":"https://q/s","expires_in":60})"},
        {"addPlug",
         [](const Api& api) {
             EXPECT_EQ(api.addPlug(kToken, "Desk", "lamp", "shellyplug-s-1", "SNPL-00112EU"),
                       replacedPlug(4, "Desk", "script"));
         },
         "POST", "/api/device/plugs", "/api/device/plugs", bearer, "application/json",
         Json{{"name", "Desk"}, {"what", "lamp"}, {"shelly_id", "shellyplug-s-1"},
              {"model", "SNPL-00112EU"}},
         R"({"device":{"id":4,"name":"Desk"},"script":"script","replaced":true})"},
        {"plugs",
         [](const Api& api) {
             EXPECT_EQ(api.plugs(kToken), (std::vector<KnownPlug>{{1, "Desk", "lamp", {}}}));
         },
         "GET", "/api/device/plugs", "/api/device/plugs", bearer, std::nullopt, std::nullopt,
         R"({"plugs":[{"id":1,"name":"Desk","what":"lamp"}]})"},
        {"removed", [](const Api& api) { api.removed(kToken); }, "DELETE", "/api/device",
         "/api/device", bearer, std::nullopt, std::nullopt, R"({"ok":true})"},
        {"print",
         [pdf](const Api& api) {
             // The print entry is the only one with neither a JSON body nor an empty one; its
             // multipart content is checked in the upload tests below.
             auto r = api.print(kToken, pdf);
             EXPECT_EQ(r.id, 12);
             EXPECT_TRUE(r.reading);
         },
         "POST", "/api/print", "/api/print", bearer, "multipart/form-data", std::nullopt,
         R"({"id":12,"title":"Maths","reading":true})"},
        {"printStatus",
         [](const Api& api) {
             EXPECT_EQ(api.printStatus(kToken, 12), (PrintStatus{false, "Maths p. 2"}));
         },
         "GET", "/api/print/12", "/api/print/12", bearer, std::nullopt, std::nullopt,
         R"({"reading":false,"title":"Maths p. 2"})"},
        {"askParent",
         [](const Api& api) { EXPECT_EQ(api.askParent(kToken).id, 77); },
         "POST", "/api/device/parent-approval", "/api/device/parent-approval", bearer,
         "application/json", Json::object(), R"({"id":77,"link":"https://q/a/77"})"},
        {"parentApproval",
         [](const Api& api) {
             // A missing until comes out as nullopt. askParent, above, posts an empty JSON object
             // rather than no body, so it carries a Content-Type.
             EXPECT_EQ(api.parentApproval(kToken, 77), (ParentApproval{true, "Anna", std::nullopt}));
         },
         "GET", "/api/device/parent-approval/77", "/api/device/parent-approval/77", bearer,
         std::nullopt, std::nullopt, R"({"approved":true,"parent":"Anna"})"},
        {"parentSignIn",
         [](const Api& api) { EXPECT_EQ(api.parentSignIn(kToken, "4321"), "https://q/p?s=1"); },
         "POST", "/api/device/parent-sign-in", "/api/device/parent-sign-in", bearer,
         "application/json", Json{{"code", "4321"}}, R"({"url":"https://q/p?s=1"})"},
        {"parentCode",
         [](const Api& api) {
             EXPECT_EQ(api.parentCode(kToken, "4321"), (ParentApproval{false, "Anna", "x"}));
         },
         "POST", "/api/device/parent-code", "/api/device/parent-code", bearer, "application/json",
         Json{{"code", "4321"}}, R"({"approved":false,"parent":"Anna","until":"x"})"},
    };
}

// Each test gets a fresh fake service, a temporary directory and an Api pointed at the service.
// Members are initialised in declaration order, and this matters: pdf is written into dir, and api
// reads the service's URL when it is built.
class ApiTest : public ::testing::Test {
protected:
    FakeService service;
    test::TempDir dir;
    // The on-disk name has spaces, but the upload always sends a fixed file name, as the upload
    // test shows, so this name never reaches the server.
    std::filesystem::path pdf = dir.write("outbox/2026-01-02 10.00.00.pdf", "%PDF-1.7\n\x00\xFFtail");
    Api api{service.url(), quick()};
};

}  // namespace

TEST_F(ApiTest, EveryEndpointSendsItsExactRequest) {
    for (const auto& e : recordEndpoints(pdf)) {
        SCOPED_TRACE(e.name);
        // Clearing first makes count() and last() refer only to this endpoint's one request.
        service.clearRequests();
        service.on(e.method, e.path, answer(200, e.reply));
        e.call(api);
        ASSERT_EQ(service.count(), 1u);
        const auto r = service.last();
        EXPECT_EQ(r.method, e.method);
        EXPECT_EQ(r.target, e.target);
        // Header presence is checked both ways: a header the entry does not expect must be absent,
        // not merely left unchecked.
        EXPECT_EQ(r.has("Authorization"), e.auth.has_value());
        if (e.auth) {
            EXPECT_EQ(r.header("Authorization"), *e.auth);
        }
        EXPECT_EQ(r.has("Content-Type"), e.contentType.has_value());
        if (e.contentType == "multipart/form-data") {
            // A multipart type carries a new boundary each time, so only the prefix can be
            // compared; rfind at position 0 works as a starts-with test.
            EXPECT_EQ(r.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        } else if (e.contentType) {
            EXPECT_EQ(r.header("Content-Type"), *e.contentType);
        }
        if (e.json) {
            EXPECT_EQ(Json::parse(r.body), *e.json);
            // Comparing with the re-dumped parse checks the wire form, not just the value: a body
            // with a space after a colon would parse equal but fail here.
            EXPECT_EQ(r.body, Json::parse(r.body).dump()) << "compact, no spaces or line breaks";
        } else if (e.contentType != "multipart/form-data") {
            // Entries without JSON must send an empty body, except the print upload, whose
            // multipart body is checked separately.
            EXPECT_EQ(r.body, "");
        }
        // No Expect header means the body is not held back waiting for a 100-continue answer.
        EXPECT_FALSE(r.has("Expect"));
    }
}

TEST_F(ApiTest, UnlinkedOn401FromEveryEndpointThatTakesARecord) {
    for (const auto& e : recordEndpoints(pdf)) {
        SCOPED_TRACE(e.name);
        service.on(e.method, e.path, answer(401, R"({"error":"unknown device"})"));
        try {
            e.call(api);
            ADD_FAILURE() << "no error";
        } catch (const ApiError& error) {
            // 401 becomes an unlinked ApiError with a fixed user text for every endpoint, even
            // printStatus and the parent calls, which map other statuses in their own way.
            EXPECT_TRUE(error.isUnlinked());
            EXPECT_STREQ(error.what(), "This Mac isn't linked any more.");
        }
    }
}

TEST_F(ApiTest, EmptyOrWrongReplyOnSuccessFailsToDecode) {
    for (const auto& e : recordEndpoints(pdf)) {
        SCOPED_TRACE(e.name);
        // Each reply is a 2xx whose body is not the expected object: no content, an empty body, an
        // array and an HTML page. The client must throw DecodeError instead of treating any of
        // them as success, whatever the status or type.
        for (const Reply& reply : std::vector<Reply>{answer(204, ""), answer(200, ""),
                                   answer(201, "[]"), answer(200, "<html></html>", "text/html")}) {
            service.on(e.method, e.path, reply);
            EXPECT_THROW(e.call(api), DecodeError) << reply.status << " " << reply.body;
        }
    }
}

TEST_F(ApiTest, AnswersOutside2xxGiveStatusWithTheWholeReply) {
    std::string page = "<html><body>";
    // Several thousand bytes of numbered text, so the error can be seen to keep the whole body
    // while the user description is cut to its first 200 bytes.
    for (int i = 0; i < 400; ++i) page += "Gateway trouble " + std::to_string(i) + ". ";
    page += "</body></html>";
    struct Case {
        int status;
        std::string body;
        std::string text;         // ApiError text
        std::string description;  // its user text
    } cases[] = {
        {500, page, page, "The server answered 500: " + page.substr(0, 200)},
        {404, "", "", "The server answered 404: "},
        {403, "nope", "nope", "The server answered 403: nope"},
        {302, "moved", "moved", "The server answered 302: moved"},
        {400, "bad \xFF\xC3( input", "bad \xEF\xBF\xBD\xEF\xBF\xBD( input",
         "The server answered 400: bad \xEF\xBF\xBD\xEF\xBF\xBD( input"},
    };
    for (const auto& e : recordEndpoints(pdf)) {
        if (e.name.rfind("parent", 0) == 0 || e.name == "printStatus") continue;  // mapped apart
        for (const auto& c : cases) {
            SCOPED_TRACE(e.name + " " + std::to_string(c.status));
            // Every case is served as text/html, so the error text cannot depend on a JSON content
            // type.
            service.on(e.method, e.path, answer(c.status, c.body, "text/html"));
            try {
                e.call(api);
                ADD_FAILURE() << "no error";
            } catch (const ApiError& error) {
                EXPECT_EQ(error, ApiError::status(c.status, c.body));
                EXPECT_EQ(error.code(), c.status);
                // In the 400 case each of the two invalid UTF-8 bytes becomes one U+FFFD
                // replacement in both the text and the description; the 404 case keeps the prefix
                // with nothing after it.
                EXPECT_EQ(error.text(), c.text);
                EXPECT_EQ(error.errorDescription(), c.description);
                // what() gives the same text as errorDescription, so callers that only log what()
                // still show the user message.
                EXPECT_EQ(error.what(), c.description);
            }
        }
    }
}

TEST_F(ApiTest, RepliesPastTheirCapAreRefusedWithFlatMemory) {
    // 2 MiB of valid JSON: only the rules reply, which carries whole name lists, may be that big.
    Json big = Json::object();
    // 2u << 20 is 2 MiB, twice the 1 MiB cap that the other replies must stay under.
    big["pad"] = std::string(2u << 20, 'a');
    for (const auto& e : recordEndpoints(pdf)) {
        SCOPED_TRACE(e.name);
        Json reply = Json::parse(e.reply);
        // Padding a good reply keeps it valid JSON with the right keys, so any failure can only
        // come from its size.
        reply["pad"] = big["pad"];
        service.on(e.method, e.path, answer(200, reply.dump()));
        // The rules reply alone is allowed past 1 MiB, and it must still decode with the pad,
        // which is ignored as an unknown key.
        if (e.name == "rules") {
            e.call(api);
            continue;
        }
        try {
            e.call(api);
            ADD_FAILURE() << "no error";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.reason(), TransportError::Reason::tooLarge);
            EXPECT_STREQ(error.what(), "The server's reply was larger than 1 MiB.");
        }
    }
    // An error page past the cap fails the same way rather than being kept whole.
    service.on("GET", "/api/device/config", answer(500, std::string(2u << 20, 'x'), "text/plain"));
    // Throwing TransportError instead of the usual ApiError for a 500 shows that the cap applies
    // before the status is acted on.
    EXPECT_THROW(api.config(kToken), TransportError);

    // A reply with no length that never ends stops at the cap.
    test::Flood flood(512u << 20);
    // The flood offers 512 MiB (512u << 20) and each call is expected to stop long before that.
    const Api flooded(flood.url(), quick());
    // Three calls in a row must raise peak memory by less than 64 MiB in total, so the reply is
    // never buffered past the cap.
    const auto before = test::peakMemory();
    for (int i = 0; i < 3; ++i) {
        try {
            flooded.config(kToken);
            ADD_FAILURE() << "no error";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.reason(), TransportError::Reason::tooLarge) << error.what();
        }
    }
    EXPECT_LT(test::peakMemory() - before, 64u << 20);
    // Less than 3 × 128 MiB = 384 MiB sent over three calls shows that each call drops the
    // connection instead of draining the stream.
    EXPECT_LT(flood.sent(), 3 * (128u << 20));
}

TEST_F(ApiTest, RedirectsAreNotFollowed) {
    service.on("GET", "/api/device/config",
               answer(302, "", "text/plain", {{"Location", service.url() + "/elsewhere"}}));
    service.on("GET", "/elsewhere", answer(200, "{}"));
    try {
        api.config(kToken);
        ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.code(), 302);
    }
    // A single request proves that the Location was never fetched.
    EXPECT_EQ(service.count(), 1u);
}

TEST_F(ApiTest, PrintStatusMapsOnly404ToNothing) {
    service.on("GET", "/api/print/9", answer(404, "gone"));
    // Only 404 means the print job is gone and gives nullopt. A 401 is still unlinked, and other
    // statuses, 410 included, become status errors carrying the body text.
    EXPECT_EQ(api.printStatus(kToken, 9), std::nullopt);
    for (const auto& [status, error] : {std::pair{401, ApiError::unlinked()},
                                        std::pair{410, ApiError::status(410, "expired")},
                                        std::pair{500, ApiError::status(500, "expired")}}) {
        service.on("GET", "/api/print/9", answer(status, "expired"));
        try {
            api.printStatus(kToken, 9);
            ADD_FAILURE() << status;
        } catch (const ApiError& e) {
            EXPECT_EQ(e, error) << status;
        }
    }
}

TEST(ApiPrint, MultipartBodyByteForByte) {
    // A fixed boundary makes the body comparable byte for byte.
    const std::string b = "qv-0F8FAD5B-D9CB-469F-A165-70867728950E";
    const std::string head = "Content-Disposition: form-data; name=\"files\"; filename=\"printed.pdf\"";
    struct Case {
        std::string pdf;
        std::string body;
    } cases[] = {
        {"%PDF-1.7",
         "--" + b + "\r\n" + head + "\r\nContent-Type: application/pdf\r\n\r\n%PDF-1.7\r\n--" + b +
             "--\r\n"},
        {"", "--" + b + "\r\n" + head + "\r\nContent-Type: application/pdf\r\n\r\n\r\n--" + b + "--\r\n"},
        {std::string("\x00\xFF\r\n--", 6),
         "--" + b + "\r\n" + head + "\r\nContent-Type: application/pdf\r\n\r\n" +
             std::string("\x00\xFF\r\n--", 6) + "\r\n--" + b + "--\r\n"},
    };
    // The third case puts a NUL, CR LF and a dash pair inside the file bytes; they pass through
    // untouched. An empty file still yields the blank line and a CRLF before the closing boundary.
    for (const auto& c : cases) EXPECT_EQ(Api::multipartBody(b, c.pdf), c.body);

    // A boundary is qv- followed by five upper-case hexadecimal groups of 8, 4, 4, 4 and 12
    // digits.
    const std::regex form("qv-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::set<std::string> boundaries;
    for (int i = 0; i < 64; ++i) {
        const std::string boundary = Api::newBoundary();
        EXPECT_TRUE(std::regex_match(boundary, form)) << boundary;
        boundaries.insert(boundary);
    }
    // 64 calls must give 64 different boundaries.
    EXPECT_EQ(boundaries.size(), 64u) << "each upload has its own boundary";
}

TEST_F(ApiTest, PrintUploadSendsTheFileAsItsOnePart) {
    service.on("POST", "/api/print", answer(200, R"({"id":1,"title":"t"})"));
    // The explicit length keeps the embedded NUL in the string; the content also holds CR LF and a
    // dash line that looks like a boundary.
    const std::string bytes("%PDF-1.7\r\n\x00\x01\xFF binary\r\n--not-a-boundary", 37);
    const auto file = dir.write("any name.pdf", bytes);
    const auto empty = dir.write("empty.pdf", "");

    // The regex captures the boundary so that the exact body can be rebuilt with multipartBody for
    // the length check.
    const std::regex form("multipart/form-data; boundary=(qv-[0-9A-F-]{36})");
    std::set<std::string> boundaries;
    for (const auto& [path, content] : {std::pair{file, bytes}, std::pair{empty, std::string()}}) {
        api.print(kToken, path);
        const auto r = service.last();
        std::smatch m;
        const std::string type = r.header("Content-Type");
        ASSERT_TRUE(std::regex_match(type, m, form)) << type;
        boundaries.insert(m[1]);
        // The whole body went out: its length is that of the exact multipart body.
        EXPECT_EQ(r.header("Content-Length"),
                  std::to_string(Api::multipartBody(m[1].str(), content).size()));
        // The fake parses the body into parts: there must be one part named files with a fixed
        // file name, whatever the file is called on disk, and its bytes unchanged, for the empty
        // file as well.
        ASSERT_EQ(r.parts.size(), 1u);
        EXPECT_EQ(r.parts[0].name, "files");
        EXPECT_EQ(r.parts[0].filename, "printed.pdf");
        EXPECT_EQ(r.parts[0].contentType, "application/pdf");
        EXPECT_EQ(r.parts[0].content, content);
        EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    }
    // Two uploads must have used two distinct boundaries.
    EXPECT_EQ(boundaries.size(), 2u);
}

TEST_F(ApiTest, UploadsStartedTogetherHaveTheirOwnBoundaries) {
    // The service answers only once both uploads are in, so the two are in flight together.
    service.on("POST", "/api/print", [this](const test::Request&) {
        service.waitFor(2);
        return answer(200, R"({"id":1,"title":"t"})");
    });
    std::vector<std::thread> uploads;
    // Both threads share the fixture's Api, so print must work when called on one instance from
    // two threads at once.
    for (int i = 0; i < 2; ++i) uploads.emplace_back([&] { EXPECT_NO_THROW(api.print(kToken, pdf)); });
    for (auto& t : uploads) t.join();
    const auto sent = service.requests("POST", "/api/print");
    ASSERT_EQ(sent.size(), 2u);
    // Different Content-Type headers mean different boundaries.
    EXPECT_NE(sent[0].header("Content-Type"), sent[1].header("Content-Type"));
}

// A body that cannot be encoded goes nowhere; the encoder's error reaches the caller.
TEST_F(ApiTest, TextThatIsNotUtf8IsNotSent) {
    // A lone 0xFF byte makes the text invalid UTF-8.
    const std::string bad = "Mia\xFF";
    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"startPairing", [&] { api.startPairing(bad); }},
        {"poll", [&] { api.poll(bad); }},
        {"addPlug", [&] { api.addPlug(kToken, "Desk", bad, "s-1", "m"); }},
        {"parentSignIn", [&] { api.parentSignIn(kToken, bad); }},
        {"parentCode", [&] { api.parentCode(kToken, bad); }},
        {"pairWithParentCode", [&] { api.pairWithParentCode("p-1", bad, "1234"); }},
    };
    for (const auto& [name, call] : calls) EXPECT_THROW(call(), Json::type_error) << name;
    // No request arrived, so each body is encoded before anything is sent.
    EXPECT_EQ(service.count(), 0u);
}

TEST_F(ApiTest, UnreadablePdfSendsNothing) {
    // A missing file and a directory both fail to read; the filesystem error reaches the caller as
    // it is, not as a transport error.
    for (const auto& path : {dir / "missing.pdf", dir.path()}) {
        EXPECT_THROW(api.print(kToken, path), std::filesystem::filesystem_error) << path;
    }
    EXPECT_EQ(service.count(), 0u);
}

TEST_F(ApiTest, BaseAddressLosesExactlyOneTrailingSlash) {
    service.on("GET", "/api/device/config", answer(200, "{}"));
    // The double-slash path is registered so that the third case can succeed and its target can be
    // checked.
    service.on("GET", "//api/device/config", answer(200, "{}"));
    struct Case {
        std::string suffix;
        std::string server;
        std::string target;
    } cases[] = {{"", "", "/api/device/config"},
                 {"/", "", "/api/device/config"},
                 {"//", "/", "//api/device/config"}};
    // For example, a base ending in "//" loses one slash, so server() ends in "/" and the request
    // goes to "//api/device/config"; nothing more is normalised.
    for (const auto& c : cases) {
        Api a(service.url() + c.suffix, quick());
        EXPECT_EQ(a.server(), service.url() + c.server);
        a.config(kToken);
        EXPECT_EQ(service.last().target, c.target) << c.suffix;
    }
}

TEST_F(ApiTest, EmptyTokenStillSendsBearer) {
    service.on("GET", "/api/device/config", answer(200, "{}"));
    // An empty token is not refused; the header is still sent.
    api.config("");
    ASSERT_TRUE(service.last().has("Authorization"));
    // The server trims the space that ends the line.
    EXPECT_EQ(service.last().header("Authorization").rfind("Bearer", 0), 0u);
}

// Safety: the token never leaves over plain HTTP to another machine, never carries a control
// character, and never appears in an error. Every connection is steered to the loopback fake,
// so a request that wrongly went out would be seen there and not on the network.
TEST_F(ApiTest, TokenTravelsOnlyOverHttpsOrToThisMachine) {
    // fallback answers any path with {}, which is an acceptable DeviceConfig, so a request that
    // does go out succeeds.
    service.fallback([](const test::Request&) { return answer(200, "{}"); });
    struct Case {
        std::string server;
        std::string token;
        bool sent;
    } cases[] = {
        {"http://127.0.0.1", kToken, true},
        {"http://127.200.3.4", kToken, true},
        {"http://localhost", kToken, true},
        {"http://LocalHost", kToken, true},
        {"http://[::1]", kToken, true},
        {"http://10.0.0.8", kToken, false},
        {"http://192.168.33.1", kToken, false},
        {"http://quorvane.example", kToken, false},
        {"http://localhost.quorvane.example", kToken, false},
        {"http://127.0.0.1.quorvane.example", kToken, false},
        {"ftp://127.0.0.1", kToken, false},
        {"file:///tmp", kToken, false},
        {"not a url", kToken, false},
        {"", kToken, false},
        {"http://127.0.0.1", kToken + "\r\nX-Evil: 1", false},
        {"http://127.0.0.1", kToken + "\n", false},
        {"http://127.0.0.1", "\x7F" + kToken, false},
        {"http://127.0.0.1", kToken + "\t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " / " + c.token);
        service.clearRequests();
        Api::Options options = quick();
        // connectTo points every connection at the fake's loopback port, whatever host the server
        // URL names.
        options.connectTo = "127.0.0.1:" + std::to_string(service.port());
        Api a(c.server, options);
        if (c.sent) {
            EXPECT_NO_THROW(a.config(c.token));
            EXPECT_EQ(service.count(), 1u);
            continue;
        }
        try {
            a.config(c.token);
            ADD_FAILURE() << "sent";
        } catch (const TransportError& e) {
            // A refusal is badRequest, and neither what() nor detail() may contain the token, even
            // when the token itself is what is wrong.
            EXPECT_EQ(e.reason(), TransportError::Reason::badRequest);
            EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos) << e.what();
            EXPECT_EQ(e.detail().find(kToken), std::string::npos);
        }
        EXPECT_EQ(service.count(), 0u);
    }
}

// The one loopback rule of the app and the client: the host as an address writes it ("[::1]")
// and as a parsed URL gives it ("::1"). The tests' build allows plain HTTP to exactly these
// (tests/https_only holds the build without it).
TEST(ApiLoopback, HostsThatArePlainHttpSafe) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true},       {"LocalHost", true}, {"127.0.0.1", true},
        {"127.200.3.4", true},     {"::1", true},       {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true}, {"", false},         {"localhost.quorvane.example", false},
        {"local", false},          {"10.0.0.8", false}, {"::2", false},
        {"[127.0.0.1]", false},    {"[::1", false},     {"128.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
        // isLoopbackHost and plainHttpAllowed must agree on every host. Brackets are accepted only
        // around ::1 and only in pairs, so a bracketed IPv4 address is refused.
        EXPECT_EQ(plainHttpAllowed(c.host), c.loopback) << c.host;
    }
}

TEST_F(ApiTest, QueryTextThatWouldChangeTheRequestIsRefused) {
    service.fallback([](const test::Request&) { return answer(200, R"({"channel":"c"})"); });
    // A CR LF, a space or a line feed in the platform value would change the request line or
    // headers, so each must be refused as a TransportError.
    for (const std::string platform : {"mac\r\nX-Evil: 1", "mac os", "mac\n"}) {
        EXPECT_THROW(api.update(kToken, AppInfo{"1", 1, platform}), TransportError) << platform;
    }
    EXPECT_EQ(service.count(), 0u);
}

TEST(ApiTransport, CertificateIsCheckedAgainstTheTrustAnchor) {
    test::TempDir dir;
    // Two independent self-signed certificates: the server uses one, and the other serves as a
    // wrong trust anchor.
    const auto tls = test::makeSelfSigned(dir.path(), "server");
    const auto stranger = test::makeSelfSigned(dir.path(), "stranger");
    FakeService service(tls);
    service.on("GET", "/api/device/config", answer(200, R"({"filter":"local"})"));

    struct Case {
        std::string caFile;
        bool trusted;
    } cases[] = {{"", false}, {stranger.certFile, false}, {tls.certFile, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caFile);
        Api::Options options = quick();
        options.caFile = c.caFile;
        Api api(service.url(), options);
        if (c.trusted) {
            EXPECT_EQ(api.config(kToken).filter, "local");
            EXPECT_EQ(service.last().header("Authorization"), "Bearer " + kToken);
            continue;
        }
        try {
            api.config(kToken);
            ADD_FAILURE() << "an untrusted certificate was accepted";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.reason(), TransportError::Reason::certificate) << e.detail();
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
    // The refused handshakes never produced a request, so the service saw exactly one.
    EXPECT_EQ(service.count(), 1u) << "only the trusted call reached the server";
}

TEST(ApiTransport, NoAnswerGivesReadableErrors) {
    using R = TransportError::Reason;
    FakeService hanging;
    hanging.on("GET", "/api/device/config", answer(200, "{}", "application/json", {}, std::chrono::seconds{30}));
    int closedPort = 0;
    {
        FakeService gone;
        // Starting a fake in an inner scope and letting it close leaves a port that was in use a
        // moment ago and now refuses connections.
        closedPort = gone.port();
    }
    Api::Options shortWait;
    // 300 ms is far below the hanging service's 30-second delay, so the call must time out.
    shortWait.timeout = std::chrono::milliseconds{300};

    struct Case {
        std::string name;
        std::string server;
        R reason;
        std::string description;
    } cases[] = {
        {"closed port", "http://127.0.0.1:" + std::to_string(closedPort), R::cannotConnect,
         "Could not connect to the server."},
        {"never answers", hanging.url(), R::timedOut, "The request timed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Api(c.server, shortWait).config(kToken);
            ADD_FAILURE() << "no error";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.reason(), c.reason) << e.detail();
            EXPECT_EQ(e.what(), c.description);
            // detail() holds the technical cause for logs, while what() is the fixed user text.
            EXPECT_FALSE(e.detail().empty());
        }
    }
}

TEST(ApiTransport, OnlyThePrintUploadTakesTheLongerTimeOut) {
    using std::chrono::milliseconds;
    EXPECT_EQ(Api::Options{}.timeout, std::chrono::seconds{30});
    EXPECT_EQ(Api::Options{}.uploadTimeout, std::chrono::seconds{180});

    test::TempDir dir;
    const auto pdf = dir.write("p.pdf", "%PDF");
    FakeService slow;  // every answer comes after 400 ms
    slow.on("GET", "/api/device/config", answer(200, "{}", "application/json", {}, milliseconds{400}));
    slow.on("POST", "/api/print",
            answer(200, R"({"id":1,"title":"t"})", "application/json", {}, milliseconds{400}));
    struct Case {
        std::string call;
        milliseconds timeout, uploadTimeout;
        bool timesOut;
    } cases[] = {
        {"config", milliseconds{100}, milliseconds{10000}, true},
        {"config", milliseconds{10000}, milliseconds{100}, false},
        {"print", milliseconds{10000}, milliseconds{100}, true},
        {"print", milliseconds{100}, milliseconds{10000}, false},
    };
    // Each call is bound by one limit alone: config uses timeout and ignores uploadTimeout, and
    // print does the reverse. With a 400 ms answer, a 100 ms limit fails and a 10-second one
    // succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call + " " + std::to_string(c.timeout.count()));
        Api::Options options;
        options.timeout = c.timeout;
        options.uploadTimeout = c.uploadTimeout;
        const Api api(slow.url(), options);
        std::optional<TransportError::Reason> failure;
        try {
            if (c.call == "config") api.config(kToken);
            else api.print(kToken, pdf);
        } catch (const TransportError& e) {
            failure = e.reason();
        }
        EXPECT_EQ(failure, c.timesOut ? std::optional(TransportError::Reason::timedOut) : std::nullopt);
    }
}

TEST(ApiTransport, StopRequestAbortsTheCall) {
    FakeService hanging;
    hanging.on("GET", "/api/device/config", answer(200, "{}", "application/json", {}, std::chrono::seconds{30}));
    Api api(hanging.url());  // the full 30-second time-out: only the stop can end the call

    std::stop_source before;
    // A stop requested before the call must end it as cancelled, with no request reaching the
    // service.
    before.request_stop();
    try {
        api.config(kToken, before.get_token());
        ADD_FAILURE() << "a stopped call went ahead";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.reason(), TransportError::Reason::cancelled);
    }
    EXPECT_EQ(hanging.count(), 0u);

    std::stop_source source;
    std::optional<TransportError::Reason> reason;
    std::thread worker([&] {
        try {
            api.config(kToken, source.get_token());
        } catch (const TransportError& e) {
            reason = e.reason();
        }
    });
    // Waiting until the service holds the request makes the stop land during the call, not before
    // it.
    ASSERT_TRUE(hanging.waitFor(1));
    source.request_stop();
    worker.join();
    // The result must be cancelled, not timedOut: the default 30-second time-out cannot have fired
    // yet.
    EXPECT_EQ(reason, TransportError::Reason::cancelled);
}
