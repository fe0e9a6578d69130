#pragma once

// The web sign-in session: a page of the service in a dialog with a private, throw-away browser
// profile. The page ends the session by going to a quorvane:// address, which is caught here and
// never handed to the desktop.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

#include "app/state/SignInJob.hpp"

class QWebEngineProfile;

namespace qv::app {

class WebSignIn : public QObject {
    Q_OBJECT

public:
    explicit WebSignIn(QWidget* parentWindow = nullptr);
    ~WebSignIn() override;

    // Opens `url` in an off-the-record web dialog; `ended` is called once when the session ends for
    // any reason (a quorvane:// navigation, the dialog closed, a load error) unless cancel() came
    // first.
    void start(const QUrl& url, std::function<void()> ended);
    void cancel();  // closes the dialog without calling `ended`
    QDialog* dialog() const;

    // Registers the "quorvane" scheme with the web engine; call once before the QApplication.
    static void registerScheme();
    static constexpr const char* scheme = "quorvane";

private:
    void end(bool report);
    void teardown();

    QPointer<QWidget> parentWindow_;
    QPointer<QDialog> dialog_;
    QWebEngineProfile* profile_ = nullptr;
    std::function<void()> ended_;
    bool running_ = false;
    unsigned session_ = 0;
};

// Binds a view's web sign-in to a controller: a WebSignIn over `view`'s window and a SignInJob
// that follows `url()` on every `changed()` of `changedSource` (a signal without arguments). Both
// live as long as `view`.
SignInJob* bindSignIn(QWidget* view, std::function<std::optional<std::string>()> url,
                      std::function<void()> signInEnded, QObject* changedSource);

}  // namespace qv::app
