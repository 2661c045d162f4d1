// The stage notices, the back-pressure, the coalesced progress notice and the title-queue idle
// probe of ProductionPipelineStageWork.
#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/ProcessingQueueManager.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/models/AIOperationalMode.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using State = PipelineOrchestratorState;

// Sums the counts of each state whose raw value is at least that of lowest, so it relies on the
// enum's numbers rising with progress through the pipeline. A new state must get a number that
// fits this order, or the done and total figures shift. An empty map gives 0.
std::int64_t countInStateOrLater(const ProcessingStateCounts& counts, PipelineProcessingState lowest) {
  std::int64_t sum = 0;
  for (const auto& [state, count] : counts) {
    if (rawValue(state) >= rawValue(lowest)) sum += count;
  }
  return sum;
}

// A state absent from the map counts as 0, so callers need not care whether the query returned a
// row for it.
std::int64_t countInState(const ProcessingStateCounts& counts, PipelineProcessingState state) {
  const auto found = counts.find(state);
  return found == counts.end() ? 0 : found->second;
}

// A per-stage map keyed by the decimal text of the stage's ready state.
nlohmann::json countsByReadyState(const std::map<PipelineStage, std::int64_t>& counts) {
  // Starts as an explicit object so that an empty map serializes as {} and not as null. Zero
  // counts are kept here, unlike in stateCounts. Two stages sharing a ready state would overwrite
  // each other's entry.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [stage, count] : counts) object[std::to_string(rawValue(readyState(stage)))] = count;
  return object;
}

// The batch task: waits, then flushes what the transitions of its wait added. A cancelled wait
// flushes at once.
asio::awaitable<void> progressNotificationBatch(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                                platform::Clock& clock, asio::any_io_executor executor,
                                                std::chrono::steady_clock::duration wait) {
  try {
    // The awaitable is named before it is awaited, for the reason given in catchingStageMutation;
    // keep the two steps apart here and in the other coroutines.
    auto waiting = clock.sleep(executor, wait);
    co_await std::move(waiting);
  } catch (const std::system_error&) {
  }
  // Locked only after the wait, so a sleeping batch does not keep the orchestrator alive. If it
  // has gone by then, there is nothing to post.
  const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
  if (!self) co_return;
  // Cleared before the flush, not after it: a transition that arrives while the flush is awaiting
  // its counts must be able to start a batch of its own, or its progress might not be posted until
  // a later one.
  self->state().notificationBatchWaiting = false;
  auto flushing = ProductionPipelineStageWork::postBatchedNotifications(*self);
  co_await std::move(flushing);
}

// Both numbers of the token must match, so a change of either the processing generation or the
// set-switch generation makes a probe outdated.
bool isCurrentTitleProbeGeneration(const StrictPipelineOrchestrator& self,
                                   const TitleQueueIdleProbeToken& token) {
  return token == ProductionPipelineStageWork::currentGenerationToken(self);
}

asio::awaitable<void> runTitleQueueIdleProbe(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                             TitleQueueIdleProbeToken token) {
  // The strong reference is held for the whole probe, because the probe uses the orchestrator by
  // reference across its awaits.
  const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
  if (!self) co_return;
  auto probing = ProductionPipelineStageWork::notifyTitleQueueIdleIfNoLLMWork(*self, token);
  co_await std::move(probing);
  std::optional<TitleQueueIdleProbeToken>& inFlight = self->state().titleQueueIdleProbeInFlightToken;
  // Cleared only if it is still this probe's token. A probe for newer generations may have put its
  // own token here during the await, and clearing that one would let a duplicate start.
  if (inFlight == token) inFlight.reset();
}

}  // namespace

// The generation is read when the notice is built, not when the main queue delivers it, so a
// receiver can tell which generation the notice belongs to.
nlohmann::json ProductionPipelineStageWork::stageItemNotice(StrictPipelineOrchestrator& self,
                                                            std::int64_t itemId,
                                                            const std::string& filepath) {
  return {{"itemId", itemId},
          {"filepath", filepath},
          {"processingGeneration", self.state().processingGeneration}};
}

void ProductionPipelineStageWork::postOnMainQueue(StrictPipelineOrchestrator& self, std::string_view name,
                                                  nlohmann::json userInfo) {
  State& s = self.state();
  // The closure runs later, so it owns its data: the name is copied out of the string_view, whose
  // text may not outlive this call, and the payload is moved in. The notification center is held
  // by plain pointer and must still exist when the closure runs.
  s.mainQueue.post([center = &s.notificationCenter, name = std::string(name),
                    userInfo = std::move(userInfo)]() mutable { center->post(name, std::move(userInfo)); });
}

// ---- Transitions ------------------------------------------------------------------------------------

asio::awaitable<void> ProductionPipelineStageWork::recordSuccessfulTransition(
    StrictPipelineOrchestrator& self, PipelineStage stage, Item item, PipelineStageAIContext stageContext) {
  CoreSteps::assertOnQueue(self, "recordSuccessfulTransition(for:item:stageContext:)");
  // An item without an id has no row to report on, so nothing below applies to it.
  if (!item.id) co_return;
  const std::int64_t itemId = *item.id;
  State& s = self.state();
  auto allowed = stageContext.persistAllowed(itemId, s.db);
  // A stale run records nothing, slows nothing and posts nothing.
  if (!co_await std::move(allowed)) co_return;

  // The pause comes before the batch and the notices, so under load it delays both of them as well
  // as the caller.
  auto slowing = enforceBackpressure(self);
  co_await std::move(slowing);
  scheduleNotificationBatch(self);
  // Tested first so that the strings are not built when the log is off.
  if (s.automationLog.enabled()) {
    s.automationLog.record(UIAutomationEvent::Kind::pipelineStageProgress,
                           {{"itemId", std::to_string(itemId)},
                            {"sourceId", std::to_string(item.sourceId)},
                            {"displayName", item.displayName},
                            {"stage", std::string(toString(stage))},
                            {"processingState", std::to_string(rawValue(completionState(stage)))},
                            {"onlineInFlight", std::to_string(s.onlineStageTasks.size())}});
  }
  // Uses the current mode read after the pause, so completions are metered only if the mode is
  // online at that moment.
  if (CoreSteps::currentMode(self) == AIOperationalMode::online) {
    auto metering = s.costWarningMeter.recordStageCompletion(item.sourceId, itemId, stage);
    co_await std::move(metering);
  }
  postStageNotices(self, stage, itemId, StrictPipelineOrchestrator::PredicateSteps::path(item));
}

void ProductionPipelineStageWork::postStageNotices(StrictPipelineOrchestrator& self, PipelineStage stage,
                                                   std::int64_t itemId, const std::string& filepath) {
  // Each stage announces its result with a notice of its own. Embeddings reports a state change
  // instead of a content update, and tags, the last stage, posts two: the tags update and then the
  // completion of the item.
  switch (stage) {
    case PipelineStage::embeddings:
      self.state().stageWork.postProcessingStateChanged(self, itemId, filepath,
                                                        PipelineProcessingState::embeddingsComplete);
      return;
    case PipelineStage::summary:
      postOnMainQueue(self, quorvelDidUpdateSummary, stageItemNotice(self, itemId, filepath));
      return;
    case PipelineStage::title:
      postOnMainQueue(self, quorvelDidUpdateModelTitle, stageItemNotice(self, itemId, filepath));
      return;
    case PipelineStage::tags:
      postOnMainQueue(self, quorvelDidUpdateTags, stageItemNotice(self, itemId, filepath));
      self.state().stageWork.postLLMComplete(self, itemId);
      return;
  }
}

// Keeps a sliding one-second window of transition times and pauses once when it holds more than
// maxTransitionsPerSecond. With a limit of N, the first N transitions within a second pass at once
// and the next one sleeps. The pause has a fixed length; it does not wait for the window to drain.
asio::awaitable<void> ProductionPipelineStageWork::enforceBackpressure(StrictPipelineOrchestrator& self) {
  CoreSteps::assertOnQueue(self, "enforceBackpressure()");
  State& s = self.state();
  const Date now = CoreSteps::now(self);
  std::vector<Date>& stamps = s.transitionTimestamps;
  // Added before the count, so the current transition is part of its own window.
  stamps.push_back(now);
  // A stamp exactly one second old is dropped. Pruning on every call also keeps the vector from
  // growing without limit.
  std::erase_if(stamps, [now](Date stamp) { return now - stamp >= std::chrono::seconds(1); });
  if (static_cast<std::int64_t>(stamps.size()) <= State::maxTransitionsPerSecond) co_return;
  try {
    auto sleeping = s.clock.sleep(self.queue().executor(), kBackpressureSleep);
    co_await std::move(sleeping);
  } catch (const std::system_error&) {
    // A cancelled pause ends early; the transition stays recorded.
  }
}

void ProductionPipelineStageWork::postProcessingStateChanged(StrictPipelineOrchestrator& self,
                                                             std::int64_t itemId, std::string filepath,
                                                             PipelineProcessingState state) {
  nlohmann::json userInfo = stageItemNotice(self, itemId, filepath);
  // Extends the common item notice with the state's raw number, so receivers get the id, path and
  // generation in the same form as for the other item notices.
  userInfo["processingState"] = rawValue(state);
  postOnMainQueue(self, quorvelItemProcessingStateChanged, std::move(userInfo));
}

void ProductionPipelineStageWork::postLLMComplete(StrictPipelineOrchestrator& self, std::int64_t itemId) {
  postOnMainQueue(self, quorvelItemProcessingComplete,
                  {{"itemId", itemId}, {"processingGeneration", self.state().processingGeneration}});
}

asio::awaitable<void> ProductionPipelineStageWork::postProcessingStartedIfNeededForCurrentMode(
    StrictPipelineOrchestrator& self, std::int64_t itemId, std::string filepath,
    PipelineProcessingState state) {
  // Cheap test first: unless the current mode is mixed, the database is not read at all.
  if (CoreSteps::currentMode(self) != AIOperationalMode::mixed) co_return;
  auto reading =
      CoreSteps::read(self, [itemId](SourcesDatabase& d) { return d.items().getItemDataSetId(itemId); });
  const std::optional<std::string> setId = co_await std::move(reading);
  // The mode of the item's own data set decides; an item without a set falls back to the current
  // mode, read again after the await. For example, if the current mode is mixed but the item's set
  // is online, nothing is posted.
  const AIOperationalMode mode =
      setId ? AIOperationalModeSettings::mode(*setId, self.state().defaults) : CoreSteps::currentMode(self);
  if (mode == AIOperationalMode::mixed) postProcessingStateChanged(self, itemId, std::move(filepath), state);
}

// ---- Progress ---------------------------------------------------------------------------------------

// A transition after a quiet spell is posted 100 ms later; a burst of them joins the waiting batch,
// which posts no sooner than the interval after the last progress read, so that a library of any
// size is counted a few times a second at most, and the burst's last transition is always posted.
void ProductionPipelineStageWork::scheduleNotificationBatch(StrictPipelineOrchestrator& self) {
  CoreSteps::assertOnQueue(self, "scheduleNotificationBatch()");
  State& s = self.state();
  // Marked even when a batch is already waiting; that batch finds the mark when it flushes, which
  // is how a burst shares one notice.
  s.pendingNotifications.insert("progress");
  if (s.notificationBatchWaiting) return;
  std::chrono::steady_clock::duration wait = kNotificationBatchDelay;
  if (s.lastProgressCountsRead) {
    // Picks the later of the short delay and the moment the interval since the last read ends.
    // Were the interval 300 ms, a read 50 ms ago would give 250 ms, while a read 2 s ago gives a
    // negative remainder and the 100 ms delay wins.
    wait = std::max(wait, *s.lastProgressCountsRead + kProgressCountsInterval - s.clock.steadyNow());
  }
  // Set before the task starts, so that further transitions return above and at most one batch is
  // waiting.
  s.notificationBatchWaiting = true;
  // The task captures a weak reference, so a pending timer does not prolong the orchestrator's
  // life.
  s.notificationTimer = PipelineTask::start(
      s.queue->executor(), [weak = self.weak_from_this(), &clock = s.clock, executor = s.queue->executor(),
                            wait](const PipelineTask::Mark&) {
        return progressNotificationBatch(weak, clock, executor, wait);
      });
}

asio::awaitable<void> ProductionPipelineStageWork::postBatchedNotifications(
    StrictPipelineOrchestrator& self) {
  State& s = self.state();
  if (s.pendingNotifications.empty()) co_return;
  // Emptied before the await. Cleared afterwards, it would also wipe the marks of transitions that
  // arrived while the counts were being read.
  s.pendingNotifications.clear();
  auto posting = postProgressUpdate(self);
  co_await std::move(posting);
}

asio::awaitable<void> ProductionPipelineStageWork::postProgressUpdate(StrictPipelineOrchestrator& self) {
  // Stamped before the reads, so the interval runs from the start of one read to the next, and a
  // batch scheduled during a slow read already sees the new time.
  self.state().lastProgressCountsRead = self.state().clock.steadyNow();
  auto counting =
      CoreSteps::uiRead(self, [](SourcesDatabase& d) { return d.processing().processingStateCounts(); });
  const ProcessingStateCounts counts = co_await std::move(counting);
  // A second, separate read: items may move between the two, so the failure figures need not match
  // the state counts exactly.
  auto failing =
      CoreSteps::uiRead(self, [](SourcesDatabase& d) { return d.processing().failedItemCountsByStage(); });
  const FailedItemCounts failed = co_await std::move(failing);
  postOnMainQueue(self, quorvelProcessingProgress, progressPayload(counts, failed));
}

// Derives every figure from the two count maps without touching the database. With 2 items
// pending, 1 in embeddingInProgress, 3 at embeddingsComplete and 4 complete, the total is 10,
// embeddingPending 3, llmOutstanding 10 - 4 - 3 = 3 and overall 0.4.
nlohmann::json ProductionPipelineStageWork::progressPayload(const ProcessingStateCounts& counts,
                                                            const FailedItemCounts& failed) {
  // States numbered below pending stay out of the total, and so out of each ratio and remainder
  // built on it.
  const std::int64_t total = countInStateOrLater(counts, PipelineProcessingState::pending);
  const std::int64_t completed = countInState(counts, PipelineProcessingState::complete);
  const std::int64_t embeddingPending = countInState(counts, PipelineProcessingState::pending) +
                                        countInState(counts, PipelineProcessingState::embeddingInProgress);
  nlohmann::json stateCounts = nlohmann::json::object();
  for (const auto& [state, count] : counts) {
    // States with no items are left out, so a receiver must read a missing key as 0.
    if (count > 0) stateCounts[std::to_string(rawValue(state))] = count;
  }
  // The done figures are cumulative: an item past the title stage also counts in embeddingDone and
  // summariesDone. An empty library reports overall as 1.0, which avoids dividing by zero and
  // reads as finished.
  return {
      {"embeddingDone", countInStateOrLater(counts, PipelineProcessingState::embeddingsComplete)},
      {"embeddingTotal", total},
      {"summariesDone", countInStateOrLater(counts, PipelineProcessingState::summaryComplete)},
      {"summariesTotal", total},
      {"titleDone", countInStateOrLater(counts, PipelineProcessingState::titleComplete)},
      {"titleTotal", total},
      {"tagsDone", completed},
      {"tagsTotal", total},
      {"totalItems", total},
      {"completedItems", completed},
      {"embeddingPending", embeddingPending},
      {"llmOutstanding", total - completed - embeddingPending},
      {"overall", total < 1 ? 1.0 : static_cast<double>(completed) / static_cast<double>(total)},
      {"stateCounts", std::move(stateCounts)},
      {"failedCounts", countsByReadyState(failed.failed)},
      {"noContentCounts", countsByReadyState(failed.noContent)},
      {"ocrFailed", failed.ocrFailed},
      {"ocrNoContent", failed.ocrNoContent},
  };
}

// ---- Title-queue idle probe -------------------------------------------------------------------------

TitleQueueIdleProbeToken ProductionPipelineStageWork::currentGenerationToken(
    const StrictPipelineOrchestrator& self) {
  // The pair identifies the situation a probe was started in; notifyTitleQueueIdleIfNoLLMWork
  // compares it again after its read.
  const State& s = self.state();
  return {s.processingGeneration, s.setSwitchGeneration};
}

void ProductionPipelineStageWork::scheduleTitleQueueIdleProbeIfNeeded(StrictPipelineOrchestrator& self) {
  CoreSteps::assertOnQueue(self, "scheduleTitleQueueIdleProbeIfNeeded()");
  State& s = self.state();
  const TitleQueueIdleProbeToken token = currentGenerationToken(self);
  // One probe per pair of generations.
  if (s.titleQueueIdleProbeInFlightToken == token) return;
  // Recorded before the task starts, so a second call under the same generations returns above. A
  // call under newer generations replaces the token and starts its own probe.
  s.titleQueueIdleProbeInFlightToken = token;
  PipelineTask::start(s.queue->executor(), [weak = self.weak_from_this(), token](const PipelineTask::Mark&) {
    return runTitleQueueIdleProbe(weak, token);
  });
}

asio::awaitable<void> ProductionPipelineStageWork::notifyTitleQueueIdleIfNoLLMWork(
    StrictPipelineOrchestrator& self, std::optional<TitleQueueIdleProbeToken> probeToken) {
  // A caller without a token takes the current one, which makes the first check pass and leaves
  // the check after the read to catch a change.
  const TitleQueueIdleProbeToken token = probeToken.value_or(currentGenerationToken(self));
  if (!isCurrentTitleProbeGeneration(self, token)) co_return;
  auto counting =
      CoreSteps::uiRead(self, [](SourcesDatabase& d) { return d.processing().processingStateCounts(); });
  const ProcessingStateCounts counts = co_await std::move(counting);
  // The generations may have moved on while the counts were being read; those counts then say
  // nothing about the new situation.
  if (!isCurrentTitleProbeGeneration(self, token)) co_return;
  std::int64_t waiting = 0;
  for (const auto& [state, count] : counts) {
    const std::int32_t raw = rawValue(state);
    // Both ends are included: from items with finished embeddings up to items whose tags are being
    // made. Items still pending do not count, so 5 pending and none in this range still posts the
    // idle notice, while a single item in tagsInProgress holds it back.
    if (raw >= rawValue(PipelineProcessingState::embeddingsComplete) &&
        raw <= rawValue(PipelineProcessingState::tagsInProgress)) {
      waiting += count;
    }
  }
  if (waiting != 0 || !isCurrentTitleProbeGeneration(self, token)) co_return;
  // The payload is a JSON null, so receivers must not look up fields in it.
  postOnMainQueue(self, quorvelTitleQueueIdle, nlohmann::json());
}

}  // namespace quorvel
