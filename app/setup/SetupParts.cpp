#include "app/setup/SetupParts.hpp"

namespace qv::app {

SetupParts setupParts(const AppState& state, bool byCode) {
    SetupParts p;
    const bool link = state.phase == AppState::Phase::link;
    p.notice = link && state.notice.has_value();
    p.link = link;
    p.stepsList = !link;
    if (link) {
        p.signInEnabled = !state.signInURL;
        p.signInWaiting = state.signInURL.has_value();
        p.codeBlock = !state.code.empty();
        p.share = state.shareURL().has_value();
        p.useCodeButton = !byCode;
        p.form = byCode;
        if (byCode) {
            p.problem = state.setupProblem.has_value();
            p.addLabel = state.setupBusy ? "Checking\u2026" : "Add this Mac";
            p.addEnabled = !state.setupBusy && !state.setupEmail.empty() &&
                           !state.setupCode.empty() && !state.code.empty();
        }
    }
    p.errorRow = state.error.has_value();
    p.finishRow = state.finished;
    p.adminWarning = state.finished && state.adminAccount;
    p.parentPage = state.finished && state.unassigned;
    p.startHomework = state.finished && !state.unassigned;
    return p;
}

}  // namespace qv::app
