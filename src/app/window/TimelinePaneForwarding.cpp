/*
 * Passes menu and window commands on to the timeline's view controller, which is held only weakly.
 * Each call locks it first: with the pane gone, commands do nothing and queries answer false or
 * nullopt. The two coroutines also give up their strong reference before they suspend, so a
 * pending question or move does not keep a closed pane alive. timelineCollaborators() wires the
 * controller to the application's services and supplies the factory for the table coordinator that
 * some of the queries here ask.
 */
#include "app/window/TimelinePaneForwarding.h"

#include <utility>

#include "app/composition/AppEnvironment.h"
#include "ui/timeline/QuickLookPresenting.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

// A closed pane reads the same as one with interaction switched off.
bool TimelinePaneForwarding::isInteractionEnabled() const {
  const std::shared_ptr<TimelineViewController> controller = controller_.lock();
  return controller && controller->isInteractionEnabled();
}

void TimelinePaneForwarding::setInteractionEnabled(bool enabled) {
  // The locked pointer lasts for the whole call, so the controller cannot be destroyed halfway
  // through even if its other owners let go meanwhile. The other forwarding calls rely on the
  // same.
  if (const std::shared_ptr<TimelineViewController> controller = controller_.lock())
    controller->setInteractionEnabled(enabled);
}

// The ids are taken by value because an awaitable starts running only when awaited; a reference
// could outlive the caller's vector by then.
asio::awaitable<void> TimelinePaneForwarding::confirmDelete(std::vector<std::int64_t> itemIds) {
  std::shared_ptr<TimelineViewController> controller = controller_.lock();
  if (!controller) co_return;
  // The deletion holds the pane weakly while the user answers; so does this forwarding.
  auto confirm = controller->deleteSelectionFromItemMenu(std::move(itemIds));
  // Locals of a coroutine live in its frame across suspension, so without this reset the strong
  // reference would last until the user had answered.
  controller.reset();
  co_await std::move(confirm);
}

asio::awaitable<void> TimelinePaneForwarding::moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds) {
  // Declared outside the block so that it survives the lock, which is released at the closing
  // brace, before the wait begins.
  asio::awaitable<void> move;
  {
    // The move holds the controller weakly itself: a pane closed meanwhile is not kept alive here.
    const std::shared_ptr<TimelineViewController> controller = controller_.lock();
    // Checked once, when the coroutine starts; switching interaction off later does not stop a
    // move already under way from here.
    if (!controller || !controller->isInteractionEnabled()) co_return;
    move = controller->moveBrowserClipsToOtherSet(std::move(itemIds));
  }
  co_await std::move(move);
}

void TimelinePaneForwarding::exportMarkdownFromContextMenu(const std::vector<std::int64_t>& itemIds) {
  const std::shared_ptr<TimelineViewController> controller = controller_.lock();
  if (controller) controller->exportSelectionAsMarkdownFromItemMenu(itemIds);
}

void TimelinePaneForwarding::toggleQuickLookFromItemMenu() {
  if (const std::shared_ptr<TimelineViewController> controller = controller_.lock())
    controller->toggleQuickLookFromItemMenu();
}

void TimelinePaneForwarding::toggleStarForSelected() {
  if (const std::shared_ptr<TimelineViewController> controller = controller_.lock())
    controller->toggleStarSelectionFromItemMenu();
}

void TimelinePaneForwarding::regenerateTitleTagsAndSummaryFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  if (const std::shared_ptr<TimelineViewController> controller = controller_.lock())
    controller->regenerateTitleTagsAndSummaryFromItemMenu(itemIds);
}

void TimelinePaneForwarding::generateFullSummaryForSelectionFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  if (const std::shared_ptr<TimelineViewController> controller = controller_.lock())
    controller->generateFullSummaryForSelectionFromItemMenu(itemIds);
}

void TimelinePaneForwarding::reextractHTMLForSelectedItemFromDeveloperMenu() {
  if (const std::shared_ptr<TimelineViewController> controller = controller_.lock())
    controller->reextractHTMLForSelectedItemFromDeveloperMenu();
}

bool TimelinePaneForwarding::isTableFocused() const {
  const std::shared_ptr<TimelineViewController> controller = controller_.lock();
  return controller && controller->isTableFocused();
}

bool TimelinePaneForwarding::isQuickLookShowing() const {
  const std::shared_ptr<TimelineViewController> controller = controller_.lock();
  // The null test must come first, since a timeline can be built without a Quick Look presenter.
  return controller && controller->collaborators().quickLook != nullptr &&
         controller->collaborators().quickLook->isShowing();
}

std::optional<bool> TimelinePaneForwarding::shouldStarSelectedItems() const {
  const std::shared_ptr<TimelineViewController> controller = controller_.lock();
  if (!controller) return std::nullopt;
  // dynamic_cast gives null both for a missing coordinator and for one of another type, so either
  // case answers nullopt. That differs from false, which is a real answer about the selection.
  auto* coordinator = dynamic_cast<FlatTimelineTableCoordinator*>(controller->coordinator());
  return coordinator != nullptr ? coordinator->shouldStarSelectedItems() : std::nullopt;
}

std::optional<std::vector<std::int64_t>> TimelinePaneForwarding::filterFullSummaryItemIdsForOnlineMode(
    const std::vector<std::int64_t>& itemIds) const {
  const std::shared_ptr<TimelineViewController> controller = controller_.lock();
  // nullopt and not an empty list, which would read as if every id had been filtered out.
  if (!controller || controller->coordinator() == nullptr) return std::nullopt;
  return controller->coordinator()->filterFullSummaryItemIdsForOnlineMode(itemIds);
}

// Stores plain addresses, so the environment's services and the three objects passed in must
// outlive whatever uses the result.
TimelineViewController::Collaborators timelineCollaborators(AppEnvironment& environment,
                                                            ItemOpening* itemOpening,
                                                            QuickLookPresenting* quickLook,
                                                            Pasteboard* pasteboard) {
  TimelineViewController::Collaborators collaborators;
  collaborators.sourcesCoordinator = &environment.sourcesCoordinator();
  collaborators.selectionModel = &environment.selectionModel();
  collaborators.uiModeController = &environment.uiModeController();
  collaborators.searchController = &environment.searchController();
  collaborators.retrievalActivity = &environment.retrievalActivityController();
  collaborators.manualSummaryRegenerationOrchestrator = &environment.manualSummaryRegenerationOrchestrator();
  collaborators.itemOpening = itemOpening;
  collaborators.quickLook = quickLook;
  collaborators.pasteboard = pasteboard;
  // Captures nothing and reads the collaborators it is given when called. The main queue and
  // notification centre, which are not set here, are therefore whatever that argument holds at
  // that moment.
  collaborators.makeCoordinator =
      [](const TimelineViewController::Collaborators& c) -> std::shared_ptr<TimelineTableCoordinating> {
    FlatTimelineTableCoordinator::Options options;
    options.mainQueue = c.mainQueue;
    options.notificationCenter = c.notificationCenter;
    options.quickLook = c.quickLook;
    auto coordinator = std::make_shared<FlatTimelineTableCoordinator>(options);
    coordinator->setPasteboard(c.pasteboard);
    return coordinator;
  };
  return collaborators;
}

}  // namespace quorvel
