#include "app/plug/AddPlugView.hpp"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/look/Buttons.hpp"
#include "app/look/Look.hpp"
#include "app/look/Spinner.hpp"
#include "app/state/AppState.hpp"

namespace qv::app {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QFont sized(QFont font, int pixels, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QVBoxLayout* stack(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* rowLayout(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

void clear(QVBoxLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) delete widget;
        delete item;
    }
}

QString colored(const QColor& color) {
    return "color: " + Look::css(color) + ";";
}

}  // namespace

AddPlugView::AddPlugView(PlugState& plug, QWidget* parent) : QWidget(parent), plug_(plug) {
    openSettings = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    setWindowTitle("Add a plug");
    setFixedSize(width, height);
    Look::onPaper(this);

    auto* body = stack(this, 18);
    body->setContentsMargins(36, 36, 36, 36);

    body->addWidget(Look::header(40, 20, this));

    // The window has a fixed size and no scroll view: the page sits below the header at its own
    // height, and what doesn't fit runs past the bottom edge instead of being squeezed.
    slot_ = new QWidget(this);
    slot_->installEventFilter(this);
    body->addWidget(slot_, 1);
    pages_ = new QStackedWidget(this);
    notSetUp_ = buildNotSetUp();
    lookingPage_ = buildLooking();
    namingPage_ = buildNaming();
    connectingPage_ = buildConnecting();
    donePage_ = buildDone();
    for (QWidget* page : {notSetUp_, lookingPage_, namingPage_, connectingPage_, donePage_})
        pages_->addWidget(page);
    connect(pages_, &QStackedWidget::currentChanged, this, &AddPlugView::placePage);

    connect(&plug_, &PlugState::changed, this, &AddPlugView::refresh);
    refresh();
}

void AddPlugView::placePage() {
    const QRect slot = slot_->geometry();
    int wanted = 0;
    if (QWidget* page = pages_->currentWidget())
        wanted = page->hasHeightForWidth() ? page->heightForWidth(slot.width())
                                           : page->sizeHint().height();
    pages_->setGeometry(slot.x(), slot.y(), slot.width(), std::max(slot.height(), wanted));
}

bool AddPlugView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == slot_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        placePage();
    return QWidget::eventFilter(watched, event);
}

bool AddPlugView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The layout has just been redone: the page may want another height.
    if (event->type() == QEvent::LayoutRequest) placePage();
    return handled;
}

QLabel* AddPlugView::text(const QString& words, const QColor& color, QWidget* parent) {
    return Look::label(words, color, 13, QFont::Normal, true, parent);
}

QLabel* AddPlugView::title(QWidget* parent) {
    return Look::label({}, Look::ink(), 30, QFont::Bold, true, parent);
}

QWidget* AddPlugView::field(const QString& label, const QString& placeholder, QLineEdit*& input,
                            bool secure, QLabel** labelOut) {
    auto* box = new QWidget;
    auto* column = stack(box, 4);
    auto* caption = Look::label(label, Look::muted(), 13, QFont::DemiBold, false, box);
    input = new QLineEdit(box);
    input->setPlaceholderText(placeholder);
    input->setFont(sized(input->font(), 15));
    if (secure) input->setEchoMode(QLineEdit::Password);
    input->setStyleSheet("QLineEdit { background: white; color: " + Look::css(Look::ink()) +
                         "; border: 1px solid " + Look::css(Look::muted(), 0.5) +
                         "; border-radius: 6px; padding: 4px 6px; }");
    column->addWidget(caption);
    column->addWidget(input);
    if (labelOut) *labelOut = caption;
    return box;
}

QWidget* AddPlugView::buildNotSetUp() {
    auto* page = new QWidget;
    auto* column = stack(page, 14);
    auto* heading = title(page);
    heading->setText("Set up Quorvane on this Mac first");
    column->addWidget(heading);
    column->addWidget(
        text("A plug joins the household this Mac is in. Set up again from the menu "
             "bar, then add the plug.",
             Look::muted(), page));
    column->addStretch(1);
    return page;
}

QWidget* AddPlugView::buildLooking() {
    auto* page = new QWidget;
    auto* column = stack(page, 14);
    auto* heading = title(page);
    heading->setText("Add a plug");
    column->addWidget(heading);
    column->addWidget(
        text("Plug it into the wall, with the TV plugged into it. Its light blinks "
             "while it waits. This Mac is looking for it.",
             Look::muted(), page));

    locationNotice_ = new QWidget(page);
    auto* notice = stack(locationNotice_, 6);
    notice->addWidget(
        text("To see a new plug, allow Location for Quorvane. macOS counts a look "
             "at Wi-Fi names as location.",
             Look::bad(), locationNotice_));
    auto* open = new QuietButton("Open Location Services", locationNotice_);
    connect(open, &QPushButton::clicked, this, [this] {
        if (openSettings) openSettings(QUrl(locationSettings));
    });
    notice->addWidget(open, 0, Qt::AlignLeft);
    column->addWidget(locationNotice_);

    cardBox_ = new QWidget(page);
    cards_ = stack(cardBox_, 14);
    column->addWidget(cardBox_);

    auto* progress = rowLayout(8);
    progress->addWidget(new Spinner(page));
    lookingLine_ = text({}, Look::muted(), page);
    progress->addWidget(lookingLine_, 1);
    column->addLayout(progress);
    column->addStretch(1);
    return page;
}

QWidget* AddPlugView::card(const FoundPlug& plug) {
    auto* box = new QFrame;
    box->setObjectName("plugCard");
    box->setStyleSheet("QFrame#plugCard { background: white; border-radius: 12px; }");
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(14, 14, 14, 14);
    line->setSpacing(14);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    auto* kind = Look::label(q(plug.kind()), Look::ink(), 15, QFont::Bold, false, box);
    QString status;
    if (plug.addedAs)
        status = "Already added as " + q(*plug.addedAs);
    else if (plug.place.where == FoundPlug::Place::Case::onWifi)
        status = "On your Wi-Fi";
    else
        status = "New: waiting for your Wi-Fi";
    words->addWidget(kind);
    words->addWidget(text(status, Look::muted(), box));
    line->addLayout(words, 1);
    auto* add = new GoButton(plug.addedAs ? "Set up again" : "Add", box);
    connect(add, &QPushButton::clicked, this, [this, plug] { plug_.pick(plug); });
    line->addWidget(add);
    return box;
}

QWidget* AddPlugView::buildNaming() {
    auto* page = new QWidget;
    auto* column = stack(page, 14);
    auto* heading = title(page);
    heading->setText("Name it");
    column->addWidget(heading);
    namingLede_ = text({}, Look::muted(), page);
    column->addWidget(namingLede_);
    column->addWidget(field("Name", "Living room plug", nameInput_, false));
    column->addWidget(field("What\u2019s on it", "the TV", whatInput_, false));

    passwordBox_ = new QWidget(page);
    auto* password = stack(passwordBox_, 4);
    password->addWidget(
        field("Your Wi-Fi\u2019s password", "", passwordInput_, true, &passwordLabel_));
    password->addWidget(
        text("Sent to the plug so it can join, and kept nowhere.", Look::muted(), passwordBox_));
    column->addWidget(passwordBox_);

    connect(nameInput_, &QLineEdit::textEdited, this,
            [this](const QString& t) { plug_.setName(t.toStdString()); });
    connect(whatInput_, &QLineEdit::textEdited, this,
            [this](const QString& t) { plug_.setWhat(t.toStdString()); });
    connect(passwordInput_, &QLineEdit::textEdited, this,
            [this](const QString& t) { plug_.setWifiPassword(t.toStdString()); });

    auto* buttons = rowLayout(14);
    connectButton_ = new GoButton("Add it", page);
    connect(connectButton_, &QPushButton::clicked, this, [this] { plug_.connect(); });
    auto* back = new QuietButton("Back", page);
    connect(back, &QPushButton::clicked, this, [this] { plug_.startLooking(); });
    buttons->addWidget(connectButton_);
    buttons->addWidget(back);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);
    return page;
}

QWidget* AddPlugView::buildConnecting() {
    auto* page = new QWidget;
    auto* column = stack(page, 14);
    connectingTitle_ = title(page);
    column->addWidget(connectingTitle_);
    connectingLede_ = text({}, Look::muted(), page);
    column->addWidget(connectingLede_);
    auto* rowBox = new QWidget(page);
    rows_ = stack(rowBox, 10);
    column->addWidget(rowBox);

    failureBox_ = new QWidget(page);
    auto* failure = stack(failureBox_, 14);
    failureWhat_ = text({}, Look::bad(), failureBox_);
    failureFix_ = text({}, Look::muted(), failureBox_);
    auto* again = new GoButton("Try again", failureBox_);
    connect(again, &QPushButton::clicked, this, [this] { plug_.startLooking(); });
    failure->addWidget(failureWhat_);
    failure->addWidget(failureFix_);
    failure->addWidget(again, 0, Qt::AlignLeft);
    column->addWidget(failureBox_);
    column->addStretch(1);
    return page;
}

QWidget* AddPlugView::row(const PlugState::Row& step) {
    auto* box = new QWidget;
    auto* column = stack(box, 2);
    auto* line = rowLayout(8);
    QColor color = Look::muted();
    QWidget* mark = nullptr;
    auto markText = [&](const QString& t, const QColor& c) {
        auto* label = new QLabel(t, box);
        label->setStyleSheet(colored(c));
        label->setFixedWidth(16);
        label->setAlignment(Qt::AlignCenter);
        mark = label;
    };
    if (!step.state) {
        markText("\u00b7", Look::muted());
    } else if (*step.state == PlugStepState::working) {
        mark = new Spinner(box);
        color = Look::ink();
    } else if (*step.state == PlugStepState::done) {
        markText("\u2713", Look::go());
        color = Look::go();
    } else {
        markText("\u2717", Look::bad());
        color = Look::bad();
    }
    line->addWidget(mark);
    auto* label = Look::label(q(std::string(step.step.text())), color, 15, QFont::Bold, false, box);
    line->addWidget(label, 1);
    column->addLayout(line);
    if (!step.detail.empty()) {
        auto* detail = text(q(step.detail), Look::muted(), box);
        detail->setContentsMargins(24, 0, 0, 0);
        column->addWidget(detail);
    }
    return box;
}

QWidget* AddPlugView::buildDone() {
    auto* page = new QWidget;
    auto* column = stack(page, 14);
    doneTitle_ = title(page);
    column->addWidget(doneTitle_);
    doneLede_ = text({}, Look::muted(), page);
    column->addWidget(doneLede_);
    auto* buttons = rowLayout(14);
    auto* done = new GoButton("Done", page);
    connect(done, &QPushButton::clicked, this, [this] { window()->close(); });
    auto* another = new QuietButton("Add another", page);
    connect(another, &QPushButton::clicked, this, [this] { plug_.startLooking(); });
    buttons->addWidget(done);
    buttons->addWidget(another);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);
    return page;
}

QString AddPlugView::childName() const {
    std::string child = plug_.child();
    return child.empty() ? QString("your child") : q(child);
}

void AddPlugView::refresh() {
    using Phase = PlugState::Phase;
    const PlugState& plug = plug_;
    if (!plug.app.device) {
        pages_->setCurrentWidget(notSetUp_);
        return;
    }
    switch (plug.phase) {
        case Phase::looking:
            pages_->setCurrentWidget(lookingPage_);
            break;
        case Phase::naming:
            pages_->setCurrentWidget(namingPage_);
            break;
        case Phase::connecting:
        case Phase::failed:
            pages_->setCurrentWidget(connectingPage_);
            break;
        case Phase::done:
            pages_->setCurrentWidget(donePage_);
            break;
    }

    // Looking.
    locationNotice_->setVisible(plug.needsLocation);
    if (plug.found != shownFound_) {
        clear(cards_);
        for (const auto& found : plug.found) cards_->addWidget(card(found));
        shownFound_ = plug.found;
    }
    cardBox_->setVisible(!plug.found.empty());
    lookingLine_->setText(plug.found.empty()
                              ? "Nothing yet. A new plug shows within a few seconds of being "
                                "plugged in; one already on your Wi-Fi shows at once."
                              : "Still looking for others.");

    // Naming: the fields show the controller's texts; typing writes them back.
    namingLede_->setText("It switches off while " + childName() +
                         " is locked and on while their free time is open.");
    auto show = [](QLineEdit* input, const std::string& value) {
        if (input->text().toStdString() != value) input->setText(q(value));
    };
    show(nameInput_, plug.name);
    show(whatInput_, plug.what);
    show(passwordInput_, plug.wifiPassword);
    const bool own = plug.picked && plug.picked->place.where == FoundPlug::Place::Case::ownNetwork;
    passwordBox_->setVisible(own);
    passwordLabel_->setText("Your Wi-Fi\u2019s password" +
                            (plug.home ? " for " + q(*plug.home) : QString()));
    connectButton_->setText(own ? "Connect it" : "Add it");
    connectButton_->setEnabled(plug.canConnect());
    connectButton_->updateGeometry();

    // Connecting and failed.
    const bool failed = plug.phase == Phase::failed;
    connectingTitle_->setText(failed ? QString("It stopped") : "Connecting " + q(plug.name));
    connectingLede_->setText(failed ? "Nothing to undo: try again once it\u2019s fixed."
                                    : "A minute or two. The Mac leaves your Wi-Fi for a moment to "
                                      "talk to the plug.");
    if (plug.rows != shownRows_) {
        clear(rows_);
        for (const auto& step : plug.rows) rows_->addWidget(row(step));
        shownRows_ = plug.rows;
    }
    failureBox_->setVisible(plug.failure.has_value());
    if (plug.failure) {
        failureWhat_->setText(q(plug.failure->whatText()));
        failureFix_->setText(q(plug.failure->fix()));
    }

    // Done.
    doneTitle_->setText((plug.added ? q(plug.added->device.name) : q(plug.name)) + " is set up");
    doneLede_->setText("It\u2019s off while " + childName() +
                       " is locked and on while their free time is open. Within a minute, Devices "
                       "on the parent page shows what it sees: on and drawing, off, or nothing "
                       "plugged into it.");
}

void AddPlugView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) plug_.startLooking();
}

void AddPlugView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) plug_.stopLooking();
}

}  // namespace qv::app
