#pragma once

// The setup screen: pairing (sign-in, code and QR code, share, parent code) and the setup
// checklist, drawn from the app state in a scroll area on paper. It decides nothing: every
// button goes to an AppState operation.

#include <QUrl>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/setup/SetupParts.hpp"
#include "app/setup/WebSignIn.hpp"
#include "app/state/AppState.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qv::app {

class SetupView : public QWidget {
    Q_OBJECT

public:
    struct Seams {
        // Web sign-in sessions; a WebSignIn over this view when not given.
        SignInJob::Start startSignIn;
        SignInJob::Cancel cancelSignIn;
        // The share control; a mail message and the clipboard when not given.
        std::function<void(const QUrl&)> share;
    };

    explicit SetupView(AppState& state, QWidget* parent = nullptr);
    SetupView(AppState& state, Seams seams, QWidget* parent = nullptr);

    // Redraws from the state (on every change).
    void refresh();
    const SetupParts& parts() const { return parts_; }
    bool byCode() const { return byCode_; }

    // The widgets, for the screen's tests.
    QPushButton* signInButton() const { return signIn_; }
    QPushButton* shareButton() const { return share_; }
    QPushButton* useCodeButton() const { return useCode_; }
    QPushButton* addButton() const { return add_; }
    QLineEdit* emailField() const { return email_; }
    QLineEdit* codeField() const { return parentCode_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* parentPageButton() const { return parentPage_; }
    QPushButton* finishButton() const { return finish_; }
    QPushButton* homeworkButton() const { return homework_; }
    QWidget* stepsBox() const { return stepsBox_; }
    QLabel* qrLabel() const { return qr_; }
    // Every label's text that is visible, top to bottom, for the tests.
    QStringList visibleTexts() const;

    // The QR code's picture: the code, 180 points with a white 10-point margin, rounded corners.
    static QPixmap qrPicture(const std::string& text);
    // Mail message and clipboard, the desktop's share.
    static void shareByMail(const QUrl& url);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void rebuildSteps();
    void openParentPage();

    AppState& state_;
    Seams seams_;
    bool started_ = false;
    bool byCode_ = false;
    SetupParts parts_;
    std::vector<AppState::Step> shownSteps_;
    std::string shownQr_;
    SignInJob* signInJob_ = nullptr;

    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* notice_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* lede_ = nullptr;
    QWidget* linkBox_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QWidget* signInWaiting_ = nullptr;
    QWidget* codeBlock_ = nullptr;
    QLabel* qr_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* share_ = nullptr;
    QPushButton* useCode_ = nullptr;
    QWidget* form_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* parentCode_ = nullptr;
    QLabel* problem_ = nullptr;
    QPushButton* add_ = nullptr;
    QWidget* stepsBox_ = nullptr;
    QVBoxLayout* stepsLayout_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* retry_ = nullptr;
    QLabel* adminWarning_ = nullptr;
    QWidget* finishRow_ = nullptr;
    QPushButton* parentPage_ = nullptr;
    QPushButton* finish_ = nullptr;
    QPushButton* homework_ = nullptr;
};

}  // namespace qv::app
