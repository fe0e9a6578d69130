#include <gtest/gtest.h>

#include <QDialog>

#include "app/setup/WebSignIn.hpp"
#include "app/state/WebPages.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::test {
namespace {

using app::WebSignIn;

// A sign-in page that sets a cookie and, once loaded, goes back to the app.
Reply page(const std::string& script) {
    Reply r;
    r.contentType = "text/html";
    r.body = "<!doctype html><html><body><p>Sign in</p><script>" + script +
             "</script></body></html>";
    r.headers.insert({"Set-Cookie", "session=s3cret; Path=/; Max-Age=3600"});
    return r;
}

class WebSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.on("GET", "/add", page("setTimeout(() => { location.href = 'quorvane://added'; }, 50);"));
        service.on("GET", "/stay", page(""));
    }
    QUrl at(const std::string& path) { return QUrl(QString::fromStdString(service.url() + path)); }

    FakeService service;
    WebSignIn signIn;
    int ended = 0;
};

TEST_F(WebSignInTest, AQuorvaneAddressEndsTheSessionOnce) {
    signIn.start(at("/add?code=K7Q2"), [&] { ++ended; });
    ASSERT_TRUE(signIn.dialog());
    EXPECT_TRUE(signIn.dialog()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return ended > 0; }, std::chrono::seconds{60}));
    waitUntil([] { return false; }, std::chrono::milliseconds{300});
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(signIn.dialog());
    EXPECT_EQ(service.requests("GET", "/add").size(), 1u);
}

TEST_F(WebSignInTest, AClosedDialogEndsItAndCancelEndsItSilently) {
    signIn.start(at("/stay"), [&] { ++ended; });
    ASSERT_TRUE(waitUntil([&] { return service.count() >= 1; }, std::chrono::seconds{60}));
    signIn.dialog()->reject();  // the user closes the window
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(signIn.dialog());

    signIn.start(at("/stay"), [&] { ++ended; });
    signIn.cancel();
    waitUntil([] { return false; }, std::chrono::milliseconds{300});
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(signIn.dialog());

    // A second start cancels the first without its report.
    int first = 0, second = 0;
    signIn.start(at("/stay"), [&] { ++first; });
    signIn.start(at("/add"), [&] { ++second; });
    ASSERT_TRUE(waitUntil([&] { return second > 0; }, std::chrono::seconds{60}));
    EXPECT_EQ(first, 0);
}

TEST_F(WebSignInTest, CookiesOfASessionAreNotKept) {
    signIn.start(at("/add"), [&] { ++ended; });
    ASSERT_TRUE(waitUntil([&] { return ended == 1; }, std::chrono::seconds{60}));
    signIn.start(at("/add"), [&] { ++ended; });
    ASSERT_TRUE(waitUntil([&] { return ended == 2; }, std::chrono::seconds{60}));
    auto asked = service.requests("GET", "/add");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[1].has("Cookie")) << asked[1].header("Cookie");
}

TEST_F(WebSignInTest, OnlyHttpsOrLoopbackPagesOpen) {
    EXPECT_TRUE(app::mayOpenWebPage(QUrl("https://web.example/add")));
    EXPECT_TRUE(app::mayOpenWebPage(QUrl("http://127.0.0.1:8080/add")));
    EXPECT_TRUE(app::mayOpenWebPage(QUrl("http://[::1]:8080/add")));
    EXPECT_FALSE(app::mayOpenWebPage(QUrl("http://web.example/add")));
    EXPECT_FALSE(app::mayOpenWebPage(QUrl("file:///etc/passwd")));
    EXPECT_FALSE(app::mayOpenWebPage(QUrl("quorvane://added")));
    // Refused: nothing opens, and the session ends after the call.
    signIn.start(QUrl("http://web.example/add"), [&] { ++ended; });
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(signIn.dialog());
    ASSERT_TRUE(waitUntil([&] { return ended == 1; }));
}

}  // namespace
}  // namespace qv::test
