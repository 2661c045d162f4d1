// The pane's regeneration requests and its Browser Clips move, handed to the objects that carry
// them out. Both hold the pane weakly through what the controller passes them.
#include "ui/timeline/TimelineViewController.h"

#include <utility>

#include "ui/timeline/BrowserClipMoveFlow.h"
#include "ui/timeline/TimelineRegenerationRequests.h"

namespace quorvel {

void TimelineViewController::makeItemAIOperations() {
  const std::weak_ptr<TimelineViewController> weak = weak_from_this();
  const Collaborators& c = collaborators_;

  TimelineRegenerationRequests::Services requests;
  requests.mainQueue = &mainQueue_;
  requests.notificationCenter = &center_;
  requests.defaults = c.defaults;
  requests.clock = c.clock;
  requests.database = c.database;
  requests.alerts = c.alerts;
  requests.pipeline = c.pipeline;
  requests.orchestrator = c.manualSummaryRegenerationOrchestrator;
  requests.blockIfMixedModeUnavailable = c.blockIfMixedModeUnavailable;
  requests.selectionModel = c.selectionModel;
  requests.sourcesCoordinator = c.sourcesCoordinator;
  requests.isInteractionEnabled = [weak] {
    const std::shared_ptr<TimelineViewController> self = weak.lock();
    return self && self->isInteractionEnabled();
  };
  requests.filterFullSummaryItemIdsForOnlineMode = [weak](const std::vector<std::int64_t>& ids) {
    const std::shared_ptr<TimelineViewController> self = weak.lock();
    if (!self || !self->coordinator_) return ids;
    return self->coordinator_->filterFullSummaryItemIdsForOnlineMode(ids);
  };
  regeneration_ = std::make_shared<TimelineRegenerationRequests>(std::move(requests));

  BrowserClipMoveFlow::Services moves;
  moves.mainQueue = &mainQueue_;
  moves.notificationCenter = &center_;
  moves.defaults = c.defaults;
  moves.database = c.database;
  moves.setManager = c.setManager;
  moves.alerts = c.alerts;
  moves.setSwitchAwaiter = c.setSwitchAwaiter;
  moves.pipeline = c.pipeline;
  moves.stopLocalAIForHold = c.stopLocalAIForHold;
  moves.clipsDirectory = c.clipsDirectory;
  moves.safetyCopyExecutor = c.safetyCopyExecutor;
  moves.selectionModel = c.selectionModel;
  moves.uiModeController = c.uiModeController;
  moves.searchController = c.searchController;
  moves.deselectAllRows = [weak] {
    const std::shared_ptr<TimelineViewController> self = weak.lock();
    if (self && self->coordinator_) self->coordinator_->applySelection(std::nullopt);
  };
  clipMoves_ = std::make_shared<BrowserClipMoveFlow>(std::move(moves));
}

namespace {

asio::awaitable<void> noItemAIOperation() { co_return; }

}  // namespace

asio::awaitable<void> TimelineViewController::moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds) {
  if (!clipMoves_) return noItemAIOperation();
  return clipMoves_->moveBrowserClipsToOtherSet(std::move(itemIds));
}

asio::awaitable<void> TimelineViewController::regenerateTitleAndTags(std::vector<std::int64_t> itemIds) {
  if (!regeneration_) return noItemAIOperation();
  return regeneration_->regenerateTitleAndTags(std::move(itemIds));
}

asio::awaitable<void> TimelineViewController::regenerateSummary(std::vector<std::int64_t> itemIds,
                                                                ManualRegenerationSource source) {
  if (!regeneration_) return noItemAIOperation();
  return regeneration_->regenerateSummary(std::move(itemIds), source);
}

asio::awaitable<void> TimelineViewController::regenerateDaySummary(Date date,
                                                                   ManualRegenerationSource source) {
  if (!regeneration_) return noItemAIOperation();
  return regeneration_->regenerateDaySummary(date, source);
}

asio::awaitable<void> TimelineViewController::regenerateDaypartSummary(Date date, std::int64_t startHour,
                                                                       std::int64_t endHour,
                                                                       ManualRegenerationSource source) {
  if (!regeneration_) return noItemAIOperation();
  return regeneration_->regenerateDaypartSummary(date, startHour, endHour, source);
}

void TimelineViewController::regenerateTitleTagsAndSummaryFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  if (regeneration_) regeneration_->regenerateTitleTagsAndSummaryFromItemMenu(itemIds);
}

void TimelineViewController::generateFullSummaryForSelectionFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  if (regeneration_) regeneration_->generateFullSummaryForSelectionFromItemMenu(itemIds);
}

}  // namespace quorvel
