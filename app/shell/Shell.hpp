#pragma once

// The top of the app: its three windows ("hq", "plug", "parent"), the menu-bar menu and the
// launch task that wires the state objects to the windows.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>

namespace qv::app {

class AppState;

class AppShell : public QObject {
    Q_OBJECT

public:
    // How each window's content is made; the program passes the real views, tests may pass
    // light ones.
    struct Views {
        std::function<QWidget*(AppState&)> setup;
        std::function<QWidget*(AppState&)> homework;
        std::function<QWidget*(AppState&)> plug;
        std::function<QWidget*(AppState&)> parent;
    };

    AppShell(AppState& state, Views views, QObject* parent = nullptr);
    ~AppShell() override;

    // The launch task: callbacks, the main loop, and the main window while setup is pending.
    void launch();

    // Opens (or brings forward) the window with this identifier; closes it.
    void openWindow(const QString& id);
    void dismissWindow(const QString& id);
    // The window with this identifier once made, else nothing.
    QWidget* window(const QString& id) const;

    // The user started the app again: the main window opens when no window is visible.
    void reopen();
    bool anyWindowVisible() const;

    // The menu-bar menu, rebuilt each time it is shown.
    QMenu* menu() { return &menu_; }
    void rebuildMenu();

    // Ends the program ("Quit"); brings the app to the front. Replaceable in tests.
    std::function<void()> quit;
    std::function<void(QWidget*)> activate;

private:
    QWidget* make(const QString& id);
    void showMain();

    AppState& state_;
    Views views_;
    QMenu menu_;
    std::map<QString, QPointer<QWidget>> windows_;
};

}  // namespace qv::app
