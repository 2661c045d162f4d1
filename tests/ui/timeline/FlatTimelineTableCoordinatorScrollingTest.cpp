// The user's scrolling in virtual time on the recording table: the lease, the frozen updates and
// what they park, the end debounce and the after-scroll delay, the visible item ids with their
// throttle, the promotion notices, and the viewport width.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/PerformanceFeatureFlags.h"
#include "database/ItemNotifications.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;

// Items 1 to count, one per row.
FlatTimelineSnapshot items(std::int64_t count, std::int64_t sig = 1) {
  std::vector<Row> rows;
  // Item id n stands at row n - 1, which the offsets and row numbers in the tests rely on. A
  // different sig makes the same items count as changed content.
  for (std::int64_t id = 1; id <= count; ++id) rows.push_back(itemRow(id, sig));
  return snapshotOf(std::move(rows));
}

// Both ends are included: idsFrom(11, 25) holds 15 ids, one viewport of 300 points at 20 points a
// row.
std::unordered_set<std::int64_t> idsFrom(std::int64_t first, std::int64_t last) {
  std::unordered_set<std::int64_t> ids;
  for (std::int64_t id = first; id <= last; ++id) ids.insert(id);
  return ids;
}

// Scrolls the recording table and listens for promotion notices. Time starts at 0 and showItems()
// does not advance it, so the moments noted in the tests count from the first scroll. Two delays
// shape most of them: a scroll ends 150 ms after its last event, and parked work is applied 1000
// ms after that end.
class FlatTimelineTableCoordinatorScrollingTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  // One posted notice with its virtual time. The defaulted comparison lets whole lists be compared
  // in one expectation.
  struct Promotion {
    std::chrono::milliseconds at;
    std::unordered_set<std::int64_t> ids;
    bool operator==(const Promotion&) const = default;
  };

  // The observer captures this and appends to promotions. The observation is declared after that
  // vector and so is destroyed before it, as members are destroyed in reverse order.
  FlatTimelineTableCoordinatorScrollingTest() {
    promotionObservation = center.addObserver(std::string(quorvelEnqueueVisibleTitles),
                                              [this](const platform::Notification& notice) {
                                                // The payload has to be a JSON object with itemIds
                                                // as its one key. A failing ASSERT returns from the
                                                // callback, so the malformed notice is not recorded.
                                                const auto* info = notice.payloadAs<nlohmann::json>();
                                                ASSERT_NE(info, nullptr);
                                                ASSERT_EQ(info->size(), 1u);
                                                std::unordered_set<std::int64_t> ids;
                                                for (const auto& id : info->at("itemIds"))
                                                  ids.insert(id.get<std::int64_t>());
                                                promotions.push_back({elapsed(), std::move(ids)});
                                              });
  }

  // Installed, showing items 1 to count at rows 0 to count - 1 (20 points each, 300 visible).
  void showItems(std::int64_t count) {
    // The record is cleared last, so tests see just the table calls that scrolling causes.
    install();
    diff(items(count));
    table.clearRecord();
  }
  // The table is moved before the notice is sent, because the coordinator takes the visible rows
  // from the table's position when it handles the event.
  void userScroll(double y) {
    table.scrollTo(y);
    onMain([&] { coordinator->scrollViewDidScroll(table.enclosingScrollView()); });
  }
  // Drops the ids, for tests that check the rhythm of the notices separately from their content.
  std::vector<std::chrono::milliseconds> promotionTimes() const {
    std::vector<std::chrono::milliseconds> times;
    for (const Promotion& promotion : promotions) times.push_back(promotion.at);
    return times;
  }
  void setPrewarm(bool on) { defaults.setBool(PerformanceFeatureFlags::kTimelinePrewarmKey, on); }

  std::vector<Promotion> promotions;
  platform::NotificationCenter::Observation promotionObservation;
};

// ---- The lease and the frozen updates ----

TEST_F(FlatTimelineTableCoordinatorScrollingTest, TheFirstEventTakesTheLeaseAndTheEndReleasesIt) {
  showItems(100);
  // Work queued before the scroll: the first scroll event has to discard it, as the empty queue
  // below confirms.
  peer().addReloadQueueBatch({40, 41});
  const std::vector<std::string> begin = printedLines([&] { userScroll(200); });
  // Searches for the line instead of comparing the whole output, so other log lines may appear
  // around it.
  EXPECT_TRUE(std::any_of(begin.begin(), begin.end(), [](const std::string& line) {
    return line.find("[AppKit Timeline] ACTION_1: Begin scroll clamp (first scroll event)") !=
           std::string::npos;
  })) << testing::PrintToString(begin);
  ASSERT_TRUE(peer().scrollToken());
  EXPECT_EQ(peer().scrollToken()->kind, ScrollStateController::Kind::userScroll);
  EXPECT_EQ(peer().scrollToken()->source, ScrollStateController::Source::timeline);
  EXPECT_TRUE(peer().isScrolling());
  EXPECT_TRUE(peer().freezeUIUpdates());
  // The epoch moves from 0 to 1 with the first event. Further events of the same scroll leave it
  // alone, as is checked below.
  EXPECT_EQ(peer().updateEpoch(), 1);
  EXPECT_EQ(peer().reloadQueueBatches(), 0u);
  EXPECT_FALSE(peer().reloadQueueProcessing());
  const std::vector<UIAutomationEvent> epochs = automationEvents(UIAutomationEvent::Kind::epochTransition);
  ASSERT_EQ(epochs.size(), 1u);
  EXPECT_EQ(epochs[0].data,
            (UIAutomationEvent::Data{
                {"subsystem", "timeline.scroll"}, {"from", "0"}, {"to", "1"}, {"setId", "unknown"}}));

  // Further events refresh the same lease and restart the end debounce.
  const ScrollStateController::Token lease = *peer().scrollToken();
  clock.advance(100ms);
  // This event at 100 ms moves the end from 150 to 250 ms. At 249 ms the scroll still counts as
  // running, and one more millisecond ends it.
  userScroll(260);
  EXPECT_EQ(peer().scrollToken(), lease);
  EXPECT_EQ(peer().updateEpoch(), 1);
  clock.advance(149ms);
  EXPECT_TRUE(peer().isScrolling());
  const std::vector<std::string> end = printedLines([&] { clock.advance(1ms); });
  EXPECT_TRUE(std::any_of(end.begin(), end.end(), [](const std::string& line) {
    return line.find("[AppKit Timeline] ACTION_1: End scroll clamp") != std::string::npos;
  })) << testing::PrintToString(end);
  EXPECT_FALSE(peer().isScrolling());
  EXPECT_FALSE(peer().scrollToken());
  EXPECT_TRUE(peer().freezeUIUpdates()) << "settling for 1.0 s";
  // The lease is gone at 250 ms, but updates stay frozen until 1250 ms, so that nothing is rebuilt
  // while the list settles.
  clock.advance(999ms);
  EXPECT_TRUE(peer().freezeUIUpdates());
  clock.advance(1ms);
  EXPECT_FALSE(peer().freezeUIUpdates());
  // One pair of notices for two scroll events: the refresh of the lease is not announced again.
  EXPECT_EQ(scrollNotices, (std::vector<std::string>{std::string(quorvelScrollingBegan),
                                                     std::string(quorvelScrollingEnded)}));
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest, NoticesOfAnotherScrollViewChangeNothing) {
  showItems(100);
  // Its address alone matters: it stands for a scroll view other than the table's, since the
  // coordinator compares identities.
  const char sidebar = 0;
  table.scrollTo(200);
  onMain([&] {
    coordinator->scrollViewDidScroll(&sidebar);
    coordinator->scrollViewDidScroll(nullptr);
  });
  EXPECT_FALSE(peer().isScrolling());
  EXPECT_FALSE(peer().scrollToken());
  EXPECT_EQ(peer().updateEpoch(), 0);
  EXPECT_TRUE(peer().visibleItemIds().empty());

  // Nor does another scroll view's end notice end this table's scroll.
  userScroll(200);
  // The scroll state must survive this call; the same call with the table's own scroll view then
  // ends it without waiting for the debounce.
  onMain([&] { coordinator->scrollViewDidEndScrolling(&sidebar); });
  EXPECT_TRUE(peer().isScrolling());
  onMain([&] { coordinator->scrollViewDidEndScrolling(table.enclosingScrollView()); });
  EXPECT_FALSE(peer().isScrolling()) << "the table's own end notice ends it at once";
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest, DuringAProgrammaticSwapOnlyAScrollUnderWayIsFollowed) {
  showItems(100);
  // The swap begins before any scroll, so the movement is taken as the program's own: no lease and
  // no scroll state.
  onMain([&] { coordinator->beginProgrammaticSwapIfNeeded(); });
  userScroll(200);
  EXPECT_FALSE(peer().isScrolling());
  EXPECT_FALSE(peer().scrollToken());
  onMain([&] { coordinator->endProgrammaticSwapIfNeeded(); });

  // Here the user's scroll comes first and the swap begins during it at 100 ms. The event at 100
  // ms still counts and moves the end to 250 ms.
  userScroll(220);
  clock.advance(100ms);
  onMain([&] { coordinator->beginProgrammaticSwapIfNeeded(); });
  userScroll(240);
  clock.advance(100ms);
  EXPECT_TRUE(peer().isScrolling()) << "the debounce restarted at 100 ms";
  clock.advance(50ms);
  EXPECT_FALSE(peer().isScrolling());
  EXPECT_TRUE(peer().programmaticSwapToken());
  // The swap lease ends with the after-scroll application.
  clock.advance(1000ms);
  EXPECT_FALSE(peer().programmaticSwapToken());
  EXPECT_FALSE(peer().suppressScrollNotifications());
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest,
       AnOverscrollRefreshesTheLeaseAndTheDebounceButNotTheVisibleIds) {
  showItems(100);
  // Offset 200 puts rows 10 to 24 in view, which are items 11 to 25.
  userScroll(200);
  EXPECT_EQ(peer().visibleItemIds(), idsFrom(11, 25));
  clock.advance(100ms);
  // An offset above the top has no proper visible range, so the last good ids are kept. The event
  // still restarts the debounce: without it the scroll would end at 150 ms, yet it runs on at 249
  // ms.
  table.overscrollTo(-40);
  onMain([&] { coordinator->scrollViewDidScroll(table.enclosingScrollView()); });
  EXPECT_EQ(peer().visibleItemIds(), idsFrom(11, 25));
  clock.advance(149ms);
  EXPECT_TRUE(peer().isScrolling());
  // The content is 100 * 20 = 2000 points high and 300 are visible, so the largest regular offset
  // is 1700; this goes 40 points beyond.
  table.overscrollTo(100 * 20 - 300 + 40);
  onMain([&] { coordinator->scrollViewDidScroll(table.enclosingScrollView()); });
  EXPECT_EQ(peer().visibleItemIds(), idsFrom(11, 25));
  clock.advance(150ms);
  EXPECT_FALSE(peer().isScrolling());
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest,
       ASecondBurstPostponesTheParkedSnapshotToOneSecondAfterItsEnd) {
  showItems(50);
  userScroll(100);
  // Updates are frozen, so the snapshot is parked instead of shown.
  show(items(50, 2));
  ASSERT_TRUE(peer().pendingSnapshot());
  clock.advance(150ms);
  clock.advance(500ms);
  // The first scroll ended at 150 ms and would release the snapshot at 1150 ms. This event at 650
  // ms cancels that; the new scroll ends at 800 ms and the release moves to 1800 ms.
  userScroll(120);
  clock.advance(150ms);
  // The clock now stands at 1150 ms, the moment the cancelled timer was due.
  clock.advance(350ms);
  EXPECT_TRUE(peer().pendingSnapshot()) << "the first end's timer was cancelled";
  clock.advance(649ms);
  EXPECT_TRUE(peer().pendingSnapshot());
  EXPECT_TRUE(peer().freezeUIUpdates());
  clock.advance(1ms);
  EXPECT_FALSE(peer().pendingSnapshot());
  EXPECT_FALSE(peer().freezeUIUpdates());
  EXPECT_EQ(coordinator->snapshot().rows.at(0).item()->contentSig, 2);
  expectTableMatchesSnapshot();
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest, AnAppliedParkedSnapshotCoversTheParkedRowReloads) {
  showItems(50);
  userScroll(100);
  show(items(50, 2));
  // Row reloads are parked beside the snapshot. Applying the snapshot refreshes these rows anyway,
  // so reloading them separately would be wasted work.
  peer().addPendingReloads({3, 4});
  // 150 ms until the scroll ends plus 1000 ms of settling.
  clock.advance(1150ms);
  EXPECT_EQ(coordinator->snapshot().rows.at(3).item()->contentSig, 2);
  EXPECT_TRUE(peer().pendingReloads().empty());
  for (const auto& rows : table.reloadedRows) EXPECT_NE(rows, (std::vector<std::int64_t>{3, 4}));
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest, AStaleParkedSnapshotIsDroppedAndTheParkedRowsStillReload) {
  showItems(50);
  userScroll(100);
  show(items(50, 2));
  peer().addPendingReloads({3, 4});
  // The revision moves after the snapshot was parked, so the snapshot no longer reflects the rows.
  // The parked reloads do not depend on it and have to survive its removal.
  onMain([&] { peer().advanceTargetedRevision(); });
  clock.advance(1150ms);
  EXPECT_FALSE(peer().pendingSnapshot());
  EXPECT_EQ(coordinator->snapshot().rows.at(3).item()->contentSig, 1) << "the stale rows are not shown";
  EXPECT_TRUE(peer().pendingReloads().empty());
  EXPECT_EQ(table.reloadedRows, (std::vector<std::vector<std::int64_t>>{{3, 4}}));
}

// ---- Visible ids and their promotion ----

TEST_F(FlatTimelineTableCoordinatorScrollingTest, PromotionStartsAtTheEndAndRepeatsEverySecondForTenSeconds) {
  showItems(100);
  userScroll(200);
  clock.advance(100ms);
  userScroll(200);
  EXPECT_TRUE(promotions.empty()) << "nothing while scrolling";
  clock.advance(150ms);
  std::vector<std::chrono::milliseconds> expected;
  // The scroll ends at 250 ms, and both limits are included, so eleven notices are expected: one
  // at the end itself and ten at one-second steps.
  for (std::chrono::milliseconds at = 250ms; at <= 10'250ms; at += 1s) expected.push_back(at);
  // Runs well past the last expected notice, so a loop that did not stop would show up as extra
  // entries.
  clock.advance(15s);
  EXPECT_EQ(promotionTimes(), expected);
  for (const Promotion& promotion : promotions) EXPECT_EQ(promotion.ids, idsFrom(11, 25));
  EXPECT_FALSE(peer().visiblePromotionRunning());
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest, AVisibleSetChangedAtTheEndPostsTwiceAtOnce) {
  showItems(100);
  userScroll(200);
  // Moved without a notice of its own: only the end sees the new rows.
  table.scrollTo(600);
  clock.advance(150ms);
  // Offset 600 shows rows 30 to 44, items 31 to 45. With an unchanged set the end posts once, so
  // the second notice at 150 ms comes from the changed set.
  EXPECT_EQ(promotions, (std::vector<Promotion>{{150ms, idsFrom(31, 45)}, {150ms, idsFrom(31, 45)}}));
  // The repetition goes on at its normal pace, one notice a second later, without doubling.
  clock.advance(1s);
  EXPECT_EQ(promotions.size(), 3u);
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest, OnlyHeadersVisibleStopsThePromotion) {
  install();
  std::vector<Row> rows;
  // The thirty headers come first, so at offset 0 no item is in view, while offset 800 lies among
  // the items.
  for (int day = 0; day < 30; ++day) rows.push_back(dayRow("2025-01-" + std::to_string(10 + day)));
  for (std::int64_t id = 1; id <= 50; ++id) rows.push_back(itemRow(id));
  diff(snapshotOf(std::move(rows)));
  userScroll(800);
  clock.advance(150ms);
  ASSERT_TRUE(peer().visiblePromotionRunning());
  clock.advance(2s);
  const std::size_t before = promotions.size();
  // The first scroll event stops the running promotion at once, before the new position has
  // settled.
  userScroll(0);
  EXPECT_FALSE(peer().visiblePromotionRunning()) << "stopped by the first event";
  clock.advance(150ms);
  EXPECT_TRUE(peer().visibleItemIds().empty());
  // With no visible ids at the end of the scroll there is nothing to promote, so the loop must not
  // start again.
  clock.advance(20s);
  EXPECT_EQ(promotions.size(), before);
  EXPECT_FALSE(peer().visiblePromotionRunning());
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest, ATimelineNeverScrolledPostsNoPromotion) {
  showItems(100);
  // Showing rows does not fill the visible ids; it takes a scroll event to start promotion.
  clock.advance(20s);
  EXPECT_TRUE(promotions.empty());
  EXPECT_TRUE(peer().visibleItemIds().empty());
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest,
       WithPrewarmOnVisibleIdsFollowTheLatestEventAtMostEvery33Ms) {
  showItems(100);
  setPrewarm(true);
  // The events fall at 0, 10 and 20 ms. Even the first does not update the ids at once; the update
  // comes at 33 ms and uses the newest offset, 600.
  userScroll(200);
  clock.advance(10ms);
  userScroll(400);
  clock.advance(10ms);
  userScroll(600);
  clock.advance(12ms);
  EXPECT_TRUE(peer().visibleItemIds().empty());
  clock.advance(1ms);
  EXPECT_EQ(peer().visibleItemIds(), idsFrom(31, 45));
  EXPECT_EQ(signpostEvents("SchedulePrewarm").size(), 1u);
  // Index 30 is the row of item 31, the first visible one.
  EXPECT_TRUE(peer().itemRenderCache()[30]) << "the rows around the visible ones were prewarmed";
}

TEST_F(FlatTimelineTableCoordinatorScrollingTest,
       WithPrewarmOffVisibleIdsFollowEveryEventAndNothingIsPrewarmed) {
  showItems(100);
  userScroll(200);
  EXPECT_EQ(peer().visibleItemIds(), idsFrom(11, 25));
  // No time passes between the two events, so the ids follow directly and without a throttle:
  // offset 400 shows rows 20 to 34.
  userScroll(400);
  EXPECT_EQ(peer().visibleItemIds(), idsFrom(21, 35));
  clock.advance(2s);
  EXPECT_TRUE(signpostEvents("SchedulePrewarm").empty());
  EXPECT_FALSE(peer().hasPrewarmTask());
}

// ---- The viewport width ----

TEST_F(FlatTimelineTableCoordinatorScrollingTest,
       AWidthChangeOfHalfAPointFitsTheColumnAndSizesThePreparedArea) {
  install();
  table.clearRecord();
  // Returns whether fitting the last column was the one table event the change caused. The record
  // is cleared first, so preparedRects also describes this call alone.
  const auto widthChange = [&](double width) {
    table.contentWidth = width;
    table.clearRecord();
    onMain([&] { coordinator->handleViewportWidthChange(); });
    return table.events == std::vector<std::string>{"sizeLastColumnToFit"};
  };
  EXPECT_TRUE(widthChange(800));
  EXPECT_EQ(table.preparedRects, (std::vector<TimelineRect>{{0, 0, 1200, 2000}}));
  // A difference of 0.4 is below the threshold, and the ignored width is not remembered: the next
  // one, 800.5, is measured against 800 and reaches half a point.
  EXPECT_FALSE(widthChange(800.4));
  EXPECT_TRUE(table.preparedRects.empty());
  EXPECT_TRUE(widthChange(800.5));
  for (const double ignored :
       {0.0, -20.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    // Zero, negative and non-finite widths are refused. NaN needs care here, because any ordered
    // comparison with it is false.
    EXPECT_FALSE(widthChange(ignored)) << ignored;
  }

  // The expected heights fit four viewports with a lower limit: 4 * 800 = 3200 here, while the
  // 300-point viewport gave 2000 instead of 1200. The width stays at 1200 in both cases.
  table.viewportHeight = 800;
  table.width = 900;
  table.contentWidth = 900;
  table.clearRecord();
  // A window resize has to lead to the same fitting as a direct width change.
  onMain([&] { coordinator->windowDidResize(); });
  EXPECT_EQ(table.preparedRects, (std::vector<TimelineRect>{{0, 0, 1200, 3200}}));

  // Outside a scroll view there is no viewport to measure, so even a change of 200 points is
  // ignored.
  table.inScrollView = false;
  EXPECT_FALSE(widthChange(700));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
