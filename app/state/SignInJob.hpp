#pragma once

#include <QObject>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

namespace qv::app {

// The sign-in job of a view, keyed on its controller's sign-in address: each new address cancels
// the running session and starts one for it; a session that ends by itself (not cancelled) calls
// `signInEnded`. Sessions go through `start`/`cancel`: a WebSignIn's in the app, each web
// sign-in of the app through this one job.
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
    // Changes with every address followed: a report made under an older one is stale.
    unsigned generation() const { return generation_; }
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

}  // namespace qv::app
