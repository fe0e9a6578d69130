/*
 * Runs the setup checklist that follows linking. finishSetup starts a run; each step adds a
 * working row, does its installer work on a worker, marks the row done or failed, and hands the
 * outcome to the next step. The order is printer agent, then the filter steps, then the login
 * agent, then complete. Every run is numbered by setupRun_: when that number moves on, the old
 * run's remaining callbacks call endRun instead, and endRun starts any setup queued in
 * pendingSetup_. finish then hands over to the installed copy or opens homework.
 */
#include <QCoreApplication>
#include <QProcess>
#include <cctype>
#include <stdexcept>

#include "app/platform/Background.hpp"
#include "app/state/AppState.hpp"
#include "app/state/SetupInstaller.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "core/text/Text.hpp"

namespace qv::app {

namespace {

const char* const printerStep = "Quorvane printer";

SetupInstaller& need(const std::shared_ptr<SetupInstaller>& installer) {
    // A missing installer fails the step with this message, which setupFailed shows after "Setup
    // stopped: ".
    if (!installer) throw std::runtime_error("This copy of Quorvane can\u2019t install anything.");
    return *installer;
}

std::string yesNo(bool yes) { return yes ? "yes" : "no"; }

std::filesystem::path programOf(const std::filesystem::path& app) {
    // For example, /Applications/Quorvane.app gives
    // /Applications/Quorvane.app/Contents/MacOS/Quorvane.
    return app / "Contents" / "MacOS" / "Quorvane";
}

}  // namespace

bool AppState::startInstalledCopy(const std::filesystem::path& app) {
    // Returns whether the process started. The detached copy keeps running after this one quits.
    return QProcess::startDetached(QString::fromStdString(programOf(app).string()), {});
}

void AppState::quitApp() { QCoreApplication::quit(); }

bool AppState::namesAdmin(std::string_view groups) {
    std::size_t i = 0;
    // Splits on spaces and trims other whitespace, so a trailing newline from the tool still
    // matches. For example, "staff admin\n" matches, and "administrators" does not.
    while (i < groups.size()) {
        auto end = groups.find(' ', i);
        if (end == std::string_view::npos) end = groups.size();
        auto piece = groups.substr(i, end - i);
        i = end + 1;
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
            piece.remove_prefix(1);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
            piece.remove_suffix(1);
        if (piece == "admin") return true;
    }
    return false;
}

bool AppState::isAdministrator(ToolRunner& tools, const std::string& idTool) {
    auto result = tools.run(idTool, {"-Gn"});
    // A tool run that fails counts as not an administrator.
    return result.ok && namesAdmin(result.out);
}

void AppState::finishSetup(Device record) {
    if (setupRunning_) {
        // One checklist at a time: a second one would ask for the administrator again. A run
        // that was abandoned (the link screen came back) hands over once its work returns.
        if (activeRun_ != setupRun_) pendingSetup_ = std::move(record);
        return;
    }
    setupRunning_ = true;
    // Bumping setupRun_ and recording it marks this run current; showLink bumps it again to
    // abandon the run.
    activeRun_ = ++setupRun_;
    auto run = activeRun_;

    phase = Phase::finishing;
    error.reset();
    finished = false;
    steps.clear();
    device = record;
    log("setup: linked", Level::info,
        {{"step", "link"},
         {"filter", record.filter ? *record.filter : "nextdns"},
         {"assigned", yesNo(record.assigned())}});
    title = "Added to your household";
    lede = "Finishing setup. This takes a minute.";
    publish();

    auto installer = this->installer;
    auto places = env_.places;
    step(
        run, printerStep, "Ready in every app\u2019s print dialog",
        [installer, places] { need(installer).installPrinterAgent(places); },
        [this, run, record](Outcome<Done> done) {
            if (!done.ok()) return setupFailed(run, done.error());
            filterSteps(run, record);
        });
}

template <class Work, class Then>
void AppState::step(std::uint64_t run, std::string name, std::string detail, Work work,
                    Then then) {
    // Checks the run both before starting and when the work returns, so an abandoned run adds no
    // rows and calls no later step.
    if (run != setupRun_) return endRun();
    // A random id lets the callback find its row even after the list has changed.
    Step row{text::uuid4(), name, Step::State::working, {}};
    steps.push_back(row);
    publish();
    log("setup: " + name, Level::info, {{"step", name}});
    inBackground(this, std::move(work),
                 [this, run, id = row.id, detail = std::move(detail),
                  then = std::move(then)](auto outcome) mutable {
                     if (run != setupRun_) return endRun();
                     // A step writes only its own row.
                     for (auto& s : steps) {
                         if (s.id != id) continue;
                         s.state = outcome.ok() ? Step::State::done : Step::State::failed;
                         // The detail text appears only on success; a failed row keeps an empty
                         // detail.
                         if (outcome.ok()) s.detail = detail;
                         publish();
                         break;
                     }
                     then(std::move(outcome));
                 });
}

void AppState::filterSteps(std::uint64_t run, const Device& record) {
    auto installer = this->installer;
    // Each of the three filter paths ends here: a failure stops the run, and success moves on to
    // the login agent.
    auto next = [this, run](auto done) {
        if (!done.ok()) return setupFailed(run, done.error());
        loginStep(run);
    };
    // Either the local filter, or no NextDNS profile (filter skipped), or NextDNS downloaded first
    // and its program passed with the profile to the administrator script.
    if (record.localFilter()) {
        return step(
            run, "Printer, filter and browsers",
            "Printer added, the filter runs on this Mac, browsers can\u2019t look past it",
            [installer, record] {
                need(installer).administratorStep(std::nullopt, std::nullopt, record);
            },
            next);
    }
    if (!record.nextdnsProfile) {
        return step(
            run, "Printer, NextDNS and browsers",
            "Printer added; NextDNS skipped: no profile for him yet",
            [installer] {
                need(installer).administratorStep(std::nullopt, std::nullopt, std::nullopt);
            },
            next);
    }
    auto profile = *record.nextdnsProfile;
    step(
        run, "Downloading NextDNS", "NextDNS\u2019s own client",
        [installer] { return need(installer).downloadNextDNS(); },
        [this, run, installer, profile, next](Outcome<std::filesystem::path> program) {
            if (!program.ok()) return setupFailed(run, program.error());
            step(
                run, "Printer, NextDNS and browsers",
                "Printer added, NextDNS profile " + profile + ", browsers can't look past the lock",
                [installer, path = program.value(), profile] {
                    need(installer).administratorStep(path, profile, std::nullopt);
                },
                next);
        });
}

void AppState::loginStep(std::uint64_t run) {
    auto installer = this->installer;
    // Points the agent at the copy in Applications, not at the copy that is running.
    auto program = programOf(env_.system.installedApp()).string();
    step(
        run, "Starts at login", "In the menu bar, next to the clock",
        [installer, program] {
            // Written, not loaded: it takes effect at the next login.
            need(installer).writeAgent("com.quorvane.app", {program}, std::nullopt, false,
                                       std::nullopt);
        },
        [this, run](Outcome<Done> done) {
            if (!done.ok()) return setupFailed(run, done.error());
            complete(run);
        });
}

void AppState::complete(std::uint64_t run) {
    auto record = recordInstalled;
    auto tools = env_.tools;
    auto idTool = env_.installTools.id;
    inBackground(
        this,
        [record, tools, idTool] {
            if (record) record();
            return tools && isAdministrator(*tools, idTool);
        },
        [this, run](Outcome<bool> admin) {
            // Also stops if the device record was cleared meanwhile.
            if (run != setupRun_ || !device) return endRun();
            const std::string child = device->child;
            if (!child.empty()) {
                title = "All set. This is " + child + "\u2019s Mac.";
                lede = "Print anything to \u201cQuorvane\u201d and it goes straight into " + child +
                       "\u2019s inbox.";
            } else {
                title = "Ready. Pick who uses this Mac.";
                lede = "Choose who uses it on the parent page to turn on the lock. Anything "
                       "printed here waits until then.";
            }
            status = statusText(device);
            // An empty child name means the Mac is unassigned, and it gets the pick-who-uses-it
            // text.
            unassigned = child.empty();
            adminAccount = admin.ok() && admin.value();
            if (adminAccount)
                log("setup: his account is an administrator", Level::warning,
                    {{"step", "setup"}});
            finished = true;
            publish();
            log("setup: finished", Level::info,
                {{"step", "setup"}, {"assigned", yesNo(!child.empty())}});
            flushTelemetry();
            endRun();
        });
}

void AppState::setupFailed(std::uint64_t run, const std::exception_ptr& failure) {
    if (run != setupRun_) return endRun();
    auto why = describe(failure);
    std::string where = "link";
    // Logs the failure under the newest failed row, or under "link" when no row has failed.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->state == Step::State::failed) {
            where = it->name;
            break;
        }
    }
    log("setup failed: " + why, Level::error, {{"step", where}});
    error = "Setup stopped: " + why;
    publish();
    flushTelemetry();
    endRun();
}

void AppState::endRun() {
    // Frees the checklist, then starts a setup queued while it ran. That finishSetup sees
    // setupRunning_ false and begins a fresh run.
    setupRunning_ = false;
    if (pendingSetup_) {
        auto record = std::move(*pendingSetup_);
        pendingSetup_.reset();
        finishSetup(std::move(record));
    }
}

void AppState::flushTelemetry() {
    // The flush runs on a worker, and its outcome is ignored.
    inBackground(this, [] { Telemetry::flush(); }, [](Outcome<Done>) {});
}

void AppState::finish() {
    // The installed copy just leaves setup mode and opens homework. Any other copy starts the
    // installed one.
    if (runsInstalledCopy_) {
        settingUp = false;
        publish();
        if (openHomework) openHomework();
        return;
    }
    // Hand over to the installed copy; quit only once it has started.
    if (handingOver_) return;
    // Ignores repeated calls until the attempt returns.
    handingOver_ = true;
    auto open = openApp;
    auto installedApp = env_.system.installedApp();
    inBackground(
        this,
        [open, installedApp] {
            std::error_code ec;
            // A missing program fails without trying to open it. The error_code overload reports
            // problems through ec instead of throwing.
            if (!std::filesystem::is_regular_file(programOf(installedApp), ec)) return false;
            return open && open(installedApp);
        },
        [this](Outcome<bool> started) {
            handingOver_ = false;
            if (started.ok() && started.value()) {
                if (quit) quit();
                return;
            }
            log("setup: couldn't open the app in Applications", Level::error,
                {{"step", "setup"}});
            error = "Couldn\u2019t open Quorvane in the Applications folder. Try again to "
                    "install it there.";
            publish();
        });
}

void AppState::retry() {
    // With a device record, the checklist runs again. Without one, setup restarts from the server
    // check.
    if (device)
        finishSetup(*device);
    else
        runSetup();
}

}  // namespace qv::app
