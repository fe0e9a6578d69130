#include "app/state/AppState.hpp"

namespace qv::app {

void AppState::showLink() {
    log("setup: link screen", Level::info, {{"step", "link"}});
    phase = Phase::link;
    title = "Link this Mac to your family";
    lede = "A parent does this once, with you or from wherever they are. Pick whichever is "
           "easiest.";
    setupProblem.reset();
    publish();
    // The pairing job itself starts here once pairing is part of the app.
}

}  // namespace qv::app
