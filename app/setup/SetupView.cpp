/*
 * Builds the setup screen once, then redraws it from AppState on every `changed` signal. Each
 * redraw asks `setupParts(state_, byCode_)` which pieces to show. Buttons and fields only write to
 * the state or call its operations, so the next `changed` drives the redraw. The sign-in job reads
 * `state_.signInURL` only while this view is visible, so showing and hiding the view starts and
 * ends web sessions. `showEvent` runs setup once per view instance.
 */
#include "app/setup/SetupView.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/look/Buttons.hpp"
#include "app/look/Look.hpp"
#include "app/look/Spinner.hpp"

namespace qv::app {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Starts from the widget's current font and only ever turns bold on, so `bold == false` keeps
// whatever weight the widget already had.
QFont fontOf(QWidget* w, int pixels, bool bold) {
    QFont f = w->font();
    f.setPixelSize(pixels);
    if (bold) f.setBold(true);
    return f;
}

QLabel* label(const QString& text, const QColor& color, bool wrap = true) {
    return Look::label(text, color, 0, QFont::Normal, wrap);
}

// An entry of the stack with extra space above it.
QWidget* spacedAbove(QWidget* inner, int space) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, space, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(inner);
    return box;
}

// The trailing stretch keeps the parts packed at the left. `refresh` hides a whole row through a
// button's `parentWidget()`, which is this box.
QWidget* row(std::initializer_list<QWidget*> parts, int spacing) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (auto* p : parts) layout->addWidget(p, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return box;
}

}  // namespace

// With empty Seams, sharing falls back to `shareByMail` and the web sign-in to `bindSignIn`.
SetupView::SetupView(AppState& state, QWidget* parent) : SetupView(state, Seams{}, parent) {}

SetupView::SetupView(AppState& state, Seams seams, QWidget* parent)
    : QWidget(parent), state_(state), seams_(std::move(seams)) {
    // Filling the default here lets the share button's handler call `seams_.share` without a null
    // check.
    if (!seams_.share) seams_.share = shareByMail;
    build();
    // Connected before the sign-in job's own connection, so on each change Qt redraws the view
    // before the job re-reads the URL.
    connect(&state_, &AppState::changed, this, &SetupView::refresh);
    // The sign-in job lives while the screen is on screen: it ends when the screen goes away.
    auto url = [this] { return isVisible() ? state_.signInURL : std::nullopt; };
    auto ended = [this] { state_.signInEnded(); };
    // When a start seam is given, the job is built directly and shares this view's change
    // connection. Otherwise `bindSignIn` makes a WebSignIn parented to this view and connects the
    // job itself.
    if (seams_.startSignIn) {
        signInJob_ = new SignInJob(seams_.startSignIn, seams_.cancelSignIn, ended, this);
        signInJob_->source = url;
        connect(&state_, &AppState::changed, signInJob_, &SignInJob::refresh);
        signInJob_->refresh();
    } else {
        signInJob_ = bindSignIn(this, url, ended, &state_);
    }
    // Brings every widget in line with the current state before the first show.
    refresh();
}

// Returns an empty pixmap when `Look::qr` yields nothing, and `refresh` then hides the QR label.
// The size is 180 + 2·10 = 200 logical points, which matches `qr_`'s fixed 200×200. The backing
// store is 400×400 pixels at ratio 2.
QPixmap SetupView::qrPicture(const std::string& text) {
    auto image = Look::qr(text);
    if (!image) return {};
    constexpr int side = 180, margin = 10, whole = side + 2 * margin;
    const qreal dpr = 2;  // sharp on high-density screens too
    QPixmap picture(QSize(whole, whole) * dpr);
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, whole, whole), 12, 12);
    // The clip is set before the white fill, so only the rounded shape turns white and the corners
    // stay transparent.
    p.setClipPath(rounded);
    p.fillRect(QRectF(0, 0, whole, whole), Qt::white);
    // Hard module edges: no smoothing when scaling.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(QRectF(margin, margin, side, side), *image);
    return picture;
}

// The link goes to the clipboard in its default string form. The mail body carries the fully
// encoded form inside a `mailto:` query that the desktop's mail handler opens.
void SetupView::shareByMail(const QUrl& url) {
    QGuiApplication::clipboard()->setText(url.toString());
    QUrl mail("mailto:");
    QUrlQuery query;
    query.addQueryItem("subject", "Quorvane");
    query.addQueryItem("body", "Can you add my Mac to Quorvane? Open this and sign in: " +
                                   url.toString(QUrl::FullyEncoded));
    mail.setQuery(query);
    QDesktopServices::openUrl(mail);
}

void SetupView::build() {
    Look::onPaper(this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    // Resizable, so the page follows the viewport width. With the horizontal bar off, content only
    // ever scrolls vertically.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setPalette(palette());
    outer->addWidget(scroll_);

    auto* page = new QWidget;
    Look::onPaper(page);
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget;
    content_->setMaximumWidth(600);
    // Up to 600 points wide, at the left; the rest of the width stays empty.
    pageLayout->addWidget(content_, 1);
    pageLayout->addStretch(0);
    scroll_->setWidget(page);

    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(36, 36, 36, 36);
    stack->setSpacing(18);

    // 1. Header.
    stack->addWidget(Look::header(40, 20));

    // 2-4. Notice, title, lede.
    notice_ = label({}, Look::bad());
    stack->addWidget(notice_);
    title_ = label({}, Look::ink());
    title_->setFont(fontOf(title_, 30, true));
    stack->addWidget(title_);
    lede_ = label({}, Look::muted());
    stack->addWidget(lede_);

    // 5. Link section.
    linkBox_ = new QWidget;
    auto* link = new QVBoxLayout(linkBox_);
    link->setContentsMargins(0, 0, 0, 0);
    link->setSpacing(18);
    signIn_ = new GoButton("Sign in or sign up");
    connect(signIn_, &QPushButton::clicked, this, [this] { state_.signInHere(); });
    // The spinner row sits beside the sign-in button, and `refresh` toggles it with
    // `signInWaiting`.
    signInWaiting_ = row({new Spinner, label("Finish in the sign-in window.", Look::muted(), false)},
                         14);
    link->addWidget(row({signIn_, signInWaiting_}, 14));
    link->addWidget(
        label("A parent signs in here. They\u2019re signed out again when it\u2019s done.",
              Look::muted()));
    link->addWidget(spacedAbove(label("or from your parent\u2019s phone or computer", Look::muted()), 6));

    qr_ = new QLabel;
    // Fixed at the 200-point size that `qrPicture` draws, so the layout does not jump when the
    // picture appears or changes.
    qr_->setFixedSize(200, 200);
    code_ = label({}, Look::violet(), false);
    code_->setFont(fontOf(code_, 40, true));
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    hint_ = label({}, Look::muted());
    auto* codeColumn = new QWidget;
    auto* column = new QVBoxLayout(codeColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(code_);
    column->addWidget(hint_);
    column->addWidget(spacedAbove(label("Waiting for a parent\u2026", Look::muted()), 8));
    codeBlock_ = new QWidget;
    auto* codeRow = new QHBoxLayout(codeBlock_);
    codeRow->setContentsMargins(0, 0, 0, 0);
    codeRow->setSpacing(28);
    codeRow->addWidget(qr_, 0, Qt::AlignVCenter);
    codeRow->addWidget(codeColumn, 1, Qt::AlignVCenter);
    link->addWidget(codeBlock_);

    share_ = new QuietButton("Send a link to your parent");
    connect(share_, &QPushButton::clicked, this, [this] {
        // Does nothing when the state has no share URL.
        if (auto url = state_.shareURL()) seams_.share(QUrl(q(*url)));
    });
    link->addWidget(row({share_}, 0));

    useCode_ = new QuietButton("Use the parent code");
    connect(useCode_, &QPushButton::clicked, this, [this] {
        // `byCode_` lives only in this view and not in AppState, so no `changed` follows. The view
        // must redraw itself here.
        byCode_ = true;
        refresh();
    });
    link->addWidget(row({useCode_}, 0));

    form_ = new QWidget;
    auto* form = new QVBoxLayout(form_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(10);
    auto* formTitle = label("Your parent\u2019s email and parent code", Look::ink());
    formTitle->setFont(fontOf(formTitle, 15, true));
    form->addWidget(formTitle);
    email_ = new QLineEdit;
    email_->setPlaceholderText("Parent\u2019s email");
    email_->setFont(fontOf(email_, 16, false));
    email_->setMaximumWidth(360);
    // `textEdited` fires only for user typing, not for the `setText` calls in `refresh`, so
    // writing the state back here cannot loop.
    connect(email_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_.setupEmail = text.toStdString();
        state_.publish();
    });
    form->addWidget(email_);
    parentCode_ = new QLineEdit;
    parentCode_->setPlaceholderText("Parent code");
    parentCode_->setEchoMode(QLineEdit::Password);
    parentCode_->setFont(fontOf(parentCode_, 16, false));
    parentCode_->setMaximumWidth(360);
    connect(parentCode_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_.setupCode = text.toStdString();
        state_.publish();
    });
    // Pressing Return in the code field and clicking "Add this Mac" both go to `setUpWithCode`.
    connect(parentCode_, &QLineEdit::returnPressed, this, [this] { state_.setUpWithCode(); });
    form->addWidget(parentCode_);
    form->addWidget(label("Set on the parent page, under Devices.", Look::muted()));
    problem_ = label({}, Look::bad());
    form->addWidget(problem_);
    add_ = new GoButton("Add this Mac");
    connect(add_, &QPushButton::clicked, this, [this] { state_.setUpWithCode(); });
    form->addWidget(row({add_}, 0));
    link->addWidget(form_);
    stack->addWidget(linkBox_);

    // 5g. Steps list.
    stepsBox_ = new QWidget;
    stepsLayout_ = new QVBoxLayout(stepsBox_);
    stepsLayout_->setContentsMargins(0, 0, 0, 0);
    stepsLayout_->setSpacing(10);
    stack->addWidget(stepsBox_);

    // 6. Error row.
    error_ = label({}, Look::bad());
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(error_);
    retry_ = new GoButton("Try again");
    connect(retry_, &QPushButton::clicked, this, [this] { state_.retry(); });
    stack->addWidget(row({retry_}, 0));

    // 7. Finish row.
    adminWarning_ = label(
        "This Mac account is an administrator, so it could turn the lock off. For the lock to "
        "hold, make it a standard account: System Settings \u2192 Users & Groups, and give the "
        "administrator password only to a parent.",
        Look::bad());
    stack->addWidget(adminWarning_);
    parentPage_ = new GoButton("Open the parent page");
    connect(parentPage_, &QPushButton::clicked, this, &SetupView::openParentPage);
    finish_ = new QuietButton("Finish");
    connect(finish_, &QPushButton::clicked, this, [this] { state_.finish(); });
    homework_ = new GoButton("Start homework");
    connect(homework_, &QPushButton::clicked, this, [this] { state_.finish(); });
    finishRow_ = row({parentPage_, finish_, homework_}, 14);
    stack->addWidget(finishRow_);

    // 8. The rest of the height.
    stack->addStretch(1);
}

void SetupView::openParentPage() {
    state_.finish();
    state_.askForParentPage();
}

void SetupView::refresh() {
    // Kept in `parts_` so that `parts()` reports what the last redraw used.
    parts_ = setupParts(state_, byCode_);
    const auto& p = parts_;

    notice_->setVisible(p.notice);
    notice_->setText(q(state_.notice.value_or("")));
    title_->setText(q(state_.title));
    lede_->setText(q(state_.lede));

    linkBox_->setVisible(p.link);
    signIn_->setEnabled(p.signInEnabled);
    signInWaiting_->setVisible(p.signInWaiting);
    codeBlock_->setVisible(p.codeBlock);
    if (p.codeBlock) {
        // Redraws the QR picture only when the link differs from the one last drawn, to avoid
        // rebuilding the image on every change.
        if (shownQr_ != state_.link) {
            shownQr_ = state_.link;
            qr_->setPixmap(qrPicture(state_.link));
        }
        qr_->setVisible(!qr_->pixmap().isNull());
        code_->setText(q(state_.code));
        QString domain = QUrl(q(state_.web())).host();
        hint_->setText("No app? They can go to\n" + domain + "/add and type it.");
    }
    // `parentWidget()` is the row box made by `row()`, so the button's spacing and stretch hide
    // with it.
    share_->parentWidget()->setVisible(p.share);
    useCode_->parentWidget()->setVisible(p.useCodeButton);
    form_->setVisible(p.form);
    // `QLineEdit::setText` moves the cursor to the end and resets undo. Comparing first leaves a
    // field being typed into untouched when the state already matches it.
    if (email_->text() != q(state_.setupEmail)) email_->setText(q(state_.setupEmail));
    if (parentCode_->text() != q(state_.setupCode)) parentCode_->setText(q(state_.setupCode));
    problem_->setVisible(p.problem);
    problem_->setText(q(state_.setupProblem.value_or("")));
    // An empty `addLabel` from the parts falls back to the default button text.
    add_->setText(q(p.addLabel.empty() ? "Add this Mac" : p.addLabel));
    add_->setEnabled(p.addEnabled);
    // The label text can change the button's width, so the layout is asked to re-measure it.
    add_->updateGeometry();

    stepsBox_->setVisible(p.stepsList);
    // Rebuilt only when the steps list differs from the one last shown, so spinners keep running
    // across unrelated redraws.
    if (shownSteps_ != state_.steps) rebuildSteps();

    error_->setVisible(p.errorRow);
    error_->setText(q(state_.error.value_or("")));
    // The retry row shows and hides together with the error text.
    retry_->parentWidget()->setVisible(p.errorRow);

    adminWarning_->setVisible(p.adminWarning);
    finishRow_->setVisible(p.finishRow);
    parentPage_->setVisible(p.parentPage);
    // Finish shares the `parentPage` flag, so the two appear as a pair.
    finish_->setVisible(p.parentPage);
    homework_->setVisible(p.startHomework);
}

void SetupView::rebuildSteps() {
    shownSteps_ = state_.steps;
    // Empties the layout, deleting each row widget with its children and each layout item.
    // `takeAt(0)` returns null once the layout is empty.
    while (auto* item = stepsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& s : shownSteps_) {
        QWidget* mark = nullptr;
        QColor color = Look::ink();
        // A working step gets a spinner. Done and failed steps get a check or cross mark, and
        // their name takes the same color.
        switch (s.state) {
            case AppState::Step::State::working:
                mark = new Spinner;
                break;
            case AppState::Step::State::done:
                mark = label("\u2713", Look::go(), false);
                color = Look::go();
                break;
            case AppState::Step::State::failed:
                mark = label("\u2717", Look::bad(), false);
                color = Look::bad();
                break;
        }
        auto* name = label(q(s.name), color, false);
        name->setFont(fontOf(name, 15, true));
        auto* rowBox = new QWidget;
        auto* lines = new QVBoxLayout(rowBox);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        lines->addWidget(row({mark, name}, 8));
        if (!s.detail.empty()) {
            auto* detail = label(q(s.detail), Look::muted());
            auto* indented = new QWidget;
            auto* indent = new QHBoxLayout(indented);
            // A left indent of 24 places the detail text under the step name rather than under the
            // mark.
            indent->setContentsMargins(24, 0, 0, 0);
            indent->addWidget(detail);
            lines->addWidget(indented);
        }
        stepsLayout_->addWidget(rowBox);
    }
}

void SetupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Showing changes what the sign-in URL lambda returns, so the job re-reads it at once.
    signInJob_->refresh();
    // `started_` makes `runSetup` run only on the first show of this instance. Later shows only
    // refresh the sign-in job.
    if (started_) return;
    started_ = true;
    state_.runSetup();
}

void SetupView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Once hidden, the URL lambda yields nothing, so the job's refresh sees no sign-in URL.
    signInJob_->refresh();
}

QStringList SetupView::visibleTexts() const {
    QStringList texts;
    for (auto* l : content_->findChildren<QLabel*>()) {
        // `isVisibleTo(content_)` judges visibility within the content tree, so this works even
        // before the window is on screen. Labels come first, then buttons.
        if (l->isVisibleTo(content_) && !l->text().isEmpty()) texts << l->text();
    }
    for (auto* b : content_->findChildren<QPushButton*>()) {
        if (b->isVisibleTo(content_)) texts << b->text();
    }
    return texts;
}

}  // namespace qv::app
