#include "search/ItemsQuery.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {

namespace {

constexpr ItemsQuery::RangeKind kAllRanges[] = {ItemsQuery::RangeKind::today, ItemsQuery::RangeKind::week,
                                                ItemsQuery::RangeKind::month, ItemsQuery::RangeKind::all};

// The window in whole days of 24 hours; none for no limit.
std::optional<std::int64_t> daysForRange(ItemsQuery::RangeKind range) {
  switch (range) {
    case ItemsQuery::RangeKind::today:
      return 1;
    case ItemsQuery::RangeKind::week:
      return 7;
    case ItemsQuery::RangeKind::month:
      return 30;
    case ItemsQuery::RangeKind::all:
      return std::nullopt;
  }
  return std::nullopt;
}

// Takes the query by value so that the awaitable owns everything it reads. The store's reads are
// named before they are awaited: a temporary with a destructor inside a co_await expression is
// destroyed twice by g++ 12.
asio::awaitable<std::vector<ItemHeader>> fetchHeaders(ItemsQuery query, SourcesDatabase& db) {
  std::vector<ItemHeader> headers;
  if (query.sources.empty()) co_return headers;

  const std::optional<std::int64_t> days = daysForRange(query.range);
  for (const ItemsQuery::SourceRef& source : query.sources) {
    // Returns at once after the first source; repeated so every read is ordered after start-up.
    co_await db.waitForStartupReady();
    std::vector<NoteHeader> notes;
    if (days) {
      auto read = db.items().getRecentNoteHeadersAsync(*days, source.sourceNamespace);
      notes = co_await std::move(read);
    } else {
      auto read = db.items().getAllNoteHeadersAsync(source.sourceNamespace);
      notes = co_await std::move(read);
    }
    headers.reserve(headers.size() + notes.size());
    for (const NoteHeader& note : notes)
      headers.push_back(ItemHeader::fromNote(note, source.sourceNamespace));
  }

  // Stable, so equal times keep the order of the sources and of each source's read.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const ItemHeader& a, const ItemHeader& b) { return a.modifiedAt > b.modifiedAt; });
  co_return headers;
}

}  // namespace

asio::awaitable<std::vector<ItemHeader>> ItemsQuery::fetchItemHeadersAsync(SourcesDatabase& db) const {
  return fetchHeaders(*this, db);
}

std::string_view toString(ItemsQuery::RangeKind range) { return rawValue(range); }

std::string_view rawValue(ItemsQuery::RangeKind range) {
  switch (range) {
    case ItemsQuery::RangeKind::today:
      return "today";
    case ItemsQuery::RangeKind::week:
      return "week";
    case ItemsQuery::RangeKind::month:
      return "month";
    case ItemsQuery::RangeKind::all:
      return "all";
  }
  return "all";
}

std::optional<ItemsQuery::RangeKind> rangeKindFromRawValue(std::string_view raw) {
  for (ItemsQuery::RangeKind range : kAllRanges) {
    if (rawValue(range) == raw) return range;
  }
  return std::nullopt;
}

}  // namespace quorvel

std::size_t std::hash<quorvel::ItemsQuery::SourceRef>::operator()(
    const quorvel::ItemsQuery::SourceRef& ref) const noexcept {
  const std::size_t type = std::hash<std::string_view>{}(quorvel::rawValue(ref.type));
  const std::size_t name = std::hash<std::string>{}(ref.sourceNamespace);
  return type ^ (name + 0x9e3779b97f4a7c15ULL + (type << 6) + (type >> 2));
}
