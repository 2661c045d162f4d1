// Leaving a presentation, offscreen: the Qt table shows the saved rows at once, with no row left
// selected.
#include <gtest/gtest.h>

#include <QItemSelectionModel>

#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/TimelineModelRows.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/qt/timeline/TimelineTableView.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;

class TimelinePresentationRestoreTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  TimelinePresentationRestoreTest() {
    view.resize(400, 300);
    view.show();
  }
  std::vector<std::string> modelIdentities() const { return modelRowIdentities(view.timelineModel()); }

  // Declared before the view because members are built in this order and a QWidget needs the
  // application to exist.
  QCoreApplication& application = qtApplication();
  TimelineTableView view;
};

TEST_F(TimelinePresentationRestoreTest, LeavingHelpDocsShowsTheSavedRowsWithNothingSelected) {
  const FlatTimelineSnapshot library = dayOfItems("2025-03-14", {1, 2, 3});
  onMain([&] { coordinator->install(view); });
  // The answer is scripted before hydrate(), so it is ready when the coordinator asks for its
  // first snapshot.
  builder->answer(resultOf(library, 1));
  hydrate();
  clock.advance(120ms);
  ASSERT_EQ(coordinator->snapshot(), library);

  builder->answer(resultOf(dayOfItems("2025-01-01", {100, 101}), 2));
  onMain([&] { coordinator->enterHelpDocsMode("help.docs"); });
  manual.runUntilIdle();
  ASSERT_EQ(view.timelineModel().rowCount(), 4);
  // Row 3 is the second help item, below two headers and item 100. The library has a row 3 too, so
  // a selection kept by row number would show up after leaving.
  onMain([&] { view.selectRowIndexes({3}, false); });
  ASSERT_EQ(view.selectedRowIndexes(), (std::vector<std::int64_t>{3}));

  // No answer is scripted and the queue isn't run again before the checks, so the rows have to
  // come from the saved snapshot during this call.
  onMain([&] { coordinator->exitHelpDocsMode(); });
  EXPECT_EQ(modelIdentities(), FlatTimelineTableCoordinator::identities(library));
  EXPECT_TRUE(view.selectedRowIndexes().empty());
  // Asks Qt's own selection model too, so nothing selected can hide behind the view's list of
  // rows.
  EXPECT_FALSE(view.selectionModel()->hasSelection());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
