// The timeline's context menus: which menu a row gets, the item menu built from the row caches,
// the header menus, and the database read that completes the item menu after it was handed out.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/models/AIOperationalMode.h"
#include "core/net/ItemDeepLinkFormatter.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

namespace quorvel {

// Builds the context menu for a timeline row in two stages. menuForRow picks a day, daypart or
// item menu; the item menu is filled at once from cached row data and returned with its delete and
// move entries disabled. A coroutine on the read executor then looks up each item's source in the
// database and, on the main queue, patches three entries of that same menu by position. The menu
// is held only weakly in between, so it may vanish before the patch arrives.
bool FlatTimelineRowRules::isInProgressProcessingState(std::int64_t state) {
  return state == 1 || state == 3 || state == 5 || state == 7;
}

std::shared_ptr<TimelineMenu> FlatTimelineTableCoordinator::menuForRow(std::int64_t row) {
  // The row is checked against both the row count and kinds_, since kinds_ is indexed directly
  // below and the two sizes are not assumed to agree.
  if (row < 0 || row >= numberOfRows() || row >= static_cast<std::int64_t>(kinds_.size())) return nullptr;
  const auto index = static_cast<std::size_t>(row);
  const RowKind kind = kinds_[index];
  // The help documents offer nothing for their headers.
  if (helpDocsSourceNamespace_ && kind != RowKind::item) return nullptr;
  if (kind == RowKind::day) {
    // Header caches are only read here, not filled. A header whose cache entry is still null gets
    // no menu.
    if (index >= dayCache_.size() || !dayCache_[index]) return nullptr;
    return contextMenuDay(dayCache_[index]->date);
  }
  if (kind == RowKind::daypart) {
    if (index >= daypartCache_.size() || !daypartCache_[index]) return nullptr;
    const DaypartCache& part = *daypartCache_[index];
    return contextMenuDaypart(part.date, part.startHour, part.endHour);
  }
  // Day and daypart headers within the selection are dropped. With rows 3 (a day), 5 and 6 (items)
  // selected, the menu covers 5 and 6.
  std::vector<std::int64_t> itemRows;
  if (const TimelineTableSurface* surface = table()) {
    for (const std::int64_t selected : surface->selectedRowIndexes())
      if (selected >= 0 && selected < static_cast<std::int64_t>(kinds_.size()) &&
          kinds_[static_cast<std::size_t>(selected)] == RowKind::item)
        itemRows.push_back(selected);
  }
  // Fewer than two selected item rows do not count as a multiple selection, so the menu is for the
  // requested row alone. This also covers a missing table.
  if (itemRows.size() < 2) itemRows = {row};
  return contextMenuForItems(itemRows);
}

std::shared_ptr<TimelineMenu> FlatTimelineTableCoordinator::contextMenuForItems(
    const std::vector<std::int64_t>& rows) {
  auto menu = std::make_shared<TimelineMenu>();
  // The enabled flags are worked out below and patched later, so the menu must not recompute them
  // itself.
  menu->autoenablesItems = false;
  if (table() == nullptr) return menu;

  const bool helpDocs = helpDocsSourceNamespace_.has_value();
  // Read once per menu, so the id lists and the tooltips below agree on the mode even if the
  // setting changes later.
  const bool online = AIOperationalModeSettings::current(defaults_) == AIOperationalMode::online;

  std::vector<std::int64_t> ordered = rows;
  // std::unique removes only neighbouring duplicates, so the rows must be sorted first. Rows 6, 4,
  // 6 become 4, 6, which also puts the ids in table order.
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());

  std::vector<std::int64_t> itemIds;
  std::vector<std::string> stableUUIDs;
  std::vector<std::int64_t> regenerationIds;
  std::vector<std::int64_t> fullSummaryIds;
  bool allStarred = true;
  bool anyYouTube = false;
  for (const std::int64_t row : ordered) {
    if (row < 0 || row >= static_cast<std::int64_t>(kinds_.size()) ||
        kinds_[static_cast<std::size_t>(row)] != RowKind::item)
      continue;
    const std::optional<ItemMeta> meta = ensuredMeta(row);
    const std::optional<ItemRenderData> render = ensuredRenderData(row);
    // A row without an id cannot be acted on. It is left out of the lists and does not affect
    // allStarred.
    if (!meta || !meta->itemId) continue;
    const std::int64_t id = *meta->itemId;
    itemIds.push_back(id);
    stableUUIDs.push_back(meta->stableUUID.value_or(""));
    // An item without render data can still be opened, exported or starred, but its star and
    // processing state are unknown. It therefore counts as unstarred and is kept out of both
    // regeneration lists.
    if (!render) {
      allStarred = false;
      continue;
    }
    allStarred = allStarred && render->isStarred;
    const bool youTube = render->icon == kYouTubeIcon;
    anyYouTube = anyYouTube || youTube;
    // Items already being processed are not offered for regeneration. The star and YouTube flags
    // are updated before this point, so such items still count towards them.
    if (isInProgressProcessingState(render->processingState)) continue;
    regenerationIds.push_back(id);
    // fullSummaryIds is a subset of regenerationIds that lacks only the YouTube items skipped in
    // Online mode. The tooltip choice below depends on this when it compares the two sizes.
    if (!(online && youTube)) fullSummaryIds.push_back(id);
  }

  const std::size_t count = itemIds.size();
  auto entry = [](std::string title, TimelineMenuAction action, TimelineMenuObject object, bool enabled) {
    return TimelineMenuEntry{.title = std::move(title),
                             .action = action,
                             .representedObject = std::move(object),
                             .enabled = enabled};
  };
  const std::optional<std::string> links = ItemDeepLinkFormatter::pasteboardString(stableUUIDs);
  TimelineMenuObject openObject;
  // Open takes a single id, the type menuOpen accepts. For any other count the payload stays
  // default-constructed and the entry is disabled.
  if (count == 1) openObject = itemIds.front();
  TimelineMenuObject linkObject;
  if (links) linkObject = *links;

  auto& entries = menu->entries;
  entries.push_back(entry("Open", TimelineMenuAction::open, openObject, count == 1));
  entries.push_back(entry(count < 2 ? "Copy Link to Item" : "Copy Links to Items",
                          TimelineMenuAction::copyLinkToItem, linkObject, links.has_value()));
  entries.push_back(entry(count == 1 ? "Export as Markdown File" : "Export as Markdown Files",
                          TimelineMenuAction::exportMarkdown, itemIds, count > 0));
  // Unstarring is offered only if every counted item is starred; one unstarred item turns the
  // entry into starring them all.
  entries.push_back(entry(allStarred ? "Unstar selected items" : "Star selected items",
                          TimelineMenuAction::toggleStarSelected,
                          TimelineMenuStarSelection{.ids = itemIds, .target = !allStarred}, count > 0));
  // This entry and the next start disabled with no ids, because which items are browser clips is
  // known only after the database read.
  entries.push_back(entry(count < 2 ? "Delete" : "Remove removable items", TimelineMenuAction::deleteSelected,
                          std::vector<std::int64_t>{}, false));
  entries.push_back(entry("Move Browser Clips to Other Set\u2026",
                          TimelineMenuAction::moveBrowserClipsToOtherSet, std::vector<std::int64_t>{},
                          false));
  entries.push_back(TimelineMenuEntry::separator());
  TimelineMenuEntry regenerate =
      entry("Regenerate Title, Tags & Summary", TimelineMenuAction::regenTitleTagsSelected, regenerationIds,
            !regenerationIds.empty() && !helpDocs);
  TimelineMenuEntry fullSummary = entry("Generate Full Summary", TimelineMenuAction::regenSummarySelected,
                                        fullSummaryIds, !fullSummaryIds.empty() && !helpDocs);
  if (helpDocs) {
    regenerate.toolTip = "Disabled for documentation items.";
    fullSummary.toolTip = "Disabled for documentation items.";
  }
  if (online && anyYouTube) {
    // Example in Online mode with nothing in progress: one YouTube item leaves no ids, so the
    // first text explains the disabled entry. Two other items plus one YouTube item give 2 of 3
    // ids, so the second text explains the skipped one.
    if (fullSummaryIds.empty())
      fullSummary.toolTip =
          "Disabled for YouTube items in Online mode (micro summary already acts as a full summary).";
    else if (fullSummaryIds.size() < regenerationIds.size())
      fullSummary.toolTip =
          "YouTube items are skipped in Online mode (micro summary already acts as a full summary).";
  }
  entries.push_back(std::move(regenerate));
  entries.push_back(std::move(fullSummary));

  // 0, 4 and 5 are the positions of the open, delete and move entries pushed above. Adding or
  // reordering entries before the separator means changing these numbers too. The ids can be moved
  // here because the entries hold their own copies.
  if (!itemIds.empty()) scheduleContextMenuDetailsUpdate(std::move(itemIds), menu, 0, 4, 5);
  return menu;
}

std::shared_ptr<TimelineMenu> FlatTimelineTableCoordinator::contextMenuDay(Date date) const {
  auto menu = std::make_shared<TimelineMenu>();
  menu->entries.push_back(TimelineMenuEntry{
      .title = "Regenerate Day Summary", .action = TimelineMenuAction::regenDay, .representedObject = date});
  return menu;
}

std::shared_ptr<TimelineMenu> FlatTimelineTableCoordinator::contextMenuDaypart(Date date, std::int64_t start,
                                                                               std::int64_t end) const {
  auto menu = std::make_shared<TimelineMenu>();
  menu->entries.push_back(TimelineMenuEntry{.title = "Regenerate Daypart Summary",
                                            .action = TimelineMenuAction::regenDaypart,
                                            .representedObject = TimelineMenuDaypart{date, start, end}});
  return menu;
}

// Sorts the items by source type. Items that no longer exist or have no adapter are counted
// nowhere, so chromeIds and otherSourceCount together can be fewer than itemIds.
FlatTimelineTableCoordinator::ContextMenuDetails FlatTimelineRowRules::fetchContextMenuDetails(
    SourcesDatabase& database, const std::vector<std::int64_t>& itemIds) {
  ContextMenuDetails details;
  for (const std::int64_t id : itemIds) {
    const std::optional<Item> item = database.items().getItemById(id);
    if (!item) continue;
    const SourceAdapter* adapter = database.sources().adapter(*item);
    if (adapter == nullptr) continue;
    // The adapter's label is used only for a single item, since several items may come from
    // sources with different labels.
    if (itemIds.size() == 1) details.openLabel = adapter->openActionLabel();
    if (adapter->sourceType() == "chrome")
      details.chromeIds.push_back(id);
    else
      ++details.otherSourceCount;
  }
  return details;
}

namespace {

// The ids and the weak pointers are taken by value so that they live in the coroutine frame across
// suspensions. The database and main queue are references, so both must outlive the coroutine.
asio::awaitable<void> runContextMenuDetailsUpdate(std::weak_ptr<FlatTimelineTableCoordinator> weak,
                                                  SourcesDatabase& database, platform::MainQueue& mainQueue,
                                                  std::vector<std::int64_t> itemIds,
                                                  std::weak_ptr<TimelineMenu> menu, std::size_t openEntry,
                                                  std::size_t deleteEntry, std::size_t moveEntry) {
  // The coordinator is looked at once, before the read.
  if (weak.expired()) co_return;
  auto read = database.performRead([itemIds](SourcesDatabase& db) {
    return FlatTimelineTableCoordinator::fetchContextMenuDetails(db, itemIds);
  });
  const FlatTimelineTableCoordinator::ContextMenuDetails details = co_await std::move(read);
  const std::size_t itemCount = itemIds.size();
  // Everything is captured by value because this runs later on the main queue. The menu is locked
  // only there, which keeps it alive for the whole patch.
  auto apply = [menu, details, itemCount, openEntry, deleteEntry, moveEntry] {
    // A menu dismissed and discarded meanwhile is left alone.
    if (const std::shared_ptr<TimelineMenu> shown = menu.lock())
      FlatTimelineTableCoordinator::applyContextMenuDetails(*shown, details, itemCount, openEntry,
                                                            deleteEntry, moveEntry);
  };
  auto onMain = platform::runOn(mainQueue.executor(), std::move(apply));
  co_await std::move(onMain);
}

}  // namespace

void FlatTimelineTableCoordinator::scheduleContextMenuDetailsUpdate(std::vector<std::int64_t> itemIds,
                                                                    std::weak_ptr<TimelineMenu> menu,
                                                                    std::size_t openEntry,
                                                                    std::size_t deleteEntry,
                                                                    std::size_t moveEntry) {
  (void)platform::coSpawn(
      readExecutor_, runContextMenuDetailsUpdate(weak_from_this(), database(), mainQueue_, std::move(itemIds),
                                                 std::move(menu), openEntry, deleteEntry, moveEntry));
}

// Patches the menu in place. Both clip entries receive only the clip ids: with three items of
// which one is a clip, delete and move become enabled and act on that one.
void FlatTimelineRowRules::applyContextMenuDetails(TimelineMenu& menu,
                                                           const ContextMenuDetails& details,
                                                           std::size_t itemCount, std::size_t openEntry,
                                                           std::size_t deleteEntry, std::size_t moveEntry) {
  // Checking the largest position once covers all three lookups; a menu that is too short is left
  // wholly unchanged.
  const std::size_t last = std::max({openEntry, deleteEntry, moveEntry});
  if (last >= menu.entries.size()) return;
  const bool hasClips = !details.chromeIds.empty();
  menu.entries[openEntry].title = details.openLabel;
  TimelineMenuEntry& remove = menu.entries[deleteEntry];
  remove.representedObject = details.chromeIds;
  remove.enabled = hasClips;
  // The reason is given only for a single item that is not a clip. A count of zero here means that
  // its item or adapter was not found, which selects the more general wording.
  if (itemCount == 1 && !hasClips)
    remove.toolTip = details.otherSourceCount >= 1 ? "Delete in source app" : "Delete in source";
  else
    remove.toolTip.clear();
  TimelineMenuEntry& move = menu.entries[moveEntry];
  move.representedObject = details.chromeIds;
  move.enabled = hasClips;
  move.toolTip = hasClips ? std::string() : std::string("Only Browser Clips can be moved.");
  // Listeners are told only after all three entries are final, so a redraw triggered by the first
  // call does not see a half-patched menu.
  if (menu.onEntryChanged) {
    menu.onEntryChanged(openEntry);
    menu.onEntryChanged(deleteEntry);
    menu.onEntryChanged(moveEntry);
  }
}

}  // namespace quorvel
