#pragma once

// The removal's confirmation: the alert the shell hands to AppState::confirmRemoval.

#include <memory>

class QMessageBox;
class QWidget;

namespace qv::app {

// "Remove Quorvane from this Mac?" with "Remove" (the default) and "Cancel"; not shown yet.
std::unique_ptr<QMessageBox> removeAlert(QWidget* parent = nullptr);
// Shows the alert modally; true only for "Remove".
bool askToRemove(QWidget* parent = nullptr);

}  // namespace qv::app
