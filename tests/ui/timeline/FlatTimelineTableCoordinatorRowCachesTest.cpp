// The coordinator's row identities, content signatures with citation numbers and relevance
// buckets, the full, shallow and lazy cache builds, the item-id index and the lookup of a
// remembered selection.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
using LastSelection = Coordinator::LastSelection;

// Checks the per-row data that the coordinator derives from a snapshot, mostly without installing
// a table. A test shows a snapshot or builds the caches directly, sets a search or chat context
// through the peer, and reads the caches back. The caches run parallel to the rows, with one slot
// per row that stays empty where the row is of another kind. Full builds fill the render data,
// shallow ones leave it out, and ensureItemCaches() fills it later row by row. The item-id index
// refers to the same row numbers, so it has to be rebuilt together with the caches.
class FlatTimelineTableCoordinatorRowCachesTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  // The shown snapshot, set the way a first application without a table sets it.
  void shows(const FlatTimelineSnapshot& snapshot) {
    // Goes through onMain like the other coordinator calls. With no table installed this leaves
    // shallow caches behind, which the lazy-build test relies on.
    onMain([&] { coordinator->applySnapshotImmediate(snapshot, std::nullopt); });
  }
};

// The leading letter keeps the three kinds apart, so a day and a daypart of the same date cannot
// collide. A daypart also carries its hours, since one day can have several.
TEST_F(FlatTimelineTableCoordinatorRowCachesTest, RowsAreIdentifiedByKindAndKey) {
  EXPECT_EQ(Coordinator::identity(dayRow("2025-03-14")), "D:2025-03-14");
  EXPECT_EQ(Coordinator::identity(daypartRow("2025-03-14", 6, 12)), "P:2025-03-14:6-12");
  EXPECT_EQ(Coordinator::identity(itemRow(42)), "I:note:42");
  EXPECT_EQ(Coordinator::identities(dayOfItems("2025-03-14", {42})),
            (std::vector<std::string>{"D:2025-03-14", "P:2025-03-14:6-12", "I:note:42"}));
}

TEST_F(FlatTimelineTableCoordinatorRowCachesTest, RelevanceFallsIntoHundredthsWithOneAndMoreOnTop) {
  struct Case {
    std::optional<double> score;
    std::int64_t bucket;
  };
  // The values fit floor(score * 100) + 1 with the score held between 0 and 1: 0.995 gives 99 + 1
  // = 100 and 1.0 gives 101. In double arithmetic 0.29 * 100 falls just below 29, so its bucket is
  // 28 + 1 = 29. Bucket 0 is left to a missing score, which keeps it distinct from a score of 0.0
  // in bucket 1. NaN lands in the top bucket.
  const std::vector<Case> cases = {
      {0.995, 100}, {0.999, 100}, {1.0, 101}, {1.7, 101},        {std::nan(""), 101},
      {-0.3, 1},    {0.0, 1},     {0.29, 29}, {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score ? std::to_string(*c.score) : "none");
    EXPECT_EQ(Coordinator::relevanceBucket(c.score), c.bucket);
  }
}

// The signature decides whether a row counts as changed, so it has to move when a visible number
// or score bucket moves and stay put otherwise. The contexts are set one after another on the same
// row to isolate each input.
TEST_F(FlatTimelineTableCoordinatorRowCachesTest,
       SignaturesMixCitationNumbersAndRelevanceOnlyInChatOrSemanticSearch) {
  const Row item = itemRow(7, 1234);
  onMain([&] {
    EXPECT_EQ(coordinator->rowContentSig(item), 1234) << "no chat, no semantic search";
    Coordinator::SearchContext fullText{SearchQuery::empty(), {}, {{{7, 0.5}}}};
    peer().setSearchContext(fullText);
    EXPECT_EQ(coordinator->rowContentSig(item), 1234) << "scores count only in semantic search";
    Coordinator::SearchContext semantic{
        SearchQuery::empty().updatingScope(SearchScope::semantic), {}, {{{7, 0.5}}}};
    peer().setSearchContext(semantic);
    const std::int64_t scored = coordinator->rowContentSig(item);
    EXPECT_NE(scored, 1234);
    // 0.5 and 0.509 both fall into bucket 51, while 0.51 below falls into 52. A tiny shift in
    // score therefore does not make a row look changed.
    peer().setSearchContext(Coordinator::SearchContext{semantic.query, {}, {{{7, 0.509}}}});
    EXPECT_EQ(coordinator->rowContentSig(item), scored) << "the same hundredth";
    peer().setSearchContext(Coordinator::SearchContext{semantic.query, {}, {{{7, 0.51}}}});
    EXPECT_NE(coordinator->rowContentSig(item), scored);
    peer().setSearchContext(std::nullopt);

    // In chat retrieval even an item without a number or a score is mixed (c = 0, b = 0).
    peer().setChatContext({{7}, {}, {}}, {});
    // With signature, number and bucket all 0, just the two constants remain, so this expectation
    // fixes the mixing exactly. It also shows that 0 is not passed through unmixed.
    const Row zero = itemRow(7, 0);
    EXPECT_EQ(coordinator->rowContentSig(zero), 0x9E3779B9 ^ 0x85EBCA6B);
    const std::int64_t uncited = coordinator->rowContentSig(item);
    // Score and signature stay the same here, so the difference can come from the citation number
    // alone.
    peer().setChatContext({{7}, {}, {}}, {{7, 3}});
    const std::int64_t cited = coordinator->rowContentSig(item);
    EXPECT_NE(cited, uncited);
    peer().setChatContext({{7}, {}, {}}, {{7, 4}});
    EXPECT_NE(coordinator->rowContentSig(item), cited);

    // The mixing wraps instead of overflowing (the sanitizer build checks the arithmetic).
    peer().setChatContext({{7}, {}, {{7, 0.99}}}, {{7, std::numeric_limits<std::int64_t>::max()}});
    // The largest signature meets the largest citation number. Signed overflow would be undefined
    // behaviour, so the mixing must not rely on it.
    const Row extreme = itemRow(7, std::numeric_limits<std::int64_t>::max());
    EXPECT_NE(coordinator->rowContentSig(extreme), coordinator->rowContentSig(itemRow(7, 0)));

    // Headers and item rows without an item id keep the builder's signature.
    EXPECT_EQ(coordinator->rowContentSig(dayRow("2025-03-14", 55)), 55);
    // The chat context is still set at this point, so it is the missing id that keeps 66 unmixed.
    Row anonymous = itemRow(9, 66);
    std::get<FlatTimelineSnapshot::ItemRow>(anonymous.value).itemId.reset();
    EXPECT_EQ(coordinator->rowContentSig(anonymous), 66);
  });
}

TEST_F(FlatTimelineTableCoordinatorRowCachesTest, FullAndShallowBuildsFillTheParallelCaches) {
  // A row of the item kind whose id is missing; it still has to get its item caches.
  Row anonymous = itemRow(9);
  std::get<FlatTimelineSnapshot::ItemRow>(anonymous.value).itemId.reset();
  // Item 7 appears in rows 2 and 3, which tests the index on duplicates. The day row's last
  // argument reappears as the final field of its day cache.
  const FlatTimelineSnapshot snapshot =
      snapshotOf({dayRow("2025-03-14", 1, false), daypartRow("2025-03-14", 6, 12), itemRow(7, 1, "Seven"),
                  itemRow(7, 1, "Seven again"), anonymous});
  // Render data takes its texts from the rows shown.
  shows(snapshot);
  onMain([&] {
    peer().setChatContext({{7}, {}, {{7, 0.8}}}, {{7, 2}});
    coordinator->buildCaches(snapshot);
  });
  // A copy of the peer, taken once and read again after later builds. It reads the coordinator's
  // current state, so the expectations below see each rebuild.
  auto peer = this->peer();
  using Kind = Coordinator::RowKind;
  EXPECT_EQ(peer.kinds(), (std::vector<Kind>{Kind::day, Kind::daypart, Kind::item, Kind::item, Kind::item}));
  // The slot is asserted before it is dereferenced, since reading an empty optional would be
  // undefined behaviour.
  ASSERT_TRUE(peer.dayCache()[0]);
  EXPECT_EQ(*peer.dayCache()[0], (Coordinator::DayCache{"2025-03-14", {}, "Day 2025-03-14", false}));
  ASSERT_TRUE(peer.daypartCache()[1]);
  EXPECT_EQ(peer.daypartCache()[1]->range, "6-12");
  EXPECT_FALSE(peer.dayCache()[2] || peer.daypartCache()[2] || peer.itemMetaCache()[0] ||
               peer.itemRenderCache()[1]);
  ASSERT_TRUE(peer.itemRenderCache()[2]);
  EXPECT_EQ(peer.itemRenderCache()[2]->title, "Seven");
  EXPECT_EQ(peer.itemRenderCache()[2]->chatCitationNumber, 2);
  EXPECT_EQ(peer.itemRenderCache()[2]->chatRelevanceScore, 0.8);
  EXPECT_EQ(*peer.itemMetaCache()[2], (Coordinator::ItemMeta{7, "notes/7.md", std::nullopt}));
  // The anonymous row has a meta without an id, no number and no score, and no index entry.
  ASSERT_TRUE(peer.itemMetaCache()[4]);
  EXPECT_FALSE(peer.itemMetaCache()[4]->itemId);
  EXPECT_FALSE(peer.itemRenderCache()[4]->chatCitationNumber ||
               peer.itemRenderCache()[4]->chatRelevanceScore);
  EXPECT_EQ(peer.rowIndexByItemId(), (std::unordered_map<std::int64_t, std::int64_t>{{7, 2}}))
      << "the first row wins";

  // The shallow build replaces the full one, so render data from before must not survive it, while
  // meta and index are filled again.
  onMain([&] { coordinator->buildInitialCachesShallow(snapshot); });
  EXPECT_EQ(peer.kinds().size(), 5u);
  EXPECT_FALSE(peer.itemRenderCache()[2]) << "shallow: render data comes later";
  EXPECT_TRUE(peer.itemMetaCache()[2]);
  EXPECT_EQ(peer.rowIndexByItemId().at(7), 2);

  // An empty snapshot has to clear every cache and the index; leftover entries would point at rows
  // that no longer exist.
  onMain([&] { coordinator->buildCaches(FlatTimelineSnapshot{}); });
  EXPECT_TRUE(peer.kinds().empty() && peer.dayCache().empty() && peer.daypartCache().empty() &&
              peer.itemRenderCache().empty() && peer.itemMetaCache().empty() &&
              peer.rowIndexByItemId().empty());
}

TEST_F(FlatTimelineTableCoordinatorRowCachesTest,
       EnsureItemCachesFillsItemRowsAndAnswersNoneForAnythingElse) {
  shows(snapshotOf({dayRow("2025-03-14"), itemRow(7, 1, "Seven"), itemRow(7, 1, "Seven twice")}));
  auto peer = this->peer();
  ASSERT_FALSE(peer.itemRenderCache()[1]) << "a snapshot without a table gets shallow caches";

  onMain([&] {
    // The rows lie before the start, on the day header, one past the end and far beyond it. A
    // refused row must not fill any slot on the way.
    for (const std::int64_t row : {-1, 0, 3, 99}) {
      EXPECT_FALSE(coordinator->ensureItemCaches(row)) << row;
    }
  });
  EXPECT_FALSE(peer.itemRenderCache()[1] || peer.itemRenderCache()[2]) << "nothing changed";

  std::optional<Coordinator::ItemCaches> caches;
  // Row 2 is the second row of item 7, so a lookup by item id instead of by row would return the
  // title of row 1.
  onMain([&] { caches = coordinator->ensureItemCaches(2); });
  ASSERT_TRUE(caches);
  EXPECT_EQ(caches->render.title, "Seven twice");
  EXPECT_EQ(caches->meta, (Coordinator::ItemMeta{7, "notes/7.md", std::nullopt}));
  EXPECT_TRUE(peer.itemRenderCache()[2]);
  EXPECT_EQ(peer.rowIndexByItemId().at(7), 1) << "the meta was there: the index keeps the first row";
  onMain([&] {
    EXPECT_EQ(coordinator->rowIndexForItemId(7), 1);
    EXPECT_FALSE(coordinator->rowIndexForItemId(8));
  });
}

// A selection is matched by its key or id first; a single item falls back to its path when its id
// is not shown or is missing.
TEST_F(FlatTimelineTableCoordinatorRowCachesTest, RememberedSelectionsAreFoundByTheirFirstRow) {
  // Row 6 shows item 50 under the path that item 42 would have, so a remembered item 42 can be
  // found by its path alone.
  Row moved = itemRow(50);
  std::get<FlatTimelineSnapshot::ItemRow>(moved.value).itemURL = "notes/42.md";
  shows(snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12), daypartRow("2025-03-14", 12, 18),
                    itemRow(9), dayRow("2025-03-13"), daypartRow("2025-03-13", 6, 12), moved, itemRow(5)}));
  struct Case {
    const char* name;
    LastSelection selection;
    std::optional<std::int64_t> row;
  };
  // For several items the order of the remembered ids decides, not the order of the rows: {5, 9}
  // gives row 7 although item 9 stands earlier, in row 3. For one item the id wins over the path,
  // so item 9 is found in row 3 despite "elsewhere.md".
  const std::vector<Case> cases = {
      {"day", {LastSelection::DayKey{"2025-03-13"}}, 4},
      {"missing day", {LastSelection::DayKey{"2025-03-12"}}, std::nullopt},
      {"daypart", {LastSelection::Daypart{"2025-03-14", 12, 18}}, 2},
      {"daypart of another day", {LastSelection::Daypart{"2025-03-13", 12, 18}}, std::nullopt},
      {"item by id", {LastSelection::Item{9, "elsewhere.md"}}, 3},
      {"item gone, its path shown", {LastSelection::Item{42, "notes/42.md"}}, 6},
      {"item without id by path", {LastSelection::Item{std::nullopt, "notes/5.md"}}, 7},
      {"item nowhere", {LastSelection::Item{42, "notes/43.md"}}, std::nullopt},
      {"items: first id shown", {LastSelection::Items{{5, 9}}}, 7},
      {"items: only the second shown", {LastSelection::Items{{77, 9}}}, 3},
      {"items: none shown", {LastSelection::Items{{77, 78}}}, std::nullopt},
  };
  onMain([&] {
    for (const Case& c : cases) {
      EXPECT_EQ(coordinator->rowIndex(c.selection), c.row) << c.name;
    }
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
