// Stopping work in flight: all of it (the loop and every online stage, then the recovery of items
// left half-processed), or only what belongs to one Set; and the drain of a Set switch, which gives
// the outgoing Set's work a few seconds to end by itself before it cancels the rest.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineParkSteps.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"

namespace quorvel {

namespace {

using State = PipelineOrchestratorState;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;

constexpr std::string_view kQueueDrainKind = "set-switch";

// The Set id trimmed; nothing when it is blank or absent.
std::optional<std::string> namedSet(const std::optional<std::string>& setId) {
  // Callers take none to mean that no particular Set is named, so a blank id must not come through
  // as a Set called "".
  if (!setId) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*setId);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool ownedBy(const SourceRunToken& token, const std::string& setId) { return token.owningSetId() == setId; }

// The loop's task cancelled, and its park ended when it belongs to the current loop.
void cancelProcessingLoop(StrictPipelineOrchestrator& self) {
  // The task is cancelled before its handle is dropped, and the park is ended for the generation
  // current at this moment.
  State& s = self.state();
  if (s.processingTask) s.processingTask->cancel();
  s.processingTask.reset();
  StrictPipelineOrchestrator::ParkSteps::endPark(self, s.processingGeneration);
}

void recordDrainEvent(StrictPipelineOrchestrator& self, UIAutomationEvent::Data data) {
  data.emplace("kind", std::string(kQueueDrainKind));
  self.state().automationLog.record(UIAutomationEvent::Kind::queueDrain, data);
}

// Rounds to the nearest millisecond: 1.2346 seconds gives 1235.
std::int64_t elapsedMilliseconds(double elapsedSeconds) { return std::llround(elapsedSeconds * 1000.0); }

// Carries the result from the write queue back to the caller, which does the logging there.
struct OutgoingRecovery {
  std::int64_t reset = 0;
  std::vector<std::string> failures;
};

// On the write queue: each source's in-progress items back to ready, while its token is still
// current and its row still matches it, with the registry's lock held from the check through the
// reset.
OutgoingRecovery resetOutgoingSources(SourcesDatabase& db, SourceLifecycleRegistry& registry,
                                      const std::map<std::int64_t, SourceRunToken>& tokens) {
  OutgoingRecovery recovery;
  for (const auto& [sourceId, token] : tokens) {
    // The lock is taken anew for each source and held until its reset is done, so the token cannot
    // be invalidated under this lock between the check and the write.
    std::unique_lock lock(registry.lock());
    try {
      if (!registry.isCurrentLocked(token) ||
          !db.sources().sourceRowMatchesLifecycleToken(
              token, true, ProductionPipelineStageWork::kSetSwitchRecoveryOperation)) {
        // The lock is released first, so the rejection is noted outside it. A stale source is
        // skipped and its items are left alone.
        lock.unlock();
        registry.noteStaleRejection(token, ProductionPipelineStageWork::kSetSwitchRecoveryOperation);
        continue;
      }
      recovery.reset += db.processing().resetInProgressStatesThrowing(
          sourceId, ProductionPipelineStageWork::kSetSwitchRecoveryResetOperation);
    } catch (...) {
      // One source's failure is kept as text and the loop goes on, so the remaining sources are
      // still recovered.
      recovery.failures.push_back("sourceId=" + std::to_string(sourceId) +
                                  " error=" + describeException(std::current_exception()));
    }
  }
  return recovery;
}

}  // namespace

// Resets in-progress items of all sources without checking run tokens, unlike the recovery for a
// single Set. It logs only when something was reset.
asio::awaitable<void> ProductionPipelineStageWork::recoverOrphanedItems(StrictPipelineOrchestrator& self) {
  auto writing =
      CoreSteps::write(self, [](SourcesDatabase& db) { return db.processing().resetInProgressStates(); });
  const std::int64_t recovered = co_await std::move(writing);
  if (recovered > 0) {
    LogInfo("Recovered " + std::to_string(recovered) + " items from in-progress states",
            LogCategory::scheduler);
  }
}

asio::awaitable<void> ProductionPipelineStageWork::cancelInFlightWork(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  cancelProcessingLoop(self);
  // The cancelled tasks find no entry left to remove when they end.
  for (const auto& entry : s.onlineStageTasks) entry.second.task.cancel();
  s.onlineStageTasks.clear();
  // Recovery comes after the cancellations because it has no source filter: run earlier, it would
  // also reset items whose tasks had not yet been told to stop.
  auto recovering = recoverOrphanedItems(self);
  co_await std::move(recovering);
}

asio::awaitable<void> ProductionPipelineStageWork::cancelInFlightWork(StrictPipelineOrchestrator& self,
                                                                      std::string ownedBySetId) {
  State& s = self.state();
  const std::string setId = trimWhitespaceAndNewlines(ownedBySetId);
  // A blank id ends the call here; it does not widen into cancelling everything, which is what the
  // other overload is for.
  if (setId.empty()) co_return;

  // Keyed by source, so each source is reset once however many tasks it has. Two online tasks and
  // one local stage of source 7 leave a single entry, holding the local stage's token because that
  // is written last.
  std::map<std::int64_t, SourceRunToken> tokens;
  for (auto entry = s.onlineStageTasks.begin(); entry != s.onlineStageTasks.end();) {
    if (!ownedBy(entry->second.sourceRunToken, setId)) {
      ++entry;
      continue;
    }
    // The token is copied out before the erase below destroys the entry; the recovery still needs
    // it.
    tokens.insert_or_assign(entry->second.sourceId, entry->second.sourceRunToken);
    entry->second.task.cancel();
    entry = s.onlineStageTasks.erase(entry);
  }
  bool localWork = false;
  for (const auto& [itemId, token] : s.activeLocalStageTokens) {
    if (!ownedBy(token, setId)) continue;
    tokens.insert_or_assign(token.sourceId, token);
    localWork = true;
  }
  // Local stages run inside the loop's own task: only the whole loop can be stopped.
  if (localWork) cancelProcessingLoop(self);
  // Nothing of this Set was running, so no write is queued.
  if (tokens.empty()) co_return;

  // The write gets its own copy of the tokens but only a pointer to the registry, so the
  // orchestrator's state must outlive the queued write.
  auto writing = CoreSteps::write(self, [registry = &s.lifecycleRegistry, tokens](SourcesDatabase& db) {
    return resetOutgoingSources(db, *registry, tokens);
  });
  const OutgoingRecovery recovery = co_await std::move(writing);
  for (const std::string& failure : recovery.failures) {
    LogError("Failed to recover outgoing Set items after drain timeout: " + failure, LogCategory::scheduler);
  }
  if (recovery.reset > 0) {
    LogInfo("Recovered " + std::to_string(recovery.reset) + " outgoing Set item(s) after drain timeout",
            LogCategory::scheduler);
  }
}

// With a named Set, only online tasks and local stages whose token belongs to it count, and file
// work is not considered. Without one, any online task or any file operation in flight counts,
// whichever Set it belongs to.
bool ProductionPipelineStageWork::hasSetSwitchDrainWork(StrictPipelineOrchestrator& self,
                                                        const std::optional<std::string>& outgoingSetId) {
  const State& s = self.state();
  if (const std::optional<std::string> setId = namedSet(outgoingSetId)) {
    for (const auto& entry : s.onlineStageTasks) {
      if (ownedBy(entry.second.sourceRunToken, *setId)) return true;
    }
    for (const auto& entry : s.activeLocalStageTokens) {
      if (ownedBy(entry.second, *setId)) return true;
    }
    return false;
  }
  return !s.onlineStageTasks.empty() || s.fileIOInFlight > 0;
}

// Polls until the outgoing work has ended or the time limit is reached, then invalidates the Set's
// tokens, clears the per-Set caches and kicks the loop. The generation identifies the switch that
// started this drain. Other work can run at each co_await, so the generation is compared again
// after the waits and before shared state is changed.
asio::awaitable<void> ProductionPipelineStageWork::drainInFlightWorkAndKickIfCurrent(
    StrictPipelineOrchestrator& self, std::uint64_t generation, std::optional<std::string> outgoingSetId) {
  State& s = self.state();
  const std::optional<std::string> outgoing = namedSet(outgoingSetId);
  recordDrainEvent(self, {{"phase", "start"},
                          {"generation", std::to_string(generation)},
                          {"onlineStageTasks", std::to_string(s.onlineStageTasks.size())},
                          {"fileIOInFlight", std::to_string(s.fileIOInFlight)}});
  const auto started = s.clock.steadyNow();
  while (!co_await platform::isCancelled()) {
    // A newer switch owns the drain.
    if (generation != s.setSwitchGeneration) co_return;
    if (!hasSetSwitchDrainWork(self, outgoingSetId)) break;
    const double elapsed = std::chrono::duration<double>(s.clock.steadyNow() - started).count();
    // The limit is checked after the work test, so work that ends just at the limit still counts
    // as drained.
    if (elapsed >= std::chrono::duration<double>(kSetSwitchDrainTimeout).count()) {
      LogWarning(setSwitchDrainTimeoutDiagnostic(self, generation, elapsed), LogCategory::scheduler);
      recordDrainEvent(self, {{"phase", "timeout"},
                              {"generation", std::to_string(generation)},
                              {"elapsedMs", std::to_string(elapsedMilliseconds(elapsed))},
                              {"onlineStageTasks", std::to_string(s.onlineStageTasks.size())},
                              {"fileIOInFlight", std::to_string(s.fileIOInFlight)}});
      // The cancellation has to precede the invalidation further down: the recovery inside it
      // resets only sources whose tokens are still current, and would skip them all once the Set
      // was invalidated.
      if (outgoing) {
        auto cancelling = cancelInFlightWork(self, *outgoing);
        co_await std::move(cancelling);
      } else {
        auto cancelling = cancelInFlightWork(self);
        co_await std::move(cancelling);
      }
      // A timeout leaves the loop the same way as a finished drain, so its event is followed by
      // "completed" if the generation is still current and the task was not cancelled.
      break;
    }
    auto sleeping = PipelineTask::sleepUnlessCancelled(s.clock, kSetSwitchDrainPollInterval);
    co_await std::move(sleeping);
  }

  // A cancelled drain still invalidates the tokens and lowers the draining flag, as otherwise the
  // flag would stay raised with nobody left to lower it. It clears no caches and does not kick.
  // When a newer switch has taken over, only the event is recorded, since the flag now belongs to
  // that switch.
  if (co_await platform::isCancelled()) {
    if (generation == s.setSwitchGeneration) {
      invalidateDrainedPipelineSetIfCurrent(self, generation, outgoing, kDrainCancelledReason);
      s.isSetSwitchDraining = false;
    }
    recordDrainEvent(self, {{"phase", "cancelled"}, {"generation", std::to_string(generation)}});
    co_return;
  }
  // Needed again after the loop, because cancelling and recovering can suspend for long enough for
  // another switch to begin.
  if (generation != s.setSwitchGeneration) co_return;
  // Invalidation, clearing and lowering the flag all come before the kick, with no suspension in
  // between, so the next pass starts without the outgoing Set's tokens or cached values.
  invalidateDrainedPipelineSetIfCurrent(self, generation, outgoing, kDrainCompleteReason);
  s.visibilityStart.clear();
  s.boostedPaths.clear();
  s.lastProcessedNamespace.clear();
  s.sourceInternalCache.clear();
  s.isSetSwitchDraining = false;
  recordDrainEvent(self, {{"phase", "completed"}, {"generation", std::to_string(generation)}});
  CoreSteps::kick(self);
}

void ProductionPipelineStageWork::invalidateDrainedPipelineSetIfCurrent(
    StrictPipelineOrchestrator& self, std::uint64_t generation,
    const std::optional<std::string>& outgoingSetId, std::string_view reason) {
  State& s = self.state();
  if (generation != s.setSwitchGeneration) return;
  const std::optional<std::string> setId = namedSet(outgoingSetId);
  // Without a named Set there is nothing to invalidate, and the recorded draining Set is left
  // untouched.
  if (!setId) return;
  // Only the pipeline domain is named, so the call does not ask for the Set's tokens in other
  // domains to be invalidated.
  s.lifecycleRegistry.invalidateSet(*setId, {SourceRunDomain::pipeline}, reason);
  // A different draining Set belongs to a later switch.
  if (s.drainingOutgoingPipelineSetId == setId) s.drainingOutgoingPipelineSetId.reset();
}

// Reads the counts at the time of the call, so it must run before the cancellation, which empties
// the task list. An elapsed time of 5.0 seconds appears as elapsedMs=5000.
std::string ProductionPipelineStageWork::setSwitchDrainTimeoutDiagnostic(
    const StrictPipelineOrchestrator& self, std::uint64_t generation, double elapsed) {
  const State& s = self.state();
  return "StrictPipelineOrchestrator: Set switch drain timed out; cancelling in-flight work "
         "[setSwitchGeneration=" +
         std::to_string(generation) + " elapsedMs=" + std::to_string(elapsedMilliseconds(elapsed)) +
         " onlineStageTasks=" + std::to_string(s.onlineStageTasks.size()) +
         " fileIOInFlight=" + std::to_string(s.fileIOInFlight) + "]";
}

}  // namespace quorvel
