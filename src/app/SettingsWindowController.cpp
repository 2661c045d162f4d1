/*
 * Drives the settings view: showPane records the requested pane, and showWindow selects that
 * recorded pane again, so a plain reopening returns to the pane last asked for here.
 */
#include "app/SettingsWindowController.h"

#include <utility>

namespace quorvel {

SettingsWindowController::SettingsWindowController(AppEnvironment& environment,
                                                   std::unique_ptr<SettingsWindowView> view)
    : environment_(environment), view_(std::move(view)) {}

void SettingsWindowController::showWindow() {
  view_->selectPane(selectedPane_);
  view_->show();
}

void SettingsWindowController::showPane(SettingsPane pane) {
  view_->show();
  view_->activateApplication();
  selectedPane_ = pane;
  view_->selectPane(pane);
}

}  // namespace quorvel
