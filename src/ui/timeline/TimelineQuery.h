// What the library timeline shows: how far back it reaches, which sources and whether model titles
// replace the items' own. The timeline table makes one for every reload; the snapshot builder reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/ItemsQuery.h"

namespace quorvel {

struct TimelineQuery {
  // Raw values "all", "today", "week", "month": rolling windows of 1, 7 or 30 times 24 hours.
  enum class RangeKind { all, today, week, month };

  TimelineQuery() = default;
  // The namespaces are kept each once, in byte order, so queries naming the same sources are equal.
  TimelineQuery(RangeKind range, std::vector<std::string> selectedSourceNamespaces, bool useAiTitles);

  RangeKind range = RangeKind::all;
  std::vector<std::string> selectedSourceNamespaces;
  bool useAiTitles = false;

  bool operator==(const TimelineQuery&) const = default;

  static std::vector<std::string> canonicalNamespaces(std::vector<std::string> namespaces);
};

// The case name, which is also the raw value.
std::string_view toString(TimelineQuery::RangeKind range);
std::optional<TimelineQuery::RangeKind> timelineRangeKindFromRawValue(std::string_view raw);
// The header read's window for the range.
ItemsQuery::RangeKind itemsQueryRange(TimelineQuery::RangeKind range);

}  // namespace quorvel
