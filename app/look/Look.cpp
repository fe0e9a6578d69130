#include "app/look/Look.hpp"

#include <qrencode.h>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <memory>

#include "app/look/LogoMark.hpp"

namespace qv::app::Look {

const QColor& paper() {
    static const QColor c = rgb(1.0, 0.98, 0.94);
    return c;
}
const QColor& ink() {
    static const QColor c = rgb(0.14, 0.125, 0.11);
    return c;
}
const QColor& muted() {
    static const QColor c = rgb(0.36, 0.33, 0.29);
    return c;
}
const QColor& violet() {
    static const QColor c = rgb(0.357, 0.247, 0.816);
    return c;
}
const QColor& go() {
    static const QColor c = rgb(0.184, 0.49, 0.122);
    return c;
}
const QColor& bad() {
    static const QColor c = rgb(0.7, 0.23, 0.16);
    return c;
}

std::optional<QImage> qr(const std::string& text) {
    constexpr int scale = 10;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    const int modules = code->width;
    QImage image(modules * scale, modules * scale, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (!(code->data[y * modules + x] & 1)) continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar* line = image.scanLine(y * scale + dy);
                std::fill(line + x * scale, line + (x + 1) * scale, uchar{0});
            }
        }
    }
    return image;
}

void onPaper(QWidget* widget) {
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, paper());
    palette.setColor(QPalette::WindowText, ink());
    widget->setPalette(palette);
}

QString css(const QColor& color, double opacity) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(opacity);
}

QLabel* label(const QString& text, const QColor& color, int pixels, QFont::Weight weight,
              bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    if (pixels > 0) {
        QFont font = label->font();
        font.setPixelSize(pixels);
        font.setWeight(weight);
        label->setFont(font);
    }
    label->setStyleSheet("color: " + css(color));
    return label;
}

QWidget* header(int mark, int namePixels, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* logo = new LogoMark(violet(), box);
    logo->setFixedSize(mark, mark);
    row->addWidget(logo, 0, Qt::AlignVCenter);
    auto* name = label("Quorvane", ink(), namePixels, QFont::Bold, false, box);
    row->addWidget(name, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return box;
}

QImage picture(QWidget& window) {
    // A layout request is posted, and each one done may post the next one up: until they are
    // all done, a button that just changed its text still has its old size.
    for (int round = 0; round < 16; ++round) {
        bool redone = false;
        for (QWidget* widget : window.findChildren<QWidget*>())
            if (QLayout* layout = widget->layout()) redone = layout->activate() || redone;
        if (QLayout* layout = window.layout()) redone = layout->activate() || redone;
        // What the layouts asked of widgets that place their children themselves.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (!redone) break;
    }
    return window.grab().toImage();
}

}  // namespace qv::app::Look
