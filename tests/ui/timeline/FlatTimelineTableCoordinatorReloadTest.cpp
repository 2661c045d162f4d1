// Reload scheduling and acceptance in virtual time: debounces that cancel each other, requests that
// ride on a pending reload, the automation record, failed and cancelled builds, results dropped
// as stale by context or targeted revision, unchanged sections hashes, the builder's inputs, the
// forced reconcile and the item-change coalescer.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/timeline/TimelineCoordinatorTestSupport.h"
#include "ui/timeline/TimelineMutationCoalescer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;

// Drives a coordinator against a scripted builder on a virtual clock, so that debounces and build
// durations can be checked to the millisecond. A test queues build answers, requests reloads on
// the main thread, advances the clock and then reads the builder's calls, the snapshot shown and
// the table's record. Queued answers are used up in order, one per build, so they have to be
// queued before the clock reaches that build. Tests that begin with showFirstBuild() start at 120
// ms with four rows, and their absolute times count on from there. The row count tells which
// result was applied: two headers plus its items.
constexpr std::uint64_t kSettle = Coordinator::kSettleDebounceNanoseconds;

// The coordinator, builder, table, clock and recorded events come from the world base class.
// GoogleTest creates a new fixture object per test, so generations and records do not carry over.
class FlatTimelineTableCoordinatorReloadTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  // Installed, hydrated and showing the first build's rows (hash 1) at 120 ms.
  void showFirstBuild() {
    // The answer is queued before hydrate(), whose reload reaches the builder once the settle
    // debounce of 120 ms has run out.
    install();
    builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2}), 1));
    hydrate();
    clock.advance(120ms);
    // Four rows are the day, the daypart and two items. A failing ASSERT returns from this helper
    // alone, and the calling test would carry on.
    ASSERT_EQ(coordinator->snapshot().rows.size(), 4u);
    // Clearing the records lets a test count builds and table events from zero. The reload
    // generation is not reset, so tests compare it with a value read after this call.
    table.clearRecord();
    builder->calls.clear();
    builder->finishedBuilds = 0;
    snapshotsApplied = 0;
  }
  // A debounce of 0 does not make the build visible on return: a test still has to advance the
  // clock or drain the manual executor before it looks at the result.
  void reload(std::uint64_t debounce = kSettle, bool coalesceIfPending = false, bool forceApply = false) {
    onMain([&] { coordinator->scheduleReload(debounce, coalesceIfPending, true, forceApply); });
  }
};

// The second request replaces the first one's timer instead of adding a build, yet both raise the
// generation. The first request at 120 ms would have built at 240 ms; the second at 170 ms moves
// that to 170 + 120 = 290 ms.
TEST_F(FlatTimelineTableCoordinatorReloadTest, TwoRequestsFiftyMillisecondsApartBuildOnce) {
  showFirstBuild();
  const std::int64_t generation = peer().reloadGeneration();
  reload();
  clock.advance(50ms);
  reload();
  EXPECT_EQ(peer().reloadGeneration(), generation + 2);
  clock.advance(119ms);
  EXPECT_TRUE(builder->calls.empty());
  clock.advance(1ms);
  ASSERT_EQ(builder->calls.size(), 1u);
  EXPECT_EQ(builder->calls[0].at, 290ms);
  // A full second more shows that the replaced timer does not fire late.
  clock.advance(1s);
  EXPECT_EQ(builder->calls.size(), 1u);
  EXPECT_FALSE(peer().hasReloadTask()) << "cleared once it finished";
}

TEST_F(FlatTimelineTableCoordinatorReloadTest, ARequestRidesOnAPendingReloadButNotOnAFinishedOne) {
  showFirstBuild();
  defaults.setString("dataSets.currentSetId", "  ");
  reload();
  const std::int64_t generation = peer().reloadGeneration();
  const std::size_t recorded = automationEvents(UIAutomationEvent::Kind::timelineReload).size();
  const std::size_t signposts = signpostEvents("ScheduleReload").size();
  // With coalesceIfPending the request is absorbed by the waiting reload: no new generation, no
  // automation record, and its debounce of 0 does not bring the build forward. The build still
  // comes when the original 120 ms are over.
  reload(0, /*coalesceIfPending=*/true);
  EXPECT_EQ(peer().reloadGeneration(), generation);
  EXPECT_EQ(automationEvents(UIAutomationEvent::Kind::timelineReload).size(), recorded);
  EXPECT_EQ(signpostEvents("ScheduleReload").size(), signposts + 1) << "the signpost is still emitted";
  EXPECT_EQ(signpostEvents("ScheduleReload").back(), "debounce=0 forceApply=0");
  clock.advance(120ms);
  EXPECT_EQ(builder->calls.size(), 1u);

  // The earlier reload has finished, so there is nothing to ride on and the same call now
  // schedules a reload of its own.
  reload(0, /*coalesceIfPending=*/true);
  EXPECT_EQ(peer().reloadGeneration(), generation + 1);
  manual.runUntilIdle();
  EXPECT_EQ(builder->calls.size(), 2u);
}

// No table is installed and no first build has run, so the generations recorded start at 1. The
// set id is trimmed before it is recorded: blanks alone become "unknown", and " set-7\n" becomes
// "set-7".
TEST_F(FlatTimelineTableCoordinatorReloadTest, EveryScheduledReloadIsRecordedForAutomation) {
  defaults.setString("dataSets.currentSetId", "  ");
  reload();
  defaults.setString("dataSets.currentSetId", " set-7\n");
  reload(0, false, /*forceApply=*/true);
  const std::vector<UIAutomationEvent> events = automationEvents(UIAutomationEvent::Kind::timelineReload);
  ASSERT_EQ(events.size(), 2u);
  // The whole map is compared, so an added or missing key fails as well. Numbers and flags are
  // recorded as strings.
  EXPECT_EQ(*events[0].data, (UIAutomationEvent::Data{{"phase", "scheduled"},
                                                      {"generation", "1"},
                                                      {"debounceNs", "120000000"},
                                                      {"forceApply", "0"},
                                                      {"reason", "request"},
                                                      {"setId", "unknown"}}));
  EXPECT_EQ(events[1].data->at("generation"), "2");
  EXPECT_EQ(events[1].data->at("forceApply"), "1");
  EXPECT_EQ(events[1].data->at("setId"), "set-7");
}

TEST_F(FlatTimelineTableCoordinatorReloadTest, AFailedBuildIsLoggedAndTheShownRowsStay) {
  showFirstBuild();
  // The failure arrives 10 ms after the build starts, so the clock has to pass 120 + 10 = 130 ms
  // for the log line to appear.
  builder->fail(std::make_exception_ptr(std::runtime_error("database is locked")), 10ms);
  reload();
  const std::vector<std::string> lines = printedLines([&] { clock.advance(130ms); });
  EXPECT_EQ(lines, std::vector<std::string>{
                       ".timeline - \u274C Timeline snapshot build failed: database is locked"});
  EXPECT_EQ(coordinator->snapshot().rows.size(), 4u);
  EXPECT_TRUE(table.events.empty());
  EXPECT_EQ(snapshotsApplied, 0);
  // A failed build has to clear its task too, or a later coalescing request would ride on a reload
  // that has already ended.
  EXPECT_FALSE(peer().hasReloadTask());
}

TEST_F(FlatTimelineTableCoordinatorReloadTest, AResultStaleByContextIsDroppedAndRebuiltAfterTheSettleDelay) {
  showFirstBuild();
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3}), 2), 30ms);
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3, 4}), 3), 30ms);
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3, 4, 5}), 4));
  // The build runs from 120 to 150 ms. The context revision moves at 130 ms, so the result that
  // arrives at 150 ms belongs to an older context and is dropped.
  reload(0);
  clock.advance(10ms);
  ASSERT_EQ(builder->calls.size(), 1u) << "the build runs";
  onMain([&] { coordinator->advanceSnapshotContextRevision(); });
  clock.advance(20ms);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 4u) << "what is shown changed while it was built";
  // The replacement waits for the settle debounce counted from the drop: 150 + 120 = 270 ms, and
  // at 269 ms there is still one call.
  clock.advance(119ms);
  EXPECT_EQ(builder->calls.size(), 1u);
  clock.advance(1ms);
  ASSERT_EQ(builder->calls.size(), 2u);

  // New sources while that build runs: it is dropped as well, and the sources' reload follows.
  onMain([&] { coordinator->setActiveSources({"a", "b", "c"}, true, std::nullopt); });
  clock.advance(30ms);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 4u);
  // The sources changed at 270 ms, so their reload builds at 390 ms, which is 30 + 90 ms later.
  // The third answer has no delay, and its five items with two headers give seven rows.
  clock.advance(90ms);
  ASSERT_EQ(builder->calls.size(), 3u);
  EXPECT_EQ(builder->calls[2].query.selectedSourceNamespaces, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(coordinator->snapshot().rows.size(), 7u);
}

// While a build for the same context runs, further requests neither cancel it nor raise the
// generation. They are merged into one follow-up, so a stream of requests cannot keep the running
// build from being shown.
TEST_F(FlatTimelineTableCoordinatorReloadTest, RequestsDuringABuildBecomeOneBuildAfterIt) {
  showFirstBuild();
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3}), 2), 500ms);
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3, 4}), 3), 30ms);
  const std::int64_t generation = peer().reloadGeneration();
  // This build occupies 120 to 620 ms. The requests below fall at 130, 230, 330 and 430 ms, all
  // inside it.
  reload(0);
  clock.advance(10ms);
  ASSERT_EQ(builder->calls.size(), 1u) << "the first build runs";
  for (int request = 0; request < 3; ++request) {
    reload();
    clock.advance(100ms);
  }
  reload(0, false, /*forceApply=*/true);
  EXPECT_EQ(builder->calls.size(), 1u) << "nothing else is built meanwhile";
  EXPECT_EQ(peer().reloadGeneration(), generation + 1);
  clock.advance(200ms);
  EXPECT_EQ(builder->finishedBuilds, 1);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 5u) << "the first build's rows are shown";
  ASSERT_EQ(builder->calls.size(), 2u) << "one build follows, with the shortest debounce asked for";
  // The follow-up starts the moment the first build ends, because the last request asked for a
  // debounce of 0. With the settle debounce of the other three it would start at 740 ms.
  EXPECT_EQ(builder->calls[1].at, 620ms);
  EXPECT_EQ(peer().reloadGeneration(), generation + 2);
  clock.advance(30ms);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 6u);
  clock.advance(1s);
  EXPECT_EQ(builder->calls.size(), 2u);
  EXPECT_EQ(snapshotsApplied, 2);
  EXPECT_FALSE(peer().hasReloadTask());
}

// Unlike requests for an unchanged context, a reload after the context revision moved does not
// wait for the running build, whose result could not be used any more.
TEST_F(FlatTimelineTableCoordinatorReloadTest,
       AReloadForANewContextCancelsTheBuildInFlightWhichEndsInItsWait) {
  showFirstBuild();
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3}), 2), 500ms);
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3, 4}), 3), 30ms);
  reload(0);
  clock.advance(10ms);
  ASSERT_EQ(builder->calls.size(), 1u) << "the first build runs";
  onMain([&] { coordinator->advanceSnapshotContextRevision(); });
  // The second build starts at 130 ms and ends at 160 ms, long before the first would have ended
  // at 620 ms.
  reload(0);
  clock.advance(30ms);
  ASSERT_EQ(builder->calls.size(), 2u);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 6u) << "the newer build's rows";
  // The one finished build is the second; the cancelled one does not count as finished.
  EXPECT_EQ(builder->finishedBuilds, 1);
  // The time the first build would have taken passes without it.
  clock.advance(1s);
  EXPECT_EQ(builder->finishedBuilds, 1);
  EXPECT_EQ(snapshotsApplied, 1);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 6u);
  EXPECT_FALSE(peer().hasReloadTask());
}

TEST_F(FlatTimelineTableCoordinatorReloadTest, AResultStaleByATargetedPatchIsDroppedAndRebuilt) {
  showFirstBuild();
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3}), 2), 30ms);
  builder->answer(resultOf(dayOfItems("2025-03-14", {1, 2, 3, 4}), 3));
  reload(0);
  clock.advance(10ms);
  // The targeted revision moves at 130 ms, inside the build that runs from 120 to 150 ms. Its
  // result was computed before the patch, so applying it would undo the patch.
  onMain([&] { peer().advanceTargetedRevision(); });
  clock.advance(20ms);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 4u) << "the patched rows are not lost to an older build";
  EXPECT_EQ(builder->calls.size(), 1u);
  // The rebuild is due at 150 + 120 = 270 ms, and its answer comes without delay.
  clock.advance(120ms);
  EXPECT_EQ(builder->calls.size(), 2u);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 6u);
}

// Three stages share one hash, 5. What decides is whether rows are already shown and whether the
// reload is forced, not the hash alone.
TEST_F(FlatTimelineTableCoordinatorReloadTest, AnUnchangedHashLeavesTheTableAloneAfterTheFirstResult) {
  install();
  // The first result is applied even though its hash matches nothing new: no rows are shown.
  FlatTimelineSnapshot unchanged = dayOfItems("2025-03-14", {1, 2});
  unchanged.hasChanges = false;
  builder->fallback = resultOf(unchanged, 5);
  hydrate();
  clock.advance(120ms);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 4u);
  EXPECT_EQ(peer().lastCommittedSectionsHash(), 5);
  EXPECT_EQ(coordinator->totalNotes(), 2);
  EXPECT_EQ(initialSnapshotsRendered, 1);

  // Later: the same hash changes nothing in the table, but is reported and ends a held swap lease.
  table.clearRecord();
  snapshotsApplied = 0;
  // The rows differ from those shown although the hash is the same, so an application by mistake
  // would show up as five rows.
  builder->fallback = resultOf(dayOfItems("2025-03-14", {1, 2, 3}), 5);
  onMain([&] { coordinator->setActiveSources({"a", "b"}, std::nullopt, "set-2"); });
  EXPECT_TRUE(scrollState.isClampingActive());
  clock.advance(120ms);
  // The committed hash is handed to the builder, which lets it compare its sections with what is
  // shown.
  EXPECT_EQ(builder->calls.back().previousSectionsHash, 5);
  EXPECT_TRUE(table.events.empty());
  EXPECT_EQ(coordinator->snapshot().rows.size(), 4u);
  EXPECT_EQ(snapshotsApplied, 1);
  EXPECT_FALSE(scrollState.isClampingActive());

  // Forced (the reconcile after a restored presentation): applied all the same, once for two calls.
  onMain([&] {
    coordinator->schedulePostRestoreReconcileReload();
    coordinator->schedulePostRestoreReconcileReload();
  });
  manual.runUntilIdle();
  EXPECT_EQ(coordinator->snapshot().rows.size(), 5u);
  EXPECT_EQ(table.heightChanges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}}))
      << "the rows in view, as they were before the reload";
  const std::vector<UIAutomationEvent> restores = automationEvents(UIAutomationEvent::Kind::modeRestore);
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[1].data->at("phase"), "reconcile-scheduled");
  // Each comparison adds 0 or 1, so this counts the forced reloads. Two reconcile calls have to
  // leave exactly one.
  std::size_t forced = 0;
  for (const std::string& message : signpostEvents("ScheduleReload"))
    forced += message == "debounce=0 forceApply=1";
  EXPECT_EQ(forced, 1u);
}

TEST_F(FlatTimelineTableCoordinatorReloadTest, TheBuilderGetsTheCommittedHashAndThePresentationsInputs) {
  showFirstBuild();
  ItemHeader header;
  header.id = "note:2";
  header.itemId = 2;
  // The search context carries one header, which has to reach the builder as the override headers.
  onMain([&] {
    peer().setSearchContext(Coordinator::SearchContext{SearchQuery::empty(), {header}, std::nullopt});
  });
  reload(0);
  manual.runUntilIdle();
  // The namespace is set between the two reloads, so the first call must lack it and the second
  // must carry it.
  onMain([&] { peer().setHelpDocsNamespace("helpdocs:quorvel"); });
  reload(0);
  manual.runUntilIdle();
  ASSERT_EQ(builder->calls.size(), 2u);
  EXPECT_EQ(builder->calls[0].previousSectionsHash, 1);
  ASSERT_TRUE(builder->calls[0].overrideHeaders);
  EXPECT_EQ(builder->calls[0].overrideHeaders->size(), 1u);
  EXPECT_FALSE(builder->calls[0].helpDocsNamespace);
  EXPECT_EQ(builder->calls[0].query, TimelineQuery(TimelineQuery::RangeKind::all, {"a", "b"}, false));
  EXPECT_EQ(builder->calls[1].helpDocsNamespace, "helpdocs:quorvel");
  EXPECT_TRUE(peer().cachedFullSnapshotNeedsRefresh()) << "searching: the full rows are out of date";
}

// The build runs from 120 to 170 ms and the coordinator is destroyed at 140 ms. The clock then
// runs past the build's end, where a continuation that still reached for the coordinator would
// touch a destroyed object.
TEST_F(FlatTimelineTableCoordinatorReloadTest, AReleasedCoordinatorAppliesNothingFromABuildInFlight) {
  install();
  builder->answer(resultOf(dayOfItems("2025-03-14", {1}), 1), 50ms);
  hydrate();
  clock.advance(140ms);
  ASSERT_EQ(builder->calls.size(), 1u);
  onMain([&] { coordinator.reset(); });
  clock.advance(1s);
  EXPECT_EQ(table.reloadDataCount, 1) << "only the installation's";
  EXPECT_EQ(snapshotsApplied, 0);
}

TEST_F(FlatTimelineTableCoordinatorReloadTest, AnItemChangeBurstBecomesOneSettledReload) {
  showFirstBuild();
  const ItemsMutatedEvent change{"a", "set-1", 1, 1, ItemsMutationReason::delta, 2, true};
  onMain([&] {
    // Both accesses have to return the same coalescer, since a new one per access could not join
    // the submissions of a burst.
    coordinator->mutationCoalescerForItemsMutated().submit(change);
    EXPECT_EQ(&coordinator->mutationCoalescerForItemsMutated(),
              &coordinator->mutationCoalescerForItemsMutated());
  });
  clock.advance(50ms);
  onMain([&] { coordinator->mutationCoalescerForItemsMutated().submit(change); });
  // The second change at 170 ms restarts the coalescer's wait, so the flush comes at 290 ms. The
  // reload it requests adds its own 120 ms, which gives 410 ms; without the restart the build
  // would come at 360 ms.
  clock.advance(120ms);
  EXPECT_TRUE(builder->calls.empty()) << "the flush asks for a settled reload";
  clock.advance(120ms);
  ASSERT_EQ(builder->calls.size(), 1u);
  EXPECT_EQ(builder->calls[0].at, 410ms);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
