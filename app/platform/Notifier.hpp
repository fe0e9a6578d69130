#pragma once

#include <memory>
#include <string>

class QSystemTrayIcon;

namespace qv::app {

// Tells the user something outside the app's windows, at once (no sound, no badge).
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The desktop's notification through the menu-bar icon; nothing is shown without a tray host,
// as a refused permission shows nothing on the Mac.
class TrayNotifier final : public Notifier {
public:
    explicit TrayNotifier(QSystemTrayIcon* icon = nullptr) : icon_(icon) {}
    void setIcon(QSystemTrayIcon* icon) { icon_ = icon; }
    void notify(const std::string& title, const std::string& body) override;

private:
    QSystemTrayIcon* icon_;
};

}  // namespace qv::app
