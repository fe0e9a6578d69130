#pragma once

// The small floating panel that follows printed homework on its way to the service.

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/state/AppState.hpp"

class QLabel;
class QVBoxLayout;

namespace qv::app {

// The rows: one per print job, redrawn while shown on every change of the app state and every
// second.
class PrintProgressView : public QWidget {
    Q_OBJECT

public:
    explicit PrintProgressView(AppState& state, QWidget* parent = nullptr);

    // Rebuilds the rows for `now`; nothing while hidden (showing rebuilds them).
    void refresh(TimePoint now);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild(TimePoint now);
    struct Row {
        std::string id;
        QWidget* box;
        QLabel* headline;
        QLabel* detail;
        QWidget* open;
    };
    Row makeRow(const PrintJob& job);

    AppState& state_;
    QVBoxLayout* rows_;
    std::vector<Row> shown_;
    QTimer timer_;
};

class PrintProgressPanel : public QObject, public PrintPanel {
    Q_OBJECT

public:
    static constexpr int width = 360;
    static constexpr int inset = 16;

    explicit PrintProgressPanel(AppState& state);
    ~PrintProgressPanel() override;

    // Makes the panel on first use; shows it at the top right unless it is already visible.
    void open() override;
    // The user closed the panel: finished jobs leave the list.
    void windowWillClose();

    // Where the panel's top-left corner goes in an available screen area.
    static QPoint topLeft(const QRect& available, int panelWidth);

    QWidget* panel() const { return panel_.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppState& state_;
    std::unique_ptr<QWidget> panel_;
};

}  // namespace qv::app
