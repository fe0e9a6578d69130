#include "app/platform/Notifier.hpp"

#include <QString>
#include <QSystemTrayIcon>

namespace qv::app {

void TrayNotifier::notify(const std::string& title, const std::string& body) {
    if (!icon_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    icon_->showMessage(QString::fromStdString(title), QString::fromStdString(body),
                       QSystemTrayIcon::NoIcon);
}

}  // namespace qv::app
