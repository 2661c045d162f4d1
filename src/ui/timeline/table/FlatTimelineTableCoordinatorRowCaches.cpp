// The coordinator's row identities and content signatures, its per-row caches (built whole,
// shallow, or lazily for one row) and the lookups that find a row again by item or by a remembered
// selection.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include "ui/timeline/TimelineRetrievalPresentation.h"

namespace quorvel {

namespace {

// 32-bit mixing constants widened with zeros: the golden ratio and MurmurHash3's first finaliser
// multiplier.
constexpr std::uint64_t kSignatureGoldenRatio = 0x9E3779B9;
constexpr std::uint64_t kSignatureMurmurMultiplier = 0x85EBCA6B;

}  // namespace

// The prefix keeps the kinds apart, so an item whose id equals a day key does not collide with
// that day. A daypart of day k from 6 to 12 becomes "P:k:6-12". A row that is neither day nor
// daypart is taken to be an item and dereferenced unchecked.
std::string FlatTimelineRowRules::identity(const Row& row) {
  if (const auto* day = row.day()) return "D:" + day->dayKey;
  if (const auto* daypart = row.daypart()) {
    return "P:" + daypart->dayKey + ":" + std::to_string(daypart->startHour) + "-" +
           std::to_string(daypart->endHour);
  }
  return "I:" + row.item()->id;
}

// Entry i belongs to row i, so a position in this list is also a row index of the snapshot.
std::vector<std::string> FlatTimelineRowRules::identities(const FlatTimelineSnapshot& snapshot) {
  std::vector<std::string> ids;
  ids.reserve(snapshot.rows.size());
  for (const Row& row : snapshot.rows) ids.push_back(identity(row));
  return ids;
}

// Coarse steps keep small score changes from altering a row's signature. No score gives 0, 0 and
// negative scores give 1, 0.426 gives 43, and the last step below 1 gives 100.
std::int64_t FlatTimelineRowRules::relevanceBucket(std::optional<double> score) {
  if (!score) return 0;
  // A score that is not a number counts as 1 or more.
  if (std::isnan(*score) || *score >= 1) return 101;
  // The cast relies on the check above: a value that is not a number would pass through std::max
  // and floor and have no valid integer form.
  return static_cast<std::int64_t>(std::floor(std::max(*score, 0.0) * 100)) + 1;
}

// Extends the signature made with the snapshot by what the retrieval adds to a row, its citation
// number and its relevance, so a row also counts as changed when only those marks change.
std::int64_t FlatTimelineTableCoordinator::rowContentSig(const Row& row) const {
  const FlatTimelineSnapshot::ItemRow* item = row.item();
  // Headers and items without an id cannot be looked up in the retrieval, so their own signature
  // stands.
  if (item == nullptr || !item->itemId) return row.contentSig();
  const std::optional<double> score = retrieval_->relevanceScore(*item->itemId);
  // Outside a chat and without a score the signature stays exactly as built. Within a chat it is
  // mixed even for an uncited item.
  if (!retrieval_->chatContext() && !score) return item->contentSig;
  const std::int64_t citation = retrieval_->citationNumber(*item->itemId).value_or(0);
  // Unsigned, so that the mixing wraps instead of overflowing.
  const auto c = static_cast<std::uint64_t>(citation);
  const auto b = static_cast<std::uint64_t>(relevanceBucket(score));
  std::uint64_t sig = static_cast<std::uint64_t>(item->contentSig) ^ kSignatureGoldenRatio;
  // Multiplied and shifted separately, so citation and bucket affect different bits. Scores of
  // 0.50 and 0.505 both fall in bucket 51 and give the same signature; a new citation number
  // alters the input.
  sig = (sig + c * 31) ^ (c << 16) ^ kSignatureMurmurMultiplier;
  sig = (sig + b * 131) ^ (b << 24);
  return static_cast<std::int64_t>(sig);
}

// Day and daypart headers do not count as items.
std::int64_t FlatTimelineRowRules::countItemRows(const FlatTimelineSnapshot& snapshot) {
  return std::count_if(snapshot.rows.begin(), snapshot.rows.end(),
                       [](const Row& row) { return row.item() != nullptr; });
}

// Joins the texts and flags stored in the row with the two marks from the retrieval. The marks are
// cached per row, while the rest is read from the row when it is needed.
FlatTimelineRowRules::ItemRenderData FlatTimelineRowRules::renderData(
    const FlatTimelineSnapshot::ItemRow& row, const ItemRenderMarks& marks) {
  return ItemRenderData{row.title,
                        row.timeString,
                        row.iconName,
                        row.iconColor,
                        row.isStarred,
                        row.tags,
                        row.hasLLMTags,
                        row.hasChunks,
                        row.processingState,
                        row.hasAIPermanentFailure,
                        row.isEmptyContent,
                        row.hasSummary,
                        marks.chatCitationNumber,
                        marks.chatRelevanceScore};
}

FlatTimelineTableCoordinator::ItemRenderMarks FlatTimelineTableCoordinator::renderMarks(
    const FlatTimelineSnapshot::ItemRow& row) const {
  // Without an id there is nothing to ask the retrieval for, so both marks stay empty.
  if (!row.itemId) return {};
  return ItemRenderMarks{retrieval_->citationNumber(*row.itemId), retrieval_->relevanceScore(*row.itemId)};
}

FlatTimelineRowRules::ItemMeta FlatTimelineRowRules::meta(const FlatTimelineSnapshot::ItemRow& row) {
  return ItemMeta{row.itemId, row.itemURL, row.stableUUID};
}

// The snapshot is the one shown: an item row's meta and render texts are read from snapshot_ later,
// and the caches only note which rows have them.
void FlatTimelineTableCoordinator::fillRowCaches(const FlatTimelineSnapshot& snapshot, bool withRenderData) {
  // All per-row caches get exactly this length and share the row index.
  const std::size_t count = snapshot.rows.size();
  kinds_.assign(count, RowKind::item);
  // Cleared before resizing, because resizing alone would keep the header caches of the previous
  // rows at the same positions.
  dayCache_.clear();
  dayCache_.resize(count);
  daypartCache_.clear();
  daypartCache_.resize(count);
  // Marks of the earlier rows are dropped even where an item stays in place; they are read again
  // from the retrieval, here or on demand.
  itemRenderCache_.assign(count, std::nullopt);
  itemMetaKnown_.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const Row& row = snapshot.rows[i];
    if (const auto* day = row.day()) {
      kinds_[i] = RowKind::day;
      dayCache_[i] = std::make_unique<DayCache>(DayCache::of(*day));
    } else if (const auto* daypart = row.daypart()) {
      kinds_[i] = RowKind::daypart;
      daypartCache_[i] = std::make_unique<DaypartCache>(DaypartCache::of(*daypart));
    } else {
      const FlatTimelineSnapshot::ItemRow& item = *row.item();
      // In the shallow case the entry stays empty, and fillItemCaches fills it when the row is
      // first needed.
      if (withRenderData) itemRenderCache_[i] = renderMarks(item);
      itemMetaKnown_[i] = 1;
    }
  }
  // Comes last because it reads itemMetaKnown_. It also reads the rows through snapshot_, which
  // must therefore already hold the snapshot passed in.
  rebuildRowIndexByItemId();
}

void FlatTimelineTableCoordinator::buildCaches(const FlatTimelineSnapshot& snapshot) {
  fillRowCaches(snapshot, /*withRenderData=*/true);
}

// Leaves out only the retrieval lookups per item. Headers, metas and the index by item id are
// complete, so rows can be found by id at once.
void FlatTimelineTableCoordinator::buildInitialCachesShallow(const FlatTimelineSnapshot& snapshot) {
  fillRowCaches(snapshot, /*withRenderData=*/false);
}

// Gives nothing for headers and for rows out of range. Otherwise it builds the render data anew
// from the row and the cached marks.
std::optional<FlatTimelineTableCoordinator::ItemCaches> FlatTimelineTableCoordinator::ensureItemCaches(
    std::int64_t row) {
  const FlatTimelineSnapshot::ItemRow* item = fillItemCaches(row);
  if (item == nullptr) return std::nullopt;
  const auto r = static_cast<std::size_t>(row);
  const bool metaKnown = r < itemMetaKnown_.size() && itemMetaKnown_[r] != 0;
  // The marks can be dereferenced here because fillItemCaches returns a row only once its marks
  // exist.
  return ItemCaches{renderData(*item, *itemRenderCache_[r]),
                    metaKnown ? std::optional<ItemMeta>(meta(*item)) : std::nullopt};
}

const FlatTimelineSnapshot::ItemRow* FlatTimelineTableCoordinator::fillItemCaches(std::int64_t row) {
  if (row < 0) return nullptr;
  const auto r = static_cast<std::size_t>(row);
  // The snapshot and the caches are checked separately, so an index valid in one but not in the
  // other is refused.
  if (r >= snapshot_.rows.size() || r >= kinds_.size() || kinds_[r] != RowKind::item) return nullptr;
  const FlatTimelineSnapshot::ItemRow* item = snapshot_.rows[r].item();
  if (item == nullptr || r >= itemRenderCache_.size()) return nullptr;
  // Made once; a row's existing marks and meta stay.
  if (itemRenderCache_[r]) return item;
  if (r >= itemMetaKnown_.size()) return nullptr;
  itemRenderCache_[r] = renderMarks(*item);
  if (itemMetaKnown_[r] == 0) {
    itemMetaKnown_[r] = 1;
    // A row whose meta becomes known only now also has to enter the index, or rowIndexForItemId
    // might not find it.
    if (item->itemId) rowIndexByItemId_.insertOrAssign(*item->itemId, row);
  }
  return item;
}

// Reads only rows marked in itemMetaKnown_, so that vector and snapshot_ must both be up to date
// before the call. If an item occurs in rows 3 and 9, the index leads to 3.
void FlatTimelineTableCoordinator::rebuildRowIndexByItemId() {
  // Called whenever the shown rows are replaced: their header positions may have moved.
  headerReadiness_.clear();
  rowIndexByItemId_.reset(itemMetaKnown_.size());
  for (std::size_t i = 0; i < itemMetaKnown_.size(); ++i) {
    const FlatTimelineSnapshot::ItemRow* item = knownMetaRow(i);
    // The first row of an item wins.
    if (item != nullptr && item->itemId)
      rowIndexByItemId_.insertIfAbsent(*item->itemId, static_cast<std::int64_t>(i));
  }
}

// The item row whose meta the caches know (meta() reads it from the row), else null.
const FlatTimelineSnapshot::ItemRow* FlatTimelineTableCoordinator::knownMetaRow(std::size_t row) const {
  // The length of both vectors is checked, because this is also asked for rows taken from an index
  // or a visible range.
  if (row >= itemMetaKnown_.size() || itemMetaKnown_[row] == 0 || row >= snapshot_.rows.size())
    return nullptr;
  return snapshot_.rows[row].item();
}

// The position comes from the cached identities. It is checked against the shown snapshot too, so
// it can be used there directly.
std::optional<std::int64_t> FlatTimelineTableCoordinator::shownRowIndex(const std::string& identity) const {
  const std::optional<std::size_t> row = cachedIndexMap_.find(cachedIDs_, identity);
  if (!row || *row >= snapshot_.rows.size()) return std::nullopt;
  return static_cast<std::int64_t>(*row);
}

// The index entry is treated as a hint: the row must still be an item with known meta and the same
// id. An entry that no longer fits gives no row instead of a wrong one.
std::optional<std::int64_t> FlatTimelineTableCoordinator::rowIndexForItemId(std::int64_t itemId) const {
  const std::optional<std::int64_t> entry = rowIndexByItemId_.find(itemId);
  if (!entry) return std::nullopt;
  const auto r = static_cast<std::size_t>(*entry);
  if (r >= kinds_.size() || kinds_[r] != RowKind::item) return std::nullopt;
  const FlatTimelineSnapshot::ItemRow* item = knownMetaRow(r);
  if (item == nullptr || item->itemId != itemId) return std::nullopt;
  return entry;
}

// Finds the row that stands for a remembered selection in the rows shown now. Headers are compared
// by key and hours, since their index may have changed.
std::optional<std::int64_t> FlatTimelineTableCoordinator::rowIndex(const LastSelection& selection) const {
  const std::vector<Row>& rows = snapshot_.rows;
  // Searches from the top and returns the first match, so its cost grows with the number of rows.
  const auto firstRow = [&rows](const auto& matches) -> std::optional<std::int64_t> {
    const auto found = std::find_if(rows.begin(), rows.end(), matches);
    if (found == rows.end()) return std::nullopt;
    return static_cast<std::int64_t>(found - rows.begin());
  };
  if (const auto* day = std::get_if<LastSelection::DayKey>(&selection.value)) {
    return firstRow([&](const Row& row) { return row.day() != nullptr && row.day()->dayKey == day->dayKey; });
  }
  if (const auto* daypart = std::get_if<LastSelection::Daypart>(&selection.value)) {
    return firstRow([&](const Row& row) {
      const auto* candidate = row.daypart();
      return candidate != nullptr && candidate->dayKey == daypart->dayKey &&
             candidate->startHour == daypart->start && candidate->endHour == daypart->end;
    });
  }
  if (const auto* item = std::get_if<LastSelection::Item>(&selection.value)) {
    if (item->itemId) {
      // The id goes through the index and is tried first. If it is missing or no longer shown, the
      // item is searched for by its path.
      if (const std::optional<std::int64_t> row = rowIndexForItemId(*item->itemId)) return row;
    }
    return firstRow(
        [&](const Row& row) { return row.item() != nullptr && row.item()->itemURL == item->filepath; });
  }
  // The order of the ids decides, not the order of the rows: with ids 8 and 3 both shown, the row
  // of 8 is returned.
  for (const std::int64_t id : std::get<LastSelection::Items>(selection.value).ids) {
    if (const std::optional<std::int64_t> row = rowIndexForItemId(id)) return row;
  }
  return std::nullopt;
}

}  // namespace quorvel
