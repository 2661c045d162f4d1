/*
 * Applies outside requests to the state the orchestrator shares with its loop: visibility boosts,
 * the forced map and its front queue, the hold counters and the Set-switch generation. Plain
 * requests edit those fields without suspending, and several then kick the loop or make sure that
 * it runs. Cancelling a source, waiting for quiet and taking a maintenance hold are coroutines, so
 * the state can change at their awaits. They therefore work from copies taken beforehand, or look
 * again after each pause. Source work is recognised by its run token, and a missing generation
 * matches any run.
 */
#include "pipeline/PipelineRequestSteps.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/models/AIOperationalMode.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

using RequestSteps = StrictPipelineOrchestrator::RequestSteps;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using State = PipelineOrchestratorState;

namespace {

// The states in which an item still waits for a language-model stage.
constexpr PipelineProcessingState kLLMPendingStates[] = {
    PipelineProcessingState::embeddingsComplete, PipelineProcessingState::summaryInProgress,
    PipelineProcessingState::summaryComplete,    PipelineProcessingState::titleInProgress,
    PipelineProcessingState::titleComplete,      PipelineProcessingState::tagsInProgress,
};

}  // namespace

// A path earns its boost only by being in the set of successive calls until the threshold has
// passed since its first sighting. One call without it resets that start, while a boost already
// granted runs on to its expiry.
void RequestSteps::promoteVisible(StrictPipelineOrchestrator& self, const std::set<std::string>& paths) {
  State& s = self.state();
  const Date now = CoreSteps::now(self);
  std::erase_if(s.visibilityStart, [&paths](const auto& entry) { return !paths.contains(entry.first); });
  for (const std::string& path : paths) {
    // An existing entry keeps its earlier time, so the age is measured from the first sighting and
    // not from this call.
    const Date since = s.visibilityStart.try_emplace(path, now).first->second;
    if (now - since < State::visibilityBoostThreshold) continue;
    const Date expiry = now + State::visibilityBoostDuration;
    const auto [boost, inserted] = s.boostedPaths.try_emplace(path, expiry);
    // The expiry only moves later. These are wall-clock times, and a clock set back would
    // otherwise shorten a boost.
    if (!inserted && boost->second < expiry) boost->second = expiry;
  }
  LoopSteps::trimVisibilityBoosts(self, now);
  CoreSteps::ensureProcessingLoop(self, false);
}

// One expiry serves the whole batch and replaces an older one even when it is earlier: an id
// forced at second 0 would last until 600, but a plain request at second 10 brings that down to
// 40. Without front, an id keeps any place it already has in the queue.
void RequestSteps::enqueueLLM(StrictPipelineOrchestrator& self, const std::vector<std::int64_t>& noteIds,
                              bool force, bool front) {
  if (noteIds.empty()) return;
  State& s = self.state();
  const Date expiry = CoreSteps::now(self) + (force ? State::forcedExtendedTTL : State::forcedDefaultTTL);
  for (const std::int64_t id : noteIds) {
    s.forcedLLM.insert_or_assign(id, expiry);
    if (front) {
      // Erasing first keeps each id in the queue once. With the queue [7, 3] and the ids 3 and 9,
      // it becomes [3, 7] and then [9, 3, 7].
      std::erase(s.frontLLMQueue, id);
      s.frontLLMQueue.insert(s.frontLLMQueue.begin(), id);
    }
  }
  CoreSteps::kick(self);
}

// Withdraws requests only: a stage already running for one of the ids is not cancelled, and an
// unknown id changes nothing.
void RequestSteps::cancelLLMRequests(StrictPipelineOrchestrator& self,
                                     const std::vector<std::int64_t>& noteIds) {
  for (const std::int64_t id : noteIds) dropLLMRequest(self, id);
}

// Judges by stored states alone, so an item whose summary, title or tags are being made counts as
// well, while forced requests and holds play no part.
asio::awaitable<bool> RequestSteps::hasPendingLLM(StrictPipelineOrchestrator& self) {
  const ProcessingStateCounts counts = co_await PredicateSteps::processingStateCountsSnapshot(self);
  std::int64_t waiting = 0;
  for (const PipelineProcessingState state : kLLMPendingStates) {
    if (const auto count = counts.find(state); count != counts.end()) waiting += count->second;
  }
  co_return waiting > 0;
}

// The order matters: tasks and tokens are copied, the store read suspends, and only then are
// requests dropped and tasks cancelled. The generation narrows the stage work but not the
// requests, which go for the source as a whole.
asio::awaitable<void> RequestSteps::cancelSource(StrictPipelineOrchestrator& self, std::int64_t sourceId,
                                                 std::optional<std::uint64_t> tokenGeneration) {
  State& s = self.state();
  // Holds copies of the task handles, because entries can leave the map while the read below is
  // awaited.
  std::vector<PipelineTask> online;
  for (const auto& [itemId, entry] : s.onlineStageTasks) {
    if (tokenMatches(entry.sourceRunToken, sourceId, tokenGeneration)) online.push_back(entry.task);
  }
  const std::map<std::int64_t, SourceRunToken> local = matchingLocalStages(self, sourceId, tokenGeneration);
  const std::uint64_t generation = s.processingGeneration;

  // Requests are kept by item id without their source, so the ids of both containers are merged
  // here and the store is asked which belong to it.
  std::set<std::int64_t> candidates(s.frontLLMQueue.begin(), s.frontLLMQueue.end());
  for (const auto& entry : s.forcedLLM) candidates.insert(entry.first);
  auto membership =
      CoreSteps::read(self, [candidates = std::move(candidates), sourceId](SourcesDatabase& db) {
        return itemsOfSource(db, candidates, sourceId);
      });
  const std::set<std::int64_t> kept = co_await std::move(membership);
  for (const std::int64_t id : kept) dropLLMRequest(self, id);

  // Each task removes its own entry when it ends.
  for (const PipelineTask& task : online) task.cancel();

  // Local stages run inside the loop's task: only a restart stops them, and only when nothing
  // moved during the read (a new loop or new local work is left to the run-token checks).
  if (!local.empty() && s.processingGeneration == generation &&
      matchingLocalStages(self, sourceId, tokenGeneration) == local) {
    // The old handle is cleared before the loop is ensured, so the cancelled task is no longer on
    // record as the running loop.
    if (s.processingTask) s.processingTask->cancel();
    s.processingTask.reset();
    CoreSteps::ensureProcessingLoop(self, false);
  }

  // The task count covers the online tasks only; a restart for local stages does not show in it.
  LogInfo("[SourceLifecycle] pipeline cancelled sourceId=" + std::to_string(sourceId) +
              " activeTasks=" + std::to_string(online.size()) +
              " generation=" + (tokenGeneration ? std::to_string(*tokenGeneration) : std::string("any")),
          LogCategory::scheduler);
}

// Measures on the steady clock, so a change of the wall clock does not move the deadline. With a
// timeout of 100 ms the looks fall at about 0, 25, 50 and 75 ms; work that ends after the last
// look is still reported as not quiet.
asio::awaitable<bool> RequestSteps::waitForSourceQuiescence(StrictPipelineOrchestrator& self,
                                                            std::int64_t sourceId,
                                                            std::optional<std::uint64_t> tokenGeneration,
                                                            std::chrono::duration<double> timeout) {
  platform::Clock& clock = self.state().clock;
  const auto deadline =
      clock.steadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  try {
    while (clock.steadyNow() < deadline) {
      if (co_await platform::isCancelled()) co_return false;
      // Each look runs on the orchestrator's queue, not on the caller's executor. It captures self
      // by reference, so the caller must keep the orchestrator alive until the wait returns.
      auto look = platform::runOn(self.queue().executor(), [&self, sourceId, tokenGeneration] {
        return hasSourceWorkInFlight(self, sourceId, tokenGeneration);
      });
      if (!co_await std::move(look)) co_return true;
      if (!co_await PipelineTask::sleepUnlessCancelled(clock, kQuiescencePollInterval)) co_return false;
    }
  } catch (const std::system_error& failure) {
    // A cancelled caller whose awaits throw for it.
    if (failure.code() == asio::error::operation_aborted) co_return false;
    throw;
  }
  co_return false;
}

// Reads the two maps directly, which is why the quiescence wait calls it through the queue.
// Requests that have not started a stage do not count.
bool RequestSteps::hasSourceWorkInFlight(const StrictPipelineOrchestrator& self, std::int64_t sourceId,
                                         std::optional<std::uint64_t> tokenGeneration) {
  const State& s = self.state();
  const auto matches = [&](const SourceRunToken& token) {
    return tokenMatches(token, sourceId, tokenGeneration);
  };
  return std::any_of(s.onlineStageTasks.begin(), s.onlineStageTasks.end(),
                     [&](const auto& entry) { return matches(entry.second.sourceRunToken); }) ||
         std::any_of(s.activeLocalStageTokens.begin(), s.activeLocalStageTokens.end(),
                     [&](const auto& entry) { return matches(entry.second); });
}

// True leaves the caller owning one hold, to be released once; after false it is already given
// back. If a stage outlasts a timeout of 5 s, the work in flight is cancelled and one more second
// of waiting follows before the hold is given up.
asio::awaitable<bool> RequestSteps::acquireMaintenanceHold(StrictPipelineOrchestrator& self,
                                                           std::chrono::duration<double> timeout) {
  State& s = self.state();
  // Counted before the first await, so the hold is already on record while this coroutine is
  // suspended.
  ++s.maintenanceHoldCount;
  s.pendingKick = true;
  if (co_await waitUntilDrainedForMaintenance(
          self, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout))) {
    co_return true;
  }
  co_await s.stageWork.cancelInFlightWork(self);
  if (co_await waitUntilDrainedForMaintenance(self, kMaintenanceCancelGrace)) co_return true;
  // Without this the counter would stay above zero after a failed attempt, and the kick of the
  // last release would not come.
  releaseMaintenanceHold(self);
  co_return false;
}

// With two holders, the first release leaves 1 and does nothing more; the second reaches 0 and
// kicks.
void RequestSteps::releaseMaintenanceHold(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  s.maintenanceHoldCount = std::max<std::int64_t>(0, s.maintenanceHoldCount - 1);
  if (s.maintenanceHoldCount == 0) CoreSteps::kick(self);
}

// A counter and not a flag, so that overlapping manual summaries each need their own end. While it
// is at least 1, candidate selection passes over stages that need a model; stages already running
// are untouched.
void RequestSteps::beginManualSummaryHold(StrictPipelineOrchestrator& self) {
  ++self.state().manualLLMHoldCount;
}

void RequestSteps::endManualSummaryHold(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  s.manualLLMHoldCount = std::max<std::int64_t>(0, s.manualLLMHoldCount - 1);
  // Called even while other manual holds remain, since stages that need no model can still be
  // selected.
  CoreSteps::ensureProcessingLoop(self, false);
}

// Runs without suspending up to the start of the drain task. If A is still draining when the
// switch from B to C arrives, A's pipeline tokens are invalidated and B becomes the draining Set.
void RequestSteps::onSetChanged(StrictPipelineOrchestrator& self, std::string_view newSetId,
                                const std::optional<std::string>& outgoingSetId) {
  const std::string newId = trimWhitespaceAndNewlines(newSetId);
  if (newId.empty()) return;
  State& s = self.state();
  // The earlier switch's drain is superseded: its Set's pipeline work must not write any more.
  if (s.drainingOutgoingPipelineSetId) {
    // Must come before the assignment below, which overwrites the id it needs.
    s.lifecycleRegistry.invalidateSet(*s.drainingOutgoingPipelineSetId, {SourceRunDomain::pipeline},
                                      kSetSwitchSupersededReason);
  }
  const std::optional<std::string> outgoing =
      outgoingSetId ? std::optional<std::string>(trimWhitespaceAndNewlines(*outgoingSetId)) : std::nullopt;
  // A blank outgoing id, or one equal to the new id after trimming, leaves no Set recorded as
  // draining.
  s.drainingOutgoingPipelineSetId =
      outgoing && !outgoing->empty() && *outgoing != newId ? outgoing : std::nullopt;
  // These ids, paths, namespace turns and source flags were gathered under the earlier Set, so
  // none of them carries over.
  s.forcedLLM.clear();
  s.frontLLMQueue.clear();
  s.visibilityStart.clear();
  s.boostedPaths.clear();
  s.lastProcessedNamespace.clear();
  s.sourceInternalCache.clear();
  s.isSetSwitchDraining = true;
  const std::uint64_t previous = s.setSwitchGeneration;
  const std::uint64_t generation = ++s.setSwitchGeneration;
  s.automationLog.record(UIAutomationEvent::Kind::epochTransition,
                         {{"subsystem", std::string(kSetSwitchSubsystem)},
                          {"from", std::to_string(previous)},
                          {"to", std::to_string(generation)},
                          {"setId", newId}});
  // At most one drain stays on record: the earlier one is cancelled before its handle is replaced.
  if (s.setSwitchTask) s.setSwitchTask->cancel();
  // The state holds this task, so the task keeps only a weak pointer; a strong one could keep the
  // orchestrator alive through its own state.
  s.setSwitchTask = PipelineTask::start(
      s.queue->executor(), [weak = self.weak_from_this(), generation, outgoing](const PipelineTask::Mark&) {
        return drainTask(weak, generation, outgoing);
      });
}

// Reads the setting afresh on each call; a missing value and a blank one both come out empty.
std::string RequestSteps::currentSetIdentifier(const StrictPipelineOrchestrator& self) {
  const std::optional<std::string> stored =
      self.state().defaults.string(AIOperationalModeSettings::kCurrentSetIdKey);
  return stored ? trimWhitespaceAndNewlines(*stored) : std::string();
}

// Looks the ids up one by one. An id for which the store returns no item is left out, so
// cancelSource does not drop its request.
std::set<std::int64_t> RequestSteps::itemsOfSource(SourcesDatabase& db, const std::set<std::int64_t>& itemIds,
                                                   std::int64_t sourceId) {
  std::set<std::int64_t> kept;
  for (const std::int64_t id : itemIds) {
    const std::optional<Item> item = db.items().getItemById(id);
    if (item && item->sourceId == sourceId) kept.insert(id);
  }
  return kept;
}

// A token of source 7 and generation 3 matches source 7 with no generation or with 3, but not with
// 4.
bool RequestSteps::tokenMatches(const SourceRunToken& token, std::int64_t sourceId,
                                std::optional<std::uint64_t> tokenGeneration) {
  return token.sourceId == sourceId && (!tokenGeneration || token.sourceGeneration == *tokenGeneration);
}

// Returns a copy, so that cancelSource can compare the stages before and after its read, item by
// item and token by token.
std::map<std::int64_t, SourceRunToken> RequestSteps::matchingLocalStages(
    const StrictPipelineOrchestrator& self, std::int64_t sourceId,
    std::optional<std::uint64_t> tokenGeneration) {
  std::map<std::int64_t, SourceRunToken> matching;
  for (const auto& [itemId, token] : self.state().activeLocalStageTokens) {
    if (tokenMatches(token, sourceId, tokenGeneration)) matching.emplace(itemId, token);
  }
  return matching;
}

// Clears both places together: a forced entry left behind would still give the item preference,
// and a queue entry left behind would still bring it to the front.
void RequestSteps::dropLLMRequest(StrictPipelineOrchestrator& self, std::int64_t itemId) {
  State& s = self.state();
  s.forcedLLM.erase(itemId);
  std::erase(s.frontLLMQueue, itemId);
}

// Looks at online tasks and the file I/O counter; entries for local stages are not consulted.
bool RequestSteps::drainedForMaintenance(const StrictPipelineOrchestrator& self) {
  return self.state().onlineStageTasks.empty() && self.state().fileIOInFlight == 0;
}

asio::awaitable<bool> RequestSteps::waitUntilDrainedForMaintenance(
    StrictPipelineOrchestrator& self, std::chrono::steady_clock::duration limit) {
  platform::Clock& clock = self.state().clock;
  const auto start = clock.steadyNow();
  while (!co_await platform::isCancelled()) {
    // Tested before the time, so even a limit of zero gets one look. With one second and 100 ms
    // pauses there are at most eleven.
    if (drainedForMaintenance(self)) co_return true;
    if (clock.steadyNow() - start >= limit) co_return false;
    if (!co_await PipelineTask::sleepUnlessCancelled(clock, kMaintenancePollInterval)) co_return false;
  }
  co_return false;
}

// The arguments are taken by value because the coroutine outlives the lambda that starts it. The
// locked pointer then keeps the orchestrator alive until the drain ends; if it is already gone,
// nothing is done.
asio::awaitable<void> RequestSteps::drainTask(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                              std::uint64_t generation,
                                              std::optional<std::string> outgoingSetId) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
  if (!self) co_return;
  auto drain =
      self->state().stageWork.drainInFlightWorkAndKickIfCurrent(*self, generation, std::move(outgoingSetId));
  co_await std::move(drain);
}

}  // namespace quorvel
