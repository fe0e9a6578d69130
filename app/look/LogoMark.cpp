#include "app/look/LogoMark.hpp"

#include <QPainterPath>
#include <algorithm>

namespace qv::app {

LogoMark::LogoMark(QColor color, QWidget* parent) : QWidget(parent), color_(color) {
    setAttribute(Qt::WA_TranslucentBackground);
}

double LogoMark::unit(QSizeF size) { return std::min(size.width(), size.height()) / 120.0; }

void LogoMark::draw(QPainter& painter, QSizeF size, const QColor& color) {
    const double u = unit(size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(u, u);

    QPainterPath arch;
    arch.moveTo(20, 108);
    arch.lineTo(20, 52);
    // Half circle around (60, 52), radius 40, over the top from the left to the right.
    arch.arcTo(QRectF(20, 12, 80, 80), 180, -180);
    arch.lineTo(100, 108);
    QPen pen(color, 10, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(arch);

    QPainterPath leaf;
    leaf.moveTo(38, 108);
    leaf.lineTo(38, 62);
    leaf.lineTo(64, 54);
    leaf.lineTo(64, 116);
    leaf.closeSubpath();
    leaf.setFillRule(Qt::WindingFill);
    QColor fill = color;
    fill.setAlphaF(0.9f * color.alphaF());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(leaf);
    painter.restore();
}

void LogoMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    draw(painter, size(), color_);
}

}  // namespace qv::app
