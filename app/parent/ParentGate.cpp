#include "app/parent/ParentGate.hpp"

#include <algorithm>

#include "app/platform/Background.hpp"
#include "app/state/AppState.hpp"

namespace qv::app {

namespace {

// Any failure of a parent call as the refusal the parent reads.
ParentCodeRefusal refusalOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return ParentCodeRefusal::from(e);
    } catch (...) {
        return ParentCodeRefusal::noAnswer("unknown error");
    }
}

bool isRefusal(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ParentCodeRefusal&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A URL with a scheme, as the service's links must be.
std::optional<QUrl> addressOf(const std::string& text) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

// A query value with everything that could end it or start another encoded.
QString queryValue(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value, ":/?@"));
}

}  // namespace

ParentGate::ParentGate(AppState& app, QObject* parent) : QObject(parent), app_(app) {
    timer_.setInterval(sessionCheck);
    connect(&timer_, &QTimer::timeout, this, &ParentGate::step);
}

ParentGate& AppState::parent() {
    if (!parent_) parent_ = new ParentGate(*this, this);
    return *parent_;
}

bool ParentGate::signedIn() const {
    return session && session->active(app_.clock().now()) && app_.clock().continuous() < endsAt_;
}

void ParentGate::log(const std::string& message, Level level, Fields fields) const {
    fields["step"] = "parent";
    app_.places().log(message, level, fields);
}

void ParentGate::need(ParentAction action, std::function<void()> perform) {
    if (signedIn() || !app_.device) {
        if (perform) perform();
        return;
    }
    asking = action;
    pending_ = std::move(perform);
    code.clear();
    problem.reset();
    log("parent: asked", Level::info, {{"for", std::string(action.text())}});
    publish();
    if (open) open();
}

void ParentGate::parentPage(std::function<void(const QUrl&)> opener) {
    if (!app_.device) return;
    asking = ParentAction::parentPage;
    openPage_ = std::move(opener);
    pending_ = nullptr;
    code.clear();
    problem.reset();
    log("parent: asked", Level::info,
        {{"for", std::string(ParentAction(ParentAction::parentPage).text())}});
    publish();
    if (open) open();
}

void ParentGate::setCode(std::string typed) {
    if (typed == code) return;
    code = std::move(typed);
    publish();
}

void ParentGate::codeRefused(const ParentCodeRefusal& refusal, bool forParentPage) {
    using Kind = ParentCodeRefusal::Kind;
    Level level = Level::info;
    switch (refusal.kind()) {
        case Kind::wait:
        case Kind::unreachable: level = forParentPage ? Level::warning : Level::error; break;
        case Kind::noCode: level = Level::warning; break;
        case Kind::wrong: level = Level::info; break;
    }
    problem = refusal.errorDescription();
    log("parent: code refused", level);
}

bool ParentGate::ownService(bool page) {
    const Device& device = *app_.device;
    const AppEnv& env = app_.env();
    if (env.ownService(device.server) && (!page || env.ownWeb(device.web))) return true;
    problem = changedSetupText;
    log("parent: refused: device.json names another service (" + device.server +
            (page ? ", web " + device.web : std::string()) + ")",
        Level::error);
    publish();
    return false;
}

void ParentGate::tryCode() {
    if (!app_.device || code.empty()) return;
    // The code goes only to the app's own service, whatever device.json says.
    if (!ownService(false)) return;
    busy = true;
    problem.reset();
    publish();
    Api api = app_.env().client(app_.device->server);
    std::string token = app_.device->token;
    std::string typed = code;

    if (asking == ParentAction::parentPage && openPage_) {
        inBackground(
            this, [api, token, typed] { return api.parentSignIn(token, typed); },
            [this](Outcome<std::string> answer) {
                busy = false;
                if (answer.ok()) {
                    std::optional<QUrl> page = addressOf(answer.value());
                    if (!page) {
                        // The client checked the address; this is only a second guard.
                        problem = "Quorvane answered without the page to open. Update the app, "
                                  "then try again.";
                        log("parent: sign-in by code failed: " + *problem, Level::error);
                        return publish();
                    }
                    code.clear();
                    asking.reset();
                    log("parent: signed in to the parent page", Level::info, {{"how", "code"}});
                    publish();
                    if (close) close();
                    if (openPage_) openPage_(*page);
                    return;
                }
                if (isRefusal(answer.error())) {
                    codeRefused(refusalOf(answer.error()), true);
                } else {
                    problem = refusalOf(answer.error()).errorDescription();
                    log("parent: sign-in by code failed: " + describe(answer.error()),
                        Level::error);
                }
                publish();
            });
        return;
    }

    inBackground(
        this, [api, token, typed] { return api.parentCode(token, typed); },
        [this](Outcome<ParentApproval> answer) {
            busy = false;
            if (answer.ok()) {
                auto opened = ParentSession::from(answer.value(), app_.clock().now());
                if (!opened) {
                    problem = ParentCodeRefusal::wrong().errorDescription();
                    return publish();
                }
                return signIn(*opened, "code");
            }
            if (isRefusal(answer.error())) {
                codeRefused(refusalOf(answer.error()), false);
            } else {
                problem = refusalOf(answer.error()).errorDescription();
                log("parent: code check failed: " + describe(answer.error()), Level::error);
            }
            publish();
        });
}

void ParentGate::signIn(ParentSession opened, const std::string& how) {
    const auto left = std::max<std::chrono::nanoseconds>(opened.until - app_.clock().now(),
                                                          std::chrono::seconds{1});
    session = std::move(opened);
    code.clear();
    asking.reset();
    log("parent: signed in", Level::info, {{"how", how}});
    // Judged on the continuous clock: setting the wall clock back does not stretch the session,
    // and time asleep counts. Never sooner than a second after it opened.
    endsAt_ = app_.clock().continuous() + left;
    timer_.start();
    publish();
    if (close) close();
    if (auto perform = std::exchange(pending_, nullptr)) perform();
}

void ParentGate::step() {
    if (session && app_.clock().continuous() >= endsAt_) done("time");
}

void ParentGate::done(const std::string& why) {
    if (!session) return;
    session.reset();
    timer_.stop();
    log("parent: signed out", Level::info, {{"why", why}});
    publish();
}

std::optional<QUrl> ParentGate::parentSignInAddress(const std::string& web) {
    QString base = QString::fromStdString(web);
    if (base.endsWith('/')) base.chop(1);
    QString parentPage = base + "/parent?from=" + queryValue("app") +
                         "&return=" + queryValue("quorvane://cancelled");
    QString signIn = base + "/sign-in?redirect_url";
    if (addressOf(parentPage.toStdString())) signIn += "=" + queryValue(parentPage);
    return addressOf(signIn.toStdString());
}

void ParentGate::signInInstead() {
    if (!app_.device) return;
    problem.reset();
    const bool page = asking == ParentAction::parentPage && openPage_;
    if (!ownService(page)) return;
    if (page) {
        std::optional<QUrl> address = parentSignInAddress(app_.device->web);
        asking.reset();
        publish();
        if (close) close();
        if (address && openPage_) openPage_(*address);
        log("parent: sign-in opened", Level::info, {{"for", "parent page"}});
        return;
    }
    publish();
    Api api = app_.env().client(app_.device->server);
    std::string token = app_.device->token;
    inBackground(
        this, [api, token] { return api.askParent(token); },
        [this](Outcome<ParentAsk> answer) {
            if (answer.ok()) {
                askID_ = answer.value().id;
                signInURL = addressOf(answer.value().link);
                log("parent: sign-in opened", Level::info);
            } else {
                problem = refusalOf(answer.error()).errorDescription();
                log("parent: couldn't ask: " + describe(answer.error()), Level::error);
            }
            publish();
        });
}

void ParentGate::signInEnded() {
    signInURL.reset();
    publish();
    if (!app_.device || !askID_) return;
    if (!ownService(false)) return;
    Api api = app_.env().client(app_.device->server);
    std::string token = app_.device->token;
    std::int64_t id = *askID_;
    inBackground(
        this, [api, token, id] { return api.parentApproval(token, id); },
        [this](Outcome<ParentApproval> answer) {
            if (answer.ok()) {
                auto opened = ParentSession::from(answer.value(), app_.clock().now());
                if (!opened) {
                    problem = "Not approved yet. Sign in again, or type the parent code.";
                    log("parent: not approved", Level::info);
                    return publish();
                }
                askID_.reset();
                return signIn(*opened, "sign_in");
            }
            problem = refusalOf(answer.error()).errorDescription();
            log("parent: couldn't check: " + describe(answer.error()), Level::error);
            publish();
        });
}

void ParentGate::cancel() {
    pending_ = nullptr;
    openPage_ = nullptr;
    asking.reset();
    signInURL.reset();
    publish();
    if (close) close();
}

}  // namespace qv::app
