// Deleted items leave the shown snapshot without a rebuild: the named items that the database no
// longer holds lose their rows, the headers of their days left without items go, the remaining
// headers' readiness is recomputed, and the result is applied as a row diff so that selection and
// scroll position carry over. One check runs at a time; the notices that come while it runs, or
// during the short pause after a removal, are checked and removed together by the next.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/MainQueue.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTasks.h"

namespace quorvel {

namespace {

// Whether each header's section holds an item of the header's day, and one with a summary: a day's
// section runs to the next day row, a daypart's to the next header. One pass over the rows.
struct SectionContents {
  bool hasItems = false;
  bool hasSummary = false;
};

std::vector<SectionContents> sectionContents(const std::vector<FlatTimelineSnapshot::Row>& rows) {
  std::vector<SectionContents> contents(rows.size());
  std::optional<std::size_t> day;
  std::optional<std::size_t> daypart;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const FlatTimelineSnapshot::Row& row = rows[k];
    if (row.day() != nullptr) {
      day = k;
      daypart.reset();
      continue;
    }
    if (row.daypart() != nullptr) {
      daypart = k;
      continue;
    }
    const FlatTimelineSnapshot::ItemRow& item = *row.item();
    for (const std::optional<std::size_t>& header : {day, daypart}) {
      if (!header) continue;
      const FlatTimelineSnapshot::Row& headerRow = rows[*header];
      const std::string& dayKey = headerRow.day() ? headerRow.day()->dayKey : headerRow.daypart()->dayKey;
      if (item.dayKey != dayKey) continue;
      contents[*header].hasItems = true;
      contents[*header].hasSummary = contents[*header].hasSummary || item.hasSummary;
    }
  }
  return contents;
}

// The header with its readiness; its signature moves only when the readiness does.
template <class Header>
FlatTimelineSnapshot::Row withReadiness(Header header, bool isReady) {
  if (header.isReady != isReady) {
    header.isReady = isReady;
    ++header.contentSig;
  }
  return FlatTimelineSnapshot::Row{std::move(header)};
}

}  // namespace

std::optional<std::string> FlatTimelineRowRules::decodeNamespace(const nlohmann::json* userInfo) {
  if (userInfo == nullptr || !userInfo->is_object()) return std::nullopt;
  const auto found = userInfo->find("namespace");
  if (found == userInfo->end() || !found->is_string()) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<FlatTimelineTableCoordinator::ItemDeletionTarget> FlatTimelineRowRules::decodeItemDeletionTargets(
    const nlohmann::json& userInfo) {
  std::vector<const nlohmann::json*> entries;
  const auto list = userInfo.is_object() ? userInfo.find("deletedItems") : userInfo.end();
  if (userInfo.is_object() && list != userInfo.end() && list->is_array()) {
    for (const nlohmann::json& entry : *list) entries.push_back(&entry);
  } else {
    // A single item's notice names it at the top level.
    entries.push_back(&userInfo);
  }
  std::vector<ItemDeletionTarget> targets;
  targets.reserve(entries.size());
  for (const nlohmann::json* entry : entries) {
    if (!entry->is_object()) continue;
    ItemDeletionTarget target;
    if (const auto id = entry->find("itemId"); id != entry->end())
      target.itemId = ItemStore::decodeItemId(*id);
    if (const auto path = entry->find("filepath");
        path != entry->end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
      target.filepath = path->get<std::string>();
    }
    if (!target.itemId && !target.filepath) continue;
    target.sourceNamespace = decodeNamespace(entry);
    targets.push_back(std::move(target));
  }
  return targets;
}

void FlatTimelineTableCoordinator::handleItemDeleted(const platform::Notification& notice) {
  const auto* info = notice.payloadAs<nlohmann::json>();
  if (info == nullptr) return;
  std::vector<ItemDeletionTarget> targets = decodeItemDeletionTargets(*info);
  if (targets.empty()) return;
  markCachedFullSnapshotStaleIfSearching();
  std::vector<std::string> logged;
  for (const ItemDeletionTarget& target : targets) {
    if (!target.sourceNamespace) continue;
    if (std::find(logged.begin(), logged.end(), *target.sourceNamespace) != logged.end()) continue;
    logged.push_back(*target.sourceNamespace);
    logger_.debug("[Timeline] quorvelItemDeleted namespace=" + *target.sourceNamespace, LogCategory::debug);
  }
  deletions_.pending.insert(deletions_.pending.end(), std::make_move_iterator(targets.begin()),
                            std::make_move_iterator(targets.end()));
  startDeletionCheckIfIdle();
}

void FlatTimelineTableCoordinator::startDeletionCheckIfIdle() {
  if (deletions_.running || deletions_.pending.empty()) return;
  if (clock_.steadyNow() < deletions_.pauseEnds) {
    if (deletions_.pauseTimerArmed) return;
    if (!deletions_.pauseTimer) deletions_.pauseTimer = clock_.makeTimer(mainQueue_.executor());
    deletions_.pauseTimerArmed = true;
    deletions_.pauseTimer->expiresAt(deletions_.pauseEnds);
    deletions_.pauseTimer->asyncWait([weak = weak_from_this()](std::error_code error) {
      const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
      if (!self || error) return;
      self->deletions_.pauseTimerArmed = false;
      self->startDeletionCheckIfIdle();
    });
    return;
  }
  deletions_.running = true;
  (void)platform::coSpawn(readExecutor_, Tasks::checkDeletedItems(weak_from_this(), database(), mainQueue_,
                                                                  std::exchange(deletions_.pending, {})));
}

void FlatTimelineTableCoordinator::finishDeletionCheck(const std::unordered_set<std::int64_t>& itemIds,
                                                       const std::unordered_set<std::string>& filepaths) {
  const auto started = clock_.steadyNow();
  if (!itemIds.empty() || !filepaths.empty()) applyItemsDeletedSnapshotUpdate(itemIds, filepaths);
  const auto ended = clock_.steadyNow();
  // The removal costs what the shown rows cost, however few items it removes: the notices that come
  // during the pause after it wait and go together, so that the main queue spends at most a quarter
  // of its time on them however many items are deleted.
  deletions_.pauseEnds = ended + kDeletionPauseFactor * (ended - started);
  deletions_.running = false;
  startDeletionCheckIfIdle();
}

asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::checkDeletedItems(
    std::weak_ptr<FlatTimelineTableCoordinator> weak, SourcesDatabase& database,
    platform::MainQueue& mainQueue, std::vector<ItemDeletionTarget> targets) {
  if (weak.expired()) co_return;
  std::vector<std::int64_t> ids;
  for (const ItemDeletionTarget& target : targets) {
    if (target.itemId) ids.push_back(*target.itemId);
  }
  // One read for all of them: an item re-added (or never removed) before now stays.
  auto read = database.performRead([ids = std::move(ids)](SourcesDatabase& db) {
    std::unordered_set<std::int64_t> existing;
    for (const std::int64_t id : ids) {
      if (db.items().getItemById(id)) existing.insert(id);
    }
    return existing;
  });
  const std::unordered_set<std::int64_t> existing = co_await std::move(read);
  std::unordered_set<std::int64_t> itemIds;
  std::unordered_set<std::string> filepaths;
  for (ItemDeletionTarget& target : targets) {
    if (target.itemId && existing.contains(*target.itemId)) continue;
    if (target.itemId) itemIds.insert(*target.itemId);
    if (target.filepath) filepaths.insert(std::move(*target.filepath));
  }
  // Back on the main queue in every case: the notices that came meanwhile wait for this check.
  auto apply = [weak, itemIds = std::move(itemIds), filepaths = std::move(filepaths)] {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock())
      self->finishDeletionCheck(itemIds, filepaths);
  };
  auto onMain = platform::runOn(mainQueue.executor(), std::move(apply));
  co_await std::move(onMain);
}

void FlatTimelineTableCoordinator::applyItemsDeletedSnapshotUpdate(
    const std::unordered_set<std::int64_t>& itemIds, const std::unordered_set<std::string>& filepaths) {
  assertOnMainQueue("applyItemsDeletedSnapshotUpdate(itemIds:filepaths:)");
  if (snapshot_.rows.empty()) return;
  const auto deleted = [&](const Row& row) {
    const FlatTimelineSnapshot::ItemRow* item = row.item();
    return item != nullptr &&
           ((item->itemId && itemIds.contains(*item->itemId)) || filepaths.contains(item->itemURL));
  };
  std::unordered_set<std::string> dayKeys;
  std::vector<char> marked(snapshot_.rows.size(), 0);
  for (std::size_t i = 0; i < snapshot_.rows.size(); ++i) {
    if (!deleted(snapshot_.rows[i])) continue;
    marked[i] = 1;
    dayKeys.insert(snapshot_.rows[i].item()->dayKey);
  }
  // Nothing matched: no snapshot, revision or table change.
  if (dayKeys.empty()) return;
  // Applied at once, the result replaces the shown rows before anything reads them again: they are
  // moved into it rather than copied. A result parked while the user scrolls leaves them shown.
  const bool appliedAtOnce = !isScrolling_ && !freezeUIUpdates_;
  std::vector<Row> kept;
  kept.reserve(snapshot_.rows.size());
  for (std::size_t i = 0; i < snapshot_.rows.size(); ++i) {
    if (marked[i] != 0) continue;
    if (appliedAtOnce) {
      kept.push_back(std::move(snapshot_.rows[i]));
    } else {
      kept.push_back(snapshot_.rows[i]);
    }
  }
  FlatTimelineSnapshot next;
  next.rows = compactSectionsAfterDeletion(std::move(kept), dayKeys);
  next.hasChanges = true;
  submitTargetedPresentationSnapshot(std::move(next));
}

std::vector<FlatTimelineTableCoordinator::Row> FlatTimelineRowRules::compactSectionsAfterDeletion(
    std::vector<Row> rows, const std::unordered_set<std::string>& restrictTo) {
  const auto inScope = [&restrictTo](const std::string& dayKey) {
    return restrictTo.empty() || restrictTo.contains(dayKey);
  };
  const std::vector<SectionContents> contents = sectionContents(rows);
  // In place: the rows kept move down over the ones dropped.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const auto* day = rows[i].day()) {
      if (!contents[i].hasItems && inScope(day->dayKey)) continue;
      rows[kept++] = withReadiness(*day, contents[i].hasSummary);
    } else if (const auto* daypart = rows[i].daypart()) {
      if (!contents[i].hasItems && inScope(daypart->dayKey)) continue;
      rows[kept++] = withReadiness(*daypart, contents[i].hasSummary);
    } else {
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

void FlatTimelineTableCoordinator::submitTargetedPresentationSnapshot(FlatTimelineSnapshot snapshot) {
  ++targetedPresentationRevision_;
  applySnapshot(std::move(snapshot), currentSnapshotFreshnessStamp(), std::nullopt);
}

}  // namespace quorvel
