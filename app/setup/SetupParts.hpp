#pragma once

// Which parts of the setup screen show, and in which state, as one pure function of the app
// state and the screen's own form flag.

#include <string>

#include "app/state/AppState.hpp"

namespace qv::app {

struct SetupParts {
    bool notice = false;
    bool link = false;  // the link section; otherwise the steps list
    bool signInEnabled = false;
    bool signInWaiting = false;  // the spinner and "Finish in the sign-in window."
    bool codeBlock = false;
    bool share = false;
    bool useCodeButton = false;
    bool form = false;
    bool problem = false;
    std::string addLabel;  // "Add this Mac" or "Checking…"
    bool addEnabled = false;
    bool stepsList = false;
    bool errorRow = false;
    bool finishRow = false;
    bool adminWarning = false;
    bool parentPage = false;     // "Open the parent page" and "Finish"
    bool startHomework = false;  // "Start homework"

    bool operator==(const SetupParts&) const = default;
};

SetupParts setupParts(const AppState& state, bool byCode);

}  // namespace qv::app
