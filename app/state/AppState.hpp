#pragma once

// The app's one central object: it publishes what every window and the menu show, and runs the
// main loop, pairing and the setup checklist. It lives on the GUI thread; every blocking call
// goes to the shared pool through inBackground().

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/platform/AppEnv.hpp"
#include "app/platform/Background.hpp"
#include "app/state/UpdateAsker.hpp"
#include "core/print/PrintJobs.hpp"
#include "core/print/Spool.hpp"
#include "core/rules/AppLock.hpp"
#include "core/service/Device.hpp"
#include "core/text/Wire.hpp"

namespace qv::app {

class PlugState;
class ParentGate;
class SetupInstaller;

// The floating panel of print jobs, as the main loop drives it.
class PrintPanel {
public:
    virtual ~PrintPanel() = default;
    virtual void open() = 0;
};

class AppState : public QObject {
    Q_OBJECT

public:
    struct Step {
        enum class State { working, done, failed };
        std::string id;  // a new UUID per row
        std::string name;
        State state = State::working;
        std::string detail;

        bool operator==(const Step&) const = default;
    };
    enum class Phase { link, finishing };

    struct StudentLinkResult {
        enum class Kind { signedIn, failed, unassigned };
        Kind kind = Kind::failed;
        std::string url;   // signedIn
        std::string text;  // failed: what the student reads

        bool operator==(const StudentLinkResult&) const = default;
    };

    // Runs the start-up steps; `env` holds every seam to the machine.
    explicit AppState(AppEnv env, QObject* parent = nullptr);
    ~AppState() override;

    // --- Published fields: views read them and redraw on changed(); only AppState's
    // operations (and the Parts' controllers through them) write them.
    std::optional<Device> device;
    PrintJobs prints;
    Phase phase = Phase::link;
    bool settingUp = false;
    std::string code;
    std::string setupEmail;
    std::string setupCode;
    bool setupBusy = false;
    std::optional<std::string> setupProblem;
    std::string link;
    std::optional<std::string> signInURL;
    std::optional<std::string> notice;
    std::string title = "Set up Quorvane";
    std::string lede = "Free time, earned by finishing homework.";
    std::vector<Step> steps;
    std::optional<std::string> error;
    bool finished = false;
    bool unassigned = false;
    bool adminAccount = false;
    std::string status;
    bool parentPageWanted = false;
    // Logs the ask and sets parentPageWanted; the homework window takes it from there.
    void askForParentPage();

    // --- Set by the app shell.
    std::function<void()> reopenSetup;
    std::function<void()> openHomework;
    std::function<std::unique_ptr<PrintPanel>(AppState&)> makePrintPanel;
    std::function<std::unique_ptr<UpdateAsker>(const Places&)> makeUpdater;

    const Places& places() const { return env_.places; }
    const AppEnv& env() const { return env_; }
    Clock& clock() const { return *env_.clock; }

    // Runs from /Applications/Quorvane.app with a device record.
    bool installed() const;
    // "Version <version>", with the developer-build note when it does not update itself.
    std::string version() const;
    void notify(const std::string& title, const std::string& body);
    // `launchctl print system/com.quorvane.lock` exits 0; false when it cannot start.
    static bool lockServiceLoaded(ToolRunner& tools, const ToolPaths& paths);
    void checkAgainNow();
    // "Not linked", "<child>’s Mac" or "Not assigned to anyone yet".
    static std::string statusText(const std::optional<Device>& device);

    // Controllers made on first use and kept for the app's life.
    PlugState& plug();
    ParentGate& parent();
    PrintPanel* printPanel();   // nothing when the shell gave no panel maker
    UpdateAsker* updater();     // makeUpdater's, else an Updater on env()

    // --- Main loop.
    void startSending();
    void tick();
    void unlinked();
    void studentLink(std::function<void(StudentLinkResult)> done);

    // --- Pairing and setup completion (app/state/Pairing.cpp, app/state/SetupRun.cpp).
    // The account's names, for the Mac's name at the service.
    struct UserNames {
        std::string full;   // the full name ("Sam Lee"); may be empty
        std::string login;  // the short user name
    };
    // Where the names come from: the password entry in production, a stand-in in tests.
    std::function<UserNames()> userNames = currentUserNames;
    static UserNames currentUserNames();
    // "<first word of the full name>’s Mac", else "<login>’s Mac".
    static std::string deviceName(const UserNames& names);

    // Starts or resumes setup; once per new setup screen, and by retry() without a record.
    void runSetup();
    // The saved record refreshed from the service; nothing without a saved record or when the
    // service no longer knows the device. `done` runs on this thread.
    void stillLinked(std::function<void(Outcome<std::optional<Device>>)> done);
    void showLink();
    // Replaces the running pairing job by a new one.
    void startPairing(bool openSignIn);
    // One step of the pairing job's wait: polls once the 2 seconds since the code or the last
    // answer are over. Its timer calls it; tests call it with the fake clock advanced.
    void pairingStep();
    // A pairing job is waiting for its next poll (no call in flight).
    bool pairingWaits() const { return pairing_ && pairing_->waits; }
    // The service's add page for the current code.
    std::optional<std::string> addURL() const;
    void signInHere();
    void signInEnded();
    // The pairing link when it is a web address.
    std::optional<std::string> shareURL() const;
    void setUpWithCode();
    // The base of the service's web pages.
    const std::string& web() const { return web_; }

    // The installer's operations that the checklist runs (set by the shell).
    std::shared_ptr<SetupInstaller> installer;
    // Writes the running build number to the build file (the updater's; set by the shell).
    std::function<void()> recordInstalled;
    // Starts the installed copy of the app; false when it could not be started. Runs on a
    // worker.
    std::function<bool(const std::filesystem::path& app)> openApp = startInstalledCopy;
    static bool startInstalledCopy(const std::filesystem::path& app);
    // Ends the app in favour of the installed copy.
    std::function<void()> quit = quitApp;
    static void quitApp();

    // The setup checklist for a linked record; one run at a time.
    void finishSetup(Device record);
    // "Start homework", "Finish", "Open the parent page".
    void finish();
    // "Try again".
    void retry();
    // `id -Gn` names the group admin; false when the tool cannot run.
    static bool isAdministrator(ToolRunner& tools, const std::string& idTool);
    static bool namesAdmin(std::string_view groups);
    bool setupRunning() const { return setupRunning_; }

    // --- Removal (app/install/Uninstall.cpp).
    // The confirmation "Remove Quorvane from this Mac?": true for "Remove". Set by the shell
    // (askToRemove in app/install/RemoveAlert.hpp); without it nothing is removed.
    std::function<bool()> confirmRemoval;
    // Asks, then removes on the pool and quits; a failure is logged and notified.
    void uninstall();

    // Tells the views that published fields changed.
    void publish() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

private:

    void tellWhatClosed();
    void followIfDue(const Device& device);
    void follow(const Device& device);
    void followNext(Api api, std::string token, std::vector<PrintJob> jobs, std::size_t index);
    void checkInThen(const Device& device, std::function<void()> next);
    void reportApps(const Device& device, std::function<void()> next);
    void updaterStep();
    void uploadPass();
    void uploadNext(std::vector<std::filesystem::path> files, std::size_t index);
    void log(std::string_view message, Level level, const Fields& fields = {}) const;

    AppEnv env_;
    std::string web_;
    // This process is the copy in /Applications; the paths do not change while it runs.
    bool runsInstalledCopy_ = false;
    // Used by the main loop only, on the main thread.
    std::shared_ptr<Spool> spool_;

    TimePoint followAt_ = TimePoint::min();
    bool following_ = false;
    bool sending_ = false;
    TimePoint retryAt_ = TimePoint::min();
    TimePoint checkInAt_ = TimePoint::min();
    std::vector<InstalledApp> reportedApps_;
    std::string toldClosedAt_;
    std::string closedText_;  // the closed-app file's bytes as last read and parsed
    bool loopStarted_ = false;

    PlugState* plug_ = nullptr;
    ParentGate* parent_ = nullptr;
    std::unique_ptr<PrintPanel> printPanel_;
    std::unique_ptr<UpdateAsker> updater_;

    // The running pairing: a stop request cancels its calls; results of an older generation
    // are dropped.
    std::stop_source pairingStop_;
    std::uint64_t pairingGeneration_ = 0;
    std::string pollSecret_;

    // --- Pairing and setup completion: private state.
    struct PairingJob {
        std::uint64_t generation = 0;
        std::string server;  // the service address as the job started
        std::string name;    // the device name sent with every new code
        bool firstCode = true;
        bool openSignIn = false;
        bool waits = false;  // waiting for pollDue, no call in flight
        Clock::MonoTime pollDue{};
    };
    bool current(std::uint64_t generation) const {
        return pairing_ && pairing_->generation == generation;
    }
    void requestCode();
    void pairingFailed(std::uint64_t generation, const std::exception_ptr& error);
    void armPoll();
    void linked(std::uint64_t generation, const std::string& token);

    template <class Work, class Then>
    void step(std::uint64_t run, std::string name, std::string detail, Work work, Then then);
    void filterSteps(std::uint64_t run, const Device& record);
    void loginStep(std::uint64_t run);
    void complete(std::uint64_t run);
    void setupFailed(std::uint64_t run, const std::exception_ptr& error);
    void endRun();
    void flushTelemetry();

    std::optional<PairingJob> pairing_;
    QTimer* pollTimer_ = nullptr;
    std::uint64_t setupRun_ = 0;   // the checklist run that may publish
    std::uint64_t activeRun_ = 0;  // the run whose work is in flight
    bool setupRunning_ = false;
    std::optional<Device> pendingSetup_;  // linked while an abandoned run still works
    bool handingOver_ = false;            // finish() is starting the installed copy
};

}  // namespace qv::app
