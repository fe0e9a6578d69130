#pragma once

// The parent window's content: asks for the parent code or offers the web sign-in, and runs
// the web sign-in dialog whenever the gate publishes a sign-in page.

#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/parent/SignInSession.hpp"
#include "app/state/SignInJob.hpp"
#include "core/parent/Parent.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::app {

class ParentGate;

class ParentGateView : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 460;
    static constexpr int height = 420;

    ParentGateView(ParentGate& gate, SignInMaker makeSignIn, QWidget* parent = nullptr);
    ~ParentGateView() override;

    // The line under the title for the action asked for (nothing asked: "go on").
    static std::string explanation(std::optional<ParentAction> asking);

    // Redraws from the gate's fields.
    void refresh();

    QLineEdit* codeField() const { return code_; }
    QPushButton* goButton() const { return go_; }
    QPushButton* signInButton() const { return signIn_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* problemLabel() const { return problem_; }
    QLabel* explanationLabel() const { return explanation_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Starts, restarts or stops the sign-in job to follow the gate's sign-in page.
    void followSignIn();
    void stopSignIn();

    ParentGate& gate_;
    SignInMaker makeSignIn_;
    QLabel* explanation_;
    QLineEdit* code_;
    QLabel* problem_;
    QPushButton* go_;
    QPushButton* signIn_;
    QPushButton* cancel_;

    std::unique_ptr<SignInSession> session_;
    SignInJob job_;  // after session_: it cancels a running session before that goes
};

}  // namespace qv::app
