// The identity index of the row diff: positions found by identity, the last of repeated identities
// winning, growth past the room it was reset for, and a reset that forgets everything.
#include "ui/timeline/TimelineIdentityIndex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(TimelineIdentityIndexTest, FindsPositionsByIdentityWithTheLastRepeatWinning) {
  const std::vector<std::string> ids{"D:2025-03-14", "I:note:7", "P:2025-03-14:6-12", "I:note:7", ""};
  TimelineIdentityIndex index;
  EXPECT_EQ(index.find(ids, "I:note:7"), std::nullopt) << "never reset";
  index.reset(ids.size());
  for (std::size_t position = 0; position < ids.size(); ++position) index.assign(ids, position);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.find(ids, "I:note:7"), 3u);
  EXPECT_EQ(index.find(ids, "D:2025-03-14"), 0u);
  EXPECT_EQ(index.find(ids, ""), 4u);
  EXPECT_EQ(index.find(ids, "I:note:8"), std::nullopt);

  index.reset(0);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find(ids, "D:2025-03-14"), std::nullopt);
}

TEST(TimelineIdentityIndexTest, GrowsPastTheRoomItWasResetFor) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back("I:note:" + std::to_string(i));
  TimelineIdentityIndex index;
  index.reset(3);
  for (std::size_t position = 0; position < ids.size(); ++position) index.assign(ids, position);
  EXPECT_EQ(index.size(), ids.size());
  for (std::size_t position = 0; position < ids.size(); position += 499) {
    EXPECT_EQ(index.find(ids, ids[position]), position);
  }
  EXPECT_EQ(index.find(ids, "I:note:5000"), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
