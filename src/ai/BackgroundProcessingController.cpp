/*
 * Decides how hard AI work may run while the app is in the background or the machine sleeps, and
 * puts that into effect. Notifications and power events are passed to the main queue, where
 * handlers update the state and applyPolicy sets the governor's mode, holds or drops a process
 * activity token, and starts a pipeline kick or a helper kill. The state has no lock, so the
 * public methods insist on the main queue, and slow work goes to a detached executor with copies
 * of what it needs. Two governor modes are saved separately, one on entering the background and
 * one on going to sleep, so that each can be undone by itself. After a wake or a session change, a
 * delayed task reads the activation state again and reapplies the policy.
 */
#include "ai/BackgroundProcessingController.h"

#include <string>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "ai/AISubprocess.h"
#include "ai/RuntimeGovernor.h"
#include "core/models/AIOperationalMode.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/processing/PipelineKick.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

asio::awaitable<void> checkpointSharedDatabase() {
  auto checkpoint = SourcesDatabase::shared().checkpointWALForSleep();
  // An asio awaitable is move-only, so one held in a variable has to be moved into co_await.
  co_await std::move(checkpoint);
}

asio::awaitable<void> bootstrapSharedSets() {
  auto bootstrap = SetManager::shared().bootstrapIfNeeded();
  co_await std::move(bootstrap);
}

// An interrupted wait counts as finished; the caller decides by the cancellation state.
asio::awaitable<void> pause(platform::Clock& clock, std::chrono::nanoseconds duration) {
  try {
    auto wait = clock.sleep(duration);
    // The catch takes every std::system_error, not only a cancelled wait, so any such failure of
    // the clock simply shortens the pause.
    co_await std::move(wait);
  } catch (const std::system_error&) {
  }
}

}  // namespace

BackgroundProcessingController& BackgroundProcessingController::shared() {
  // The instance is created on first use and never deleted, so its destructor does not run at
  // exit, when other static objects may already be gone. It observes nothing until start() is
  // called.
  static auto* controller = new BackgroundProcessingController(Options{});
  return *controller;
}

// Only the base part of options is given up in the first initializer, so the members that Options
// adds can still be read below it. Reading mode_ needs services_.defaults, and members are
// initialized in declaration order, so services_ must stay declared before mode_. clearCaches has
// no fallback and may be empty.
BackgroundProcessingController::BackgroundProcessingController(Options options)
    : services_(std::move(static_cast<PipelineControlServices&>(options)).resolved()),
      governor_(options.governor != nullptr ? options.governor : &RuntimeGovernor::shared()),
      userActivity_(options.userActivity != nullptr ? options.userActivity
                                                    : &platform::UserActivity::shared()),
      powerEvents_(options.powerEvents != nullptr ? options.powerEvents
                                                  : &platform::SystemPowerEvents::shared()),
      processActivity_(options.processActivity != nullptr ? options.processActivity
                                                          : &platform::ProcessActivity::shared()),
      clearCaches_(std::move(options.clearCaches)),
      checkpoint_(options.checkpoint ? std::move(options.checkpoint)
                                     : std::function<asio::awaitable<void>()>(checkpointSharedDatabase)),
      bootstrapSets_(options.bootstrapSets ? std::move(options.bootstrapSets)
                                           : std::function<asio::awaitable<void>()>(bootstrapSharedSets)),
      mode_(BackgroundProcessingModeSettings::current(*services_.defaults)),
      liveness_(std::make_shared<BackgroundProcessingController*>(this)) {}

// Queued callbacks and the wake task hold liveness_ weakly and check the pointer inside it.
// Clearing that pointer first makes them do nothing even if one has already locked the shared_ptr.
// The readers run on the main queue without a lock, so destruction belongs there too.
BackgroundProcessingController::~BackgroundProcessingController() {
  *liveness_ = nullptr;
  notificationTokens_.clear();
  wakeReconcileTask_.cancel();
}

// Call it once: a second call would register every observer again and run each handler twice.
void BackgroundProcessingController::start() {
  assertOnMainQueue("start()");
  isAppActive_ = applicationIsActive();
  // If the app is inactive at this point, no background policy is applied. Reloads then hold back
  // as well, until the first activation or resign notification sets
  // hasObservedStableActivationState_.
  if (isAppActive_) {
    hasObservedStableActivationState_ = true;
    applyPolicy(true);
  }
  notificationTokens_.push_back(
      observe(platform::UserActivity::kDidBecomeActiveNotification,
              [](BackgroundProcessingController& self) { self.handleActiveChanged(true); }));
  notificationTokens_.push_back(
      observe(platform::UserActivity::kDidResignActiveNotification,
              [](BackgroundProcessingController& self) { self.handleActiveChanged(false); }));
  notificationTokens_.push_back(observe(
      quorvelSystemWillSleep, [](BackgroundProcessingController& self) { self.handleSystemWillSleep(); }));
  notificationTokens_.push_back(observe(
      quorvelSystemDidWake, [](BackgroundProcessingController& self) { self.handleSystemDidWake(); }));
  notificationTokens_.push_back(
      observePower(platform::SystemPowerEvent::willSleep,
                   [](BackgroundProcessingController& self) { self.handleSystemWillSleep(); }));
  notificationTokens_.push_back(
      observePower(platform::SystemPowerEvent::didWake,
                   [](BackgroundProcessingController& self) { self.handleSystemDidWake(); }));
  // Linux has no signal for the screens sleeping or waking; the session's lock and unlock stand in
  // for it too.
  notificationTokens_.push_back(
      observePower(platform::SystemPowerEvent::sessionDidResignActive,
                   [](BackgroundProcessingController& self) { self.handleWakeLikeSignal(); }));
  notificationTokens_.push_back(
      observePower(platform::SystemPowerEvent::sessionDidBecomeActive,
                   [](BackgroundProcessingController& self) { self.handleWakeLikeSignal(); }));
  // One handler serves both changes, because either can alter the effective background mode: a new
  // current Set through the stored mode, a new operational mode through the online exception.
  const auto reload = [](BackgroundProcessingController& self) {
    self.reloadCurrentSetModeAndReapplyPolicy();
  };
  notificationTokens_.push_back(observe(quorvelCurrentSetChanged, reload));
  notificationTokens_.push_back(observe(quorvelAIOperationalModeChanged, reload));

  // The Set bootstrap may settle another current Set than the one read at creation.
  auto afterBootstrap = [weak = std::weak_ptr(liveness_),
                         bootstrap = bootstrapSets_]() -> asio::awaitable<void> {
    auto sets = bootstrap();
    co_await std::move(sets);
    // The weak reference is locked only after the bootstrap has finished, so a controller
    // destroyed in the meantime is skipped. If the bootstrap throws, the reload does not happen.
    const Liveness alive = weak.lock();
    if (alive && *alive != nullptr) (*alive)->reloadCurrentSetModeAndReapplyPolicy();
  };
  services_.mainQueue->post([executor = services_.mainQueue->executor(), afterBootstrap = std::move(afterBootstrap)] {
    platform::coSpawn(executor, afterBootstrap);
  });
}

// While the app is active and no background policy is engaged, the new mode is only stored, and it
// takes effect at the next resign. In the background it applies at once. mode_ has to be set
// before applyPolicy, which reads it through effectiveBackgroundMode.
void BackgroundProcessingController::setMode(BackgroundProcessingMode mode) {
  assertOnMainQueue("setMode(_:)");
  if (mode == mode_) return;
  mode_ = mode;
  BackgroundProcessingModeSettings::setCurrent(mode, *services_.defaults);
  applyPolicy(isAppActive_);
}

// A sleep copies this function when it begins, so a replacement affects later sleeps only. It is
// run by a detached task, so it must not rely on being inside a main-queue job.
void BackgroundProcessingController::setCacheClearing(std::function<void()> clearCaches) {
  assertOnMainQueue("setCacheClearing(_:)");
  clearCaches_ = std::move(clearCaches);
}

// This reader and the three below it check the queue because the fields are plain members that
// main-queue jobs change.
BackgroundProcessingMode BackgroundProcessingController::mode() const {
  assertOnMainQueue("mode");
  return mode_;
}

bool BackgroundProcessingController::isAppActive() const {
  assertOnMainQueue("isAppActive");
  return isAppActive_;
}

bool BackgroundProcessingController::isSystemSleeping() const {
  assertOnMainQueue("systemSleeping");
  return systemSleeping_;
}

bool BackgroundProcessingController::isBackgroundPolicyEngaged() const {
  assertOnMainQueue("backgroundPolicyEngaged");
  return backgroundPolicyEngaged_;
}

// With mode_ at stop, an inactive app in online mode still gets full, so nothing is paused or
// killed; in mixed mode the same setting gives stop.
BackgroundProcessingMode BackgroundProcessingController::effectiveBackgroundMode(bool isActive) const {
  if (isActive) return mode_;
  // Online work costs this machine nothing worth holding back.
  if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::online) {
    return BackgroundProcessingMode::full;
  }
  return mode_;
}

void BackgroundProcessingController::handleActiveChanged(bool isActive) {
  assertOnMainQueue("handleActiveChanged(isActive:)");
  hasObservedStableActivationState_ = true;
  applyPolicy(isActive);
}

void BackgroundProcessingController::applyPolicy(bool isActive) {
  assertOnMainQueue("applyPolicy(isActive:)");
  // Recorded before the sleep check, so a change of activation during sleep is not lost. The
  // governor stays paused until the wake.
  isAppActive_ = isActive;
  if (systemSleeping_) return;
  if (isActive) {
    // Without an engaged background policy there is no saved mode to restore, and the governor
    // keeps whatever mode it has.
    if (!backgroundPolicyEngaged_) return;
    backgroundPolicyEngaged_ = false;
    endBackgroundActivity();
    governor_->setMode(foregroundModeBeforeBackground_);
    startKick();
    return;
  }
  // A repeated resign keeps the mode saved at the first one.
  if (!backgroundPolicyEngaged_) foregroundModeBeforeBackground_ = governor_->mode();
  backgroundPolicyEngaged_ = true;
  switch (effectiveBackgroundMode(isActive)) {
    case BackgroundProcessingMode::stop:
      endBackgroundActivity();
      governor_->setMode(ThrottleMode::paused);
      // The governor is already paused when the cancellation is posted, so listeners that react to
      // it find the paused mode.
      services_.notificationCenter->post(quorvelCancelAllWork);
      if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::mixed) {
        startKill(AISubprocessKillReason::backgroundStop);
      }
      return;
    case BackgroundProcessingMode::throttled:
      // The token is taken anew even if one is held, because its options depend on the mode: a
      // move from full to throttled has to drop the latency-critical flag.
      reassertBackgroundActivity();
      governor_->setMode(ThrottleMode::battery);
      startKick();
      return;
    case BackgroundProcessingMode::full:
      reassertBackgroundActivity();
      governor_->setMode(ThrottleMode::full);
      startKick();
      return;
  }
}

void BackgroundProcessingController::reloadCurrentSetModeAndReapplyPolicy() {
  assertOnMainQueue("reloadCurrentSetModeAndReapplyPolicy()");
  mode_ = BackgroundProcessingModeSettings::current(*services_.defaults);
  // The stored mode is always refreshed, but an inactive state that no notification has confirmed
  // does not engage the background policy.
  if (isAppActive_ || hasObservedStableActivationState_) applyPolicy(isAppActive_);
}

void BackgroundProcessingController::handleSystemWillSleep() {
  assertOnMainQueue("handleSystemWillSleep()");
  // The same sleep arrives from the platform layer and from the source coordinator.
  if (systemSleeping_) return;
  systemSleeping_ = true;
  wakeReconcileTask_.cancel();
  // Kept apart from foregroundModeBeforeBackground_. If the app was at full and sleeps in the
  // background at battery, the wake restores battery and a later activation restores full.
  governorModeBeforeSleep_ = governor_->mode();
  endBackgroundActivity();
  governor_->setMode(ThrottleMode::paused);
  services_.notificationCenter->post(quorvelCancelAllWork);
  if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::mixed) {
    startKill(AISubprocessKillReason::sleep);
  }
  // The caches are cleared before the checkpoint within one task, while the kill above is a task
  // of its own that neither waits for. The functions are copied in, so the task does not depend on
  // the controller.
  startDetached([clearCaches = clearCaches_, checkpoint = checkpoint_]() -> asio::awaitable<void> {
    if (clearCaches) clearCaches();
    auto written = checkpoint();
    co_await std::move(written);
  });
}

void BackgroundProcessingController::handleSystemDidWake() {
  assertOnMainQueue("handleSystemDidWake()");
  // This must come first, because handleWakeLikeSignal returns early while the flag is set.
  systemSleeping_ = false;
  if (governorModeBeforeSleep_) {
    const ThrottleMode saved = *governorModeBeforeSleep_;
    // Emptying the saved mode makes a repeated wake harmless to the governor: the second one
    // restores nothing and only restarts the reconcile task.
    governorModeBeforeSleep_.reset();
    governor_->setMode(saved);
  }
  handleWakeLikeSignal();
}

void BackgroundProcessingController::handleWakeLikeSignal() {
  assertOnMainQueue("handleWakeLikeSignal()");
  if (systemSleeping_) return;
  // In a burst of signals each new one cancels the task before it, so only the last can get as far
  // as the second phase.
  wakeReconcileTask_.cancel();
  wakeReconcileTask_ = platform::coSpawn(services_.mainQueue->executor(), reconcileAfterWake(liveness_, *services_.clock));
}

asio::awaitable<void> BackgroundProcessingController::reconcileAfterWake(
    std::weak_ptr<BackgroundProcessingController*> controller, platform::Clock& clock) {
  // By default asio throws from a co_await once the coroutine is cancelled. With that turned off,
  // a cancelled task still reaches the first phase and has to check the state itself later on.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // The first phase runs even when a newer signal cancelled this one: the state it settles is the
  // same either way, and the newer task settles it again.
  auto settle = pause(clock, kWakeSettleDelay);
  co_await std::move(settle);
  {
    // The lock is limited to this block, so no reference to the controller is carried across the
    // next wait, during which it may be destroyed.
    const Liveness alive = controller.lock();
    if (!alive || *alive == nullptr) co_return;
    BackgroundProcessingController& self = **alive;
    const bool active = self.applicationIsActive();
    if (!active && self.effectiveBackgroundMode(false) != BackgroundProcessingMode::stop) {
      self.reassertBackgroundActivity();
    }
    self.applyPolicy(active);
    // applyPolicy(true) returns without a kick when no background policy was engaged, so an app
    // that stayed in the foreground gets its kick here.
    if (self.applicationIsActive()) self.startKick();
  }
  auto reassert = pause(clock, kWakeReassertDelay);
  co_await std::move(reassert);
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  const Liveness alive = controller.lock();
  if (!alive || *alive == nullptr) co_return;
  BackgroundProcessingController& self = **alive;
  // Activation and mode are read again because both may have changed during the wait. This phase
  // renews only the activity token and leaves the governor alone.
  if (!self.applicationIsActive() && self.effectiveBackgroundMode(false) != BackgroundProcessingMode::stop) {
    self.reassertBackgroundActivity();
  }
}

void BackgroundProcessingController::beginBackgroundActivity() {
  std::uint64_t options = platform::ProcessActivity::kUserInitiatedAllowingIdleSystemSleep;
  // In applyPolicy, isAppActive_ is already updated at this point, so the flag follows the same
  // mode as the switch there. Online mode counts as full here as well.
  if (effectiveBackgroundMode(isAppActive_) == BackgroundProcessingMode::full) {
    options |= platform::ProcessActivity::kLatencyCritical;
  }
  activityToken_ = processActivity_->begin(options, std::string(kActivityReason));
}

// Does nothing without a token, so callers need not check whether an activity is running.
void BackgroundProcessingController::endBackgroundActivity() {
  if (!activityToken_) return;
  processActivity_->end(*activityToken_);
  activityToken_.reset();
}

void BackgroundProcessingController::reassertBackgroundActivity() {
  // The end has to come first: begin overwrites activityToken_, and the old token could then no
  // longer be ended.
  endBackgroundActivity();
  beginBackgroundActivity();
}

bool BackgroundProcessingController::applicationIsActive() const { return userActivity_->isActive(); }

// The coroutine never suspends; it only gives the plain kick function the form that startDetached
// takes. The function is copied, so a kick already queued outlives the controller.
void BackgroundProcessingController::startKick() {
  startDetached([kick = services_.kick]() -> asio::awaitable<void> {
    kick();
    co_return;
  });
}

// The caller does not wait for the kill, so the state change that asked for it completes before
// the helper is gone.
void BackgroundProcessingController::startKill(AISubprocessKillReason reason) {
  startDetached([kill = services_.kill, reason]() -> asio::awaitable<void> {
    auto stopped = kill(reason);
    co_await std::move(stopped);
  });
}

// Tasks started here are independent of each other, and no handle is kept, so the controller
// cannot cancel them.
void BackgroundProcessingController::startDetached(std::function<asio::awaitable<void>()> task) {
  // Posted rather than spawned here: a spawn onto an executor this thread already runs would begin
  // the task inside the caller's job, before the caller has finished its state change.
  asio::post(services_.detachedExecutor, [executor = services_.detachedExecutor, task = std::move(task)]() mutable {
    platform::coSpawn(executor, std::move(task));
  });
}

platform::NotificationCenter::Observation BackgroundProcessingController::observe(
    std::string_view name, std::function<void(BackgroundProcessingController&)> handler) {
  // The callback captures the weak reference and not this. The check runs inside the posted job,
  // so a notification that was queued before the controller's destruction is dropped when its turn
  // comes.
  auto deliver = [weak = std::weak_ptr(liveness_), mainQueue = services_.mainQueue,
                  handler = std::move(handler)](const platform::Notification&) {
    mainQueue->post([weak, handler] {
      const Liveness alive = weak.lock();
      if (alive && *alive != nullptr) handler(**alive);
    });
  };
  return services_.notificationCenter->addObserver(std::string(name), services_.mainQueue->executor(), std::move(deliver));
}

// Works as observe does, except that the callback takes no argument, because the event is fixed at
// registration.
platform::NotificationCenter::Observation BackgroundProcessingController::observePower(
    platform::SystemPowerEvent event, std::function<void(BackgroundProcessingController&)> handler) {
  auto deliver = [weak = std::weak_ptr(liveness_), mainQueue = services_.mainQueue, handler = std::move(handler)] {
    mainQueue->post([weak, handler] {
      const Liveness alive = weak.lock();
      if (alive && *alive != nullptr) handler(**alive);
    });
  };
  return powerEvents_->addObserver(event, services_.mainQueue->executor(), std::move(deliver));
}

// A call from the wrong queue is treated as a programming error and goes to fatalError, with a
// message such as "BackgroundProcessingController.start() ran off the main queue".
void BackgroundProcessingController::assertOnMainQueue(std::string_view operation) const {
  if (!services_.mainQueue->isCurrent()) {
    platform::fatalError("BackgroundProcessingController." + std::string(operation) +
                         " ran off the main queue");
  }
}

}  // namespace quorvel
