#pragma once

// The controller behind the plug window: looks for plugs every 3 seconds while the window is
// open (on their own access points and on the home Wi-Fi), lets the parent pick and name one,
// runs the core's plug setup and publishes each step. Qt Core only; lives on the GUI thread and
// sends every wait to the shared pool.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/PlugSeams.hpp"
#include "app/platform/Wifi.hpp"
#include "core/log/Places.hpp"
#include "core/platform/Clock.hpp"
#include "core/plug/PlugSetup.hpp"
#include "core/service/ApiRecords.hpp"

namespace qv::app {

class AppState;

class PlugState : public QObject {
    Q_OBJECT

  public:
    enum class Phase { looking, naming, connecting, done, failed };

    // One setup step on screen; identified by its step's text.
    struct Row {
        PlugStep step;
        std::optional<PlugStepState> state;  // none: not started
        std::string detail;

        bool operator==(const Row&) const = default;
    };

    static constexpr std::chrono::seconds lookPause{3};
    static constexpr double browseSeconds = 2;

    // Made by AppState::plug(), a child of the app state; its seams come from the app's env.
    explicit PlugState(AppState& app);
    ~PlugState() override;

    // --- Published: the window draws these and redraws on changed().
    Phase phase = Phase::looking;
    std::vector<FoundPlug> found;
    std::optional<FoundPlug> picked;
    std::string name;
    std::string what;
    std::string wifiPassword;
    std::optional<std::string> home;
    std::vector<Row> rows;
    std::optional<PlugFailure> failure;
    std::optional<PlugAdded> added;
    bool needsLocation = false;

    AppState& app;
    const std::shared_ptr<MacWifi> wifi;
    ShellyClient shelly;

    // The child's name of the device record; empty without one.
    std::string child() const;

    // Back to the list (no failure, result, pick or password), asks for Location when never
    // asked, and (re)starts the look loop.
    void startLooking();
    // Ends the look loop (the window closed). A pass under way still finishes.
    void stopLooking();
    bool looking() const { return loop_.has_value(); }
    // One step of the look loop: starts a pass when none runs and the pause since the last one
    // has passed on the monotonic clock. A timer calls it while looking; tests call it too.
    void lookStep();
    // One look pass; `done` runs on this thread when it has ended.
    void lookOnce(std::function<void()> done = {});
    bool passRunning() const { return passes_ > 0; }

    void pick(const FoundPlug& plug);
    void connect();
    void mark(PlugStep step, PlugStepState state, const std::string& detail);
    // A setup started by connect() has not ended yet.
    bool setupRunning() const { return setupRunning_; }

    // The form's texts: the view writes them here on every keystroke.
    void setName(const std::string& text);
    void setWhat(const std::string& text);
    void setWifiPassword(const std::string& text);

    // Whether the primary naming button may be pressed: a name with more than blanks, and for a
    // plug on its own network a password (not trimmed).
    bool canConnect() const;

    // Tells the window that published fields changed.
    void publish() { Q_EMIT changed(); }

  Q_SIGNALS:
    void changed();

  private:
    struct Loop {
        std::uint64_t id = 0;
        std::optional<Clock::MonoTime> nextAt;  // none: a pass of this loop runs
    };
    struct PassFindings;

    void finishPass(const PassFindings& findings, std::function<void()> done);
    void setupEnded(const FoundPlug& plug, std::optional<PlugAdded> answer,
                    std::exception_ptr error);
    void log(std::string_view message, Level level, const Fields& fields = {}) const;
    Clock& clock() const;

    struct Relay;

    PlugSeams seams_;
    // Carries setup progress from the setup's worker to this object while it lives.
    std::shared_ptr<Relay> relay_;
    std::optional<Loop> loop_;
    std::uint64_t loops_ = 0;
    int passes_ = 0;
    QTimer timer_;
    bool setupRunning_ = false;
    // The household's plugs (asked again at each look start, and on every pass while not
    // answered or empty: a plug added meanwhile would show without its household name) and the
    // identities of plugs on the Wi-Fi.
    std::optional<std::vector<KnownPlug>> known_;
    std::map<std::string, ShellyInfo> infos_;
};

}  // namespace qv::app
