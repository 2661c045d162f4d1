// The item ids' row index of the timeline: the first row or the last one kept as asked, ids of any
// sign, growth past the room it was reset for, a reset that forgets everything, and the ids listed.
#include "ui/timeline/TimelineItemRowIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

std::map<std::int64_t, std::int64_t> listed(const TimelineItemRowIndex& index) {
  std::map<std::int64_t, std::int64_t> rows;
  index.forEach([&rows](std::int64_t itemId, std::int64_t row) { rows.emplace(itemId, row); });
  return rows;
}

TEST(TimelineItemRowIndexTest, KeepsTheFirstOrTheLastRowOfAnIdAsAsked) {
  TimelineItemRowIndex index;
  EXPECT_EQ(index.find(7), std::nullopt) << "never reset";
  index.reset(6);
  index.insertIfAbsent(7, 2);
  index.insertIfAbsent(7, 5);
  index.insertIfAbsent(0, 0);
  index.insertIfAbsent(-3, 4);
  index.insertIfAbsent(9, -1);
  EXPECT_EQ(index.find(7), 2) << "the first row stays";
  EXPECT_EQ(index.find(0), 0);
  EXPECT_EQ(index.find(-3), 4);
  EXPECT_EQ(index.find(9), std::nullopt) << "a negative row is no row";
  index.insertOrAssign(7, 6);
  index.insertOrAssign(8, 1);
  EXPECT_EQ(index.find(7), 6);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(listed(index), (std::map<std::int64_t, std::int64_t>{{-3, 4}, {0, 0}, {7, 6}, {8, 1}}));

  index.reset(2);
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.find(7), std::nullopt);
  EXPECT_TRUE(listed(index).empty());
}

TEST(TimelineItemRowIndexTest, GrowsPastTheRoomItWasResetForAndShrinksWhenResetForFewer) {
  TimelineItemRowIndex index;
  index.reset(3);
  // Consecutive ids, as row ids mostly are, and ids far apart.
  for (std::int64_t id = 1; id <= 20'000; ++id) index.insertIfAbsent(id, id - 1);
  for (std::int64_t id = 1; id <= 1'000; ++id) index.insertIfAbsent(id << 40, id);
  EXPECT_EQ(index.size(), 21'000u);
  for (std::int64_t id = 1; id <= 20'000; id += 997) EXPECT_EQ(index.find(id), id - 1);
  EXPECT_EQ(index.find(std::int64_t{500} << 40), 500);
  EXPECT_EQ(index.find(20'001), std::nullopt);

  index.reset(1);
  index.insertIfAbsent(5, 3);
  EXPECT_EQ(listed(index), (std::map<std::int64_t, std::int64_t>{{5, 3}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
