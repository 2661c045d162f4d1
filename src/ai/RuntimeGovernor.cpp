/*
 * Decides how much AI work may run at once, from a throttle mode and a temporary clamp that drops
 * all limits to zero while the user scrolls. Scroll notices arrive as main-queue jobs: a start
 * sets the clamp at once, an end releases it only after a quiet period has passed and no other
 * scroll is reported. Mode and clamp changes are announced to observers first, while the stopping
 * or restarting of work is posted to run afterwards. The state has no lock and relies on being
 * used on the main queue only.
 */
#include "ai/RuntimeGovernor.h"

#include <string>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "ai/AISubprocess.h"
#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "database/processing/PipelineKick.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kPauseOnLine = "Pause toggled ON";
constexpr std::string_view kPauseKillDoneLine = "Killed embedding subprocess on pause";
constexpr std::string_view kPauseOffLinePrefix = "Pause toggled OFF \u2192 mode=";
constexpr std::string_view kPauseOffLineSuffix = " | Clamp OFF (pause)";
constexpr std::string_view kScrollStartIgnoredLine = "ACTION_1: Scroll start ignored - already scrolling";
constexpr std::string_view kScrollStartLine = "ACTION_1: Scroll START detected";
constexpr std::string_view kScrollEndLine = "ACTION_1: Scroll END signal received, starting debounce";
constexpr std::string_view kScrollEndCancelledLine = "ACTION_1: Scroll end debounce cancelled";
constexpr std::string_view kScrollEndStillClampingLine =
    "ACTION_1: Scroll end debounce fired but clamp still active; keeping clamp ON";
constexpr std::string_view kScrollEndConfirmedLine = "ACTION_1: Scroll END confirmed - releasing clamp";
constexpr std::string_view kClampOnLine = "Clamp ON (scroll/processing end)";
constexpr std::string_view kClampKillDoneLine = "ACTION_1: Killed AI subprocess for instant GPU release";
constexpr std::string_view kOnlineClampLine =
    "Online clamp: pausing scheduling without cancelling in-flight work";
constexpr std::string_view kClampOffLine = "Clamp OFF (scroll ended) \u2192 restarting work";

// Everything is taken by value because the coroutine runs after its caller has returned; a
// reference would dangle. The line is logged only once the kill has finished, and not at all if it
// throws.
asio::awaitable<void> killAndLog(std::function<asio::awaitable<void>(AISubprocessKillReason)> kill,
                                 AISubprocessKillReason reason, LogManager* logger, std::string afterwards) {
  co_await kill(reason);
  logger->info(afterwards, LogCategory::governor);
}

// Wraps the plain callback as a coroutine so that startDetached can take it like a kill. Nothing
// runs until the coroutine is started.
asio::awaitable<void> kickDetached(std::function<void()> kick) {
  kick();
  co_return;
}

}  // namespace

// Allocated once and never deleted, so the destructor does not run at program exit, when the
// queues and services it uses may already be gone.
RuntimeGovernor& RuntimeGovernor::shared() {
  static RuntimeGovernor* governor = new RuntimeGovernor(Options{});
  return *governor;
}

// The observations come last because observeScrolling reads both services_ and liveness_. Without
// a clamping query the governor assumes no other scroll is open.
RuntimeGovernor::RuntimeGovernor(Options options)
    : services_(std::move(static_cast<PipelineControlServices&>(options)).resolved()),
      logger_(options.logger != nullptr ? options.logger : &LogManager::shared()),
      isScrollClamping_(options.isScrollClamping ? std::move(options.isScrollClamping)
                                                 : [] { return false; }),
      liveness_(std::make_shared<RuntimeGovernor*>(this)),
      scrollBeganObservation_(observeScrolling(quorvelScrollingBegan, &RuntimeGovernor::handleScrollStart)),
      scrollEndedObservation_(observeScrolling(quorvelScrollingEnded, &RuntimeGovernor::handleScrollEnd)) {}

// The shared pointer is cleared first, so a posted job or a waiting confirmation that still holds
// it finds null and leaves the governor alone.
RuntimeGovernor::~RuntimeGovernor() {
  *liveness_ = nullptr;
  scrollBeganObservation_.reset();
  scrollEndedObservation_.reset();
  scrollDebounceTask_.cancel();
}

platform::NotificationCenter::Observation RuntimeGovernor::observeScrolling(
    std::string_view name, void (RuntimeGovernor::*handler)()) {
  // Each notice is handled in a main-queue job of its own, reaching the governor only while it lives.
  auto deliver = [weak = std::weak_ptr(liveness_), mainQueue = services_.mainQueue,
                  handler](const platform::Notification&) {
    // The liveness check belongs inside the posted job, not in the delivery, because the governor
    // can be destroyed between the two.
    mainQueue->post([weak, handler] {
      const Liveness alive = weak.lock();
      if (alive && *alive != nullptr) ((*alive)->*handler)();
    });
  };
  return services_.notificationCenter->addObserver(std::string(name), services_.mainQueue->executor(), std::move(deliver));
}

ThrottleMode RuntimeGovernor::mode() const {
  assertOnMainQueue("mode");
  return mode_;
}

bool RuntimeGovernor::clampActive() const {
  assertOnMainQueue("clampActive");
  return clampActive_;
}

// The clamp outranks everything, then a pause or the mixed mode uses the table row. Otherwise the
// user's concurrency setting fills the first two lanes and only the OCR limit comes from the
// table.
LaneLimits RuntimeGovernor::currentLimits() const {
  assertOnMainQueue("currentLimits()");
  if (clampActive_) return {0, 0, 0};
  const LaneLimits row = ThrottleLevels::limits(mode_);
  // A pause takes the table row in online mode too, so the concurrency setting has no say while
  // paused.
  if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::mixed ||
      mode_ == ThrottleMode::paused) {
    return row;
  }
  std::int64_t concurrency = services_.defaults->integer(kOnlineConcurrencyKey);
  if (concurrency <= 0) concurrency = kDefaultOnlineConcurrency;
  // The bound is applied before the value is narrowed to int. Narrowed first, a stored 4294967297
  // would become 1 and pass as valid.
  if (concurrency > kMaximumOnlineConcurrency) concurrency = kMaximumOnlineConcurrency;
  const int online = static_cast<int>(concurrency);
  return {online, online, row.ocr};
}

// Unlike togglePause, this neither stops nor restarts work. Setting the paused mode keeps the
// remembered one, so a later togglePause returns to the mode that was active before.
void RuntimeGovernor::setMode(ThrottleMode mode) {
  assertOnMainQueue("setMode(_:)");
  mode_ = mode;
  if (mode != ThrottleMode::paused) lastNonPausedMode_ = mode;
  notifyChanged();
}

void RuntimeGovernor::togglePause() {
  assertOnMainQueue("togglePause()");
  if (mode_ != ThrottleMode::paused) {
    lastNonPausedMode_ = mode_;
    mode_ = ThrottleMode::paused;
    info(kPauseOnLine);
    startKill(AISubprocessKillReason::pause, kPauseKillDoneLine);
  } else {
    mode_ = lastNonPausedMode_;
    // Resuming lifts the clamp even during a scroll. isScrolling_ stays as it is, so repeated
    // start notices of that scroll do not set the clamp again.
    clampActive_ = false;
    info(std::string(kPauseOffLinePrefix) + std::string(toString(mode_)) + std::string(kPauseOffLineSuffix));
    startKick();
  }
  notifyChanged();
}

void RuntimeGovernor::addObserver(const std::shared_ptr<RuntimeGovernorObserver>& observer) {
  assertOnMainQueue("addObserver(_:)");
  observers_.add(observer);
}

// An empty function is replaced, because confirmScrollEnd calls the query without a check and
// calling an empty std::function throws.
void RuntimeGovernor::setScrollClampingQuery(std::function<bool()> isScrollClamping) {
  assertOnMainQueue("setScrollClampingQuery(_:)");
  isScrollClamping_ = isScrollClamping ? std::move(isScrollClamping) : [] { return false; };
}

// Goes through togglePause, so switching to online while paused also lifts the clamp and restarts
// work. A switch to mixed leaves a pause in place.
void RuntimeGovernor::operationalModeDidChange(AIOperationalMode mode) {
  assertOnMainQueue("operationalModeDidChange(_:)");
  if (mode == AIOperationalMode::online && mode_ == ThrottleMode::paused) togglePause();
}

void RuntimeGovernor::handleScrollStart() {
  assertOnMainQueue("handleScrollStart()");
  // Cancelling comes before the isScrolling_ check. In a sequence of start, end, start within the
  // debounce time, the second start stops the pending release and then returns early, so the clamp
  // holds without a gap.
  scrollDebounceTask_.cancel();
  scrollDebounceTask_ = {};
  if (isScrolling_) {
    log(kScrollStartIgnoredLine);
    return;
  }
  info(kScrollStartLine);
  isScrolling_ = true;
  if (!clampActive_) setClamp(true);
}

void RuntimeGovernor::handleScrollEnd() {
  assertOnMainQueue("handleScrollEnd()");
  scrollDebounceTask_.cancel();
  info(kScrollEndLine);
  // Each end notice restarts the wait. The task gets only a weak handle to the governor, but it
  // holds the clock by reference, so the clock must outlive the wait.
  scrollDebounceTask_ = platform::coSpawn(services_.mainQueue->executor(), confirmScrollEnd(liveness_, *services_.clock));
}

asio::awaitable<void> RuntimeGovernor::confirmScrollEnd(std::weak_ptr<RuntimeGovernor*> governor,
                                                        platform::Clock& clock) {
  // Cancellation is read once the wait is over rather than thrown from it.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  try {
    co_await clock.sleep(kScrollEndDebounce);
  } catch (const std::system_error&) {
    // An interrupted wait goes on like a finished one; the cancellation check below decides.
  }
  const Liveness alive = governor.lock();
  // This must come before any use of the governor, even for logging. Nothing below suspends, so
  // the governor cannot be destroyed by another main-queue job halfway through.
  if (!alive || *alive == nullptr) co_return;
  RuntimeGovernor& self = **alive;
  // Also catches a cancellation that arrives after the wait has ended but before this code
  // resumes.
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    // The handle may already name a newer confirmation, so it is left as it is.
    self.log(kScrollEndCancelledLine);
    co_return;
  }
  if (self.isScrollClamping_()) {
    // Another scroll lease is still open: the clamp holds until its own end is confirmed.
    self.log(kScrollEndStillClampingLine);
    self.scrollDebounceTask_ = {};
    co_return;
  }
  self.info(kScrollEndConfirmedLine);
  // Cleared before the clamp is released, because setClamp calls observers and a new scroll must
  // be able to clamp again.
  self.isScrolling_ = false;
  self.setClamp(false);
  self.scrollDebounceTask_ = {};
}

void RuntimeGovernor::setClamp(bool on) {
  if (on) {
    if (rampTimer_) rampTimer_->cancel();
    rampTimer_.reset();
    // Set before anything is posted, so whoever asks for the limits in response already gets
    // zeros.
    clampActive_ = true;
    info(kClampOnLine);
    if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::mixed) {
      // The local helper holds the GPU the scrolling timeline needs: stop its work at once.
      services_.notificationCenter->post(quorvelCancelAllWork);
      startKill(AISubprocessKillReason::scrollClamp, kClampKillDoneLine);
    } else {
      // Online requests in flight cost the interface nothing; only new admissions stop (limits 0).
      info(kOnlineClampLine);
    }
    notifyChanged();
    return;
  }
  clampActive_ = false;
  info(kClampOffLine);
  // Observers hear that the limits are open before the kick runs, since startKick only posts it.
  notifyChanged();
  startKick();
}

void RuntimeGovernor::notifyChanged() {
  services_.notificationCenter->post(quorvelRuntimeGovernorChanged);
  for (const std::shared_ptr<RuntimeGovernorObserver>& observer : observers_.snapshot()) {
    // Mode and clamp are read anew for each observer, so a change made inside one callback is what
    // the next one receives.
    observer->runtimeGovernor(*this, mode_, clampActive_);
  }
}

void RuntimeGovernor::startKill(AISubprocessKillReason reason, std::string_view afterwards) {
  startDetached(killAndLog(services_.kill, reason, logger_, std::string(afterwards)));
}

void RuntimeGovernor::startKick() { startDetached(kickDetached(services_.kick)); }

// The job captures the executor and the task but not the governor, so it may run after the
// governor is gone.
void RuntimeGovernor::startDetached(asio::awaitable<void> task) {
  // Posted rather than spawned here: a spawn onto an executor this thread already runs would begin
  // the task inside the caller's job, before the caller has notified anyone.
  asio::post(services_.detachedExecutor, [executor = services_.detachedExecutor, task = std::move(task)]() mutable {
    platform::coSpawn(executor, std::move(task));
  });
}

void RuntimeGovernor::info(std::string_view message) const { logger_->info(message, LogCategory::governor); }

void RuntimeGovernor::log(std::string_view message) const { logger_->log(message, LogCategory::governor); }

// An ordinary check, not an assert, so it also applies in release builds.
void RuntimeGovernor::assertOnMainQueue(std::string_view operation) const {
  if (!services_.mainQueue->isCurrent()) {
    platform::fatalError("RuntimeGovernor." + std::string(operation) + " ran off the main queue");
  }
}

}  // namespace quorvel
