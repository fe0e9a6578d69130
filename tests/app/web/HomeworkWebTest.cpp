#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <signal.h>

#include <memory>
#include <vector>

#include "app/homework/HQView.hpp"
#include "app/parent/ParentGate.hpp"
#include "app/state/AppState.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"

// Replies are written as {status, body, type, headers}.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

using test::Reply;

// Counts the addresses handed to the desktop.
class DesktopCatcher : public QObject {
    Q_OBJECT
public:
    int opened = 0;
public Q_SLOTS:
    void open(const QUrl&) { ++opened; }
};

constexpr const char* html = "text/html";

// The service and its pages on one loopback server; the homework window on a temp data root.
struct WebWorld {
    test::AppWorld world;
    test::FakeService service;
    std::unique_ptr<AppState> state;
    std::unique_ptr<HQView> view;
    int asked = 0;

    explicit WebWorld(std::string child = "Sam") {
        world.server = service.url();
        Device device = world.pair(service.url(), child);
        device.web = service.url();
        device.save(Places{world.dir / "root"});
        link("/hw");
        test::Headers cookies{{"Set-Cookie", "hw=1; Max-Age=3600; Path=/"},
                              {"Set-Cookie", "hs=1; Path=/"}};
        service.on("GET", "/hw", Reply{200, "<html><body><h1>Homework</h1></body></html>", html,
                                       cookies});
        service.on("GET", "/other", Reply{200, "<html><body>other</body></html>", html});
        service.on("GET", "/parent",
                   Reply{200, "<html><body>parent page</body></html>", html,
                         {{"Set-Cookie", "pp=1; Max-Age=3600; Path=/"}}});
        state = std::make_unique<AppState>(world.env());
    }
    void link(const std::string& path) {
        service.on("POST", "/api/device/student-link",
                   Reply{200, R"({"url":")" + service.url() + path + R"(","expires_in":60})"});
    }
    void open() {
        view = std::make_unique<HQView>(*state, [this](QWidget*, const QUrl&, MediaCapture::Kind,
                                                       std::function<void(bool)> answer) {
            ++asked;
            answer(false);
        });
        view->resize(900, 600);
        view->show();
    }
    Homework& homework() { return view->homework(); }
    bool pageLoaded() {
        return test::waitUntil([&] {
            return homework().shown() == Homework::Shown::page && !homework().loading;
        });
    }
    QVariant js(const QString& code) {
        std::optional<QVariant> result;
        view->web()->page()->runJavaScript(code, [&](const QVariant& v) { result = v; });
        test::waitUntil([&] { return result.has_value(); });
        return result.value_or(QVariant());
    }
    // A parent approves the parent page, which replaces the homework page on screen.
    void openParentPage() {
        service.on("POST", "/api/device/parent-sign-in",
                   Reply{200, R"({"url":")" + service.url() + R"(/parent"})"});
        state->parentPageWanted = true;
        state->publish();
        state->parent().setCode("7");
        state->parent().tryCode();
        ASSERT_TRUE(test::waitUntil([&] {
            return view->web() && view->web()->view()->url().path() == "/parent" &&
                   !view->web()->loadRunning() && !homework().loading;
        }));
    }
    bool problemShown() {
        return test::waitUntil([&] { return homework().shown() == Homework::Shown::problem; });
    }
    std::string cookieSent(const std::string& path) {
        auto asked = service.requests("GET", path);
        return asked.empty() ? "<none>" : asked.back().header("Cookie");
    }
};

TEST(HomeworkWeb, UserAgentAndTheOneBridge) {
    WebWorld w;
    w.open();
    ASSERT_TRUE(w.pageLoaded());
    std::string agent = w.service.requests("GET", "/hw").back().header("User-Agent");
    EXPECT_TRUE(agent.ends_with(" QuorvaneMac/0")) << agent;
    EXPECT_FALSE(w.view->overlay()->isVisible());

    // The page sees one handler and no channel; the channel holds one object.
    EXPECT_EQ(w.js("typeof qt").toString(), "undefined");
    EXPECT_EQ(w.js("Object.keys(window.webkit.messageHandlers).join(',')").toString(), "qvParent");
    EXPECT_EQ(w.view->web()->channel()->registeredObjects().size(), 1);
    EXPECT_EQ(w.js("typeof window.webkit.messageHandlers.qvParent.deleteLater").toString(),
              "undefined");

    w.js("window.webkit.messageHandlers.qvParent.postMessage({anything: 1}); 1");
    ASSERT_TRUE(test::waitUntil([&] { return w.state->parent().asking.has_value(); }));
    EXPECT_EQ(*w.state->parent().asking, ParentAction::parentPage);
    EXPECT_TRUE(w.world.logged("parent: HQ's Parent pressed"));
}

TEST(HomeworkWeb, NewWindowsLoadInPlaceAndOtherSchemesStayInside) {
    WebWorld w;
    w.open();
    ASSERT_TRUE(w.pageLoaded());
    // window.open on a key press (a script on its own may not open windows).
    w.js("var b = document.createElement('button');"
         "b.onclick = function () { window.open('/other', '_blank'); };"
         "document.body.appendChild(b); b.focus(); 1");
    QTest::keyClick(w.view->web()->view()->focusProxy(), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil(
        [&] { return w.view->web()->view()->url().path() == "/other"; }));
    EXPECT_EQ(w.service.requests("GET", "/other").size(), 1u);

    // Addresses of other schemes never reach the desktop: the page simply stays. (The app's
    // own quorvane:// addresses end on the failure card: LeavingTheParentPage... below.)
    DesktopCatcher desktop;
    QDesktopServices::setUrlHandler("quorvane", &desktop, "open");
    QDesktopServices::setUrlHandler("mailto", &desktop, "open");
    w.js("location.href = 'mailto:someone@example.com'; 1");
    w.js(QString::fromStdString("location.href = '" + w.service.url() + "/hw'; 1"));
    ASSERT_TRUE(test::waitUntil([&] { return w.service.requests("GET", "/hw").size() == 2; }));
    ASSERT_TRUE(w.pageLoaded());
    QDesktopServices::unsetUrlHandler("quorvane");
    QDesktopServices::unsetUrlHandler("mailto");
    EXPECT_EQ(desktop.opened, 0);
    EXPECT_FALSE(w.homework().problem);
}

// A frame from another origin (localhost and another port against the page's 127.0.0.1) may
// not open a window on its own, which would replace the homework page; a link the student
// follows with a key press still opens in place.
TEST(HomeworkWeb, AFrameCannotOpenAWindowWithoutAGesture) {
    WebWorld w;
    test::FakeService ads;
    const std::string page = w.service.url();
    ads.on("GET", "/frame",
           Reply{200,
                 "<html><body><script>var opened = window.open('" + page +
                     "/taken');new Image().src = '/done?opened=' + (opened !== null);"
                     "</script></body></html>",
                 html});
    w.link("/ads");
    w.service.on("GET", "/ads",
                 Reply{200,
                       "<html><body><a id=go href='/other' target=_blank>next</a><iframe src="
                       "'http://localhost:" +
                           std::to_string(ads.port()) + "/frame'></iframe></body></html>",
                       html});
    w.open();
    ASSERT_TRUE(w.pageLoaded());
    ASSERT_TRUE(test::waitUntil([&] { return !ads.requests("GET", "/done").empty(); }));
    EXPECT_EQ(ads.requests("GET", "/done").front().query["opened"], "false");
    EXPECT_FALSE(test::waitUntil([&] { return !w.service.requests("GET", "/taken").empty(); },
                                 std::chrono::milliseconds{500}));
    EXPECT_EQ(w.view->web()->view()->url().path(), "/ads");

    w.js("document.getElementById('go').focus(); 1");
    QWidget* input = w.view->web()->view()->focusProxy();
    ASSERT_NE(input, nullptr);
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil(
        [&] { return w.view->web()->view()->url().path() == "/other"; }));
    EXPECT_TRUE(w.service.requests("GET", "/taken").empty());
}

TEST(HomeworkWeb, CameraAndMicrophoneAskOnlyForThePageItself) {
    WebWorld w;
    w.open();
    ASSERT_TRUE(w.pageLoaded());
    QWebEnginePage* page = w.view->web()->page();
    const QUrl self(QString::fromStdString(w.service.url()));
    struct Case {
        QUrl origin;
        QWebEnginePage::Feature feature;
        int asks;
    };
    for (const Case& c : std::vector<Case>{
             {self, QWebEnginePage::MediaVideoCapture, 1},
             {self, QWebEnginePage::MediaAudioVideoCapture, 1},
             {QUrl("https://other.example"), QWebEnginePage::MediaAudioCapture, 0},
             {self, QWebEnginePage::Geolocation, 0},
         }) {
        int before = w.asked;
        Q_EMIT page->featurePermissionRequested(c.origin, c.feature);
        EXPECT_EQ(w.asked - before, c.asks) << c.origin.toString().toStdString() << " "
                                            << c.feature;
    }
}

TEST(HomeworkWeb, ARefusedPortGivesTheFailureCard) {
    WebWorld w;
    int closed = 0;
    {
        test::FakeService gone;
        closed = gone.port();
    }
    w.service.on("POST", "/api/device/student-link",
                 Reply{200, R"({"url":"http://127.0.0.1:)" + std::to_string(closed) +
                                R"(/hw","expires_in":60})"});
    w.open();
    ASSERT_TRUE(test::waitUntil([&] { return w.homework().shown() == Homework::Shown::problem; }));
    EXPECT_EQ(w.view->current(), w.view->problemTryAgain()->parentWidget()->parentWidget());
    EXPECT_EQ(w.view->problemText()->text().toStdString(), Homework::failedText);
    EXPECT_TRUE(w.world.logged("ERROR homework window: the page didn't load"));
    EXPECT_FALSE(w.view->web());

    // Try again: the link again, then the page.
    w.link("/hw");
    w.view->problemTryAgain()->click();
    EXPECT_EQ(w.homework().shown(), Homework::Shown::opening);
    ASSERT_TRUE(w.pageLoaded());
}

TEST(HomeworkWeb, ALoadPastItsLimitFails) {
    WebWorld w;
    w.service.on("GET", "/hw", Reply{200, "late", html, {}, std::chrono::milliseconds{3000}});
    w.open();
    ASSERT_TRUE(test::waitUntil([&] { return w.view->web() && w.view->web()->loadRunning(); }));
    w.view->web()->loadTimedOut();
    ASSERT_TRUE(test::waitUntil([&] { return w.homework().shown() == Homework::Shown::problem; }));
    EXPECT_TRUE(w.world.logged("ERROR homework window: the page didn't load"));
}

// The parent page goes to quorvane://cancelled when the parent leaves it. However it gets
// there, the child is left with the failure card, whose "Try again" leads back to homework.
TEST(HomeworkWeb, LeavingTheParentPageEndsOnTheFailureCard) {
    struct Case {
        const char* how;
        const char* script;
    };
    for (const Case& c : {Case{"HTTP redirect", "location.href = '/signed-out'; 1"},
                          Case{"script navigation", "location.href = 'quorvane://cancelled'; 1"}}) {
        SCOPED_TRACE(c.how);
        WebWorld w;
        w.service.on("GET", "/signed-out",
                     Reply{302, "", html, {{"Location", "quorvane://cancelled"}}});
        w.open();
        ASSERT_TRUE(w.pageLoaded());
        w.openParentPage();

        w.js(c.script);
        ASSERT_TRUE(w.problemShown());
        EXPECT_FALSE(w.view->web());
        EXPECT_EQ(w.view->problemText()->text().toStdString(), Homework::failedText);
        EXPECT_TRUE(w.view->problemTryAgain()->isVisible());
        EXPECT_TRUE(w.world.logged("ERROR homework window: the page didn't load"));
        if (std::string(c.how) == "HTTP redirect") test::savePicture(*w.view, "homework-failed");

        w.view->problemTryAgain()->click();
        ASSERT_TRUE(w.pageLoaded());
        EXPECT_EQ(w.view->web()->view()->url().path(), "/hw");
        EXPECT_FALSE(w.view->web()->page()->profile()->isOffTheRecord());
    }
}

TEST(HomeworkWeb, ALoadThatANewerOneReplacedIsNoFailure) {
    WebWorld w;
    w.service.on("GET", "/slow", Reply{200, "late", html, {}, std::chrono::milliseconds{3000}});
    w.open();
    ASSERT_TRUE(w.pageLoaded());
    QWebEnginePage* page = w.view->web()->page();
    page->load(QUrl(QString::fromStdString(w.service.url() + "/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return w.service.requests("GET", "/slow").size() == 1; }));
    page->load(QUrl(QString::fromStdString(w.service.url() + "/other")));
    ASSERT_TRUE(test::waitUntil([&] {
        return w.view->web()->view()->url().path() == "/other" && !w.view->web()->loadRunning();
    }));
    test::drain();
    EXPECT_EQ(w.homework().shown(), Homework::Shown::page);
    EXPECT_FALSE(w.homework().problem);
    EXPECT_FALSE(w.world.logged("ERROR homework window: the page didn't load"));
}

TEST(HomeworkWeb, TheWebProcessEndingGivesTheFailureCard) {
    test::LogCapture logs;
    WebWorld w;
    w.open();
    ASSERT_TRUE(w.pageLoaded());
    const qint64 renderer = w.view->web()->page()->renderProcessPid();
    ASSERT_GT(renderer, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
    ASSERT_TRUE(w.problemShown());
    auto failed = logs.find("homework window: the page didn't load");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::error);
    EXPECT_EQ(failed[0].fields, (Fields{{"step", "homework"}, {"error", "web content process ended"}}));

    w.view->problemTryAgain()->click();
    ASSERT_TRUE(w.pageLoaded());
}

TEST(HomeworkWeb, UnassignedCardAsksForTheParentPage) {
    WebWorld w("");
    w.open();
    ASSERT_TRUE(test::waitUntil([&] { return w.homework().shown() == Homework::Shown::unassigned; }));
    EXPECT_TRUE(w.view->parentPageButton()->isVisible());
    w.view->parentPageButton()->click();
    EXPECT_TRUE(w.world.logged("parent page asked for from the app"));
    EXPECT_FALSE(w.state->parentPageWanted);
    EXPECT_EQ(w.state->parent().asking, ParentAction::parentPage);

    // The approved page replaces the card.
    w.service.on("POST", "/api/device/parent-sign-in",
                 Reply{200, R"({"url":")" + w.service.url() + R"(/parent"})"});
    w.state->parent().setCode("7");
    w.state->parent().tryCode();
    ASSERT_TRUE(w.pageLoaded());
    EXPECT_EQ(w.service.requests("GET", "/parent").size(), 1u);
}

TEST(HomeworkWeb, TheParentPageReplacesALoadedPageAndKeepsNoCookies) {
    {
        WebWorld w;
        w.open();
        ASSERT_TRUE(w.pageLoaded());
        // A request already waiting when the page is up: loaded into the live view.
        w.service.on("POST", "/api/device/parent-sign-in",
                     Reply{200, R"({"url":")" + w.service.url() + R"(/parent"})"});
        w.state->parentPageWanted = true;
        w.state->publish();
        EXPECT_FALSE(w.state->parentPageWanted);
        w.state->parent().setCode("7");
        w.state->parent().tryCode();
        ASSERT_TRUE(test::waitUntil(
            [&] { return w.view->web()->view()->url().path() == "/parent"; }));
        ASSERT_TRUE(test::waitUntil([&] { return !w.view->web()->loadRunning(); }));
        EXPECT_TRUE(w.view->web()->page()->profile()->isOffTheRecord());
        EXPECT_EQ(w.homework().shown(), Homework::Shown::page);
        // Its own store: the homework cookies do not travel to it.
        EXPECT_EQ(w.cookieSent("/parent"), "");

        // A second window on the same data root, after the first has gone.
        w.view.reset();
        w.open();
        ASSERT_TRUE(w.pageLoaded());
        std::string cookies = w.cookieSent("/hw");
        EXPECT_NE(cookies.find("hw=1"), std::string::npos) << cookies;
        EXPECT_EQ(cookies.find("hs=1"), std::string::npos) << cookies;
        EXPECT_EQ(cookies.find("pp=1"), std::string::npos) << cookies;

        if (test::picturesWanted()) {
            test::savePicture(*w.view, "homework-page");
            w.view.reset();
            w.link("/nowhere");
            w.service.on("GET", "/nowhere", Reply{404, "missing", html});
            w.state->device->child = "";
            w.open();
            test::waitUntil([&] { return w.homework().shown() == Homework::Shown::unassigned; });
            test::savePicture(*w.view, "homework-unassigned");
        }
    }
}

}  // namespace
}  // namespace qv::app

#include "HomeworkWebTest.moc"
