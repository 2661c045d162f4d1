// The menu bar of the delegate: built once, and validated each time a menu is about to show or an
// action fires. Two items, deleting and moving Browser Clips, are enabled only by an asynchronous
// check of the selected items' sources on the database's read queue.
#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/delegate/AppDelegate.h"
#include "app/window/MainWindowController.h"
#include "core/models/AIOperationalMode.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SelectionModel.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "ui/UIModeController.h"

namespace quorvel {

namespace {

// The source type of Browser Clips.
constexpr std::string_view kChromeSourceType = "chrome";

// The ids among itemIds whose items are Browser Clips, each once, in order of first appearance.
// On a read queue.
std::vector<std::int64_t> browserClipIds(SourcesDatabase& database,
                                         const std::vector<std::int64_t>& itemIds) {
  std::vector<std::int64_t> kept;
  std::unordered_set<std::int64_t> seen;
  // The first occurrence decides the position and repeats are skipped before any lookup, so {5, 9,
  // 5} gives at most {5, 9}.
  for (std::int64_t itemId : itemIds) {
    if (!seen.insert(itemId).second) continue;
    const std::optional<Item> item = database.items().getItemById(itemId);
    // An id with no stored item is dropped, not reported as an error; the same goes below for an
    // item whose source has no adapter. Neither counts as a Browser Clip.
    if (!item) continue;
    const SourceAdapter* adapter = database.sources().adapter(*item);
    if (adapter == nullptr) continue;
    if (adapter->sourceType() == kChromeSourceType) kept.push_back(itemId);
  }
  return kept;
}

}  // namespace

// ---- Building -----------------------------------------------------------------------------------

void AppDelegate::buildMenus() {
  mainMenu_ = makeMainMenu();
  // Each clip check remembers the item it belongs to. applyClipCheck compares a result's item with
  // this one, so a result started for an item of a replaced menu is ignored.
  deleteSelectedItemsCheck_.item = mainMenu_->itemWithAction(MenuAction::deleteSelectedItems);
  moveBrowserClipsCheck_.item = mainMenu_->itemWithAction(MenuAction::moveBrowserClipsToOtherSet);
  // The install hook is optional. Without it the menu is still built and can be looked up through
  // mainMenu_.
  if (options_.installMainMenu) options_.installMainMenu(mainMenu_);
}

// ---- Selection ----------------------------------------------------------------------------------

std::vector<std::int64_t> AppDelegate::selectedItemIdsForMenu() const {
  // No environment, no selection and a selection of another kind all give an empty list, which
  // callers treat as nothing selected.
  if (!environment_) return {};
  const std::optional<TimelineSelection>& selection = environment_->selectionModel().selection();
  if (!selection) return {};
  if (const auto* one = selection->as<TimelineSelection::Item>()) return {one->itemId};
  if (const auto* many = selection->as<TimelineSelection::Items>()) return many->ids;
  return {};
}

// Reduces a selection to one number, so that a later step can tell whether the selection is still
// the same without keeping the list. Order does not matter: {7, 3} and {3, 7} are both hashed as
// 3, 7. Repeats do count, because the size seeds the hash and every entry is mixed in.
std::size_t AppDelegate::selectionSignature(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // Every id feeds one running hash, in ascending order.
  std::size_t signature = std::hash<std::size_t>{}(sorted.size());
  for (std::int64_t id : sorted) {
    // The running value is mixed into its own update, so the result depends on the sequence of
    // ids; this is why the sort above is needed. The arithmetic is unsigned and wraps without
    // error.
    signature ^= std::hash<std::int64_t>{}(id) + 0x9e3779b97f4a7c15ULL + (signature << 6) + (signature >> 2);
  }
  return signature;
}

// True only for the single-item form of selection. A multi-item selection gives false even if its
// list holds just one id.
bool AppDelegate::isOneItemSelected() const {
  if (!environment_) return false;
  const std::optional<TimelineSelection>& selection = environment_->selectionModel().selection();
  return selection && selection->as<TimelineSelection::Item>() != nullptr;
}

// ---- Window state -------------------------------------------------------------------------------

MainWindowController* AppDelegate::windowController() const {
  // Null while there is no main window controller, and possibly afterwards too, so callers must
  // test the result.
  return mainWindowController_ ? mainWindowController_->windowController() : nullptr;
}

// A true result also proves that windowController() is not null. decideEnabled relies on this when
// it uses the controller after the check.
bool AppDelegate::isTimelineReady() const {
  const MainWindowController* controller = windowController();
  return controller != nullptr && controller->isTimelineInteractionEnabled();
}

bool AppDelegate::isTableFocused() const {
  const MainWindowController* controller = windowController();
  return controller != nullptr && controller->isTimelineTableFocused();
}

// ---- Validation ---------------------------------------------------------------------------------

bool AppDelegate::validateUserInterfaceItem(MenuItem* item) {
  assertOnMainQueue("validateUserInterfaceItem");
  const bool enabled = decideEnabled(item);
  if (item != nullptr) item->setEnabled(enabled);
  return enabled;
}

// Decides the state of one item and, on the way, refreshes its title, check mark or tool tip. The
// clip commands are the exception to an immediate answer: they return false here and may be
// enabled later by applyClipCheck.
bool AppDelegate::decideEnabled(MenuItem* item) {
  // Without an environment everything is disabled, even items with no action. This must stay
  // first, because cases below dereference environment_ unchecked.
  if (!environment_) return false;
  if (item == nullptr) return true;
  if (item->action() == MenuAction::none) return true;

  const MainWindowController* controller = windowController();
  switch (item->action()) {
    case MenuAction::closeOrHideWindow: {
      // With no window provider the main window does not count as key, so the title is the one for
      // closing.
      const bool mainIsKey = options_.windows != nullptr && options_.windows->keyWindow() == KeyWindow::main;
      item->setTitle(std::string(mainIsKey ? MenuTitles::kHideWindow : MenuTitles::kCloseWindow));
      return true;
    }
    case MenuAction::toggleDetailSidebar:
      item->setChecked(defaults_->boolean(kShowDetailSidebarKey));
      return true;
    case MenuAction::toggleQuickLook: {
      item->setChecked(controller != nullptr && controller->isQuickLookShowing());
      return isTimelineReady() && isTableFocused() && !selectedItemIdsForMenu().empty();
    }
    case MenuAction::toggleStarSelection: {
      const bool ready = isTimelineReady() && isTableFocused();
      if (ready) {
        // The controller is safe to dereference because ready implies it exists. An empty answer
        // selects the combined star/unstar title. When not ready, the previous title stays.
        const std::optional<bool> shouldStar = controller->shouldStarSelectedItems();
        item->setTitle(std::string(!shouldStar   ? MenuTitles::kStarUnstarSelection
                                   : *shouldStar ? MenuTitles::kStarSelected
                                                 : MenuTitles::kUnstarSelected));
      }
      return ready && !selectedItemIdsForMenu().empty();
    }
    case MenuAction::selectSummaryPane:
      return controller != nullptr && controller->isSidebarTabEnabled(SidebarTab::summary);
    case MenuAction::selectOriginalPane:
      return controller != nullptr && controller->isSidebarTabEnabled(SidebarTab::original);
    case MenuAction::selectChatPane:
      return controller != nullptr && controller->isSidebarTabEnabled(SidebarTab::chat);
    case MenuAction::chatWithKnowledgebase: {
      // Read once, so that the tool tip and the enabled state come from the same answer. A ready
      // state clears any earlier reason.
      const HelpDocsReadiness readiness = environment_->helpDocsReadiness().helpDocsReadiness();
      item->setToolTip(readiness.isReady() ? std::string() : readiness.disabledReason());
      return readiness.isReady();
    }
    case MenuAction::openSelectedItem:
      return isTimelineReady() && isOneItemSelected();
    case MenuAction::copyLinkToSelectedItem: {
      const std::vector<std::int64_t> ids = selectedItemIdsForMenu();
      // Zero or one id gives the singular title, two or more the plural.
      item->setTitle(
          std::string(ids.size() < 2 ? MenuTitles::kCopyLinkToItem : MenuTitles::kCopyLinksToItems));
      return isTimelineReady() && !ids.empty();
    }
    case MenuAction::exportSelectionAsMarkdown:
      return isTimelineReady() && !selectedItemIdsForMenu().empty();
    case MenuAction::deleteSelectedItems:
      item->setTitle(std::string(MenuTitles::kDeleteBrowserClips));
      startClipCheck(ClipCheckKind::deleteItems, *item, selectedItemIdsForMenu());
      // Disabled until the database answers; the check just started enables the item if it finds
      // at least one clip.
      return false;
    case MenuAction::moveBrowserClipsToOtherSet:
      item->setTitle(std::string(MenuTitles::kMoveBrowserClips));
      startClipCheck(ClipCheckKind::moveItems, *item, selectedItemIdsForMenu());
      return false;
    case MenuAction::regenerateTitleTagsAndSummary:
      return isTimelineReady() && !environment_->uiModeController().isHelpDocsMode() &&
             !selectedItemIdsForMenu().empty();
    case MenuAction::generateFullSummaryForSelection: {
      // Clears a tip left by an earlier validation, since validateFullSummary sets one only when
      // some items are filtered out.
      item->setToolTip({});
      const std::vector<std::int64_t> ids = selectedItemIdsForMenu();
      if (!isTimelineReady() || environment_->uiModeController().isHelpDocsMode() || ids.empty())
        return false;
      return validateFullSummary(*item, ids);
    }
    case MenuAction::copyPipelineDebugReport:
      return isOneItemSelected();
    case MenuAction::reextractHTMLForSelectedItem:
      return isTimelineReady() && isOneItemSelected();
    case MenuAction::regenerateSummary:
      return controller != nullptr && controller->isRegenerateSummaryEnabled();
    case MenuAction::consolidateAITags:
      // Disabled while a consolidation task is held, so a second one cannot be started from the
      // menu.
      return !tagConsolidationTask_.has_value();
    default:
      return true;
  }
}

// Whether an otherwise allowed full summary is enabled; sets the YouTube tool tip in online mode.
bool AppDelegate::validateFullSummary(MenuItem& item, const std::vector<std::int64_t>& ids) {
  if (AIOperationalModeSettings::current(*defaults_) != AIOperationalMode::online) return true;
  const MainWindowController* controller = windowController();
  // Besides skipping the filter when the table lacks focus, this guarantees that controller is not
  // null below.
  if (!isTableFocused()) return true;
  const std::optional<std::vector<std::int64_t>> kept =
      controller->filterFullSummaryItemIdsForOnlineMode(ids);
  if (!kept) return true;
  // With 3 ids and 2 kept, the item is enabled and carries the tip; with 0 kept it has the tip but
  // is disabled. An empty optional from the filter means no restriction.
  if (kept->size() < ids.size()) item.setToolTip(std::string(MenuTitles::kYouTubeOnlineToolTip));
  return !kept->empty();
}

// ---- Browser-Clips checks -----------------------------------------------------------------------

AppDelegate::ClipCheck& AppDelegate::clipCheck(ClipCheckKind kind) {
  // Each command has its own task and generation, so validating one does not cancel the check of
  // the other.
  return kind == ClipCheckKind::deleteItems ? deleteSelectedItemsCheck_ : moveBrowserClipsCheck_;
}

// Clears the item's old result, then looks for clips off the main queue. The outcome returns
// through applyClipCheck, tagged with the generation and signature taken here.
void AppDelegate::startClipCheck(ClipCheckKind kind, MenuItem& item, const std::vector<std::int64_t>& ids) {
  item.setToolTip({});
  item.setRepresentedIds({});
  if (!isTimelineReady() || ids.empty()) return;

  ClipCheck& check = clipCheck(kind);
  std::shared_ptr<MenuItem> shared = mainMenu_ ? mainMenu_->itemWithAction(item.action()) : nullptr;
  // The task needs shared ownership to watch the item weakly, and only the built menu can supply
  // it; hence the lookup by action and the identity test.
  if (shared.get() != &item) return;  // an item of no menu the delegate built: nothing to update later
  check.item = shared;
  check.task.cancel();
  // Cancelling may come too late for a task that has already posted its result. The generation
  // covers that case: once check 5 has started, a result tagged 4 is dropped.
  const std::int64_t generation = ++check.generation;
  const std::size_t signature = selectionSignature(ids);

  // The delegate and the item are held weakly, so a pending check does not keep them alive. The
  // rest is captured by value, so the task reads no delegate members from the pool.
  auto task = [delegate = std::weak_ptr<AppDelegate*>(liveness_), weakItem = std::weak_ptr<MenuItem>(shared),
               ids, generation, signature, kind, database = options_.database,
               mainQueue = mainQueue_]() -> asio::awaitable<void> {
    auto read = database().performRead(
        [ids](SourcesDatabase& readDatabase) { return browserClipIds(readDatabase, ids); });
    std::vector<std::int64_t> kept = co_await std::move(read);
    // Menu items and the selection belong to the main queue, so the result is handed back there
    // before either is touched.
    mainQueue->post([delegate, weakItem, generation, signature, kind, kept = std::move(kept)]() mutable {
      const std::shared_ptr<AppDelegate*> live = delegate.lock();
      const std::shared_ptr<MenuItem> item = weakItem.lock();
      if (!live || !item) return;
      (*live)->applyClipCheck(kind, item, generation, signature, std::move(kept));
    });
  };
  check.task = platform::coSpawn(options_.poolExecutor, std::move(task));
}

void AppDelegate::applyClipCheck(ClipCheckKind kind, const std::shared_ptr<MenuItem>& item,
                                 std::int64_t generation, std::size_t signature,
                                 std::vector<std::int64_t> kept) {
  ClipCheck& check = clipCheck(kind);
  if (check.item.lock() != item || check.generation != generation) return;
  // The selection can change without a new validation. If {1, 2} was checked and {1, 2, 3} is now
  // selected, the signatures differ and the item stays as it was.
  if (selectionSignature(selectedItemIdsForMenu()) != signature) return;
  // One clip is enough: with 5 items selected and 2 of them clips, the item is enabled and
  // represents those 2 ids.
  const bool any = !kept.empty();
  item->setRepresentedIds(std::move(kept));
  item->setEnabled(any);
  if (any) {
    item->setToolTip({});
  } else {
    item->setToolTip(std::string(kind == ClipCheckKind::deleteItems ? MenuTitles::kOnlyClipsDeletedToolTip
                                                                    : MenuTitles::kOnlyClipsMovedToolTip));
  }
}

std::vector<std::int64_t> AppDelegate::idsForClipCommand(const MenuItem* sender) const {
  const std::vector<std::int64_t> current = selectedItemIdsForMenu();
  // A null sender, or one with no represented ids, falls through to the live selection. The
  // comparison ignores order, so the same ids listed differently still match.
  if (sender != nullptr && !sender->representedIds().empty() &&
      selectionSignature(sender->representedIds()) == selectionSignature(current)) {
    return sender->representedIds();
  }
  return current;
}

}  // namespace quorvel
