#include "app/parent/ParentWindow.hpp"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "app/look/Buttons.hpp"
#include "app/look/Look.hpp"
#include "app/parent/ParentGate.hpp"

namespace qv::app {

ParentGateView::ParentGateView(ParentGate& gate, SignInMaker makeSignIn, QWidget* parent)
    : QWidget(parent),
      gate_(gate),
      makeSignIn_(std::move(makeSignIn)),
      job_(
          [this](const QUrl& url, std::function<void()> ended) {
              session_ = makeSignIn_(window());
              session_->start(url, std::move(ended));
          },
          [this] {
              if (auto session = std::move(session_)) session->cancel();
          },
          [this] {
              // After the dialog's own call has returned: the gate's answer may end this job.
              QMetaObject::invokeMethod(
                  this,
                  [this, generation = job_.generation()] {
                      if (job_.generation() == generation) gate_.signInEnded();
                  },
                  Qt::QueuedConnection);
          }) {
    setWindowTitle("A parent is needed");
    setFixedSize(width, height);
    Look::onPaper(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);

    column->addWidget(Look::header(36, 18, this));

    column->addWidget(Look::label("A parent is needed", Look::ink(), 28, QFont::Bold, true, this));
    explanation_ = Look::label({}, Look::muted(), 13, QFont::Normal, true, this);
    column->addWidget(explanation_);

    code_ = new QLineEdit(this);
    code_->setEchoMode(QLineEdit::Password);
    code_->setPlaceholderText("Parent code");
    QFont field = code_->font();
    field.setPixelSize(18);
    code_->setFont(field);
    column->addWidget(code_);

    problem_ = Look::label({}, Look::bad(), 13, QFont::Normal, true, this);
    column->addWidget(problem_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(14);
    go_ = new GoButton("Go on", this);
    signIn_ = new QuietButton("Sign in instead", this);
    buttons->addWidget(go_);
    buttons->addWidget(signIn_);
    buttons->addStretch();
    column->addLayout(buttons);

    cancel_ = new QPushButton("Cancel", this);
    cancel_->setFlat(true);
    cancel_->setCursor(Qt::PointingHandCursor);
    cancel_->setStyleSheet("QPushButton { color: " + Look::css(Look::violet()) +
                           "; border: none; padding: 0; text-align: left; }");
    column->addWidget(cancel_, 0, Qt::AlignLeft);

    column->addWidget(Look::label("Every try shows on the parent page, under Devices.",
                                  Look::muted(), 12, QFont::Normal, true, this));
    column->addStretch(1);

    connect(code_, &QLineEdit::textEdited, this,
            [this](const QString& typed) { gate_.setCode(typed.toStdString()); });
    connect(code_, &QLineEdit::returnPressed, this, [this] { gate_.tryCode(); });
    connect(go_, &QPushButton::clicked, this, [this] { gate_.tryCode(); });
    connect(signIn_, &QPushButton::clicked, this, [this] { gate_.signInInstead(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { gate_.cancel(); });
    connect(&gate_, &ParentGate::changed, this, [this] {
        refresh();
        followSignIn();
    });
    refresh();
}

ParentGateView::~ParentGateView() { job_.follow(std::nullopt); }

std::string ParentGateView::explanation(std::optional<ParentAction> asking) {
    if (asking == ParentAction::parentPage)
        return "Type the parent code to open your parent page, or sign in. Sign out there to "
               "come back to your child\u2019s homework.";
    std::string action = asking ? std::string(asking->text()) : "go on";
    return "To " + action + ", type the parent code, or sign in. It stays open for five minutes.";
}

void ParentGateView::refresh() {
    explanation_->setText(QString::fromStdString(explanation(gate_.asking)));
    QString typed = QString::fromStdString(gate_.code);
    if (code_->text() != typed) code_->setText(typed);
    problem_->setVisible(gate_.problem.has_value());
    problem_->setText(QString::fromStdString(gate_.problem.value_or("")));
    go_->setText(gate_.busy ? "Checking\u2026" : "Go on");
    go_->setEnabled(!gate_.code.empty() && !gate_.busy);
    go_->updateGeometry();
}

void ParentGateView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followSignIn();
}

void ParentGateView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The window system's own hide is a minimise: the parent is still signing in. Only
    // closing the window ends the job.
    if (!event->spontaneous()) stopSignIn();
}

void ParentGateView::stopSignIn() { job_.follow(std::nullopt); }

void ParentGateView::followSignIn() {
    // Only while the window shows (a minimised one still does); closing it cancels the job.
    if (!isVisible()) return;
    std::optional<std::string> url;
    if (gate_.signInURL && makeSignIn_)
        url = gate_.signInURL->toString(QUrl::FullyEncoded).toStdString();
    job_.follow(url);
}

}  // namespace qv::app
