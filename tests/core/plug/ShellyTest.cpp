/*
 * Exercises the Shelly plug client against fake HTTP servers and injected fetch functions. The
 * tests cover identity probes, the JSON-RPC answer rules, host validation, Wi-Fi settings, and
 * script installation in UTF-8-safe pieces. Most tests point a ShellyClient at a FakePlug and then
 * inspect the requests and RPC method names the fake recorded. Flood and a raw bound socket
 * produce endless or refused connections. The `thrown` helper turns an expected ShellyError into a
 * comparable value.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/plug/Shelly.hpp"
#include "tests/fakes/FakePlug.hpp"
#include "tests/fakes/Flood.hpp"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

// Runs f and returns the ShellyError it throws; exceptions of other types propagate. If f returns
// normally, a non-fatal failure is recorded and locked() is returned, so a case that expects
// locked() still passes its comparison and is flagged only by the recorded failure.
ShellyError thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const ShellyError& e) {
        return e;
    }
    ADD_FAILURE() << "no ShellyError";
    return ShellyError::locked();
}

// Builds a reply with the given status and a JSON content type; the last two members are left
// empty.
Reply json(int status, const std::string& body) {
    return Reply{status, body, "application/json", {}, {}};
}

}  // namespace

// Table of /shelly replies: only a 200 answer whose body is an object with a non-empty string id
// is accepted. A missing or null model, gen or auth_en falls back to "", 2 and false, while a
// present value of the wrong type rejects the whole answer.
TEST(ShellyIdentity, AnswersAsTable) {
    FakePlug plug;
    ShellyClient client;
    struct Case {
        const char* name;
        Reply reply;
        std::optional<ShellyInfo> info;  // nothing: notAShelly
    } cases[] = {
        {"only an id", json(200, R"({"id":"ShellyPlugUS-A1B2"})"),
         ShellyInfo{"shellyplugus-a1b2", "", 2, false}},
        {"every field",
         json(200, R"({"id":"x1","model":"SNPL-00116US","gen":3,"auth_en":true,"mac":"A"})"),
         ShellyInfo{"x1", "SNPL-00116US", 3, true}},
        {"nulls take defaults", json(200, R"({"id":"X","model":null,"gen":null,"auth_en":null})"),
         ShellyInfo{"x", "", 2, false}},
        {"empty id", json(200, R"({"id":""})"), std::nullopt},
        {"number id", json(200, R"({"id":42})"), std::nullopt},
        {"null id", json(200, R"({"id":null,"model":"m"})"), std::nullopt},
        {"no id", json(200, R"({"model":"m"})"), std::nullopt},
        {"gen as text", json(200, R"({"id":"x","gen":"2"})"), std::nullopt},
        {"auth_en as number", json(200, R"({"id":"x","auth_en":1})"), std::nullopt},
        {"a list", json(200, R"([{"id":"x"}])"), std::nullopt},
        {"plain text", Reply{200, "hello", "text/plain", {}, {}}, std::nullopt},
        {"status 404 with a good body", json(404, R"({"id":"x"})"), std::nullopt},
        {"status 201", json(201, R"({"id":"x"})"), std::nullopt},
    };
    // One fake plug serves every case, so each iteration replaces the /shelly reply before
    // probing.
    for (const auto& c : cases) {
        plug.http().on("GET", "/shelly", c.reply);
        if (c.info) {
            // The id is lower-cased, e.g. "ShellyPlugUS-A1B2" becomes "shellyplugus-a1b2", and "X"
            // becomes "x".
            EXPECT_EQ(client.info(plug.host(), 5s), *c.info) << c.name;
        } else {
            EXPECT_EQ(thrown([&] { client.info(plug.host(), 5s); }),
                      ShellyError::notAShelly(plug.host()))
                << c.name;
        }
    }
    // A plain GET: no body, no credentials, no content type.
    auto asked = plug.http().requests("GET", "/shelly");
    // Checks only the last recorded probe; every case used the same client, so it stands for all
    // of them.
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(asked.back().body.empty());
    EXPECT_FALSE(asked.back().has("Authorization"));
    EXPECT_FALSE(asked.back().has("Content-Type"));
}

// Covers both kinds of no answer: a refused connection and a reply slower than the time-out.
TEST(ShellyIdentity, NothingThereOrTooSlowIsNoAnswer) {
    // A port held by a socket that does not listen: connections are refused, and no other
    // server can take the port while the test runs.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // With sin_port left at zero, bind picks a free ephemeral port, and getsockname then reads
    // back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string gone = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ShellyClient client;
    // The holder never calls listen, so a connect to that port is refused rather than left
    // hanging.
    EXPECT_EQ(thrown([&] { client.info(gone, 2s); }), ShellyError::noAnswer(gone));
    ::close(holder);

    // Held far longer than the time-out; the server lets go when it stops.
    FakePlug slow;
    Reply late = json(200, R"({"id":"x"})");
    // A ten-minute delay against a 200 ms time-out must come back as noAnswer, not notAShelly.
    late.delay = 10min;
    slow.http().on("GET", "/shelly", late);
    EXPECT_EQ(thrown([&] { client.info(slow.host(), 200ms); }), ShellyError::noAnswer(slow.host()));
}

// The live fetch goes straight to the plug whatever the environment's proxy, and follows no
// redirect.
TEST(ShellyLive, DirectOnlyAndNoRedirects) {
    // The fake proxy would answer any request with an id of "proxied", so any use of it would show
    // up both in the returned id and in proxy.count().
    FakePlug plug;
    FakeService proxy;
    proxy.fallback([](const Request&) { return json(200, R"({"id":"proxied","result":{}})"); });
    struct Env {
        const char* name;
        std::optional<std::string> old;
    } env[] = {{"http_proxy", {}}, {"all_proxy", {}}, {"no_proxy", {}}, {"NO_PROXY", {}}};
    // Saves and clears each proxy variable, including both spellings of no_proxy, so that no
    // exclusion list can hide whether the client uses the proxy.
    for (auto& e : env) {
        if (const char* v = std::getenv(e.name)) e.old = v;
        ::unsetenv(e.name);
    }
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::setenv("all_proxy", proxy.url().c_str(), 1);

    ShellyClient client;
    // The default fake plug reports "shellyplugus-a1b2c3", which proves the probe reached the plug
    // and not the proxy.
    EXPECT_EQ(client.info(plug.host(), 5s).id, "shellyplugus-a1b2c3");
    client.wifiStatus(plug.host());

    // A 302 to /moved must not be followed; a redirect answer counts as not a Shelly rather than
    // the body at the new location.
    plug.http().on("GET", "/shelly",
                   Reply{302, "", "text/plain", {{"Location", plug.http().url() + "/moved"}}, {}});
    plug.http().on("GET", "/moved", json(200, R"({"id":"elsewhere"})"));
    EXPECT_EQ(thrown([&] { client.info(plug.host(), 5s); }), ShellyError::notAShelly(plug.host()));

    // Puts each variable back, or removes it if it was unset before, so later tests see the
    // original environment.
    for (auto& e : env) {
        if (e.old) ::setenv(e.name, e.old->c_str(), 1);
        else ::unsetenv(e.name);
    }
    EXPECT_EQ(proxy.count(), 0u);
    EXPECT_TRUE(plug.http().requests("GET", "/moved").empty());
    // Only the wifiStatus call reached the RPC endpoint; info uses the separate GET path.
    EXPECT_EQ(plug.methods(), std::vector<std::string>{"Wifi.GetStatus"});
}

// A device on the home network may answer without end: the client keeps at most 1 MiB.
TEST(ShellyLive, AnswersPastOneMebibyteAreRefusedWithFlatMemory) {
    // Oversized answers fail differently by path: the identity probe reports notAShelly, while an
    // RPC call reports refused with the size reason.
    ShellyClient client;
    FakePlug plug;
    // 2u << 20 is 2 MiB of padding, so the whole body is well over the cap.
    const std::string twoMiB = R"({"id":"shellyplugus-a1b2c3","pad":")" + std::string(2u << 20, 'a') + "\"}";
    plug.http().on("GET", "/shelly", json(200, twoMiB));
    EXPECT_EQ(thrown([&] { client.info(plug.host(), 5s); }), ShellyError::notAShelly(plug.host()));
    plug.answer("Wifi.GetStatus", json(200, R"({"id":1,"result":{"status":"got ip","pad":")" +
                                                std::string(2u << 20, 'a') + "\"}}"));
    auto refused = thrown([&] { client.wifiStatus(plug.host()); });
    EXPECT_EQ(refused, ShellyError::refused("Wifi.GetStatus", "its answer was larger than 1 MiB"));
    EXPECT_STREQ(refused.what(), "The plug refused Wifi.GetStatus: its answer was larger than 1 MiB");

    // Just under the cap still reads.
    plug.http().on("GET", "/shelly", json(200, twoMiB.substr(0, (1u << 20) - 2) + "\"}"));
    EXPECT_EQ(client.info(plug.host(), 5s).id, "shellyplugus-a1b2c3");

    // An answer with no length that never ends: refused once the cap is passed, and the
    // process grows by nothing like what was offered.
    Flood flood(512u << 20);
    const auto before = peakMemory();
    EXPECT_EQ(thrown([&] { client.info(flood.host(), 10s); }), ShellyError::notAShelly(flood.host()));
    EXPECT_EQ(thrown([&] { client.call(flood.host(), "Shelly.GetStatus", Json::object(), 10s); }),
              ShellyError::refused("Shelly.GetStatus", "its answer was larger than 1 MiB"));
    // Peak memory may grow by less than 64 MiB, and the flood may get out less than 256 MiB, so
    // reading stops soon after the cap.
    EXPECT_LT(peakMemory() - before, 64u << 20);
    EXPECT_LT(flood.sent(), 256u << 20);
}

// Uses an injected fetch function in place of the network, so the exact request each operation
// builds can be inspected.
TEST(ShellyIdentity, TheTimeOutGoesToTheFetch) {
    std::vector<HttpRequest> seen;
    ShellyClient client([&](const HttpRequest& r) {
        seen.push_back(r);
        // This body also serves wifiStatus: an answer without a result counts as an empty object,
        // so that call does not throw.
        return HttpAnswer{R"({"id":"a"})", 200};
    });
    client.info("10.0.0.5", 5s);
    client.wifiStatus("10.0.0.5:8080");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    // The port in a host is kept in the URL as given; info uses the caller's 5 s time-out, and RPC
    // calls such as wifiStatus use 10 s.
    EXPECT_EQ(seen[0].url, "http://10.0.0.5/shelly");
    EXPECT_EQ(seen[0].timeout, 5s);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].url, "http://10.0.0.5:8080/rpc");
    EXPECT_EQ(seen[1].timeout, 10s);
}

// Rules for RPC answers: a 401 is always locked, even with a result. Otherwise an object "error"
// beats a "result", a non-null result is returned whatever the status, and a null, list or missing
// result is an empty object only on a 200.
TEST(ShellyRpc, AnswerRules) {
    FakePlug plug;
    ShellyClient client;
    struct Case {
        const char* name;
        Reply reply;
        std::optional<Json> result;
        std::optional<ShellyError> error;
    } cases[] = {
        {"result", json(200, R"({"id":1,"result":{"a":1}})"), Json{{"a", 1}}, {}},
        {"401 with a result", json(401, R"({"id":1,"result":{"a":1}})"), {}, ShellyError::locked()},
        {"401 with text",
         Reply{401, "Unauthorized", "text/plain", {}, {}},
         {},
         ShellyError::locked()},
        {"500 with a result", json(500, R"({"result":{"a":1}})"), Json{{"a", 1}}, {}},
        {"500 without a result",
         json(500, R"({"id":1})"),
         {},
         ShellyError::refused("Do.It", "answered 500 without a result")},
        {"404 with a null result",
         json(404, R"({"result":null})"),
         {},
         ShellyError::refused("Do.It", "answered 404 without a result")},
        {"404 text",
         Reply{404, "Not Found", "text/plain", {}, {}},
         {},
         ShellyError::refused("Do.It", "answered 404 without JSON")},
        {"a list",
         json(200, "[1]"),
         {},
         ShellyError::refused("Do.It", "answered 200 without JSON")},
        {"empty body",
         json(200, ""),
         {},
         ShellyError::refused("Do.It", "answered 200 without JSON")},
        {"error message",
         json(200, R"({"error":{"code":-103,"message":"Invalid argument"}})"),
         {},
         ShellyError::refused("Do.It", "Invalid argument")},
        {"error code only",
         json(200, R"({"error":{"code":-103}})"),
         {},
         ShellyError::refused("Do.It", "error -103")},
        {"error without both",
         json(200, R"({"error":{}})"),
         {},
         ShellyError::refused("Do.It", "error ")},
        {"error message not text",
         json(200, R"({"error":{"code":7,"message":5}})"),
         {},
         ShellyError::refused("Do.It", "error 7")},
        {"error beside a result",
         json(200, R"({"error":{"message":"no"},"result":{"a":1}})"),
         {},
         ShellyError::refused("Do.It", "no")},
        {"error that is not an object",
         json(200, R"({"error":"oops","result":{"a":1}})"),
         Json{{"a", 1}},
         {}},
        {"null result", json(200, R"({"result":null})"), Json::object(), {}},
        {"list result", json(200, R"({"result":[1,2]})"), Json::object(), {}},
        {"no result", json(200, R"({"id":1})"), Json::object(), {}},
    };
    // The same method name is re-answered for each case, and each case is labelled on failure by
    // its name.
    for (const auto& c : cases) {
        plug.answer("Do.It", c.reply);
        if (c.result) {
            EXPECT_EQ(client.call(plug.host(), "Do.It", Json::object(), 10s), *c.result) << c.name;
        } else {
            EXPECT_EQ(thrown([&] { client.call(plug.host(), "Do.It", Json::object(), 10s); }),
                      *c.error)
                << c.name;
        }
    }
}

TEST(ShellyRpc, RequestIsOneCompactObject) {
    FakePlug plug;
    ShellyClient client;
    // A null Json for params is sent as an empty object, as the first expected body shows.
    client.call(plug.host(), "Wifi.GetStatus", Json(), 10s);
    client.call(plug.host(), "Script.Stop", {{"id", 3}, {"nested", {{"b", true}}}}, 10s);

    auto requests = plug.http().requests("POST", "/rpc");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].has("Authorization"));
    // Every request carries id 1 and src "qv" whatever the method.
    EXPECT_EQ(
        Json::parse(requests[0].body),
        (Json{{"id", 1}, {"src", "qv"}, {"method", "Wifi.GetStatus"}, {"params", Json::object()}}));
    EXPECT_EQ(Json::parse(requests[1].body),
              (Json{{"id", 1},
                    {"src", "qv"},
                    {"method", "Script.Stop"},
                    {"params", {{"id", 3}, {"nested", {{"b", true}}}}}}));
    // A compact body has no space, newline or tab anywhere, including between keys.
    for (const auto& r : requests) EXPECT_EQ(r.body.find_first_of(" \n\t"), std::string::npos);
}

// Accepts plain hostnames, IPv4 addresses and bracketed IPv6 addresses, each with an optional port
// from 1 to 65535. It rejects empty labels, leading hyphens, zones, paths, user info, fragments,
// control bytes and non-ASCII bytes.
TEST(ShellyHosts, OnlyPlainHostsMakeAnAddress) {
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {"192.168.33.1", true},
        {"10.0.0.5:8080", true},
        {"shellyplugus-a1b2c3.local", true},
        {"plug", true},
        {"[fe80::1c2d:3eff:fe4a:5b6c]", true},
        {"[::1]:8080", true},
        {"", false},
        {"a b.local", false},
        {"evil.example/x?", false},
        {"user@10.0.0.5", false},
        {"10.0.0.5:", false},
        {"10.0.0.5:0", false},
        {"10.0.0.5:65536", false},
        {"10.0.0.5:80:80", false},
        {"10.0.0.5#frag", false},
        {"a..b", false},
        {".local", false},
        {"-plug.local", false},
        {"fe80::1", false},        // IPv6 must be bracketed
        {"[fe80::1%en0]", false},  // no zone in a URL
        {"[nonsense]", false},
        {"[::1", false},
        {"[::1]x", false},
        {"plug\r\nX-Evil: 1", false},
        {"plug\x01", false},
        {"sh\xc3\xa9lly.local", false},
    };
    for (const auto& c : cases) {
        // url is static, so the host check runs without any client or network.
        auto url = ShellyClient::url(c.host, "/shelly");
        EXPECT_EQ(url.has_value(), c.ok) << c.host;
        if (url) {
            // An accepted host appears in the URL byte for byte, with no lower-casing or
            // normalising.
            EXPECT_EQ(*url, std::string("http://") + c.host + "/shelly");
        }
    }
}

// Each public operation must check the host before the fetch function is ever called.
TEST(ShellyHosts, EveryOperationRefusesABadHostBeforeSending) {
    // The counter is atomic because the fetch function might be called off the test thread.
    std::atomic<int> sent{0};
    ShellyClient client([&](const HttpRequest&) -> HttpAnswer {
        ++sent;
        return {R"({"result":{}})", 200};
    });
    const std::string bad = "plug.local/evil";
    std::vector<std::function<void()>> ops = {
        [&] { client.info(bad, 5s); },
        [&] { client.call(bad, "Shelly.GetStatus", Json::object(), 10s); },
        [&] { client.setWifi(bad, "Home", "secret"); },
        [&] { client.wifiStatus(bad); },
        [&] { client.closeOwnNetwork(bad); },
        [&] { client.install(bad, "print(1)"); },
    };
    // A malformed host is reported as noAnswer for that host, not as a separate error.
    for (const auto& op : ops) EXPECT_EQ(thrown(op), ShellyError::noAnswer(bad));
    EXPECT_EQ(sent.load(), 0);
}

TEST(ShellyErrors, UserTexts) {
    // The texts are what users see; notAShelly uses a typographic apostrophe, U+2019.
    EXPECT_STREQ(ShellyError::noAnswer("10.0.0.5").what(), "Nothing answered at 10.0.0.5.");
    EXPECT_STREQ(ShellyError::notAShelly("10.0.0.5").what(),
                 "What answered at 10.0.0.5 isn\u2019t a Shelly plug.");
    EXPECT_STREQ(ShellyError::refused("Script.Create", "no id came back").what(),
                 "The plug refused Script.Create: no id came back");
    EXPECT_STREQ(ShellyError::locked().what(), "The plug has a password of its own set.");
    // Errors compare by kind and by their text, so the same method with different reasons is
    // unequal.
    EXPECT_NE(ShellyError::noAnswer("a"), ShellyError::notAShelly("a"));
    EXPECT_NE(ShellyError::refused("A", "x"), ShellyError::refused("A", "y"));
}

TEST(ShellyWifi, SettingsAndStatus) {
    FakePlug plug;
    ShellyClient client;
    // The quotes in the name and the non-ASCII, spaced password must reach the plug unchanged
    // through JSON encoding.
    client.setWifi(plug.host(), "Home \"Net\"", "p\u00e4ss word");
    EXPECT_EQ(plug.staConfig(),
              (Json{{"ssid", "Home \"Net\""}, {"pass", "p\u00e4ss word"}, {"enable", true}}));
    client.closeOwnNetwork(plug.host());
    EXPECT_FALSE(plug.apEnabled());
    auto calls = plug.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The second call turns off the plug's own access point through a nested config object.
    EXPECT_EQ(calls[1].params, (Json{{"config", {{"ap", {{"enable", false}}}}}}));

    // joined() holds only for the exact status "got ip"; "Got IP" does not count. A non-string
    // status becomes "", and a non-string or null sta_ip becomes no address.
    struct Case {
        const char* result;
        ShellyClient::WifiStatus status;
        bool joined;
    } cases[] = {
        {R"({"status":"got ip","sta_ip":"10.0.0.5"})", {"got ip", "10.0.0.5"}, true},
        {R"({"status":"got ip"})", {"got ip", std::nullopt}, true},
        {R"({"status":"Got IP","sta_ip":"10.0.0.5"})", {"Got IP", "10.0.0.5"}, false},
        {R"({"status":"connecting","sta_ip":null})", {"connecting", std::nullopt}, false},
        {R"({"status":5,"sta_ip":7})", {"", std::nullopt}, false},
        {R"({})", {"", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        plug.answer("Wifi.GetStatus", FakePlug::result(Json::parse(c.result)));
        auto status = client.wifiStatus(plug.host());
        EXPECT_EQ(status, c.status) << c.result;
        EXPECT_EQ(status.joined(), c.joined) << c.result;
    }
}

// A new plug with no script of that name takes eight calls in a fixed order. It lists, creates,
// puts the code in pieces, enables the script, sets switch 0 to start off, then starts the script.
TEST(ShellyInstall, FreshPlugGetsScriptInPiecesInOrder) {
    FakePlug plug;
    ShellyClient client;
    const std::string script(2500, 'x');
    std::int64_t id = client.install(plug.host(), script);

    EXPECT_EQ(plug.methods(),
              (std::vector<std::string>{"Script.List", "Script.Create", "Script.PutCode",
                                        "Script.PutCode", "Script.PutCode", "Script.SetConfig",
                                        "Switch.SetConfig", "Script.Start"}));
    auto calls = plug.calls();
    EXPECT_EQ(calls[1].params, (Json{{"name", "Quorvane"}}));
    std::vector<std::size_t> sizes;
    std::vector<bool> appends;
    for (const auto& c : calls) {
        if (c.method != "Script.PutCode") continue;
        EXPECT_EQ(c.params["id"], id);
        sizes.push_back(c.params["code"].get<std::string>().size());
        appends.push_back(c.params["append"].get<bool>());
    }
    // 2500 bytes in 1024-byte pieces gives 1024, 1024 and 2500 - 2048 = 452; only the first piece
    // replaces the code, and the rest append.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 452}));
    EXPECT_EQ(appends, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(calls[5].params, (Json{{"id", id}, {"config", {{"enable", true}}}}));
    EXPECT_EQ(calls[6].params, (Json{{"id", 0}, {"config", {{"initial_state", "off"}}}}));
    EXPECT_EQ(calls[7].params, (Json{{"id", id}}));
    EXPECT_EQ(plug.code(id), script);
    EXPECT_TRUE(plug.enabled(id));
    EXPECT_TRUE(plug.running(id));
}

// An existing script is reused only if every list entry is an object and one has an integer id and
// the exact name. The first such entry wins and is stopped before new code goes in; otherwise a
// new script is created.
TEST(ShellyInstall, FindsItsScriptByName) {
    struct Case {
        const char* name;
        const char* listed;
        std::int64_t used;
        bool created;
    } cases[] = {
        {"first of two",
         R"([{"id":3,"name":"other"},{"id":4,"name":"Quorvane"},{"id":5,"name":"Quorvane"}])", 4,
         false},
        {"id not an integer", R"([{"id":"4","name":"Quorvane"},{"id":5,"name":"Quorvane"}])", 6,
         true},
        {"name differs in case", R"([{"id":4,"name":"quorvane"}])", 5, true},
        {"a non-object entry spoils the list", R"([{"id":4,"name":"Quorvane"},7])", 5, true},
        {"scripts not a list", R"({"id":4,"name":"Quorvane"})", 1, true},
    };
    for (const auto& c : cases) {
        FakePlug plug;
        plug.listScripts(Json::parse(c.listed));
        ShellyClient client;
        // The expected id of a new script is the one the fake plug assigns for that listing.
        EXPECT_EQ(client.install(plug.host(), "let a = 1;"), c.used) << c.name;
        auto methods = plug.methods();
        ASSERT_GE(methods.size(), 2u);
        EXPECT_EQ(methods[1], c.created ? "Script.Create" : "Script.Stop") << c.name;
        if (!c.created) {
            EXPECT_EQ(plug.calls()[1].params, (Json{{"id", c.used}}));
        }
        EXPECT_EQ(plug.code(c.used), "let a = 1;") << c.name;
    }
}

TEST(ShellyInstall, EmptyScriptKeepsCodeButStillStarts) {
    FakePlug plug;
    plug.listScripts(Json::parse(R"([{"id":2,"name":"Quorvane"}])"));
    ShellyClient client;
    client.install(plug.host(), "old");
    client.install(plug.host(), "");
    EXPECT_EQ(plug.code(2), "old");
    auto methods = plug.methods();
    // An empty script splits into no pieces, so no PutCode is sent and the stored code stays
    // "old", but the script is still enabled and started.
    EXPECT_EQ(std::vector<std::string>(methods.begin() + 6, methods.end()),
              (std::vector<std::string>{"Script.List", "Script.Stop", "Script.SetConfig",
                                        "Switch.SetConfig", "Script.Start"}));
}

// Each block checks that install stops at the first failing call and sends nothing after it.
TEST(ShellyInstall, FailuresStopWhereTheyHappen) {
    ShellyClient client;
    {
        FakePlug plug;
        // A Create answer without an id stops the install right after Create.
        plug.answer("Script.Create", FakePlug::result({{"name", "Quorvane"}}));
        EXPECT_EQ(thrown([&] { client.install(plug.host(), "x"); }),
                  ShellyError::refused("Script.Create", "no id came back"));
        EXPECT_EQ(plug.methods(), (std::vector<std::string>{"Script.List", "Script.Create"}));
    }
    {
        FakePlug plug;
        int puts = 0;
        plug.answer("Script.PutCode", [&](const Json&) {
            return ++puts == 2
                       ? FakePlug::error(500, {{"code", -109}, {"message", "Out of memory"}})
                       : FakePlug::result({{"len", 1}});
        });
        // 3000 bytes split into 1024, 1024 and 952; the second PutCode fails, so four calls are
        // made: List, Create and two PutCode.
        EXPECT_EQ(thrown([&] { client.install(plug.host(), std::string(3000, 'y')); }),
                  ShellyError::refused("Script.PutCode", "Out of memory"));
        EXPECT_EQ(plug.methods().back(), "Script.PutCode");
        EXPECT_EQ(plug.methods().size(), 4u);
    }
    {
        FakePlug plug;
        // On a locked plug the install fails at its very first call, Script.List.
        plug.lock(true);
        EXPECT_EQ(thrown([&] { client.install(plug.host(), "x"); }), ShellyError::locked());
        EXPECT_EQ(plug.methods(), (std::vector<std::string>{"Script.List"}));
        EXPECT_EQ(thrown([&] { client.setWifi(plug.host(), "Home", "pw"); }),
                  ShellyError::locked());
        // The identity path stays open on a locked plug.
        EXPECT_EQ(client.info(plug.host(), 5s).id, "shellyplugus-a1b2c3");
    }
}

// pieces never cuts inside a character. It breaks before a character that would overrun the limit,
// and gives a character longer than the limit a piece of its own. For example, 1022 bytes plus a
// 4-byte character plus "b" gives 1022 and 5.
TEST(ShellyPieces, NeverSplitACharacter) {
    const std::string grin = "\xF0\x9F\x98\x80";                    // 4 bytes
    const std::string flagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // 8 bytes, one character
    const std::string flagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18
    const std::string eAcute = "e\xCC\x81";  // 3 bytes, one character
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"empty", "", 1024, {}},
        {"ascii", std::string(2500, 'a'), 1024, {1024, 1024, 452}},
        {"exactly the limit", std::string(1024, 'a'), 1024, {1024}},
        {"emoji across the limit", std::string(1022, 'a') + grin + "b", 1024, {1022, 5}},
        {"emoji ending at the limit", std::string(1020, 'a') + grin + "b", 1024, {1024, 1}},
        {"flag across the limit", std::string(1020, 'a') + flagDE, 1024, {1020, 8}},
        {"flag ending at the limit", std::string(1016, 'a') + flagDE + "z", 1024, {1024, 1}},
        {"two flags", flagDE + flagFR, 8, {8, 8}},
        {"flag longer than the limit", "a" + flagDE + "b", 4, {1, 8, 1}},
        {"combining marks", eAcute + eAcute + eAcute, 4, {3, 3, 3}},
        {"joined family", "ab" + family, 10, {2, 18}},
        {"CR LF stays together", "a\r\nb", 1, {1, 2, 1}},
    };
    for (const auto& c : cases) {
        auto pieces = ShellyClient::pieces(c.text, c.limit);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& p : pieces) {
            sizes.push_back(p.size());
            joined += p;
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        // Joining the pieces must always give back the exact input bytes.
        EXPECT_EQ(joined, c.text) << c.name;
    }
}

// Checks end to end that install sends the pieces pieces produces.
TEST(ShellyPieces, InstallSendsWholeCharacters) {
    FakePlug plug;
    ShellyClient client;
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    // 1020 bytes plus the 8-byte character would make 1028, so the second PutCode holds the
    // character, "// ", the 2-byte letter and "nd", 15 bytes in all.
    const std::string script = std::string(1020, 'a') + flag + "// \xC3\xA9nd";
    std::int64_t id = client.install(plug.host(), script);
    std::vector<std::string> codes;
    for (const auto& c : plug.calls())
        if (c.method == "Script.PutCode") codes.push_back(c.params["code"]);
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], std::string(1020, 'a'));
    EXPECT_EQ(codes[1], flag + "// \xC3\xA9nd");
    EXPECT_EQ(plug.code(id), script);
}
