/*
 * Holds what the homework window shows and moves it between states from three sources: the
 * student-link fetch, the web view's results, and parent-page requests in AppState. Each change
 * ends in publish(), which emits changed for the view to redraw. shown() ranks the fields, and
 * loadNumber_ tags each fetch so only the newest answer lands.
 */
#include "app/homework/Homework.hpp"

#include <QPointer>

#include "app/parent/ParentGate.hpp"
#include "app/state/AppState.hpp"

namespace qv::app {

Homework::Homework(AppState& state, QObject* parent) : QObject(parent), state_(state) {
    // Runs on every AppState change; it does nothing unless the view is on screen and a request
    // waits.
    connect(&state_, &AppState::changed, this, &Homework::takeParentPageRequest);
}

Homework::Shown Homework::shown() const {
    // A page with a problem shows the problem: pageFailed sets problem and leaves page in place.
    if (page && !problem) return Shown::page;
    if (unassigned) return Shown::unassigned;
    if (problem) return Shown::problem;
    return Shown::opening;
}

void Homework::start() {
    onScreen_ = true;
    load();
    takeParentPageRequest();
}

void Homework::stop() {
    onScreen_ = false;
    // A fetch still waiting now carries an older number, so its answer is dropped.
    ++loadNumber_;
}

void Homework::load() {
    problem.reset();
    unassigned = false;
    page.reset();
    loading = true;
    publish();
    // Loads overlap when "Try again" is pressed while one waits: only the newest one answers.
    std::uint64_t number = ++loadNumber_;
    QPointer<Homework> self(this);
    state_.studentLink([self, number](AppState::StudentLinkResult result) {
        if (!self || number != self->loadNumber_) return;
        using Kind = AppState::StudentLinkResult::Kind;
        switch (result.kind) {
            case Kind::signedIn: self->page = Page{QUrl(QString::fromStdString(result.url))}; break;
            case Kind::failed: self->problem = result.text; break;
            case Kind::unassigned: self->unassigned = true; break;
        }
        self->publish();
    });
}

void Homework::askForParentPage() {
    state_.askForParentPage();
}

void Homework::takeParentPageRequest() {
    if (!onScreen_ || !state_.parentPageWanted) return;
    // The flag is cleared before publishing, so the AppState change this raises re-enters here,
    // finds nothing wanted, and returns.
    state_.parentPageWanted = false;
    state_.publish();
    QPointer<Homework> self(this);
    state_.parent().parentPage([self](const QUrl& address) {
        if (self) self->openParentPage(address);
    });
}

void Homework::parentPressed() {
    note("parent: HQ's Parent pressed", Level::info, {{"step", "parent"}});
    QPointer<Homework> self(this);
    state_.parent().parentPage([self](const QUrl& address) {
        if (self) self->openParentPage(address);
    });
}

void Homework::openParentPage(const QUrl& address) {
    Page approved{address, true};
    // A page on screen takes the new address itself, so the approval is never lost.
    if (shown() == Shown::page && loadInView) {
        page = approved;
        loadInView(approved);
        return publish();
    }
    // With no page on screen, the approved page becomes the one to show; refresh then builds a web
    // view for it, with the overlay up while it loads.
    problem.reset();
    page = approved;
    loading = true;
    publish();
}

void Homework::pageLoaded() {
    // Later successful loads (navigations within the page) find loading false and publish nothing.
    if (!loading) return;
    loading = false;
    publish();
}

void Homework::pageFailed(const std::string& detail) {
    note("homework window: the page didn't load", Level::error,
         {{"step", "homework"}, {"error", detail}});
    // page stays set, but shown() now prefers the problem, so the view drops the web view.
    problem = failedText;
    publish();
}

void Homework::note(const std::string& message, Level level, const Fields& fields) {
    state_.places().log(message, level, fields);
}

}  // namespace qv::app
