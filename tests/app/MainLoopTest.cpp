/*
 * Drives AppState's periodic tick against a loopback fake service, a fake clock and captured logs,
 * and checks each job a tick does: closed-app notices, collecting printed PDFs, uploading the
 * outbox in name order with a ten-second retry, following reading jobs, five-minute check-ins,
 * installed-app reports and the homework-window sign-in. LoopFixture builds the state in start(),
 * after which tick() runs one tick and drains the background work, so each assertion sees that
 * tick's requests finished. Time only moves through advance() on the fake clock, so every timing
 * rule is checked at exact second counts rather than by sleeping. StudentLinkTable reuses the
 * fixture for a table of sign-in answers.
 */
#include <gtest/gtest.h>

#include <QThreadPool>
#include <fstream>

#include "app/state/AppState.hpp"
#include "tests/fakes/Bundles.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::app {
namespace {

using test::AppWorld;
using test::Reply;
namespace fs = std::filesystem;

// A paired app on a loopback service whose check-in answers 200.
struct LoopFixture : testing::Test {
    // The fake environment: clock, notifier and folders; pair() gives the app a saved device
    // record that points at the given service URL.
    AppWorld world;
    test::FakeService service;
    test::LogCapture logs;
    // Raised by each CountingPanel the app makes, so tests can compare panels opened with prints
    // collected or sent.
    int panelOpened = 0;
    std::unique_ptr<AppState> state;

    // The check-in route is set here, after any routes the test set earlier, so a test that wants
    // another check-in answer sets it after start(), as the 401 and 503 tests do; a later on() for
    // the same route is the one that answers.
    void start(bool paired = true) {
        if (paired) world.pair(service.url());
        service.on("POST", "/api/device/checkin", test::json(200, R"({"ok":true})"));
        state = std::make_unique<AppState>(world.env());
        // Replaces the real print panel so that no window opens and each panel the app asks for
        // only raises panelOpened.
        state->makePrintPanel = [this](AppState&) {
            return std::make_unique<test::CountingPanel>(panelOpened);
        };
        // Lets any work the constructor started finish before the first tick is counted.
        test::drain();
    }
    // The overlapping-uploads test calls state->tick() without this drain on purpose, so that
    // ticks can start while an upload is still out.
    void tick() {
        state->tick();
        test::drain();
    }
    // Writes straight into the outbox, skipping collection from the printed folder, so upload
    // tests start from files already queued.
    fs::path outbox(const std::string& name, const std::string& bytes) {
        fs::create_directories(state->places().outbox());
        auto file = state->places().outbox() / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    // The contents of the PDFs uploaded so far, in order.
    std::vector<std::string> uploaded() const {
        // Only the first part of each multipart upload is read; a request with no parts is left
        // out rather than counted as empty.
        std::vector<std::string> out;
        for (const auto& r : service.requests("POST", "/api/print"))
            if (!r.parts.empty()) out.push_back(r.parts[0].content);
        return out;
    }
    // Moves the fake clock only; no real time passes, so the 2-, 3-, 10- and 300-second rules
    // below are hit exactly.
    void advance(int seconds) { world.clock->advance(std::chrono::seconds{seconds}); }
};

// Each step rewrites or removes the closed-app record, ticks once and checks only the
// notifications that tick added. The same record twice gives one notice; a missing file, bad JSON
// or a non-text "at" give none. A record without "app" still uses up its "at", so the Chess record
// with that same 10:05 time gives nothing, an empty "at" gives nothing, and only the new 10:06
// time notifies. start(false) shows this needs no device.
TEST_F(LoopFixture, ClosedAppNoticeOncePerRecordAndNeverWithoutAnApp) {
    start(false);
    auto closed = world.env().system.closedFile();
    fs::create_directories(closed.parent_path());
    struct Step {
        const char* file;  // nullptr: remove it
        std::vector<std::string> titles;  // notifications this tick adds
    };
    const std::vector<Step> steps = {
        {R"({"app":"Game","at":"2026-12-16T10:00:00Z"})", {"Game waits for homework"}},
        {R"({"app":"Game","at":"2026-12-16T10:00:00Z"})", {}},  // told already
        {nullptr, {}},
        {"not json", {}},
        {R"({"app":"Game","at":5})", {}},  // not all texts
        {R"({"at":"2026-12-16T10:05:00Z"})", {}},  // no app: its "at" is taken all the same
        {R"({"app":"Chess","at":"2026-12-16T10:05:00Z"})", {}},
        {R"({"app":"Chess","at":""})", {}},
        {R"({"app":"Chess","at":"2026-12-16T10:06:00Z"})", {"Chess waits for homework"}},
    };
    // Notifications expected so far, which is also the index where this step's new ones begin in
    // notes().
    std::size_t told = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].file)
            std::ofstream(closed, std::ios::trunc) << steps[i].file;
        else
            fs::remove(closed);
        tick();
        auto notes = world.notifier->notes();
        ASSERT_EQ(notes.size(), told + steps[i].titles.size()) << "step " << i;
        for (const auto& title : steps[i].titles) {
            EXPECT_EQ(notes[told].title, title);
            EXPECT_EQ(notes[told].body,
                      "It opens when tonight\u2019s homework is done. Your homework is in "
                      "Quorvane.");
            ++told;
        }
    }
}

// The first tick only records each file's size; two seconds later the sizes are unchanged, so both
// count as settled and move on. Without a device they stop at sending and nothing is uploaded.
TEST_F(LoopFixture, CollectsSettledPrintsWithoutADeviceAndOpensThePanelForEach) {
    start(false);
    fs::create_directories(state->places().printed());
    for (auto name : {"a.pdf", "b.pdf"})
        std::ofstream(state->places().printed() / name) << "%PDF-" << name;
    tick();  // sizes seen
    advance(2);
    tick();  // settled: both move
    int collected = 0;
    for (const auto& r : logs.records())
        if (r.message.rfind("print: collected ", 0) == 0) ++collected;
    EXPECT_EQ(collected, 2);
    EXPECT_EQ(panelOpened, 2);
    ASSERT_EQ(state->prints.all.size(), 2u);
    EXPECT_EQ(state->prints.all[0].step, PrintStep::sending);
    EXPECT_EQ(service.requests("POST", "/api/print").size(), 0u);  // no device: they wait
}

// state->tick() is called without drain() here, so the checks right after it prove the file steps
// ran inside the tick itself.
TEST_F(LoopFixture, TheFileStepsAreDoneWhenTheTickReturns) {
    // Without a device a tick has only its file steps, and they hand nothing to another thread.
    start(false);
    auto closed = world.env().system.closedFile();
    fs::create_directories(closed.parent_path());
    std::ofstream(closed) << R"({"app":"Game","at":"2026-12-16T10:00:00Z"})";
    fs::create_directories(state->places().printed());
    std::ofstream(state->places().printed() / "a.pdf") << "%PDF-a";
    state->tick();
    EXPECT_EQ(world.notifier->notes().size(), 1u);
    advance(2);
    state->tick();
    EXPECT_EQ(state->prints.all.size(), 1u);
    EXPECT_EQ(panelOpened, 1);
    // No pool thread is busy, which shows the tick handed nothing to another thread.
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
}

// The print route answers in order: A accepted, B refused with 500, then B and C accepted. Files
// are written out of order, and the expected uploads show that name order decides. On the first
// tick A is sent, B is refused, and C is not tried that tick, so only two prints exist; B stays in
// the outbox as waiting.
TEST_F(LoopFixture, UploadsInNameOrderAndRetriesARefusedPrintTenSecondsLater) {
    service.on("POST", "/api/print",
               std::vector<Reply>{test::json(200, R"({"id":1,"title":"A","reading":false})"),
                                  test::json(500, "down"),
                                  test::json(200, R"({"id":2,"title":"B","reading":false})"),
                                  test::json(200, R"({"id":3,"title":"C","reading":false})")});
    start();
    outbox("20261216-100002-000-c.pdf", "C");
    outbox("20261216-100000-000-a.pdf", "A");
    outbox("20261216-100001-000-b.pdf", "B");

    tick();
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(state->prints.all.size(), 2u);
    EXPECT_EQ(state->prints.all[0].step, PrintStep::ready);
    EXPECT_EQ(state->prints.all[1].step, PrintStep::waiting);
    EXPECT_FALSE(fs::exists(state->places().outbox() / "20261216-100000-000-a.pdf"));
    EXPECT_TRUE(fs::exists(state->places().outbox() / "20261216-100001-000-b.pdf"));
    auto failed = logs.find("print: send failed, will retry: The server answered 500: down");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::warning);

    // Nine seconds after the refusal nothing is retried; at ten seconds B goes again and C follows
    // in the same tick.
    advance(9);
    tick();
    EXPECT_EQ(uploaded().size(), 2u);  // still waiting
    advance(1);
    tick();
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"A", "B", "B", "C"}));
    EXPECT_TRUE(state->places().outbox().empty() || fs::is_empty(state->places().outbox()));
    auto sent = logs.find("print: sent 20261216-100002-000-c.pdf as assignment 3");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields.at("step"), "print");
    EXPECT_EQ(sent[0].fields.at("seconds"), "0");
    // Four panels match the four upload requests, the refused one included.
    EXPECT_EQ(panelOpened, 4);
}

// Each upload takes 150 ms while ticks come every 20 ms with the clock moved 11 seconds, past the
// retry wait, so new ticks keep starting while uploads are out; each file must still be sent
// exactly once and in name order.
TEST_F(LoopFixture, OverlappingTicksUploadEachPrintOnce) {
    Reply slow = test::json(200, R"({"id":9,"title":"","reading":false})",
                            std::chrono::milliseconds{150});
    service.on("POST", "/api/print", slow);
    start();
    for (auto name : {"1.pdf", "2.pdf", "3.pdf"}) outbox(name, name);
    for (int i = 0; i < 20; ++i) {
        state->tick();
        advance(11);
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    test::drain();
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"1.pdf", "2.pdf", "3.pdf"}));
}

// Upload 7 comes back as still being read, so the print is followed with GET requests: once on the
// next tick, not again within three seconds, and at three seconds the 404 marks it failed, with
// "seconds" logged as 3.
TEST_F(LoopFixture, FollowsReadingJobsAndFailsOneTheServiceNoLongerKnows) {
    service.on("POST", "/api/print", test::json(200, R"({"id":7,"title":"Maths","reading":true})"));
    service.on("GET", "/api/print/7",
               std::vector<Reply>{test::json(200, R"({"reading":true,"title":"Maths"})"), test::json(404, "")});
    start();
    outbox("a.pdf", "A");
    tick();  // uploaded; reading
    ASSERT_EQ(state->prints.all.size(), 1u);
    EXPECT_EQ(state->prints.all[0].step, PrintStep::reading);
    tick();  // first follow: still reading
    EXPECT_EQ(service.requests("GET", "/api/print/7").size(), 1u);
    tick();  // within 3 seconds: no follow
    EXPECT_EQ(service.requests("GET", "/api/print/7").size(), 1u);
    advance(3);
    tick();
    EXPECT_EQ(service.requests("GET", "/api/print/7").size(), 2u);
    EXPECT_EQ(state->prints.all[0].step, PrintStep::failed);
    auto line = logs.find("print: assignment 7 couldn't be read");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].level, Level::warning);
    EXPECT_EQ(line[0].fields.at("seconds"), "3");
}

// Uploads also get 401 so no route answers with success; the check-in route is replaced after
// start(), so the first tick's check-in is refused.
TEST_F(LoopFixture, CheckInRefusedTurnsTheAppBackToTheLinkScreenOnce) {
    int reopened = 0;
    service.on("POST", "/api/print", test::json(401, ""));
    start();
    service.on("POST", "/api/device/checkin", test::json(401, ""));
    state->reopenSetup = [&] { ++reopened; };
    auto deviceFile = state->places().deviceFile();

    tick();
    EXPECT_FALSE(state->device);
    EXPECT_EQ(state->status, "Not linked");
    EXPECT_EQ(state->notice, "This Mac isn\u2019t linked any more. Link it again to add it back.");
    EXPECT_EQ(state->phase, AppState::Phase::link);
    EXPECT_EQ(reopened, 1);
    ASSERT_EQ(world.notifier->notes().size(), 1u);
    EXPECT_EQ(world.notifier->notes()[0],
              (test::RecordingNotifier::Note{"This Mac isn\u2019t linked any more",
                                             "Open Quorvane and set it up again."}));
    auto line = logs.find("this Mac isn't linked any more");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].level, Level::error);
    EXPECT_EQ(line[0].fields.at("step"), "checkin");
    // The device is dropped in memory, but the record file on disk is kept.
    EXPECT_TRUE(fs::exists(deviceFile));

    // A second refusal must not notify again or reopen setup a second time.
    state->unlinked();  // a late second refusal
    EXPECT_EQ(world.notifier->notes().size(), 1u);
    EXPECT_EQ(reopened, 1);
    advance(400);
    tick();  // no device: the service is not asked again
    // Four hundred seconds passes a five-minute check-in, yet without a device no check-in is
    // sent.
    EXPECT_EQ(service.requests("POST", "/api/device/checkin").size(), 1u);
}

// The first tick checks in at once; at 299 seconds nothing is sent, at 300 the second goes out,
// and checkAgainNow() makes the next tick send a third without waiting.
TEST_F(LoopFixture, ChecksInEveryFiveMinutesOrAtOnceWhenAskedAgain) {
    start();
    tick();
    EXPECT_EQ(service.requests("POST", "/api/device/checkin").size(), 1u);
    auto body = Json::parse(service.last().body);
    EXPECT_EQ(body, Json::parse(R"({"app":{"version":"dev","build":0,"platform":"mac"}})"));
    advance(299);
    tick();
    EXPECT_EQ(service.requests("POST", "/api/device/checkin").size(), 1u);
    advance(1);
    tick();
    EXPECT_EQ(service.requests("POST", "/api/device/checkin").size(), 2u);
    state->checkAgainNow();
    test::drain();
    tick();
    EXPECT_EQ(service.requests("POST", "/api/device/checkin").size(), 3u);

    // A 503 check-in is logged as a warning and, unlike a 401, keeps the device.
    service.on("POST", "/api/device/checkin", test::json(503, "later"));
    advance(300);
    tick();
    auto failed = logs.find("check-in failed: The server answered 503: later");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::warning);
    EXPECT_TRUE(state->device);
}

// The apps route fails once and then succeeds. The failed report is sent again after 300 seconds
// even though the list did not change; after a success the same list is not sent again. Check-ins
// at 0, 300 and 600 seconds make the three.
TEST_F(LoopFixture, InstalledAppsSentWhenChangedAndAgainAfterAFailure) {
    service.on("POST", "/api/device/apps", std::vector<Reply>{test::json(500, ""), test::json(200, R"({"ok":true})")});
    start();
    test::makeApp(world.dir / "home" / "Applications" / "Chess.app", "org.chess", "Chess");
    tick();
    EXPECT_EQ(service.requests("POST", "/api/device/apps").size(), 1u);
    EXPECT_EQ(logs.find("apps: couldn't send the installed apps").size(), 1u);
    advance(300);
    tick();
    ASSERT_EQ(service.requests("POST", "/api/device/apps").size(), 2u);
    EXPECT_EQ(Json::parse(service.requests("POST", "/api/device/apps").back().body),
              Json::parse(R"({"apps":[{"id":"org.chess","name":"Chess"}]})"));
    auto sent = logs.find("apps: installed apps sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields.at("apps"), "1");
    advance(300);
    tick();  // unchanged: not sent again
    EXPECT_EQ(service.requests("POST", "/api/device/apps").size(), 2u);
    EXPECT_EQ(service.requests("POST", "/api/device/checkin").size(), 3u);
}

// urlOrText is compared with the result's url for signedIn and with its text otherwise; a null
// logLine skips the log check.
struct LinkCase {
    const char* name;
    bool paired;
    std::string child;
    Reply reply;
    AppState::StudentLinkResult::Kind kind;
    std::string urlOrText;
    const char* logLine;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class StudentLinkTable : public LoopFixture, public testing::WithParamInterface<LinkCase> {};

// The table's own pair() call sets the child, so start(false) is used to avoid pairing a second
// time. With no device or no child, no request may reach the service.
TEST_P(StudentLinkTable, AnswersTheHomeworkWindow) {
    const auto& c = GetParam();
    if (c.paired) world.pair(service.url(), c.child);
    service.on("POST", "/api/device/student-link", c.reply);
    start(false);
    std::optional<AppState::StudentLinkResult> result;
    state->studentLink([&](AppState::StudentLinkResult r) { result = r; });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->kind, c.kind);
    EXPECT_EQ(c.kind == AppState::StudentLinkResult::Kind::signedIn ? result->url : result->text,
              c.urlOrText);
    if (c.logLine) {
        EXPECT_EQ(logs.find(c.logLine).size(), 1u);
    }
    if (!c.paired || c.child.empty()) {
        EXPECT_EQ(service.requests("POST", "/api/device/student-link").size(), 0u);
    }
}

using K = AppState::StudentLinkResult::Kind;
// The name generator reuses each case's name, so every case must have a distinct name that is a
// valid test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, StudentLinkTable,
    testing::Values(
        LinkCase{"noDevice", false, "", test::json(200), K::failed,
                 "This Mac isn\u2019t set up yet. Choose Set up again in the menu bar.", nullptr},
        LinkCase{"noChild", true, "", test::json(200), K::unassigned, "", nullptr},
        LinkCase{"ok", true, "Sam", test::json(200, R"({"url":"https://web.example/hq?t=1","expires_in":60})"),
                 K::signedIn, "https://web.example/hq?t=1", "homework window: signed in"},
        LinkCase{"notAUrl", true, "Sam", test::json(200, R"({"url":"::","expires_in":60})"), K::failed,
                 "The server sent something unreadable. Try again.", nullptr},
        LinkCase{"nobody", true, "Sam", test::json(409, ""), K::unassigned, "",
                 "homework window: nobody assigned"},
        LinkCase{"refused", true, "Sam", test::json(401, ""), K::failed,
                 "This Mac isn\u2019t linked any more. Choose Set up again in the menu bar.",
                 "homework window: key refused"},
        LinkCase{"down", true, "Sam", test::json(500, "oops"), K::failed,
                 "Couldn\u2019t reach Quorvane. Check the internet connection and try again.",
                 "homework window: sign-in failed"},
        LinkCase{"unreadable", true, "Sam", test::json(200, "<html>"), K::failed,
                 "Couldn\u2019t reach Quorvane. Check the internet connection and try again.",
                 "homework window: sign-in failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::app
