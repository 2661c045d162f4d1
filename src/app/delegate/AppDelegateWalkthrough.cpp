// The delegate's part of the guided walkthrough: the tip store's set-up during the launch and the
// Help menu's "Show Walkthrough". The tour itself belongs to the main window's coordinator, which
// the posted notice starts.
#include <exception>
#include <memory>
#include <string>

#include "analytics/AnalyticsService.h"
#include "app/delegate/AppDelegate.h"
#include "app/window/MainWindowController.h"
#include "app/window/TipEngine.h"
#include "core/diagnostics/LogManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

void AppDelegate::configureTipKit() {
  try {
    if (options_.configureTips) {
      options_.configureTips();
    } else {
      TipEngine::shared().configure();
    }
  } catch (const std::exception& error) {
    // The launch goes on without tips; nothing is retried.
    LogError(std::string(kTipKitInitializationFailed) + error.what(), LogCategory::startup);
  }
}

void AppDelegate::showWalkthrough(MenuItem* /*sender*/) {
  // Recorded on a later turn: the command does not wait for it.
  mainQueue_->post([delegate = std::weak_ptr<AppDelegate*>(liveness_)] {
    const std::shared_ptr<AppDelegate*> live = delegate.lock();
    if (live) (*live)->analytics().trackWalkthroughHelpStarted(kWalkthroughTrigger);
  });
  if (mainWindowController_) mainWindowController_->showWindow();
  if (options_.activateApplication) options_.activateApplication();
  center_->post(MainWindowController::quorvelStartWalkthrough);
}

}  // namespace quorvel
