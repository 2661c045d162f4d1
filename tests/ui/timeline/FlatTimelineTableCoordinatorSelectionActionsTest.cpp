// The table's item and row operations: the double click (what opens, the re-selection a moment
// later), the day jump's start and ends, the star decision and toggle, the Online-mode full-summary
// filter, select all, and a selection from the shared model waiting until its day is ready.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/AIOperationalMode.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
using Ids = std::vector<std::int64_t>;

// Drives the coordinator's item and row operations against a table double and checks what each one
// selects and reports. The builders make rows, the fixture installs and applies them as one
// snapshot, and each operation runs inside onMain. Results come back by three routes: the table's
// selected rows, the private state read through peer(), and the values that the callbacks store in
// the fixture. Selections are row numbers that count headers too, while callbacks receive item
// ids, so the two differ as soon as a second header stands between items. Delayed work needs the
// clock advanced first and the manual queue run after it.
Row item(std::int64_t id, std::int64_t state = 8, bool starred = false,
         const std::string& icon = "doc.text") {
  Row row = itemRow(id);
  // The reference points into row, so the edits below reach the returned value; std::get throws if
  // itemRow ever yields another alternative.
  auto& value = std::get<FlatTimelineSnapshot::ItemRow>(row.value);
  // The default 8 is a state whose items open on a double click; 6 is one whose items do not.
  value.processingState = state;
  value.isStarred = starred;
  value.iconName = icon;
  return row;
}

Row day(const std::string& dayKey, bool isReady = true) {
  Row row = dayRow(dayKey, 1, isReady);
  auto& value = std::get<FlatTimelineSnapshot::DayRow>(row.value);
  // The key must have the form 2025-03-14: the substring from position 8 is "14", which gives 14.
  // Year and month are fixed below, so keys outside March 2025 would get a date that contradicts
  // them.
  const int dayOfMonth = std::stoi(dayKey.substr(8));
  value.date = berlinTime(std::chrono::year{2025} / 3 / dayOfMonth, 12h);
  return row;
}

class FlatTimelineTableCoordinatorSelectionActionsTest : public testing::Test,
                                                         public TimelineCoordinatorWorld {
 protected:
  FlatTimelineTableCoordinatorSelectionActionsTest() {
    auto& cb = coordinator->callbacks();
    cb.onOpen = [this](std::int64_t id) { opened.push_back(id); };
    cb.onSelectDay = [this](Coordinator::Date) { ++daysSelected; };
    cb.onToggleStarMany = [this](const Ids& ids, bool target) { stars.emplace_back(ids, target); };
    // Overwritten on each call, unlike the lists above that grow, so it holds the ids of the last
    // call.
    cb.onSelectItems = [this](const Ids& ids) { selectedItems = ids; };
  }
  void showRows(std::vector<Row> rows) {
    install();
    onMain([&] { coordinator->applySnapshotImmediate(snapshotOf(std::move(rows)), std::nullopt); });
  }
  // Replaces the selection instead of extending it, so a test can call it repeatedly without
  // clearing first.
  void select(const Ids& rows) {
    onMain([&] { table.selectRowIndexes(rows, false); });
  }
  Ids selection() const { return table.selectedRowIndexes(); }

  Ids opened;
  int daysSelected = 0;
  std::vector<std::pair<Ids, bool>> stars;
  Ids selectedItems;
};

TEST_F(FlatTimelineTableCoordinatorSelectionActionsTest, DoubleClickOpensFinishedItemsAndReselectsTheRow) {
  // 0 day, 1 item 1 (finished), 2 item 2 (state 6).
  showRows({day("2025-03-14"), item(1), item(2, 6)});
  auto doubleClick = [&](std::int64_t row) {
    table.clickedRowIndex = row;
    onMain([&] { coordinator->handleDoubleClick(); });
  };
  // Three clicks that must open nothing: a day header, an item in state 6, and row 7, which lies
  // past the three rows.
  doubleClick(0);
  doubleClick(2);
  doubleClick(7);
  EXPECT_EQ(opened, Ids{});

  doubleClick(1);
  EXPECT_EQ(opened, Ids{1});
  EXPECT_EQ(selection(), Ids{1});
  // Moves the selection away so that the later return to row 1 can only come from the delayed
  // step.
  select({2});
  // One millisecond short of the 100 ms delay: running the queue now must change nothing, and the
  // last millisecond below makes the step due.
  clock.advance(99ms);
  manual.runUntilIdle();
  EXPECT_EQ(selection(), Ids{2});
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_EQ(selection(), Ids{1}) << "the clicked row is selected again 0.1 s later";

  peer().setHelpDocsNamespace("h");
  // Row 2 holds the state 6 item refused above. The list still contains the first opening, hence
  // both ids below.
  doubleClick(2);
  EXPECT_EQ(opened, (Ids{1, 2})) << "the help documents open in any state";
}

TEST_F(FlatTimelineTableCoordinatorSelectionActionsTest, DayJumpCountsDayHeadersAndStopsAtTheEnds) {
  // 0 day, 1 item, 2 day, 3 daypart, 4 item, 5 day, 6 item.
  showRows({day("2025-03-14"), item(1), day("2025-03-13"), daypartRow("2025-03-13", 6, 12), item(2),
            day("2025-03-12"), item(3)});
  struct Case {
    const char* name;
    Ids selectedBefore;
    std::int64_t offset;
    std::int64_t expected;
  };
  // Day headers sit at rows 0, 2 and 5. Row 4 belongs to the day at row 2, so +1 leads to 5 and -1
  // to 0. With nothing selected the count starts at the first day, so +1 gives row 2. Offsets
  // beyond an end stop there: from row 2, +5 gives row 5.
  const std::vector<Case> cases{
      {"nothing selected, +1", {}, 1, 2}, {"first day, -1", {0}, -1, 0},    {"past the last", {2}, 5, 5},
      {"from an item row", {4}, 1, 5},    {"from an item, -1", {4}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] {
      table.deselectAll();
      if (!c.selectedBefore.empty()) table.selectRowIndexes(c.selectedBefore, false);
      coordinator->jumpDay(c.offset);
    });
    EXPECT_EQ(selection(), Ids{c.expected});
  }
  // Five jumps give five reports, including the one from the first day that stays on row 0.
  EXPECT_EQ(daysSelected, static_cast<int>(cases.size()));
}

TEST_F(FlatTimelineTableCoordinatorSelectionActionsTest, StarDecisionAndToggle) {
  // 0 day, 1 item 1 starred, 2 item 2, 3 item 3 starred.
  showRows({day("2025-03-14"), item(1, 8, true), item(2), item(3, 8, true)});
  std::optional<bool> answer;
  auto decide = [&](const Ids& rows) {
    select(rows);
    onMain([&] { answer = coordinator->shouldStarSelectedItems(); });
    return answer;
  };
  // One unstarred item is enough to answer true; false needs all selected items starred. A header
  // alone gives no answer, and an empty optional does not equal false, so the three outcomes stay
  // distinct.
  EXPECT_EQ(decide({1, 2}), true);
  EXPECT_EQ(decide({1, 3}), false);
  EXPECT_EQ(decide({0}), std::nullopt);

  select({1, 3});
  onMain([&] { coordinator->toggleStarForSelected(); });
  select({1, 2});
  onMain([&] { coordinator->toggleStarForSelected(); });
  ASSERT_EQ(stars.size(), 2U);
  // The callback gets the target value for the whole selection, not a flip per item: in the second
  // call item 1 is already starred and is still sent with true.
  EXPECT_EQ(stars[0], std::make_pair(Ids{1, 3}, false));
  EXPECT_EQ(stars[1], std::make_pair(Ids{1, 2}, true));
}

TEST_F(FlatTimelineTableCoordinatorSelectionActionsTest, OnlineFilterDropsYouTubeAndKeepsTheUnknown) {
  showRows({day("2025-03-14"), item(1, 8, false, "play.circle.fill"), item(2)});
  Ids filtered;
  AIOperationalModeSettings::setCurrent(AIOperationalMode::online, defaults);
  // Items 1 and 2 differ only in id and icon, so the icon decides. Id 77 has no row to judge by
  // and is kept.
  onMain([&] { filtered = coordinator->filterFullSummaryItemIdsForOnlineMode({1, 2, 77}); });
  EXPECT_EQ(filtered, (Ids{2, 77}));
  AIOperationalModeSettings::setCurrent(AIOperationalMode::mixed, defaults);
  onMain([&] { filtered = coordinator->filterFullSummaryItemIdsForOnlineMode({1, 2, 77}); });
  EXPECT_EQ(filtered, (Ids{1, 2, 77}));
}

TEST_F(FlatTimelineTableCoordinatorSelectionActionsTest, SelectAllTakesOnlyItemRows) {
  showRows({day("2025-03-14"), daypartRow("2025-03-14", 6, 12)});
  // Sets an anchor beforehand so that its removal shows when there is no item to select.
  peer().setSelectionAnchorRow(1);
  onMain([&] { coordinator->selectAllItems(); });
  EXPECT_EQ(selection(), Ids{});
  EXPECT_EQ(peer().selectionAnchorRow(), std::nullopt);
  EXPECT_EQ(selectedItems, Ids{});

  showRows({day("2025-03-14"), item(1), daypartRow("2025-03-14", 6, 12), item(2)});
  onMain([&] { coordinator->selectAllItems(); });
  // Row 2 is a daypart header and is skipped; the anchor becomes the first item row, and the
  // callback gets ids 1 and 2 for rows 1 and 3.
  EXPECT_EQ(selection(), (Ids{1, 3}));
  EXPECT_EQ(peer().selectionAnchorRow(), 1);
  EXPECT_EQ(selectedItems, (Ids{1, 2}));
}

TEST_F(FlatTimelineTableCoordinatorSelectionActionsTest, ADaySelectionWaitsUntilItsDayIsReady) {
  showRows({day("2025-03-14", /*isReady=*/false), item(1)});
  const TimelineSelection wanted = TimelineSelection::day(berlinTime(std::chrono::year{2025} / 3 / 14, 12h));
  onMain([&] { coordinator->applySelection(wanted); });
  EXPECT_EQ(peer().pendingSelection(), wanted);
  EXPECT_EQ(selection(), Ids{});

  Row ready = day("2025-03-14");
  // The new signature marks the header as changed along with its readiness.
  std::get<FlatTimelineSnapshot::DayRow>(ready.value).contentSig = 2;
  show(snapshotOf({ready, item(1)}), 2);
  manual.runUntilIdle();
  EXPECT_EQ(selection(), Ids{0});
  EXPECT_EQ(peer().pendingSelection(), std::nullopt);

  // A tag has no row of its own, so the day is deselected and nothing is left waiting, unlike a
  // day that is not ready.
  onMain([&] { coordinator->applySelection(TimelineSelection::tag("work")); });
  EXPECT_EQ(selection(), Ids{});
  EXPECT_EQ(peer().pendingSelection(), std::nullopt);
}

// An item link opened while a search shows other rows: the linked item's row is not there, so no
// other row may stay highlighted under its summary, nor come back with the next rows; the table's
// own clearing changes no selection, and the item is selected once its row shows.
TEST_F(FlatTimelineTableCoordinatorSelectionActionsTest,
       ASelectionOfARowNotShownLeavesNoOtherRowHighlighted) {
  int cleared = 0;
  std::vector<std::int64_t> chosen;
  coordinator->callbacks().onClearSelection = [&] { ++cleared; };
  coordinator->callbacks().onSelectItem = [&](std::int64_t id) { chosen.push_back(id); };
  // Feeds the table's selection changes back to the coordinator, as the zero count of clearings
  // below proves something only with this link in place.
  table.onSelectionChanged = [&] { coordinator->tableViewSelectionDidChange(table); };
  showRows({day("2025-03-14"), item(1), item(2)});
  select({2});
  ASSERT_EQ(chosen, Ids{2});

  onMain([&] { coordinator->applySelection(TimelineSelection::item(99)); });
  EXPECT_EQ(selection(), Ids{});
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(peer().pendingSelection(), TimelineSelection::item(99));
  // A changed signature on the formerly selected row makes this a real update, the moment when a
  // remembered selection could put row 2 back.
  Row changed = item(2);
  std::get<FlatTimelineSnapshot::ItemRow>(changed.value).contentSig = 2;
  show(snapshotOf({day("2025-03-14"), item(1), changed}), 2);
  manual.runUntilIdle();
  EXPECT_EQ(selection(), Ids{});

  // The search ends and the item's row shows: it is the one selected.
  show(snapshotOf({day("2025-03-14"), item(1), changed, item(99)}), 3);
  manual.runUntilIdle();
  EXPECT_EQ(selection(), Ids{3});
  EXPECT_EQ(peer().pendingSelection(), std::nullopt);
  EXPECT_EQ(cleared, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
