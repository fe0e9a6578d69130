/*
 * Drives the link screen that pairs this Mac with a family account. runSetup first checks, in the
 * background, whether a saved device record still works. If it doesn't, showLink resets the screen
 * and startPairing begins a job that requests a code, then polls every two seconds until the
 * service reports the device linked, the code ends (a new one is requested), or a request fails.
 * Each job carries a generation number and a stop source, so answers from a replaced job are
 * dropped and its pending requests are cancelled. Once linked, the fetched config is saved as the
 * device record and finishSetup takes over.
 */
#include <QUrl>
#include <QUrlQuery>

#include "app/platform/Background.hpp"
#include "app/state/AppState.hpp"
#include "app/state/WebPages.hpp"
#include "core/platform/User.hpp"

namespace qv::app {

namespace {

// Gap between poll requests: armPoll schedules the next poll this long after the previous answer
// arrives, not on a fixed beat.
constexpr auto pollEvery = std::chrono::seconds{2};

// Separates a cancelled transport request from real failures, so pairingFailed can end a replaced
// job without an error on screen. Any other exception type counts as not cancelled.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TransportError& e) {
        return e.reason() == TransportError::Reason::cancelled;
    } catch (...) {
        return false;
    }
}

// The origin of the pairing link, for the service's web pages: only an address the sign-in
// window may open (HTTPS, or plain HTTP on loopback), as the sign-in and parent pages open from it.
std::optional<std::string> webOrigin(const std::string& link) {
    // Strict parsing leaves a malformed link invalid, so mayOpenWebPage refuses it.
    QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    if (!mayOpenWebPage(url)) return std::nullopt;
    auto scheme = url.scheme().toLower();
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin.toString(QUrl::FullyEncoded).toStdString();
}

// Log fields shared by the link-screen messages.
const Fields linkStep{{"step", "link"}};

}  // namespace

AppState::UserNames AppState::currentUserNames() {
    return {user::fullName(), user::name()};
}

// Takes the first non-empty word of the full name, skipping leading or doubled spaces. For
// example, "  Ada Lovelace" gives "Ada’s Mac". An empty or all-space full name falls back to the
// login name.
std::string AppState::deviceName(const UserNames& names) {
    std::string first;
    for (std::size_t i = 0; i < names.full.size() && first.empty();) {
        auto end = names.full.find(' ', i);
        if (end == std::string::npos) end = names.full.size();
        first = names.full.substr(i, end - i);
        i = end + 1;
    }
    return (first.empty() ? names.login : first) + "\u2019s Mac";
}

void AppState::runSetup() {
    // A checklist that is running already is what the screen shows; a second one would ask for
    // the administrator again.
    if (setupRunning_) return;
    // Clears the previous outcome and checklist before the server check, so nothing stale shows
    // while it waits.
    error.reset();
    finished = false;
    steps.clear();
    publish();
    log("setup: started", Level::info, {{"step", "setup"}});
    // A network or server failure stops here with an error on screen. No record, or an unlinked
    // one, goes to the link screen. A working record goes straight to the checklist.
    stillLinked([this](Outcome<std::optional<Device>> record) {
        if (!record.ok()) {
            auto why = describe(record.error());
            log("setup: couldn't reach the server: " + why, Level::error, linkStep);
            error = "Couldn\u2019t reach Quorvane: " + why;
            publish();
            return;
        }
        if (!record.value()) return showLink();
        finishSetup(*record.value());
    });
}

void AppState::stillLinked(std::function<void(Outcome<std::optional<Device>>)> done) {
    // Copies of places and options go to the worker, so the background work reads no member of
    // AppState.
    auto places = env_.places;
    auto options = env_.api;
    inBackground(
        this,
        [places, options]() -> std::optional<Device> {
            auto saved = Device::load(places);
            if (!saved) return std::nullopt;
            DeviceConfig config;
            try {
                config = Api(saved->server, options).config(saved->token);
            } catch (const ApiError& e) {
                // Only an unlinked answer reads as "not linked". Any other API error is rethrown
                // and reaches done as a failure.
                if (e.isUnlinked()) return std::nullopt;
                throw;
            }
            Device fresh = *saved;
            // Values the service leaves out clear the saved ones.
            fresh.child = config.child ? config.child->name : std::string();
            fresh.nextdnsProfile = config.nextdnsProfile;
            fresh.filter = config.filter;
            // The refreshed record is saved on the worker, before done runs.
            fresh.save(places);
            return fresh;
        },
        std::move(done));
}

void AppState::showLink() {
    log("setup: link screen", Level::info, linkStep);
    phase = Phase::link;
    title = "Link this Mac to your family";
    lede = "A parent does this once, with you or from wherever they are. Pick whichever is "
           "easiest.";
    setupProblem.reset();
    // The link screen starts clean: nothing of an earlier checklist shows on it, and an earlier
    // run that still works publishes nothing more.
    error.reset();
    finished = false;
    steps.clear();
    unassigned = false;
    adminAccount = false;
    // Bumping setupRun_ makes a checklist still in flight see run != setupRun_ and stop at its
    // next callback.
    ++setupRun_;
    publish();
    startPairing(false);
}

void AppState::startPairing(bool openSignIn) {
    // Stopping the old source cancels the old job's pending requests. A fresh source is needed
    // because a stop_source can't be un-stopped.
    pairingStop_.request_stop();
    pairingStop_ = std::stop_source{};
    PairingJob job;
    // Tags every answer of this job, so current(generation) drops answers that belong to older
    // jobs.
    job.generation = ++pairingGeneration_;
    job.server = env_.server;
    // With no userNames provider both names are empty, and deviceName gives "’s Mac".
    job.name = deviceName(userNames ? userNames() : UserNames{});
    job.openSignIn = openSignIn;
    pairing_ = std::move(job);
    // Stops a poll scheduled by the previous job. armPoll restarts the timer once a code arrives.
    if (pollTimer_) pollTimer_->stop();
    requestCode();
}

void AppState::requestCode() {
    // Values are copied out of pairing_ before the request, because pairing_ may be replaced
    // before the answer returns.
    auto generation = pairing_->generation;
    auto api = env_.client(pairing_->server);
    auto name = pairing_->name;
    auto stop = pairingStop_.get_token();
    inBackground(
        this, [api, name, stop] { return api.startPairing(name, stop); },
        [this, generation](Outcome<PairStart> answer) {
            if (!current(generation)) return;
            if (!answer.ok()) return pairingFailed(generation, answer.error());
            const PairStart& start = answer.value();
            pollSecret_ = start.poll;
            code = start.code;
            // Without a link, the code itself is what gets shown or shared.
            link = start.link.empty() ? start.code : start.link;
            // An empty or refused link leaves web_ at its previous origin.
            if (auto origin = webOrigin(start.link)) web_ = *origin;
            log("setup: showing a code", Level::info, linkStep);
            // The sign-in page opens by itself only for the first code of a job started by
            // signInHere. When the page is already open, it is refreshed with the new code.
            if ((pairing_->firstCode && pairing_->openSignIn) || signInURL) signInURL = addURL();
            publish();
            armPoll();
        });
}

void AppState::armPoll() {
    // waits marks that a poll is due. pairingStep ignores timeouts while it is false, for example
    // while a poll is in flight.
    pairing_->waits = true;
    pairing_->pollDue = clock().monotonic() + pollEvery;
    // The timer is created once and reused by every job. As a child of this object, it is deleted
    // with it.
    if (!pollTimer_) {
        pollTimer_ = new QTimer(this);
        pollTimer_->setSingleShot(true);
        pollTimer_->setTimerType(Qt::PreciseTimer);
        connect(pollTimer_, &QTimer::timeout, this, &AppState::pairingStep);
    }
    pollTimer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(pollEvery));
}

void AppState::pairingStep() {
    if (!pairing_ || !pairing_->waits) return;
    // Checks the monotonic deadline rather than trusting the timer, since the timeout can arrive
    // before pollDue.
    auto left = pairing_->pollDue - clock().monotonic();
    if (left > std::chrono::nanoseconds::zero()) {
        // Woken early: wait out the rest.
        if (pollTimer_ && !pollTimer_->isActive())
            pollTimer_->start(std::chrono::ceil<std::chrono::milliseconds>(left));
        return;
    }
    // Cleared before the request, so a second timeout can't start a second poll.
    pairing_->waits = false;
    auto generation = pairing_->generation;
    auto api = env_.client(pairing_->server);
    auto stop = pairingStop_.get_token();
    inBackground(
        this, [api, secret = pollSecret_, stop] { return api.poll(secret, stop); },
        [this, generation](Outcome<PairPoll> answer) {
            if (!current(generation)) return;
            if (!answer.ok()) return pairingFailed(generation, answer.error());
            const PairPoll& poll = answer.value();
            // A "linked" status without a token falls through like any other status, and a new
            // code is requested.
            if (poll.status == "linked" && poll.token) return linked(generation, *poll.token);
            if (poll.status == "waiting") return armPoll();
            // This code has ended: a new one at once.
            pairing_->firstCode = false;
            requestCode();
        });
}

void AppState::linked(std::uint64_t generation, const std::string& token) {
    auto api = env_.client(pairing_->server);
    auto server = pairing_->server;
    auto name = pairing_->name;
    auto places = env_.places;
    auto web = web_;
    auto stop = pairingStop_.get_token();
    inBackground(
        this,
        [api, server, name, places, web, token, stop] {
            // Fetches the config with the new token. A failure throws and reaches pairingFailed.
            DeviceConfig config = api.config(token, stop);
            Device record{server,
                          token,
                          config.child ? config.child->name : std::string(),
                          name,
                          config.nextdnsProfile,
                          web,
                          config.filter};
            // A job cancelled meanwhile leaves the saved record alone.
            if (stop.stop_requested())
                throw TransportError(TransportError::Reason::cancelled, "cancelled");
            places.ensure();
            record.save(places);
            return record;
        },
        [this, generation](Outcome<Device> record) {
            if (!current(generation)) return;
            if (!record.ok()) return pairingFailed(generation, record.error());
            code.clear();
            // Ends the pairing job. armPoll isn't called again, so no more polls run.
            pairing_.reset();
            signInURL.reset();
            publish();
            finishSetup(std::move(record.value()));
        });
}

void AppState::pairingFailed(std::uint64_t generation, const std::exception_ptr& failure) {
    // The pairing job is cleared even on cancellation. Only other failures reach the screen.
    if (!current(generation)) return;
    pairing_.reset();
    if (isCancellation(failure)) return;
    auto why = describe(failure);
    log("setup: linking failed: " + why, Level::error, linkStep);
    error = "Couldn\u2019t reach Quorvane: " + why;
    publish();
}

std::optional<std::string> AppState::addURL() const {
    QUrl url(QString::fromStdString(web_ + "/add"), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    QUrlQuery query;
    query.addQueryItem("code", QString::fromStdString(code));
    query.addQueryItem("from", "app");
    query.addQueryItem("return", "quorvane://added");
    url.setQuery(query);
    if (!url.isValid()) return std::nullopt;
    return url.toString(QUrl::FullyEncoded).toStdString();
}

void AppState::signInHere() {
    // With no code yet, a new job starts with openSignIn set, so requestCode opens the page when
    // the first code arrives.
    if (code.empty()) {
        startPairing(true);
        return;
    }
    log("setup: sign-in opened", Level::info, {{"step", "sign-in"}});
    signInURL = addURL();
    publish();
}

void AppState::signInEnded() {
    // Only an open sign-in page is closed and logged, so repeated calls do nothing.
    if (!signInURL) return;
    signInURL.reset();
    log("setup: sign-in closed before this Mac was added", Level::info, {{"step", "sign-in"}});
    publish();
}

std::optional<std::string> AppState::shareURL() const {
    // Only links that begin with "http" (https included) can be shared. A bare code gives nullopt.
    if (link.rfind("http", 0) != 0) return std::nullopt;
    QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url.toString(QUrl::FullyEncoded).toStdString();
}

void AppState::setUpWithCode() {
    // One try at a time: repeated tries would only feed the service's lockout.
    if (setupBusy) return;
    // Needs a pairing in progress (the poll secret) and both fields the parent typed.
    if (pollSecret_.empty() || setupEmail.empty() || setupCode.empty()) return;
    setupBusy = true;
    setupProblem.reset();
    publish();
    auto api = env_.client(env_.server);
    inBackground(
        this,
        [api, poll = pollSecret_, email = setupEmail, code = setupCode] {
            api.pairWithParentCode(poll, email, code);
        },
        [this](Outcome<Done> result) {
            // Success only clears the typed code and updates the lede. This callback doesn't call
            // linked() or finishSetup.
            if (result.ok()) {
                log("setup: added with the parent code", Level::info, linkStep);
                setupCode.clear();
                lede = "Added. Finishing setup\u2026";
            } else {
                setupProblem = describe(result.error());
                log("setup: parent code refused", Level::warning, linkStep);
            }
            setupBusy = false;
            publish();
        });
}

}  // namespace qv::app
