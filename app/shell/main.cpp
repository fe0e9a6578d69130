// The Quorvane app: one copy per user, living in the menu bar.

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/look/Look.hpp"
#include "app/look/LogoMark.hpp"
#include "app/platform/AppEnv.hpp"
#include "app/setup/WebSignIn.hpp"
#include "app/shell/Shell.hpp"
#include "app/shell/SingleInstance.hpp"
#include "app/shell/Wiring.hpp"
#include "app/state/AppState.hpp"

namespace {

// The menu-bar symbol: the logo's open door.
QIcon trayIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    qv::app::LogoMark::draw(painter, QSizeF(64, 64), qv::app::Look::violet());
    return QIcon(pixmap);
}

}  // namespace

int main(int argc, char** argv) {
    qv::app::WebSignIn::registerScheme();  // before the application object
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    app.setApplicationName("Quorvane");

    qv::app::SingleInstance single(
        qv::app::SingleInstance::standardName(qv::Places::standard().root));
    if (!single.claim()) return 0;  // the running copy reopens its window

    auto env = qv::app::AppEnv::standard();
    auto notifier = std::make_shared<qv::app::TrayNotifier>();
    env.notifier = notifier;
    qv::app::AppState state(std::move(env));
    qv::app::wire(state);
    qv::app::AppShell shell(state, qv::app::standardViews());

    QSystemTrayIcon tray(trayIcon());
    tray.setToolTip("Quorvane");
    tray.setContextMenu(shell.menu());
    notifier->setIcon(&tray);
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray.show();
    QObject::connect(&single, &qv::app::SingleInstance::reopenAsked, &shell,
                     &qv::app::AppShell::reopen);

    shell.launch();
    return app.exec();
}
