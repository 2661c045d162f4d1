// The automatic sweep that hands the items of one active source still lacking a usable summary, an
// AI title or AI tags to the pipeline's language-model stages as forced work, and the bookkeeping
// of its progress that completed items prune.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorReactionSteps.h"

namespace quorvel {

namespace {

constexpr std::string_view kLastRegenerationKey = "titlesTagsLastRegen";
constexpr std::string_view kFailedSummaryText = "Unable to create summary.";
// The first batch is small, so that a few items of the source are done soon.
constexpr std::size_t kFirstBatchSize = 9;
// A sweep hands an item over at most this often in a run; an item the model never completes would
// otherwise go back to the online model after every change of the library.
constexpr int kSweepEnqueuesPerItemPerRun = 2;

template <class Map, class Value>
Value valueOr(const Map& map, const std::string& key, Value fallback) {
  const auto found = map.find(key);
  return found == map.end() ? fallback : found->second;
}

}  // namespace

double SourcesCoordinatorRules::titlesTagsLastRegenSeconds(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return 0;
  const char* begin = stored->data();
  const char* end = begin + stored->size();
  double seconds = 0;
  const std::from_chars_result parsed = std::from_chars(begin, end, seconds);
  // The whole text or nothing: white space, trailing text and values out of range read as none.
  if (parsed.ec != std::errc() || parsed.ptr != end) return 0;
  // Not finite would be no instant at all.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return seconds;
}

// ---- Starting a sweep --------------------------------------------------------------------------------

bool SourcesCoordinator::ReactionSteps::autoTitlesSweepMayStart(SourcesCoordinator& self,
                                                                const std::string& sourceNamespace) {
  const SweepBookkeepingState& sweep = self.sweepBookkeeping_;
  if (valueOr(sweep.aiPipelineActive, sourceNamespace, false)) return false;
  const bool paused = valueOr(sweep.aiPipelinePaused, sourceNamespace, false);
  const auto pending = sweep.aiPipelinePending.find(sourceNamespace);
  if (paused && pending != sweep.aiPipelinePending.end() && !pending->second.empty()) return false;
  if (AIOperationalModeSettings::current(*self.defaults_) == AIOperationalMode::mixed &&
      !self.titleModel_.hasLocalTitleModel) {
    self.titleModel_.titlesWaitingForModel = true;
    Log("[AutoTitles] Waiting for local model; sweep deferred", LogCategory::titles);
    return false;
  }
  self.titleModel_.titlesWaitingForModel = false;
  return true;
}

void SourcesCoordinator::startAutoTitlesSweepIfNeeded(const std::string& sourceNamespace) {
  assertOnMain("startAutoTitlesSweepIfNeeded");
  if (options_.hooks.startAutoTitlesSweepIfNeeded) {
    options_.hooks.startAutoTitlesSweepIfNeeded(*this, sourceNamespace);
    return;
  }
  if (!ReactionSteps::autoTitlesSweepMayStart(*this, sourceNamespace)) return;
  if (!aiPipelineDiscoveryInFlight_.insert(sourceNamespace).second) return;

  // Off the main queue; the coordinator is locked again only back there, so it is never released
  // on a utility thread.
  auto discover = [weak = weak_from_this(), &database = database_, main = mainQueue_->executor(),
                   sourceNamespace]() -> asio::awaitable<void> {
    std::optional<std::vector<std::int64_t>> ids;
    try {
      auto query = [sourceNamespace](SourcesDatabase& db) {
        const double lastRegen = titlesTagsLastRegenSeconds(db.getKV(sourceNamespace, kLastRegenerationKey));
        const DbDate since{
            std::chrono::duration_cast<DbDate::duration>(std::chrono::duration<double>(lastRegen))};
        return db.processing().listAIPipelineSweepCandidateIds(sourceNamespace, kFailedSummaryText, since);
      };
      ids = co_await database.performRead(std::move(query));
    } catch (const std::exception& error) {
      LogError("[AIPipeline] Sweep candidate query failed for " + sourceNamespace + ": " + error.what(),
               LogCategory::indexing);
    }
    auto apply = [weak, sourceNamespace, ids = std::move(ids)]() mutable -> asio::awaitable<void> {
      const std::shared_ptr<SourcesCoordinator> self = weak.lock();
      if (!self) co_return;
      self->aiPipelineDiscoveryInFlight_.erase(sourceNamespace);
      if (ids) ReactionSteps::applyAutoTitlesSweepCandidates(*self, sourceNamespace, std::move(*ids));
    };
    platform::coSpawn(main, std::move(apply));
  };
  platform::coSpawn(utilityExecutor(), std::move(discover));
}

void SourcesCoordinator::ReactionSteps::applyAutoTitlesSweepCandidates(SourcesCoordinator& self,
                                                                       const std::string& sourceNamespace,
                                                                       std::vector<std::int64_t> ids) {
  self.assertOnMain("applyAutoTitlesSweepCandidates");
  // The namespace may have gone, or another sweep started, while the query ran.
  if (!self.activeSourceNamespaces_.contains(sourceNamespace)) return;
  if (!autoTitlesSweepMayStart(self, sourceNamespace)) return;

  std::map<std::int64_t, int>& handedOver = self.sweepEnqueueCountsByNamespace_[sourceNamespace];
  std::erase_if(ids, [&handedOver](std::int64_t id) {
    const auto found = handedOver.find(id);
    return found != handedOver.end() && found->second >= kSweepEnqueuesPerItemPerRun;
  });
  if (ids.empty()) {
    Log("[AIPipeline] No candidates for " + sourceNamespace + " — summaries/titles/tags appear up to date",
        LogCategory::indexing);
    return;
  }
  for (const std::int64_t id : ids) ++handedOver[id];

  const auto total = static_cast<std::int64_t>(ids.size());
  SweepBookkeepingState& sweep = self.sweepBookkeeping_;
  sweep.aiPipelineActive[sourceNamespace] = true;
  sweep.aiPipelinePaused[sourceNamespace] = false;
  sweep.aiPipelinePending[sourceNamespace] = std::set<std::int64_t>(ids.begin(), ids.end());
  sweep.aiPipelineTotal[sourceNamespace] = total;
  sweep.pendingAutoTitleIds = std::set<std::int64_t>(ids.begin(), ids.end());
  sweep.autoTitlesBatchTotal = total;
  sweep.autoTitlesBatchDone = 0;

  const auto split = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), kFirstBatchSize));
  std::vector<std::int64_t> first(ids.begin(), split);
  std::vector<std::int64_t> rest(split, ids.end());
  Log("[AIPipeline] Enqueueing " + std::to_string(first.size()) + " notes from " + sourceNamespace +
          " for AI pipeline (total: " + std::to_string(total) + ")",
      LogCategory::indexing);
  // Not awaited: the pipeline takes the work at its own pace. The pipeline outlives the coordinator.
  auto enqueue = [&control = self.pipeline(), first = std::move(first),
                  rest = std::move(rest)]() -> asio::awaitable<void> {
    co_await control.enqueueLLM(first, /*force=*/true, /*front=*/false);
    if (rest.empty()) co_return;
    Log("[AIPipeline] " + std::to_string(rest.size()) +
            " additional notes will be processed as queue space becomes available",
        LogCategory::indexing);
    co_await control.enqueueLLM(rest, /*force=*/true, /*front=*/false);
  };
  platform::coSpawn(self.mainQueue_->executor(), std::move(enqueue));
}

void SourcesCoordinator::ReactionSteps::forgetSweepEnqueueCounts(SourcesCoordinator& self,
                                                                 const std::string& sourceNamespace) {
  self.sweepEnqueueCountsByNamespace_.erase(sourceNamespace);
}

// ---- Pruning ----------------------------------------------------------------------------------------

SourcesCoordinator::SweepBookkeepingState SourcesCoordinatorRules::pruneSweepBookkeeping(
    SweepBookkeepingState state, const std::set<std::int64_t>& completedIds) {
  std::int64_t removedFromLatest = 0;
  for (const std::int64_t id : completedIds)
    removedFromLatest += static_cast<std::int64_t>(state.pendingAutoTitleIds.erase(id));
  if (removedFromLatest > 0) {
    state.autoTitlesBatchDone += removedFromLatest;
    if (state.pendingAutoTitleIds.empty()) state.autoTitlesBatchDone = state.autoTitlesBatchTotal;
  }

  // The map's order is the namespaces' ascending order, so the last namespace touched sets the
  // counters.
  for (auto& [sourceNamespace, pending] : state.aiPipelinePending) {
    const std::size_t before = pending.size();
    for (const std::int64_t id : completedIds) pending.erase(id);
    if (pending.size() == before) continue;
    const auto remaining = static_cast<std::int64_t>(pending.size());
    if (const auto total = state.aiPipelineTotal.find(sourceNamespace);
        total != state.aiPipelineTotal.end()) {
      state.autoTitlesBatchDone = total->second - remaining;
      state.autoTitlesBatchTotal = std::max<std::int64_t>(total->second, 1);
    }
    if (remaining == 0) {
      state.aiPipelineActive[sourceNamespace] = false;
      state.aiPipelinePaused[sourceNamespace] = false;
    }
  }
  return state;
}

}  // namespace quorvel
