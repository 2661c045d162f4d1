/*
 * Connects the onboarding window to the program's shared services. Showing hands presenter_ a
 * factory, and makeController fills one set of services for the window's pages and steps and
 * another for its controller. The free functions turn calls on the shared managers into the plain
 * callbacks that the pages take.
 */
#include "app/qt/QtOnboardingPresenter.h"

#include <string>
#include <utility>

#include "app/composition/AppEnvironment.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "database/SourcesDatabase.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/SourceLaunchFlows.h"
#include "ui/onboarding/OnboardingSettingsPage.h"
#include "ui/qt/onboarding/QtOnboardingWindow.h"

namespace quorvel {

namespace {

// An asio awaitable starts only when awaited, so the shared manager isn't touched before then. It
// is also move-only, hence the std::move on the named local; the two coroutines below work the
// same way.
asio::awaitable<std::optional<std::string>> onboardingPublicDemoSetId() {
  auto lookup = PublicDemoManager::shared().publicDemoSetId();
  co_return co_await std::move(lookup);
}

asio::awaitable<std::optional<std::string>> onboardingInstallDemoSet() {
  auto install = PublicDemoManager::shared().installDemoSet();
  co_return co_await std::move(install);
}

// Takes the id by value so that the coroutine frame owns it across suspension; a reference could
// outlive the caller's string.
asio::awaitable<void> onboardingSwitchToSet(std::string setId) {
  auto switching = SetManager::shared().switchToSet(std::move(setId));
  co_await std::move(switching);
}

// Knows a single link id and ignores the others. If the link yields no URL, nothing opens.
void onboardingOpenExternalLink(std::string_view linkID, std::string_view trigger) {
  if (linkID != OnboardingSettingsPageModel::kOpenRouterKeysLinkID) return;
  const ExternalLink link = ExternalLinks::openRouterKeys();
  if (const std::optional<Url> url = link.url()) ExternalLinkOpener::shared().open(*url, linkID, trigger);
}

}  // namespace

QtOnboardingPresenter::QtOnboardingPresenter(QWidget& mainWindow, AppEnvironment& environment,
                                             AlertPresenter& alerts, MakeLaunchFlows makeLaunchFlows)
    : mainWindow_(&mainWindow),
      environment_(environment),
      alerts_(alerts),
      makeLaunchFlows_(std::move(makeLaunchFlows)),
      presenter_(platform::MainQueue::shared()) {}

QtOnboardingPresenter::~QtOnboardingPresenter() = default;

void QtOnboardingPresenter::present(MainWindowSurface& /*window*/, bool forceIntroReplay) {
  // The QPointer turns null when the main window is destroyed, and a late request then does
  // nothing. The surface argument isn't used: the sheet's host is the window given at
  // construction.
  if (!mainWindow_) return;
  presenter_.present([this] { return makeController(); }, forceIntroReplay);
}

std::shared_ptr<OnboardingWindowController> QtOnboardingPresenter::makeController() {
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  platform::NotificationCenter& center = platform::NotificationCenter::shared();
  platform::MainQueue& mainQueue = platform::MainQueue::shared();

  QtOnboardingWindow::Services window;
  window.pages.defaults = &defaults;
  window.pages.notificationCenter = &center;
  window.pages.mainQueue = &mainQueue;
  window.pages.alertPresenter = &alerts_;
  window.pages.publicDemoSetId = onboardingPublicDemoSetId;
  window.pages.installDemoSet = onboardingInstallDemoSet;
  window.pages.switchToSet = onboardingSwitchToSet;
  window.pages.openExternalLink = onboardingOpenExternalLink;
  window.pages.database = &SourcesDatabase::shared();
  window.steps.defaults = &defaults;
  window.steps.notificationCenter = &center;
  window.steps.mainQueue = &mainQueue;
  window.steps.sourcesCoordinator = &environment_.sourcesCoordinator();
  // Copied, not moved, so that a later presentation can build its flows again.
  window.makeLaunchFlows = makeLaunchFlows_;

  OnboardingWindowController::Services controller;
  controller.defaults = &defaults;
  controller.notificationCenter = &center;
  controller.mainQueue = &mainQueue;
  controller.clock = &platform::Clock::system();
  controller.setManager = &SetManager::shared();
  // Looks up terminate_ when the user quits, so setTerminate may be called, or its function
  // replaced, after the controller is made.
  controller.terminate = [this] {
    if (terminate_) terminate_();
  };
  // Dereferences mainWindow_, which present has checked before passing on the factory.
  return makeQtOnboardingWindowController(*mainWindow_, std::move(window), std::move(controller));
}

}  // namespace quorvel
