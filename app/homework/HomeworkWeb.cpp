#include "app/homework/HomeworkWeb.hpp"

#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>

namespace qv::app {

namespace {

// The page's side of the bridge, in the page's own world: the message handler the service's
// pages post to. It can only raise an event; it holds no way to the app.
constexpr const char* pageSide = R"JS(
(function () {
  var handler = Object.freeze({ postMessage: function () {
    document.dispatchEvent(new CustomEvent('quorvane-qvparent'));
  } });
  var webkit = window.webkit || {};
  var handlers = webkit.messageHandlers || {};
  Object.defineProperty(handlers, 'qvParent', { value: handler, enumerable: true });
  webkit.messageHandlers = handlers;
  window.webkit = webkit;
})();
)JS";

// The app's side, in a world of its own that page scripts cannot reach: turns the event into
// the bridge's one call.
constexpr const char* appSide = R"JS(
(function () {
  var channel = null, waiting = 0;
  document.addEventListener('quorvane-qvparent', function () {
    if (channel) channel.objects.qvParent.post(); else waiting++;
  });
  new QWebChannel(qt.webChannelTransport, function (c) {
    channel = c;
    for (; waiting > 0; waiting--) channel.objects.qvParent.post();
  });
})();
)JS";

// Reads the QWebChannel library from Qt's resources; returns an empty string when it cannot be
// opened.
QString channelLibrary() {
    QFile file(":/qtwebchannel/qwebchannel.js");
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QWebEngineScript script(const char* name, const QString& source, quint32 world) {
    QWebEngineScript s;
    s.setName(name);
    s.setSourceCode(source);
    // Injected at document creation, before the page's own scripts run, so the handler exists
    // before any page script looks for it; sub-frames get neither script.
    s.setInjectionPoint(QWebEngineScript::DocumentCreation);
    s.setWorldId(world);
    s.setRunsOnSubFrames(false);
    return s;
}

void configure(QWebEngineProfile* profile, const std::string& suffix) {
    // The suffix is appended to the engine's default user agent, separated by a space.
    profile->setHttpUserAgent(profile->httpUserAgent() + " " + QString::fromStdString(suffix));
    QWebEngineSettings* settings = profile->settings();
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    // A script (a frame's included) opens a window only on a click or key press; a new window
    // replaces the page, so an ad frame must not do it on its own.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    // Addresses with schemes the engine does not know are not handed on to the system.
    settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
}

// Features other than capture give nullopt, which permission answers with a refusal.
std::optional<MediaCapture::Kind> mediaKind(QWebEnginePage::Feature feature) {
    switch (feature) {
        case QWebEnginePage::MediaVideoCapture: return MediaCapture::Kind::camera;
        case QWebEnginePage::MediaAudioCapture: return MediaCapture::Kind::microphone;
        case QWebEnginePage::MediaAudioVideoCapture: return MediaCapture::Kind::both;
        default: return std::nullopt;
    }
}

const char* domainName(QWebEngineLoadingInfo::ErrorDomain domain) {
    switch (domain) {
        case QWebEngineLoadingInfo::NoErrorDomain: return "NoErrorDomain";
        case QWebEngineLoadingInfo::InternalErrorDomain: return "InternalErrorDomain";
        case QWebEngineLoadingInfo::ConnectionErrorDomain: return "ConnectionErrorDomain";
        case QWebEngineLoadingInfo::CertificateErrorDomain: return "CertificateErrorDomain";
        case QWebEngineLoadingInfo::HttpErrorDomain: return "HttpErrorDomain";
        case QWebEngineLoadingInfo::FtpErrorDomain: return "FtpErrorDomain";
        case QWebEngineLoadingInfo::DnsErrorDomain: return "DnsErrorDomain";
        case QWebEngineLoadingInfo::HttpStatusCodeDomain: return "HttpStatusCodeDomain";
    }
    // Reached for any domain value outside the listed ones.
    return "UnknownErrorDomain";
}

// "<domain> <code>", the detail of a failed load.
std::string detailOf(QWebEngineLoadingInfo::ErrorDomain domain, int code) {
    // Example: ConnectionErrorDomain with timedOutCode gives "ConnectionErrorDomain -7".
    return QString("%1 %2").arg(QString::fromLatin1(domainName(domain))).arg(code).toStdString();
}

// Chromium's code for a load that a newer one replaced or that was stopped.
constexpr int abortedCode = -3;
// Chromium's code for a time-out.
constexpr int timedOutCode = -7;

}  // namespace

std::string userAgentSuffix(const std::optional<bundle::Info>& info) {
    std::optional<std::string> version;
    if (info) version = info->string("CFBundleShortVersionString");
    // Example: no bundle info, or no version text, gives "QuorvaneMac/0"; a short version of 2.1
    // gives "QuorvaneMac/2.1".
    return "QuorvaneMac/" + version.value_or("0");
}

QWebEngineProfile* makeHomeworkProfile(const std::filesystem::path& root,
                                       const std::string& suffix, QObject* parent) {
    // A named profile keeps its data on disk, here under root/web.
    auto* profile = new QWebEngineProfile("homework", parent);
    profile->setPersistentStoragePath(QString::fromStdString((root / "web").string()));
    profile->setCachePath(QString::fromStdString((root / "web" / "cache").string()));
    // Cookies with an end date stay on disk; session cookies live only in memory.
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    configure(profile, suffix);
    return profile;
}

MediaAsk mediaPrompt() {
    return [](QWidget* window, const QUrl& origin, MediaCapture::Kind kind,
              std::function<void(bool)> answer) {
        // Any kind that is neither camera nor microphone alone is worded as both.
        const char* what = kind == MediaCapture::Kind::camera       ? "your camera"
                           : kind == MediaCapture::Kind::microphone ? "your microphone"
                                                                    : "your camera and microphone";
        auto* box = new QMessageBox(window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Question);
        box->setWindowTitle("Quorvane");
        box->setText(QString("Allow \u201c%1\u201d to use %2?")
                         .arg(origin.toString(QUrl::RemoveUserInfo | QUrl::RemovePath), what));
        QPushButton* allow = box->addButton("Allow", QMessageBox::AcceptRole);
        box->addButton("Don\u2019t Allow", QMessageBox::RejectRole);
        box->setEscapeButton(QMessageBox::Cancel);
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, allow, answer = std::move(answer)](int) {
                             // Closed or dismissed counts as no.
                             answer(box->clickedButton() == allow);
                         });
        // open() does not block; the answer arrives through the finished handler, and the box
        // deletes itself on close.
        box->open();
    };
}

// The app's own addresses

void AppAddressCatcher::requestStarted(QWebEngineUrlRequestJob* job) {
    QUrl url = job->requestUrl();
    // The request is refused at once; the signal is queued so listeners run after the engine's
    // call has returned.
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    // After the engine's call has returned: the view may drop the page.
    QMetaObject::invokeMethod(this, [this, url] { Q_EMIT caught(url); }, Qt::QueuedConnection);
}

AppAddressCatcher* AppAddressCatcher::on(QWebEngineProfile* profile) {
    // A profile has one handler per scheme: a second call returns the catcher already installed,
    // or null if that handler is of another type.
    static const QByteArray scheme = "quorvane";
    if (auto* existing = profile->urlSchemeHandler(scheme))
        return const_cast<AppAddressCatcher*>(qobject_cast<const AppAddressCatcher*>(existing));
    // The profile is the catcher's parent, so the two go together.
    auto* catcher = new AppAddressCatcher(profile);
    profile->installUrlSchemeHandler(scheme, catcher);
    return catcher;
}

// Pages

HomeworkPage::HomeworkPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent) {}

bool HomeworkPage::webScheme(const QString& scheme) {
    // The scheme is compared in lower case, so "HTTPS" passes too.
    static const QStringList allowed{"http", "https", "about", "data", "blob"};
    return allowed.contains(scheme.toLower());
}

bool HomeworkPage::acceptNavigationRequest(const QUrl& url, NavigationType type,
                                           bool isMainFrame) {
    if (webScheme(url.scheme())) return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    // A sub-frame going to another scheme is blocked silently; only the main frame's attempt is
    // reported.
    if (isMainFrame) Q_EMIT refused(url);
    return false;
}

namespace {

// Stands in for a new window just long enough to learn where it was going.
class WindowCatcher final : public QWebEnginePage {
public:
    // Parented to its opener, so it is deleted with it if no navigation ever comes.
    WindowCatcher(QWebEngineProfile* profile, QWebEnginePage* opener)
        : QWebEnginePage(profile, opener), opener_(opener) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        // The first navigation request gives the new window's address: it loads in the opener
        // instead, and the catcher deletes itself without loading anything.
        if (opener_ && !url.isEmpty()) opener_->load(url);
        deleteLater();
        return false;
    }

private:
    QPointer<QWebEnginePage> opener_;
};

}  // namespace

QWebEnginePage* HomeworkPage::createWindow(WebWindowType) {
    // No second window ever opens; its address replaces the current page.
    return new WindowCatcher(profile(), this);
}

// The view

HomeworkWebView::HomeworkWebView(QWebEngineProfile* homework, std::string suffix,
                                 Callbacks callbacks, MediaAsk ask, QWidget* parent)
    : QWidget(parent),
      homework_(homework),
      suffix_(std::move(suffix)),
      callbacks_(std::move(callbacks)),
      ask_(std::move(ask)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QWebEngineView(this);
    layout->addWidget(view_);

    // Channel and bridge belong to the view and serve every page it creates; each new page is
    // attached to this same channel.
    channel_ = new QWebChannel(this);
    bridge_ = new ParentBridge(this);
    channel_->registerObject("qvParent", bridge_);
    connect(bridge_, &ParentBridge::posted, this, [this] {
        if (callbacks_.parentPressed) callbacks_.parentPressed();
    });

    timer_.setSingleShot(true);
    // Each load has loadLimit to finish; the timer is restarted by every load start.
    timer_.setInterval(loadLimit);
    connect(&timer_, &QTimer::timeout, this, &HomeworkWebView::loadTimedOut);
}

HomeworkWebView::~HomeworkWebView() {
    timer_.stop();
    // Pages go before the stores they live on.
    view_->setPage(nullptr);
    delete page_;
    delete parentProfile_;
}

void HomeworkWebView::usePage(bool parentPage) {
    // Only a homework page already in place is reused; every parent page gets a new page and a new
    // profile. Example: two parent pages in a row create two profiles and delete the first.
    if (page_ && parentPage == parentPage_ && !parentPage) return;
    // The new page is set on the view before the old one is deleted, and the old one is
    // disconnected so its last signals reach no callback.
    HomeworkPage* old = page_;
    QWebEngineProfile* oldProfile = parentProfile_;
    parentProfile_ = nullptr;
    QWebEngineProfile* profile = homework_;
    if (parentPage) {
        // Off the record: the parent's sign-in is never written to disk.
        parentProfile_ = new QWebEngineProfile(this);
        configure(parentProfile_, suffix_);
        profile = parentProfile_;
    }
    page_ = new HomeworkPage(profile, this);
    parentPage_ = parentPage;
    wire(page_);
    view_->setPage(page_);
    if (old) {
        old->disconnect(this);
        delete old;
    }
    delete oldProfile;
}

void HomeworkWebView::wire(HomeworkPage* page) {
    QWebEngineScriptCollection& scripts = page->scripts();
    // The page side goes into the page's world so its scripts can find the handler; the app side,
    // with the channel library in front, runs in the application world, which alone sees the
    // channel.
    scripts.insert(script("qvParent page side", pageSide, QWebEngineScript::MainWorld));
    scripts.insert(script("qvParent app side", channelLibrary() + appSide,
                          QWebEngineScript::ApplicationWorld));
    page->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);

    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
            // A restart reschedules the limit, so each new load gets the full time.
            case QWebEngineLoadingInfo::LoadStartedStatus: timer_.start(); return;
            case QWebEngineLoadingInfo::LoadStoppedStatus: timer_.stop(); return;
            case QWebEngineLoadingInfo::LoadSucceededStatus:
                timer_.stop();
                if (callbacks_.loaded) callbacks_.loaded();
                return;
            case QWebEngineLoadingInfo::LoadFailedStatus: break;
        }
        timer_.stop();
        // An HTTP status is a page that arrived (an error page of the service included).
        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
            if (callbacks_.loaded) callbacks_.loaded();
            return;
        }
        // A load that a newer one replaced.
        if (info.errorDomain() == QWebEngineLoadingInfo::ConnectionErrorDomain &&
            info.errorCode() == abortedCode)
            return;
        if (callbacks_.failed)
            callbacks_.failed(detailOf(info.errorDomain(), info.errorCode()));
    });
    connect(page, &QWebEnginePage::renderProcessTerminated, this, [this] {
        timer_.stop();
        if (callbacks_.failed) callbacks_.failed("web content process ended");
    });
    // The catcher belongs to the profile and can outlive this page: the connection ends with the
    // page, and the page_ check ignores a page no longer current.
    if (auto* catcher = AppAddressCatcher::on(page->profile()))
        connect(catcher, &AppAddressCatcher::caught, page, [this, page](const QUrl& url) {
            if (page != page_) return;
            timer_.stop();
            if (callbacks_.failed)
                callbacks_.failed("UnsupportedScheme " + url.scheme().toStdString());
        });
    connect(page, &HomeworkPage::refused, this, [this](const QUrl& url) {
        if (callbacks_.failed)
            callbacks_.failed("UnsupportedScheme " + url.scheme().toStdString());
    });
    connect(page, &QWebEnginePage::featurePermissionRequested, this,
            [this, page](const QUrl& origin, QWebEnginePage::Feature feature) {
                permission(page, origin, feature);
            });
}

void HomeworkWebView::permission(HomeworkPage* page, const QUrl& origin,
                                 QWebEnginePage::Feature feature) {
    std::optional<MediaCapture::Kind> kind = mediaKind(feature);
    std::string pageHost = page->url().host().toStdString();
    // Refused without asking when the feature is not capture, MediaCapture::grants rejects the
    // page and origin hosts, or no prompt was given.
    if (!kind || !MediaCapture::grants(pageHost, origin.host().toStdString(), *kind) || !ask_) {
        page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
        return;
    }
    // The answer can come after the page was replaced, so it goes only to a page that still
    // exists.
    QPointer<HomeworkPage> target(page);
    ask_(window(), origin, *kind, [target, origin, feature](bool allowed) {
        if (!target) return;
        target->setFeaturePermission(origin, feature,
                                     allowed ? QWebEnginePage::PermissionGrantedByUser
                                             : QWebEnginePage::PermissionDeniedByUser);
    });
}

void HomeworkWebView::show(const Homework::Page& page) {
    usePage(page.parent);
    // usePage always leaves page_ set, so the load has a page.
    page_->load(page.url);
}

void HomeworkWebView::loadTimedOut() {
    timer_.stop();
    // The stuck load is stopped, and the failure is reported with the time-out code, as
    // "ConnectionErrorDomain -7".
    if (page_) page_->triggerAction(QWebEnginePage::Stop);
    if (callbacks_.failed)
        callbacks_.failed(detailOf(QWebEngineLoadingInfo::ConnectionErrorDomain, timedOutCode));
}

}  // namespace qv::app
