// The coordinator on its table and before its first rows: the prepared area, the bootstrap that
// builds nothing before the sources are hydrated, active sources and the Set with the swap lease
// they take, the notices it observes on the main queue, and what its release returns.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;

// Each test starts with a coordinator not yet bootstrapped and a table not yet installed, so a
// test that needs rows on screen calls install, scripts the builder and hydrates first.
class FlatTimelineTableCoordinatorSourcesTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  // An absent hydrated flag or setId means "not told" and differs from false or a blank string;
  // the tests below rely on that difference.
  void setSources(std::vector<std::string> sources, std::optional<bool> hydrated,
                  std::optional<std::string> setId) {
    onMain([&] { coordinator->setActiveSources(std::move(sources), hydrated, std::move(setId)); });
  }
  // Reads the debounce of each reload logged so far, in log order. Fetching the events also drains
  // the main queue, yet leaves the virtual clock where it is, so a debounced build is still
  // waiting afterwards.
  std::vector<std::string> scheduledDebounces() {
    std::vector<std::string> debounces;
    for (const UIAutomationEvent& event : automationEvents(UIAutomationEvent::Kind::timelineReload)) {
      debounces.push_back(event.data->at("debounceNs"));
    }
    return debounces;
  }
};

// Width is at least 1200 and height at least 2000 or four visible heights. A height of 300 gives 4
// * 300 = 1200, so 2000 wins; 900 gives 3600.
TEST_F(FlatTimelineTableCoordinatorSourcesTest, PreparesAtLeast1200By2000PointsAndFourScreensDown) {
  struct Case {
    double width;
    double visibleHeight;
    TimelineRect prepared;
  };
  for (const Case& c : {Case{800, 300, {0, 0, 1200, 2000}}, Case{1500, 900, {0, 0, 1500, 3600}}}) {
    table.width = c.width;
    table.viewportHeight = c.visibleHeight;
    // The record is cleared for each case, so the one-element comparison also shows that an
    // install prepares the area exactly once.
    table.clearRecord();
    install();
    EXPECT_EQ(table.preparedRects, std::vector<TimelineRect>{c.prepared});
  }
  table.inScrollView = false;
  table.clearRecord();
  onMain([&] { coordinator->updatePreparedContentRect(); });
  EXPECT_TRUE(table.preparedRects.empty()) << "no scroll view, nothing to prepare";
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest,
       NothingIsBuiltBeforeHydrationAndTheFirstHydratedCallReloadsAtOnce) {
  onMain([&] { coordinator->beginBootstrap(); });
  setSources({"a"}, false, "set-1");
  setSources({"a", "b"}, std::nullopt, std::nullopt);
  onMain([&] { coordinator->triggerReload(true, false); });
  clock.advance(1s);
  EXPECT_TRUE(builder->calls.empty());
  EXPECT_TRUE(scheduledDebounces().empty());
  // Two calls of setSources changed the context, so the revision is 2. The first brought both a
  // source and a Set but counts once, and triggerReload adds nothing.
  EXPECT_EQ(peer().contextRevision(), 2u) << "the context is recorded all the same";

  // Hydrated with a change of context: the immediate reload, then the settled one that replaces it.
  setSources({"a", "b", "c"}, true, std::nullopt);
  EXPECT_FALSE(peer().isBootstrapping());
  // Debounces are logged in nanoseconds, so 120000000 is 120 ms. The reload with 0 is scheduled
  // but replaced before it can build, which is why the builder is still untouched at 119 ms.
  EXPECT_EQ(scheduledDebounces(), (std::vector<std::string>{"0", "120000000"}));
  clock.advance(119ms);
  EXPECT_TRUE(builder->calls.empty());
  clock.advance(1ms);
  ASSERT_EQ(builder->calls.size(), 1u);
  EXPECT_EQ(builder->calls[0].query.selectedSourceNamespaces, (std::vector<std::string>{"a", "b", "c"}));
  // One second passed before hydration, then the 120 ms debounce: 1000 + 120 = 1120 ms.
  EXPECT_EQ(builder->calls[0].at, 1120ms);
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest, ABootstrapEndsOnceUntilANewOneBegins) {
  onMain([&] { coordinator->beginBootstrap(); });
  setSources({"a"}, std::nullopt, std::nullopt);
  EXPECT_TRUE(peer().isBootstrapping()) << "no hydration flag known yet";
  setSources({"a"}, true, std::nullopt);
  // The call before already recorded source a, so this one brings only the hydration flag and no
  // settled reload follows the immediate one.
  EXPECT_EQ(scheduledDebounces(), std::vector<std::string>{"0"})
      << "unchanged context: the immediate reload only";
  // With the bootstrap already completed, asking again must not schedule a second reload.
  onMain([&] { coordinator->completeBootstrapIfNeeded(true); });
  EXPECT_EQ(scheduledDebounces().size(), 1u);

  onMain([&] { coordinator->beginBootstrap(); });
  EXPECT_TRUE(peer().isBootstrapping() && !peer().hasCompletedBootstrap());
  // The stored flag decides when none is given.
  setSources({"a"}, std::nullopt, std::nullopt);
  // The true given in the first bootstrap is still stored and ends this one, with a second
  // immediate reload.
  EXPECT_FALSE(peer().isBootstrapping());
  EXPECT_EQ(scheduledDebounces().size(), 2u);
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest, SourcesThatDifferOnlyInOrderOrRepeatsChangeNothing) {
  hydrate();
  clock.advance(1s);
  const std::size_t scheduled = scheduledDebounces().size();
  const std::uint64_t revision = peer().contextRevision();
  // Sources are compared without order or repeats, and the Set id without surrounding whitespace,
  // so both calls describe the context that hydrate already stored.
  setSources({"b", "a", "a"}, std::nullopt, std::nullopt);
  setSources({"a", "b"}, true, "  set-1\n");
  EXPECT_EQ(peer().contextRevision(), revision);
  EXPECT_EQ(scheduledDebounces().size(), scheduled);
  EXPECT_FALSE(peer().programmaticSwapToken());
  EXPECT_EQ(coordinator->queryState().activeSources, (std::vector<std::string>{"a", "b"}));
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest, ABlankSetIdClearsAStoredSetAsAProgrammaticSwap) {
  install();
  builder->fallback = resultOf(dayOfItems("2025-03-14", {1}), 7);
  hydrate();
  clock.advance(1s);
  // Leaves only the notices that the coming swap causes.
  scrollNotices.clear();
  const std::size_t builds = builder->calls.size();
  const std::uint64_t revision = peer().contextRevision();
  onMain([&] { peer().setModeRestoreSnapshots(dayOfItems("2025-03-14", {1})); });

  // The blank id is a given value and clears set-1; rows are already on screen, so the change
  // takes a swap lease at once, before the replacing build starts.
  setSources({"a", "b"}, std::nullopt, "  ");
  EXPECT_EQ(coordinator->queryState().activeSetId, std::nullopt);
  EXPECT_EQ(peer().contextRevision(), revision + 1);
  EXPECT_TRUE(peer().programmaticSwapToken() && peer().suppressScrollNotifications());
  EXPECT_EQ(scrollNotices, std::vector<std::string>{"quorvelScrollingBegan"});
  EXPECT_FALSE(peer().hasModeRestoreSnapshots()) << "they belonged to the other context";
  clock.advance(119ms);
  EXPECT_EQ(builder->calls.size(), builds);
  clock.advance(1ms);
  EXPECT_EQ(builder->calls.size(), builds + 1);

  // With no Set stored a blank id is no change; an absent one never clears.
  setSources({"a", "b"}, std::nullopt, "\t");
  EXPECT_EQ(peer().contextRevision(), revision + 1);
  // Storing set-2 raises the revision to +2. The call after it gives no id, so set-2 stays and the
  // revision does not move.
  setSources({"a", "b"}, std::nullopt, "set-2");
  setSources({"a", "b"}, std::nullopt, std::nullopt);
  EXPECT_EQ(coordinator->queryState().activeSetId, "set-2");
  EXPECT_EQ(peer().contextRevision(), revision + 2);
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest, TheSetOfTheStartIsNoSwapAndAnnouncesNoScrolling) {
  // The start as the timeline makes it: the restored Set given during the bootstrap, then, while
  // the first build runs, the sources coordinator's report of another one.
  install();
  // This build starts at 120 ms and takes 2 s, so it is still running when the other Set is
  // reported at 500 ms.
  builder->answer(resultOf(dayOfItems("2025-03-14", {1}), 7), 2s);
  builder->fallback = resultOf(dayOfItems("2025-03-14", {1, 2}), 8);
  hydrate();
  clock.advance(500ms);
  ASSERT_EQ(builder->calls.size(), 1u);
  setSources({"a", "b"}, true, "set-2");
  EXPECT_FALSE(peer().programmaticSwapToken()) << "no rows shown, none swapped";
  EXPECT_FALSE(peer().suppressScrollNotifications());
  clock.advance(3s);
  // Day, daypart and items 1 and 2 make four rows, so they come from the fallback; the slow first
  // answer would have given three.
  EXPECT_EQ(coordinator->snapshot().rows.size(), 4u);
  EXPECT_EQ(initialSnapshotsRendered, 1);
  EXPECT_FALSE(scrollState.isClampingActive());
  EXPECT_EQ(scrollNotices, std::vector<std::string>{}) << "nobody scrolled";
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest, TheSwapLeaseEndsWithTheAcceptedBuildOrByItself) {
  install();
  builder->fallback = resultOf(dayOfItems("2025-03-14", {1}), 7);
  hydrate();
  clock.advance(120ms);
  builder->fallback = resultOf(dayOfItems("2025-03-14", {1, 2}), 8);
  setSources({"a", "b"}, std::nullopt, "set-2");
  EXPECT_TRUE(peer().programmaticSwapToken()) << "the rows shown are swapped";
  // The build for set-2 arrives after the debounce with nobody scrolling, and accepting it returns
  // the lease without waiting for its expiry.
  clock.advance(120ms);
  EXPECT_FALSE(peer().programmaticSwapToken());
  EXPECT_EQ(scrollNotices, (std::vector<std::string>{"quorvelScrollingBegan", "quorvelScrollingEnded"}));

  // Scrolling when the build arrives: the lease stays, until the controller lets it expire.
  onMain([&] { peer().setScrolling(true); });
  setSources({"a", "b"}, std::nullopt, "set-3");
  clock.advance(120ms);
  EXPECT_TRUE(peer().programmaticSwapToken());
  // A swap lease lasts 15 s from its start and 120 ms of it are already gone, so this step takes
  // it past its end.
  clock.advance(15s);
  EXPECT_EQ(scrollNotices.back(), "quorvelScrollingEnded");
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest, AiTitlesAreAContextChangeReloadedAfterTheBootstrap) {
  onMain([&] {
    coordinator->beginBootstrap();
    coordinator->setUseAiTitles(true);
  });
  // Switching the titles on counts as a context change even during the bootstrap, though it
  // schedules no reload there.
  EXPECT_EQ(peer().contextRevision(), 1u);
  EXPECT_TRUE(scheduledDebounces().empty());
  hydrate();
  onMain([&] {
    coordinator->setUseAiTitles(true);
    coordinator->setUseAiTitles(false);
  });
  clock.advance(120ms);
  // The changes made after hydration fold into one build, which uses the last value set.
  ASSERT_EQ(builder->calls.size(), 1u);
  EXPECT_FALSE(builder->calls[0].query.useAiTitles);
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest, NoticesPostedElsewhereAreHandledOnTheMainQueue) {
  install();
  builder->fallback = resultOf(dayOfItems("2025-03-14", {1, 2, 3}), 7);
  hydrate();
  clock.advance(120ms);
  onMain([&] { coordinator->installLiveUpdateObservers(); });
  // Rows 0 and 1 are headers, so rows 2 to 4 are the items. Row 3 is named last and is therefore
  // the one that must survive.
  table.userSelects({2, 4, 3});

  // Joining the thread makes sure the notice has been posted before the next check, so an
  // unchanged selection means the handling waits for the main queue.
  std::thread([&] { center.post(quorvelWindowDidBecomeMain); }).join();
  EXPECT_EQ(table.selectedRowIndexes(), (std::vector<std::int64_t>{2, 3, 4})) << "not yet";
  manual.runUntilIdle();
  EXPECT_EQ(table.selectedRowIndexes(), std::vector<std::int64_t>{3}) << "the last-selected row alone";

  // A new date format is a new build at once.
  const std::size_t builds = builder->calls.size();
  std::thread([&] { center.post(quorvelAppearanceDateTimeFormatChanged); }).join();
  manual.runUntilIdle();
  // The clock was not advanced, so this build had no debounce to wait for.
  EXPECT_EQ(builder->calls.size(), builds + 1);
}

TEST_F(FlatTimelineTableCoordinatorSourcesTest, ReleasingTheCoordinatorReturnsItsLeaseAndStopsItsReload) {
  install();
  builder->fallback = resultOf(dayOfItems("2025-03-14", {1}), 7);
  hydrate();
  clock.advance(120ms);
  const std::size_t builds = builder->calls.size();
  setSources({"a", "b"}, std::nullopt, "set-2");
  EXPECT_TRUE(scrollState.isClampingActive());
  // Leaves a debounced reload pending beside the swap lease, so the release has both to clean up.
  onMain([&] { coordinator->scheduleReload(120'000'000, false, true, false); });
  onMain([&] { coordinator.reset(); });
  EXPECT_FALSE(scrollState.isClampingActive());
  EXPECT_EQ(scrollNotices.back(), "quorvelScrollingEnded");
  clock.advance(1s);
  EXPECT_EQ(builder->calls.size(), builds);
  // Neither the lease's expiry timer nor the reload's debounce may outlive the coordinator.
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // A notice after the release reaches nobody.
  center.post(quorvelWindowDidBecomeMain);
  manual.runUntilIdle();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
