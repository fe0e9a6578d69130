#include "app/setup/WebSignIn.hpp"

#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "app/state/WebPages.hpp"

namespace qv::app {

namespace {

// The page of a session: a quorvane:// address ends the session; other schemes than the web's
// own are refused, so nothing is handed to the desktop.
class SignInPage final : public QWebEnginePage {
public:
    SignInPage(QWebEngineProfile* profile, QObject* parent, std::function<void()> returned)
        : QWebEnginePage(profile, parent), returned_(std::move(returned)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        auto scheme = url.scheme().toLower();
        if (scheme == WebSignIn::scheme) {
            // Ended after this call has returned: the page is still on the stack.
            QMetaObject::invokeMethod(this, returned_, Qt::QueuedConnection);
            return false;
        }
        return scheme == "https" || scheme == "http" || scheme == "about" || scheme == "data" ||
               scheme == "blob";
    }
    // A page that opens a window opens it here.
    QWebEnginePage* createWindow(WebWindowType) override { return this; }

private:
    std::function<void()> returned_;
};

// Requests for quorvane:// that are not navigations (a fetch, an image) end the session too.
class ReturnHandler final : public QWebEngineUrlSchemeHandler {
public:
    ReturnHandler(QObject* parent, std::function<void()> returned)
        : QWebEngineUrlSchemeHandler(parent), returned_(std::move(returned)) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        QMetaObject::invokeMethod(this, returned_, Qt::QueuedConnection);
    }

private:
    std::function<void()> returned_;
};

}  // namespace

void WebSignIn::registerScheme() {
    if (!QWebEngineUrlScheme::schemeByName(scheme).name().isEmpty()) return;
    QWebEngineUrlScheme quorvane(scheme);
    quorvane.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(quorvane);
}

WebSignIn::WebSignIn(QWidget* parentWindow) : parentWindow_(parentWindow) {}

WebSignIn::~WebSignIn() {
    running_ = false;
    ended_ = nullptr;
    // The page goes before its profile.
    delete dialog_.data();
    delete profile_;
}

QDialog* WebSignIn::dialog() const { return dialog_.data(); }

void WebSignIn::start(const QUrl& url, std::function<void()> ended) {
    cancel();
    ++session_;
    running_ = true;
    ended_ = std::move(ended);
    if (!mayOpenWebPage(url)) {
        // Nothing to show: the session ends at once, after this call.
        QTimer::singleShot(0, this, [this, session = session_] {
            if (session == session_ && running_) end(true);
        });
        return;
    }

    profile_ = new QWebEngineProfile(this);  // no storage name: off the record
    // Windows open only on a click or key press, never by a script on its own.
    profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    auto returned = [guard = QPointer<WebSignIn>(this)] {
        if (guard) guard->end(true);
    };
    profile_->installUrlSchemeHandler(scheme, new ReturnHandler(profile_, returned));

    dialog_ = new QDialog(parentWindow_.data());
    dialog_->setWindowTitle("Quorvane");
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->resize(520, 680);
    auto* layout = new QVBoxLayout(dialog_);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QWebEngineView(dialog_);
    auto* page = new SignInPage(profile_, view, returned);
    view->setPage(page);
    layout->addWidget(view);
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
        // A page that loaded can still report its HTTP status as a "failure"; only a load that
        // got no page ends the session.
        switch (info.errorDomain()) {
            case QWebEngineLoadingInfo::ConnectionErrorDomain:
            case QWebEngineLoadingInfo::CertificateErrorDomain:
            case QWebEngineLoadingInfo::DnsErrorDomain:
            case QWebEngineLoadingInfo::HttpErrorDomain:
            case QWebEngineLoadingInfo::FtpErrorDomain:
                end(true);
                break;
            default:
                break;
        }
    });
    connect(dialog_, &QDialog::finished, this, [this] { end(true); });
    view->load(url);
    dialog_->show();
}

void WebSignIn::cancel() { end(false); }

void WebSignIn::end(bool report) {
    if (!running_) return;
    running_ = false;
    auto ended = std::move(ended_);
    ended_ = nullptr;
    teardown();
    if (report && ended) ended();
}

void WebSignIn::teardown() {
    if (dialog_) {
        QDialog* dialog = dialog_.data();
        dialog_.clear();
        dialog->disconnect(this);
        dialog->hide();
        QWebEngineProfile* profile = profile_;
        profile_ = nullptr;
        // The profile outlives its page, which goes with the dialog.
        if (profile)
            connect(dialog, &QObject::destroyed, profile, &QObject::deleteLater);
        dialog->deleteLater();
    } else if (profile_) {
        profile_->deleteLater();
        profile_ = nullptr;
    }
}

SignInJob* bindSignIn(QWidget* view, std::function<std::optional<std::string>()> url,
                      std::function<void()> signInEnded, QObject* changedSource) {
    auto* signIn = new WebSignIn(view);
    signIn->setParent(view);
    QPointer<WebSignIn> guard(signIn);
    auto* job = new SignInJob(
        [guard](const QUrl& address, std::function<void()> ended) {
            if (guard) guard->start(address, std::move(ended));
        },
        [guard] {
            if (guard) guard->cancel();
        },
        std::move(signInEnded), view);
    job->source = std::move(url);
    QObject::connect(changedSource, SIGNAL(changed()), job, SLOT(refresh()));
    job->refresh();
    return job;
}

}  // namespace qv::app
