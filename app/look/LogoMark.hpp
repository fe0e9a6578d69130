#pragma once

#include <QColor>
#include <QPainter>
#include <QSizeF>
#include <QWidget>

namespace qv::app {

// The logo mark: an arch with an open door leaf, in a colour the caller gives, scaled to the
// smaller side of its box and drawn from its top-left corner.
class LogoMark : public QWidget {
    Q_OBJECT

public:
    explicit LogoMark(QColor color, QWidget* parent = nullptr);

    QColor color() const { return color_; }

    // One grid unit of the 120 x 120 drawing for a canvas of `size`.
    static double unit(QSizeF size);
    // The arch's line width for a canvas of `size`.
    static double strokeWidth(QSizeF size) { return 10 * unit(size); }
    static void draw(QPainter& painter, QSizeF size, const QColor& color);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
};

}  // namespace qv::app
