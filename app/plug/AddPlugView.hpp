#pragma once

// The plug window's content: draws the one PlugState and hands every button to it. Showing it
// starts the look loop, hiding it (closing the window) stops the loop; a running setup goes on.

#include <QUrl>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/plug/PlugState.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace qv::app {

class AddPlugView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int width = 560;
    static constexpr int height = 620;
    static constexpr const char* locationSettings =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices";

    explicit AddPlugView(PlugState& plug, QWidget* parent = nullptr);

    // Opens the system's Location settings; the platform's URL opener unless replaced.
    std::function<void(const QUrl&)> openSettings;

    // Redraws from the controller's fields.
    void refresh();

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QWidget* buildLooking();
    QWidget* buildNaming();
    QWidget* buildConnecting();
    QWidget* buildDone();
    QWidget* buildNotSetUp();
    QWidget* card(const FoundPlug& plug);
    QWidget* row(const PlugState::Row& row);
    QLabel* text(const QString& words, const QColor& color, QWidget* parent);
    QLabel* title(QWidget* parent);
    QWidget* field(const QString& label, const QString& placeholder, QLineEdit*& input, bool secure,
                   QLabel** labelOut = nullptr);
    QString childName() const;
    // The current page at the slot's place, at least as tall as the page wants.
    void placePage();

    PlugState& plug_;
    QWidget* slot_;
    QStackedWidget* pages_;
    QWidget* notSetUp_;
    QWidget* lookingPage_;
    QWidget* namingPage_;
    QWidget* connectingPage_;
    QWidget* donePage_;

    QWidget* locationNotice_;
    QWidget* cardBox_;
    QVBoxLayout* cards_;
    std::vector<FoundPlug> shownFound_;
    QLabel* lookingLine_;

    QLabel* namingLede_;
    QLineEdit* nameInput_;
    QLineEdit* whatInput_;
    QWidget* passwordBox_;
    QLabel* passwordLabel_;
    QLineEdit* passwordInput_;
    QPushButton* connectButton_;

    QLabel* connectingTitle_;
    QLabel* connectingLede_;
    QVBoxLayout* rows_;
    std::vector<PlugState::Row> shownRows_;
    QWidget* failureBox_;
    QLabel* failureWhat_;
    QLabel* failureFix_;

    QLabel* doneTitle_;
    QLabel* doneLede_;
};

}  // namespace qv::app
