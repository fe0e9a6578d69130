#pragma once

#include <QPushButton>

namespace qv::app {

// Where a styled button draws itself, pressed or not: the body moves down, and the primary
// button's hard shadow shrinks by as much, so its lower edge stays put.
struct ButtonPose {
    int bodyOffset = 0;    // points down
    int shadowOffset = 0;  // points below the body; 0: no shadow

    bool operator==(const ButtonPose&) const = default;
};

// The two button styles share their shape and differ in fill, outline and shadow.
class StyledButton : public QPushButton {
    Q_OBJECT

public:
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    virtual ButtonPose pose(bool pressed) const = 0;

protected:
    StyledButton(const QString& text, QWidget* parent);
    void paintEvent(QPaintEvent*) override;
    virtual void paintBody(QPainter& painter, const QRectF& body) const = 0;
    virtual QColor textColor() const = 0;
};

// The primary button: white bold text on green with a dark green hard shadow.
class GoButton final : public StyledButton {
    Q_OBJECT

public:
    explicit GoButton(const QString& text, QWidget* parent = nullptr) : StyledButton(text, parent) {}
    static ButtonPose poseFor(bool pressed) { return {pressed ? 3 : 0, pressed ? 1 : 4}; }
    ButtonPose pose(bool pressed) const override { return poseFor(pressed); }

protected:
    void paintBody(QPainter& painter, const QRectF& body) const override;
    QColor textColor() const override;
};

// The secondary button: ink text on white with a faint outline, no shadow.
class QuietButton final : public StyledButton {
    Q_OBJECT

public:
    explicit QuietButton(const QString& text, QWidget* parent = nullptr)
        : StyledButton(text, parent) {}
    static ButtonPose poseFor(bool pressed) { return {pressed ? 2 : 0, 0}; }
    ButtonPose pose(bool pressed) const override { return poseFor(pressed); }

protected:
    void paintBody(QPainter& painter, const QRectF& body) const override;
    QColor textColor() const override;
};

}  // namespace qv::app
