#include "ui/onboarding/OnboardingIntroPages.h"

#include <exception>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "database/sources/SetManager.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

// ---- Demo page ------------------------------------------------------------------------------------

std::shared_ptr<OnboardingDemoPageModel> OnboardingDemoPageModel::create(const OnboardingServices& services) {
  return std::shared_ptr<OnboardingDemoPageModel>(new OnboardingDemoPageModel(services));
}

void OnboardingDemoPageModel::setBusy(bool busy) {
  isBusy_ = busy;
  changed();
  if (onBusyStateChanged) onBusyStateChanged(busy);
}

OnboardingStatusText OnboardingDemoPageModel::outcomeStatus(const std::optional<std::string>& before,
                                                            const std::optional<std::string>& installed) {
  if (!installed) return {std::string(kFailed), OnboardingTone::red};
  if (!before) return {std::string(kInstalled), OnboardingTone::green};
  if (*before == *installed) return {std::string(kUpToDate), OnboardingTone::green};
  return {std::string(kUpdated), OnboardingTone::green};
}

void OnboardingDemoPageModel::beginInstallIfNeeded() {
  if (hasAttemptedInstall_) return;
  hasAttemptedInstall_ = true;
  status_ = {std::string(kPreparing), OnboardingTone::secondary};
  setBusy(true);
  if (services_.mainQueue == nullptr) return;
  // Never cancelled: a page that goes away simply drops the outcome.
  platform::coSpawn(services_.mainQueue->executor(),
                    [weak = weak_from_this()]() { return runInstall(weak); });
}

asio::awaitable<void> OnboardingDemoPageModel::runInstall(std::weak_ptr<OnboardingDemoPageModel> weak) {
  // Once started, the task keeps the page until the outcome is shown.
  std::shared_ptr<OnboardingDemoPageModel> self = weak.lock();
  if (!self) co_return;
  const OnboardingServices& services = self->services_;
  std::optional<std::string> before;
  std::optional<std::string> installed;
  try {
    if (services.publicDemoSetId) {
      auto read = services.publicDemoSetId();
      before = co_await std::move(read);
    }
    if (services.installDemoSet) {
      auto install = services.installDemoSet();
      installed = co_await std::move(install);
    }
    if (installed) {
      LogInfo("Onboarding demo step resolved demo set id=" + *installed +
                  "; switching immediately for walkthrough excerpt context.",
              LogCategory::startup);
      if (services.switchToSet) {
        auto switching = services.switchToSet(*installed);
        co_await std::move(switching);
      }
      const std::string current =
          services.defaults != nullptr ? SetManager::currentSetId(*services.defaults) : std::string();
      LogInfo("Onboarding demo step switch result target=" + *installed + " currentSetAfter=" + current,
              LogCategory::startup);
    }
  } catch (...) {
    // The installer reports its own failures; a switch that threw leaves the Set where it was,
    // which the outcome does not depend on.
  }
  self->status_ = outcomeStatus(before, installed);
  self->setBusy(false);
}

// ---- Walkthrough page -----------------------------------------------------------------------------

std::shared_ptr<OnboardingWalkthroughPageModel> OnboardingWalkthroughPageModel::create(
    const OnboardingServices& services) {
  auto model = std::shared_ptr<OnboardingWalkthroughPageModel>(new OnboardingWalkthroughPageModel(services));
  if (services.notificationCenter != nullptr && services.mainQueue != nullptr) {
    model->observerToken_ = services.notificationCenter->addObserver(
        std::string(quorvelOnboardingWalkthroughExcerptFinished), services.mainQueue->executor(),
        [weak = model->weak_from_this()](const platform::Notification&) {
          if (auto self = weak.lock()) self->showStatus({std::string(kFinished), OnboardingTone::green});
        });
  }
  return model;
}

void OnboardingWalkthroughPageModel::post(std::string_view name) {
  if (services_.notificationCenter != nullptr) services_.notificationCenter->post(name);
}

void OnboardingWalkthroughPageModel::showStatus(OnboardingStatusText status) {
  status_ = std::move(status);
  if (onChanged) onChanged();
}

void OnboardingWalkthroughPageModel::beginExcerpt() {
  showStatus({std::string(kRunning), OnboardingTone::secondary});
  post(quorvelStartOnboardingWalkthroughExcerpt);
}

void OnboardingWalkthroughPageModel::replayTapped() {
  post(quorvelStopWalkthrough);
  beginExcerpt();
}

void OnboardingWalkthroughPageModel::endExcerpt() { post(quorvelStopWalkthrough); }

}  // namespace quorvel
