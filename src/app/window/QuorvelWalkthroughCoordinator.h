// The guided walkthrough of the main window: a manual tour of all seventeen steps that the user
// moves through with the card's buttons, or the onboarding's short excerpt of six steps that
// advances by itself every three seconds. Each step is a tip of the tip engine under an id that
// carries the run's token, so no earlier run can hide a step; an ordered group decides which step
// is current and the coordinator shows its card at the step's anchor, or passes over a step whose
// control is not on screen, so no run ever stalls. It sees the window only
// through the content controller and the panes' anchors. One per main window; main queue only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/window/MainWindowPanes.h"
#include "app/window/TipEngine.h"
#include "app/window/WalkthroughCardView.h"
#include "database/ItemNotifications.h"

namespace quorvel {

class MainWindowContentController;
namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class Timer;
}  // namespace platform

// ---- The steps ------------------------------------------------------------------------------------

// The step of a raw value; nothing outside 1 to 17.
std::optional<QuorvelWalkthroughStep> walkthroughStepFromRawValue(int rawValue);
// The step's case name ("statusOpenRouter").
std::string_view toString(QuorvelWalkthroughStep step);
// All seventeen steps in raw-value order: the manual tour.
const std::vector<QuorvelWalkthroughStep>& allWalkthroughSteps();
// sources, searchField, chatWithAll, sidebarSummary, sidebarChat, statusOpenRouter.
const std::vector<QuorvelWalkthroughStep>& onboardingExcerptSteps();
const std::vector<QuorvelWalkthroughStep>& walkthroughSteps(WalkthroughMode mode);

// The step tip's id is this prefix followed directly by the run token.
std::string_view walkthroughTipIdPrefix(QuorvelWalkthroughStep step);
std::string_view walkthroughTitle(QuorvelWalkthroughStep step);
// Three paragraphs joined by one empty line.
std::string walkthroughMessage(QuorvelWalkthroughStep step);
// "More info", "Next", "Done" (or "More info", "Done"); none in the excerpt style.
std::vector<TipAction> quorvelWalkthroughMoreInfoNextDoneActions(WalkthroughStyle actionStyle);
std::vector<TipAction> quorvelWalkthroughMoreInfoDoneActions(WalkthroughStyle actionStyle);
// The step's tip for the run: shown only while isRunning is true; statusCost has no "Next".
Tip walkthroughTip(QuorvelWalkthroughStep step, std::string_view runToken, WalkthroughStyle actionStyle,
                   const TipParameter& isRunning);

// ---- The coordinator ------------------------------------------------------------------------------

class QuorvelWalkthroughCoordinator final : public WalkthroughCoordinating {
 public:
  static constexpr std::string_view quorvelOnboardingWalkthroughExcerptFinished =
      quorvel::quorvelOnboardingWalkthroughExcerptFinished;
  static constexpr std::string_view kMoreInfoAction = "moreInfo";
  static constexpr std::string_view kNextAction = "next";
  static constexpr std::string_view kDoneAction = "done";
  // How long an excerpt card stays before the next one.
  static constexpr std::chrono::seconds kAutoAdvanceDelay{3};

  struct Options {
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    TipEngine* tipEngine = nullptr;                              // the shared engine when null
    ExternalLinkOpener* linkOpener = nullptr;                    // the shared opener when null
    // Makes the cards; without it no card is ever shown and a run stays at its first step.
    WalkthroughCardFactory makeCard;
  };

  // The panes outlive the coordinator.
  QuorvelWalkthroughCoordinator(MainWindowToolbar& toolbar, MainWindowStatusBar& statusBar, Options options);
  ~QuorvelWalkthroughCoordinator() override;
  QuorvelWalkthroughCoordinator(const QuorvelWalkthroughCoordinator&) = delete;
  QuorvelWalkthroughCoordinator& operator=(const QuorvelWalkthroughCoordinator&) = delete;

  // The window's content (the detail sidebar and its visibility), held weakly: the main window
  // controller makes it after the coordinator exists. Until then the sidebar is left alone and the
  // sidebar steps have no anchor.
  void setContentController(std::weak_ptr<MainWindowContentController> contentController);

  // ---- WalkthroughCoordinating ----
  // True exactly while a run is active.
  bool isRunning() const override { return isRunning_.value(); }
  // Ends the run as "Done" does.
  void finishFromKeyboard() override { finish(); }
  bool advanceFromKeyboard() override;
  // Begins a run at the mode's first step under a new token, ending any run in progress first
  // (without invalidating its tip).
  void start(WalkthroughMode mode) override;
  // Ends the run silently: no tip is invalidated and no notice is posted.
  void stop() override;

  // The card was closed by anything but the coordinator: the run ends without invalidating a tip
  // and without a notice.
  void popoverDidClose();

  WalkthroughMode runMode() const { return runMode_; }
  const std::vector<QuorvelWalkthroughStep>& activeSteps() const { return activeSteps_; }
  const std::optional<std::string>& currentRunToken() const { return currentRunToken_; }
  // The tip last presented, anchored or not.
  const std::optional<Tip>& currentTip() const { return currentTip_; }
  // The looks of the buttons and of the card: the excerpt's during an excerpt run.
  WalkthroughStyle actionStyle() const { return actionStyle_; }
  WalkthroughStyle visualStyle() const { return visualStyle_; }
  // The display rule's parameter of every walkthrough tip.
  TipParameter& isRunningParameter() { return isRunning_; }

  // The step's "More info" page on the documentation site.
  static ExternalLink moreInfoLink(QuorvelWalkthroughStep step);
  // "walkthrough_" followed by the snake-case form of the step's case name.
  static std::string walkthroughTrigger(QuorvelWalkthroughStep step);
  // "unknown" for an empty name; otherwise each upper-case character becomes an underscore (left
  // out at the start) and its lower-case form.
  static std::string snakeCase(std::string_view name);

 private:
  using Liveness = std::shared_ptr<QuorvelWalkthroughCoordinator*>;

  void present(const Tip& tip);
  // The step's card cannot be shown: on to the next step, or the end after the last.
  void passOver(const Tip& tip);
  void prepareUI(QuorvelWalkthroughStep step);
  std::optional<WalkthroughAnchor> anchor(QuorvelWalkthroughStep step) const;
  void handleTipAction(const std::string& identifier);
  void advance();
  void finish();
  void closePopover();
  void cancelAutoAdvance();
  void scheduleAutoAdvanceIfNeeded(const Tip& tip);
  void autoAdvanceFired(QuorvelWalkthroughStep step);
  std::optional<QuorvelWalkthroughStep> stepOf(const Tip& tip) const;
  void resetRunState();

  MainWindowToolbar& toolbar_;
  MainWindowStatusBar& statusBar_;
  std::weak_ptr<MainWindowContentController> contentController_;
  platform::NotificationCenter& center_;
  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;
  TipEngine& tipEngine_;
  ExternalLinkOpener* linkOpener_;
  WalkthroughCardFactory makeCard_;

  TipParameter isRunning_;
  std::unique_ptr<TipGroup> tipGroup_;
  TipGroup::Observation tipGroupObservation_;
  std::unique_ptr<WalkthroughCardView> popover_;
  std::optional<std::string> lastPresentedTipID_;
  std::optional<Tip> currentTip_;
  std::optional<std::string> currentRunToken_;
  WalkthroughMode runMode_ = WalkthroughMode::manual;
  std::vector<QuorvelWalkthroughStep> activeSteps_;
  // The run's steps by tip id, to know which step a delivered tip stands for.
  std::vector<std::pair<std::string, QuorvelWalkthroughStep>> stepsByTipId_;
  std::unique_ptr<platform::Timer> autoAdvanceTimer_;
  WalkthroughStyle actionStyle_ = WalkthroughStyle::standard;
  WalkthroughStyle visualStyle_ = WalkthroughStyle::standard;
  Liveness liveness_;
};

}  // namespace quorvel
