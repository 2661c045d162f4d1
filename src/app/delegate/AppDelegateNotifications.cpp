// The application-wide requests the delegate answers: re-embed the current Set, open the settings
// window at a pane (and start an add-source flow), and re-check the web server after a wake.
// Installed once by the launch; the tokens are dropped at termination, which ends every observer.
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/delegate/AppDelegate.h"
#include "app/window/MainWindowController.h"
#include "platform/MainQueue.h"

namespace quorvel {

namespace {

// The flow a notice names, when its payload is an object holding a launch action's raw value as
// text under "flow".
std::optional<SourceLaunchAction> requestedFlow(const platform::Notification& notification) {
  const auto* payload = notification.payloadAs<nlohmann::json>();
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  const auto flow = payload->find("flow");
  if (flow == payload->end() || !flow->is_string()) return std::nullopt;
  return sourceLaunchActionFromRawValue(flow->get<std::string>());
}

}  // namespace

void AppDelegate::registerGlobalNotifications() {
  const asio::any_io_executor main = mainQueue_->executor();
  const std::weak_ptr<AppDelegate*> delegate(liveness_);
  // Each settings request runs in a later main-queue job holding the delegate weakly.
  auto onDelegate = [delegate, mainQueue = mainQueue_](std::function<void(AppDelegate&)> body) {
    return [delegate, mainQueue, body = std::move(body)](const platform::Notification&) {
      mainQueue->post([delegate, body] {
        if (const std::shared_ptr<AppDelegate*> live = delegate.lock()) body(**live);
      });
    };
  };

  // 1: re-embed the current Set; its outcome is reported by the re-embed service.
  notificationObservers_.push_back(
      center_->addObserver(std::string(MainWindowController::quorvelRequestReembedAll), main,
                           [reembed = options_.reembedCurrentSet](const platform::Notification&) {
                             if (reembed) reembed();
                           }));
  // 2-5: the settings window.
  notificationObservers_.push_back(
      center_->addObserver(std::string(quorvelShowSettings), main,
                           onDelegate([](AppDelegate& self) { self.showSettings(nullptr); })));
  notificationObservers_.push_back(
      center_->addObserver(std::string(quorvelShowSourcesTab), main,
                           [delegate, mainQueue = mainQueue_](const platform::Notification& notification) {
                             mainQueue->post([delegate, notification] {
                               if (const std::shared_ptr<AppDelegate*> live = delegate.lock())
                                 (*live)->handleShowSourcesTab(notification);
                             });
                           }));
  notificationObservers_.push_back(
      center_->addObserver(std::string(quorvelShowAITab), main,
                           onDelegate([](AppDelegate& self) { self.showSettingsPane(SettingsPane::ai); })));
  notificationObservers_.push_back(center_->addObserver(
      std::string(quorvelShowWebAccessTab), main,
      onDelegate([](AppDelegate& self) { self.showSettingsPane(SettingsPane::webAccess); })));

  // 6 and 8: a wake and a session that became active re-check the web server's listeners on the
  // pool, once per event. The screens' own wake (7) has no separate event here.
  platform::SystemPowerEvents& power =
      options_.powerEvents != nullptr ? *options_.powerEvents : platform::SystemPowerEvents::shared();
  auto reconcileOnPool = [pool = options_.poolExecutor, reconcile = options_.reconcileWebServerAfterWake] {
    platform::coSpawn(pool, [reconcile]() -> asio::awaitable<void> {
      if (reconcile) reconcile();
      co_return;
    });
  };
  notificationObservers_.push_back(
      power.addObserver(platform::SystemPowerEvent::didWake, main, reconcileOnPool));
  notificationObservers_.push_back(
      power.addObserver(platform::SystemPowerEvent::sessionDidBecomeActive, main, reconcileOnPool));
}

void AppDelegate::showSettingsPane(SettingsPane pane) {
  createSettingsWindowControllerIfNeeded();
  if (!settingsWindowController_) return;
  settingsWindowController_->showWindow();
  settingsWindowController_->view().activateApplication();
  switch (pane) {
    case SettingsPane::sources:
      settingsWindowController_->showSourcesTab();
      return;
    case SettingsPane::ai:
      settingsWindowController_->showAITab();
      return;
    case SettingsPane::webAccess:
      settingsWindowController_->showWebAccessTab();
      return;
    // No notice asks for the other panes.
    case SettingsPane::appearance:
    case SettingsPane::maintenance:
    case SettingsPane::privacy:
    case SettingsPane::about:
      return;
  }
}

void AppDelegate::handleShowSourcesTab(const platform::Notification& notification) {
  showSettingsPane(SettingsPane::sources);
  const std::optional<SourceLaunchAction> flow = requestedFlow(notification);
  if (!flow) return;
  center_->post(quorvelSourcesBeginAddFlow, nlohmann::json{{"flow", std::string(rawValue(*flow))}});
}

}  // namespace quorvel
