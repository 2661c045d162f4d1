// Keyboard movement between the item rows of the timeline: where a move starts, that headers and
// rows without an item id are skipped, the ends, the collapse of a multiple selection, the Quick
// Look window kept on the moved-to item, and the Quick Look window's navigation notice.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
using LastSelection = Coordinator::LastSelection;

// 0 day, 1 daypart, 2 item 1, 3 item 2, 4 daypart, 5 item without id, 6 item 3, 7 day, 8 item 4.
FlatTimelineSnapshot navigationSnapshot() {
  // The row starts as an ordinary item row and then loses its id, so it is still an ItemRow by
  // type. A move that tested only the kind of row would stop on it; skipping it needs a check of
  // the id itself.
  Row withoutId = itemRow(99);
  std::get<FlatTimelineSnapshot::ItemRow>(withoutId.value).itemId.reset();
  return snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 12), itemRow(1), itemRow(2),
                     daypartRow("2025-03-14", 12, 18), withoutId, itemRow(3), dayRow("2025-03-13"),
                     itemRow(4)});
}

// Each test selects rows on the recording table, moves through the coordinator, then compares the
// table's row indexes, the anchor and the item ids passed to onSelectItem.
class FlatTimelineTableCoordinatorKeyboardTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  FlatTimelineTableCoordinatorKeyboardTest() {
    coordinator->callbacks().onSelectItem = [this](std::int64_t itemId) { selectedItems.push_back(itemId); };
  }
  // The table record is cleared last, so events from installing the table and applying the
  // snapshot don't count in a test's checks.
  void showNavigationRows() {
    install();
    onMain([&] { coordinator->applySnapshotImmediate(navigationSnapshot(), std::nullopt); });
    table.clearRecord();
  }
  // The result is captured by reference, so this relies on onMain having run the closure before it
  // returns.
  bool move(std::int64_t direction) {
    bool moved = false;
    onMain([&] { moved = coordinator->moveSelectionToNextItem(direction); });
    return moved;
  }
  // These are row indexes, not item ids: item 4, for example, sits at row 8.
  std::vector<std::int64_t> selection() const { return table.selectedRowIndexes(); }

  std::vector<std::int64_t> selectedItems;
};

TEST_F(FlatTimelineTableCoordinatorKeyboardTest, NothingSelectedStartsAtEitherEnd) {
  showNavigationRows();
  EXPECT_TRUE(move(+1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{2}) << "the first item row below the leading headers";
  EXPECT_EQ(peer().selectionAnchorRow(), 2);
  EXPECT_EQ(table.rowsScrolledToVisible, std::vector<std::int64_t>{2});
  // Were row 2 still the starting point, a move up would find no item above it and return false.
  // Reaching row 8 shows that the search began at the bottom.
  table.deselectAll();
  EXPECT_TRUE(move(-1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{8}) << "the last item row";
  EXPECT_EQ(selectedItems, (std::vector<std::int64_t>{1, 4}));
}

TEST_F(FlatTimelineTableCoordinatorKeyboardTest, MovesSkipHeadersAndRowsWithoutItemIdsAndStopAtTheEnds) {
  showNavigationRows();
  table.userSelects({3});
  EXPECT_TRUE(move(+1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{6}) << "past the daypart and the row without an id";
  EXPECT_TRUE(move(+1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{8});
  // Clearing here leaves only what the refused move does to the table for the check on events.
  table.clearRecord();
  EXPECT_FALSE(move(+1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{8});
  EXPECT_EQ(peer().selectionAnchorRow(), 8);
  EXPECT_TRUE(table.events.empty()) << "no wrap-around, nothing touched";

  table.userSelects({2});
  onMain([&] { peer().setSelectionAnchorRow(2); });
  EXPECT_FALSE(move(-1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{2});
  // Only the two successful moves report an item, from rows 6 and 8. The rows set by userSelects
  // and the refused moves add nothing.
  EXPECT_EQ(selectedItems, (std::vector<std::int64_t>{3, 4}));
}

TEST_F(FlatTimelineTableCoordinatorKeyboardTest, OnlyTheSignOfTheDirectionCounts) {
  showNavigationRows();
  // Zero counts as down, and +5 still goes one item: each value leads from row 2 to row 3.
  for (const std::int64_t direction : {+5, 0, +1}) {
    table.userSelects({2});
    EXPECT_TRUE(move(direction)) << direction;
    EXPECT_EQ(selection(), std::vector<std::int64_t>{3}) << direction;
  }
  // Going up from row 6 passes the row without an id at 5 and the daypart at 4, then stops at row
  // 3 after one item, not seven.
  table.userSelects({6});
  EXPECT_TRUE(move(-7));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{3});
}

TEST_F(FlatTimelineTableCoordinatorKeyboardTest, AHeaderSelectedStartsFromItOrFromTheRememberedRow) {
  showNavigationRows();
  table.userSelects({7});
  EXPECT_TRUE(move(+1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{8}) << "the first item after the day header";
  table.userSelects({4});
  EXPECT_TRUE(move(-1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{3}) << "the last item before the daypart header";

  // A remembered item row wins over the selected header.
  onMain([&] { peer().setLastSelection(LastSelection{LastSelection::Item{3, "notes/3.md"}}); });
  // Starting from the selected row 0 would give row 2. Item 3 is at row 6, so starting there gives
  // row 8.
  table.userSelects({0});
  EXPECT_TRUE(move(+1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{8}) << "from item 3's row, not from the top";

  // A remembered header is used only with nothing selected.
  onMain([&] { peer().setLastSelection(LastSelection{LastSelection::DayKey{"2025-03-13"}}); });
  // The two possible starts give different answers: down from the daypart at row 1 is row 2, while
  // down from the remembered day header at row 7 would be row 8.
  table.userSelects({1});
  EXPECT_TRUE(move(+1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{2}) << "from the selected daypart";
  // Up from the remembered header at row 7 is row 6; with no remembered row the move would start
  // at the end and give row 8.
  table.deselectAll();
  EXPECT_TRUE(move(-1));
  EXPECT_EQ(selection(), std::vector<std::int64_t>{6}) << "from the remembered day header";
}

TEST_F(FlatTimelineTableCoordinatorKeyboardTest, NoTableOrNoRowsMovesNothing) {
  EXPECT_FALSE(move(+1)) << "no table";
  install();
  EXPECT_FALSE(move(+1)) << "no rows";
  EXPECT_TRUE(selectedItems.empty());
}

TEST_F(FlatTimelineTableCoordinatorKeyboardTest, CollapseKeepsTheAnchorOrElseTheLowestRow) {
  showNavigationRows();
  const auto collapse = [&] { onMain([&] { coordinator->collapseSelectionForKeyboardNavigation(); }); };
  table.userSelects({3, 4, 7});
  // Row 4 is neither the lowest nor the highest selected row, so only the anchor can explain the
  // result. It is also a header, so collapsing is not limited to item rows.
  onMain([&] { peer().setSelectionAnchorRow(4); });
  collapse();
  EXPECT_EQ(selection(), std::vector<std::int64_t>{4});
  EXPECT_EQ(peer().selectionAnchorRow(), 4) << "the anchor is left alone";

  onMain([&] { peer().setSelectionAnchorRow(std::nullopt); });
  table.userSelects({3, 4, 7});
  collapse();
  EXPECT_EQ(selection(), std::vector<std::int64_t>{3});

  table.userSelects({6});
  table.clearRecord();
  collapse();
  EXPECT_TRUE(table.events.empty()) << "a single row stays as it is";
  EXPECT_TRUE(selectedItems.empty()) << "collapsing tells nobody";
}

TEST_F(FlatTimelineTableCoordinatorKeyboardTest, TheQuickLookWindowFollowsOnlyWhileItShows) {
  showNavigationRows();
  table.userSelects({2});
  EXPECT_TRUE(move(+1));
  EXPECT_TRUE(parts.quickLook.updatedItems.empty());
  EXPECT_TRUE(parts.quickLook.shownItems.empty()) << "a move never opens the window";
  // The earlier move to item 2 left no update behind. With the window showing, the move from row 3
  // to row 6 records item 3 alone.
  parts.quickLook.showing = true;
  EXPECT_TRUE(move(+1));
  EXPECT_EQ(parts.quickLook.updatedItems, std::vector<std::int64_t>{3});
  EXPECT_TRUE(parts.quickLook.shownItems.empty());
}

TEST_F(FlatTimelineTableCoordinatorKeyboardTest, TheNavigationNoticeMovesByItsIntegerDelta) {
  showNavigationRows();
  table.userSelects({2});
  // Running the executor until idle lets work queued by the notice finish before the selection is
  // checked.
  const auto post = [&](nlohmann::json info) {
    center.post(quorvelQuickLookNavigate, std::move(info));
    manual.runUntilIdle();
  };
  post({{"delta", 1}});
  EXPECT_EQ(selection(), std::vector<std::int64_t>{3});
  post({{"delta", -1}});
  EXPECT_EQ(selection(), std::vector<std::int64_t>{2});
  table.clearRecord();
  // A zero delta does nothing here, although moveSelectionToNextItem(0) goes down, so the notice
  // has to be filtered before the move. The rest cover a missing key, a string, a fraction and a
  // payload that is not an object.
  for (const nlohmann::json& ignored :
       {nlohmann::json{{"delta", 0}}, nlohmann::json::object(), nlohmann::json{{"delta", "1"}},
        nlohmann::json{{"delta", 0.5}}, nlohmann::json::array()}) {
    post(ignored);
  }
  EXPECT_TRUE(table.events.empty());
  // Row 2 is selected again, and the same notice moved it to row 3 at the start of this test, so
  // only the scrolling state can hold it back now.
  onMain([&] { peer().setScrolling(true); });
  post({{"delta", 1}});
  EXPECT_TRUE(table.events.empty()) << "nothing while the user scrolls";
  EXPECT_EQ(selectedItems, (std::vector<std::int64_t>{2, 1}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
