// Render data made ahead of display for the item rows around the visible ones: their plain values
// are gathered here, turned into render values on the prewarmer's queue, and written back into the
// entries still empty, as long as the rows are those of the same snapshot generation.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/PerformanceFeatureFlags.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include "ui/timeline/TimelineRetrievalPresentation.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTasks.h"

namespace quorvel {

void FlatTimelineTableCoordinator::cancelPrewarm() {
  ++prewarmRunId_;
  if (prewarmTask_) prewarmTask_->cancel();
  prewarmTask_.reset();
}

void FlatTimelineTableCoordinator::schedulePrewarmIfNeeded(std::int64_t generation) {
  // Read on each use, so switching the setting off stops the next run.
  if (!PerformanceFeatureFlags::timelinePrewarmEnabled(defaults_)) {
    cancelPrewarm();
    return;
  }
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  const TimelineRowRange visible = table->rowsInRect(table->visibleRect());
  if (visible.location < 0) return;
  // Two visible heights above and two below the visible rows.
  const std::int64_t n = std::max<std::int64_t>(visible.length, 1);
  const std::int64_t first = std::max<std::int64_t>(0, visible.location - 2 * n);
  const std::int64_t end = std::min(visible.location + 3 * n, numberOfRows());
  if (first >= end) return;
  std::vector<TimelineCachePrewarmer::ItemInput> inputs = buildPrewarmInputs(first, end);
  // Nothing left to prepare: a run already under way goes on.
  if (inputs.empty()) return;

  const bool chatContextActive = retrieval_->chatContext().has_value();
  spLog_.event("SchedulePrewarm", std::to_string(inputs.size()) + " rows");
  cancelPrewarm();
  prewarmTask_ = platform::coSpawn(
      mainQueue_.executor(),
      Tasks::runPrewarm(weak_from_this(), timelinePrewarmer_, prewarmRunId_, generation, std::move(inputs),
                        chatContextActive, retrieval_->citationNumbers(), relevanceScoresSnapshot()));
}

asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::runPrewarm(
    std::weak_ptr<FlatTimelineTableCoordinator> weak, std::shared_ptr<TimelineCachePrewarmer> prewarmer,
    std::uint64_t runId, std::int64_t generation, std::vector<TimelineCachePrewarmer::ItemInput> inputs,
    bool chatContextActive, std::unordered_map<std::int64_t, std::int64_t> citations,
    std::unordered_map<std::int64_t, double> relevance) {
  if (weak.expired()) co_return;
  auto run = prewarmer->prewarm(generation, std::move(inputs), chatContextActive, std::move(citations),
                                std::move(relevance));
  const TimelineCachePrewarmer::Result result = co_await std::move(run);
  // Back on the main queue, where this task runs.
  const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
  if (!self || self->prewarmRunId_ != runId) co_return;
  self->prewarmTask_.reset();
  self->applyPrewarmResult(result);
}

std::unordered_map<std::int64_t, double> FlatTimelineTableCoordinator::relevanceScoresSnapshot() const {
  return retrieval_->relevanceScores();
}

std::vector<TimelineCachePrewarmer::ItemInput> FlatTimelineTableCoordinator::buildPrewarmInputs(
    std::int64_t first, std::int64_t end) const {
  std::vector<TimelineCachePrewarmer::ItemInput> inputs;
  const std::int64_t last = std::min(end, numberOfRows());
  for (std::int64_t row = std::max<std::int64_t>(first, 0); row < last; ++row) {
    const auto r = static_cast<std::size_t>(row);
    if (r >= kinds_.size() || kinds_[r] != RowKind::item) continue;
    if (r >= itemRenderCache_.size() || itemRenderCache_[r]) continue;
    const FlatTimelineSnapshot::ItemRow* item = snapshot_.rows[r].item();
    if (item == nullptr) continue;
    inputs.push_back({row, item->itemId, item->stableUUID, item->itemURL, item->title, item->timeString,
                      item->iconName, TimelineCachePrewarmer::colorComponents(item->iconColor),
                      item->isStarred, TimelineCachePrewarmer::tagSeeds(item->tags), item->hasLLMTags,
                      item->hasChunks, item->processingState, item->hasAIPermanentFailure,
                      item->isEmptyContent, item->hasSummary});
  }
  return inputs;
}

void FlatTimelineTableCoordinator::applyPrewarmResult(const TimelineCachePrewarmer::Result& result) {
  // A snapshot applied through the row diff since the run started supersedes all of it.
  if (result.generation != snapshotGeneration_) return;
  for (const TimelineCachePrewarmer::ItemOutput& output : result.outputs) {
    if (output.rowIndex < 0 || output.rowIndex >= numberOfRows()) continue;
    const auto r = static_cast<std::size_t>(output.rowIndex);
    if (r >= kinds_.size() || kinds_[r] != RowKind::item || r >= itemRenderCache_.size()) continue;
    // Data made on demand meanwhile wins.
    if (itemRenderCache_[r]) continue;
    // The texts the run carried are the row's own; the row is read for them when they are shown.
    itemRenderCache_[r] = ItemRenderMarks{output.chatCitationNumber, output.chatRelevanceScore};
    if (r < itemMetaKnown_.size()) itemMetaKnown_[r] = 1;
  }
}

}  // namespace quorvel
