#pragma once

// Parent approval: guards the actions only a parent may take (the parent page, adding a plug,
// setting up again, removing the software) behind the parent code or a web sign-in, and keeps
// the parent session that an approval opens.

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/log/Places.hpp"
#include "core/parent/Parent.hpp"
#include "core/platform/Clock.hpp"
#include "core/text/Wire.hpp"

namespace qv::app {

class AppState;

class ParentGate : public QObject {
    Q_OBJECT

public:
    // How often the running session looks at the clock to see whether it has ended.
    static constexpr std::chrono::milliseconds sessionCheck{1000};

    explicit ParentGate(AppState& app, QObject* parent = nullptr);

    // --- Published fields: the parent window and the menu draw them and redraw on changed().
    std::optional<ParentSession> session;
    std::optional<ParentAction> asking;
    std::string code;
    bool busy = false;
    std::optional<std::string> problem;
    std::optional<QUrl> signInURL;

    // --- Set by the app shell: show and close the parent window.
    std::function<void()> open;
    std::function<void()> close;

    // A session is open, its end has not passed on the wall clock, and its length has not passed
    // on the continuous clock (which the user cannot set back).
    bool signedIn() const;

    // Runs `perform` at once while a parent session is open (or the Mac is not linked);
    // otherwise asks a parent for `action` and runs it after the approval.
    void need(ParentAction action, std::function<void()> perform);
    // Asks a parent for the parent page, always; `opener` shows the page it leads to.
    void parentPage(std::function<void(const QUrl&)> opener);
    // The parent window's code field changed.
    void setCode(std::string typed);
    void tryCode();
    void signInInstead();
    // The web sign-in session ended: asks the service whether the parent approved.
    void signInEnded();
    void cancel();
    // Ends the open session; `why` is "done" (the menu) or "time" (its end passed).
    void done(const std::string& why);
    void signIn(ParentSession opened, const std::string& how);

    // One look at the continuous clock: ends the session when its length (at least one second)
    // has passed since it opened. The session timer calls it; tests call it with a fake clock.
    void step();

    // The service's sign-in page that leads to the parent page, for a web address.
    static std::optional<QUrl> parentSignInAddress(const std::string& web);

    // Shown when device.json names a service other than the app's own.
    static constexpr const char* changedSetupText =
        "This Mac\u2019s setup was changed, so Quorvane can\u2019t ask for a parent here. Set up "
        "Quorvane on this Mac again.";

Q_SIGNALS:
    void changed();

private:
    void publish() { Q_EMIT changed(); }
    void log(const std::string& message, Level level, Fields fields = {}) const;
    void codeRefused(const ParentCodeRefusal& refusal, bool forParentPage);
    // Whether the device record's service (and, for a page, its web address) is the app's
    // own; otherwise tells the parent and logs it.
    bool ownService(bool page);

    AppState& app_;
    std::function<void()> pending_;
    std::function<void(const QUrl&)> openPage_;
    std::optional<std::int64_t> askID_;
    QTimer timer_;
    Clock::ContinuousTime endsAt_{};
};

}  // namespace qv::app
