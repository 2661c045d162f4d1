/*
 * Drives the onboarding window from step to step and decides what its header and buttons show.
 * Each change of step goes through setStep, which ends the old step, has the surface draw the new
 * one and then starts that step's work. The settings step moves on only after runSettingsApply has
 * stored the choices, and finishOnboarding records completion and posts the closing notifications.
 * Step changes, button state and the flags for a running apply or finish belong to the main queue.
 * Pages report back through small methods that act only when their step is the one shown, where
 * that matters.
 */
#include "ui/onboarding/OnboardingStepController.h"

#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/sources/SetManager.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/SourceLaunchFlows.h"
#include "ui/onboarding/OnboardingSourcesPages.h"

namespace quorvel {

const std::vector<OnboardingStep>& allOnboardingSteps() {
  static const std::vector<OnboardingStep> steps{OnboardingStep::welcome,     OnboardingStep::demo,
                                                 OnboardingStep::walkthrough, OnboardingStep::settings,
                                                 OnboardingStep::sources,     OnboardingStep::completion};
  return steps;
}

std::optional<OnboardingStep> onboardingStepFromRawValue(int rawValue) {
  // The cast relies on steps numbered from 0 to completion without gaps; -1 or anything past
  // completion gives nullopt.
  if (rawValue < 0 || rawValue > static_cast<int>(OnboardingStep::completion)) return std::nullopt;
  return static_cast<OnboardingStep>(rawValue);
}

std::shared_ptr<OnboardingStepController> OnboardingStepController::create(Services services,
                                                                           OnboardingStepSurface& surface) {
  return std::shared_ptr<OnboardingStepController>(new OnboardingStepController(services, surface));
}

OnboardingHeader OnboardingStepController::header(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::welcome:
      return {"Welcome to tessaro",
              "Your notes become a searchable timeline with summaries, context, and chat.", true};
    case OnboardingStep::demo:
      return {"Your Starter Sets",
              "tessaro prepares a bundled Demo set and an empty Main set on first launch.", false};
    case OnboardingStep::walkthrough:
      return {"Guided Excerpt", "A short auto-play walkthrough runs next. Onboarding resumes automatically.",
              false};
    case OnboardingStep::settings:
      return {"Set Up tessaro",
              "Choose the language for AI output and, if you like, add your OpenRouter API key.", false};
    case OnboardingStep::sources:
      return {"Add Sources",
              "Connect the first places tessaro should read from, set up Browser Clips, or skip and do it "
              "later.",
              false};
    case OnboardingStep::completion:
      return {"You\u2019re Ready",
              "Your Main set is ready. Use the set selector in the top-left to open Demo.", false};
  }
  return {};
}

// hasPage_ is still false on the first load, so setStep draws welcome even if step_ already holds
// it.
void OnboardingStepController::loadView() { setStep(OnboardingStep::welcome, false); }

namespace {

std::string_view onboardingStepName(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::welcome:
      return "welcome";
    case OnboardingStep::demo:
      return "demo";
    case OnboardingStep::walkthrough:
      return "walkthrough";
    case OnboardingStep::settings:
      return "settings";
    case OnboardingStep::sources:
      return "sources";
    case OnboardingStep::completion:
      return "completion";
  }
  return "unknown";
}

}  // namespace

// ---- Steps ----------------------------------------------------------------------------------------

void OnboardingStepController::setStep(OnboardingStep step, bool animated) {
  // Asking again for the step on screen does nothing, so its entry work isn't started twice.
  if (step == step_ && hasPage_) return;
  if (hasPage_) willLeaveStep(step_);
  // Stored before the surface is called, so a page that reports back during the calls below is
  // judged against the new step.
  step_ = step;
  hasPage_ = true;
  LogInfo("Onboarding step " + std::string(onboardingStepName(step)), LogCategory::startup);
  surface_.showPage(step, animated);
  updateHeader(step);
  updateNavigation(step);
  // Must stay last: the walkthrough hook may call back and move on to settings at once, and a
  // header or button update after it would draw the old step over the new one.
  didEnterStep(step);
}

void OnboardingStepController::updateHeader(OnboardingStep step) { surface_.applyHeader(header(step)); }

// Computes the buttons from scratch out of the current flags, so it can be called again whenever
// one of them changes.
OnboardingNavigation OnboardingStepController::navigationFor(OnboardingStep step) const {
  OnboardingNavigation navigation;
  navigation.backVisible = step != OnboardingStep::welcome;
  navigation.backEnabled = navigation.backVisible;
  navigation.nextTitle = std::string(kNextTitle);
  navigation.nextEnabled = true;
  switch (step) {
    case OnboardingStep::welcome:
    case OnboardingStep::walkthrough:
      break;
    case OnboardingStep::demo:
      navigation.nextEnabled = !surface_.isDemoBusy();
      break;
    case OnboardingStep::settings:
      navigation.nextEnabled = !isApplyingSettings_;
      break;
    case OnboardingStep::sources:
      // Without a source and without a chosen tile the title is "Skip for now"; either one alone
      // makes it "Next". A chosen tile keeps counting when the user leaves the step and returns.
      navigation.nextTitle = std::string(
          OnboardingCopy::sourceStepNavigationTitle(surface_.hasUserContentSource(), didSelectSourceAction_));
      break;
    case OnboardingStep::completion:
      navigation.nextTitle = std::string(kFinishTitle);
      break;
  }
  return navigation;
}

void OnboardingStepController::updateNavigation(OnboardingStep step) {
  // Kept so that a later change can alter one field and send the whole state again.
  navigation_ = navigationFor(step);
  surface_.applyNavigation(navigation_);
}

void OnboardingStepController::willLeaveStep(OnboardingStep step) {
  if (step == OnboardingStep::walkthrough) surface_.endWalkthroughExcerpt();
}

void OnboardingStepController::didEnterStep(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::sources:
      surface_.refreshUserSourceState();
      return;
    case OnboardingStep::walkthrough:
      // Runs on each entry, so Back from settings requests the excerpt again.
      if (onRequestDetachedWalkthroughExcerpt) onRequestDetachedWalkthroughExcerpt();
      return;
    case OnboardingStep::demo:
      surface_.beginDemoInstallIfNeeded();
      return;
    case OnboardingStep::welcome:
    case OnboardingStep::settings:
    case OnboardingStep::completion:
      return;
  }
}

// ---- Buttons --------------------------------------------------------------------------------------

void OnboardingStepController::backTapped() {
  // Welcome is the first step; the subtraction below would leave the range of steps.
  if (step_ == OnboardingStep::welcome) return;
  setStep(static_cast<OnboardingStep>(static_cast<int>(step_) - 1), true);
}

void OnboardingStepController::nextTapped() {
  switch (step_) {
    case OnboardingStep::settings: {
      // A second tap while the first apply is still writing must not start another.
      if (isApplyingSettings_) return;
      LogInfo("Onboarding settings apply targetSet=<current> currentSet=" + currentSetId(),
              LogCategory::startup);
      // navigationFor reads this flag, so Next stays disabled if the settings step is drawn again
      // before the apply ends.
      isApplyingSettings_ = true;
      navigation_.nextEnabled = false;
      surface_.applyNavigation(navigation_);
      if (services_.mainQueue == nullptr) return;
      platform::coSpawn(services_.mainQueue->executor(), runSettingsApply(weak_from_this()));
      return;
    }
    case OnboardingStep::completion:
      // Completion has no step after it, so it must return before the increment below.
      finishOnboarding(false);
      return;
    default:
      setStep(static_cast<OnboardingStep>(static_cast<int>(step_) + 1), true);
      return;
  }
}

asio::awaitable<void> OnboardingStepController::runSettingsApply(
    std::weak_ptr<OnboardingStepController> weak) {
  std::shared_ptr<OnboardingStepController> self = weak.lock();
  if (!self) co_return;
  auto applying = self->surface_.applySettingsSelections();
  // Released before the wait, so that a write still running doesn't keep a closed window's
  // controller alive; it is locked again afterwards.
  self.reset();
  const bool applied = co_await std::move(applying);
  self = weak.lock();
  if (!self) co_return;
  // A refused key gives false and leaves the user on settings. If the user went Back during the
  // write, the step differs and nothing moves them forward.
  if (applied && self->step_ == OnboardingStep::settings) self->setStep(OnboardingStep::sources, true);
  // Cleared before the update, which reads it; the update uses the step shown now, which may be
  // neither settings nor sources.
  self->isApplyingSettings_ = false;
  self->updateNavigation(self->step_);
}

void OnboardingStepController::quitTapped() {
  if (onQuitRequested) onQuitRequested();
}

// ---- The pages' reports ------------------------------------------------------------------------------

void OnboardingStepController::demoBusyStateChanged(bool busy) {
  // Reports that arrive on another step can be dropped, because entering demo asks isDemoBusy
  // afresh.
  if (step_ != OnboardingStep::demo || !hasPage_) return;
  navigation_.nextEnabled = !busy;
  surface_.applyNavigation(navigation_);
}

void OnboardingStepController::sourceActionSelected(SourceLaunchAction action) {
  // Set before the update, which reads it to change "Skip for now" to "Next".
  didSelectSourceAction_ = true;
  if (step_ == OnboardingStep::sources && hasPage_) updateNavigation(step_);
  performSourceLaunchAction(action, kSourcesTrigger);
}

void OnboardingStepController::userSourceAvailabilityChanged() {
  if (step_ == OnboardingStep::sources && hasPage_) updateNavigation(step_);
}

void OnboardingStepController::performSourceLaunchAction(SourceLaunchAction action,
                                                         std::string_view trigger) {
  startSourceLaunchAction(action, services_.sourcesCoordinator, services_.launchFlows, trigger);
  // Comes before the refresh: OnboardingAddSourcesPageModel settles at the start of a refresh
  // whether Safari's state is read.
  if (action == SourceLaunchAction::safari) surface_.enableSafariStatusRefresh();
  surface_.refreshUserSourceState();
}

// ---- The end ---------------------------------------------------------------------------------------

void OnboardingStepController::finishOnboarding(bool startFullTour) {
  // A second Finish while the first is under way would announce the end twice.
  if (isFinishing_) return;
  isFinishing_ = true;
  // Posted ahead of the queued block, so a running walkthrough is told to stop before a full tour
  // can be told to start.
  post(quorvelStopWalkthrough);
  if (services_.mainQueue == nullptr) return;
  services_.mainQueue->post([weak = weak_from_this(), startFullTour] {
    const std::shared_ptr<OnboardingStepController> self = weak.lock();
    if (!self) return;
    const std::string_view action = startFullTour ? "start_full_tour" : "finish_onboarding";
    LogInfo("Onboarding completion action=" + std::string(action) +
                "; keeping current set active (currentSet=" + self->currentSetId() + ").",
            LogCategory::startup);
    // Written before the notices, so an observer that reads the setting already finds it true.
    if (self->services_.defaults != nullptr) self->services_.defaults->setBool(kOnboardingCompletedKey, true);
    platform::NotificationCenter* center = self->services_.notificationCenter;
    // Captures the center and the flag but not the controller, since it may run after the
    // controller has gone.
    const auto announce = [center, startFullTour] {
      if (center == nullptr) return;
      center->post(quorvelOnboardingCompleted);
      if (startFullTour) center->post(quorvelStartWalkthrough);
    };
    if (self->isAttachedAsSheet && self->isAttachedAsSheet() && self->endSheet) {
      // Ending the sheet closes the window (and may end this controller): the notices follow on
      // the main queue once it has gone.
      platform::MainQueue* mainQueue = self->services_.mainQueue;
      // A copy, so the function being called survives even if ending the sheet clears or replaces
      // endSheet.
      std::function<void()> end = self->endSheet;
      end();
      mainQueue->post(announce);
    } else {
      announce();
    }
  });
}

void OnboardingStepController::handleSheetDidDismiss() {
  // Dismissal doesn't pass through setStep, so the excerpt that willLeaveStep would end has to be
  // ended here.
  if (step_ == OnboardingStep::walkthrough && hasPage_) surface_.endWalkthroughExcerpt();
}

void OnboardingStepController::advancePastWalkthroughStep(bool animated) {
  // The excerpt's end may be reported late; once the user has left the walkthrough, it must not
  // move them.
  if (step_ == OnboardingStep::walkthrough && hasPage_) setStep(OnboardingStep::settings, animated);
}

void OnboardingStepController::post(std::string_view name) {
  if (services_.notificationCenter != nullptr) services_.notificationCenter->post(name);
}

std::string OnboardingStepController::currentSetId() const {
  if (services_.defaults == nullptr) return {};
  // Trimmed, so an id made only of whitespace reads as empty in the log lines.
  return trimWhitespaceAndNewlines(SetManager::currentSetId(*services_.defaults));
}

}  // namespace quorvel
