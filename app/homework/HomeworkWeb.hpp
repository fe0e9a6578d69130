#pragma once

// The homework window's web view: the service's pages on a persistent store under the data
// root, the "qvParent" bridge, new windows loaded in place, camera and microphone behind a
// prompt, addresses of other schemes refused, and a 60-second limit on every load.

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/homework/Homework.hpp"
#include "core/platform/Bundle.hpp"
#include "core/rules/MediaCapture.hpp"

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace qv::app {

// "QuorvaneMac/<short version>", "0" for the version when the bundle has no text for it.
std::string userAgentSuffix(const std::optional<bundle::Info>& info);

// The homework pages' named profile: cookies and storage under `root`/web, session cookies
// kept in memory only.
QWebEngineProfile* makeHomeworkProfile(const std::filesystem::path& root,
                                       const std::string& suffix, QObject* parent);

// Asks the user whether `origin` may use the camera or microphone; `answer(false)` when
// dismissed. Tests inject their own.
using MediaAsk = std::function<void(QWidget* window, const QUrl& origin, MediaCapture::Kind kind,
                                    std::function<void(bool)> answer)>;
MediaAsk mediaPrompt();

// Takes every request for the app's own quorvane:// addresses on a profile (a page going
// there, or a redirect to one, as the parent page does when it is left): it is refused, and
// the view is told, so the child is never left on the page it came from.
class AppAddressCatcher : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
    // The catcher installed on `profile`, installing one when there is none.
    static AppAddressCatcher* on(QWebEngineProfile* profile);

Q_SIGNALS:
    void caught(const QUrl& url);
};

// The one object a page can reach: its post is the "qvParent" message.
class ParentBridge : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    Q_INVOKABLE void post() { Q_EMIT posted(); }

Q_SIGNALS:
    void posted();
};

class HomeworkPage : public QWebEnginePage {
    Q_OBJECT

public:
    HomeworkPage(QWebEngineProfile* profile, QObject* parent);

    // http, https and the in-page schemes load; anything else never leaves the view.
    static bool webScheme(const QString& scheme);

Q_SIGNALS:
    // A navigation of the main frame to another scheme was refused.
    void refused(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

class HomeworkWebView : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds loadLimit{60};

    struct Callbacks {
        std::function<void()> loaded;
        std::function<void(const std::string& detail)> failed;
        std::function<void()> parentPressed;
    };

    HomeworkWebView(QWebEngineProfile* homework, std::string suffix, Callbacks callbacks,
                    MediaAsk ask, QWidget* parent = nullptr);
    ~HomeworkWebView() override;

    // Loads `page`; a parent page goes on a fresh store of its own that nothing keeps.
    void show(const Homework::Page& page);
    // The load under way has run past its limit: it stops and counts as failed. The load
    // timer calls it; tests call it directly.
    void loadTimedOut();

    QWebEngineView* view() const { return view_; }
    QWebEnginePage* page() const { return page_; }
    QWebChannel* channel() const { return channel_; }
    bool loadRunning() const { return timer_.isActive(); }

private:
    void usePage(bool parentPage);
    void wire(HomeworkPage* page);
    void permission(HomeworkPage* page, const QUrl& origin, QWebEnginePage::Feature feature);

    QWebEngineProfile* homework_;
    std::string suffix_;
    Callbacks callbacks_;
    MediaAsk ask_;
    QWebEngineView* view_;
    QWebChannel* channel_;
    ParentBridge* bridge_;
    HomeworkPage* page_ = nullptr;
    QWebEngineProfile* parentProfile_ = nullptr;  // only while a parent page is shown
    bool parentPage_ = false;
    QTimer timer_;
};

}  // namespace qv::app
