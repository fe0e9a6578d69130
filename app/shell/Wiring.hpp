#pragma once

// What the program plugs into the app state and the shell: the installer behind the setup
// checklist, the build file, the print panel, the removal question and the real views.

#include "app/shell/Shell.hpp"

namespace qv::app {

class AppState;

// Sets the app state's installer, build recorder, print panel and removal question.
void wire(AppState& state);

// The views of the three windows.
AppShell::Views standardViews();

}  // namespace qv::app
