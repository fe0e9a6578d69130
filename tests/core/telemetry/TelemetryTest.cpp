/*
 * Drives Telemetry against a FakeService collector on loopback. It covers parsing of the endpoint,
 * the header list, the environment and the bundle settings, and the loading, migrating and writing
 * of telemetry.json. It also covers the export pipeline: log calls queue records, a BatchProcessor
 * groups them into gzip-compressed OTLP JSON batches, stores each batch as a file in the buffer
 * folder, posts it, and deletes it once the collector takes it. Most pipeline tests turn the
 * worker thread off and call step() against a FakeClock, so batching delay, back-off and
 * Retry-After waits are checked exactly. The last tests run the real worker, several logging
 * threads, and the process-wide start() in a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <map>
#include <thread>

#include "core/platform/Files.hpp"
#include "core/service/Api.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "core/text/Wire.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using namespace std::chrono_literals;
using qv::test::FakeClock;
using qv::test::FakeService;
using qv::test::Reply;
using qv::test::TempDir;
using Config = Telemetry::Config;
using Outcome = Telemetry::Config::Outcome;
namespace fs = std::filesystem;

namespace {

// "r<n>", appended: GCC 12 at -O3 misreads "literal" + string as an overlapping copy.
std::string numbered(int n) { return std::string("r").append(std::to_string(n)); }

// A 200 reply gets an empty JSON object as its body; any other status gets an empty body.
Reply answer(int status) {
    Reply r;
    r.status = status;
    r.body = status == 200 ? "{}" : "";
    return r;
}

// Decompresses one whole gzip stream in 16 KiB chunks, appending whatever each inflate call
// produced, until inflate stops returning Z_OK.
std::string gunzip(const std::string& bytes) {
    z_stream z{};
    // Window bits of 15 + 16 make zlib accept only a gzip wrapper, so a raw deflate or zlib stream
    // fails here.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    // Only Z_STREAM_END means the stream was complete; any other end, such as truncated input,
    // fails the test.
    EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
    return out;
}

// The log records of one collected request, as JSON. The collector has already undone the
// request's Content-Encoding: gzip.
Json records(const test::Request& r) {
    // Follows the OTLP nesting to the first resource and the first scope; RequestShape checks that
    // a request carries a single resource.
    return Json::parse(r.body)["resourceLogs"][0]["scopeLogs"][0]["logRecords"];
}

// Gathers the record bodies of every request in arrival order, so tests can check that nothing is
// lost, repeated or reordered.
std::vector<std::string> bodies(const FakeService& collector) {
    std::vector<std::string> out;
    for (const auto& r : collector.requests())
        for (const auto& rec : records(r)) out.push_back(rec["body"]["stringValue"]);
    return out;
}

// Acts as the bundle's settings lookup: a key missing from the map reads as no value. The map is
// captured by value, so the callback outlives its argument.
BundleSettings appBundle(std::map<std::string, std::string> values) {
    return [values](std::string_view key) -> std::optional<std::string> {
        auto it = values.find(std::string(key));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Config with install id "install-1", environment "development", no version and the older-form
// flag false; there are no headers unless given.
Config settings(const std::string& endpoint, const std::string& headers = "") {
    return Config{endpoint, headers, "install-1", "development", std::nullopt, false};
}

// Delegates to Telemetry::held, which counts regular files below the folder but not symlinks or
// folders, as the last test checks.
std::size_t regularFiles(const fs::path& dir) {
    return Telemetry::held(dir);
}

// A pipeline on a fake clock whose worker the test drives with step().
struct Pipeline {
    FakeClock clock;
    TempDir dir;
    FakeService collector;
    // Declared after the clock, folder and collector, so it is destroyed before the things it
    // uses.
    std::unique_ptr<Telemetry> telemetry;

    std::vector<std::string> wire;  // request bodies as they went to the transport

    // Turns the worker thread off, so only step() sends. It also wraps the real curl transport to
    // record each body as it was handed over, before the collector undoes the gzip.
    explicit Pipeline(std::string headers = "", telemetry::BufferLimits limits = {}) {
        TelemetryOptions o;
        o.clock = &clock;
        o.worker = false;
        o.buffer = limits;
        o.post = [this](const telemetry::HttpRequest& r) {
            wire.push_back(r.body);
            return telemetry::curlPost(r);
        };
        // The buffer folder lies inside the temporary directory, so each Pipeline starts with an
        // empty buffer.
        telemetry = std::make_unique<Telemetry>(
            "quorvane-mac", "1.2.3", settings(collector.url(), headers), buffer(), nullptr, o);
    }
    fs::path buffer() const { return dir / "telemetry"; }
    telemetry::BatchProcessor& processor() { return telemetry->processor(); }
    void log(const std::string& m, Level l = Level::info, Fields f = {}) {
        telemetry->log(m, l, f);
    }
};

}  // namespace

// logsEndpoint trims surrounding whitespace, including no-break and ideographic spaces, drops
// trailing slashes and appends /v1/logs, even after a path that already ends in it. Only lowercase
// http and https with a host are accepted. A trailing newline or CR LF, or a space inside the
// address, rejects the text.
TEST(TelemetryAddress, LogsEndpoint) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  https://otel.example.com/ \t", "https://otel.example.com/v1/logs"},
        {"\xC2\xA0https://otel.example.com//\xE3\x80\x80", "https://otel.example.com/v1/logs"},
        {"http://localhost:4318", "http://localhost:4318/v1/logs"},
        {"https://otel.example.com/base/", "https://otel.example.com/base/v1/logs"},
        {"https://otel.example.com/v1/logs", "https://otel.example.com/v1/logs/v1/logs"},
        {"https://otel.example.com\n", std::nullopt},
        {"https://otel.example.com\r\n", std::nullopt},
        {"otel.example.com", std::nullopt},
        {"ftp://otel.example.com", std::nullopt},
        {"HTTPS://otel.example.com", std::nullopt},
        {"", std::nullopt},
        {"///", std::nullopt},
        {" \t ", std::nullopt},
        {"https://otel example.com", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Telemetry::logsEndpoint(in), want) << in;
}

// headers splits on commas, trims spaces around names and values, splits each entry at its first
// '=' and percent-decodes both sides. Entries without '=' or with an empty name are skipped, and
// repeated names are all kept in order. A malformed escape, or one that decodes to invalid UTF-8
// (a stray byte, an overlong form, a surrogate), leaves that value exactly as written.
TEST(TelemetryAddress, HeadersParsing) {
    using H = telemetry::HeaderList;
    const std::vector<std::pair<std::string, H>> cases = {
        {"a=1, b = x%20y ,,noequals,=v,c=d=e", {{"a", "1"}, {"b", "x y"}, {"c", "d=e"}}},
        {"k=%zz1", {{"k", "%zz1"}}},
        {"k=%4", {{"k", "%4"}}},
        {"k=%FF", {{"k", "%FF"}}},              // not UTF-8 once decoded
        {"k=%C0%AF", {{"k", "%C0%AF"}}},        // an overlong form
        {"k=%ED%A0%80", {{"k", "%ED%A0%80"}}},  // a surrogate
        {"x%2Dkey=v%C3%A9", {{"x-key", "v\xC3\xA9"}}},
        {"a=1,a=2", {{"a", "1"}, {"a", "2"}}},
        {"", {}},
        {"k=", {{"k", ""}}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Telemetry::headers(in), want) << in;
}

// safeHeaders drops any header whose decoded name or value holds CR, LF, tab or DEL, or whose name
// holds a space, so only "ok" is left.
TEST(TelemetryAddress, HeadersWithControlCharactersNeverGoOnTheWire) {
    const auto parsed =
        Telemetry::headers("ok=1,evil=a%0D%0AX-Injected: 1,tab=a%09b,bad name=v,del=%7F");
    const telemetry::HeaderList want = {{"ok", "1"}};
    EXPECT_EQ(telemetry::safeHeaders(parsed), want);
}

// safeHeaders also drops Content-Type and Content-Encoding in any letter case, because the
// exporter sets them itself; names that only contain those words are kept. The loop then checks
// that a real request carries exactly one of each.
TEST(TelemetryExport, ConfiguredHeadersNeverRepeatTheExportersOwn) {
    using H = telemetry::HeaderList;
    const std::vector<std::pair<std::string, H>> cases = {
        {"Content-Type=text/plain", {}},
        {"content-type=text/plain,CONTENT-ENCODING=identity", {}},
        {"Content-Encoding=gzip,x-key=1", {{"x-key", "1"}}},
        {"Content-Type-Extra=1,X-Content-Type=2", {{"Content-Type-Extra", "1"}, {"X-Content-Type", "2"}}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(telemetry::safeHeaders(Telemetry::headers(in)), want) << in;

    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        Pipeline p(in);
        p.collector.on("POST", "/v1/logs", answer(200));
        p.log("one");
        // step(true) sends the partial batch at once instead of waiting for the schedule delay.
        p.processor().step(true);
        ASSERT_EQ(p.collector.count(), 1u);
        const auto r = p.collector.last();
        EXPECT_EQ(r.headers.count("Content-Type"), 1u);
        EXPECT_EQ(r.headers.count("Content-Encoding"), 1u);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Content-Encoding"), "gzip");
        for (const auto& [name, value] : want) EXPECT_EQ(r.header(name), value);
    }
    // The transport keeps the exporter's own even when handed a copy directly.
    FakeService collector;
    collector.on("POST", "/v1/logs", answer(200));
    // Even when curlPost is handed a lowercase content-encoding and its own Content-Type, the
    // request still goes out with gzip and a single header of each name.
    telemetry::curlPost({collector.url() + "/v1/logs", {{"content-encoding", "br"}, {"Content-Type", "text/plain"}},
                         telemetry::gzip("{}"), std::chrono::seconds{5}, nullptr});
    ASSERT_EQ(collector.count(), 1u);
    EXPECT_EQ(collector.last().headers.count("Content-Type"), 1u);
    EXPECT_EQ(collector.last().header("Content-Encoding"), "gzip");
    EXPECT_EQ(collector.last().headers.count("Content-Encoding"), 1u);
}

// environment gives "production" only when the text equals Api::defaultServer once leading and
// trailing slashes are removed. A change of case, an added path or any other server gives
// "development".
TEST(TelemetryAddress, Environment) {
    const std::string builtIn(Api::defaultServer);
    EXPECT_EQ(Telemetry::environment(builtIn), "production");
    std::string upper = builtIn;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {builtIn + "//", "production"},
        {"/" + builtIn + "/", "production"},
        {upper, "development"},
        {builtIn + "/v1", "development"},
        {"http://127.0.0.1:8000", "development"},
        {"", "development"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Telemetry::environment(in), want) << in;
}

// baked reads the two OTEL_EXPORTER_OTLP settings from the bundle and returns them untrimmed, but
// only when the endpoint passes logsEndpoint; missing headers become empty text. An empty lookup,
// an empty BundleSettings or a missing bundle gives nothing.
TEST(TelemetryAddress, BundleSettingsAndMigration) {
    const auto good = appBundle({{"OTEL_EXPORTER_OTLP_ENDPOINT", " https://otel.example.com/ "},
                                 {"OTEL_EXPORTER_OTLP_HEADERS", "auth=tok"}});
    EXPECT_EQ(Telemetry::baked(good),
              (std::pair<std::string, std::string>{" https://otel.example.com/ ", "auth=tok"}));
    EXPECT_EQ(Telemetry::baked(appBundle({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://o"}})),
              (std::pair<std::string, std::string>{"https://o", ""}));
    EXPECT_EQ(Telemetry::baked(appBundle({{"OTEL_EXPORTER_OTLP_ENDPOINT", "not a url"}})),
              std::nullopt);
    EXPECT_EQ(Telemetry::baked(appBundle({})), std::nullopt);
    EXPECT_EQ(Telemetry::baked(BundleSettings{}), std::nullopt);

    // From an Info.plist: a setting that is no text counts as missing.
    const auto plist = [](const std::string& headers) {
        // Builds real plist text, so bundleSettings is tested through bundle::parse; each call
        // varies only the value element of the headers entry.
        return bundleSettings(bundle::parse(
            R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
            "<key>OTEL_EXPORTER_OTLP_ENDPOINT</key><string>https://otel.example.com</string>"
            "<key>OTEL_EXPORTER_OTLP_HEADERS</key>" +
            headers + "</dict></plist>"));
    };
    EXPECT_EQ(Telemetry::baked(plist("<string>a=b</string>")),
              (std::pair<std::string, std::string>{"https://otel.example.com", "a=b"}));
    // An integer header value reads as missing, so the headers fall back to empty text.
    EXPECT_EQ(Telemetry::baked(plist("<integer>3</integer>")),
              (std::pair<std::string, std::string>{"https://otel.example.com", ""}));
    EXPECT_EQ(Telemetry::baked(bundleSettings(std::nullopt)), std::nullopt);

    // config builds a new Config from the bundle with the given install id, and derives the
    // environment from the server text; the trailing slash still counts as the built-in server.
    // Without a bundle endpoint it gives nothing.
    const auto app = Telemetry::config(good, "id-9", std::string(Api::defaultServer) + "/");
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (Config{" https://otel.example.com/ ", "auth=tok", "id-9", "production",
                            std::nullopt, false}));
    EXPECT_EQ(Telemetry::config(appBundle({}), "id-9", "x"), std::nullopt);

    // migrated keeps the install id, environment and version of older-form settings, takes the
    // endpoint and headers from the bundle, and clears the older-form flag. Without a bundle
    // endpoint there is nothing to migrate to.
    Config old{"", "", "id-1", "development", "7", true};
    EXPECT_EQ(Telemetry::migrated(old, good), (Config{" https://otel.example.com/ ", "auth=tok",
                                                      "id-1", "development", "7", false}));
    EXPECT_EQ(Telemetry::migrated(old, appBundle({})), std::nullopt);
}

// resource holds exactly seven attributes. os.version is only checked for being non-empty, because
// it depends on the host that runs the test.
TEST(TelemetryAddress, ResourceAndEnumerationTexts) {
    auto r = Telemetry::resource("quorvane-mac-lock", "2.0", settings("https://o"));
    EXPECT_EQ(r.size(), 7u);
    EXPECT_EQ(r["service.name"], "quorvane-mac-lock");
    EXPECT_EQ(r["service.version"], "2.0");
    EXPECT_EQ(r["qv.install_id"], "install-1");
    EXPECT_EQ(r["deployment.environment"], "development");
    EXPECT_EQ(r["os.type"], "darwin");
    EXPECT_FALSE(r["os.version"].empty());
    EXPECT_EQ(r["host.arch"], "amd64");

    // Every outcome round-trips through its text. The texts are snake_case, so the camelCase
    // enumerator name does not parse.
    for (auto o : {Outcome::ok, Outcome::migrated, Outcome::missing, Outcome::unreadable,
                   Outcome::noEndpoint})
        EXPECT_EQ(Telemetry::outcome(Telemetry::text(o)), o);
    EXPECT_EQ(Telemetry::text(Outcome::noEndpoint), "no_endpoint");
    EXPECT_EQ(Telemetry::outcome("noEndpoint"), std::nullopt);
    // "endpoint" is a current key, so legacyKey does not know it.
    EXPECT_EQ(Telemetry::key("install_id"), Config::Key::installID);
    EXPECT_EQ(Telemetry::legacyKey("host"), Config::LegacyKeys::host);
    EXPECT_EQ(Telemetry::legacyKey("endpoint"), std::nullopt);
}

// ---- telemetry.json ----

namespace {

// Holds one telemetry.json in its own temporary folder, with helpers for its JSON, its permission
// bits and the folder listing.
struct SettingsFile {
    TempDir dir;
    fs::path file = dir / "telemetry.json";
    void put(const std::string& text) { dir.write("telemetry.json", text); }
    Json json() const { return Json::parse(dir.read("telemetry.json")); }
    mode_t mode() const {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return st.st_mode & 0777;
    }
    // Only telemetry.json itself: a temporary file left behind would show here.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
        return out;
    }
};

// The distinct header value lets the migration cases show that endpoint and headers came from the
// bundle.
const BundleSettings kApp = appBundle({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel.example.com"},
                                       {"OTEL_EXPORTER_OTLP_HEADERS", "x-key=s3cret"}});

}  // namespace

// loadForLock reports ok for a current file with a text endpoint. It reports migrated when the
// endpoint is missing, null or empty and the bundle has one, and noEndpoint when neither has one.
// It reports unreadable for bad JSON, a non-text field, or an older form without "key", and
// missing when there is no file. version is read from the file, and unknown keys are ignored.
TEST(TelemetrySettings, LoadForLock) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file
        BundleSettings app;
        Outcome outcome;
        std::optional<Config> config;
    };
    // Fields shared by most cases, which pass into the Config unchanged.
    const std::string ids = R"("install_id":"id-1","environment":"production")";
    const std::vector<Case> cases = {
        {"current",
         R"({"endpoint":"https://c","headers":"a=b",)" + ids + R"(,"version":"5","x":1})", kApp,
         Outcome::ok, Config{"https://c", "a=b", "id-1", "production", "5", false}},
        {"current without headers",
         R"({"endpoint":"https://c",)" + ids + "}",
         {},
         Outcome::ok,
         Config{"https://c", "", "id-1", "production", std::nullopt, false}},
        {"older form", R"({"key":"k","host":"h",)" + ids + R"(,"version":"4"})", kApp,
         Outcome::migrated,
         Config{"https://otel.example.com", "x-key=s3cret", "id-1", "production", "4", false}},
        {"null endpoint is the older form", R"({"endpoint":null,"key":"k",)" + ids + "}", kApp,
         Outcome::migrated,
         Config{"https://otel.example.com", "x-key=s3cret", "id-1", "production", std::nullopt,
                false}},
        {"empty endpoint moves too", R"({"endpoint":"",)" + ids + "}", kApp, Outcome::migrated,
         Config{"https://otel.example.com", "x-key=s3cret", "id-1", "production", std::nullopt,
                false}},
        {"empty endpoint, no bundle",
         R"({"endpoint":"",)" + ids + "}",
         {},
         Outcome::noEndpoint,
         Config{"", "", "id-1", "production", std::nullopt, false}},
        {"older form, bundle without endpoint", R"({"key":"k",)" + ids + "}",
         appBundle({{"OTEL_EXPORTER_OTLP_HEADERS", "a=b"}}), Outcome::noEndpoint,
         Config{"", "", "id-1", "production", std::nullopt, true}},
        {"older form without key", R"({"host":"h",)" + ids + "}", kApp, Outcome::unreadable,
         std::nullopt},
        {"install id not a text", R"({"endpoint":"https://c","install_id":7,"environment":"p"})",
         kApp, Outcome::unreadable, std::nullopt},
        {"headers not a text", R"({"endpoint":"https://c","headers":1,)" + ids + "}", kApp,
         Outcome::unreadable, std::nullopt},
        {"not JSON", "{", kApp, Outcome::unreadable, std::nullopt},
        {"missing", std::nullopt, kApp, Outcome::missing, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFile f;
        if (c.file) f.put(*c.file);
        const auto [config, outcome] = Config::loadForLock(f.file, c.app);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(config, c.config);
        if (outcome == Outcome::migrated) {
            // Rewritten in the current form, 0600, nothing left beside it.
            EXPECT_EQ(f.mode(), 0600u);
            EXPECT_THAT(f.names(), ::testing::ElementsAre("telemetry.json"));
            const Json j = f.json();
            EXPECT_FALSE(j.contains("key"));
            EXPECT_FALSE(j.contains("host"));
            EXPECT_FALSE(j.contains("legacy"));
            // Reloading the rewritten file with no bundle must give the same config with ok, which
            // shows the migration wrote the current form completely.
            EXPECT_EQ(Config::loadForLock(f.file, {}),
                      (std::pair<std::optional<Config>, Outcome>{config, Outcome::ok}));
        } else if (c.file) {
            // Any file that was not migrated must be left byte for byte, even an unreadable one.
            EXPECT_EQ(f.dir.read("telemetry.json"), *c.file) << "only a migration rewrites";
        }
    }
}

// write stores compact JSON at mode 0600 and leaves the version key out while version is empty;
// persist records the given version.
TEST(TelemetrySettings, WriteAndPersist) {
    SettingsFile f;
    Config c{"https://c", "k=v", "id-1", "development", std::nullopt, false};
    Config::write(c, f.file);
    EXPECT_EQ(f.mode(), 0600u);
    const std::string text = f.dir.read("telemetry.json");
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
    EXPECT_EQ(f.json(), Json::parse(R"({"endpoint":"https://c","headers":"k=v",
        "install_id":"id-1","environment":"development"})"));

    Config::persist(c, "9.1", f.file);
    EXPECT_EQ(f.json()["version"], "9.1");
    EXPECT_THAT(f.names(), ::testing::ElementsAre("telemetry.json"));
    c.version = "9.1";
    EXPECT_EQ(Config::loadForLock(f.file, {}).first, c);

    // Older-form settings and no settings write nothing.
    Config legacy{"", "", "id-1", "development", "1", true};
    Config::persist(legacy, "9.2", f.file);
    Config::persist(std::nullopt, "9.2", f.file);
    EXPECT_EQ(f.json()["version"], "9.1");

    // A write that cannot create its file throws and leaves nothing.
    EXPECT_THROW(Config::write(c, f.dir / "no-such-folder" / "telemetry.json"), std::exception);
    Config::persist(c, "9.3", f.dir / "no-such-folder" / "telemetry.json");  // ignored
}

// ---- the pipeline against a loopback collector ----

TEST(TelemetryExport, RequestShape) {
    // One usable header carries an escaped space; the other decodes to a line feed and must never
    // be sent.
    Pipeline p("x-api-key=s%20ecret,evil=a%0Ab");
    p.collector.on("POST", "/v1/logs", answer(200));
    p.log("hello ~", Level::info, {{"step", "lock"}, {"n", "1"}});
    // Advancing 1500 ms between records gives the second record a timestamp 1.5 s after the first.
    p.clock.advance(1500ms);
    p.log("broke", Level::error);
    p.log("careful", Level::warning);
    p.processor().step(true);

    ASSERT_EQ(p.collector.count(), 1u);
    const auto r = p.collector.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/logs");
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-api-key"), "s ecret");
    EXPECT_FALSE(r.has("evil"));

    ASSERT_EQ(p.wire.size(), 1u);
    // The body on the wire must gunzip to exactly what the collector decoded, and must be smaller,
    // so the compression really happened.
    EXPECT_EQ(gunzip(p.wire[0]), r.body) << "the body travels gzip-compressed";
    EXPECT_LT(p.wire[0].size(), r.body.size());
    const Json body = Json::parse(r.body);
    ASSERT_EQ(body["resourceLogs"].size(), 1u);
    const Json& rl = body["resourceLogs"][0];
    std::map<std::string, std::string> resource;
    for (const auto& a : rl["resource"]["attributes"])
        resource[a["key"]] = a["value"]["stringValue"];
    EXPECT_EQ(resource["service.name"], "quorvane-mac");
    EXPECT_EQ(resource["service.version"], "1.2.3");
    EXPECT_EQ(resource["qv.install_id"], "install-1");
    EXPECT_EQ(resource["deployment.environment"], "development");
    EXPECT_EQ(resource["os.type"], "darwin");
    EXPECT_EQ(resource["host.arch"], "amd64");
    EXPECT_EQ(rl["scopeLogs"][0]["scope"], Json::parse(R"({"name":"quorvane"})"));

    const Json& recs = rl["scopeLogs"][0]["logRecords"];
    ASSERT_EQ(recs.size(), 3u);
    // Turns a wall time into nanoseconds since the epoch as decimal text, the form in which
    // timeUnixNano is sent.
    const auto ns = [](Clock::WallTime t) {
        return std::to_string(std::chrono::nanoseconds(t.time_since_epoch()).count());
    };
    // A fresh FakeClock reads the same starting time as the pipeline's clock, so this is the time
    // of the first log.
    const auto start = FakeClock{}.now();
    EXPECT_EQ(recs[0]["timeUnixNano"], ns(start));
    EXPECT_EQ(recs[1]["timeUnixNano"], ns(start + 1500ms));
    EXPECT_TRUE(recs[0]["timeUnixNano"].is_string()) << "64-bit times go as decimal text";
    EXPECT_EQ(recs[0]["body"], Json::parse(R"({"stringValue":"hello ~"})"));
    // Severity numbers: info 9, warning 13, error 17; recs[2] is the warning logged last.
    EXPECT_EQ(recs[0]["severityNumber"], 9);
    EXPECT_EQ(recs[1]["severityNumber"], 17);
    EXPECT_EQ(recs[2]["severityNumber"], 13);
    // Attributes come out sorted by key, "n" before "step", although "step" was given first.
    EXPECT_EQ(recs[0]["attributes"], Json::parse(R"([{"key":"n","value":{"stringValue":"1"}},
        {"key":"step","value":{"stringValue":"lock"}}])"));
    // A record logged without fields has no attributes key at all.
    EXPECT_FALSE(recs[1].contains("attributes"));
    EXPECT_EQ(regularFiles(p.buffer()), 0u) << "deleted once the collector took it";
}

// A batch holds at most 512 records. Full batches leave on the next step, and the remainder waits
// until 2000 ms have passed: at 1999 ms nothing more is sent. 1100 records give 512 + 512 + 76.
TEST(TelemetryExport, BatchesSplitAtTheBatchSizeAndWaitForTheDelay) {
    Pipeline p;
    p.collector.on("POST", "/v1/logs", answer(200));
    for (int i = 0; i < 1100; ++i) p.log(numbered(i));
    p.processor().step();  // full batches go at once
    ASSERT_EQ(p.collector.count(), 2u);
    EXPECT_EQ(records(p.collector.requests()[0]).size(), 512u);
    EXPECT_EQ(records(p.collector.requests()[1]).size(), 512u);

    p.clock.advance(1999ms);
    p.processor().step();  // the rest waits for the schedule delay
    EXPECT_EQ(p.collector.count(), 2u);
    p.clock.advance(1ms);
    p.processor().step();
    ASSERT_EQ(p.collector.count(), 3u);
    EXPECT_EQ(records(p.collector.requests()[2]).size(), 76u);

    const auto all = bodies(p.collector);
    ASSERT_EQ(all.size(), 1100u);
    // The bodies must arrive complete and in logging order across all three requests.
    for (int i = 0; i < 1100; ++i)
        ASSERT_EQ(all[static_cast<std::size_t>(i)], numbered(i));
}

// Only 408, 429, 502, 503 and 504 keep a batch for another try; success, other 4xx, 500 and a
// redirect delete it. A kept batch is not resent before the 5 s back-off ends, and it is deleted
// once the retry gets 200.
TEST(TelemetryExport, AnswersDecideWhetherABatchIsKept) {
    struct Case {
        int status;
        bool kept;
    };
    const std::vector<Case> cases = {{200, false}, {202, false}, {204, false}, {400, false},
                                     {401, false}, {404, false}, {413, false}, {500, false},
                                     {301, false}, {408, true},  {429, true},  {502, true},
                                     {503, true},  {504, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Pipeline p;
        // The collector answers with the listed replies in turn, so the first send gets the status
        // under test and the retry gets 200.
        p.collector.on("POST", "/v1/logs", std::vector<Reply>{answer(c.status), answer(200)});
        p.log("one");
        p.processor().step(true);
        EXPECT_EQ(p.collector.count(), 1u);
        EXPECT_EQ(regularFiles(p.buffer()), c.kept ? 1u : 0u);

        // A kept batch goes again after the back-off, and only then.
        p.processor().step();
        EXPECT_EQ(p.collector.count(), 1u);
        p.clock.advance(5s);
        p.processor().step();
        EXPECT_EQ(p.collector.count(), c.kept ? 2u : 1u);
        EXPECT_EQ(regularFiles(p.buffer()), 0u);
    }
}

// A Retry-After given in seconds or as a date sets the wait before the next try, but never below
// the 5 s back-off.
TEST(TelemetryExport, RetryAfterIsHonoured) {
    const auto date = [](Clock::WallTime t) {
        std::time_t tt = std::chrono::system_clock::to_time_t(t);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&tt));
        return std::string(buf);
    };
    // An answer that asks for less than the back-off (0, or a date already past because the
    // clocks disagree) does not make the worker ask again at once.
    const std::vector<std::pair<std::string, std::chrono::seconds>> cases = {
        {"120", 120s},
        {date(FakeClock{}.now() + 120s), 120s},
        {"0", 5s},
        {date(FakeClock{}.now() - 60s), 5s},
    };
    for (const auto& [after, wait] : cases) {
        SCOPED_TRACE(after);
        Pipeline p;
        Reply busy = answer(503);
        busy.headers.emplace("Retry-After", after);
        p.collector.on("POST", "/v1/logs", std::vector<Reply>{busy, answer(200)});
        p.log("one");
        // The first step gets 503, and a second step at the same instant must not send. One second
        // before the wait ends nothing goes out; at the exact wait the batch is sent.
        p.processor().step(true);
        p.processor().step();
        p.clock.advance(wait - 1s);
        p.processor().step();
        EXPECT_EQ(p.collector.count(), 1u);
        p.clock.advance(1s);
        p.processor().step();
        EXPECT_EQ(p.collector.count(), 2u);
        EXPECT_EQ(regularFiles(p.buffer()), 0u);
    }
    EXPECT_EQ(telemetry::retryAfter("soon", FakeClock{}.now()), std::nullopt);
    EXPECT_EQ(telemetry::retryAfter("", FakeClock{}.now()), std::nullopt);
}

// retryAfter reads a decimal count of seconds without sign or fraction, capped at 999999999 s, or
// a date in the fixed "Day, DD Mon YYYY HH:MM:SS GMT" form, and returns the wait from now. A past
// date gives zero, and second 60 is accepted. Other date forms, a wrong case, impossible days or
// times, and non-numeric text give nothing.
TEST(TelemetryExport, RetryAfterReadsDelaySecondsOrTheFixedHttpDate) {
    using namespace std::chrono;
    // Now is 08:49:00, so 08:49:37 the same day is 37 s away. Dec 1 at 00:00 is 24 days to Nov 30
    // at 08:49, plus 15 h 11 min.
    const Clock::WallTime now = sys_days{1994y / November / 6} + 8h + 49min;  // a Sunday
    const std::optional<seconds> none;
    struct Case {
        std::string text;
        std::optional<seconds> wait;
    } cases[] = {
        {"120", 120s},
        {"0", 0s},
        {"9999999999", 999'999'999s},                      // capped, not overflowed
        {"Sun, 06 Nov 1994 08:49:37 GMT", 37s},
        {"Mon, 07 Nov 1994 08:49:00 GMT", 24h},
        {"Thu, 01 Dec 1994 00:00:00 GMT", 24 * 24h + 15h + 11min},  // across a month end
        {"Sun, 06 Nov 1994 08:48:00 GMT", 0s},             // already past: no wait
        {"Fri, 31 Dec 1999 23:59:59 GMT", duration_cast<seconds>(sys_days{2000y / 1 / 1} - 1s - now)},
        {"Sun, 06 Nov 1994 08:49:60 GMT", 60s},            // leap second
        // Dates beyond the wall clock's unit: whole seconds, no overflow.
        {"Fri, 01 Jan 1700 00:00:00 GMT", 0s},
        {"Wed, 01 Jan 2994 00:00:00 GMT", duration_cast<seconds>(sys_days{2994y / 1 / 1} - sys_days{1994y / November / 6}) - 8h - 49min},
        {"Fri, 31 Dec 9999 23:59:59 GMT", duration_cast<seconds>(sys_days{9999y / 12 / 31} - sys_days{1994y / November / 6}) + 15h + 10min + 59s},
        {"", none},
        {"soon", none},
        {"-5", none},
        {"12s", none},
        {"1.5", none},
        {"Sun, 06 Nov 1994 08:49:37 UTC", none},
        {"Sun, 06 Nov 1994 08:49:37 GMT+1", none},
        {"Sunday, 06-Nov-94 08:49:37 GMT", none},
        {"Sun, 06 nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nox 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 24:00:00 GMT", none},
        {"Sun, 06 Nov 1994 08:61:00 GMT", none},
        {"Wed, 29 Feb 1995 00:00:00 GMT", none},           // no such day
        {"Sun, 32 Nov 1994 00:00:00 GMT", none},
        {"Sun, 0x Nov 1994 08:49:37 GMT", none},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", none},
    };
    for (const auto& c : cases) EXPECT_EQ(telemetry::retryAfter(c.text, now), c.wait) << c.text;
}

// While nothing listens, each round stores one batch file, three in all. A new Telemetry on the
// same folder sends the stored batches before the new record, one request each, so every record
// arrives once and in order.
TEST(TelemetryExport, CollectorAwayThenBackGetsEveryRecordOnceInOrder) {
    Pipeline p;
    p.collector.stop();  // nobody listens: transport errors
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) p.log(numbered(round * 3 + i));
        p.clock.advance(2s);
        p.processor().step();
    }
    EXPECT_EQ(regularFiles(p.buffer()), 3u);

    FakeService back;
    back.on("POST", "/v1/logs", answer(200));
    // The same folder, now with a collector that answers (a new port, so a new pipeline).
    TelemetryOptions o;
    o.clock = &p.clock;
    o.worker = false;
    // The old Telemetry is destroyed first, so only one instance works on the buffer folder.
    p.telemetry.reset();
    Telemetry again("quorvane-mac", "1.2.3", settings(back.url()), p.buffer(), nullptr, o);
    again.log("r9", Level::info, {});
    again.processor().step(true);
    again.processor().step(true);
    EXPECT_EQ(bodies(back), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6",
                                                      "r7", "r8", "r9"}));
    EXPECT_EQ(back.count(), 4u);
    EXPECT_EQ(regularFiles(p.buffer()), 0u);
}

// The back-off doubles after each failure, from 5 s to 10 s. Records logged meanwhile are stored
// as their own file but not sent until the back-off ends, and the later sends keep "a" ahead of
// "b".
TEST(TelemetryExport, BackOffWhileTheCollectorIsAwayKeepsStoring) {
    Pipeline p;
    p.collector.on("POST", "/v1/logs", std::vector<Reply>{answer(503), answer(503), answer(200)});
    p.log("a");
    p.processor().step(true);  // 503: back off 5 s
    p.log("b");
    p.clock.advance(2s);
    p.processor().step();  // stored, not sent
    EXPECT_EQ(p.collector.count(), 1u);
    EXPECT_EQ(regularFiles(p.buffer()), 2u);
    p.clock.advance(3s);
    p.processor().step();  // 503 again: back off 10 s
    EXPECT_EQ(p.collector.count(), 2u);
    p.clock.advance(9s);
    p.processor().step();
    EXPECT_EQ(p.collector.count(), 2u);
    p.clock.advance(1s);
    p.processor().step();
    EXPECT_EQ(bodies(p.collector), (std::vector<std::string>{"a", "a", "a", "b"}));
}

// The buffer keeps at most maxFiles batch files, at most maxBytes in total, and none older than
// maxAge, removing the oldest first. A byte limit smaller than one batch stores nothing.
TEST(TelemetryExport, BufferIsCappedInCountSizeAndAge) {
    // The record bodies waiting in the buffer, oldest batch first.
    const auto stored = [](const fs::path& buffer) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(buffer)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> out;
        for (const auto& f : files) {
            // readRegular is capped at 1 MiB, far more than any batch here.
            const Json j = Json::parse(gunzip(*files::readRegular(f, 1 << 20)));
            for (const auto& rec : j["resourceLogs"][0]["scopeLogs"][0]["logRecords"])
                out.push_back(rec["body"]["stringValue"]);
        }
        return out;
    };
    // With nobody listening, each forced step stores one single-record batch, five files in all.
    const auto fill = [](Pipeline& p) {
        p.collector.stop();
        for (int i = 0; i < 5; ++i) {
            p.log(numbered(i));
            p.processor().step(true);
        }
    };

    telemetry::BufferLimits limits;
    limits.maxFiles = 3;
    limits.maxAge = std::chrono::hours{1};
    Pipeline p("", limits);
    fill(p);
    EXPECT_EQ(stored(p.buffer()), (std::vector<std::string>{"r2", "r3", "r4"}))
        << "the oldest go first";

    p.clock.advance(std::chrono::hours{2});
    p.log("fresh");
    p.processor().step(true);
    EXPECT_EQ(stored(p.buffer()), std::vector<std::string>{"fresh"})
        << "files past the age limit are gone";

    // Room for two and a half batches of this size.
    const auto one = fs::file_size(*fs::directory_iterator(p.buffer()));
    limits.maxFiles = 100;
    limits.maxBytes = one * 5 / 2;
    Pipeline sized("", limits);
    fill(sized);
    EXPECT_EQ(stored(sized.buffer()), (std::vector<std::string>{"r3", "r4"}));

    limits.maxBytes = 1;  // no batch fits
    Pipeline tiny("", limits);
    fill(tiny);
    EXPECT_EQ(regularFiles(tiny.buffer()), 0u);
}

// A stored batch has mode 0600 and holds the records but not the configured header values.
TEST(TelemetryExport, BufferFilesArePrivateAndHoldNoHeaderValue) {
    Pipeline p("authorization=Bearer%20tok-123");
    p.collector.stop();
    p.log("kept for later");
    p.processor().step(true);
    ASSERT_EQ(regularFiles(p.buffer()), 1u);
    for (const auto& e : fs::directory_iterator(p.buffer())) {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string text = gunzip(*files::readRegular(e.path(), 1 << 20));
        EXPECT_NE(text.find("kept for later"), std::string::npos);
        EXPECT_EQ(text.find("tok-123"), std::string::npos);
    }
}

// A folder or symlink with a batch-like name, and files not named like batches, are neither sent
// nor removed, and the link's target stays unchanged.
TEST(TelemetryExport, ForeignEntriesInTheBufferAreLeftAlone) {
    Pipeline p;
    p.collector.on("POST", "/v1/logs", answer(200));
    const std::string name = "00000000000000000001.logs.json.gz";
    fs::create_directories(p.buffer() / name);  // a folder named like a batch
    p.dir.write("elsewhere.txt", "secret");
    fs::create_symlink(p.dir / "elsewhere.txt", p.buffer() / "00000000000000000002.logs.json.gz");
    p.dir.write("telemetry/notes.txt", "mine");
    p.log("one");
    p.processor().step(true);
    EXPECT_EQ(p.collector.count(), 1u);
    EXPECT_TRUE(fs::is_directory(p.buffer() / name));
    EXPECT_TRUE(fs::is_symlink(p.buffer() / "00000000000000000002.logs.json.gz"));
    EXPECT_EQ(p.dir.read("elsewhere.txt"), "secret");
    EXPECT_EQ(p.dir.read("telemetry/notes.txt"), "mine");
}

// At start-up the temporary file of an unfinished store is removed, and a batch that is not valid
// gzip is dropped instead of holding up later batches.
TEST(TelemetryExport, WhatACrashLeftInTheBufferDoesNotHoldUpLaterBatches) {
    TempDir dir;
    const fs::path buffer = dir / "telemetry";
    // A batch file that is not gzip, and the temporary file of a store that never finished.
    dir.write("telemetry/00000000000000000001.logs.json.gz", "\x1f\x8b garbage");
    // Named like a store's temporary file: a leading dot and a .tmp suffix around a batch name.
    const std::string partial = ".00000000000000000002.logs.json.gz.0123456789ab.tmp";
    dir.write("telemetry/" + partial, "\x1f\x8b");

    FakeService collector;
    collector.on("POST", "/v1/logs", answer(200));
    FakeClock clock;
    TelemetryOptions o;
    o.clock = &clock;
    o.worker = false;
    Telemetry t("quorvane-mac", "1", settings(collector.url()), buffer, nullptr, o);
    EXPECT_FALSE(fs::exists(buffer / partial));
    t.log("after the crash", Level::info, {});
    t.processor().step(true);
    EXPECT_EQ(bodies(collector), std::vector<std::string>{"after the crash"});
    EXPECT_EQ(regularFiles(buffer), 0u);
}

// The queue holds 2048 records. Further log calls are counted as dropped and return at once, and
// the first 2048 are the ones kept, so the last body sent is "r2047".
TEST(TelemetryExport, FullQueueDropsInsteadOfBlocking) {
    Pipeline p;
    p.collector.on("POST", "/v1/logs", answer(200));
    // No worker runs: a log call that waited for room would never return.
    for (int i = 0; i < 2048 + 5; ++i) p.log(numbered(i));
    EXPECT_EQ(p.processor().queued(), 2048u);
    EXPECT_EQ(p.processor().dropped(), 5u);
    p.processor().step(true);
    const auto all = bodies(p.collector);
    ASSERT_EQ(all.size(), 2048u);
    EXPECT_EQ(all.back(), "r2047");
}

// With default options the worker thread sends by itself and flushNow reports success. flushLimit
// bounds how long flushNow waits, so a hanging collector makes it return false well within 5 s,
// with the batch already stored.
TEST(TelemetryExport, WorkerSendsOnItsOwnAndFlushIsBounded) {
    TempDir dir;
    FakeService collector;
    collector.on("POST", "/v1/logs", answer(200));
    {
        Telemetry t("quorvane-mac", "1", settings(collector.url()), dir / "telemetry");
        t.log("from the worker", Level::info, {});
        EXPECT_TRUE(t.flushNow());
        ASSERT_EQ(collector.count(), 1u);
        EXPECT_EQ(bodies(collector), std::vector<std::string>{"from the worker"});
    }

    // A collector that hangs: flush gives up at its limit; the batch is already on disk.
    FakeService hanging;
    Reply slow = answer(200);
    slow.delay = 60s;
    hanging.on("POST", "/v1/logs", slow);
    TelemetryOptions o;
    o.flushLimit = 200ms;
    Telemetry t("quorvane-mac", "1", settings(hanging.url()), dir / "hang", nullptr, o);
    t.log("stuck", Level::info, {});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.flushNow());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // The request did reach the hanging collector, even though the flush gave up.
    ASSERT_TRUE(hanging.waitFor(1));
    EXPECT_EQ(regularFiles(dir / "hang"), 1u);

    // Without a buffer folder a batch goes straight out; a flush still keeps to its limit.
    dir.write("not-a-folder", "");
    o.requestTimeout = 60s;
    Telemetry unbuffered("quorvane-mac", "1", settings(hanging.url()), dir / "not-a-folder" / "t",
                         nullptr, o);
    unbuffered.log("no buffer", Level::info, {});
    const auto flushed = std::chrono::steady_clock::now();
    unbuffered.flushNow();
    EXPECT_LT(std::chrono::steady_clock::now() - flushed, 5s);

    // The worker is now stuck in that send. What is logged meanwhile is still on disk once a
    // flush returns, since the process may exit right after it.
    t.log("while stuck", Level::info, {});
    EXPECT_FALSE(t.flushNow());
    // Two files are stored now: the batch still in flight and the one logged while stuck.
    EXPECT_EQ(regularFiles(dir / "hang"), 2u);
}

// Four threads log 300 records each while the main thread flushes several times. Afterwards every
// record has arrived exactly once, each thread's records in order, none dropped and the buffer
// empty.
TEST(TelemetryExport, LogFromManyThreadsWhileFlushingLosesAndRepeatsNothing) {
    TempDir dir;
    FakeService collector;
    collector.on("POST", "/v1/logs", answer(200));
    Telemetry t("quorvane-mac", "1", settings(collector.url()), dir / "telemetry");
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> loggers;
    for (int n = 0; n < kThreads; ++n)
        loggers.emplace_back([&t, n] {
            for (int i = 0; i < kEach; ++i)
                t.log(std::to_string(n) + ":" + std::to_string(i), Level::info, {});
        });
    for (int i = 0; i < 5; ++i) t.flushNow();
    for (auto& l : loggers) l.join();
    ASSERT_TRUE(t.flushNow());

    // Every record once, and each thread's records in the order it logged them.
    std::map<int, int> next;
    for (const auto& body : bodies(collector)) {
        const auto colon = body.find(':');
        const int n = std::stoi(body.substr(0, colon)), i = std::stoi(body.substr(colon + 1));
        // next[n] is the index expected next from thread n, so any gap, repeat or swap fails here.
        ASSERT_EQ(i, next[n]++) << body;
    }
    for (int n = 0; n < kThreads; ++n) EXPECT_EQ(next[n], kEach) << n;
    EXPECT_EQ(t.processor().dropped(), 0u);
    EXPECT_EQ(regularFiles(dir / "telemetry"), 0u);
}

// start() sets process-wide state, so it runs in a child process of its own.
TEST(TelemetryStartDeathTest, StartsOnceAndFeedsTheLog) {
    // The threadsafe style re-runs the test binary for the child, because FakeService and the
    // worker start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, an earlier Telemetry stores two undeliverable batches. start() refuses missing
    // settings and an unusable endpoint, and later calls return the first instance. The flush then
    // sends the stored batches, a "telemetry: started" record whose held attribute is "2", and the
    // warning logged through Places.
    EXPECT_EXIT(
        {
            TempDir dir;
            FakeService collector;
            collector.on("POST", "/v1/logs", answer(200));
            Places places{dir.path()};
            auto check = [](bool ok, int code) {
                // Ends the child at once with a distinct code per check, so a failure shows which
                // check broke.
                if (!ok) std::_Exit(code);
            };
            {
                // What an earlier run could not deliver.
                FakeService away;
                away.stop();
                TelemetryOptions o;
                o.worker = false;
                Telemetry earlier("quorvane-mac", "0", settings(away.url()), places.telemetry(),
                                  nullptr, o);
                earlier.log("old 1", Level::info, {});
                earlier.processor().step(true);
                earlier.log("old 2", Level::info, {});
                earlier.processor().step(true);
            }
            check(Telemetry::shared() == nullptr, 2);
            check(!Telemetry::start("quorvane-mac", "1", std::nullopt, places.telemetry(), &places),
                  3);
            check(!Telemetry::start("quorvane-mac", "1", settings("ftp://x"), places.telemetry(),
                                    &places),
                  4);
            Telemetry::flush();  // nothing runs: nothing happens

            const auto t = Telemetry::start("quorvane-mac", "1", settings(collector.url()),
                                            places.telemetry(), &places);
            check(t && Telemetry::shared() == t, 5);
            const auto again = Telemetry::start("quorvane-mac-lock", "2", settings("https://other"),
                                                places.telemetry(), &places);
            check(again == t, 6);
            places.log("hello", Level::warning, {{"step", "x"}});
            Telemetry::flush();
            check(bodies(collector) ==
                      std::vector<std::string>{"old 1", "old 2", "telemetry: started", "hello"},
                  7);
            const Json recs = records(collector.last());
            check(recs[0]["attributes"] ==
                      Json::parse(R"([{"key":"held","value":{"stringValue":"2"}}])"),
                  8);
            check(recs[1]["severityNumber"] == 13, 9);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// held counts regular files in the folder and its subfolders, hidden ones included, but not
// symlinks; a missing folder counts 0.
TEST(TelemetryStart, HeldCountsRegularFilesBelowTheFolder) {
    TempDir dir;
    EXPECT_EQ(Telemetry::held(dir / "absent"), 0u);
    dir.write("t/a", "1");
    dir.write("t/.hidden", "1");
    dir.write("t/sub/b", "1");
    fs::create_symlink(dir / "t" / "a", dir / "t" / "link");
    EXPECT_EQ(Telemetry::held(dir / "t"), 3u);
}
