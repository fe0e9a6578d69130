#include "app/shell/Shell.hpp"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <chrono>

#include "app/look/Look.hpp"
#include "app/parent/ParentGate.hpp"
#include "app/state/AppState.hpp"

namespace qv::app {

namespace {

// The main window: the setup screen while setup is pending, the homework view otherwise,
// switching as `settingUp` changes. Each time one of them comes on screen (after the other one,
// or when the window opens again) it is a new one that starts from nothing: the setup screen
// runs setup again with its form closed, the homework view fetches its page again.
class MainWindow : public QWidget {
public:
    MainWindow(AppState& state, const AppShell::Views& views) : state_(state), views_(views) {
        setWindowTitle("Quorvane");
        resize(1280, 820);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        stack_ = new QStackedWidget(this);
        layout->addWidget(stack_);
        QObject::connect(&state_, &AppState::changed, this, [this] {
            if (isVisible()) follow();
        });
    }

    void setVisible(bool visible) override {
        // The content is made before the window shows, so it comes on screen with it.
        if (visible && !isVisible()) follow();
        QWidget::setVisible(visible);
        // Closed (not minimised): what it showed goes with it.
        if (!visible) retire();
    }

private:
    void follow() {
        if (content_ && showsSetup_ == state_.settingUp) return;
        retire();
        showsSetup_ = state_.settingUp;
        QWidget* made = nullptr;
        if (showsSetup_) {
            // The setup screen brings its own scroll area on paper.
            made = views_.setup ? views_.setup(state_) : new QWidget;
            made->setMinimumSize(900, 600);
        } else {
            // The homework store is opened by name, one view at a time: the one that left goes
            // first. It is never on the call stack here: only closing the window or showing
            // the setup screen retires it.
            delete leavingHomework_.data();
            made = views_.homework ? views_.homework(state_) : new QWidget;
        }
        content_ = made;
        stack_->addWidget(made);
        stack_->setCurrentWidget(made);
    }

    void retire() {
        QWidget* old = content_.data();
        if (!old) return;
        content_ = nullptr;
        stack_->removeWidget(old);
        old->hide();
        if (!showsSetup_) leavingHomework_ = old;
        // Its own button may have changed the state: it goes once that call has returned.
        old->deleteLater();
    }

    AppState& state_;
    const AppShell::Views& views_;
    QStackedWidget* stack_;
    QPointer<QWidget> content_;
    QPointer<QWidget> leavingHomework_;
    bool showsSetup_ = false;
};

// A window of the content's own size, centred on first showing.
QWidget* contentWindow(QWidget* content, const QString& title) {
    content->setWindowTitle(title);
    content->setWindowFlag(Qt::Window);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        content->move(screen->availableGeometry().center() - content->rect().center());
    return content;
}

}  // namespace

AppShell::AppShell(AppState& state, Views views, QObject* parent)
    : QObject(parent), state_(state), views_(std::move(views)) {
    quit = [] { QCoreApplication::quit(); };
    activate = [](QWidget* window) {
        window->raise();
        window->activateWindow();
    };
    // Rebuilt only as it opens: an item's own action may change the state it was built from.
    connect(&menu_, &QMenu::aboutToShow, this, &AppShell::rebuildMenu);
    rebuildMenu();
}

AppShell::~AppShell() {
    for (auto& [id, window] : windows_) delete window.data();
}

QWidget* AppShell::window(const QString& id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.data();
}

QWidget* AppShell::make(const QString& id) {
    if (auto* existing = window(id)) return existing;
    QWidget* made = nullptr;
    if (id == "hq") {
        made = new MainWindow(state_, views_);
    } else if (id == "plug") {
        made = contentWindow(views_.plug ? views_.plug(state_) : new QWidget, "Add a plug");
    } else if (id == "parent") {
        made = contentWindow(views_.parent ? views_.parent(state_) : new QWidget,
                             "A parent is needed");
    } else {
        return nullptr;
    }
    made->setAttribute(Qt::WA_DeleteOnClose, false);
    windows_[id] = made;
    return made;
}

void AppShell::openWindow(const QString& id) {
    QWidget* w = make(id);
    if (!w) return;
    w->show();
    if (activate) activate(w);
}

void AppShell::dismissWindow(const QString& id) {
    if (auto* w = window(id)) w->close();
}

bool AppShell::anyWindowVisible() const {
    for (const auto& [id, window] : windows_)
        if (window && window->isVisible()) return true;
    return false;
}

void AppShell::reopen() {
    if (!anyWindowVisible()) showMain();
}

void AppShell::showMain() { openWindow("hq"); }

void AppShell::launch() {
    // The app lives in the menu bar: closing its last window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    state_.reopenSetup = [this] {
        state_.settingUp = true;
        state_.publish();
        showMain();
    };
    state_.parent().open = [this] { openWindow("parent"); };
    state_.parent().close = [this] { dismissWindow("parent"); };
    state_.openHomework = [this] { showMain(); };
    state_.startSending();
    if (state_.settingUp) showMain();
}

void AppShell::rebuildMenu() {
    menu_.clear();
    auto text = [this](const QString& line) { menu_.addAction(line)->setEnabled(false); };
    text(QString::fromStdString(state_.status));
    text(QString::fromStdString(state_.version()));
    connect(menu_.addAction("Open Quorvane"), &QAction::triggered, this, [this] { showMain(); });
    connect(menu_.addAction("Check again now"), &QAction::triggered, this,
            [this] { state_.checkAgainNow(); });
    connect(menu_.addAction("How to send homework"), &QAction::triggered, this, [this] {
        state_.notify("Send homework",
                      "In any app, choose Print, pick the \u201cQuorvane\u201d printer, and print.");
    });
    menu_.addSeparator();
    connect(menu_.addAction("Add a plug\u2026"), &QAction::triggered, this, [this] {
        state_.parent().need(ParentAction::addPlug, [this] { openWindow("plug"); });
    });
    connect(menu_.addAction("Set up again\u2026"), &QAction::triggered, this, [this] {
        state_.parent().need(ParentAction::setUpAgain, [this] {
            if (state_.reopenSetup) state_.reopenSetup();
        });
    });
    connect(menu_.addAction("Remove from this Mac\u2026"), &QAction::triggered, this, [this] {
        state_.parent().need(ParentAction::remove, [this] { state_.uninstall(); });
    });
    if (const auto& session = state_.parent().session) {
        auto until = QDateTime::fromSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::seconds>(session->until.time_since_epoch())
                .count());
        text("Parent: " + QString::fromStdString(session->parent) + ", until " +
             QLocale().toString(until.time(), QLocale::ShortFormat));
        connect(menu_.addAction("Done, parent"), &QAction::triggered, this,
                [this] { state_.parent().done("done"); });
    }
    menu_.addSeparator();
    connect(menu_.addAction("Quit"), &QAction::triggered, this, [this] {
        if (quit) quit();
    });
}

}  // namespace qv::app
