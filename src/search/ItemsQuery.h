// The query with which the timeline and the help snapshot ask for the headers of a set of sources
// within a time window: one read per source through the item store, merged newest first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/ItemHeader.h"

namespace quorvel {

class SourcesDatabase;

struct ItemsQuery {
  struct SourceRef {
    // Carried for the caller; the query reads every source the same way.
    ItemType type = ItemType::note;
    // The source's unique namespace.
    std::string sourceNamespace;

    bool operator==(const SourceRef&) const = default;
  };

  // Raw values "today", "week", "month", "all": the last 1, 7 or 30 times 24 hours, or no limit.
  enum class RangeKind { today, week, month, all };

  // Read in list order; a namespace listed twice is read twice.
  std::vector<SourceRef> sources;
  RangeKind range = RangeKind::all;

  // The headers of every source within the range, newest first; equal times keep the order of
  // sources and, within a source, the order of its read. Never fails: a source whose read yields
  // nothing contributes nothing. An empty source list answers at once, without awaiting the
  // database's start-up. The query is copied into the returned awaitable, so it may go first.
  asio::awaitable<std::vector<ItemHeader>> fetchItemHeadersAsync(SourcesDatabase& db) const;
};

// The case name, which is also the raw value.
std::string_view toString(ItemsQuery::RangeKind range);
std::string_view rawValue(ItemsQuery::RangeKind range);
// Exact match of a raw value; nothing for any other text.
std::optional<ItemsQuery::RangeKind> rangeKindFromRawValue(std::string_view raw);

}  // namespace quorvel

template <>
struct std::hash<quorvel::ItemsQuery::SourceRef> {
  std::size_t operator()(const quorvel::ItemsQuery::SourceRef& ref) const noexcept;
};
