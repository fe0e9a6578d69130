/*
 * Drives the app shell through its menu and windows against a fake HTTP service, a temporary app
 * world and a fake setup installer, checking menu contents, what each item does, when the main
 * window opens and which view it shows. The fixture's start() builds AppState and then AppShell,
 * and it must run before any helper that touches shell or state. views() hands the shell factories
 * for the real setup, homework, plug and parent-gate views, with their sign-in and media seams
 * either recorded or answered at once. Helpers rebuild the menu before reading or triggering it,
 * and they poll the event loop for asynchronous results.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <algorithm>
#include <functional>

#include "app/homework/HQView.hpp"
#include "app/parent/ParentGate.hpp"
#include "app/parent/ParentWindow.hpp"
#include "app/plug/AddPlugView.hpp"
#include "app/setup/SetupView.hpp"
#include "app/shell/Shell.hpp"
#include "app/shell/SingleInstance.hpp"
#include "app/state/AppState.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/Records.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/app/FakeSetupInstaller.hpp"

// Replies are written as {status, body, type, headers, delay}.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

using test::Reply;

// The web sign-ins of the setup screen and the parent window: noted, never ended.
struct SignIns {
    // URLs passed to each started sign-in, in order; cancelled counts cancel calls from either the
    // setup seam or a Session.
    std::vector<QUrl> started;
    int cancelled = 0;

    // Holds a reference, so SignIns must outlive every Session; the fixture's SignIns does,
    // because TearDown resets the shell before members are destroyed.
    struct Session final : SignInSession {
        explicit Session(SignIns& all) : all(all) {}
        // The completion callback is dropped, so a sign-in started here never finishes on its own.
        void start(const QUrl& url, std::function<void()>) override { all.started.push_back(url); }
        void cancel() override { ++all.cancelled; }
        SignIns& all;
    };
};

// The shell over the program's own views, on a temp data root and a loopback service.
struct ShellFixture : testing::Test {
    test::AppWorld world;
    test::FakeService service;
    // Shared so the fixture can still read its calls after AppState holds it.
    std::shared_ptr<test::FakeSetupInstaller> installer =
        std::make_shared<test::FakeSetupInstaller>();
    // Declared before shell so it is destroyed after it, since AppShell is built over *state.
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppShell> shell;
    SignIns signIns;
    // Counts calls to the shell's quit hook, which replaces ending the process.
    int quits = 0;

    ShellFixture() {
        // Routes are registered before start() so requests made at launch find them; the pairing
        // reply's code is what the closing-during-setup test waits for.
        service.on("GET", "/api/device/config", Reply{200, R"({"child":{"name":"Mia"}})"});
        service.on("POST", "/api/devices/pair",
                   Reply{200, R"({"code":"K7Q2","poll":"p1","link":"https://web.example/p/K7Q2"})"});
        service.on("POST", "/api/device/parent-code",
                   Reply{200, R"({"approved":true,"parent":"Alex"})"});
        service.on("GET", "/hw", Reply{200, "<html><body><h1>Homework</h1></body></html>",
                                       "text/html"});
        // Points the student link at the /hw page above, so the homework view can load real HTML
        // from this service.
        link("/hw");
    }

    // `paired`: this Mac has a device record; `installed`: the copy in Applications runs.
    void start(bool paired = false, bool installed = false) {
        // The device record must exist before AppState reads the environment, so pairing comes
        // first.
        if (paired) world.pair(service.url(), "Mia");
        auto env = world.env();
        env.server = service.url();
        // Running from the installed location plus pairing is what lets launch skip the setup
        // screen.
        if (installed) env.runningBundle = env.system.installedApp();
        state = std::make_unique<AppState>(env);
        state->installer = installer;
        // Fixed user names keep the setup view from depending on the account the tests run under.
        state->userNames = [] { return AppState::UserNames{"Sam Lee", "sam"}; };
        state->recordInstalled = [] {};
        shell = std::make_unique<AppShell>(*state, views());
        shell->quit = [this] { ++quits; };
        // Window activation is a no-op so showing a window needs nothing from the system.
        shell->activate = [](QWidget*) {};
    }
    AppShell::Views views() {
        AppShell::Views views;
        // The setup view's sign-in seams record into signIns instead of opening a web page;
        // sharing does nothing.
        views.setup = [this](AppState& s) -> QWidget* {
            SetupView::Seams seams;
            seams.startSignIn = [this](const QUrl& url, std::function<void()>) {
                signIns.started.push_back(url);
            };
            seams.cancelSignIn = [this] { ++signIns.cancelled; };
            seams.share = [](const QUrl&) {};
            return new SetupView(s, seams);
        };
        views.homework = [](AppState& s) -> QWidget* {
            // Every media capture request is answered with false at once, as if permission were
            // refused.
            return new HQView(s, [](QWidget*, const QUrl&, MediaCapture::Kind,
                                    std::function<void(bool)> answer) { answer(false); });
        };
        views.plug = [](AppState& s) -> QWidget* { return new AddPlugView(s.plug()); };
        views.parent = [this](AppState& s) -> QWidget* {
            // Each sign-in the parent gate starts is a Session recording into the same signIns.
            return new ParentGateView(s.parent(), [this](QWidget*) {
                return std::make_unique<SignIns::Session>(signIns);
            });
        };
        return views;
    }
    void link(const std::string& path) {
        // The body becomes, e.g. for "/hw", {"url":"<service url>/hw","expires_in":60};
        // registering the route again takes over from the earlier reply, which the homework test
        // relies on after starting with a 500.
        service.on("POST", "/api/device/student-link",
                   Reply{200, R"({"url":")" + service.url() + path + R"(","expires_in":60})"});
    }

    // The menu is rebuilt first because its items reflect state only as of the last rebuild;
    // separators come out as "--".
    QStringList items() {
        shell->rebuildMenu();
        QStringList out;
        for (auto* a : shell->menu()->actions()) out << (a->isSeparator() ? "--" : a->text());
        return out;
    }
    // A missing or disabled item fails the test; the ASSERT only leaves choose, so the calling
    // test keeps running after the failure.
    void choose(const QString& text) {
        shell->rebuildMenu();
        for (auto* a : shell->menu()->actions())
            if (a->text() == text) {
                ASSERT_TRUE(a->isEnabled()) << text.toStdString();
                a->trigger();
                return;
            }
        FAIL() << "no item " << text.toStdString();
    }
    // Checks the window exists before asking it, since windows are made on first open.
    bool visible(const QString& id) { return shell->window(id) && shell->window(id)->isVisible(); }
    // The main window "hq" must already exist; the page it shows is the current widget of its
    // direct-child QStackedWidget.
    QWidget* mainContent() {
        auto* stack = shell->window("hq")->findChild<QStackedWidget*>(
            QString(), Qt::FindDirectChildrenOnly);
        return stack->currentWidget();
    }
    QString mainShows() {
        if (qobject_cast<SetupView*>(mainContent())) return "setup";
        if (qobject_cast<HQView*>(mainContent())) return "homework";
        return "other";
    }
    SetupView* setupScreen() { return qobject_cast<SetupView*>(mainContent()); }
    HQView* homeworkView() { return qobject_cast<HQView*>(mainContent()); }
    // For the page state it also waits until loading has ended, so a half-loaded page does not
    // count.
    bool homeworkShows(Homework::Shown shown) {
        return test::waitUntil([&] {
            return homeworkView() && homeworkView()->homework().shown() == shown &&
                   (shown != Homework::Shown::page || !homeworkView()->homework().loading);
        });
    }
    std::size_t linksAsked() { return service.requests("POST", "/api/device/student-link").size(); }
    // Each "admin" entry in the installer's call log is one administrator step.
    std::size_t adminSteps() {
        auto calls = installer->calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "admin"));
    }

    // A parent types the code in the parent window and goes on.
    void approve() {
        // Expects the parent window to be open already; after the code is sent it waits until the
        // window hides, which happens on approval.
        auto* gate = qobject_cast<ParentGateView*>(shell->window("parent"));
        ASSERT_TRUE(gate && gate->isVisible());
        QTest::keyClicks(gate->codeField(), "4321");
        gate->goButton()->click();
        ASSERT_TRUE(test::waitUntil([&] { return !visible("parent"); }));
    }
    // Lets posted layout requests run, so a window has the size it will be drawn at.
    static void settle() {
        // Three passes let layout requests posted while handling earlier events run too.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // Saves a window as the app shows it when QV_PICTURES names a folder.
    static void picture(QWidget* window, const QString& name) { test::savePicture(*window, name.toStdString()); }

    // The shell and its views go first, then pending work is drained, before state and the fake
    // service are destroyed in reverse member order.
    void TearDown() override {
        shell.reset();
        test::drain();
    }
};

TEST_F(ShellFixture, MenuItemsInOrderWithAndWithoutAParentSession) {
    start();
    const QStringList always = {"Not linked",
                                "Version dev (developer build: doesn\u2019t update itself)",
                                "Open Quorvane",
                                "Check again now",
                                "How to send homework",
                                "--",
                                "Add a plug\u2026",
                                "Set up again\u2026",
                                "Remove from this Mac\u2026"};
    // Without a parent session the list ends with a separator and Quit.
    EXPECT_EQ(items(), (always + QStringList{"--", "Quit"}));

    auto until = std::chrono::system_clock::from_time_t(1'797'000'300);
    state->parent().session = ParentSession{"Alex", until};
    // The expected time is formatted with the running locale's short format, the same way the menu
    // text is expected to be built.
    auto time = QLocale().toString(QDateTime::fromSecsSinceEpoch(1'797'000'300).time(),
                                   QLocale::ShortFormat);
    EXPECT_EQ(items(), (always + QStringList{"Parent: Alex, until " + time, "Done, parent", "--",
                                             "Quit"}));
    // The status lines are labels only, so they must be disabled.
    for (auto* a : shell->menu()->actions())
        if (a->text().startsWith("Parent: ") || a->text() == "Not linked") {
            EXPECT_FALSE(a->isEnabled());
        }

    // Ending the session removes both parent lines on the next rebuild.
    choose("Done, parent");
    EXPECT_FALSE(state->parent().session);
    EXPECT_EQ(items(), (always + QStringList{"--", "Quit"}));
}

TEST_F(ShellFixture, EachItemDoesItsAction) {
    start();
    shell->launch();
    // Notes posted during launch are cleared so the indexes below count only this test's notes.
    world.notifier->clear();

    choose("How to send homework");
    // Chosen twice, two notes: repeated choices are not merged.
    choose("How to send homework");
    ASSERT_EQ(world.notifier->notes().size(), 2u);
    EXPECT_EQ(world.notifier->notes()[0],
              (test::RecordingNotifier::Note{
                  "Send homework",
                  "In any app, choose Print, pick the \u201cQuorvane\u201d printer, and print."}));

    choose("Check again now");
    // Checking again reports asynchronously, so the test waits for the third note.
    ASSERT_TRUE(test::waitUntil([&] { return world.notifier->notes().size() == 3; }));
    EXPECT_EQ(world.notifier->notes()[2].title, "Checking again");

    // No device: the guarded items run at once.
    shell->dismissWindow("hq");
    choose("Add a plug\u2026");
    EXPECT_TRUE(visible("plug"));
    EXPECT_EQ(shell->window("plug")->windowTitle(), "Add a plug");
    // settingUp is cleared and published first so the next choice visibly turns it back on.
    state->settingUp = false;
    state->publish();
    choose("Set up again\u2026");
    EXPECT_TRUE(state->settingUp);
    EXPECT_TRUE(visible("hq"));

    choose("Open Quorvane");
    EXPECT_TRUE(visible("hq"));
    choose("Quit");
    // Quit goes through the hook, counted once.
    EXPECT_EQ(quits, 1);
}

TEST_F(ShellFixture, GuardedItemsAskAParentWhenLinked) {
    start(true);
    shell->launch();
    choose("Add a plug\u2026");
    // With a device on record, a guarded item opens the parent gate instead and remembers which
    // action is waiting.
    EXPECT_TRUE(visible("parent"));
    EXPECT_EQ(shell->window("parent")->windowTitle(), "A parent is needed");
    EXPECT_FALSE(visible("plug"));
    EXPECT_EQ(state->parent().asking, ParentAction::addPlug);
    // Closing the gate from state hides its window.
    state->parent().close();
    EXPECT_FALSE(visible("parent"));
}

TEST_F(ShellFixture, LaunchOpensTheMainWindowOnlyWhileSetupIsPending) {
    start();
    ASSERT_TRUE(state->settingUp);
    shell->launch();
    // Closing the last window must not end the app, which lives on in its menu.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    EXPECT_TRUE(visible("hq"));
    EXPECT_EQ(shell->window("hq")->windowTitle(), "Quorvane");
    EXPECT_EQ(shell->window("hq")->size(), QSize(1280, 820));
    EXPECT_EQ(mainShows(), "setup");

    // The main window follows settingUp without reopening.
    state->settingUp = false;
    state->publish();
    EXPECT_EQ(mainShows(), "homework");
    state->reopenSetup();
    EXPECT_EQ(mainShows(), "setup");

    // The callbacks open windows.
    shell->dismissWindow("hq");
    state->openHomework();
    EXPECT_TRUE(visible("hq"));

    auto env = world.env();
    env.runningBundle = env.system.installedApp();
    // A paired, installed second state launches with no window at all.
    world.pair("http://127.0.0.1:9");
    AppState installed(env);
    AppShell quiet(installed, views());
    quiet.launch();
    EXPECT_FALSE(quiet.anyWindowVisible());
}

TEST_F(ShellFixture, ReopenOpensTheMainWindowOnlyWhenNoneIsVisible) {
    start();
    // Nothing is visible, so reopen shows the main window.
    shell->reopen();
    EXPECT_TRUE(visible("hq"));
    shell->dismissWindow("hq");
    shell->openWindow("plug");
    shell->reopen();
    // The plug window counts as visible, so reopen leaves the main window closed.
    EXPECT_FALSE(visible("hq"));
    shell->dismissWindow("plug");
    shell->reopen();
    EXPECT_TRUE(visible("hq"));
}

TEST_F(ShellFixture, SetUpAgainShowsANewSetupScreenThatRunsSetupAgain) {
    start(true, true);
    shell->launch();
    // Paired and installed: launch shows only the menu.
    EXPECT_FALSE(visible("hq"));  // set up already: only the menu
    choose("Set up again\u2026");
    // Being linked, the guarded item first needs a parent's approval.
    approve();
    ASSERT_TRUE(visible("hq"));
    ASSERT_EQ(mainShows(), "setup");
    ASSERT_TRUE(test::waitUntil([&] { return state->finished; }));
    EXPECT_EQ(world.logCount("setup: started"), 1);
    // One full setup run means one administrator step.
    EXPECT_EQ(adminSteps(), 1u);
    ASSERT_TRUE(setupScreen()->homeworkButton()->isVisible());
    setupScreen()->homeworkButton()->click();  // "Start homework"
    EXPECT_EQ(mainShows(), "homework");

    // Again, within the parent's session: a new screen that installs again.
    choose("Set up again\u2026");
    ASSERT_EQ(mainShows(), "setup");
    // A fresh screen hides "Start homework" until its own run finishes.
    EXPECT_FALSE(setupScreen()->homeworkButton()->isVisible());
    ASSERT_TRUE(test::waitUntil([&] { return state->finished; }));
    EXPECT_EQ(world.logCount("setup: started"), 2);
    EXPECT_EQ(adminSteps(), 2u);
    EXPECT_TRUE(setupScreen()->visibleTexts().contains(
        QString::fromUtf8("All set. This is Mia\u2019s Mac.")));
}

TEST_F(ShellFixture, ClosingTheMainWindowDuringSetupEndsItsScreen) {
    start();
    shell->launch();
    // The pairing code arrives from the service before the code form is used.
    ASSERT_TRUE(test::waitUntil([&] { return state->code == "K7Q2"; }));
    SetupView* first = setupScreen();
    first->useCodeButton()->click();
    ASSERT_TRUE(first->byCode());
    first->signInButton()->click();
    ASSERT_EQ(signIns.started.size(), 1u);

    // The sign-in ends with the screen, without reporting an end.
    shell->dismissWindow("hq");
    // Dismissing the window cancels the running sign-in exactly once.
    EXPECT_EQ(signIns.cancelled, 1);
    // The state keeps its sign-in URL, since no end of the sign-in was reported.
    EXPECT_TRUE(state->signInURL);

    // Opened again: a new screen, its form closed, setup run again.
    choose("Open Quorvane");
    ASSERT_EQ(mainShows(), "setup");
    EXPECT_FALSE(setupScreen()->byCode());
    EXPECT_TRUE(setupScreen()->useCodeButton()->isVisible());
    // Reopening the main window starts setup a second time.
    EXPECT_EQ(world.logCount("setup: started"), 2);
}

TEST_F(ShellFixture, TheHomeworkViewStartsAfreshEachTimeItComesOnScreen) {
    // The link request fails at first, so the view ends on its problem state.
    service.on("POST", "/api/device/student-link", Reply{500, "{}"});
    start(true, true);
    shell->launch();
    choose("Open Quorvane");
    ASSERT_TRUE(homeworkShows(Homework::Shown::problem));

    // Closed and opened again: the link again, then the page; no stale card.
    shell->dismissWindow("hq");
    link("/hw");
    choose("Open Quorvane");
    // Right after reopening, the view is back to opening, not the old problem card.
    EXPECT_EQ(homeworkView()->homework().shown(), Homework::Shown::opening);
    ASSERT_TRUE(homeworkShows(Homework::Shown::page));
    // One link request per time the view came on screen.
    EXPECT_EQ(linksAsked(), 2u);

    // Set up again, then "Start homework": fetched again.
    choose("Set up again\u2026");
    approve();
    ASSERT_TRUE(test::waitUntil([&] { return state->finished; }));
    setupScreen()->homeworkButton()->click();
    EXPECT_EQ(homeworkView()->homework().shown(), Homework::Shown::opening);
    ASSERT_TRUE(homeworkShows(Homework::Shown::page));
    // "Start homework" after setup fetches a third link.
    EXPECT_EQ(linksAsked(), 3u);
}

TEST_F(ShellFixture, TheParentAndPlugWindowsKeepTheirSizesInEveryPhase) {
    start(true, true);
    shell->launch();
    choose("Add a plug\u2026");
    auto* parent = qobject_cast<ParentGateView*>(shell->window("parent"));
    ASSERT_TRUE(parent && parent->isVisible());
    // The gate must keep this size in every phase below.
    const QSize parentSize(460, 420);

    settle();
    EXPECT_EQ(parent->size(), parentSize) << "asking";
    picture(parent, "parent-window");

    // A 403 makes the code check fail and show a problem line.
    service.on("POST", "/api/device/parent-code", Reply{403, "{}"});
    QTest::keyClicks(parent->codeField(), "1111");
    parent->goButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return state->parent().problem.has_value(); }));
    settle();
    EXPECT_TRUE(parent->problemLabel()->isVisible());
    EXPECT_EQ(parent->size(), parentSize) << "with a problem line";
    picture(parent, "parent-window-problem");

    // The 300 ms delay keeps the check running long enough to see "Checking…" after settle().
    service.on("POST", "/api/device/parent-code",
               Reply{200, R"({"approved":true,"parent":"Alex"})", "application/json", {},
                     std::chrono::milliseconds{300}});
    QTest::keyClicks(parent->codeField(), "4321");
    parent->goButton()->click();
    settle();
    EXPECT_EQ(parent->goButton()->text(), QString::fromUtf8("Checking\u2026"));
    EXPECT_EQ(parent->size(), parentSize) << "checking";
    ASSERT_TRUE(test::waitUntil([&] { return visible("plug"); }));

    // The plug window, phase by phase; its first look is over before the fields are set.
    QWidget* plugWindow = shell->window("plug");
    // Waits for the plug window's first request, then drains, so its own results land before the
    // phases overwrite the fields.
    ASSERT_TRUE(test::waitUntil(
        [&] { return !service.requests("GET", "/api/device/plugs").empty(); }));
    test::drain();
    PlugState& plug = state->plug();
    const FoundPlug own{"ShellyPlusPlugS-NEW1", "",
                        FoundPlug::Place::ownNetwork("ShellyPlusPlugS-NEW1"), std::nullopt};
    const FoundPlug onWifi{"shellyplugsg3-aabb", "S3PL-00112EU",
                           FoundPlug::Place::onWifi("10.0.0.5"), "Desk lamp"};
    // Each phase changes PlugState on top of the phases before it: "failed" edits the rows set by
    // "connecting", so the order matters.
    struct Phase {
        const char* name;
        std::function<void()> set;
    };
    const std::vector<Phase> phases{
        {"looking", [] {}},
        {"looking-found",
         [&] {
             plug.found = {own, onWifi};
             plug.needsLocation = true;
         }},
        {"naming",
         [&] {
             plug.pick(own);
             plug.name = "Living room plug";
             plug.home = "Home Net";
         }},
        {"connecting",
         [&] {
             plug.phase = PlugState::Phase::connecting;
             plug.rows = {{PlugStep::join, PlugStepState::done, "Its light stops blinking"},
                          {PlugStep::wifi, PlugStepState::working, ""},
                          {PlugStep::back, std::nullopt, ""}};
         }},
        {"failed",
         [&] {
             plug.phase = PlugState::Phase::failed;
             plug.rows[1].state = PlugStepState::failed;
             plug.failure = PlugFailure(PlugStep::wifi, "The plug didn\u2019t join Home Net.",
                                        "Check the password, then try again.");
         }},
        {"done",
         [&] {
             plug.phase = PlugState::Phase::done;
             plug.added = test::madePlug(7, "Living room plug");
         }},
    };
    for (const auto& phase : phases) {
        phase.set();
        plug.publish();
        settle();
        // The plug window keeps 560×620 whatever the phase.
        EXPECT_EQ(plugWindow->size(), QSize(560, 620)) << phase.name;
        picture(plugWindow, QString("plug-window-") + phase.name);
    }
}

TEST(SingleInstance, ASecondStartAsksTheFirstToReopen) {
    // The process id makes the name unique, so parallel test processes do not collide.
    const QString name = QStringLiteral("qv-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    ASSERT_TRUE(first.claim());
    int asked = 0;
    QObject::connect(&first, &SingleInstance::reopenAsked, [&] { ++asked; });
    SingleInstance second(name);
    // The second claim fails and asks the first to reopen; the signal arrives through the event
    // loop.
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(test::waitUntil([&] { return asked == 1; }));
}

}  // namespace
}  // namespace qv::app
