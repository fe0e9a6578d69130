#include "app/print/PrintProgress.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "app/look/Look.hpp"

namespace qv::app {

PrintProgressView::PrintProgressView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
    Look::onPaper(this);

    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(PrintProgressPanel::inset, PrintProgressPanel::inset,
                              PrintProgressPanel::inset, PrintProgressPanel::inset);
    rows_->setSpacing(12);
    setFixedWidth(PrintProgressPanel::width);

    connect(&state_, &AppState::changed, this, [this] { refresh(state_.clock().now()); });
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, [this] { refresh(state_.clock().now()); });
}

void PrintProgressView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    rebuild(state_.clock().now());
    timer_.start();
}

void PrintProgressView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

PrintProgressView::Row PrintProgressView::makeRow(const PrintJob& job) {
    auto* box = new QWidget(this);
    box->setFixedWidth(PrintProgressPanel::width - 2 * PrintProgressPanel::inset);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* headline = new QLabel(box);
    QFont bold = headline->font();
    bold.setPixelSize(13);
    bold.setWeight(QFont::DemiBold);
    headline->setFont(bold);
    headline->setStyleSheet("color: " + Look::css(Look::ink()));
    headline->setWordWrap(true);

    auto* detail = new QLabel(box);
    QFont small = detail->font();
    small.setPixelSize(12);
    detail->setFont(small);
    detail->setStyleSheet("color: " + Look::css(Look::muted()));
    detail->setWordWrap(true);

    auto* open = new QPushButton("Open Quorvane", box);
    open->setFlat(true);
    open->setCursor(Qt::PointingHandCursor);
    open->setStyleSheet("QPushButton { color: " + Look::css(Look::violet()) +
                        "; border: none; padding: 0; text-align: left; }");
    connect(open, &QPushButton::clicked, this, [this] {
        if (state_.openHomework) state_.openHomework();
    });

    column->addWidget(headline);
    column->addWidget(detail);
    column->addWidget(open, 0, Qt::AlignLeft);
    return {job.id, box, headline, detail, open};
}

void PrintProgressView::refresh(TimePoint now) {
    if (isVisible()) rebuild(now);
}

void PrintProgressView::rebuild(TimePoint now) {
    const auto& jobs = state_.prints.all;
    bool same = jobs.size() == shown_.size();
    for (std::size_t i = 0; same && i < jobs.size(); ++i) same = jobs[i].id == shown_[i].id;
    if (!same) {
        for (auto& row : shown_) delete row.box;
        shown_.clear();
        for (const auto& job : jobs) {
            shown_.push_back(makeRow(job));
            rows_->addWidget(shown_.back().box);
            // Rows come while the panel shows: the layout alone would show them a turn later.
            shown_.back().box->show();
        }
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto line = PrintJobs::line(jobs[i], now);
        shown_[i].headline->setText(QString::fromStdString(line.headline));
        shown_[i].detail->setText(QString::fromStdString(line.detail));
        shown_[i].open->setVisible(jobs[i].step == PrintStep::ready);
    }
    // As wide as the panel, as high as its rows.
    rows_->activate();
    setFixedHeight(rows_->hasHeightForWidth() ? rows_->totalHeightForWidth(width())
                                              : rows_->totalSizeHint().height());
}

PrintProgressPanel::PrintProgressPanel(AppState& state) : state_(state) {}

PrintProgressPanel::~PrintProgressPanel() = default;

QPoint PrintProgressPanel::topLeft(const QRect& available, int panelWidth) {
    return {available.x() + available.width() - panelWidth - inset, available.y() + inset};
}

void PrintProgressPanel::open() {
    if (!panel_) {
        // A floating tool window that never takes the focus from the app in use.
        panel_ = std::make_unique<PrintProgressView>(state_);
        panel_->setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
        panel_->setAttribute(Qt::WA_ShowWithoutActivating);
        panel_->setWindowTitle("Quorvane: your prints");
        panel_->installEventFilter(this);
    }
    if (panel_->isVisible()) return;
    if (auto* screen = QGuiApplication::primaryScreen()) {
        // The widget counts its frame only once it was shown; the native window knows it as soon
        // as it exists, so the first placement uses the same width as every later one.
        (void)panel_->winId();  // makes the native window
        const QMargins frame =
            panel_->windowHandle() ? panel_->windowHandle()->frameMargins() : QMargins();
        panel_->move(topLeft(screen->availableGeometry(),
                             panel_->width() + frame.left() + frame.right()));
    }
    panel_->show();
    panel_->raise();
}

void PrintProgressPanel::windowWillClose() {
    state_.prints.closed();
    state_.publish();
}

bool PrintProgressPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_.get() && event->type() == QEvent::Close) windowWillClose();
    return QObject::eventFilter(watched, event);
}

}  // namespace qv::app
