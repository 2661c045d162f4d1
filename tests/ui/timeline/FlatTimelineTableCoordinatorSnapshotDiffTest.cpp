// Snapshot application against a recording table: the first rows, the row diff with its log line,
// batches of removals and insertions, reloads in place near the visible rows and in batches one
// main-queue turn apart, full reloads when the order changes, parked and stale snapshots, and the
// selection, pending selection and scroll anchor put back afterwards.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
using LastSelection = Coordinator::LastSelection;
using Batch = RecordingTimelineTableSurface::Batch;

// Applies snapshots in sequence to a coordinator and compares what the recording table was told to
// do with the smallest change expected. Most cases call showing() for a baseline with an empty
// record, then diff(), which applies the next snapshot and returns the log lines, matched in full
// after this prefix. A batch lists removed rows by their old numbers and inserted rows by their
// new ones. dayOfItems puts two headers first, so the first item is at row 2. Caches, pending
// state and counters are read through peer() and must agree with the table after each step.
constexpr std::string_view kDiffLinePrefix =
    ".timeline - [Timeline] applySnapshotImmediate: diff apply completed; ";

class FlatTimelineTableCoordinatorSnapshotDiffTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  // Installed and showing the rows, the record cleared.
  void showing(const FlatTimelineSnapshot& snapshot) {
    install();
    show(snapshot);
    // An ASSERT returns from the enclosing function, which is why this helper has to return void.
    ASSERT_EQ(table.numberOfRows(), static_cast<std::int64_t>(snapshot.rows.size()));
    // Installing and showing the first rows both reload the table; without this the counts in each
    // test would include them.
    table.clearRecord();
  }
  static std::vector<Row> withRow(std::vector<Row> rows, std::size_t at, Row row) {
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
    return rows;
  }
};

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, TheFirstRowsReloadTheTableOnceWithShallowCaches) {
  install();
  const FlatTimelineSnapshot first = dayOfItems("2025-03-14", {1, 2});
  const std::vector<std::string> lines = diff(first);
  EXPECT_TRUE(lines.empty()) << "no diff, so no diff line";
  EXPECT_EQ(table.reloadDataCount, 2) << "the installation's and the first rows'";
  EXPECT_TRUE(table.batches.empty());
  EXPECT_EQ(initialSnapshotsRendered, 1);
  EXPECT_EQ(snapshotsApplied, 1);
  // Row 2 is the first item, after the day and daypart headers. Its metadata is filled at once
  // while its render data stays empty until asked for.
  EXPECT_FALSE(peer().itemRenderCache()[2]) << "render data comes on demand";
  EXPECT_TRUE(peer().itemMetaCache()[2]);
  EXPECT_FALSE(peer().cachedFullSnapshot()) << "no search: the shown rows are the full ones, kept once";
  expectTableMatchesSnapshot();

  diff(dayOfItems("2025-03-14", {1, 2, 3}));
  EXPECT_EQ(initialSnapshotsRendered, 1) << "once only";
  EXPECT_EQ(snapshotsApplied, 2);
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, OneNewItemOnTopIsOneInsertion) {
  showing(dayOfItems("2025-03-14", {1, 2, 3}));
  const std::vector<std::string> lines = diff(dayOfItems("2025-03-14", {4, 1, 2, 3}));
  // Six rows are the two headers and four items; the new item takes row 2, the first place below
  // the headers.
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kDiffLinePrefix) +
                                            "rows=6, deletes=0, inserts=1, reloads=0"});
  EXPECT_EQ(table.batches, (std::vector<Batch>{{{}, {2}}}));
  EXPECT_TRUE(table.reloadedRows.empty());
  EXPECT_EQ(table.reloadDataCount, 0);
  expectTableMatchesSnapshot();
  ASSERT_TRUE(peer().itemRenderCache()[2]) << "a new row gets its render data at once";
  EXPECT_EQ(peer().itemRenderCache()[2]->title, "Item 4");
  // Item 3 moved from row 4 to row 5, so the lookup by id has to follow insertions above an item.
  onMain([&] { EXPECT_EQ(coordinator->rowIndexForItemId(3), 5); });
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, ARetitledItemIsReloadedInPlace) {
  showing(dayOfItems("2025-03-14", {1, 2, 3}));
  FlatTimelineSnapshot retitled = dayOfItems("2025-03-14", {1, 3});
  // Index 3 puts item 2 back between items 1 and 3. The row keeps its identity and place and only
  // its content differs, so it counts as a reload and not as a removal with an insertion.
  retitled.rows.insert(retitled.rows.begin() + 3, itemRow(2, 2, "New title"));
  const std::vector<std::string> lines = diff(retitled);
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kDiffLinePrefix) +
                                            "rows=5, deletes=0, inserts=0, reloads=1"});
  EXPECT_TRUE(table.batches.empty());
  EXPECT_EQ(table.reloadedRows, std::vector<std::vector<std::int64_t>>{{3}});
  ASSERT_TRUE(peer().itemRenderCache()[3]);
  EXPECT_EQ(peer().itemRenderCache()[3]->title, "New title");
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, TwoDaysThatSwapPlacesReloadTheWholeTable) {
  const std::vector<Row> day14{dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12), itemRow(1)};
  const std::vector<Row> day13{dayRow("2025-03-13"), daypartRow("2025-03-13", 6, 12), itemRow(2)};
  std::vector<Row> before = day14;
  before.insert(before.end(), day13.begin(), day13.end());
  std::vector<Row> after = day13;
  after.insert(after.end(), day14.begin(), day14.end());
  showing(snapshotOf(before));
  const std::vector<std::string> lines = diff(snapshotOf(after));
  // Both snapshots hold the same six rows, so the diff counts are all zero, yet the kept rows
  // stand in another order. Removals and insertions cannot express that, hence the second line and
  // the single full reload.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                std::string(kDiffLinePrefix) + "rows=6, deletes=0, inserts=0, reloads=0",
                ".timeline - [Timeline] applySnapshotImmediate: existing row order changed; using full table "
                "reload"}));
  EXPECT_EQ(table.reloadDataCount, 1);
  EXPECT_TRUE(table.batches.empty());
  expectTableMatchesSnapshot();
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest,
       ManyChangedRowsReloadTheBandAtOnceAndTheRestOneBatchPerTurn) {
  table.viewportHeight = 800;  // 40 rows
  const FlatTimelineSnapshot before = dayOfItems("2025-03-14", rangeOfIds(1, 1998));
  showing(before);
  // Rows 400 to 439 become visible. With one screen of 40 rows on either side, the band is 360 to
  // 479, which is 120 rows.
  table.scrollTo(400 * table.rowHeight);
  FlatTimelineSnapshot after = before;
  // Changes rows 100 to 1099, all of them items since the headers are rows 0 and 1. Of these 1000
  // rows, 120 lie in the band and 880 are left for batches of 250.
  for (std::size_t row = 100; row < 1100; ++row) {
    std::get<FlatTimelineSnapshot::ItemRow>(after.rows[row].value).contentSig = 2;
  }
  const std::vector<std::string> lines = diff(after);
  EXPECT_EQ(lines.back(), std::string(kDiffLinePrefix) + "rows=2000, deletes=0, inserts=0, reloads=1000");
  ASSERT_EQ(table.reloadedRows.size(), 2u) << "the band, then the first batch in the same turn";
  EXPECT_EQ(table.reloadedRows[0], rangeOfIds(360, 120)) << "one screen above and below the visible rows";
  // The first far batch starts from the top of the changed range: rows 100 to 349.
  EXPECT_EQ(table.reloadedRows[1], rangeOfIds(100, 250));

  // Each further batch waits for its own turn of the main queue; a new epoch (a scroll began)
  // drops the rest.
  std::size_t reloadsSeenByTheNextTurn = 0;
  // Posted after the diff, so it runs behind the batch already waiting on the queue and sees three
  // reloads: the band and two far batches. Advancing the epoch here leaves 380 far rows that are
  // not reloaded by this queue.
  main.post([&] {
    reloadsSeenByTheNextTurn = table.reloadedRows.size();
    peer().advanceUpdateEpoch();
  });
  manual.runUntilIdle();
  EXPECT_EQ(reloadsSeenByTheNextTurn, 3u);
  EXPECT_EQ(table.reloadedRows.size(), 3u);
  // The far rows in order: those below the band's first row, then those past its last.
  std::vector<std::int64_t> second = rangeOfIds(350, 10);
  const std::vector<std::int64_t> pastTheBand = rangeOfIds(480, 240);
  second.insert(second.end(), pastTheBand.begin(), pastTheBand.end());
  EXPECT_EQ(table.reloadedRows[2], second);
  // Dropping the remaining batches must also leave the queue idle and empty, not merely stopped.
  EXPECT_FALSE(peer().reloadQueueProcessing());
  EXPECT_EQ(peer().reloadQueueBatches(), 0u);
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, TheFirstVisibleRowKeepsItsOffsetAfterInsertionsAboveIt) {
  table.rowHeight = 40;
  showing(dayOfItems("2025-03-14", rangeOfIds(1, 100)));
  // Scroll position 430 puts row 10 first, with 30 points of it above the edge. Row 10 is item 9,
  // because items begin at row 2.
  table.scrollTo(10 * 40 + 30);
  FlatTimelineSnapshot after = dayOfItems("2025-03-14", rangeOfIds(1, 100));
  after.rows.insert(after.rows.begin() + 2, {itemRow(501), itemRow(502), itemRow(503)});
  diff(after);
  ASSERT_TRUE(peer().lastAnchor());
  EXPECT_EQ(*peer().lastAnchor(), (Coordinator::Anchor{"I:note:9", 30}));
  // Three rows inserted at row 2 push item 9 to row 13, so the position becomes 13 * 40 + 30 = 550
  // and the same part of the same item stays at the top.
  EXPECT_EQ(table.scrollY(), 13 * 40 + 30);
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, APendingSelectionIsSelectedWhenItsRowArrives) {
  showing(dayOfItems("2025-03-14", {1, 2}));
  onMain([&] {
    // Item 1 has a row throughout, so it would be selected if the last selection were used while
    // another one is pending.
    peer().setLastSelection(LastSelection{LastSelection::Item{1, "notes/1.md"}});
    peer().setPendingSelection(TimelineSelection::item(9));
  });
  diff(dayOfItems("2025-03-14", {1, 2, 3}));
  EXPECT_TRUE(peer().pendingSelection()) << "its row is not there yet";
  EXPECT_EQ(table.selectedRowIndexes(), std::vector<std::int64_t>{})
      << "no other row stands for the selection meanwhile, the last one included";

  // Two rows high at the default row height, so row 5 is out of view and selecting it has to
  // scroll as well.
  table.viewportHeight = 40;
  diff(dayOfItems("2025-03-14", {1, 2, 3, 9}));
  EXPECT_FALSE(peer().pendingSelection());
  EXPECT_EQ(table.selectedRowIndexes(), std::vector<std::int64_t>{5});
  EXPECT_EQ(table.rowsScrolledToVisible.back(), 5);
  // Once shown, the pending item replaces item 1 as the selection to restore after later
  // snapshots.
  EXPECT_EQ(peer().lastSelection(), (LastSelection{LastSelection::Item{9, "notes/9.md"}}));
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, ASelectionOfSeveralItemsKeepsThoseThatRemain) {
  showing(dayOfItems("2025-03-14", {3, 5, 9, 10}));
  // Rows 2, 3 and 4 hold items 3, 5 and 9.
  table.userSelects({2, 3, 4});
  onMain([&] { peer().setLastSelection(LastSelection{LastSelection::Items{{3, 5, 9}}}); });
  diff(dayOfItems("2025-03-14", {3, 9, 10}));
  EXPECT_EQ(table.batches, (std::vector<Batch>{{{3}, {}}}));
  // Removing item 5 moves item 9 from row 4 to row 3. Restoring by id gives rows 2 and 3; keeping
  // the old numbers would select item 10, now at row 4.
  EXPECT_EQ(table.selectedRowIndexes(), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest,
       ASelectedRowKeepsItsRowWhenTheRowNowInItsOldPlaceIsReloaded) {
  // Item 1 is selected at row 3; item 4 arrives above and item 2, now in row 3, is retitled.
  showing(dayOfItems("2025-03-14", {2, 1}));
  table.userSelects({3});
  FlatTimelineSnapshot after = dayOfItems("2025-03-14", {4, 1});
  after.rows.insert(after.rows.begin() + 3, itemRow(2, 2, "Retitled"));
  diff(after);
  EXPECT_EQ(table.batches, (std::vector<Batch>{{{}, {2}}}));
  // Reloads use the new numbering: item 2 was at row 2 and is reloaded at row 3, the number that
  // the selected item 1 had before.
  EXPECT_EQ(table.reloadedRows, std::vector<std::vector<std::int64_t>>{{3}});
  EXPECT_EQ(table.selectedRowIndexes(), std::vector<std::int64_t>{4}) << "item 1, not the retitled item 2";
  EXPECT_TRUE(table.emphasizedRows.empty());

  // A selected row reloaded in view keeps the whole selection and its selected look.
  table.userSelects({3, 4});
  // Empties the record again so that the emphasized rows below come from the second diff alone.
  table.clearRecord();
  FlatTimelineSnapshot again = after;
  std::get<FlatTimelineSnapshot::ItemRow>(again.rows[4].value).contentSig = 3;
  diff(again);
  EXPECT_EQ(table.selectedRowIndexes(), (std::vector<std::int64_t>{3, 4}));
  // Rows 3 and 4 are both selected, but only row 4 was reloaded and needs its selected look put
  // back.
  EXPECT_EQ(table.emphasizedRows, std::vector<std::int64_t>{4});
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, NoItemIdOfAnOlderSnapshotSurvivesUnderAHeader) {
  // Three snapshots of one length: the second diff fills the buffers that still hold the first.
  showing(snapshotOf({dayRow("a"), daypartRow("a", 6, 12), itemRow(1), itemRow(7), itemRow(2)}));
  diff(snapshotOf({dayRow("a"), daypartRow("a", 6, 12), itemRow(1), itemRow(2), itemRow(3)}));
  // Item 7 stood at row 3 in the first snapshot, where a day header stands now. An id left over in
  // the reused buffer would make the lookup answer 3 instead of 4.
  diff(snapshotOf({dayRow("x"), daypartRow("x", 6, 12), itemRow(1), dayRow("b"), itemRow(7)}));
  onMain([&] { EXPECT_EQ(coordinator->rowIndexForItemId(7), 4); });
  EXPECT_FALSE(peer().itemMetaCache()[3]);
  expectTableMatchesSnapshot();
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest,
       WithoutATableTheSnapshotIsTakenAndATableInstalledLaterFollows) {
  const FlatTimelineSnapshot first = dayOfItems("2025-03-14", {1, 2});
  // The second argument is the sections hash, which the commit check below expects to find again
  // as 9.
  show(first, 9);
  EXPECT_EQ(coordinator->snapshot(), first);
  EXPECT_EQ(initialSnapshotsRendered, 1);
  EXPECT_EQ(snapshotsApplied, 1);
  EXPECT_EQ(peer().lastCommittedSectionsHash(), 9) << "the commit is made";
  EXPECT_EQ(coordinator->totalNotes(), 2);
  EXPECT_EQ(coordinator->lastSnapshotTotalWords(), 100);
  EXPECT_TRUE(peer().cachedIDs().empty()) << "no table shows anything yet";

  install();
  // The installation takes over the snapshot committed earlier: two headers and two items, without
  // another call to show.
  EXPECT_EQ(table.numberOfRows(), 4);
  table.clearRecord();
  diff(dayOfItems("2025-03-14", {3, 1, 2}));
  EXPECT_EQ(table.batches, (std::vector<Batch>{{{}, {2}}}))
      << "only the new row, as the table already shows the rest";
  expectTableMatchesSnapshot();
  // Neither the late installation nor the diff after it counts as a first rendering again.
  EXPECT_EQ(initialSnapshotsRendered, 1);
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, SnapshotsWaitWhileTheUserScrollsAndStaleOnesAreDropped) {
  showing(dayOfItems("2025-03-14", {1}));
  // Set through peer() so that both snapshots arrive in the middle of a scroll; there is one
  // waiting slot, and the second takes it.
  onMain([&] { peer().setScrolling(true); });
  show(dayOfItems("2025-03-14", {1, 2}));
  show(dayOfItems("2025-03-14", {1, 2, 3}));
  ASSERT_TRUE(peer().pendingSnapshot());
  EXPECT_EQ(peer().pendingSnapshot()->snapshot, dayOfItems("2025-03-14", {1, 2, 3}))
      << "the newer replaces the older";
  // Three rows are the two headers and item 1, so neither waiting snapshot has been taken.
  EXPECT_EQ(coordinator->snapshot().rows.size(), 3u);
  EXPECT_TRUE(table.events.empty());
  onMain([&] { peer().setScrolling(false); });

  // Stale by generation: dropped quietly; by revision: dropped and rebuilt.
  bool applied = true;
  // Kept to tell the two refusals apart, since both return false: only the second may raise the
  // generation.
  const std::int64_t generation = peer().reloadGeneration();
  onMain([&] {
    Coordinator::SnapshotFreshnessStamp stamp = coordinator->currentSnapshotFreshnessStamp();
    // The stamp is current except for this one field, so the generation alone causes the refusal.
    stamp.reloadGeneration += 1;
    applied = coordinator->applySnapshotEnvelope({dayOfItems("2025-03-14", {1, 2}), stamp, std::nullopt});
  });
  EXPECT_FALSE(applied);
  EXPECT_EQ(peer().reloadGeneration(), generation);
  onMain([&] {
    Coordinator::SnapshotFreshnessStamp stamp = coordinator->currentSnapshotFreshnessStamp();
    stamp.targetedRevision += 1;
    applied = coordinator->applySnapshotEnvelope({dayOfItems("2025-03-14", {1, 2}), stamp, std::nullopt});
  });
  EXPECT_FALSE(applied);
  // A revision mismatch asks for a new build, seen as one more generation and a reload event with
  // a debounce of 120 ms, given in nanoseconds.
  EXPECT_EQ(peer().reloadGeneration(), generation + 1);
  EXPECT_EQ(automationEvents(UIAutomationEvent::Kind::timelineReload).back().data->at("debounceNs"),
            "120000000");
  EXPECT_EQ(coordinator->snapshot().rows.size(), 3u);
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, SelectionsAreShownAndRememberedWhenTheirRowsAreThere) {
  using Date = Coordinator::Date;
  const Date march14 = berlinTime(std::chrono::year{2025} / 3 / 14, std::chrono::minutes(0));
  const Date march13 = berlinTime(std::chrono::year{2025} / 3 / 13, std::chrono::minutes(0));
  // Rows 0 to 4 are the first day, its daypart and items 1 to 3; rows 5 to 7 are the second day,
  // its daypart, both not ready, and item 4.
  showing(
      snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12), itemRow(1), itemRow(2), itemRow(3),
                  dayRow("2025-03-13", 1, false), daypartRow("2025-03-13", 12, 18, 1, false), itemRow(4)}));
  struct Case {
    const char* name;
    TimelineSelection selection;
    bool shown;
    std::vector<std::int64_t> selected;
    std::optional<LastSelection> remembered;
  };
  const LastSelection untouched{LastSelection::DayKey{"untouched"}};
  // Items 4, 99 and 2 select rows 3 and 7, and one row found is enough for success; the remembered
  // ids keep their order and the absent 99. A day matches at any hour, as 15:00 finds row 0. A
  // failed case changes neither the table nor the memory. A tag succeeds by clearing both.
  const std::vector<Case> cases = {
      {"item", TimelineSelection::item(3), true, {4}, LastSelection{LastSelection::Item{3, "notes/3.md"}}},
      {"missing item", TimelineSelection::item(99), false, {0}, untouched},
      {"items",
       TimelineSelection::items({4, 99, 2}),
       true,
       {3, 7},
       LastSelection{LastSelection::Items{{4, 99, 2}}}},
      {"no item shown", TimelineSelection::items({98, 99}), false, {0}, untouched},
      {"day",
       TimelineSelection::day(march14 + std::chrono::hours(15)),
       true,
       {0},
       LastSelection{LastSelection::DayKey{"2025-03-14"}}},
      {"day not ready", TimelineSelection::day(march13), false, {0}, untouched},
      {"daypart",
       TimelineSelection::daypart(march14, 6, 12),
       true,
       {1},
       LastSelection{LastSelection::Daypart{"2025-03-14", 6, 12}}},
      {"daypart not ready", TimelineSelection::daypart(march13, 12, 18), false, {0}, untouched},
      {"tag", TimelineSelection::tag("rust"), true, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from row 0 and a marker as the last selection, so a failure that alters
    // something shows. The day case also ends on row 0, and only its result and the remembered key
    // tell it from doing nothing.
    table.userSelects({0});
    onMain([&] {
      peer().setLastSelection(untouched);
      EXPECT_EQ(coordinator->apply(c.selection, table, /*ensureVisible=*/false), c.shown);
    });
    EXPECT_EQ(table.selectedRowIndexes(), c.selected);
    EXPECT_EQ(peer().lastSelection(), c.remembered);
  }
  // The anchor is the topmost selected row, although item 4 at row 7 was named first; the day,
  // daypart and tag cases after it leave it alone.
  EXPECT_EQ(peer().selectionAnchorRow(), 3) << "set by the items case";
}

TEST_F(FlatTimelineTableCoordinatorSnapshotDiffTest, RandomSnapshotPairsKeepTheTableAndTheSnapshotInStep) {
  // A fixed seed gives the engine the same sequence on each run, so a failing round can be
  // repeated by its number.
  std::mt19937 random(20250314);
  install();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // The table is not reset between rounds, so each random snapshot is diffed against the
    // previous one and an error can carry forward and show later.
    diff(randomSnapshot(random));
    expectTableMatchesSnapshot();
    // Runs after the check: the rows must already match when the diff returns, and the work still
    // queued is finished before the next round.
    manual.runUntilIdle();
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
