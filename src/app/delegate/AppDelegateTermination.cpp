// The delegate's life-cycle answers: quitting, reopening and activation.
#include "app/delegate/AppDelegate.h"

#include "core/diagnostics/LogManager.h"
#include "database/SourcesDatabase.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <string>

namespace quorvel {

bool AppDelegate::applicationShouldTerminate() {
  if (!didStartNormalApplication_) discardQueuedDeepLinks();
  return true;
}

void AppDelegate::applicationWillTerminate() {
  if (!didStartNormalApplication_) {
    discardQueuedDeepLinks();
    return;
  }
  if (mainWindowController_) mainWindowController_->saveMainWindowFrameIfAllowed();
  telemetryActivationObserver_.reset();
  notificationObservers_.clear();
  // Quitting does not wait for the listeners to stop.
  stopWebServers();
  // After the last writes the planner's statistics brought up to date and the log folded into the
  // database file and emptied; the loop does not wait for it, the process's end does
  // (waitForQuitWork).
  if (options_.database) quitCheckpoint_ = database().optimizeAndCheckpointForQuit();
}

bool AppDelegate::waitForQuitWork(std::chrono::milliseconds limit) {
  if (!quitCheckpoint_) return true;
  if (quitCheckpoint_->wait_for(limit) != std::future_status::ready) {
    LogWarning("The last checkpoint of the library did not end within " + std::to_string(limit.count()) +
                   " ms of the quit; its log stays beside it for its next start",
               LogCategory::database);
    return true;
  }
  if (quitCheckpoint_->get()) return true;
  LogError("The quit's last checkpoint of the library failed: tessaro ends with a failure",
           LogCategory::database);
  return false;
}

// A later start of the program is the user asking for it: its window comes to the front and takes
// the focus whether it was hidden or only behind other windows, as nothing else on the desktop
// would raise it.
bool AppDelegate::applicationShouldHandleReopen() {
  if (didStartNormalApplication_ && mainWindowController_) mainWindowController_->makeKeyAndOrderFront();
  return true;
}

void AppDelegate::applicationDidBecomeActive() {
  if (!didStartNormalApplication_ || !mainWindowController_) return;
  if (!mainWindowController_->isVisible()) mainWindowController_->makeKeyAndOrderFront();
}

void AppDelegate::stopWebServers() {
  queueTask(options_.poolExecutor, [stop = options_.stopWebServers]() -> asio::awaitable<void> {
    if (stop) co_await stop();
  });
}

}  // namespace quorvel
