/*
 * Notes which fields of which items were patched since a given revision, so that rows built
 * meanwhile can take over the values already shown. Between begin and end each patch or readiness
 * update counts as one step; covers compares that count with the revision's advance, and overlay
 * copies the noted fields into the built rows.
 */
#include "ui/timeline/TimelineBuildPatchLog.h"

#include "ui/timeline/TimelineHeaderReadiness.h"

namespace quorvel {

void TimelineBuildPatchLog::begin(std::uint64_t targetedRevision) {
  baseline_ = targetedRevision;
  steps_ = 0;
  fields_.clear();
}

void TimelineBuildPatchLog::end() {
  baseline_.reset();
  steps_ = 0;
  fields_.clear();
}

void TimelineBuildPatchLog::notePatch(std::int64_t itemId, unsigned fields) {
  if (!baseline_) return;
  ++steps_;
  fields_[itemId] |= fields | processingState;
}

void TimelineBuildPatchLog::noteReadinessUpdate() {
  if (baseline_) ++steps_;
}

// True only if noted steps account for the whole advance: from baseline 10 with 3 steps, 13 is
// covered and 14 is not. Checking the order first keeps the unsigned subtraction from wrapping.
bool TimelineBuildPatchLog::covers(std::uint64_t baseline, std::uint64_t current) const {
  return baseline_ && *baseline_ == baseline && current >= baseline && current - baseline == steps_;
}

void TimelineBuildPatchLog::overlay(
    std::vector<FlatTimelineSnapshot::Row>& built,
    const std::function<const FlatTimelineSnapshot::ItemRow*(std::int64_t)>& shownRow) const {
  if (fields_.empty()) return;
  bool summaries = false;
  for (FlatTimelineSnapshot::Row& row : built) {
    auto* item = std::get_if<FlatTimelineSnapshot::ItemRow>(&row.value);
    if (item == nullptr || !item->itemId) continue;
    const auto noted = fields_.find(*item->itemId);
    if (noted == fields_.end()) continue;
    const FlatTimelineSnapshot::ItemRow* shown = shownRow(*item->itemId);
    if (shown == nullptr) continue;
    const unsigned fields = noted->second;
    if ((fields & title) != 0) item->title = shown->title;
    if ((fields & tags) != 0) {
      item->tags = shown->tags;
      item->hasLLMTags = shown->hasLLMTags;
    }
    if ((fields & summary) != 0 && item->hasSummary != shown->hasSummary) {
      item->hasSummary = shown->hasSummary;
      summaries = true;
    }
    item->processingState = shown->processingState;
    // Like a patch, a new signature, and never the one the table holds for the shown row.
    item->contentSig += item->contentSig + 1 == shown->contentSig ? 2 : 1;
  }
  if (summaries) TimelineHeaderReadiness::refreshFlags(built);
}

}  // namespace quorvel
