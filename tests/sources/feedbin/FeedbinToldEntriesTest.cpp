// What a Feedbin source keeps of the entries its syncs told as unreadable: which are told again,
// which stay told after a sync that did not meet them, and which are not asked for again.
#include "sources/feedbin/FeedbinToldEntries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Ids = std::unordered_set<std::int64_t>;
using Stored = FeedbinToldEntries::Stored;

FeedbinUnreadableEntry badPublished(std::int64_t id) { return {id, "published", "[0].published: x", false}; }
FeedbinUnreadableEntry tooLarge(std::int64_t id) { return {id, "", "too large", true}; }
FeedbinUnreadableEntry withoutId(std::string reason) {
  return {std::nullopt, "id", std::move(reason), false};
}

TEST(FeedbinToldEntries, AnEntryIsUntoldUntilToldAndAgainWhenItsCauseChanges) {
  FeedbinToldEntries told(Stored{{"6", "member:published"}});
  FeedbinUnreadableEntry sixNowTooLarge = tooLarge(6);
  const std::vector<FeedbinUnreadableEntry> skipped = {badPublished(6), sixNowTooLarge, badPublished(7)};
  const std::vector<FeedbinUnreadableEntry> untold = told.untold(skipped);
  ASSERT_EQ(untold.size(), 2u);
  EXPECT_EQ(untold[0], sixNowTooLarge);
  EXPECT_EQ(untold[1], badPublished(7));
}

// After one sync, by what became of each entry told before it; the starred list is 6 to 9 and the
// sync asked for 6, 7 and 8.
TEST(FeedbinToldEntries, ASyncKeepsTheToldEntriesItDidNotMeetAndForgetsTheOthers) {
  struct Case {
    const char* name;
    Ids stored;
    Ids listed;
    bool listedAll;
    std::vector<FeedbinUnreadableEntry> skipped;
    Stored expected;
  };
  const Stored before = {{"5", "member:published"},  // no longer starred
                         {"6", "member:published"},
                         {"7", "size"},
                         {"9", "size"},  // not asked for: known too large
                         {"?id|[2].id: null", "member:id"}};
  const std::vector<Case> cases = {
      {"a fallback whose pages ended before them keeps them",
       {},
       {8},
       false,
       {},
       {{"6", "member:published"}, {"7", "size"}, {"9", "size"}, {"?id|[2].id: null", "member:id"}}},
      {"read and skipped again: the cause they have now",
       {},
       {6, 7, 8},
       true,
       {tooLarge(6), badPublished(7)},
       {{"6", "size"}, {"7", "member:published"}, {"9", "size"}}},
      {"read and come in, or stored meanwhile: forgotten", {7}, {6, 8}, true, {}, {{"9", "size"}}},
      {"an entry without an id told now stays with the new one",
       {},
       {6, 7},
       true,
       {badPublished(6), withoutId("[4].id: null")},
       {{"6", "member:published"}, {"9", "size"}, {"?id|[4].id: null", "member:id"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbinToldEntries told(before);
    const Ids starred = {6, 7, 8, 9};
    told.update({starred, c.stored, c.listed, c.listedAll, c.skipped});
    EXPECT_EQ(told.stored(), c.expected);
  }
}

TEST(FeedbinToldEntries, OnlyEntriesToldAsTooLargeWithAnIdAreNotAskedForAgain) {
  const FeedbinToldEntries told(Stored{{"17", "size"}, {"18", "member:published"}, {"?|too large", "size"}});
  EXPECT_EQ(told.tooLargeIds(), (Ids{17}));
}

// A service can list any number of broken entries without ids: what is kept of those stays bounded.
// Every entry with an id is kept however many there are, the first and the last in order too: one
// dropped would be told again at every sync, and one too large asked for again.
TEST(FeedbinToldEntries, EveryEntryWithAnIdIsKeptAndOnlyThoseWithoutOneAreBounded) {
  const std::size_t many = FeedbinToldEntries::kMaximumKeptWithoutId + 500;
  std::vector<FeedbinUnreadableEntry> skipped;
  Ids starred;
  for (std::size_t i = 0; i < many; ++i) {
    const auto id = static_cast<std::int64_t>(1000 + i);
    starred.insert(id);
    skipped.push_back(i % 2 == 0 ? badPublished(id) : tooLarge(id));
    skipped.push_back(withoutId("[" + std::to_string(i) + "].id: null"));
  }
  FeedbinToldEntries told;
  const Ids none;
  told.update({starred, none, starred, true, skipped});
  std::size_t withId = 0;
  for (const auto& [key, cause] : told.stored()) withId += key.starts_with("?") ? 0 : 1;
  EXPECT_EQ(withId, many);
  EXPECT_EQ(told.stored().size() - withId, FeedbinToldEntries::kMaximumKeptWithoutId);
  EXPECT_EQ(told.stored().count("1000"), 1u);
  EXPECT_EQ(told.stored().count(std::to_string(1000 + many - 1)), 1u);
  EXPECT_EQ(told.tooLargeIds().size(), many / 2);
  // Nothing of them is untold at the next sync, however many there are.
  std::vector<FeedbinUnreadableEntry> withIds;
  for (const FeedbinUnreadableEntry& entry : skipped) {
    if (entry.id) withIds.push_back(entry);
  }
  EXPECT_TRUE(told.untold(withIds).empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
