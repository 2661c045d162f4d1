/*
 * Normalises a query's sources and translates its range to and from raw text and into the item
 * query's range. One table holds the three forms: an enum value finds its row by position, a raw
 * text by a scan.
 */
#include "ui/timeline/TimelineQuery.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvel {

namespace {

struct TimelineRangeEntry {
  TimelineQuery::RangeKind range;
  std::string_view raw;
  ItemsQuery::RangeKind itemsRange;
};

// The rows must follow the order of RangeKind's enumerators, since the enum value is the index:
// month is 3 and has to be the fourth row.
constexpr std::array<TimelineRangeEntry, 4> kTimelineRanges = {{
    {TimelineQuery::RangeKind::all, "all", ItemsQuery::RangeKind::all},
    {TimelineQuery::RangeKind::today, "today", ItemsQuery::RangeKind::today},
    {TimelineQuery::RangeKind::week, "week", ItemsQuery::RangeKind::week},
    {TimelineQuery::RangeKind::month, "month", ItemsQuery::RangeKind::month},
}};

const TimelineRangeEntry& timelineRangeEntry(TimelineQuery::RangeKind range) {
  return kTimelineRanges[static_cast<std::size_t>(range)];
}

}  // namespace

TimelineQuery::TimelineQuery(RangeKind range, std::vector<std::string> selectedSourceNamespaces,
                             bool useAiTitles)
    : range(range),
      selectedSourceNamespaces(canonicalNamespaces(std::move(selectedSourceNamespaces))),
      useAiTitles(useAiTitles) {}

std::vector<std::string> TimelineQuery::canonicalNamespaces(std::vector<std::string> namespaces) {
  // std::unique drops only neighbouring duplicates, so the sort comes first: {b, a, b} becomes {a,
  // b, b}, then {a, b}.
  std::sort(namespaces.begin(), namespaces.end());
  namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
  return namespaces;
}

std::string_view toString(TimelineQuery::RangeKind range) { return timelineRangeEntry(range).raw; }

std::optional<TimelineQuery::RangeKind> timelineRangeKindFromRawValue(std::string_view raw) {
  for (const TimelineRangeEntry& entry : kTimelineRanges) {
    // Matches exactly: "Week" finds nothing.
    if (entry.raw == raw) return entry.range;
  }
  return std::nullopt;
}

ItemsQuery::RangeKind itemsQueryRange(TimelineQuery::RangeKind range) {
  return timelineRangeEntry(range).itemsRange;
}

}  // namespace quorvel
