/*
 * Builds the homework window's content as a stack of panes and keeps the stack in step with a
 * Homework model. The constructor creates a page pane (a slot for the web view under a centred
 * busy overlay), two notice cards and an opening pane, wires the card buttons to Homework, and
 * calls refresh. refresh runs again on every changed signal: it reads Homework::shown() and either
 * builds the web view or drops it and picks a card. Showing and hiding the widget start and stop
 * the model, and the destructor removes the stack before the profile.
 */
#include "app/homework/HQView.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "app/look/Buttons.hpp"
#include "app/look/Look.hpp"
#include "app/state/AppState.hpp"

namespace qv::app {

namespace {

// A busy indicator with its label.
QWidget* opening(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setSpacing(10);
    auto* bar = new QProgressBar(box);
    // A range of 0 to 0 puts the bar in its busy mode, moving without a value.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(160);
    auto* label = new QLabel("Opening your homework\u2026", box);
    label->setStyleSheet("color: " + Look::css(Look::ink()));
    column->addWidget(bar, 0, Qt::AlignHCenter);
    column->addWidget(label, 0, Qt::AlignHCenter);
    return box;
}

}  // namespace

HQView::HQView(AppState& state, MediaAsk ask, QWidget* parent)
    : QWidget(parent), state_(state), ask_(std::move(ask)), homework_(state) {
    setMinimumSize(minWidth, minHeight);
    Look::onPaper(this);

    suffix_ = userAgentSuffix(state_.env().bundleInfo);
    // The profile has no Qt parent: this view owns it and deletes it in the destructor, after the
    // stack.
    profile_ = makeHomeworkProfile(state_.places().root, suffix_, nullptr);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);

    // The page: the web view, with the overlay on top of it until the first page finishes.
    pagePane_ = new QWidget(stack_);
    auto* grid = new QGridLayout(pagePane_);
    grid->setContentsMargins(0, 0, 0, 0);
    overlay_ = new QWidget(pagePane_);
    overlay_->setAttribute(Qt::WA_StyledBackground);
    overlay_->setObjectName("overlay");
    overlay_->setStyleSheet("#overlay { background: rgba(246, 246, 246, 0.92); border-radius: 12px; }");
    auto* overlayLayout = new QVBoxLayout(overlay_);
    overlayLayout->setContentsMargins(24, 24, 24, 24);
    overlayLayout->addWidget(opening(overlay_));
    // The overlay sits centred in cell 0,0; makeWeb later puts the web view into the same cell,
    // filling it, and raises the overlay over it.
    grid->addWidget(overlay_, 0, 0, Qt::AlignCenter);
    stack_->addWidget(pagePane_);

    parentPage_ = new GoButton("Open the parent page");
    unassignedAgain_ = new QuietButton("Try again");
    // notice places both buttons in its card, which then owns them.
    unassignedCard_ = notice("Nobody uses this Mac yet", nullptr, parentPage_, unassignedAgain_);
    problemAgain_ = new GoButton("Try again");
    // notice hands back the card's body label through problemText_, and refresh writes each
    // problem into it.
    problemCard_ = notice("Couldn\u2019t open your homework", &problemText_, problemAgain_, nullptr);
    openingPane_ = new QWidget(stack_);
    auto* openingLayout = new QVBoxLayout(openingPane_);
    openingLayout->addWidget(opening(openingPane_), 0, Qt::AlignCenter);
    stack_->addWidget(unassignedCard_);
    stack_->addWidget(problemCard_);
    stack_->addWidget(openingPane_);

    connect(parentPage_, &QPushButton::clicked, this, [this] { homework_.askForParentPage(); });
    connect(unassignedAgain_, &QPushButton::clicked, this, [this] { homework_.load(); });
    connect(problemAgain_, &QPushButton::clicked, this, [this] { homework_.load(); });
    connect(&homework_, &Homework::changed, this, &HQView::refresh);
    // Homework calls this only while a page is shown; it loads into the existing web view and
    // brings the window forward, so an approved parent page appears in front.
    homework_.loadInView = [this](const Homework::Page& page) {
        if (!web_) return;
        web_->show(page);
        window()->raise();
        window()->activateWindow();
    };
    // With no page, problem or unassigned flag yet, shown() is opening, so the opening pane is
    // current first.
    refresh();
}

HQView::~HQView() {
    // The callback captures this, so it is cleared before the widgets it reaches are deleted.
    homework_.loadInView = nullptr;
    // Pages (a web view waiting for deletion included) go before the store they live on.
    delete stack_;
    delete profile_;
}

QWidget* HQView::notice(const QString& title, QLabel** text, QPushButton* first,
                        QPushButton* second) {
    auto* pane = new QWidget(stack_);
    auto* outer = new QVBoxLayout(pane);
    auto* card = new QWidget(pane);
    card->setMaximumWidth(520);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(14);
    auto* heading = new QLabel(title, card);
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    font.setPixelSize(22);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    heading->setStyleSheet("color: " + Look::css(Look::ink()));
    auto* body = new QLabel(card);
    // The body can show a problem from the page or the service: never read as markup.
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setStyleSheet("color: " + Look::css(Look::muted()));
    // With a label to hand out, the body stays empty for the caller to fill; without one it gets
    // the fixed text for the unassigned card.
    if (text) *text = body;
    else body->setText("A parent picks who uses it on the parent page, then your homework opens here.");
    auto* row = new QHBoxLayout;
    row->addWidget(first);
    if (second) row->addWidget(second);
    row->addStretch();
    column->addWidget(heading);
    column->addWidget(body);
    column->addLayout(row);
    outer->addWidget(card, 0, Qt::AlignCenter);
    return pane;
}

QWidget* HQView::current() const { return stack_->currentWidget(); }

void HQView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Back on screen (not just restored from the Dock): everything starts afresh.
    if (!event->spontaneous()) homework_.start();
}

void HQView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hide from the window system keeps the model running; a hide by the app stops it, dropping
    // any link still on its way.
    if (!event->spontaneous()) homework_.stop();
}

void HQView::makeWeb() {
    HomeworkWebView::Callbacks callbacks;
    QPointer<Homework> homework(&homework_);
    // The callbacks hold a QPointer, so a web view outliving the model (one waiting in
    // deleteLater, say) calls nothing once Homework is gone.
    callbacks.loaded = [homework] { if (homework) homework->pageLoaded(); };
    callbacks.failed = [homework](const std::string& detail) {
        if (homework) homework->pageFailed(detail);
    };
    callbacks.parentPressed = [homework] { if (homework) homework->parentPressed(); };
    web_ = new HomeworkWebView(profile_, suffix_, std::move(callbacks), ask_, pagePane_);
    auto* grid = static_cast<QGridLayout*>(pagePane_->layout());
    grid->addWidget(web_, 0, 0);
    overlay_->raise();
    // Called only when shown() is page, which needs page to hold a value.
    web_->show(*homework_.page);
}

void HQView::dropWeb() {
    if (!web_) return;
    // Its page may be the one reporting right now: it goes once that call has returned.
    web_->hide();
    pagePane_->layout()->removeWidget(web_);
    web_->deleteLater();
    // With web_ null, the next page state makes refresh build a fresh view.
    web_ = nullptr;
}

void HQView::refresh() {
    Homework::Shown shown = homework_.shown();
    // Example: a signed-in link sets page with loading true, so the page pane shows with the
    // overlay; pageLoaded then clears loading and the overlay hides.
    if (shown == Homework::Shown::page) {
        if (!web_) makeWeb();
        overlay_->setVisible(homework_.loading);
        stack_->setCurrentWidget(pagePane_);
        return;
    }
    dropWeb();
    if (shown == Homework::Shown::unassigned) stack_->setCurrentWidget(unassignedCard_);
    else if (shown == Homework::Shown::problem) {
        // shown() returns problem only when problem holds a value.
        problemText_->setText(QString::fromStdString(*homework_.problem));
        stack_->setCurrentWidget(problemCard_);
    } else stack_->setCurrentWidget(openingPane_);
}

}  // namespace qv::app
