/*
 * Admits or refuses local AI work and carries out kills, with all mutable state confined to one
 * serial queue. Public operations hop onto that queue, where the mode is read first, then the lane
 * limits, the start-up gate and the memory size, and the first refusal is thrown to the caller. A
 * kill gathers what was under way into an incident, fails whatever waits on it, clears the helper
 * state and then wakes callers that joined the kill. A failure can also be remembered against a
 * gate revision, so that a later start under that revision is refused with it.
 */
#include "ai/AISubprocess.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ai/HardwareCapabilities.h"
#include "ai/LocalAIHealthMonitor.h"
#include "ai/RuntimeGovernor.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kEmbedClampedLine = "embed skipped: clamped (limits=0)";
constexpr std::string_view kChatClampedLine = "chat skipped: clamped (limits=0)";
constexpr std::string_view kKillCompletedPrefix = "ACTION_1: NUCLEAR GPU KILL completed in ";

}  // namespace

std::string_view rawValue(AISubprocess::LifecycleEvent::Kind kind) {
  switch (kind) {
    case AISubprocess::LifecycleEvent::Kind::requestSucceeded:
      return "requestSucceeded";
    case AISubprocess::LifecycleEvent::Kind::unexpectedTermination:
      return "unexpectedTermination";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "requestSucceeded";
}

AISubprocess& AISubprocess::shared() {
  static AISubprocess* subprocess = new AISubprocess(Options{});
  return *subprocess;
}

// Dependencies are held as plain pointers, so whatever is passed in must outlive this object. The
// queue is the one part it owns.
AISubprocess::AISubprocess(Options options)
    : startupGate_(options.startupGate != nullptr ? options.startupGate
                                                  : &LocalAIStartupGateDependencies::productionStore()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      governor_(options.governor != nullptr ? options.governor : &RuntimeGovernor::shared()),
      healthMonitor_(options.healthMonitor != nullptr ? options.healthMonitor
                                                      : &LocalAIHealthMonitor::shared()),
      defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      logger_(options.logger != nullptr ? options.logger : &LogManager::shared()),
      physicalMemoryBytes_(options.physicalMemoryBytes
                               ? std::move(options.physicalMemoryBytes)
                               : std::function<std::uint64_t()>(HardwareCapabilities::physicalMemoryBytes)),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())) {}

AISubprocess::~AISubprocess() = default;

// ---- Requests -------------------------------------------------------------------------------------

asio::awaitable<std::vector<float>> AISubprocess::embed(std::string /*text*/) {
  // admitRequest ends in a throw on each path, so the empty vector below only completes the
  // coroutine.
  co_await platform::awaitOn(queue_->executor(), admitRequest(RequestType::embed));
  co_return std::vector<float>{};
}

asio::awaitable<std::string> AISubprocess::chat(std::string /*prompt*/, std::string /*context*/,
                                                std::vector<std::string> /*history*/, int /*maxTokens*/,
                                                std::optional<std::string> /*grammarPath*/) {
  co_await platform::awaitOn(queue_->executor(), admitRequest(RequestType::chat));
  co_return std::string();
}

asio::awaitable<void> AISubprocess::admitRequest(RequestType type) {
  assertOnQueue(type == RequestType::embed ? "embed(text:)"
                                           : "chat(prompt:context:history:maxTokens:grammarPath:)");
  if (currentMode() == AIOperationalMode::online) {
    throw AISubprocessError::operationFailed(std::string(kOnlineModeDisabledText));
  }
  auto readLimits = [governor = governor_] { return governor->currentLimits(); };
  // The governor is read on the main queue, and this coroutine is suspended meanwhile. Other work
  // can run on the subprocess queue in that gap, which is why the start check reads the mode
  // again.
  const LaneLimits limits = co_await platform::runOn(mainQueue_->executor(), std::move(readLimits));
  const int laneLimit = type == RequestType::embed ? limits.embeddings : limits.llm;
  // The two lanes are judged apart: with embeddings at 0 and llm at 1, an embed is clamped while a
  // chat goes on to the start check.
  if (laneLimit <= 0) {
    logger_->log(type == RequestType::embed ? kEmbedClampedLine : kChatClampedLine, LogCategory::helper);
    throw AISubprocessError::clamped();
  }
  ensureStartedForRequest();
  // The start check passes only in online mode, which the Set reached after the first check. No
  // helper ever runs to take the request, so it fails as online requests do.
  throw AISubprocessError::operationFailed(std::string(kOnlineModeDisabledText));
}

asio::awaitable<void> AISubprocess::ensureStarted() {
  auto onQueue = [this] {
    assertOnQueue("ensureStarted()");
    ensureStartedForRequest();
  };
  co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

// Returns the gate's revision in online mode and throws on each mixed-mode path. The gate comes
// before the memory check, so a machine with too little memory still gets restartDeferred while
// the gate is backing off.
std::uint64_t AISubprocess::ensureStartedForRequest() {
  const bool mixed = currentMode() == AIOperationalMode::mixed;
  reconcileTrackedDeadProcessIfNeeded(mixed);
  if (!mixed) return startupGate_->snapshot().revision;
  // Called for its refusals; the snapshot is dropped. No expected revision is passed, so the
  // revision comparison does not apply here.
  allowedStartupGateSnapshot(std::nullopt, clock_->wallNow());
  const std::uint64_t memory = physicalMemoryBytes_();
  if (!HardwareCapabilities::supportsLocalAI(memory)) {
    throw AISubprocessError::hardwareUnavailable(
        HardwareCapabilities::localAIUnavailableReason(memory).value_or(
            std::string(HardwareCapabilities::kUnavailableFallbackReason)));
  }
  throw AISubprocessError::helperUnavailable(std::string(kRetiredText));
}

// Refuses in a fixed order: the gate's own decision, then a revision mismatch, then a remembered
// failure. One snapshot serves all three, so they judge the same revision.
LocalAIStartupGateSnapshot AISubprocess::allowedStartupGateSnapshot(
    std::optional<std::uint64_t> expectedRevision, std::chrono::system_clock::time_point now) {
  const LocalAIStartupGateSnapshot snapshot = startupGate_->snapshot();
  const LocalAIStartupDecision decision = snapshot.effectiveDecision(now);
  switch (decision.kind) {
    case LocalAIStartupDecision::Kind::backingOff:
      throw AISubprocessError::restartDeferred(decision.until);
    case LocalAIStartupDecision::Kind::terminalPaused:
      throw AISubprocessError::restartTerminalPaused(decision.detail);
    case LocalAIStartupDecision::Kind::allowed:
      break;
  }
  // A caller that expected revision 4 and finds 5 decided on outdated gate state. It is deferred
  // until now, which adds no waiting time.
  if (expectedRevision && *expectedRevision != snapshot.revision)
    throw AISubprocessError::restartDeferred(now);
  if (failureAwaitingOwnerPublication_) {
    // A failure recorded at revision 7 is dropped once the gate shows another revision, and the
    // start may proceed. While the gate stays at 7 the record is kept, so repeated attempts get
    // the same incident.
    if (failureAwaitingOwnerPublication_->second != snapshot.revision) {
      failureAwaitingOwnerPublication_.reset();
      return snapshot;
    }
    throw AISubprocessError::processKilledForIncident(failureAwaitingOwnerPublication_->first);
  }
  return snapshot;
}

void AISubprocess::reconcileTrackedDeadProcessIfNeeded(bool /*forceCallerOwnership*/) {
  // Only a helper that was started and has since exited needs its termination handled; none is
  // ever started.
}

// ---- Readiness ------------------------------------------------------------------------------------

asio::awaitable<bool> AISubprocess::isReadyForWork() {
  auto onQueue = [this] {
    assertOnQueue("isReadyForWork()");
    // Answered before any helper state is read, since online mode needs no local helper.
    if (currentMode() == AIOperationalMode::online) return true;
    return process_ && process_->isRunning && modelLoaded_ && !isStarting_ && !killInProgress_;
  };
  co_return co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

asio::awaitable<std::optional<AISubprocess::LivenessContractSnapshot>>
AISubprocess::activeLivenessContract() {
  auto onQueue = [this]() -> std::optional<LivenessContractSnapshot> {
    assertOnQueue("activeLivenessContract()");
    // A start-up takes precedence over pending requests, even if one of their deadlines is
    // earlier.
    if ((isStarting_ || startupTask_) && startupDeadlineUptime_) {
      return LivenessContractSnapshot{"startup", *startupDeadlineUptime_};
    }
    if (!pendingRequestDeadlines_.empty()) {
      // The map is ordered by request id, not by deadline, so all entries are compared to find the
      // earliest.
      auto earliest = pendingRequestDeadlines_.begin()->second;
      for (const auto& [id, deadline] : pendingRequestDeadlines_) earliest = std::min(earliest, deadline);
      return LivenessContractSnapshot{"request", earliest};
    }
    return std::nullopt;
  };
  co_return co_await platform::runOn(queue_->executor(), std::move(onQueue));
}

// ---- Kills ----------------------------------------------------------------------------------------

asio::awaitable<AISubprocess::KillOutcome> AISubprocess::killProcess(KillReason reason) {
  return performKill(reason, true, std::nullopt);
}

asio::awaitable<AISubprocess::KillOutcome> AISubprocess::performKill(
    KillReason reason, bool respectOperationalMode, std::optional<FailureIncident> incidentOverride) {
  return platform::awaitOn(queue_->executor(),
                           performKillOnQueue(reason, respectOperationalMode, std::move(incidentOverride)));
}

// Must run on the subprocess queue. The steps are ordered: the incident is built from the helper
// state before that state is cleared, and the in-progress mark is lifted before joined callers are
// resumed.
asio::awaitable<AISubprocess::KillOutcome> AISubprocess::performKillOnQueue(
    KillReason reason, bool respectOperationalMode, std::optional<FailureIncident> incidentOverride) {
  assertOnQueue("performKill(reason:respectOperationalMode:incidentOverride:)");
  reconcileTrackedDeadProcessIfNeeded(false);
  // With respectOperationalMode false the kill goes ahead in online mode too.
  if (respectOperationalMode && currentMode() == AIOperationalMode::online)
    co_return KillOutcome::onlineSkipped();

  if (killInProgress_) {
    // Copied before the wait, because the running kill resets the field before it resumes this
    // caller. The caller gets that kill's reason, not the one it passed.
    const KillReason joined = killInProgressReason_.value_or(KillReason::other);
    co_await waitForKillCompletion();
    co_return KillOutcome::joinedExistingKill(joined);
  }

  // From here to the end nothing suspends, so no other kill can find this one in progress.
  killInProgress_ = true;
  killInProgressReason_ = reason;
  const std::chrono::system_clock::time_point started = clock_->wallNow();

  // Taken now because process_ is reset further down, while the incident and the outcome still
  // need the id.
  std::optional<std::int32_t> processID;
  if (process_ && process_->isRunning) processID = process_->processID;

  std::optional<FailureIncident> incident = std::move(incidentOverride);
  // An idle helper with nothing starting or pending yields no incident, so the error then carries
  // the reason alone. An incident handed in by the caller is used as it is and is not recorded for
  // later starts.
  if (!incident && ((process_ && process_->isRunning) || startupTask_ || !pendingRequests_.empty())) {
    // The sequence is raised before use, so the first incident made here gets 1. A kill without an
    // incident of its own leaves it unchanged.
    incident = FailureIncident{++lifecycleEventSequence_, startupTaskGeneration_, processID, reason};
    recordFailureAwaitingOwnerPublication(*incident);
  }
  const AISubprocessError error = incident ? AISubprocessError::processKilledForIncident(*incident)
                                           : AISubprocessError::processKilledWithReason(reason);
  killInProgressIncident_ = incident;
  if (incident) lastHelperFailureIncident_ = incident;

  // Everything that waits on the helper learns why it went away.
  std::map<int, std::function<void(std::exception_ptr)>> waiting;
  // Emptied before anyone is resumed, so a callback that touches pendingRequests_ cannot disturb
  // this loop.
  waiting.swap(pendingRequests_);
  for (auto& [id, resume] : waiting) resume(std::make_exception_ptr(error));
  if (startupTask_) {
    // Stored before the cancel, so the error is already filed under its generation when the task
    // is cancelled.
    startupCancellationErrors_.insert_or_assign(startupTaskGeneration_, error);
    startupTask_->cancel();
  }
  startupTask_.reset();
  startupTaskGateRevision_.reset();
  startupDeadlineUptime_.reset();
  for (auto& [id, timeout] : pendingTimeouts_) timeout.cancel();
  pendingTimeouts_.clear();
  pendingRequestDeadlines_.clear();
  process_.reset();
  helperProcessGroupID_.reset();
  isStarting_ = false;
  modelLoaded_ = false;

  // Spawned rather than awaited, as a suspension here would let another kill find this one half
  // done. The task holds the monitor by reference, so the monitor must outlive it.
  platform::coSpawn(queue_->executor(), reportKillReason(*healthMonitor_, reason));

  const double elapsedMilliseconds =
      std::chrono::duration<double, std::milli>(clock_->wallNow() - started).count();
  logger_->info(std::string(kKillCompletedPrefix) + fixedDecimalText(elapsedMilliseconds, 1) +
                    "ms [reason=" + std::string(rawValue(reason)) + "]",
                LogCategory::helper);

  killInProgress_ = false;
  killInProgressReason_.reset();
  killInProgressIncident_.reset();
  // Comes after the marks are cleared, so a resumed caller that kills again starts a fresh kill
  // instead of joining a finished one.
  resumeKillCompletionWaiters();

  // An incident alone is not enough: one raised only by pending requests has no process id and
  // still answers noTrackedHelper.
  if (!incident || !incident->processID) co_return KillOutcome::noTrackedHelper();
  co_return KillOutcome::ownedKill(*incident);
}

asio::awaitable<void> AISubprocess::waitForKillCompletion() {
  // Parks the caller by storing its completion handler until the kill ends. The test of
  // killInProgress_ and this registration both run on the queue, so the kill cannot finish in
  // between and leave the caller waiting.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        // The handler can only be moved, whereas std::function needs a copyable target, so it is
        // shared through a pointer.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        killCompletionWaiters_.push_back([waiting] {
          // Fetched in its own statement because the handler is moved in the next call, whose
          // arguments have no fixed evaluation order. Posting also keeps the waiter from running
          // inside the loop that resumes it.
          const auto executor = asio::get_associated_executor(*waiting);
          asio::post(executor, std::move(*waiting));
        });
      },
      asio::use_awaitable);
}

void AISubprocess::resumeKillCompletionWaiters() {
  std::vector<std::function<void()>> waiters;
  // Each waiter is resumed once; one registered from now on lands in the emptied list and belongs
  // to a later kill.
  waiters.swap(killCompletionWaiters_);
  for (const std::function<void()>& resume : waiters) resume();
}

asio::awaitable<void> AISubprocess::reportKillReason(LocalAIHealthMonitor& monitor, KillReason reason) {
  const std::optional<AISubprocessKillHealthEvent> event = healthEvent(reason);
  // Some reasons have no health event, and for those nothing is reported.
  if (!event) co_return;
  std::string message(event->message);
  std::optional<std::string> details;
  if (event->details) details.emplace(*event->details);
  co_await monitor.report(event->kind, std::move(message), std::move(details));
}

// Remembers a failure that allowedStartupGateSnapshot will throw at later starts. Intentional
// kills are left out, as is a watchdog kill that had no process.
void AISubprocess::recordFailureAwaitingOwnerPublication(const FailureIncident& incident) {
  if (isIntentional(incident.reason)) return;
  if (incident.reason == KillReason::watchdog && !incident.processID) return;
  const LocalAIStartupGateSnapshot snapshot = startupGate_->snapshot();
  // A gate that already refuses starts needs no record, since its own decision is thrown first.
  if (snapshot.effectiveDecision(clock_->wallNow()).kind != LocalAIStartupDecision::Kind::allowed) return;
  // Replaces an earlier record, so only the latest failure is kept.
  failureAwaitingOwnerPublication_ = std::make_pair(incident, snapshot.revision);
}

// ---- Helpers --------------------------------------------------------------------------------------

AIOperationalMode AISubprocess::currentMode() const { return AIOperationalModeSettings::current(*defaults_); }

// The actor state has no lock, so running off the queue would be a data race; it is treated as
// fatal instead of continuing.
void AISubprocess::assertOnQueue(std::string_view operation) const {
  if (!queue_->isCurrent()) {
    platform::fatalError("AISubprocess." + std::string(operation) + " ran off the subprocess queue");
  }
}

}  // namespace quorvel
