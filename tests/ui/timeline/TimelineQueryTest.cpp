// The library timeline's query: sources kept once each in byte order, so queries naming the same
// sources are equal, and each range mapped to the header read's window of the same name.
#include "ui/timeline/TimelineQuery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Range = TimelineQuery::RangeKind;

TEST(TimelineQuery, NamespacesAreDistinctAndInByteOrder) {
  const TimelineQuery query(Range::week, {"b", "B", "a", "b", "\xc3\xa4"}, true);
  EXPECT_EQ(query.selectedSourceNamespaces, (std::vector<std::string>{"B", "a", "b", "\xc3\xa4"}));
  EXPECT_EQ(query, TimelineQuery(Range::week, {"\xc3\xa4", "a", "B", "b"}, true));
  EXPECT_NE(query, TimelineQuery(Range::week, {"\xc3\xa4", "a", "B", "b"}, false));
}

TEST(TimelineQuery, RangesMapToTheHeaderWindowsOfTheirName) {
  const std::vector<std::pair<Range, ItemsQuery::RangeKind>> cases = {
      {Range::all, ItemsQuery::RangeKind::all},
      {Range::today, ItemsQuery::RangeKind::today},
      {Range::week, ItemsQuery::RangeKind::week},
      {Range::month, ItemsQuery::RangeKind::month},
  };
  for (const auto& [range, window] : cases) {
    SCOPED_TRACE(std::string(toString(range)));
    EXPECT_EQ(itemsQueryRange(range), window);
    EXPECT_EQ(toString(range), rawValue(window));
    EXPECT_EQ(timelineRangeKindFromRawValue(toString(range)), range);
  }
  EXPECT_FALSE(timelineRangeKindFromRawValue("All").has_value());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
