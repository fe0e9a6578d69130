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

// The sign-in job of a view, keyed on its controller's sign-in address: each new address cancels
// the running session and starts one for it; a session that ends by itself (not cancelled) calls
// `signInEnded`. Sessions go through `start`/`cancel`, a WebSignIn's in the app.
class SignInJob : public QObject {
    Q_OBJECT

public:
    using Start = std::function<void(const QUrl& url, std::function<void()> ended)>;
    using Cancel = std::function<void()>;

    SignInJob(Start start, Cancel cancel, std::function<void()> signInEnded,
              QObject* parent = nullptr);
    ~SignInJob() override;

    // Call with the controller's current address whenever it may have changed.
    void follow(const std::optional<std::string>& url);
    const std::optional<std::string>& key() const { return key_; }
    // Where refresh() reads the address.
    std::function<std::optional<std::string>()> source;

public Q_SLOTS:
    void refresh() {
        if (source) follow(source());
    }

private:
    Start start_;
    Cancel cancel_;
    std::function<void()> signInEnded_;
    std::optional<std::string> key_;
    bool running_ = false;
    unsigned generation_ = 0;
};

// Binds a view's web sign-in to a controller: a WebSignIn over `view`'s window and a SignInJob
// that follows `url()` on every `changed()` of `changedSource` (a signal without arguments). Both
// live as long as `view`.
SignInJob* bindSignIn(QWidget* view, std::function<std::optional<std::string>()> url,
                      std::function<void()> signInEnded, QObject* changedSource);

}  // namespace qv::app
