/*
 * Drives one onboarding window through showing, detaching for the walkthrough excerpt, resuming,
 * dismissing and quitting, with its state kept in a few flags. Taking the sheet away is split in
 * two: a method sets a flag and calls endSheet(), and handleSheetDidEnd() reads the flags to
 * decide what that end meant. The excerpt runs from startDetachedWalkthroughExcerpt() through a
 * posted notification to a resume coroutine, which restores the Main Set and hangs the sheet
 * again. closed() tells the owner once; the presenter then lets the controller go from the main
 * queue, because the call still runs inside it.
 */
#include "ui/onboarding/OnboardingWindowController.h"

#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "ui/onboarding/OnboardingStepController.h"

namespace quorvel {

std::shared_ptr<OnboardingWindowController> OnboardingWindowController::create(
    Services services, std::unique_ptr<OnboardingWindowSurface> window) {
  std::shared_ptr<OnboardingWindowController> controller(
      new OnboardingWindowController(std::move(services), std::move(window)));
  // Wiring is kept out of the constructor because weak_from_this() yields an empty pointer until a
  // shared_ptr owns the object; wired there, the callbacks would do nothing.
  controller->wire();
  return controller;
}

OnboardingWindowController::OnboardingWindowController(Services services,
                                                       std::unique_ptr<OnboardingWindowSurface> window)
    : services_(std::move(services)), window_(std::move(window)) {}

void OnboardingWindowController::wire() {
  // This controller owns the window that is handed these callbacks, so a strong pointer in them
  // could form a cycle and keep both alive.
  const std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  if (window_) {
    OnboardingStepController& steps = window_->stepController();
    steps.onRequestDetachedWalkthroughExcerpt = [weak] {
      if (auto self = weak.lock()) self->startDetachedWalkthroughExcerpt();
    };
    steps.onQuitRequested = [weak] {
      if (auto self = weak.lock()) self->requestQuit();
    };
    steps.isAttachedAsSheet = [weak] {
      auto self = weak.lock();
      return self && self->window_ && self->window_->isAttachedAsSheet();
    };
    steps.endSheet = [weak] {
      if (auto self = weak.lock(); self && self->window_) self->window_->endSheet();
    };
    window_->setSheetDidEnd([weak] {
      if (auto self = weak.lock()) self->handleSheetDidEnd();
    });
  }
  // The excerpt's end arrives as a notification on the main queue's executor. Without either
  // service that end goes unheard.
  if (services_.notificationCenter != nullptr && services_.mainQueue != nullptr) {
    excerptFinishedObserver_ = services_.notificationCenter->addObserver(
        std::string(quorvelOnboardingWalkthroughExcerptFinished), services_.mainQueue->executor(),
        [weak](const platform::Notification&) {
          if (auto self = weak.lock()) self->handleDetachedWalkthroughExcerptDidFinish();
        });
  }
}

// By now the weak pointers can no longer be locked, so the callbacks wired above find no
// controller and the cleanup is done directly. The sheet-end handler is cleared before the window
// closes.
OnboardingWindowController::~OnboardingWindowController() {
  hideDetachedExcerptHint(false);
  tearDownDetachedExcerptCancellationMonitors();
  excerptFinishedObserver_.reset();
  if (introOverlayController_) {
    std::unique_ptr<OnboardingIntroOverlay> overlay = std::move(introOverlayController_);
    overlay->stop();
  }
  if (window_) {
    window_->setSheetDidEnd(nullptr);
    window_->close();
  }
}

// A forced replay wins over the stored flag: with onboarding completed, forceReplay still gives
// true. This decides about the intro alone; presentAsSheet() does not ask it.
bool OnboardingWindowController::shouldPresentIntro(const platform::UserDefaults& defaults,
                                                    bool forceReplay) {
  return forceReplay || !defaults.boolean(kOnboardingCompletedKey);
}

// ---- Presenting -----------------------------------------------------------------------------------

void OnboardingWindowController::presentIntroOverlayIfNeeded(bool forceReplay) {
  if (services_.defaults == nullptr || !shouldPresentIntro(*services_.defaults, forceReplay)) return;
  if (!window_) return;
  const std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  OnboardingIntroOverlay::Callbacks callbacks;
  callbacks.onPrepareTarget = [weak] {
    if (auto self = weak.lock(); self && self->window_)
      self->window_->stepController().prepareForIntroOverlay();
  };
  callbacks.onRevealTargetWithImage = [weak](std::optional<IntroImage> image) {
    if (auto self = weak.lock(); self && self->window_) self->window_->stepController().revealHero(image);
  };
  // The overlay reports its end from inside its stop(): it is let go from the main queue.
  callbacks.onFinished = [weak] {
    auto self = weak.lock();
    // stopIntroOverlay() empties the member before it calls stop(), so a report from that call
    // ends here and the overlay is not handed over twice.
    if (!self || !self->introOverlayController_) return;
    std::shared_ptr<OnboardingIntroOverlay> finished(std::move(self->introOverlayController_));
    if (self->services_.mainQueue != nullptr) self->services_.mainQueue->post([finished] {});
  };
  // Stored before start(), so that an end reported from within start() finds the overlay in the
  // member and can let it go.
  introOverlayController_ = window_->makeIntroOverlay(std::move(callbacks));
  if (introOverlayController_) introOverlayController_->start();
}

void OnboardingWindowController::presentAsSheet() {
  if (window_) window_->beginSheet();
}

// The order of the tests matters: a pending quit wins over a detach for the excerpt, and an end
// with neither flag set closes onboarding for good. dismiss() also calls this directly when no
// sheet is attached.
void OnboardingWindowController::handleSheetDidEnd() {
  if (quitPending_) {
    completeQuitAfterSheetEnded();
    return;
  }
  if (detachingSheetForWalkthroughExcerpt_) {
    // Cleared before the excerpt starts, so that the next sheet end counts as a dismissal.
    detachingSheetForWalkthroughExcerpt_ = false;
    beginDetachedWalkthroughExcerptRun();
    return;
  }
  if (window_) window_->stepController().handleSheetDidDismiss();
  stopIntroOverlay();
  hideDetachedExcerptHint(false);
  tearDownDetachedExcerptCancellationMonitors();
  closed();
  if (window_) window_->close();
}

void OnboardingWindowController::dismiss() {
  if (!window_ || hasClosed_) return;
  // An attached sheet closes in two steps, the rest following when its end is reported. Without
  // one there is no end to wait for, so the closing path runs at once.
  if (window_->isAttachedAsSheet()) {
    window_->endSheet();
  } else {
    handleSheetDidEnd();
  }
}

void OnboardingWindowController::closed() {
  if (hasClosed_) return;
  hasClosed_ = true;
  if (onClosed) {
    // Moved out and cleared first: the handler may make the owner let go, and it must not be
    // destroyed or called again while it runs. hasClosed_ is already set, so a nested call returns
    // early.
    std::function<void()> handler = std::move(onClosed);
    onClosed = nullptr;
    handler();
  }
}

void OnboardingWindowController::stopIntroOverlay() {
  if (!introOverlayController_) return;
  // stop() reports the end, which lets the overlay go: keep it alive through the call.
  std::shared_ptr<OnboardingIntroOverlay> overlay(std::move(introOverlayController_));
  overlay->stop();
  // The posted task keeps a reference, so the overlay is destroyed after the current call has
  // unwound and not inside its own stop().
  if (services_.mainQueue != nullptr) services_.mainQueue->post([overlay] {});
}

// ---- Quitting ----------------------------------------------------------------------------------------

void OnboardingWindowController::requestQuit() {
  if (quitPending_) return;
  // Set before the sheet ends, so that handleSheetDidEnd() takes the quit branch and not the
  // ordinary closing one.
  quitPending_ = true;
  stopTransientStateForQuit();
  if (window_ && window_->isAttachedAsSheet()) {
    window_->endSheet();
    return;
  }
  completeQuitAfterSheetEnded();
}

void OnboardingWindowController::stopTransientStateForQuit() {
  // The flags go first: a finish notice set off by the stop request below then finds no running
  // excerpt and spawns no resume.
  detachingSheetForWalkthroughExcerpt_ = false;
  detachedWalkthroughExcerptRunning_ = false;
  detachedWalkthroughExcerptResuming_ = false;
  post(quorvelStopWalkthrough);
  if (window_) window_->stepController().handleSheetDidDismiss();
  stopIntroOverlay();
  hideDetachedExcerptHint(false);
  tearDownDetachedExcerptCancellationMonitors();
}

// Quitting writes nothing: onboarding shows again at the next start.
void OnboardingWindowController::completeQuitAfterSheetEnded() {
  // What is needed after closed() is copied out first, since the owner's handler lets go of this
  // controller there. The window must still live through close(); the presenter's release() allows
  // for that by dropping its reference later, from the main queue.
  std::function<void()> terminate = services_.terminate;
  OnboardingWindowSurface* window = window_.get();
  closed();
  if (window != nullptr) window->close();
  if (terminate) terminate();
}

// ---- The walkthrough excerpt ---------------------------------------------------------------------

void OnboardingWindowController::startDetachedWalkthroughExcerpt() {
  // The flag stays set until the resume coroutine starts, so a second request in that time is
  // ignored too.
  if (detachedWalkthroughExcerptRunning_ || !window_) return;
  detachedWalkthroughExcerptRunning_ = true;
  detachedWalkthroughExcerptResuming_ = false;
  installDetachedExcerptCancellationMonitors();
  post(quorvelStopWalkthrough);
  if (window_->hasSheetHost() && window_->isAttachedAsSheet()) {
    // The excerpt has to wait until the sheet is gone. The flag is set before endSheet(), and
    // handleSheetDidEnd() starts the run from it.
    detachingSheetForWalkthroughExcerpt_ = true;
    window_->endSheet();
    return;
  }
  beginDetachedWalkthroughExcerptRun();
}

void OnboardingWindowController::beginDetachedWalkthroughExcerptRun() {
  // A cancellation while the sheet was leaving may already have cleared the flag through the
  // resume coroutine; nothing must start then.
  if (!detachedWalkthroughExcerptRunning_) return;
  showDetachedExcerptHint();
  post(quorvelStartOnboardingWalkthroughExcerpt);
}

void OnboardingWindowController::showDetachedExcerptHint() {
  // An earlier hint goes together with its timer, so that the old timer cannot hide the new hint
  // too soon.
  hideDetachedExcerptHint(false);
  if (!window_ || !window_->showExcerptHint()) return;
  hasHint_ = true;
  // Without a clock or a main queue the hint has no timer and stays until another path hides it.
  if (services_.clock == nullptr || services_.mainQueue == nullptr) return;
  detachedExcerptHintRemoval_ = services_.clock->makeTimer(services_.mainQueue->executor());
  detachedExcerptHintRemoval_->expiresAfter(kHintDisplayTime);
  detachedExcerptHintRemoval_->asyncWait([weak = weak_from_this()](std::error_code error) {
    // A cancelled wait reports an error; the hint is then already being handled by whoever
    // cancelled it.
    if (error) return;
    if (auto self = weak.lock()) self->hideDetachedExcerptHint(true);
  });
}

void OnboardingWindowController::hideDetachedExcerptHint(bool animated) {
  if (detachedExcerptHintRemoval_) {
    std::unique_ptr<platform::Timer> removal = std::move(detachedExcerptHintRemoval_);
    removal->cancel();
  }
  // The window is asked to hide just a hint it did show, so the cleanup paths can call this
  // freely.
  if (!hasHint_) return;
  hasHint_ = false;
  if (window_) window_->hideExcerptHint(animated);
}

void OnboardingWindowController::installDetachedExcerptCancellationMonitors() {
  if (monitorsInstalled_ || !window_) return;
  monitorsInstalled_ = true;
  const std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  OnboardingExcerptMonitorHandlers handlers;
  handlers.mouseDown = [weak] {
    if (auto self = weak.lock(); self && self->detachedWalkthroughExcerptRunning_)
      self->cancelDetachedWalkthroughExcerptAndResume();
  };
  // True swallows the key, so Escape keeps its usual effect when no excerpt runs. A second press
  // before the resume coroutine starts is swallowed as well, but requests nothing new.
  handlers.escapePressed = [weak] {
    auto self = weak.lock();
    if (!self || !self->detachedWalkthroughExcerptRunning_) return false;
    self->cancelDetachedWalkthroughExcerptAndResume();
    return true;
  };
  window_->installExcerptMonitors(std::move(handlers));
}

void OnboardingWindowController::tearDownDetachedExcerptCancellationMonitors() {
  if (!monitorsInstalled_) return;
  monitorsInstalled_ = false;
  if (window_) window_->removeExcerptMonitors();
}

void OnboardingWindowController::cancelDetachedWalkthroughExcerptAndResume() {
  LogInfo(
      "Onboarding walkthrough cut short (a click, Escape or another program active); resuming onboarding.",
      LogCategory::startup);
  requestDetachedWalkthroughExcerptResume();
}

void OnboardingWindowController::requestDetachedWalkthroughExcerptResume() {
  // A click, Escape and the finish notice can all arrive for one excerpt: the first sets the
  // resuming flag, the others return here. It is set before the stop request is posted, so a
  // finish notice following from that request starts no second coroutine.
  if (!detachedWalkthroughExcerptRunning_ || detachedWalkthroughExcerptResuming_) return;
  detachedWalkthroughExcerptResuming_ = true;
  post(quorvelStopWalkthrough);
  if (services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(),
                    resumeOnboardingAfterDetachedWalkthroughExcerpt(weak_from_this()));
}

asio::awaitable<void> OnboardingWindowController::resumeOnboardingAfterDetachedWalkthroughExcerpt(
    std::weak_ptr<OnboardingWindowController> weak) {
  std::shared_ptr<OnboardingWindowController> self = weak.lock();
  if (!self) co_return;
  if (!self->detachedWalkthroughExcerptRunning_ || !self->detachedWalkthroughExcerptResuming_) co_return;
  // Both cleared before the first suspension: a click or the finish notice while the Set manager
  // answers finds no running excerpt.
  self->detachedWalkthroughExcerptRunning_ = false;
  self->detachedWalkthroughExcerptResuming_ = false;
  self->hideDetachedExcerptHint(false);
  self->tearDownDetachedExcerptCancellationMonitors();

  SetManager* manager = self->services_.setManager;
  std::string mainSetId;
  if (manager != nullptr) {
    // No strong reference is held across the wait, so a controller closed meanwhile can be
    // destroyed; the lock afterwards finds that out. manager is a plain pointer and has to outlive
    // the wait.
    self.reset();
    auto listing = manager->listSets();
    const std::vector<SetManager::DataSet> sets = co_await std::move(listing);
    self = weak.lock();
    if (!self) co_return;
    for (const SetManager::DataSet& set : sets) {
      // The name is compared trimmed but case-sensitively: "Main" with spaces around it matches,
      // "main" does not. The first match in the listing wins.
      if (trimWhitespaceAndNewlines(set.name) == kMainSetName) {
        mainSetId = set.id;
        break;
      }
    }
  }
  if (!mainSetId.empty()) {
    if (self->currentSetId() != mainSetId) {
      LogInfo(
          "Onboarding excerpt finished; restoring Main set id=" + mainSetId + " before resuming onboarding.",
          LogCategory::startup);
      self.reset();
      auto switching = manager->switchToSet(mainSetId);
      co_await std::move(switching);
      self = weak.lock();
      if (!self) co_return;
      LogInfo("Onboarding excerpt restore result target=" + mainSetId +
                  " currentSetAfter=" + self->currentSetId(),
              LogCategory::startup);
    }
  } else {
    // Reached without a Set manager too. Onboarding resumes all the same.
    LogWarning("Onboarding excerpt could not resolve Main set id; leaving current set unchanged (" +
                   self->currentSetId() + ").",
               LogCategory::startup);
  }

  // A quit or a dismissal may have come during the waits above; showing the window again would
  // bring back an onboarding that has ended.
  if (!self->window_ || self->quitPending_ || self->hasClosed_) co_return;
  // The step changes before the window returns, so it comes back past the walkthrough. Without any
  // window to hang on, it is shown on its own.
  self->window_->stepController().advancePastWalkthroughStep(false);
  if (!self->window_->beginSheetOnAnyHost()) self->window_->orderFrontFreeStanding();
}

void OnboardingWindowController::post(std::string_view name) {
  if (services_.notificationCenter != nullptr) services_.notificationCenter->post(name);
}

std::string OnboardingWindowController::currentSetId() const {
  if (services_.defaults == nullptr) return {};
  return SetManager::currentSetId(*services_.defaults);
}

// ---- The presenter ------------------------------------------------------------------------------------

OnboardingWindowPresenter::~OnboardingWindowPresenter() {
  // Dropped first, so that a closing callback still around finds no presenter. The local pointer
  // below keeps the controller alive through dismiss().
  liveness_.reset();
  if (active_) {
    std::shared_ptr<OnboardingWindowController> controller = std::move(active_);
    controller->onClosed = nullptr;
    controller->dismiss();
  }
}

void OnboardingWindowPresenter::present(const MakeController& make, bool forceIntroReplay) {
  // Replacing the active controller would destroy a shown window's owner: the shown onboarding
  // closes first, as a dismissal would.
  dismissIfPresented();
  std::shared_ptr<OnboardingWindowController> controller = make ? make() : nullptr;
  if (!controller) return;
  active_ = controller;
  // raw serves as an identity and is not dereferenced: a late report from an earlier controller
  // does not match active_ and leaves the newer one in place.
  controller->onClosed = [weak = std::weak_ptr<OnboardingWindowPresenter*>(liveness_),
                          raw = controller.get()] {
    if (auto live = weak.lock()) (*live)->release(raw);
  };
  controller->presentIntroOverlayIfNeeded(forceIntroReplay);
  controller->presentAsSheet();
}

void OnboardingWindowPresenter::dismissIfPresented() {
  if (!active_) return;
  // The copy keeps the controller alive while its closing path empties active_ through release().
  const std::shared_ptr<OnboardingWindowController> controller = active_;
  controller->dismiss();
  // A controller without a window, or one whose sheet end is still to come, is let go anyway.
  release(controller.get());
}

// The controller calls this from inside its own closing path: it is destroyed on the main queue.
void OnboardingWindowPresenter::release(const OnboardingWindowController* controller) {
  // Also the way out when dismiss() has already released the controller and dismissIfPresented()
  // calls this a second time.
  if (!active_ || active_.get() != controller) return;
  std::shared_ptr<OnboardingWindowController> released = std::move(active_);
  mainQueue_.post([released] {});
}

}  // namespace quorvel
