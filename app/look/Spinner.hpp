#pragma once

#include <QWidget>

namespace qv::app {

// A small indeterminate progress mark: a turning arc. It turns only while shown.
class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    int angle_ = 0;
    int timer_ = 0;
};

}  // namespace qv::app
