#pragma once

// The web sign-in dialog as the parent window runs it. The app's one dialog (WebSignIn) is
// adapted with signInWith<WebSignIn>(); tests pass a fake.

#include <QUrl>
#include <functional>
#include <memory>

class QWidget;

namespace qv::app {

class SignInSession {
public:
    virtual ~SignInSession() = default;
    // Opens `url`; `ended` is called once when the session ends, unless cancel() came first.
    virtual void start(const QUrl& url, std::function<void()> ended) = 0;
    virtual void cancel() = 0;
};

using SignInMaker = std::function<std::unique_ptr<SignInSession>(QWidget* window)>;

// Any dialog type with the web sign-in's start(url, ended) and cancel().
template <class Dialog>
SignInMaker signInWith() {
    struct Adapter final : SignInSession {
        explicit Adapter(QWidget* window) : dialog(window) {}
        void start(const QUrl& url, std::function<void()> ended) override {
            dialog.start(url, std::move(ended));
        }
        void cancel() override { dialog.cancel(); }
        Dialog dialog;
    };
    return [](QWidget* window) { return std::make_unique<Adapter>(window); };
}

}  // namespace qv::app
