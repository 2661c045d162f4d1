// The coordinator as its table's data source: row heights, which rows may be selected, what header
// and item rows show, and the selection handler with the callbacks it calls, driven through a
// recording table that reports every selection change as a platform table does.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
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
using RowKind = Coordinator::RowKind;

// Drives the coordinator through a fixed list of eight rows and checks the answers by row index.
// The fixture turns each callback into a line of text in calls, loads the rows, then connects the
// table's change notice to the coordinator's handler. A simulated user selection therefore runs
// the handler at once, and a deselection made by the handler runs it again from inside. Tests
// compare three results of that path: the rows left selected in the table, the selection and
// anchor the coordinator remembers, and the recorded calls. The date below only fills the rows,
// since the recording callbacks drop their date argument.
const Coordinator::Date kDay = Coordinator::Date{} + 86400s * 20000;

Row datedDay(const std::string& dayKey, bool isReady) {
  Row row = dayRow(dayKey, 1, isReady);
  std::get<FlatTimelineSnapshot::DayRow>(row.value).date = kDay;
  return row;
}

Row datedDaypart(const std::string& dayKey, std::int64_t start, std::int64_t end, bool isReady) {
  Row row = daypartRow(dayKey, start, end, 1, isReady);
  std::get<FlatTimelineSnapshot::DaypartRow>(row.value).date = kDay;
  return row;
}

// 0 ready day, 1 ready daypart, 2 item 1, 3 item 2, 4 day not ready, 5 daypart not ready,
// 6 item without id, 7 item 3.
FlatTimelineSnapshot selectionSnapshot() {
  Row withoutId = itemRow(99);
  // Only the id goes; the path notes/99.md stays, and the handler remembers the row by it.
  std::get<FlatTimelineSnapshot::ItemRow>(withoutId.value).itemId.reset();
  // The order here fixes the indexes used in the tests: eight rows, so -1 and 8 are the nearest
  // indexes out of range.
  return snapshotOf({datedDay("2025-03-14", true), datedDaypart("2025-03-14", 6, 12, true), itemRow(1),
                     itemRow(2), datedDay("2025-03-13", false), datedDaypart("2025-03-13", 12, 18, false),
                     withoutId, itemRow(3)});
}

class FlatTimelineTableCoordinatorDataSourceTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  FlatTimelineTableCoordinatorDataSourceTest() {
    auto& callbacks = coordinator->callbacks();
    callbacks.onSelectDay = [this](Coordinator::Date) { calls.push_back("day"); };
    callbacks.onSelectDaypart = [this](Coordinator::Date, std::int64_t start, std::int64_t end) {
      calls.push_back("daypart " + std::to_string(start) + "-" + std::to_string(end));
    };
    callbacks.onSelectItem = [this](std::int64_t id) { calls.push_back("item " + std::to_string(id)); };
    callbacks.onSelectItems = [this](const std::vector<std::int64_t>& ids) {
      // Ids are joined in the order they arrive, so ids 1, 2 and 3 give "items 1 2 3" and another
      // order would fail the comparison.
      std::string call = "items";
      for (const std::int64_t id : ids) call += " " + std::to_string(id);
      calls.push_back(call);
    };
    callbacks.onClearSelection = [this] { calls.push_back("clear"); };
  }
  void showSelectionRows() {
    install();
    onMain([&] { coordinator->applySnapshotImmediate(selectionSnapshot(), std::nullopt); });
    // From here on a change the coordinator makes to the selection also comes back to its handler,
    // nested in the call that made it.
    table.onSelectionChanged = [this] { coordinator->tableViewSelectionDidChange(table); };
    table.clearRecord();
  }
  // The rows are the whole new selection, not an addition to the old one.
  void userSelects(std::vector<std::int64_t> rows) {
    onMain([&] { table.userSelects(std::move(rows)); });
  }
  // Read from the table rather than the coordinator, so it shows which rows survived the handler.
  std::vector<std::int64_t> selection() const { return table.selectedRowIndexes(); }

  std::vector<std::string> calls;
};

TEST_F(FlatTimelineTableCoordinatorDataSourceTest, HeightsByKind) {
  showSelectionRows();
  onMain([&] {
    EXPECT_EQ(coordinator->heightOfRow(0), 56);
    EXPECT_EQ(coordinator->heightOfRow(1), 42);
    EXPECT_EQ(coordinator->heightOfRow(2), 28);
    // An index outside the rows gets the item height instead of failing.
    EXPECT_EQ(coordinator->heightOfRow(-1), 28);
    EXPECT_EQ(coordinator->heightOfRow(8), 28);
    EXPECT_EQ(coordinator->numberOfRows(), 8);
  });
}

TEST_F(FlatTimelineTableCoordinatorDataSourceTest, HelpDocumentsLetOnlyItemRowsBeSelected) {
  showSelectionRows();
  onMain([&] {
    // Row 6 may be selected although its item has no id.
    for (const std::int64_t row : {0, 1, 2, 6}) EXPECT_TRUE(coordinator->shouldSelectRow(row)) << row;
    for (const std::int64_t row : {-1, 8}) EXPECT_FALSE(coordinator->shouldSelectRow(row)) << row;
    // The rows are not loaded again: the namespace alone turns the same two headers from
    // selectable to not.
    peer().setHelpDocsNamespace("help");
    EXPECT_FALSE(coordinator->shouldSelectRow(0));
    EXPECT_FALSE(coordinator->shouldSelectRow(1));
    EXPECT_TRUE(coordinator->shouldSelectRow(2));
  });
}

TEST_F(FlatTimelineTableCoordinatorDataSourceTest, HeaderTextsAndItemHighlights) {
  showSelectionRows();
  onMain([&] {
    EXPECT_EQ(coordinator->headerCellValues(0),
              (Coordinator::HeaderCellValues{RowKind::day, "Day 2025-03-14", true}));
    EXPECT_EQ(coordinator->headerCellValues(5),
              (Coordinator::HeaderCellValues{RowKind::daypart, "Part 12 \u00B7 12-18", false}));
    // A row of the other kind gives an empty optional, as does an index past the end.
    EXPECT_FALSE(coordinator->headerCellValues(2));
    EXPECT_FALSE(coordinator->itemCellValues(0));
    EXPECT_FALSE(coordinator->itemCellValues(8));

    // Item 2 (row 3) is the chat highlight and item 1 (row 2) the summary citation.
    peer().setHighlightedItemIds({2}, {1});
    EXPECT_TRUE(coordinator->itemCellValues(2)->citationHighlighted) << "cited by the summary, no chat";
    EXPECT_FALSE(coordinator->itemCellValues(3)->citationHighlighted) << "chat highlight without chat";
    // Without an id the row can match neither set.
    EXPECT_FALSE(coordinator->itemCellValues(6)->citationHighlighted);
    // Even an empty chat context counts as one, and the highlight set earlier then shows without
    // being set again.
    peer().setChatContext({}, {});
    EXPECT_TRUE(coordinator->itemCellValues(3)->citationHighlighted);
    EXPECT_EQ(coordinator->itemCellValues(7)->render.title, "Item 3");
  });
}

TEST_F(FlatTimelineTableCoordinatorDataSourceTest, SingleRowsCallTheirCallbacksAndAreRemembered) {
  showSelectionRows();
  userSelects({0});
  EXPECT_EQ(peer().lastSelection(), LastSelection{LastSelection::DayKey{"2025-03-14"}});
  userSelects({1});
  EXPECT_EQ(peer().lastSelection(), (LastSelection{LastSelection::Daypart{"2025-03-14", 6, 12}}));
  userSelects({3});
  EXPECT_EQ(peer().lastSelection(), (LastSelection{LastSelection::Item{2, "notes/2.md"}}));
  EXPECT_EQ(peer().selectionAnchorRow(), 3);
  // This fourth selection changes what is remembered but adds no entry to calls, which ends with
  // three.
  userSelects({6});
  EXPECT_EQ(peer().lastSelection(), (LastSelection{LastSelection::Item{std::nullopt, "notes/99.md"}}))
      << "an item without an id is remembered by its path";
  EXPECT_EQ(calls, (std::vector<std::string>{"day", "daypart 6-12", "item 2"})) << "and calls nobody";
}

TEST_F(FlatTimelineTableCoordinatorDataSourceTest, AHeaderNotReadyCannotBeSelectedAlone) {
  showSelectionRows();
  // Starts from a remembered item, so the empty values below show that it was really cleared.
  userSelects({2});
  calls.clear();
  for (const std::int64_t header : {4, 5}) {
    // The handler takes the header back out, the table reports that, and the nested run finds
    // nothing selected and calls onClearSelection: one "clear" per header.
    userSelects({header});
    EXPECT_TRUE(selection().empty()) << header;
    EXPECT_EQ(peer().lastSelection(), std::nullopt) << "cleared by the deselection's notice";
    EXPECT_EQ(peer().selectionAnchorRow(), std::nullopt);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"clear", "clear"})) << "never onSelectDay";
}

TEST_F(FlatTimelineTableCoordinatorDataSourceTest, MixedSelectionsDropTheirHeaders) {
  showSelectionRows();
  userSelects({2});
  calls.clear();
  // Set before the selection changes, because the handler picks the anchor while userSelects is
  // still running.
  table.clickedRowIndex = 7;
  // Headers 4 and 5 are dropped, leaving rows 2, 3 and 7 with items 1, 2 and 3. The pruning causes
  // a second notice, yet only one "items" call may result.
  userSelects({2, 3, 4, 5, 7});
  EXPECT_EQ(selection(), (std::vector<std::int64_t>{2, 3, 7}));
  EXPECT_EQ(calls, std::vector<std::string>{"items 1 2 3"}) << "only from the pruned selection";
  EXPECT_EQ(peer().lastSelection(), (LastSelection{LastSelection::Items{{1, 2, 3}}}));
  EXPECT_EQ(peer().selectionAnchorRow(), 7) << "the clicked item row";

  // A command-click that removes a row makes it the anchor.
  table.clickedRowIndex = 3;
  userSelects({2, 7});
  EXPECT_EQ(peer().selectionAnchorRow(), 3);
  table.clickedRowIndex = 0;
  userSelects({3, 7});
  EXPECT_EQ(peer().selectionAnchorRow(), 3) << "a clicked header is no anchor: the first row";
}

TEST_F(FlatTimelineTableCoordinatorDataSourceTest, HeadersAloneAreDeselectedWithoutACallback) {
  showSelectionRows();
  userSelects({3});
  calls.clear();
  // The handler's own answer, without the notice of the deselection it makes.
  table.onSelectionChanged = nullptr;
  // Both headers are ready and each could be selected alone; together they are dropped. With the
  // hook gone, the handler runs just once, by the direct call below.
  table.userSelects({0, 1});
  onMain([&] { coordinator->tableViewSelectionDidChange(table); });
  EXPECT_TRUE(selection().empty());
  EXPECT_EQ(peer().lastSelection(), std::nullopt);
  EXPECT_EQ(peer().selectionAnchorRow(), std::nullopt);
  EXPECT_TRUE(calls.empty());
}

TEST_F(FlatTimelineTableCoordinatorDataSourceTest, ANoticeFromAnotherTableIsIgnored) {
  showSelectionRows();
  // This table was never installed, so the handler must tell it from the coordinator's own.
  RecordingTimelineTableSurface other;
  onMain([&] { coordinator->tableViewSelectionDidChange(other); });
  EXPECT_TRUE(calls.empty());
  onMain([&] { EXPECT_TRUE(coordinator->selectedItemIds().empty()); });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
