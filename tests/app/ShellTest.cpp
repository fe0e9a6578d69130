#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QStackedWidget>

#include "app/parent/ParentGate.hpp"
#include "app/shell/Shell.hpp"
#include "app/shell/SingleInstance.hpp"
#include "app/state/AppState.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::app {
namespace {

// Light views that name themselves, so a test can see which one a window shows.
AppShell::Views namedViews() {
    auto named = [](const char* name) {
        return [name](AppState&) -> QWidget* {
            auto* w = new QWidget;
            w->setObjectName(name);
            return w;
        };
    };
    return {named("setup"), named("homework"), named("plug"), named("parent")};
}

struct ShellFixture : testing::Test {
    test::AppWorld world;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppShell> shell;
    int quits = 0;

    void start(bool paired = false) {
        if (paired) world.pair("http://127.0.0.1:9");
        state = std::make_unique<AppState>(world.env());
        shell = std::make_unique<AppShell>(*state, namedViews());
        shell->quit = [this] { ++quits; };
        shell->activate = [](QWidget*) {};
    }
    QStringList items() {
        shell->rebuildMenu();
        QStringList out;
        for (auto* a : shell->menu()->actions()) out << (a->isSeparator() ? "--" : a->text());
        return out;
    }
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
    bool visible(const QString& id) { return shell->window(id) && shell->window(id)->isVisible(); }
    QString mainShows() {
        auto* stack = shell->window("hq")->findChild<QStackedWidget*>();
        return stack->currentWidget()->objectName();
    }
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
    EXPECT_EQ(items(), (always + QStringList{"--", "Quit"}));

    auto until = std::chrono::system_clock::from_time_t(1'797'000'300);
    state->parent().session = ParentSession{"Alex", until};
    auto time = QLocale().toString(QDateTime::fromSecsSinceEpoch(1'797'000'300).time(),
                                   QLocale::ShortFormat);
    EXPECT_EQ(items(), (always + QStringList{"Parent: Alex, until " + time, "Done, parent", "--",
                                             "Quit"}));
    for (auto* a : shell->menu()->actions())
        if (a->text().startsWith("Parent: ") || a->text() == "Not linked") {
            EXPECT_FALSE(a->isEnabled());
        }

    choose("Done, parent");
    EXPECT_FALSE(state->parent().session);
    EXPECT_EQ(items(), (always + QStringList{"--", "Quit"}));
}

TEST_F(ShellFixture, EachItemDoesItsAction) {
    start();
    shell->launch();
    world.notifier->clear();

    choose("How to send homework");
    choose("How to send homework");
    ASSERT_EQ(world.notifier->notes().size(), 2u);
    EXPECT_EQ(world.notifier->notes()[0],
              (test::RecordingNotifier::Note{
                  "Send homework",
                  "In any app, choose Print, pick the \u201cQuorvane\u201d printer, and print."}));

    choose("Check again now");
    ASSERT_TRUE(test::waitUntil([&] { return world.notifier->notes().size() == 3; }));
    EXPECT_EQ(world.notifier->notes()[2].title, "Checking again");

    // No device: the guarded items run at once.
    shell->dismissWindow("hq");
    choose("Add a plug\u2026");
    EXPECT_TRUE(visible("plug"));
    EXPECT_EQ(shell->window("plug")->windowTitle(), "Add a plug");
    state->settingUp = false;
    state->publish();
    choose("Set up again\u2026");
    EXPECT_TRUE(state->settingUp);
    EXPECT_TRUE(visible("hq"));

    choose("Open Quorvane");
    EXPECT_TRUE(visible("hq"));
    choose("Quit");
    EXPECT_EQ(quits, 1);
}

TEST_F(ShellFixture, GuardedItemsAskAParentWhenLinked) {
    start(true);
    shell->launch();
    choose("Add a plug\u2026");
    EXPECT_TRUE(visible("parent"));
    EXPECT_EQ(shell->window("parent")->windowTitle(), "A parent is needed");
    EXPECT_FALSE(visible("plug"));
    EXPECT_EQ(state->parent().asking, ParentAction::addPlug);
    state->parent().close();
    EXPECT_FALSE(visible("parent"));
}

TEST_F(ShellFixture, LaunchOpensTheMainWindowOnlyWhileSetupIsPending) {
    start();
    ASSERT_TRUE(state->settingUp);
    shell->launch();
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
    world.pair("http://127.0.0.1:9");
    AppState installed(env);
    AppShell quiet(installed, namedViews());
    quiet.launch();
    EXPECT_FALSE(quiet.anyWindowVisible());
}

TEST_F(ShellFixture, ReopenOpensTheMainWindowOnlyWhenNoneIsVisible) {
    start();
    shell->reopen();
    EXPECT_TRUE(visible("hq"));
    shell->dismissWindow("hq");
    shell->openWindow("plug");
    shell->reopen();
    EXPECT_FALSE(visible("hq"));
    shell->dismissWindow("plug");
    shell->reopen();
    EXPECT_TRUE(visible("hq"));
}

TEST(SingleInstance, ASecondStartAsksTheFirstToReopen) {
    const QString name = QStringLiteral("qv-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    ASSERT_TRUE(first.claim());
    int asked = 0;
    QObject::connect(&first, &SingleInstance::reopenAsked, [&] { ++asked; });
    SingleInstance second(name);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(test::waitUntil([&] { return asked == 1; }));
}

}  // namespace
}  // namespace qv::app
