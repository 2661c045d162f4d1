// The pane's regeneration requests and its Browser Clips move, handed to the objects that carry
// them out. Both hold the pane weakly through what the controller passes them.
#include "ui/timeline/TimelineViewController.h"

#include <memory>
#include <utility>

#include "ui/timeline/BrowserClipMoveFlow.h"
#include "ui/timeline/TimelineRegenerationRequests.h"

namespace quorvel {

namespace {

// What both performers take from the pane alike.
template <typename Services>
Services itemAIServices(platform::MainQueue& mainQueue, platform::NotificationCenter& center,
                        const TimelineViewController::Collaborators& c) {
  // Works for any Services type that has these members under the same names. The queue and the
  // centre are kept as addresses, so both must outlive the performer that gets them.
  Services services;
  services.mainQueue = &mainQueue;
  services.notificationCenter = &center;
  services.defaults = c.defaults;
  services.database = c.database;
  services.alerts = c.alerts;
  services.pipeline = c.pipeline;
  services.selectionModel = c.selectionModel;
  return services;
}

// Gives callers a real awaitable that finishes at once. A default-constructed asio::awaitable has
// no coroutine behind it and must not be awaited.
asio::awaitable<void> noItemAIOperation() { co_return; }

// The performer's operation, or one that does nothing while there is no performer. Not a
// coroutine itself: the arguments go into the operation's own frame at once.
template <typename Performer, typename Operation, typename... Args>
asio::awaitable<void> forwardItemAIOperation(const std::shared_ptr<Performer>& performer, Operation operation,
                                             Args&&... args) {
  if (!performer) return noItemAIOperation();
  return ((*performer).*operation)(std::forward<Args>(args)...);
}

}  // namespace

// Must run once a shared_ptr owns the controller, so not from its constructor: weak_from_this()
// would be empty there and each callback below would take its fallback for good. While either
// performer is null, the operations that need it do nothing.
void TimelineViewController::makeItemAIOperations() {
  const std::weak_ptr<TimelineViewController> weak = weak_from_this();
  const Collaborators& c = collaborators_;

  auto requests = itemAIServices<TimelineRegenerationRequests::Services>(mainQueue_, center_, c);
  requests.clock = c.clock;
  requests.orchestrator = c.manualSummaryRegenerationOrchestrator;
  requests.blockIfMixedModeUnavailable = c.blockIfMixedModeUnavailable;
  requests.sourcesCoordinator = c.sourcesCoordinator;
  // A pane that is gone counts as not enabled, so a request that outlives it sees interaction as
  // off.
  requests.isInteractionEnabled = [weak] {
    const std::shared_ptr<TimelineViewController> self = weak.lock();
    return self && self->isInteractionEnabled();
  };
  requests.filterFullSummaryItemIdsForOnlineMode = [weak](const std::vector<std::int64_t>& ids) {
    const std::shared_ptr<TimelineViewController> self = weak.lock();
    // Without a pane or a coordinator the ids come back unfiltered, not as an empty list. The
    // coordinator is looked up at each call, so it may be set or replaced after this method has
    // run.
    if (!self || !self->coordinator_) return ids;
    return self->coordinator_->filterFullSummaryItemIdsForOnlineMode(ids);
  };
  regeneration_ = std::make_shared<TimelineRegenerationRequests>(std::move(requests));

  auto moves = itemAIServices<BrowserClipMoveFlow::Services>(mainQueue_, center_, c);
  moves.setManager = c.setManager;
  moves.setSwitchAwaiter = c.setSwitchAwaiter;
  moves.stopLocalAIForHold = c.stopLocalAIForHold;
  moves.clipsDirectory = c.clipsDirectory;
  moves.safetyCopyExecutor = c.safetyCopyExecutor;
  moves.uiModeController = c.uiModeController;
  moves.searchController = c.searchController;
  // Clears the selection in the table only, through the coordinator; the selection model is not
  // touched here. It does nothing when the pane or its coordinator is gone.
  moves.deselectAllRows = [weak] {
    const std::shared_ptr<TimelineViewController> self = weak.lock();
    if (self && self->coordinator_) self->coordinator_->applySelection(std::nullopt);
  };
  clipMoves_ = std::make_shared<BrowserClipMoveFlow>(std::move(moves));
}

// Not a coroutine itself: the performer is chosen at the call and the ids move into its operation.
// An asio awaitable is lazy, so the move starts only when the result is awaited or spawned.
asio::awaitable<void> TimelineViewController::moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds) {
  return forwardItemAIOperation(clipMoves_, &BrowserClipMoveFlow::moveBrowserClipsToOtherSet,
                                std::move(itemIds));
}

asio::awaitable<void> TimelineViewController::regenerateTitleAndTags(std::vector<std::int64_t> itemIds) {
  return forwardItemAIOperation(regeneration_, &TimelineRegenerationRequests::regenerateTitleAndTags,
                                std::move(itemIds));
}

// The source travels unchanged to the performer, which gets it with the ids it applies to.
asio::awaitable<void> TimelineViewController::regenerateSummary(std::vector<std::int64_t> itemIds,
                                                                ManualRegenerationSource source) {
  return forwardItemAIOperation(regeneration_, &TimelineRegenerationRequests::regenerateSummary,
                                std::move(itemIds), source);
}

asio::awaitable<void> TimelineViewController::regenerateDaySummary(Date date,
                                                                   ManualRegenerationSource source) {
  return forwardItemAIOperation(regeneration_, &TimelineRegenerationRequests::regenerateDaySummary, date,
                                source);
}

// The hours are passed on as given, with no check of range or order here.
asio::awaitable<void> TimelineViewController::regenerateDaypartSummary(Date date, std::int64_t startHour,
                                                                       std::int64_t endHour,
                                                                       ManualRegenerationSource source) {
  return forwardItemAIOperation(regeneration_, &TimelineRegenerationRequests::regenerateDaypartSummary, date,
                                startHour, endHour, source);
}

// Returns nothing to await, unlike the operations above, so the menu gets no word of completion.
// Without a performer the request is dropped silently.
void TimelineViewController::regenerateTitleTagsAndSummaryFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  if (regeneration_) regeneration_->regenerateTitleTagsAndSummaryFromItemMenu(itemIds);
}

// Takes the ids by reference and hands them on within the call, under the same null check as the
// menu request above.
void TimelineViewController::generateFullSummaryForSelectionFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  if (regeneration_) regeneration_->generateFullSummaryForSelectionFromItemMenu(itemIds);
}

}  // namespace quorvel
