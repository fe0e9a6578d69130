#include "app/look/Buttons.hpp"

#include <QPainter>
#include <QPainterPath>

#include "app/look/Look.hpp"

namespace qv::app {

namespace {
constexpr int padX = 28;
constexpr int padY = 12;
constexpr double radius = 14;
constexpr int room = 4;  // below the body: the deepest shadow or press

QFont buttonFont(QFont font) {
    font.setPixelSize(16);
    font.setBold(true);
    return font;
}
}  // namespace

StyledButton::StyledButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(buttonFont(font()));
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
}

QSize StyledButton::sizeHint() const {
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * padX, metrics.height() + 2 * padY + room};
}

void StyledButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    const ButtonPose p = pose(isDown());
    const QRectF body(0, p.bodyOffset, width(), height() - room);
    if (p.shadowOffset > 0) {
        QPainterPath shadow;
        shadow.addRoundedRect(body.translated(0, p.shadowOffset), radius, radius);
        painter.fillPath(shadow, Look::rgb(0.11, 0.32, 0.07));
    }
    paintBody(painter, body);
    painter.setPen(textColor());
    painter.setFont(font());
    painter.drawText(body, Qt::AlignCenter, text());
}

void GoButton::paintBody(QPainter& painter, const QRectF& body) const {
    QPainterPath path;
    path.addRoundedRect(body, radius, radius);
    painter.fillPath(path, Look::go());
}

QColor GoButton::textColor() const { return Qt::white; }

void QuietButton::paintBody(QPainter& painter, const QRectF& body) const {
    QPainterPath path;
    path.addRoundedRect(body.adjusted(1, 1, -1, -1), radius, radius);
    painter.fillPath(path, Qt::white);
    QColor outline = Look::muted();
    outline.setAlphaF(0.35f);
    painter.setPen(QPen(outline, 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.drawPath(path);
}

QColor QuietButton::textColor() const { return Look::ink(); }

}  // namespace qv::app
