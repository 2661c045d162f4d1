// The onboarding window's controller without its widgets: it shows the onboarding as a sheet on
// the main window with the intro overlay over it, takes the sheet away while the walkthrough
// excerpt plays over the real window (with a hint, and a click, Escape or the excerpt's end
// bringing it back at the settings step with the Main Set current again), and ends onboarding or
// the whole program. OnboardingWindowPresenter holds the one controller whose onboarding shows.
// Main queue only; tasks, timers and the window's callbacks hold the controller weakly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/NotificationCenter.h"
#include "ui/onboarding/IntroAnimationView.h"

namespace quorvel {

class OnboardingStepController;
class SetManager;
namespace platform {
class Clock;
class MainQueue;
class Timer;
class UserDefaults;
}  // namespace platform

// The intro overlay as the window controller runs it.
class OnboardingIntroOverlay {
 public:
  struct Callbacks {
    std::function<void()> onPrepareTarget;
    std::function<void(std::optional<IntroImage>)> onRevealTargetWithImage;
    std::function<void()> onFinished;
  };
  virtual ~OnboardingIntroOverlay() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// What the excerpt's cancellation watchers report while installed.
struct OnboardingExcerptMonitorHandlers {
  // A mouse button went down in the program (the click still acts), or the program lost the
  // activation (the user clicked elsewhere).
  std::function<void()> mouseDown;
  // Escape was pressed; true swallows the key.
  std::function<bool()> escapePressed;
};

// The onboarding window and what it hangs on, as the window controller drives them.
class OnboardingWindowSurface {
 public:
  virtual ~OnboardingWindowSurface() = default;
  virtual OnboardingStepController& stepController() = 0;
  // Called whenever the sheet ended (not when the window is closed).
  virtual void setSheetDidEnd(std::function<void()> handler) = 0;
  virtual bool isAttachedAsSheet() const = 0;
  // The window the sheet hangs on, else the parent window, exists.
  virtual bool hasSheetHost() const = 0;
  // Hangs the window as a sheet on the parent window; false without one.
  virtual bool beginSheet() = 0;
  // The same on the parent window, else the program's main window, else its key window; false
  // when there is none (the parent becomes the host found).
  virtual bool beginSheetOnAnyHost() = 0;
  virtual void orderFrontFreeStanding() = 0;
  // Takes the sheet away; the sheet-end handler follows.
  virtual void endSheet() = 0;
  // Closes the window without reporting a sheet end.
  virtual void close() = 0;
  // The floating hint over the host window: false when there is no window to put it on.
  virtual bool showExcerptHint() = 0;
  virtual void hideExcerptHint(bool animated) = 0;
  virtual void installExcerptMonitors(OnboardingExcerptMonitorHandlers handlers) = 0;
  virtual void removeExcerptMonitors() = 0;
  // The intro overlay over the parent window, landing on the hero; nothing without the windows.
  virtual std::unique_ptr<OnboardingIntroOverlay> makeIntroOverlay(
      OnboardingIntroOverlay::Callbacks callbacks) = 0;
};

class OnboardingWindowController final : public std::enable_shared_from_this<OnboardingWindowController> {
 public:
  static constexpr std::string_view kOnboardingCompletedKey = "onboardingCompleted";
  static constexpr std::string_view kMainSetName = "Main";
  // How long the hint shows while the excerpt plays.
  static constexpr std::chrono::seconds kHintDisplayTime{2};

  struct Services {
    platform::UserDefaults* defaults = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    platform::Clock* clock = nullptr;
    SetManager* setManager = nullptr;
    // The program's quit path.
    std::function<void()> terminate;
  };

  // window may be null (no window: presenting, the intro and the excerpt do nothing).
  static std::shared_ptr<OnboardingWindowController> create(Services services,
                                                            std::unique_ptr<OnboardingWindowSurface> window);
  ~OnboardingWindowController();

  static bool shouldPresentIntro(const platform::UserDefaults& defaults, bool forceReplay);

  void presentIntroOverlayIfNeeded(bool forceReplay);
  void presentAsSheet();
  void handleSheetDidEnd();
  // Closes a shown onboarding through its own closing path.
  void dismiss();

  void requestQuit();
  void startDetachedWalkthroughExcerpt();
  void handleDetachedWalkthroughExcerptDidFinish() { requestDetachedWalkthroughExcerptResume(); }
  void cancelDetachedWalkthroughExcerptAndResume();

  // Called once on every closing path (finishing, dismissing, quitting): the owner lets go.
  std::function<void()> onClosed;

  OnboardingWindowSurface* window() const { return window_.get(); }
  bool hasIntroOverlay() const { return introOverlayController_ != nullptr; }
  bool isDetachingSheetForWalkthroughExcerpt() const { return detachingSheetForWalkthroughExcerpt_; }
  bool isDetachedWalkthroughExcerptRunning() const { return detachedWalkthroughExcerptRunning_; }
  bool isDetachedWalkthroughExcerptResuming() const { return detachedWalkthroughExcerptResuming_; }
  bool isQuitPending() const { return quitPending_; }
  bool areExcerptMonitorsInstalled() const { return monitorsInstalled_; }

 private:
  OnboardingWindowController(Services services, std::unique_ptr<OnboardingWindowSurface> window);
  void wire();
  void stopTransientStateForQuit();
  void completeQuitAfterSheetEnded();
  void beginDetachedWalkthroughExcerptRun();
  void showDetachedExcerptHint();
  void hideDetachedExcerptHint(bool animated);
  void installDetachedExcerptCancellationMonitors();
  void tearDownDetachedExcerptCancellationMonitors();
  void requestDetachedWalkthroughExcerptResume();
  static asio::awaitable<void> resumeOnboardingAfterDetachedWalkthroughExcerpt(
      std::weak_ptr<OnboardingWindowController> weak);
  void stopIntroOverlay();
  void closed();
  void post(std::string_view name);
  std::string currentSetId() const;

  Services services_;
  std::unique_ptr<OnboardingWindowSurface> window_;
  std::unique_ptr<OnboardingIntroOverlay> introOverlayController_;
  bool detachingSheetForWalkthroughExcerpt_ = false;
  bool detachedWalkthroughExcerptRunning_ = false;
  bool detachedWalkthroughExcerptResuming_ = false;
  bool monitorsInstalled_ = false;
  bool hasHint_ = false;
  std::unique_ptr<platform::Timer> detachedExcerptHintRemoval_;
  std::optional<platform::NotificationCenter::Observation> excerptFinishedObserver_;
  bool quitPending_ = false;
  bool hasClosed_ = false;
};

// Holds the controller whose onboarding shows (at most one) and makes a new one for each
// presentation. Main queue only.
class OnboardingWindowPresenter {
 public:
  using MakeController = std::function<std::shared_ptr<OnboardingWindowController>()>;

  explicit OnboardingWindowPresenter(platform::MainQueue& mainQueue) : mainQueue_(mainQueue) {}
  // Dismisses a shown onboarding first.
  ~OnboardingWindowPresenter();

  // A shown onboarding is first closed through its own closing path; then a new controller is
  // made, becomes the active one, starts the intro when it should and hangs its window as a sheet.
  void present(const MakeController& make, bool forceIntroReplay);
  void dismissIfPresented();
  OnboardingWindowController* activeController() const { return active_.get(); }

 private:
  void release(const OnboardingWindowController* controller);

  platform::MainQueue& mainQueue_;
  std::shared_ptr<OnboardingWindowController> active_;
  // Lets the controllers' closing callbacks find out whether this presenter still exists.
  std::shared_ptr<OnboardingWindowPresenter*> liveness_ = std::make_shared<OnboardingWindowPresenter*>(this);
};

}  // namespace quorvel
