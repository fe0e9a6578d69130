#include <gtest/gtest.h>
#include <qrencode.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include "app/look/Buttons.hpp"
#include "app/look/Look.hpp"
#include "app/look/LogoMark.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::app {
namespace {

TEST(Look, SixColoursWithinOneStep) {
    struct Case {
        const char* name;
        const QColor& color;
        double r, g, b;
    } cases[] = {{"paper", Look::paper(), 1.0, 0.98, 0.94},   {"ink", Look::ink(), 0.14, 0.125, 0.11},
                 {"muted", Look::muted(), 0.36, 0.33, 0.29},  {"violet", Look::violet(), 0.357, 0.247, 0.816},
                 {"go", Look::go(), 0.184, 0.49, 0.122},      {"bad", Look::bad(), 0.7, 0.23, 0.16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.color.red(), c.r * 255, 1.0);
        EXPECT_NEAR(c.color.green(), c.g * 255, 1.0);
        EXPECT_NEAR(c.color.blue(), c.b * 255, 1.0);
        EXPECT_EQ(c.color.alpha(), 255);
    }
}

TEST(Look, QrIsTenPixelsAModuleAndNothingWithoutACode) {
    std::string link = "https://quorvane.com/add?code=K7Q2";
    QRcode* code = QRcode_encodeString8bit(link.c_str(), 0, QR_ECLEVEL_M);
    ASSERT_NE(code, nullptr);
    const int modules = code->width;
    const bool firstDark = code->data[0] & 1;
    QRcode_free(code);

    auto image = Look::qr(link);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), modules * 10);
    EXPECT_EQ(image->height(), modules * 10);
    // The finder pattern's corner module fills a 10 x 10 block.
    EXPECT_TRUE(firstDark);
    EXPECT_EQ(qGray(image->pixel(0, 0)), 0);
    EXPECT_EQ(qGray(image->pixel(9, 9)), 0);

    EXPECT_FALSE(Look::qr(""));
    EXPECT_FALSE(Look::qr(std::string(8000, 'x')));  // more than a code holds
}

// The mark's pixels in an image of `w` x `h`.
QImage mark(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    LogoMark::draw(painter, QSizeF(w, h), Look::violet());
    return image;
}

TEST(LogoMark, StrokeScalesWithTheSmallerSideFromTheTopLeft) {
    EXPECT_DOUBLE_EQ(LogoMark::strokeWidth(QSizeF(60, 60)), 5.0);
    EXPECT_DOUBLE_EQ(LogoMark::strokeWidth(QSizeF(200, 100)), 1000.0 / 120.0);

    // 60 x 60: the left foot's line spans x = 10 +- 2.5 at y = 40 (grid 80).
    QImage small = mark(60, 60);
    EXPECT_GT(qAlpha(small.pixel(10, 40)), 200);
    EXPECT_EQ(qAlpha(small.pixel(6, 40)), 0);
    EXPECT_EQ(qAlpha(small.pixel(14, 40)), 0);
    // The door leaf reaches grid y = 116 (58 points) below the arch's feet.
    EXPECT_GT(qAlpha(small.pixel(31, 57)), 150);  // filled at opacity 0.9

    // 200 x 100: unit from the height, drawn against the left edge; nothing right of grid 105.
    QImage wide = mark(200, 100);
    const double u = 100.0 / 120.0;
    EXPECT_GT(qAlpha(wide.pixel(static_cast<int>(20 * u), static_cast<int>(80 * u))), 200);
    for (int x = static_cast<int>(106 * u) + 1; x < 200; x += 7)
        for (int y = 0; y < 100; y += 5) ASSERT_EQ(qAlpha(wide.pixel(x, y)), 0) << x << "," << y;
}

TEST(Buttons, PressedAndReleasedPoses) {
    EXPECT_EQ(GoButton::poseFor(false), (ButtonPose{0, 4}));
    EXPECT_EQ(GoButton::poseFor(true), (ButtonPose{3, 1}));
    // The shadow's lower edge stays put.
    EXPECT_EQ(GoButton::poseFor(true).bodyOffset + GoButton::poseFor(true).shadowOffset,
              GoButton::poseFor(false).shadowOffset);
    EXPECT_EQ(QuietButton::poseFor(false), (ButtonPose{0, 0}));
    EXPECT_EQ(QuietButton::poseFor(true), (ButtonPose{2, 0}));
}

TEST(Buttons, DrawTheirFillAndShadow) {
    GoButton go("Start homework");
    go.resize(go.sizeHint());
    QImage released = go.grab().toImage();
    const int bottom = released.height() - 1;
    // Released: green body at the top, dark green shadow in the last rows.
    QColor top = released.pixelColor(released.width() / 2, 2);
    EXPECT_NEAR(top.green(), Look::go().green(), 2);
    QColor shadow = released.pixelColor(released.width() / 2, bottom - 1);
    EXPECT_NEAR(shadow.green(), static_cast<int>(0.32 * 255), 2);

    go.setDown(true);
    QImage pressed = go.grab().toImage();
    // Pressed: the body's first rows are empty, it sits 3 points lower.
    EXPECT_EQ(pressed.pixelColor(pressed.width() / 2, 1).alpha() == 255 &&
                  pressed.pixelColor(pressed.width() / 2, 1).green() == Look::go().green(),
              false);
    EXPECT_NEAR(pressed.pixelColor(pressed.width() / 2, 5).green(), Look::go().green(), 2);

    QuietButton quiet("Finish");
    quiet.resize(quiet.sizeHint());
    QImage q = quiet.grab().toImage();
    if (test::picturesWanted()) {
        QImage sheet(420, 150, QImage::Format_ARGB32);
        sheet.fill(Look::paper());
        QPainter painter(&sheet);
        painter.drawImage(10, 10, released);
        painter.drawImage(10, 80, pressed);
        painter.drawImage(220, 10, q);
        painter.translate(300, 60);
        LogoMark::draw(painter, QSizeF(80, 80), Look::violet());
        painter.end();
        test::savePicture(sheet, "look");
    }
    EXPECT_EQ(q.pixelColor(q.width() / 2, q.height() / 2 - 12), QColor(Qt::white));
}

}  // namespace
}  // namespace qv::app
