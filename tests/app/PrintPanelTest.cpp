/*
 * Checks PrintProgressPanel, the window that lists print jobs from AppState's prints. The tests
 * cover its top-right placement, how a repeat open and a reopen place it, which jobs closing
 * drops, that a hidden panel updates only when opened, and the text and link each row shows.
 * PanelFixture builds the panel on an AppState from test::AppWorld. Tests set state.prints.all
 * directly and call publish or open to have the panel read it. job() builds PrintJob values,
 * setting done for finished steps.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "app/print/PrintProgress.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::app {
namespace {

// Builds a job whose file path comes from its id; only ready and failed, the finished steps, get a
// done time equal to the start.
PrintJob job(const std::string& id, PrintStep step, std::string title, TimePoint started) {
    PrintJob j;
    j.id = id;
    j.file = "/tmp/" + id + ".pdf";
    j.started = started;
    j.step = step;
    j.title = std::move(title);
    if (step == PrintStep::ready || step == PrintStep::failed) j.done = started;
    return j;
}

TEST(PrintPanel, PlacedTopRightInsideTheAvailableArea) {
    // The right edge sits 16 inside the area and the top 16 below it: 0 + 1440 - 16 - 360 = 1064
    // and 25 + 16 = 41.
    EXPECT_EQ(PrintProgressPanel::topLeft(QRect(0, 25, 1440, 875), 360), QPoint(1064, 41));
    // On a second screen starting at x 1440: 1440 + 1920 - 16 - 360 = 2984, and 0 + 16 = 16.
    EXPECT_EQ(PrintProgressPanel::topLeft(QRect(1440, 0, 1920, 1080), 360), QPoint(2984, 16));
}

struct PanelFixture : testing::Test {
    test::AppWorld world;
    // Members are built in order: the state from the world's environment, then the panel on that
    // state.
    AppState state{world.env()};
    PrintProgressPanel panel{state};
};

TEST_F(PanelFixture, ASecondOpenDoesNotMoveAVisiblePanelAndReopeningPlacesItAgain) {
    panel.open();
    ASSERT_TRUE(panel.panel()->isVisible());
    EXPECT_EQ(panel.panel()->windowTitle(), "Quorvane: your prints");
    EXPECT_TRUE(panel.panel()->testAttribute(Qt::WA_ShowWithoutActivating));
    const QPoint placed = panel.panel()->pos();
    // Moves it 200 left and 100 down.
    panel.panel()->move(placed - QPoint(200, -100));  // the user moves it
    // Opening a panel that is visible keeps it where the user put it.
    panel.open();
    EXPECT_EQ(panel.panel()->pos(), placed - QPoint(200, -100));
    panel.panel()->close();
    panel.open();
    // The frame's top-right corner sits 16 points inside the available area again.
    auto* panelWidget = panel.panel();
    EXPECT_EQ(panelWidget->pos(),
              PrintProgressPanel::topLeft(panelWidget->screen()->availableGeometry(),
                                          panelWidget->frameGeometry().width()));
    EXPECT_EQ(placed.y(), panelWidget->screen()->availableGeometry().y() + 16);
}

// The frame's right and top edges sit 16 points inside the available area from the very first
// open (before any show the widget does not count its frame), and again after reopening.
TEST_F(PanelFixture, TheFrameSitsSixteenInsideTheTopRightFromTheFirstOpen) {
    state.prints.all = {job("a", PrintStep::reading, "Maths", world.clock->now())};
    auto gaps = [&] {
        QWidget* w = panel.panel();
        const QRect available = w->screen()->availableGeometry();
        const QRect frame = w->frameGeometry();
        return QPoint(available.right() - frame.right(), frame.top() - available.top());
    };
    panel.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.panel()));
    EXPECT_GT(panel.panel()->frameGeometry().width(), panel.panel()->width());  // it has a frame
    EXPECT_EQ(gaps(), QPoint(16, 16));
    if (test::picturesWanted()) {
        // The screen's top right as placed: the frame in grey, the panel drawn into it.
        QWidget* w = panel.panel();
        const QRect screen = w->screen()->geometry();
        QImage shot(QSize(480, 240), QImage::Format_RGB32);
        shot.fill(QColor("#4a5a6a"));
        QPainter painter(&shot);
        // Shifts the painter so the screen's top-right 480 by 240 corner lands in the image.
        painter.translate(-(screen.right() + 1 - shot.width()), -screen.top());
        painter.fillRect(w->frameGeometry(), QColor("#9a9a9a"));
        // The widget's own rendering is drawn at its geometry inside the grey frame.
        painter.drawPixmap(w->geometry().topLeft(), w->grab());
        painter.end();
        test::savePicture(shot, "print-panel-placed");
    }
    // Closing and opening again places it with the same gaps.
    panel.panel()->close();
    panel.open();
    EXPECT_EQ(gaps(), QPoint(16, 16));
}

TEST_F(PanelFixture, ClosingKeepsOnlyJobsInProgress) {
    auto now = world.clock->now();
    state.prints.all = {job("a", PrintStep::ready, "Maths", now),
                        job("b", PrintStep::failed, "", now),
                        job("c", PrintStep::reading, "Essay", now),
                        job("d", PrintStep::waiting, "", now)};
    panel.open();
    panel.panel()->close();
    // Ready and failed jobs are dropped on close; reading and waiting jobs stay, in their order.
    ASSERT_EQ(state.prints.all.size(), 2u);
    EXPECT_EQ(state.prints.all[0].id, "c");
    EXPECT_EQ(state.prints.all[1].id, "d");
}

TEST_F(PanelFixture, AHiddenPanelWaitsAndCatchesUpWhenShown) {
    auto now = world.clock->now();
    state.prints.all = {job("a", PrintStep::reading, "Maths", now)};
    panel.open();
    panel.panel()->close();
    auto shows = [&](const QString& text) {
        for (auto* l : panel.panel()->findChildren<QLabel*>())
            if (l->text() == text) return true;
        return false;
    };
    const QString ready = QString::fromUtf8("\u201cMaths\u201d is in your inbox");
    state.prints.all = {job("a", PrintStep::ready, "Maths", now)};
    // Publishing while hidden leaves the labels as they were; the next open brings them up to
    // date.
    state.publish();
    EXPECT_FALSE(shows(ready));
    panel.open();
    EXPECT_TRUE(shows(ready));
}

TEST_F(PanelFixture, RowsShowTheLinesAndTheLinkOnlyWhenReady) {
    auto now = world.clock->now();
    int opened = 0;
    state.openHomework = [&] { ++opened; };
    state.prints.all = {job("a", PrintStep::ready, "Maths", now),
                        job("c", PrintStep::reading, "  ", now - std::chrono::seconds{75})};
    state.publish();
    panel.open();
    auto labels = panel.panel()->findChildren<QLabel*>();
    QStringList texts;
    for (auto* l : labels) texts << l->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("\u201cMaths\u201d is in your inbox")));
    // A blank title falls back to the generic "Your print" line.
    EXPECT_TRUE(texts.contains("Your print: reading it\u2026"));
    // 75 seconds reads as 1:15.
    EXPECT_TRUE(texts.contains(QString::fromUtf8("1:15 \u00b7 taking longer than usual (about 15 s)")));
    int visibleLinks = 0;
    // Only the ready row's link is visible; clicking it calls openHomework once.
    for (auto* b : panel.panel()->findChildren<QPushButton*>())
        if (b->isVisibleTo(panel.panel())) {
            ++visibleLinks;
            EXPECT_EQ(b->text(), "Open Quorvane");
            b->click();
        }
    EXPECT_EQ(visibleLinks, 1);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(panel.panel()->width(), 360);
    test::savePicture(*panel.panel(), "print-panel");
}

}  // namespace
}  // namespace qv::app
