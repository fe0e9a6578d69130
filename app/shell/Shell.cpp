#include "app/shell/Shell.hpp"

#include <QApplication>
#include <QDateTime>
#include <QLayout>
#include <QLocale>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <chrono>

#include "app/look/Look.hpp"
#include "app/parent/ParentGate.hpp"
#include "app/state/AppState.hpp"

namespace qv::app {

namespace {

// The main window: the setup screen in a scroll area on paper while setup is pending, the
// homework window otherwise, switching as `settingUp` changes.
class MainWindow : public QWidget {
public:
    MainWindow(AppState& state, const AppShell::Views& views) : state_(state), views_(views) {
        setWindowTitle("Quorvane");
        resize(1280, 820);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        stack_ = new QStackedWidget(this);
        layout->addWidget(stack_);
        QObject::connect(&state_, &AppState::changed, this, [this] { follow(); });
        follow();
    }

private:
    void follow() {
        if (state_.settingUp) {
            if (!setup_) {
                // The setup screen brings its own scroll area on paper.
                setup_ = views_.setup ? views_.setup(state_) : new QWidget;
                setup_->setMinimumSize(900, 600);
                stack_->addWidget(setup_);
            }
            stack_->setCurrentWidget(setup_);
        } else {
            if (!homework_) {
                homework_ = views_.homework ? views_.homework(state_) : new QWidget;
                stack_->addWidget(homework_);
            }
            stack_->setCurrentWidget(homework_);
        }
    }

    AppState& state_;
    const AppShell::Views& views_;
    QStackedWidget* stack_;
    QWidget* setup_ = nullptr;
    QWidget* homework_ = nullptr;
};

// A window sized to its content, centred on first showing.
QWidget* contentWindow(QWidget* content, const QString& title) {
    content->setWindowTitle(title);
    content->setWindowFlag(Qt::Window);
    if (content->layout()) content->layout()->setSizeConstraint(QLayout::SetFixedSize);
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
