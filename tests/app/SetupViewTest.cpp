/*
 * Tests the setup screen in two ways: setupParts is checked as a pure choice of visible parts from
 * an AppState, and a SetupView is driven through clicks and keys. The view's seams record sign-in
 * sessions, cancels and shares. The view follows the state: tests change its fields, call publish,
 * then read back visible texts and button states. The link phase runs against the test service for
 * pairing and the parent code. The finishing phase runs the test installer, which can fail or hold
 * a step, and the tests wait on the state's finished or error fields.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/look/Spinner.hpp"
#include "app/setup/SetupParts.hpp"
#include "app/setup/SetupView.hpp"
#include "tests/app/SetupFixture.hpp"

namespace qv::test {
namespace {

using app::AppState;
using app::SetupParts;
using app::SetupView;

// Fixture that keeps the recorded sign-in addresses, shared links, cancel count and the latest
// session's end callback.
class SetupScreen : public SetupTest {
protected:
    // A screen whose sign-in sessions and share go to recorders.
    std::unique_ptr<SetupView> view() {
        SetupView::Seams seams;
        // Each new session overwrites endSession, so a test that needs an earlier session's end
        // must copy it first, as the link-phase test does.
        seams.startSignIn = [this](const QUrl& url, std::function<void()> ended) {
            sessions.push_back(url.toString().toStdString());
            endSession = std::move(ended);
        };
        seams.cancelSignIn = [this] { ++cancelled; };
        seams.share = [this](const QUrl& url) { shared.push_back(url.toString().toStdString()); };
        auto v = std::make_unique<SetupView>(*state, seams);
        v->resize(640, 900);
        return v;
    }
    void picture(SetupView& v, const std::string& name) { test::savePicture(v, name); }

    std::vector<std::string> sessions, shared;
    std::function<void()> endSession;
    int cancelled = 0;
};

TEST_F(SetupScreen, WhichPartsShow) {
    auto& s = make();
    s.phase = AppState::Phase::link;
    s.notice = "This Mac isn\u2019t linked any more. Link it again to add it back.";
    // With no code yet, only the notice, link, sign-in and use-code parts show.
    SetupParts p = app::setupParts(s, false);
    EXPECT_TRUE(p.notice && p.link && p.signInEnabled && p.useCodeButton);
    EXPECT_FALSE(p.codeBlock || p.share || p.form || p.stepsList || p.errorRow || p.finishRow ||
                 p.signInWaiting);

    s.code = "K7Q2";
    s.link = "https://web.example/p/K7Q2";
    s.signInURL = "https://web.example/add";
    p = app::setupParts(s, true);
    EXPECT_TRUE(p.codeBlock && p.share && p.form && p.signInWaiting);
    EXPECT_FALSE(p.signInEnabled || p.useCodeButton);
    // A link that is only the code, not a web address, hides the share part.
    s.link = "K7Q2";
    EXPECT_FALSE(app::setupParts(s, true).share);

    // "Add this Mac": every text needed, no try in flight.
    struct Case {
        std::string code, email, parentCode;
        bool busy;
        bool enabled;
        std::string label;
    } cases[] = {
        {"K7Q2", "pat@example.com", "4321", false, true, "Add this Mac"},
        {"K7Q2", "pat@example.com", "4321", true, false, "Checking\u2026"},
        {"K7Q2", "", "4321", false, false, "Add this Mac"},
        {"K7Q2", "pat@example.com", "", false, false, "Add this Mac"},
        {"", "pat@example.com", "4321", false, false, "Add this Mac"},
        {"K7Q2", " ", " ", false, true, "Add this Mac"},  // spaces count
    };
    // The add button needs a non-empty code, email and parent code, with no try in flight; a busy
    // try also switches the label to Checking…. A lone space counts as text.
    for (const auto& c : cases) {
        s.code = c.code;
        s.setupEmail = c.email;
        s.setupCode = c.parentCode;
        s.setupBusy = c.busy;
        p = app::setupParts(s, true);
        EXPECT_EQ(p.addEnabled, c.enabled) << c.email << "/" << c.parentCode << "/" << c.busy;
        EXPECT_EQ(p.addLabel, c.label);
    }

    // Finishing: the notice hides; the finish row by assignment and account.
    s.phase = AppState::Phase::finishing;
    s.error = "Setup stopped: x";
    p = app::setupParts(s, true);
    // In the finishing phase the notice and the link-phase parts are hidden, and an error shows
    // the error row instead of the finish row.
    EXPECT_FALSE(p.notice || p.link || p.form || p.finishRow);
    EXPECT_TRUE(p.stepsList && p.errorRow);
    s.error.reset();
    s.finished = true;
    // Finished and unassigned gives the parent-page choice with no homework start and no admin
    // warning. Assigned with an administrator account swaps these.
    s.unassigned = true;
    p = app::setupParts(s, false);
    EXPECT_TRUE(p.finishRow && p.parentPage);
    EXPECT_FALSE(p.startHomework || p.adminWarning);
    s.unassigned = false;
    s.adminAccount = true;
    p = app::setupParts(s, false);
    EXPECT_TRUE(p.startHomework && p.adminWarning);
    EXPECT_FALSE(p.parentPage);
    s.finished = false;
    // The admin warning needs the finished state as well as an administrator account.
    EXPECT_FALSE(app::setupParts(s, false).adminWarning);
}

TEST_F(SetupScreen, TheLinkPhaseDrawsTheStateAndHandsOnEveryAction) {
    service.on("POST", "/api/devices/pair",
               json(200, R"({"code":"K7Q2","poll":"p1","link":"https://web.example/p/K7Q2"})"));
    service.on("POST", "/api/devices/pair/parent-code", json(204, ""));
    auto& s = make();
    auto v = view();
    // The first show starts setup, which asks the service for a pair code. The second show after
    // hide must not start it again, so "setup: started" is logged once.
    v->show();  // runs setup once
    ASSERT_TRUE(waitsForPoll());
    v->hide();
    v->show();
    EXPECT_EQ(messages().front(), "setup: started");
    int starts = 0;
    for (const auto& m : messages()) starts += m == "setup: started";
    EXPECT_EQ(starts, 1);

    auto texts = v->visibleTexts();
    for (const char* t :
         {"Quorvane", "Link this Mac to your family",
          "A parent does this once, with you or from wherever they are. Pick whichever is easiest.",
          "Sign in or sign up",
          "A parent signs in here. They\u2019re signed out again when it\u2019s done.",
          "or from your parent\u2019s phone or computer", "K7Q2",
          "No app? They can go to\nweb.example/add and type it.", "Waiting for a parent\u2026",
          "Send a link to your parent", "Use the parent code"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_FALSE(texts.contains("Finish in the sign-in window."));
    EXPECT_TRUE(v->qrLabel()->isVisibleTo(v.get()));
    picture(*v, "link");

    v->shareButton()->click();
    EXPECT_EQ(shared, (std::vector<std::string>{"https://web.example/p/K7Q2"}));

    // Sign-in: one session for the page; its end calls signInEnded once.
    v->signInButton()->click();
    ASSERT_EQ(sessions.size(), 1u);
    // The session address adds the code, a from marker and the app's return address to the sign-in
    // URL.
    EXPECT_EQ(sessions[0], "https://web.example/add?code=K7Q2&from=app&return=quorvane://added");
    EXPECT_FALSE(v->signInButton()->isEnabled());
    EXPECT_TRUE(v->visibleTexts().contains("Finish in the sign-in window."));
    picture(*v, "link-signing-in");
    // Ending the session on its own clears signInURL, enables the button again and logs that it
    // closed early, with no cancel.
    endSession();
    EXPECT_FALSE(s.signInURL);
    EXPECT_TRUE(v->signInButton()->isEnabled());
    EXPECT_TRUE(logged("setup: sign-in closed before this Mac was added"));
    EXPECT_EQ(cancelled, 0);

    // A new address cancels the running session, whose end then reports nothing.
    v->signInButton()->click();
    auto firstEnd = endSession;
    // Publishing a new address cancels the running session and opens a third one for the new page.
    // The old session's end callback then leaves the new address alone.
    s.signInURL = "https://web.example/add?code=NEW";
    s.publish();
    EXPECT_EQ(cancelled, 1);
    ASSERT_EQ(sessions.size(), 3u);
    logs->clear();
    firstEnd();
    EXPECT_EQ(s.signInURL, "https://web.example/add?code=NEW");
    s.signInURL.reset();
    // Clearing the address cancels the open session as well, bringing the count to two.
    s.publish();  // linked: the session is closed without a report
    EXPECT_EQ(cancelled, 2);

    // The parent-code form.
    v->useCodeButton()->click();
    EXPECT_TRUE(v->byCode());
    EXPECT_FALSE(v->useCodeButton()->isVisibleTo(v.get()));
    EXPECT_FALSE(v->addButton()->isEnabled());
    // Typing goes straight into the state's fields; the add button turns on only once both are
    // filled.
    QTest::keyClicks(v->emailField(), "pat@example.com");
    EXPECT_EQ(s.setupEmail, "pat@example.com");
    EXPECT_FALSE(v->addButton()->isEnabled());
    QTest::keyClicks(v->codeField(), "4321");
    EXPECT_EQ(s.setupCode, "4321");
    EXPECT_TRUE(v->addButton()->isEnabled());
    EXPECT_EQ(v->codeField()->echoMode(), QLineEdit::Password);
    picture(*v, "link-form");
    // Return in the code field submits like the add button. The second Return while setupBusy is
    // set sends nothing, so only one request reaches the service.
    QTest::keyClick(v->codeField(), Qt::Key_Return);
    EXPECT_TRUE(s.setupBusy);
    EXPECT_EQ(v->addButton()->text(), QString::fromUtf8("Checking\u2026"));
    EXPECT_FALSE(v->addButton()->isEnabled());
    QTest::keyClick(v->codeField(), Qt::Key_Return);  // nothing while the try is out
    picture(*v, "link-checking");
    ASSERT_TRUE(waitUntil([&] { return !s.setupBusy; }));
    EXPECT_EQ(service.requests("POST", "/api/devices/pair/parent-code").size(), 1u);
    EXPECT_TRUE(v->visibleTexts().contains(QString::fromUtf8("Added. Finishing setup\u2026")));
    // The code field is emptied after a successful try.
    EXPECT_EQ(v->codeField()->text(), "");

    s.setupProblem = "That\u2019s not the parent code.";
    s.notice = "This Mac isn\u2019t linked any more. Link it again to add it back.";
    s.publish();
    EXPECT_TRUE(v->visibleTexts().contains(QString::fromUtf8("That\u2019s not the parent code.")));
    picture(*v, "link-problem");
}

TEST_F(SetupScreen, TheFinishingPhase) {
    // The id tool reports admin group membership, so the finished screen must show the
    // administrator warning.
    world.tools->on("/usr/bin/id", [](const std::vector<std::string>&) {
        return ToolResult{true, "staff admin\n"};
    });
    auto& s = make();
    auto v = view();
    s.notice = "This Mac isn\u2019t linked any more. Link it again to add it back.";
    // An empty name in the device leaves the Mac unassigned, so the finish offers the parent page
    // rather than homework.
    s.finishSetup(Device{"https://api.example", "tok", "", "Sam\u2019s Mac", std::nullopt,
                         "https://web.example", "local"});
    ASSERT_TRUE(waitUntil([&] { return s.finished; }));
    auto texts = v->visibleTexts();
    for (const char* t :
         {"Ready. Pick who uses this Mac.", "Quorvane printer", "Ready in every app\u2019s print dialog",
          "Printer, filter and browsers", "Starts at login", "\u2713", "Open the parent page",
          "Finish",
          "This Mac account is an administrator, so it could turn the lock off. For the lock to "
          "hold, make it a standard account: System Settings \u2192 Users & Groups, and give the "
          "administrator password only to a parent."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    for (const char* t : {"Start homework", "Sign in or sign up", "Try again"})
        EXPECT_FALSE(texts.contains(t)) << t;
    EXPECT_FALSE(texts.contains(QString::fromUtf8(s.notice->c_str())));
    picture(*v, "finished-unassigned");

    // "Open the parent page": finish, the log line, the flag for the homework window.
    world.dir.write("sys/Applications/Quorvane.app/Contents/MacOS/Quorvane", "#!/bin/sh\n");
    // The click must set parentPageWanted, log the step with its field and end in one quit.
    v->parentPageButton()->click();
    EXPECT_TRUE(s.parentPageWanted);
    EXPECT_EQ(record("parent page asked for from the app")->fields, (Fields{{"step", "parent"}}));
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));

    // A failed step: its mark, no detail, the error with "Try again".
    installer->failAt("admin", "The administrator prompt was cancelled.");
    s.finishSetup(Device{"https://api.example", "tok", "Mia", "Sam\u2019s Mac", std::nullopt,
                         "https://web.example", "local"});
    ASSERT_TRUE(waitUntil([&] { return s.error.has_value(); }));
    texts = v->visibleTexts();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("\u2717")));
    EXPECT_TRUE(texts.contains("Setup stopped: The administrator prompt was cancelled."));
    EXPECT_TRUE(texts.contains("Try again"));
    EXPECT_FALSE(texts.contains("Start homework"));
    picture(*v, "failed");

    // Empty arguments clear the failure, so the retry can finish.
    installer->failAt("", "");
    v->retryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return s.finished; }));
    texts = v->visibleTexts();
    EXPECT_TRUE(texts.contains("Start homework"));
    EXPECT_FALSE(texts.contains("Open the parent page"));
    // With a named device, the finish greets by name and drops the parent-page button.
    EXPECT_TRUE(texts.contains(QString::fromUtf8("All set. This is Mia\u2019s Mac.")));
    picture(*v, "finished");
}

TEST_F(SetupScreen, AWorkingStepShowsItsSpinner) {
    // Holds the admin step open, so the screen can be checked mid-step.
    installer->holdAdmin();
    auto& s = make();
    auto v = view();
    s.finishSetup(Device{"https://api.example", "tok", "Mia", "Sam\u2019s Mac", std::nullopt,
                         "https://web.example", std::nullopt});
    ASSERT_TRUE(waitUntil([&] { return installer->adminWaiting(); }));
    // Exactly one spinner shows while a step works, and none after setup finishes.
    EXPECT_EQ(v->stepsBox()->findChildren<app::Spinner*>().size(), 1u);
    EXPECT_TRUE(v->visibleTexts().contains("Finishing setup. This takes a minute."));
    picture(*v, "working");
    installer->release();
    ASSERT_TRUE(waitUntil([&] { return s.finished; }));
    EXPECT_EQ(v->stepsBox()->findChildren<app::Spinner*>().size(), 0u);
}

}  // namespace
}  // namespace qv::test
