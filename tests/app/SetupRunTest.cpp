/*
 * Runs the app's setup checklist against the fixture's fake installer and fake service. Each test
 * links a record with finishSetup and waits for the background run to stop. It then checks the
 * rows in steps, the installer's calls, the log records with their fields, and the texts shown.
 * The checklist runs off the test thread, so every check first polls with waitUntil. Tests that
 * hold the installer's admin step also drain the global thread pool and the event queue, so a late
 * result from an abandoned run would land before the assertions.
 */
#include <gtest/gtest.h>

#include "tests/app/SetupFixture.hpp"

namespace qv::test {
namespace {

using app::AppState;
using State = AppState::Step::State;

// Only the child, the NextDNS profile and the filter kind vary between tests. The service, token,
// Mac name and web address are fixed, so two records compare equal exactly when those three match.
Device linked(const std::string& child, std::optional<std::string> profile,
              std::optional<std::string> filter) {
    return Device{"https://api.example", "tok-1", child, "Sam\u2019s Mac", std::move(profile),
                  "https://web.example", std::move(filter)};
}

class SetupRun : public SetupTest {
protected:
    // A failing ASSERT inside this helper returns only from the helper, and the calling test goes
    // on. Later checks then meet a run that may still be busy.
    void finishSetup(const Device& d) {
        state->finishSetup(d);
        ASSERT_TRUE(waitUntil([&] { return !state->setupRunning(); }));
    }
};

// Three filter kinds give three checklists. "local" installs the printer, the admin step and the
// login agent. "other" with a profile adds a download row first. No filter and no profile still
// runs the admin step, but it is told nothing to install.
TEST_F(SetupRun, TheChecklistByFilterKind) {
    // rows are the expected name and detail of each step, in order. calls are the installer's call
    // names. admin holds the expected arguments of the single admin call. filterField is the
    // "filter" field of the "setup: linked" log line.
    struct Case {
        Device device;
        std::vector<std::pair<std::string, std::string>> rows;
        std::vector<std::string> calls;
        FakeSetupInstaller::Admin admin;
        std::string filterField;
    };
    const std::string login = "Starts at login", loginDetail = "In the menu bar, next to the clock";
    const std::string printer = "Quorvane printer",
                      printerDetail = "Ready in every app\u2019s print dialog";
    std::vector<Case> cases{
        {linked("Mia", "abc", "local"),
         {{printer, printerDetail},
          {"Printer, filter and browsers",
           "Printer added, the filter runs on this Mac, browsers can\u2019t look past it"},
          {login, loginDetail}},
         {"printer", "admin", "agent"},
         {std::nullopt, std::nullopt, linked("Mia", "abc", "local")},
         "local"},
        {linked("Mia", "abc", "other"),
         {{printer, printerDetail},
          {"Downloading NextDNS", "NextDNS\u2019s own client"},
          {"Printer, NextDNS and browsers",
           "Printer added, NextDNS profile abc, browsers can't look past the lock"},
          {login, loginDetail}},
         {"printer", "download", "admin", "agent"},
         {"/tmp/nextdns-unpacked/nextdns", "abc", std::nullopt},
         "other"},
        {linked("Mia", std::nullopt, std::nullopt),
         {{printer, printerDetail},
          {"Printer, NextDNS and browsers", "Printer added; NextDNS skipped: no profile for him yet"},
          {login, loginDetail}},
         {"printer", "admin", "agent"},
         {std::nullopt, std::nullopt, std::nullopt},
         "nextdns"},
    };
    // The installer is replaced before make(), because make() hands the current pointer to the new
    // state. That way calls() and admins() count only this case's run.
    for (const auto& c : cases) {
        installer = std::make_shared<FakeSetupInstaller>();
        logs->clear();
        make();
        finishSetup(c.device);
        auto& s = *state;
        std::vector<std::pair<std::string, std::string>> rows;
        // Every row must end done. A row left running or failed would mean the checklist stopped
        // early.
        for (const auto& step : s.steps) {
            EXPECT_EQ(step.state, State::done);
            rows.emplace_back(step.name, step.detail);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(installer->calls(), c.calls);
        // A single admin call per run, whatever the filter kind. For the downloaded program, admin
        // receives the unpacked path and profile "abc", and no local record.
        ASSERT_EQ(installer->admins().size(), 1u);
        EXPECT_EQ(installer->admins()[0].nextdns, c.admin.nextdns);
        EXPECT_EQ(installer->admins()[0].profile, c.admin.profile);
        EXPECT_EQ(installer->admins()[0].local, c.admin.local);
        auto linkedLine = record("setup: linked");
        ASSERT_TRUE(linkedLine);
        EXPECT_EQ(linkedLine->fields,
                  (Fields{{"step", "link"}, {"filter", c.filterField}, {"assigned", "yes"}}));
        // Each checklist row also writes its own "setup: <name>" line, whose only field is the
        // step name.
        for (const auto& [name, detail] : c.rows)
            EXPECT_EQ(record("setup: " + name)->fields, (Fields{{"step", name}}));
        EXPECT_TRUE(s.finished);
        EXPECT_FALSE(s.error);
        EXPECT_EQ(s.phase, AppState::Phase::finishing);
        EXPECT_EQ(s.device, c.device);
    }
    // The login agent: the installed app's program, not loaded, no log.
    ASSERT_EQ(installer->agents().size(), 1u);
    // installer was replaced on each pass, so this agent comes from the last case's run. The
    // single-agent check therefore covers one run, not three.
    auto agent = installer->agents()[0];
    EXPECT_EQ(agent.label, "com.quorvane.app");
    // The agent points at the copy under sys/Applications, not at the bundle the test runs from.
    EXPECT_EQ(agent.program, (std::vector<std::string>{
                                 (world.dir / "sys/Applications/Quorvane.app/Contents/MacOS/Quorvane")
                                     .string()}));
    // All three must be unset: no working folder, no keep-alive and no log file for the login
    // agent.
    EXPECT_FALSE(agent.workingDirectory);
    EXPECT_FALSE(agent.keepAlive);
    EXPECT_FALSE(agent.log);
}

// Both runs reuse one state. The second, with an empty child name, must swap every text to the
// unassigned form and log assigned "no".
TEST_F(SetupRun, TheFinishedTextsByChild) {
    auto& s = make();
    finishSetup(linked("Mia", std::nullopt, "local"));
    EXPECT_EQ(s.title, "All set. This is Mia\u2019s Mac.");
    EXPECT_EQ(s.lede,
              "Print anything to \u201cQuorvane\u201d and it goes straight into Mia\u2019s inbox.");
    EXPECT_EQ(s.status, "Mia\u2019s Mac");
    EXPECT_FALSE(s.unassigned);
    // recordInstalled was called once for the first finished run. The second run is not counted
    // here.
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(record("setup: finished")->fields, (Fields{{"step", "setup"}, {"assigned", "yes"}}));

    // Cleared so record() finds the second run's "setup: finished" line, not the first's.
    logs->clear();
    finishSetup(linked("", std::nullopt, "local"));
    EXPECT_EQ(s.title, "Ready. Pick who uses this Mac.");
    EXPECT_EQ(s.lede, "Choose who uses it on the parent page to turn on the lock. Anything printed "
                      "here waits until then.");
    EXPECT_EQ(s.status, "Not assigned to anyone yet");
    EXPECT_TRUE(s.unassigned);
    EXPECT_EQ(record("setup: finished")->fields, (Fields{{"step", "setup"}, {"assigned", "no"}}));
}

// A printer failure leaves a single failed row with an empty detail. The error message is prefixed
// with "Setup stopped: " and logged at error level with the row's name. Neither the admin step nor
// recordInstalled is reached.
TEST_F(SetupRun, AFailingPrinterStepStopsSetupWithItsRow) {
    installer->failAt("printer", "The printer didn\u2019t start.");
    auto& s = make();
    finishSetup(linked("Mia", "abc", std::nullopt));
    ASSERT_EQ(s.steps.size(), 1u);
    EXPECT_EQ(s.steps[0].name, "Quorvane printer");
    EXPECT_EQ(s.steps[0].state, State::failed);
    EXPECT_EQ(s.steps[0].detail, "");
    EXPECT_EQ(s.error, "Setup stopped: The printer didn\u2019t start.");
    EXPECT_FALSE(s.finished);
    EXPECT_EQ(s.phase, AppState::Phase::finishing);
    auto failed = record("setup failed: The printer didn\u2019t start.");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, Level::error);
    EXPECT_EQ(failed->fields, (Fields{{"step", "Quorvane printer"}}));
    EXPECT_EQ(installer->calls(), (std::vector<std::string>{"printer"}));  // no prompt
    EXPECT_EQ(recorded, 0);

    // "Try again" with the record runs the whole checklist from the printer step.
    installer->failAt("", "");
    // The test relies on failAt with an empty step and message to let every step pass. The profile
    // "abc" with no filter kind takes the download path, so the calls read printer, printer,
    // download, admin, agent. The first printer call stays in the log, and the retry starts over
    // at the printer.
    s.retry();
    ASSERT_TRUE(waitUntil([&] { return s.finished; }));
    EXPECT_EQ(installer->calls(), (std::vector<std::string>{"printer", "printer", "download",
                                                            "admin", "agent"}));
    EXPECT_FALSE(s.error);
}

// Only the exact group name "admin" marks the account. "administrators" does not count, and
// neither does empty output or a failed tool, even when its output says admin. Setup finishes in
// every case.
TEST_F(SetupRun, TheAdministratorWarningComesFromIdGroups) {
    struct Case {
        bool ok;
        std::string out;
        bool admin;
    } cases[] = {
        {true, "staff everyone admin\n", true},
        {true, "staff admin _lpadmin", true},
        {true, "staff administrators everyone\n", false},
        {true, "", false},
        {false, "admin", false},  // the tool failed
    };
    for (const auto& c : cases) {
        world.tools->on("/usr/bin/id", [c](const std::vector<std::string>& args) {
            EXPECT_EQ(args, (std::vector<std::string>{"-Gn"}));
            return ToolResult{c.ok, c.out};
        });
        logs->clear();
        auto& s = make();
        finishSetup(linked("Mia", std::nullopt, "local"));
        EXPECT_TRUE(s.finished) << c.out;
        EXPECT_EQ(s.adminAccount, c.admin) << c.out;
        EXPECT_EQ(logged("setup: his account is an administrator"), c.admin) << c.out;
    }
}

// While the admin step is held, two retries, a fresh setup screen and a second link must start no
// second run. After the release there is exactly one printer, admin and agent sequence, with three
// rows.
TEST_F(SetupRun, OneChecklistAtATime) {
    installer->holdAdmin();
    auto& s = make();
    auto d = linked("Mia", std::nullopt, "local");
    s.finishSetup(d);
    ASSERT_TRUE(waitUntil([&] { return installer->adminWaiting(); }));
    // "Try again" twice, a new setup screen and a second link: no second prompt, no second
    // printer install.
    s.retry();
    s.retry();
    s.runSetup();
    s.finishSetup(d);
    installer->release();
    ASSERT_TRUE(waitUntil([&] { return s.finished; }));
    // Any second run or late result queued on the pool or event loop would land before the calls
    // are compared.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(installer->calls(), (std::vector<std::string>{"printer", "admin", "agent"}));
    EXPECT_EQ(s.steps.size(), 3u);
}

// Going back to the link screen mid-run empties the rows at once. The held run, once released,
// neither writes rows, an error or a finish, nor goes on to the agent. The pairing endpoint is
// stubbed because the test moves to the link screen.
TEST_F(SetupRun, TheLinkScreenAbandonsARunningChecklist) {
    service.on("POST", "/api/devices/pair",
               json(200, R"({"code":"K7Q2","poll":"p1","link":""})"));
    installer->holdAdmin();
    auto& s = make();
    s.finishSetup(linked("Mia", std::nullopt, "local"));
    ASSERT_TRUE(waitUntil([&] { return installer->adminWaiting(); }));
    s.showLink();  // the service said this Mac isn't linked any more, say
    EXPECT_TRUE(s.steps.empty());
    installer->release();
    ASSERT_TRUE(waitUntil([&] { return !s.setupRunning(); }));
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // The old run writes nothing and goes no further.
    EXPECT_TRUE(s.steps.empty());
    EXPECT_FALSE(s.finished);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.phase, AppState::Phase::link);
    EXPECT_EQ(installer->calls(), (std::vector<std::string>{"printer", "admin"}));

    // A record linked while the old run still worked is set up once it has returned.
    installer->holdAdmin();
    // Leo is linked while Mia's run is still held at the admin step. After the release, the
    // finished title names Leo, so the newer record is the one that gets set up.
    s.finishSetup(linked("Mia", std::nullopt, "local"));
    ASSERT_TRUE(waitUntil([&] { return installer->adminWaiting(); }));
    s.showLink();
    s.finishSetup(linked("Leo", std::nullopt, "local"));
    installer->release();
    ASSERT_TRUE(waitUntil([&] { return s.finished; }));
    EXPECT_EQ(s.title, "All set. This is Leo\u2019s Mac.");
}

// From the installed location, in any of three spellings, installed() holds. finish() then opens
// the homework window once, clears settingUp and sets no error.
TEST_F(SetupRun, FinishGoesToTheHomeworkWindowOrTheInstalledCopy) {
    // Running from /Applications, however the path is written: installed() agrees with finish().
    for (const char* form : {"sys/Applications/Quorvane.app", "sys/Applications/Quorvane.app/",
                             "sys/Applications/Quorvane.app/Contents/.."}) {
        SCOPED_TRACE(form);
        auto env = world.env();
        env.runningBundle = world.dir / form;
        state = std::make_unique<AppState>(env);
        state->device = Device{};
        EXPECT_TRUE(state->installed());
        int homework = 0;
        state->openHomework = [&] { ++homework; };
        // Set so the test can see finish() clear it.
        state->settingUp = true;
        state->finish();
        EXPECT_FALSE(state->settingUp);
        EXPECT_EQ(homework, 1);
        EXPECT_FALSE(state->error);
    }
    // From elsewhere: the installed copy is started, then the app quits.
    auto& s = make();
    s.settingUp = true;
    s.finish();
    ASSERT_TRUE(waitUntil([&] { return s.error.has_value(); }));  // not installed yet
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(*s.error,
              "Couldn\u2019t open Quorvane in the Applications folder. Try again to install it "
              "there.");

    // Once the executable exists, finish() opens the app bundle folder, not the executable, and
    // quits once. settingUp stays true on this path.
    world.dir.write("sys/Applications/Quorvane.app/Contents/MacOS/Quorvane", "#!/bin/sh\n");
    s.error.reset();
    s.finish();
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{world.dir /
                                                          "sys/Applications/Quorvane.app"}));
    EXPECT_TRUE(s.settingUp);

    // A copy that does not start: no quitting.
    s.openApp = [](const std::filesystem::path&) { return false; };
    s.finish();
    ASSERT_TRUE(waitUntil([&] { return s.error.has_value(); }));
    EXPECT_EQ(quits, 1);
}

// With no linked record, retry clears the error and starts pairing again, up to the wait for the
// first poll. The installer is never called.
TEST_F(SetupRun, RetryWithoutARecordStartsSetupOver) {
    service.on("POST", "/api/devices/pair",
               json(200, R"({"code":"K7Q2","poll":"p1","link":""})"));
    auto& s = make();
    s.error = "Couldn\u2019t reach Quorvane: x";
    s.retry();
    ASSERT_TRUE(waitsForPoll());
    EXPECT_TRUE(logged("setup: started"));
    EXPECT_FALSE(s.error);
    EXPECT_TRUE(installer->calls().empty());
}

}  // namespace
}  // namespace qv::test
