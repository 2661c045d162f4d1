// The onboarding's step controller without its widgets: the six steps in their fixed order, the
// header and the navigation row (Quit, Back, Next) of each, what entering and leaving a step
// starts, the settings step's apply before moving on, the add-sources tiles' flows and the end of
// onboarding. The onboarding window's content view draws what it says and hands it the pages' and
// buttons' events; the onboarding window controller sets its two requests. Main queue only; its
// tasks hold it weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/SourceLaunchAction.h"
#include "ui/SourceLaunchFlows.h"
#include "ui/onboarding/IntroAnimationView.h"

namespace quorvel {

class SourceLaunchFlows;
class SourcesCoordinating;
namespace platform {
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

enum class OnboardingStep {
  welcome = 0,
  demo = 1,
  walkthrough = 2,
  settings = 3,
  sources = 4,
  completion = 5
};

// Every step in order.
const std::vector<OnboardingStep>& allOnboardingSteps();
std::optional<OnboardingStep> onboardingStepFromRawValue(int rawValue);

struct OnboardingHeader {
  std::string title;
  std::string subtitle;
  bool showsHero = false;
  bool operator==(const OnboardingHeader&) const = default;
};

struct OnboardingNavigation {
  bool backVisible = false;
  bool backEnabled = false;
  std::string nextTitle;
  bool nextEnabled = true;
  bool operator==(const OnboardingNavigation&) const = default;
};

// What the step controller asks of the content view and its pages.
class OnboardingStepSurface {
 public:
  virtual ~OnboardingStepSurface() = default;
  // Puts the step's page in the page container in place of the shown one (fading it in when
  // animated).
  virtual void showPage(OnboardingStep step, bool animated) = 0;
  virtual void applyHeader(const OnboardingHeader& header) = 0;
  virtual void applyNavigation(const OnboardingNavigation& navigation) = 0;
  // The hero becomes fully transparent; it shows the image (the program's icon when none) and
  // fades in.
  virtual void hideHero() = 0;
  virtual void revealHero(const std::optional<IntroImage>& image) = 0;

  // ---- The pages ----
  virtual bool isDemoBusy() const = 0;
  virtual void beginDemoInstallIfNeeded() = 0;
  virtual void endWalkthroughExcerpt() = 0;
  // Stores the settings step's choices for the current Set; false when they were not stored.
  virtual asio::awaitable<bool> applySettingsSelections() = 0;
  virtual bool hasUserContentSource() const = 0;
  virtual void refreshUserSourceState() = 0;
  virtual void enableSafariStatusRefresh() = 0;
};

class OnboardingStepController final : public std::enable_shared_from_this<OnboardingStepController> {
 public:
  static constexpr std::string_view kOnboardingCompletedKey = "onboardingCompleted";
  static constexpr std::string_view kSourcesTrigger = "onboarding_sources";
  static constexpr std::string_view kChromeTriggerSuffix = kChromeLaunchTriggerSuffix;
  static constexpr std::string_view kBackTitle = "Back";
  static constexpr std::string_view kNextTitle = "Next";
  static constexpr std::string_view kFinishTitle = "Finish onboarding";
  static constexpr std::string_view kQuitTitle = "Quit tessaro";

  struct Services {
    platform::UserDefaults* defaults = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    // The folder and vault pickers; those two tiles do nothing without it.
    SourcesCoordinating* sourcesCoordinator = nullptr;
    // The Mail, Feedbin, Safari and Chromium flows; those tiles do nothing without them.
    SourceLaunchFlows* launchFlows = nullptr;
  };

  // The surface outlives the controller. Call loadView() once the surface can draw.
  static std::shared_ptr<OnboardingStepController> create(Services services, OnboardingStepSurface& surface);

  static OnboardingHeader header(OnboardingStep step);

  // Shows the welcome step.
  void loadView();

  OnboardingStep step() const { return step_; }
  bool isApplyingSettings() const { return isApplyingSettings_; }
  bool didSelectSourceAction() const { return didSelectSourceAction_; }
  const OnboardingNavigation& navigation() const { return navigation_; }

  void setStep(OnboardingStep step, bool animated);
  OnboardingNavigation navigationFor(OnboardingStep step) const;

  // ---- Buttons ----
  void backTapped();
  void nextTapped();
  void quitTapped();

  // ---- The pages' reports ----
  void demoBusyStateChanged(bool busy);
  // A launcher tile was chosen on the add-sources page.
  void sourceActionSelected(SourceLaunchAction action);
  void userSourceAvailabilityChanged();

  void performSourceLaunchAction(SourceLaunchAction action, std::string_view trigger);
  void finishOnboarding(bool startFullTour);

  // ---- For the onboarding window controller ----
  void prepareForIntroOverlay() { surface_.hideHero(); }
  void revealHero(const std::optional<IntroImage>& image) { surface_.revealHero(image); }
  void handleSheetDidDismiss();
  void advancePastWalkthroughStep(bool animated);

  std::function<void()> onRequestDetachedWalkthroughExcerpt;
  std::function<void()> onQuitRequested;
  // Whether the onboarding window hangs as a sheet now, and ending that sheet; set by the window
  // controller (no sheet when unset).
  std::function<bool()> isAttachedAsSheet;
  std::function<void()> endSheet;

 private:
  OnboardingStepController(Services services, OnboardingStepSurface& surface)
      : services_(services), surface_(surface) {}
  void updateHeader(OnboardingStep step);
  void updateNavigation(OnboardingStep step);
  void willLeaveStep(OnboardingStep step);
  void didEnterStep(OnboardingStep step);
  void post(std::string_view name);
  std::string currentSetId() const;
  static asio::awaitable<void> runSettingsApply(std::weak_ptr<OnboardingStepController> weak);

  Services services_;
  OnboardingStepSurface& surface_;
  OnboardingStep step_ = OnboardingStep::welcome;
  bool hasPage_ = false;
  bool isApplyingSettings_ = false;
  bool didSelectSourceAction_ = false;
  bool isFinishing_ = false;
  OnboardingNavigation navigation_;
};

}  // namespace quorvel
