#include <QTimer>
#include <QUrl>
#include <cstdio>

#include "app/platform/Background.hpp"
#include "app/state/AppState.hpp"
#include "core/platform/Files.hpp"
#include "core/text/Text.hpp"

namespace qv::app {

namespace {

constexpr auto followSpacing = std::chrono::seconds{3};
constexpr auto checkInInterval = std::chrono::seconds{300};
constexpr auto uploadRetry = std::chrono::seconds{10};
constexpr std::size_t closedFileCap = 64 * 1024;

std::string seconds(std::chrono::duration<double> elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", elapsed.count());
    return text;
}

bool isUnlinked(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        return e.isUnlinked();
    } catch (...) {
        return false;
    }
}


}  // namespace

void AppState::startSending() {
    if (loopStarted_) return;
    loopStarted_ = true;
    auto* timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &AppState::tick);
    timer->start();
    if (installed()) {
        if (auto* u = updater()) u->start();
    }
}

void AppState::tick() {
    // The file steps run right here: one small read and two short listings cost less than a
    // round trip through the pool, and on the main thread the spool needs no guard.
    tellWhatClosed();

    for (const auto& file : spool_->collect()) {
        log("print: collected " + file.filename().string(), Level::info, {{"step", "print"}});
        prints.sending(file, clock().now());
        publish();
        if (auto* panel = printPanel()) panel->open();
    }

    if (device) followIfDue(*device);

    auto rest = [this] {
        if (device && installed()) updaterStep();
        uploadPass();
    };
    if (device && clock().now() >= checkInAt_) {
        checkInAt_ = clock().now() + checkInInterval;
        checkInThen(*device, rest);
    } else {
        rest();
    }
}

void AppState::tellWhatClosed() {
    auto closedFile = files::readRegular(env_.system.closedFile(), closedFileCap);
    if (!closedFile) return;
    // The record changes seldom; the same bytes would come to the same end.
    if (*closedFile == closedText_) return;
    closedText_ = std::move(*closedFile);
    Json record;
    try {
        record = Json::parse(closedText_);
    } catch (...) {
        return;
    }
    if (!record.is_object()) return;
    for (const auto& [key, value] : record.items())
        if (!value.is_string()) return;
    if (!record.contains("at")) return;
    auto at = record["at"].get<std::string>();
    if (at == toldClosedAt_) return;
    toldClosedAt_ = at;
    if (at.empty() || !record.contains("app")) return;
    notify(record["app"].get<std::string>() + " waits for homework",
           "It opens when tonight\u2019s homework is done. Your homework is in Quorvane.");
}

void AppState::followIfDue(const Device& device) {
    auto now = clock().now();
    if (following_ || now < followAt_ || prints.reading().empty()) return;
    followAt_ = now + followSpacing;
    follow(device);
}

void AppState::follow(const Device& device) {
    following_ = true;
    auto jobs = prints.reading();
    if (jobs.empty()) {
        following_ = false;
        return;
    }
    followNext(env_.client(device.server), device.token, std::move(jobs), 0);
}

void AppState::followNext(Api api, std::string token, std::vector<PrintJob> jobs,
                          std::size_t index) {
    if (index == jobs.size()) {
        following_ = false;
        return;
    }
    auto id = *jobs[index].assignment;
    inBackground(
        this, [api, token, id] { return api.printStatus(token, id); },
        [this, api, token, jobs = std::move(jobs), index,
         id](Outcome<std::optional<PrintStatus>> answer) mutable {
            if (!answer.ok()) {
                following_ = false;
                if (isUnlinked(answer.error()))
                    unlinked();
                else
                    log("print: couldn't ask how a print is getting on", Level::warning,
                        {{"step", "print"}});
                return;
            }
            const auto& job = jobs[index];
            const auto& status = answer.value();
            auto now = clock().now();
            prints.checked(job.id, status, now);
            publish();
            Fields fields{{"step", "print"}, {"seconds", seconds(now - job.started)}};
            if (!status)
                log("print: assignment " + std::to_string(id) + " couldn't be read",
                    Level::warning, fields);
            else if (!status->reading)
                log("print: assignment " + std::to_string(id) + " read", Level::info, fields);
            followNext(std::move(api), std::move(token), std::move(jobs), index + 1);
        });
}

void AppState::checkInThen(const Device& device, std::function<void()> next) {
    reportApps(device, [this, device, next = std::move(next)] {
        auto api = env_.client(device.server);
        auto me = env_.me();
        inBackground(
            this, [api, token = device.token, me] { api.checkIn(token, std::nullopt, me); },
            [this, next](Outcome<Done> result) {
                if (!result.ok()) {
                    if (isUnlinked(result.error())) {
                        unlinked();
                        return;
                    }
                    log("check-in failed: " + describe(result.error()), Level::warning,
                        {{"step", "checkin"}});
                }
                next();
            });
    });
}

void AppState::reportApps(const Device& device, std::function<void()> next) {
    std::vector<InstalledApp> apps;
    try {
        apps = InstalledApp::scan(env_.home);
    } catch (...) {
        apps = reportedApps_;
    }
    if (apps == reportedApps_) return next();
    auto api = env_.client(device.server);
    inBackground(
        this, [api, token = device.token, apps] { api.installedApps(token, apps); },
        [this, apps, next = std::move(next)](Outcome<Done> sent) {
            if (sent.ok()) {
                reportedApps_ = apps;
                log("apps: installed apps sent", Level::info,
                    {{"step", "apps"}, {"apps", std::to_string(apps.size())}});
            } else {
                log("apps: couldn't send the installed apps", Level::warning,
                    {{"step", "apps"}});
            }
            next();
        });
}

void AppState::updaterStep() {
    auto* u = updater();
    if (!u || !device) return;
    u->start();
    u->ask(*device);
}

void AppState::uploadPass() {
    if (sending_ || !device || clock().now() < retryAt_) return;
    auto pending = spool_->pending();
    if (pending.empty()) return;
    sending_ = true;
    uploadNext(std::move(pending), 0);
}

void AppState::uploadNext(std::vector<std::filesystem::path> files, std::size_t index) {
    if (index == files.size() || !device) {
        sending_ = false;
        return;
    }
    const auto file = files[index];
    prints.sending(file, clock().now());
    publish();
    if (auto* panel = printPanel()) panel->open();

    auto started = clock().now();
    auto api = env_.client(device->server);
    inBackground(
        this,
        [api, token = device->token, file] { return api.print(token, file); },
        [this, files = std::move(files), index, file, started](Outcome<Printed> answer) mutable {
            if (answer.ok()) {
                // Only now, with the service's answer in hand, may the file leave the outbox.
                Spool::sent(file);
                auto now = clock().now();
                prints.sent(file, answer.value(), now);
                publish();
                log("print: sent " + file.filename().string() + " as assignment " +
                        std::to_string(answer.value().id),
                    Level::info, {{"step", "print"}, {"seconds", seconds(now - started)}});
                return uploadNext(std::move(files), index + 1);
            }
            sending_ = false;
            if (isUnlinked(answer.error())) {
                log("print refused: this Mac isn't linked", Level::error, {{"step", "print"}});
                unlinked();
                return;
            }
            log("print: send failed, will retry: " + describe(answer.error()), Level::warning,
                {{"step", "print"}});
            prints.waiting(file);
            publish();
            retryAt_ = clock().now() + uploadRetry;
        });
}

void AppState::unlinked() {
    // A second refusal while the device is already gone changes nothing.
    if (!device) return;
    log("this Mac isn't linked any more", Level::error, {{"step", "checkin"}});
    notify("This Mac isn\u2019t linked any more", "Open Quorvane and set it up again.");
    device.reset();
    status = statusText(device);
    notice = "This Mac isn\u2019t linked any more. Link it again to add it back.";
    publish();
    showLink();
    if (reopenSetup) reopenSetup();
}

void AppState::studentLink(std::function<void(StudentLinkResult)> done) {
    using Kind = StudentLinkResult::Kind;
    if (!device) {
        return done({Kind::failed, {},
                     "This Mac isn\u2019t set up yet. Choose Set up again in the menu bar."});
    }
    if (device->child.empty()) return done({Kind::unassigned, {}, {}});
    auto api = env_.client(device->server);
    inBackground(
        this, [api, token = device->token] { return api.studentLink(token); },
        [this, done = std::move(done)](Outcome<StudentLink> answer) {
            if (answer.ok()) {
                QUrl url(QString::fromStdString(answer.value().url), QUrl::StrictMode);
                if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
                    return done({Kind::failed, {}, "The server sent something unreadable. Try again."});
                log("homework window: signed in", Level::info);
                return done({Kind::signedIn, answer.value().url, {}});
            }
            try {
                std::rethrow_exception(answer.error());
            } catch (const ApiError& e) {
                if (e.isUnlinked()) {
                    log("homework window: key refused", Level::error);
                    return done({Kind::failed, {},
                                 "This Mac isn\u2019t linked any more. Choose Set up again in the "
                                 "menu bar."});
                }
                if (e.code() == 409) {
                    log("homework window: nobody assigned", Level::warning);
                    return done({Kind::unassigned, {}, {}});
                }
            } catch (...) {
            }
            log("homework window: sign-in failed", Level::error,
                {{"error", text::firstCharacters(describe(answer.error()), 120)}});
            done({Kind::failed, {},
                  "Couldn\u2019t reach Quorvane. Check the internet connection and try again."});
        });
}

}  // namespace qv::app
