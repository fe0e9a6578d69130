/*
 * Tests the window shown over the parent gate. It checks the explanation text for each action, how
 * the Go button follows the code and a running check, that problems appear as plain text, and the
 * window's 460 by 420 size. It also checks that each web sign-in job follows the gate's signInURL:
 * a new address cancels the old job, ending the current one calls signInEnded() once, and hiding
 * or closing cancels without reporting, while minimising keeps the job. FakeSignIns records each
 * job's address and keeps its end callback so tests can end the job themselves.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "app/look/Look.hpp"
#include "app/parent/ParentGate.hpp"
#include "app/parent/ParentWindow.hpp"
#include "app/state/AppState.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::app {
namespace {

// Stands in for the web sign-in dialog: records what it was asked and ends when told.
struct FakeSignIns {
    // Each session writes into the shared FakeSignIns, so `end` always holds the callback of the
    // most recently started job.
    struct Session final : SignInSession {
        explicit Session(FakeSignIns& all) : all(all) {}
        void start(const QUrl& url, std::function<void()> ended) override {
            all.started.push_back(url);
            all.end = std::move(ended);
        }
        void cancel() override { ++all.cancelled; }
        FakeSignIns& all;
    };
    std::vector<QUrl> started;
    int cancelled = 0;
    std::function<void()> end;
    SignInMaker maker() {
        // The parent widget is ignored; each call gives a new session tied to the same records.
        return [this](QWidget*) { return std::make_unique<Session>(*this); };
    }
};

struct WindowWorld {
    test::AppWorld world;
    test::FakeService service;
    std::unique_ptr<AppState> state;
    FakeSignIns signIns;
    std::unique_ptr<ParentGateView> view;

    WindowWorld() {
        world.server = service.url();
        world.pair(service.url());
        state = std::make_unique<AppState>(world.env());
        // The view is built over the state's gate with the recording sign-in maker.
        view = std::make_unique<ParentGateView>(gate(), signIns.maker());
    }
    ParentGate& gate() { return state->parent(); }
};

TEST(ParentWindow, ExplanationPerAction) {
    EXPECT_EQ(ParentGateView::explanation(ParentAction::parentPage),
              "Type the parent code to open your parent page, or sign in. Sign out there to come "
              "back to your child\u2019s homework.");
    EXPECT_EQ(ParentGateView::explanation(ParentAction::remove),
              "To remove Quorvane, type the parent code, or sign in. It stays open for five "
              "minutes.");
    EXPECT_EQ(ParentGateView::explanation(ParentAction::addPlug),
              "To add a plug, type the parent code, or sign in. It stays open for five minutes.");
    // With no action the window uses a generic text.
    EXPECT_EQ(ParentGateView::explanation(std::nullopt),
              "To go on, type the parent code, or sign in. It stays open for five minutes.");
}

TEST(ParentWindow, GoOnFollowsTheCodeAndTheCheck) {
    WindowWorld w;
    w.service.on("POST", "/api/device/parent-code",
                 test::Reply{403, "{}", "application/json", {}, std::chrono::milliseconds{300}});
    w.gate().need(ParentAction::setUpAgain, [] {});
    EXPECT_EQ(w.view->explanationLabel()->text().toStdString(),
              ParentGateView::explanation(ParentAction::setUpAgain));
    // Go is disabled while the code is empty, and no problem is shown yet.
    EXPECT_FALSE(w.view->goButton()->isEnabled());
    EXPECT_TRUE(w.view->problemLabel()->isHidden());

    // Return in the empty field asks the gate, which does nothing for an empty code.
    QTest::keyClick(w.view->codeField(), Qt::Key_Return);
    EXPECT_FALSE(w.gate().busy);

    // A single space counts as a code: it is stored as typed and enables Go.
    QTest::keyClicks(w.view->codeField(), " ");
    EXPECT_EQ(w.gate().code, " ");
    EXPECT_TRUE(w.view->goButton()->isEnabled());
    w.view->goButton()->click();
    EXPECT_TRUE(w.gate().busy);
    // During a check Go shows "Checking…" and is disabled, while sign-in and cancel stay usable.
    EXPECT_EQ(w.view->goButton()->text().toStdString(), "Checking\u2026");
    EXPECT_FALSE(w.view->goButton()->isEnabled());
    EXPECT_TRUE(w.view->signInButton()->isEnabled());
    EXPECT_TRUE(w.view->cancelButton()->isEnabled());

    ASSERT_TRUE(test::waitUntil([&] { return !w.gate().busy; }));
    EXPECT_EQ(w.view->goButton()->text().toStdString(), "Go on");
    EXPECT_FALSE(w.view->problemLabel()->isHidden());
    EXPECT_EQ(w.view->problemLabel()->text().toStdString(), "That\u2019s not the parent code.");
    // The window keeps its fixed size even with the problem line shown.
    EXPECT_EQ(w.view->size(), QSize(460, 420));

    w.view->cancelButton()->click();
    EXPECT_FALSE(w.gate().asking);
}

TEST(ParentWindow, SignInJobFollowsTheGate) {
    WindowWorld w;
    w.view->show();
    // Setting the address and calling changed() is how the view learns of it, and it starts one
    // job.
    w.gate().signInURL = QUrl("https://web.example/approve/1");
    w.gate().changed();
    ASSERT_EQ(w.signIns.started.size(), 1u);

    // A second address cancels the first job, which then never reports.
    auto firstEnd = w.signIns.end;
    w.gate().signInURL = QUrl("https://web.example/approve/2");
    w.gate().changed();
    EXPECT_EQ(w.signIns.cancelled, 1);
    ASSERT_EQ(w.signIns.started.size(), 2u);
    // Firing the cancelled job's end must not reach the gate.
    firstEnd();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.gate().signInURL);  // signInEnded() was not called

    // The current one ending calls signInEnded() once, which clears the address.
    w.signIns.end();
    // The current job's end clears the address, and no new job is started for the cleared value.
    ASSERT_TRUE(test::waitUntil([&] { return !w.gate().signInURL; }));
    EXPECT_EQ(w.signIns.started.size(), 2u);

    // Closing the window cancels a running job without signInEnded().
    w.gate().signInURL = QUrl("https://web.example/approve/3");
    w.gate().changed();
    ASSERT_EQ(w.signIns.started.size(), 3u);
    // Hiding the window cancels the running job.
    w.view->hide();
    int cancelled = w.signIns.cancelled;
    // The count includes the job cancelled earlier, so it must now be above one.
    EXPECT_GT(cancelled, 1);
    w.signIns.end();
    QCoreApplication::processEvents();
    // The address is still set, which shows the cancelled job's end did not call signInEnded().
    EXPECT_TRUE(w.gate().signInURL);
}

TEST(ParentWindow, MinimisingKeepsTheSignInAndClosingEndsIt) {
    WindowWorld w;
    w.view->show();
    w.gate().signInURL = QUrl("https://web.example/approve/1");
    w.gate().changed();
    ASSERT_EQ(w.signIns.started.size(), 1u);

    // Minimised and restored twice: the one sign-in goes on.
    for (int i = 0; i < 2; ++i) {
        w.view->showMinimized();
        QCoreApplication::processEvents();
        ASSERT_TRUE(w.view->isMinimized());
        w.view->showNormal();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(w.signIns.started.size(), 1u);
    EXPECT_EQ(w.signIns.cancelled, 0);

    // Ending while restored still reports once; a new page is then followed as before.
    w.signIns.end();
    ASSERT_TRUE(test::waitUntil([&] { return !w.gate().signInURL; }));
    w.gate().signInURL = QUrl("https://web.example/approve/2");
    w.gate().changed();
    ASSERT_EQ(w.signIns.started.size(), 2u);

    // Closing the window (also while minimised) cancels it, and it reports nothing.
    w.view->showMinimized();
    QCoreApplication::processEvents();
    w.view->close();
    // Exactly one cancel in this world, because minimising never cancelled anything.
    EXPECT_EQ(w.signIns.cancelled, 1);
    w.signIns.end();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.gate().signInURL);
}

TEST(ParentWindow, ProblemShowsMarkupLiterally) {
    WindowWorld w;
    w.gate().need(ParentAction::addPlug, [] {});
    // Markup and a link in the problem must be shown as typed, never rendered.
    w.gate().problem = "<b>Denied</b> <a href=\"http://127.0.0.1/\">here</a>";
    w.gate().changed();
    EXPECT_EQ(w.view->problemLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(w.view->problemLabel()->text().toStdString(), *w.gate().problem);
}

TEST(ParentWindow, Picture) {
    WindowWorld w;
    w.gate().need(ParentAction::addPlug, [] {});
    w.gate().setCode("1234");
    w.gate().problem = "That\u2019s not the parent code.";
    w.gate().changed();
    // Renders the window off screen; the image keeps the fixed size and is saved under the given
    // name.
    QImage image = Look::picture(*w.view);
    EXPECT_EQ(image.size(), QSize(460, 420));
    test::savePicture(image, "parent-window");
}

TEST(ParentWindow, APictureShowsTheLayoutOfTheLastChange) {
    WindowWorld w;
    w.gate().need(ParentAction::addPlug, [] {});
    w.view->show();
    QCoreApplication::processEvents();
    // The check starts, and the picture is taken before the event loop turns again.
    w.gate().setCode("2468");
    // Busy is set by hand, so the check's look can be drawn without a request.
    w.gate().busy = true;
    w.gate().changed();
    QImage image = Look::picture(*w.view);
    QPushButton* go = w.view->goButton();
    EXPECT_EQ(go->text().toStdString(), "Checking\u2026");
    // Layout follows changed() at once: Go is wide enough for its new text, and the sign-in button
    // sits to its right without overlapping it.
    EXPECT_GE(go->width(), go->sizeHint().width());
    EXPECT_GT(w.view->signInButton()->x(), go->geometry().right());
    test::savePicture(image, "parent-window-checking");
}

}  // namespace
}  // namespace qv::app
