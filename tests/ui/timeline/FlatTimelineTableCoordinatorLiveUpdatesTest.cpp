// Live updates against a real SQLite file: rebuild notices and the item-change coalescer in virtual
// time, row patches from processing-state, title, tag and summary notices (some posted from another
// thread), deletions with section compaction, and the header readiness after a summary patch.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/PerformanceFeatureFlags.h"
#include "database/ItemNotifications.h"
#include "sources/SourceChangeNotices.h"
#include "ui/timeline/TimelineCoordinatorDatabase.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"
#include "ui/timeline/TimelineDataBuilder.h"
#include "ui/timeline/TitleRefreshWorker.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
using json = nlohmann::json;

// Items 1 to 6 of one folder source. 1: complete (8) with a metadata title; 2: state 3 with an
// English summary; 3: tags of all three sources; 4: "  Weekly\n\nreport " as its AI title; 5: a
// blank AI title; 6: an empty AI title. Any other id is not in the database.
constexpr std::string_view kLibrary =
    "INSERT INTO sets(id, name) VALUES('A', 'One');"
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES(1, 'folder', 'a', 'A', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, metadata_json, "
    "processing_state, title_model) VALUES"
    "  (1, 1, 'one', 'one', 'One', 'text', 1735600000, '{\"title\":\"Meta One\"}', 8, NULL),"
    "  (2, 1, 'two', 'two', 'Two', 'text', 1735600000, NULL, 3, NULL),"
    "  (3, 1, 'three', 'three', 'Three', 'text', 1735600000, NULL, 6, NULL),"
    "  (4, 1, 'four', 'four', 'Four', 'text', 1735600000, NULL, 8, '  Weekly\n\nreport '),"
    "  (5, 1, 'five', 'five', '', 'text', 1735600000, NULL, 8, '   '),"
    "  (6, 1, 'six', 'six', 'Six', 'text', 1735600000, '{\"title\":\"Meta Six\"}', 8, '');"
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES(2, 'en', 'h', 'A summary.');"
    "INSERT INTO tags(name) VALUES('ai'), ('mine'), ('plain');"
    "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
    "  (3, 1, 'llm', 0.8), (3, 2, 'explicit', NULL), (3, 3, NULL, NULL);";

// Starts from the test support's default item row. The day key matters as much as the row's place:
// headers count only items that carry their own day's key. hasSummary is false unless a test
// passes true, even for an item whose summary is stored, so that a later patch has something to
// change.
Row item(std::int64_t itemId, const std::string& dayKey, bool hasSummary = false) {
  Row row = itemRow(itemId);
  auto& value = std::get<FlatTimelineSnapshot::ItemRow>(row.value);
  value.dayKey = dayKey;
  value.hasSummary = hasSummary;
  return row;
}

// Both parameters are references that the coroutine uses after it has been suspended, so the
// builder and the optional must outlive the spawned work. The optional stays empty until the build
// has finished, which is how callers tell that it ran to its end. The query covers the whole time
// range of namespace "a", the one source in the library.
asio::awaitable<void> buildInto(const TimelineDataBuilder& builder,
                                std::optional<TimelineSnapshotBuilder::BuildResult>& into) {
  auto build = builder.buildSnapshot(TimelineQuery(TimelineQuery::RangeKind::all, {"a"}, false), std::nullopt,
                                     std::nullopt);
  into = co_await std::move(build);
}

// The row must be an item row: at() throws on an index past the end, but item() is dereferenced
// unchecked and is null for a header. The reference points into the coordinator's current
// snapshot, so use it within the expression and fetch it again after the next notice.
const FlatTimelineSnapshot::ItemRow& itemAt(const Coordinator& coordinator, std::size_t row) {
  return *coordinator.snapshot().rows.at(row).item();
}

// The order of the bases matters. C++ constructs them as declared, and the world is handed a
// pointer to the database that the first base opens; swapped, it would take the address from a
// base that does not exist yet.
class FlatTimelineTableCoordinatorLiveUpdatesTest : public testing::Test,
                                                    public TimelineCoordinatorDatabase,
                                                    public TimelineCoordinatorWorld {
 protected:
  FlatTimelineTableCoordinatorLiveUpdatesTest()
      : TimelineCoordinatorDatabase(kLibrary), TimelineCoordinatorWorld(&db.db()) {
    // The observers are in place before a test shows its first rows, so a test can also post while
    // the bootstrap is still running.
    onMain([&] { coordinator->installLiveUpdateObservers(); });
  }

  // Everything the main queue and the database queues have to do, without moving time.
  void settle() {
    // The plus makes each pass run both queues, which && or || would not guarantee. One queue's
    // work can feed the other: a notice on the main queue starts a database read, whose answer
    // returns to the main queue. The loop ends with the first pass in which neither had anything
    // to run. Delayed work still needs clock.advance().
    while (manual.runUntilIdle() + dbQueues.runUntilIdle() > 0) {
    }
  }
  // Installed, hydrated and showing rows (hash 1) after the first build at 120 ms.
  void showFirstBuild(const FlatTimelineSnapshot& rows) {
    // The answer is queued before the clock moves, because the first build starts 120 ms after
    // hydration and takes whatever answer is waiting then.
    install();
    builder->answer(resultOf(rows, 1));
    hydrate();
    clock.advance(120ms);
    // A fatal assertion in a helper returns from the helper only. The test that called it goes on,
    // so a failure here is the first one to look at when later row checks fail too.
    ASSERT_EQ(coordinator->snapshot().rows.size(), rows.rows.size());
    // Forgets the reloads, batches and build calls of the setup, so that tests can compare with
    // exact lists that start at the first notice they post.
    table.clearRecord();
    builder->calls.clear();
  }
  // Day 2025-03-14 with items 1, 2 (morning) and 3 (afternoon).
  void showLibrary() {
    // Row numbers used throughout: 0 the day, 1 the morning, 2 item 1, 3 item 2, 4 the afternoon,
    // 5 item 3. Headers start not ready with signature 1. The rows lag behind the database on
    // purpose: item 2 has a stored summary and item 3 has stored tags, but neither shows until a
    // notice makes the coordinator read them.
    showFirstBuild(snapshotOf({dayRow("2025-03-14", 1, false), daypartRow("2025-03-14", 6, 11, 1, false),
                               item(1, "2025-03-14"), item(2, "2025-03-14"),
                               daypartRow("2025-03-14", 12, 17, 1, false), item(3, "2025-03-14")}));
  }
  void post(std::string_view name, json info) {
    // Posts on the main queue, as most notices arrive. Moving info out is fine because the lambda
    // runs once.
    onMain([&] { center.post(name, std::move(info)); });
    settle();
  }
  std::vector<std::string> postLogged(std::string_view name, json info) {
    // The capture spans the settling as well, so lines printed by work that the notice queued are
    // included.
    return printedLines([&] { post(name, std::move(info)); });
  }
  // The defaults describe a change that needs a reload. The last two parameters exist for the
  // cases that must not cause one: a changed count of 0, or no snapshot reload required.
  void postItemsMutated(ItemsMutationReason reason, std::int64_t changedCount = 1,
                        bool requiresReload = true) {
    ItemsMutatedEvent event;
    event.sourceNamespace = "a";
    event.setId = "set-1";
    event.reason = reason;
    event.changedCount = changedCount;
    event.requiresSnapshotReload = requiresReload;
    post(quorvelItemsMutated, event.userInfo());
  }
  // Comparing the whole list checks two things at once: the moment at which a build started and
  // that no further build followed.
  std::vector<std::chrono::milliseconds> buildTimes() const {
    std::vector<std::chrono::milliseconds> times;
    for (const auto& call : builder->calls) times.push_back(call.at);
    return times;
  }
  void setCoalescer(bool on) { defaults.setBool(PerformanceFeatureFlags::kTimelineCoalescerKey, on); }
};

// ---- Rebuild notices ----

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, ItemsMutatedFollowsItsReasonAndTheCoalescerFlag) {
  // Two delays of 120 ms add up here: the coalescer's quiet time after the last mergeable notice,
  // and the settle delay of the reload that its flush asks for.
  showLibrary();
  const std::chrono::milliseconds t0 = elapsed();

  // Nothing to reload: nothing happens, not even to a pending coalesced burst.
  setCoalescer(true);
  postItemsMutated(ItemsMutationReason::delta);
  // Both come at the same instant as the delta before them. If either cancelled the pending burst,
  // the build expected at t0 + 240 ms would be missing.
  postItemsMutated(ItemsMutationReason::delta, 1, /*requiresReload=*/false);
  postItemsMutated(ItemsMutationReason::delta, 0);
  clock.advance(119ms);
  EXPECT_TRUE(builder->calls.empty());
  // The flush reloads after the usual settle delay.
  clock.advance(1ms);
  EXPECT_TRUE(builder->calls.empty());
  clock.advance(120ms);
  // The flush falls at t0 + 120 ms and its reload waits another 120 ms.
  EXPECT_EQ(buildTimes(), std::vector{t0 + 240ms});

  // Mergeable bursts: one flush 120 ms after the last, then the reload's own 120 ms.
  builder->calls.clear();
  const std::chrono::milliseconds t1 = elapsed();
  postItemsMutated(ItemsMutationReason::delta);
  clock.advance(100ms);
  postItemsMutated(ItemsMutationReason::delta);
  clock.advance(400ms);
  // The second delta at t1 + 100 ms restarts the quiet time: the flush moves to 220 ms and the
  // build to 340 ms. Without the restart the build would come at 240 ms.
  EXPECT_EQ(buildTimes(), std::vector{t1 + 340ms});

  // Manual: the pending burst is dropped and the reload starts at once.
  builder->calls.clear();
  const std::chrono::milliseconds t2 = elapsed();
  postItemsMutated(ItemsMutationReason::delta);
  postItemsMutated(ItemsMutationReason::manual);
  clock.advance(1s);
  // One entry proves both halves: the manual reload skipped the settle delay, and the delta's
  // flush, due at t2 + 120 ms, did not add a build at t2 + 240 ms.
  EXPECT_EQ(buildTimes(), std::vector{t2});

  builder->calls.clear();
  const std::chrono::milliseconds t3 = elapsed();
  // Like manual, this reason bypasses the coalescer although its flag is on, here with no burst
  // waiting.
  postItemsMutated(ItemsMutationReason::reembedReset);
  clock.advance(1s);
  EXPECT_EQ(buildTimes(), std::vector{t3});

  // The flag is read on every notice: off, a delta reloads after 120 ms, no coalescer involved.
  setCoalescer(false);
  builder->calls.clear();
  const std::chrono::milliseconds t4 = elapsed();
  postItemsMutated(ItemsMutationReason::delta);
  clock.advance(1s);
  // Half of the coalesced 240 ms: only the settle delay is left.
  EXPECT_EQ(buildTimes(), std::vector{t4 + 120ms});
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest,
       IndexingEndedDuringTheBootstrapOnlyCancelsThePendingBurst) {
  // Installed but not yet hydrated, so the bootstrap is still under way while the two notices
  // arrive.
  install();
  setCoalescer(true);
  postItemsMutated(ItemsMutationReason::delta);
  post(quorvelIndexingEnded, json::object());
  // The generation has not moved: the end of indexing did not request a reload of its own during
  // the bootstrap.
  EXPECT_EQ(peer().reloadGeneration(), 0);
  hydrate();
  // A burst that was still alive would flush at 120 ms and build at 240 ms, well inside this
  // second.
  clock.advance(1s);
  // Only the bootstrap's own reload: the cancelled burst never flushes into a second one.
  EXPECT_EQ(buildTimes(), std::vector{120ms});
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, IndexingEndedAndProgressReload) {
  showLibrary();
  const std::chrono::milliseconds t0 = elapsed();
  // The end of indexing schedules its reload 120 ms ahead, and the progress notice that follows
  // must not add a second one or move it forward.
  post(quorvelIndexingEnded, json::object());
  // A scheduled reload is pending: progress rides on it.
  post(quorvelIndexingProgress, json::object());
  clock.advance(1s);
  EXPECT_EQ(buildTimes(), std::vector{t0 + 120ms});
  builder->calls.clear();
  post(quorvelIndexingProgress, json::object());
  // The clock stands still here. With no reload pending, progress builds at once, so running the
  // main queue is enough to see the call.
  manual.runUntilIdle();
  EXPECT_EQ(builder->calls.size(), 1u);

  // A batch of a prepared session says it stored no item; only a true says so.
  const std::pair<json, std::size_t> progress[] = {
      {{{"setId", "S"}, {std::string(kIndexingItemsUnchangedKey), true}}, 0},
      {{{"setId", "S"}, {std::string(kIndexingItemsUnchangedKey), false}}, 1},
      {{{"setId", "S"}, {std::string(kIndexingItemsUnchangedKey), "true"}}, 1},
  };
  for (const auto& [payload, builds] : progress) {
    builder->calls.clear();
    post(quorvelIndexingProgress, payload);
    manual.runUntilIdle();
    EXPECT_EQ(builder->calls.size(), builds) << payload.dump();
  }
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, EachRebuildNoticeNamesItsReasonInTheAutomationRecord) {
  showLibrary();
  // The payloads are empty on purpose. Even an items-mutated notice without fields leads to a
  // reload and has to name its reason.
  const std::pair<std::string_view, std::string> notices[] = {
      {quorvelIndexingEnded, "indexingEnded"},
      {quorvelItemsMutated, "itemsMutated"},
      {quorvelIndexingProgress, "indexingProgress"},
      {quorvelSourceActivated, "sourceActivated"},
  };
  for (const auto& [name, reason] : notices) {
    post(name, json::object());
    // Long enough for the delayed reloads as well as the immediate ones, so one loop serves the
    // four notices.
    clock.advance(1s);
    const std::vector<UIAutomationEvent> events = automationEvents(UIAutomationEvent::Kind::timelineReload);
    ASSERT_FALSE(events.empty()) << name;
    // The record keeps growing from round to round, so the newest event is the one that belongs to
    // this notice.
    EXPECT_EQ(events.back().data->at("reason"), reason) << name;
  }
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, PatchesMadeWhileABuildRunsAreTakenOverByItsResult) {
  // Item 1 has no AI title, so in this mode its notice resolves to the metadata title "Meta One".
  // With original titles it would show its own title "One".
  onMain([&] { coordinator->setUseAiTitles(true); });
  showLibrary();
  // Built from the library as it was before the patches, with item 4 new.
  const auto built = [](std::int64_t sectionsHash) {
    return resultOf(snapshotOf({dayRow("2025-03-14", 1, false), daypartRow("2025-03-14", 6, 11, 1, false),
                                item(4, "2025-03-14"), item(1, "2025-03-14"), item(2, "2025-03-14"),
                                daypartRow("2025-03-14", 12, 17, 1, false), item(3, "2025-03-14")}),
                    sectionsHash);
  };
  // The build starts 120 ms after the notice and takes 200 ms, so it runs from 120 ms to 320 ms.
  // The patches are posted at 150 ms, and the check at 350 ms comes after the result.
  builder->answer(built(2), 200ms);
  post(quorvelIndexingEnded, json::object());
  clock.advance(150ms);
  ASSERT_EQ(builder->calls.size(), 1u) << "the build runs";
  post(quorvelDidUpdateModelTitle, json{{"itemId", 1}});
  post(quorvelNoteSummaryUpdated, json{{"itemId", 2}});
  post(quorvelNoteTagsUpdated, json{{"itemId", 3}});
  clock.advance(200ms);
  const std::vector<Row>& rows = coordinator->snapshot().rows;
  ASSERT_EQ(rows.size(), 7u) << "the result is shown";
  EXPECT_EQ(rows[3].item()->title, "Meta One");
  EXPECT_EQ(rows[3].item()->processingState, 8);
  EXPECT_TRUE(rows[4].item()->hasSummary);
  EXPECT_EQ(rows[6].item()->tags.size(), 3u);
  EXPECT_TRUE(rows[0].day()->isReady) << "readiness follows the summary taken over";
  EXPECT_TRUE(rows[1].daypart()->isReady);
  EXPECT_FALSE(rows[5].daypart()->isReady);
  // The render cache is keyed by row, so it has to follow the item to its new row 3 together with
  // the snapshot.
  EXPECT_EQ(peer().itemRenderCache()[3]->title, "Meta One");
  clock.advance(1s);
  EXPECT_EQ(builder->calls.size(), 1u) << "nothing is built again";

  // A deletion is no patch: the build that ran meanwhile is built again.
  builder->answer(built(3), 200ms);
  builder->answer(built(4));
  post(quorvelIndexingEnded, json::object());
  clock.advance(150ms);
  // The row goes before the notice is posted, because the coordinator checks the database and
  // keeps an item that is still stored there.
  db.onWriteQueue([&] { db->executeSQLThrowing("DELETE FROM items WHERE id = 3;", "test.delete"); });
  post(quorvelItemDeleted, json{{"itemId", 3}});
  // Seven rows less item 3 and the afternoon header that it leaves empty.
  EXPECT_EQ(coordinator->snapshot().rows.size(), 5u);
  clock.advance(200ms);
  EXPECT_EQ(coordinator->snapshot().rows.size(), 5u) << "the stale result would bring item 3 back";
  clock.advance(120ms);
  // One build from the first half of the test, the stale one, and its replacement.
  EXPECT_EQ(builder->calls.size(), 3u);
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, SourceActivatedJoinsTheActiveSourcesSorted) {
  // The world starts with sources "a" and "b" active, which is why "a" changes nothing and
  // "0-first" sorts in front of both.
  showLibrary();
  const std::uint64_t revision = peer().contextRevision();
  post(quorvelSourceActivated, json{{"namespace", "a"}});
  EXPECT_EQ(peer().contextRevision(), revision) << "already active";
  EXPECT_EQ(builder->calls.size(), 1u) << "still an immediate reload";

  post(quorvelSourceActivated, json{{"namespace", "0-first"}});
  EXPECT_EQ(coordinator->queryState().activeSources, (std::vector<std::string>{"0-first", "a", "b"}));
  // A source that really joins is a new context, so the revision moves by one, and the build that
  // follows must already query the longer list.
  EXPECT_EQ(peer().contextRevision(), revision + 1);
  ASSERT_EQ(builder->calls.size(), 2u);
  EXPECT_EQ(builder->calls[1].query.selectedSourceNamespaces,
            (std::vector<std::string>{"0-first", "a", "b"}));

  // A namespace that is not a string activates nothing, but the notice still causes its reload.
  post(quorvelSourceActivated, json{{"namespace", 7}});
  EXPECT_EQ(peer().contextRevision(), revision + 1);
  EXPECT_EQ(builder->calls.size(), 3u);
}

// ---- Row patches ----

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest,
       TheStoredProcessingStateWinsAndASelectedRowStaysSelected) {
  showLibrary();
  // Row 2 is item 1. The record is cleared after the selection so that the emphasis checked below
  // comes from the patch and not from selecting.
  onMain([&] { table.selectRowIndexes({2}, false); });
  table.clearRecord();
  const std::uint64_t revision = peer().targetedRevision();
  post(quorvelItemProcessingStateChanged, json{{"itemId", 1}, {"processingState", 3}});

  // The notice says 3 and the database says 8. The notice's value is a fallback for items that are
  // not stored.
  EXPECT_EQ(itemAt(*coordinator, 2).processingState, 8);
  EXPECT_EQ(itemAt(*coordinator, 2).contentSig, 2);
  EXPECT_EQ(peer().itemRenderCache()[2]->processingState, 8);
  EXPECT_EQ(peer().targetedRevision(), revision + 1);
  EXPECT_EQ(table.reloadedRows, (std::vector<std::vector<std::int64_t>>{{2}}));
  // Reloading a row must neither drop the selection nor leave the row drawn as unselected, so its
  // emphasis is applied again after the reload.
  EXPECT_EQ(table.selectedRowIndexes(), std::vector<std::int64_t>{2});
  EXPECT_EQ(table.emphasizedRows, std::vector<std::int64_t>{2});

  // An item without a stored row takes the notice's state; the complete notice has no fallback.
  onMain([&] {
    // Item 90 is not in the database, which makes the fallback visible. Its id comes as decimal
    // text in the first notice and as a number in the second, and both forms must find row 3.
    coordinator->applySnapshotImmediate(snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 11),
                                                    item(1, "2025-03-14"), item(90, "2025-03-14")}),
                                        std::nullopt);
  });
  post(quorvelItemProcessingStateChanged, json{{"itemId", "90"}, {"processingState", 5}});
  EXPECT_EQ(itemAt(*coordinator, 3).processingState, 5);
  post(quorvelItemProcessingComplete, json{{"itemId", 90}});
  // The state falls back to 0 and does not keep the 5 from the notice before.
  EXPECT_EQ(itemAt(*coordinator, 3).processingState, 0);
  EXPECT_TRUE(table.faults.empty());
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, ANoticeWithoutAUsableIdOrRowChangesNothing) {
  showLibrary();
  // A copy, since the coordinator's own snapshot is what the notices could change. Comparing whole
  // snapshots also catches a signature raised without a visible change.
  const FlatTimelineSnapshot before = coordinator->snapshot();
  // No id, an id of the wrong type, text that is not a number, and a proper id that no shown row
  // has.
  for (const json& info :
       {json::object(), json{{"itemId", true}}, json{{"itemId", "x"}}, json{{"itemId", 77}}}) {
    post(quorvelItemProcessingStateChanged, info);
    post(quorvelDidUpdateModelTitle, info);
    post(quorvelNoteTagsUpdated, info);
    post(quorvelNoteSummaryUpdated, info);
  }
  // A null payload instead of an object must be tolerated too.
  post(quorvelItemProcessingComplete, json());
  EXPECT_EQ(coordinator->snapshot(), before);
  EXPECT_TRUE(table.reloadedRows.empty());
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest,
       WhileScrollingStatesPatchAndQueueButTagsAndSummariesWaitForItsEnd) {
  showLibrary();
  // Set through the peer, so the coordinator believes that a scroll is running although the table
  // does not move.
  peer().setScrolling(true);
  post(quorvelItemProcessingStateChanged, json{{"itemId", 2}});
  EXPECT_EQ(itemAt(*coordinator, 3).processingState, 3);
  EXPECT_EQ(itemAt(*coordinator, 3).contentSig, 2);
  // The snapshot is patched at once, while the table's reload waits: row 3 is noted for later and
  // the table is left alone.
  EXPECT_EQ(peer().pendingReloads(), std::set<std::int64_t>{3});
  EXPECT_TRUE(table.reloadedRows.empty());

  const std::uint64_t revision = peer().targetedRevision();
  post(quorvelNoteTagsUpdated, json{{"itemId", 3}});
  post(quorvelNoteSummaryUpdated, json{{"itemId", 2}});
  // An unchanged revision shows that the two notices have not been applied in part: rows,
  // signatures and the reload queue are as the state patch left them.
  EXPECT_EQ(peer().targetedRevision(), revision);
  EXPECT_EQ(itemAt(*coordinator, 5).contentSig, 1);
  EXPECT_FALSE(itemAt(*coordinator, 3).hasSummary);
  EXPECT_EQ(peer().pendingReloads(), std::set<std::int64_t>{3});

  // No rebuild need follow: once scrolling has ended, both are read and patched.
  onMain([&] { coordinator->scrollViewDidEndScrolling(table.enclosingScrollView()); });
  // Time has to pass as well as the queues run, because the work held back need not start in the
  // turn in which scrolling ends.
  clock.advance(1s);
  settle();
  EXPECT_TRUE(itemAt(*coordinator, 3).hasSummary);
  EXPECT_EQ(itemAt(*coordinator, 5).tags.size(), 3u);
  EXPECT_TRUE(builder->calls.empty());
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, TwoIdenticalSummaryNoticesPatchTwice) {
  showLibrary();
  // The notice's own hasSummary is false, but item 2 has a stored summary and the stored answer
  // wins. The repeat must not be dropped as a duplicate: the signature goes from 1 to 3, one step
  // for each notice.
  post(quorvelNoteSummaryUpdated, json{{"itemId", 2}, {"hasSummary", false}});
  post(quorvelNoteSummaryUpdated, json{{"itemId", 2}, {"hasSummary", false}});
  EXPECT_TRUE(itemAt(*coordinator, 3).hasSummary);
  EXPECT_EQ(itemAt(*coordinator, 3).processingState, 3);
  EXPECT_EQ(itemAt(*coordinator, 3).contentSig, 3);
  std::size_t itemReloads = 0;
  // Counts the reloads of row 3 alone, since every summary patch also reloads the headers as a
  // separate entry.
  for (const auto& rows : table.reloadedRows) itemReloads += rows == std::vector<std::int64_t>{3} ? 1 : 0;
  EXPECT_EQ(itemReloads, 2u);
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, ASummaryNoticeFromAnotherThreadIsHandledOnTheMainQueue) {
  showLibrary();
  // Joined before settling, so the post has returned by the time the queues run on this thread.
  // The handler has to move its work to the main queue, which the test runs by hand.
  std::thread poster([&] { center.post(quorvelNoteSummaryUpdated, json{{"itemId", 2}}); });
  poster.join();
  settle();
  EXPECT_TRUE(itemAt(*coordinator, 3).hasSummary);
  EXPECT_EQ(itemAt(*coordinator, 3).contentSig, 2);
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, TheProcessingGenerationIsLoggedWhenItReadsAsANumber) {
  showLibrary();
  struct Case {
    json generation;
    std::vector<std::string> lines;
  };
  const std::string prefix =
      ".debug - \U0001F50D [Timeline] quorvelItemProcessingStateChanged processingGeneration=";
  // Text may have spaces around it or a plus sign, and a fraction is cut, so 3.9 reads as 3. Text
  // with other characters, a negative number and an array give no line, but they must not stop the
  // patch either.
  const std::vector<Case> cases = {
      {" 42 ", {prefix + "42"}}, {"+7", {prefix + "7"}}, {"4x", {}},          {-1, {}},
      {18, {prefix + "18"}},     {3.9, {prefix + "3"}},  {json::array(), {}},
  };
  // Mirrors the signature of row 2. It starts at 1 and each of the seven cases must raise it by
  // one, to 8 at the end.
  std::int64_t sig = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(postLogged(quorvelItemProcessingStateChanged,
                         json{{"itemId", 1}, {"processingGeneration", c.generation}}),
              c.lines)
        << c.generation.dump();
    EXPECT_EQ(itemAt(*coordinator, 2).contentSig, ++sig) << "patched all the same";
  }
}

TEST(TimelineTitleForDisplayTest, TheFirstCandidateThatIsNotBlankOnOneLine) {
  struct Case {
    std::optional<std::string> model, metadata, item, hint;
    std::string expected;
  };
  // The order is AI title, metadata title, item title, hint. In the fourth case the AI title is
  // absent and the metadata title is only white space, so the item's "Item\ttitle" is taken and
  // its tab becomes one space. With nothing usable the result is "Untitled".
  const std::vector<Case> cases = {
      {"  Weekly\n\nreport ", "Meta", "Item", "Hint", "Weekly report"},
      {"   ", std::nullopt, std::nullopt, std::nullopt, "Untitled"},
      {"", "Meta title", "Item", std::nullopt, "Meta title"},
      {std::nullopt, " \n", "Item\ttitle", std::nullopt, "Item title"},
      {std::nullopt, std::nullopt, std::nullopt, "A  hint", "A hint"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveTimelineTitleForDisplay(c.model, c.metadata, c.item, c.hint), c.expected);
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, TitleNoticesShowTheResolvedTitle) {
  onMain([&] { coordinator->setUseAiTitles(true); });
  // Rows 2 to 6 hold items 4, 5, 6, 80 and 1. Item 80 is not in the database, so its title can
  // come from the notice alone.
  showFirstBuild(snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 11), item(4, "2025-03-14"),
                             item(5, "2025-03-14"), item(6, "2025-03-14"), item(80, "2025-03-14"),
                             item(1, "2025-03-14")}));
  post(quorvelDidUpdateModelTitle, json{{"itemId", 4}, {"title", "ignored hint"}});
  post(quorvelDidUpdateModelTitle, json{{"itemId", 5}});
  post(quorvelDidUpdateModelTitle, json{{"itemId", 6}});
  post(quorvelDidUpdateModelTitle, json{{"itemId", 80}, {"title", " Clip  from\nthe web "}});
  post(quorvelDidUpdateModelTitle, json{{"itemId", 1}, {"processingGeneration", 2}});
  EXPECT_EQ(itemAt(*coordinator, 2).title, "Weekly report");
  // The AI title is blank, the stored title is empty and there is neither metadata nor a hint. The
  // display name "five" is not a candidate in this mode.
  EXPECT_EQ(itemAt(*coordinator, 3).title, "Untitled");
  // An empty AI title is passed over like a missing one, and the metadata title comes before the
  // item's own "Six".
  EXPECT_EQ(itemAt(*coordinator, 4).title, "Meta Six");
  EXPECT_EQ(itemAt(*coordinator, 5).title, "Clip from the web");
  EXPECT_EQ(itemAt(*coordinator, 5).processingState, 0);
  EXPECT_EQ(itemAt(*coordinator, 6).title, "Meta One");
  // A title patch brings the stored processing state along, here 8 for item 1, while item 80
  // without a stored row gets 0.
  EXPECT_EQ(itemAt(*coordinator, 6).processingState, 8);
  EXPECT_EQ(peer().itemRenderCache()[5]->title, "Clip from the web");
  // One reload for each notice: a title does not affect readiness, so no header is reloaded.
  EXPECT_EQ(table.reloadedRows.size(), 5u);
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, WithOriginalTitlesATitleNoticeShowsWhatABuildShows) {
  // Item 5 has no title of its own: a build shows its file's name. The rows start with other titles.
  const FlatTimelineSnapshot rows =
      snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 11), itemRow(4, 1, "Shown"),
                  itemRow(5, 1, "Shown"), itemRow(1, 1, "Shown"), itemRow(6, 1, "Shown")});
  showFirstBuild(rows);
  // The notice's title is offered for all three and must be ignored, since in this mode the stored
  // title or, if that is empty, the display name decides.
  for (const std::int64_t id : {4, 5, 1})
    post(quorvelDidUpdateModelTitle, json{{"itemId", id}, {"title", "The AI title"}});
  EXPECT_EQ(itemAt(*coordinator, 2).title, "Four") << "not its AI title";
  EXPECT_EQ(itemAt(*coordinator, 3).title, "five");
  EXPECT_EQ(itemAt(*coordinator, 4).title, "One") << "neither its metadata title";
  EXPECT_EQ(peer().itemRenderCache()[2]->title, "Four");

  // The rows a build shows in the same mode carry the same titles.
  std::optional<TimelineSnapshotBuilder::BuildResult> built;
  // A real builder on the same database, unlike the scripted one behind the coordinator. This ties
  // the patch to what a build really shows and not to a second copy of the rule.
  const TimelineDataBuilder program(db.db(), defaults, berlinCache(), parts.automation);
  platform::coSpawn(manual.executor(), buildInto(program, built));
  settle();
  ASSERT_TRUE(built);
  std::vector<std::string> titles;
  for (const Row& row : built->snapshot.rows) {
    if (const auto* shown = row.item(); shown != nullptr && (shown->itemId == 4 || shown->itemId == 5))
      titles.push_back(shown->title);
  }
  // The order of the built rows is beside the point here. In byte order the capital F puts "Four"
  // before "five".
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Four", "five"}));

  // A read that finishes after the switch to AI titles leaves the row to the switch's rebuild.
  onMain([&] { center.post(quorvelDidUpdateModelTitle, json{{"itemId", 6}}); });
  manual.runUntilIdle();
  onMain([&] { coordinator->setUseAiTitles(true); });
  settle();
  EXPECT_EQ(itemAt(*coordinator, 5).title, "Shown");
}

TEST_F(FlatTimelineTableCoordinatorLiveUpdatesTest, TagPatchesFollowTheBuildersSourceRule) {
  // The row starts with a tag, the AI flag and state 8 although item 81 is not stored, so the last
  // part of the test can see each of them cleared.
  Row missing = item(81, "2025-03-14");
  std::get<FlatTimelineSnapshot::ItemRow>(missing.value).tags = {{"old", false, 0.7}};
  std::get<FlatTimelineSnapshot::ItemRow>(missing.value).hasLLMTags = true;
  std::get<FlatTimelineSnapshot::ItemRow>(missing.value).processingState = 8;
  showFirstBuild(snapshotOf(
      {dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 11), item(3, "2025-03-14"), std::move(missing)}));
  post(quorvelNoteTagsUpdated, json{{"itemId", 3}});
  using Tag = FlatTimelineSnapshot::TagInfo;
  // The store's order: tags not marked explicit first, then by confidence, then by name.
  EXPECT_EQ(
      itemAt(*coordinator, 2).tags,
      (std::vector<Tag>{{"ai", false, 0.8}, {"plain", false, std::nullopt}, {"mine", true, std::nullopt}}));
  EXPECT_TRUE(itemAt(*coordinator, 2).hasLLMTags);
  EXPECT_EQ(itemAt(*coordinator, 2).processingState, 6);
  EXPECT_EQ(peer().itemRenderCache()[2]->tags, itemAt(*coordinator, 2).tags);

  // The next rebuild gives the same tags for the same stored rows.
  TimelineDataBuilder rebuild(db.db(), db.defaults(), berlinCache(), parts.automation);
  std::optional<TimelineSnapshotBuilder::BuildResult> built;
  (void)platform::coSpawn(manual.executor(), buildInto(rebuild, built));
  // Stops as soon as the result is there or when both queues have run dry. A build that never
  // finishes therefore ends in the assertion below and not in an endless loop.
  while (!built && manual.runUntilIdle() + dbQueues.runUntilIdle() > 0) {
  }
  ASSERT_TRUE(built);
  const FlatTimelineSnapshot::ItemRow* rebuilt = nullptr;
  for (const Row& row : built->snapshot.rows) {
    // The pointer reaches into the built snapshot, which stays alive and unchanged to the end of
    // the test.
    if (row.item() != nullptr && row.item()->itemId == 3) rebuilt = row.item();
  }
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->tags, itemAt(*coordinator, 2).tags);
  EXPECT_EQ(rebuilt->hasLLMTags, itemAt(*coordinator, 2).hasLLMTags);

  // Without its "llm" tag only the source-less one is left, which is no AI tag.
  db.onWriteQueue([&] { db->executeSQLThrowing("DELETE FROM item_tags WHERE tag_id = 1", "test.tags"); });
  post(quorvelNoteTagsUpdated, json{{"itemId", 3}});
  EXPECT_FALSE(itemAt(*coordinator, 2).hasLLMTags);

  // A missing item: no tags, no AI tags, state 0, applied like any other answer.
  post(quorvelNoteTagsUpdated, json{{"itemId", 81}});
  EXPECT_TRUE(itemAt(*coordinator, 3).tags.empty());
  EXPECT_FALSE(itemAt(*coordinator, 3).hasLLMTags);
  EXPECT_EQ(itemAt(*coordinator, 3).processingState, 0);
  EXPECT_EQ(itemAt(*coordinator, 3).contentSig, 2);
}

// ---- Deletion ----

class FlatTimelineTableCoordinatorDeletionTest : public FlatTimelineTableCoordinatorLiveUpdatesTest {
 protected:
  // Day 14: morning with 50 and 51, afternoon with 52 (no summaries but 51's); day 13: an empty
  // morning header, an evening with 53; day 12: 54 alone. None of them is in the database but 1.
  void showDays() {
    // Row numbers used below: 0 to 5 are day 14 with item 50 in row 2, 51 in row 3 and 52 in row
    // 5; 6 to 9 are day 13 with item 53 in row 9; 10 to 13 are day 12 with item 54 in row 12 and
    // item 1 in row 13, both under the evening header.
    showFirstBuild(
        snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 11), item(50, "2025-03-14"),
                    item(51, "2025-03-14", true), daypartRow("2025-03-14", 12, 17, 1, false),
                    item(52, "2025-03-14"), dayRow("2025-03-13"), daypartRow("2025-03-13", 6, 11),
                    daypartRow("2025-03-13", 18, 23), item(53, "2025-03-13"), dayRow("2025-03-12"),
                    daypartRow("2025-03-12", 18, 23), item(54, "2025-03-12"), item(1, "2025-03-12")}));
  }
  std::vector<std::string> shownIds() const { return Coordinator::identities(coordinator->snapshot()); }
};

TEST_F(FlatTimelineTableCoordinatorDeletionTest, OneOfTwoItemsKeepsItsHeadersWithReadinessOfTheRest) {
  showDays();
  // The list form of the notice. Item 51 carries the only summary of day 14, so its removal
  // affects the readiness of the day and of the morning, but item 50 keeps both headers in place.
  post(quorvelItemDeleted, json{{"deletedItems", json::array({json{{"itemId", 51}}})}});
  const std::vector<Row>& rows = coordinator->snapshot().rows;
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[2].item()->itemId, 50);
  // Neither header has a summarised item left: both turn not ready, with a new signature.
  EXPECT_FALSE(rows[0].day()->isReady);
  EXPECT_EQ(rows[0].day()->contentSig, 2);
  EXPECT_FALSE(rows[1].daypart()->isReady);
  // An unchanged readiness keeps its signature.
  EXPECT_EQ(rows[3].daypart()->contentSig, 1);
  // Another day's empty header stays.
  EXPECT_EQ(Coordinator::identity(rows[6]), "P:2025-03-13:6-11");
  // A single batch that removes row 3 and nothing else: the headers are changed in place and not
  // taken out and put back.
  EXPECT_TRUE(table.batches.size() == 1 && table.batches[0].removed == std::vector<std::int64_t>{3});
  expectTableMatchesSnapshot();
}

TEST_F(FlatTimelineTableCoordinatorDeletionTest,
       TheLastItemOfADayTakesItsHeadersAndEmptyHeadersElsewhereStay) {
  showDays();
  // Row 13 is item 1, below the row about to go, so the selection has to move up by one to stay
  // with its item.
  onMain([&] { table.selectRowIndexes({13}, false); });
  // The notice's own id form: decimal text, as the source coordinator posts it.
  post(quorvelItemDeleted, json{{"itemId", "54"}, {"filepath", "x"}, {"namespace", "a"}});
  EXPECT_EQ(shownIds(),
            (std::vector<std::string>{"D:2025-03-14", "P:2025-03-14:6-11", "I:note:50", "I:note:51",
                                      "P:2025-03-14:12-17", "I:note:52", "D:2025-03-13", "P:2025-03-13:6-11",
                                      "P:2025-03-13:18-23", "I:note:53", "D:2025-03-12", "P:2025-03-12:18-23",
                                      "I:note:1"}));
  EXPECT_EQ(table.selectedRowIndexes(), std::vector<std::int64_t>{12}) << "the selection moved with its row";

  // A notice alone does not remove a row. The item is looked up first, and one that is still
  // stored and not marked deleted stays.
  post(quorvelItemDeleted, json{{"itemId", 1}});
  EXPECT_EQ(shownIds().size(), 13u) << "item 1 is still in the database";

  // Marking the row as deleted counts the same as removing it from the table.
  db.onWriteQueue(
      [&] { db->executeSQLThrowing("UPDATE items SET deleted = 1 WHERE id = 1", "test.delete"); });
  // Seven of the thirteen rows go: item 1 with its evening and day headers, and item 53 with its
  // evening, the empty morning and its day.
  post(quorvelItemDeleted, json{{"deletedItems", json::array({json{{"itemId", 1}}, json{{"itemId", 53}}})}});
  // Day 12 goes whole; day 13's empty morning header survives only until its day is named, then
  // every header of that day without items goes.
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"D:2025-03-14", "P:2025-03-14:6-11", "I:note:50",
                                                  "I:note:51", "P:2025-03-14:12-17", "I:note:52"}));
  expectTableMatchesSnapshot();
}

TEST_F(FlatTimelineTableCoordinatorDeletionTest, APathOnlyTargetMatchesByItemURL) {
  showDays();
  // Without an id the target is found through its path. Item 52 was alone in the afternoon, so its
  // header goes with it: 14 rows become 12.
  post(quorvelItemDeleted, json{{"filepath", "notes/52.md"}, {"namespace", "b"}});
  const std::vector<std::string> ids = shownIds();
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "P:2025-03-14:12-17"), 0) << "left without items";
}

TEST_F(FlatTimelineTableCoordinatorDeletionTest, NamespacesAreLoggedOnceEachTrimmed) {
  showDays();
  // " a " and "a" are the same after trimming and give one line; the blank namespace gives none.
  const std::vector<std::string> lines = postLogged(
      quorvelItemDeleted, json{{"deletedItems", json::array({json{{"itemId", 50}, {"namespace", " a "}},
                                                             json{{"itemId", 52}, {"namespace", "a"}},
                                                             json{{"itemId", 53}, {"namespace", "  "}}})}});
  std::vector<std::string> namespaceLines;
  // Other debug lines may be printed during the deletion, so the lines are filtered by the
  // notice's name first.
  for (const std::string& line : lines) {
    if (line.find("quorvelItemDeleted") != std::string::npos) namespaceLines.push_back(line);
  }
  EXPECT_EQ(namespaceLines,
            std::vector<std::string>{".debug - \U0001F50D [Timeline] quorvelItemDeleted namespace=a"});
}

TEST_F(FlatTimelineTableCoordinatorDeletionTest, NoticesWithoutTargetsChangeNothing) {
  showDays();
  // A search context has to exist, otherwise the check of the stale flag below would prove
  // nothing.
  peer().setSearchContext(Coordinator::SearchContext{});
  const std::uint64_t revision = peer().targetedRevision();
  // An empty list, a namespace with neither id nor path, and an empty path: none of them decodes
  // to a target.
  for (const json& info : {json{{"deletedItems", json::array()}}, json{{"namespace", "a"}},
                           json{{"deletedItems", json::array({json{{"filepath", ""}}})}}}) {
    post(quorvelItemDeleted, info);
  }
  // Posted without any payload, which the helper cannot do.
  onMain([&] { center.post(quorvelItemDeleted); });
  settle();
  EXPECT_FALSE(peer().cachedFullSnapshotNeedsRefresh()) << "without targets not even the search goes stale";
  post(quorvelItemDeleted, json{{"itemId", 999}});
  // Item 999 has no row here, but the full snapshot kept for the search might still hold it, so
  // that one has to be refreshed. The shown rows and the table stay untouched.
  EXPECT_TRUE(peer().cachedFullSnapshotNeedsRefresh());
  EXPECT_EQ(peer().targetedRevision(), revision) << "an unmatched id touches nothing";
  EXPECT_TRUE(table.events.empty());
}

TEST_F(FlatTimelineTableCoordinatorDeletionTest, DecodingTheTargets) {
  using Target = Coordinator::ItemDeletionTarget;
  EXPECT_EQ(Coordinator::decodeItemDeletionTargets(json{{"itemId", 5}}),
            (std::vector<Target>{{5, std::nullopt, std::nullopt}}));
  // The id may be decimal text and the namespace is trimmed. The entry with only a namespace and
  // the bare number 3 are skipped without spoiling the valid entry beside them.
  EXPECT_EQ(Coordinator::decodeItemDeletionTargets(json{
                {"deletedItems", json::array({json{{"itemId", "7"}, {"filepath", "p"}, {"namespace", " n "}},
                                              json{{"namespace", "m"}}, 3})}}),
            (std::vector<Target>{{7, "p", "n"}}));
  // "deletedItems" of another type: the top level is the one entry.
  EXPECT_EQ(Coordinator::decodeItemDeletionTargets(json{{"deletedItems", "x"}, {"filepath", "q"}}),
            (std::vector<Target>{{std::nullopt, "q", std::nullopt}}));
}

TEST_F(FlatTimelineTableCoordinatorDeletionTest, WhileScrollingTheResultIsParkedAndARowPatchMakesItStale) {
  showDays();
  const std::vector<std::string> before = shownIds();
  // While scrolling, the finished deletion may not change the rows under the user, so it is kept
  // as a pending snapshot with 13 of the 14 rows.
  peer().setScrolling(true);
  post(quorvelItemDeleted, json{{"itemId", 50}});
  EXPECT_EQ(shownIds(), before) << "the rows shown stay as they were";
  ASSERT_TRUE(peer().pendingSnapshot());
  EXPECT_EQ(peer().pendingSnapshot()->snapshot.rows.size(), 13u);

  // A state notice patches the shown rows even during scrolling. The parked snapshot was made
  // before that patch, and applying it would undo the patch.
  post(quorvelItemProcessingStateChanged, json{{"itemId", 1}});
  peer().setScrolling(false);
  const std::int64_t generation = peer().reloadGeneration();
  // Starts as true, so the false below must come from the refused snapshot.
  bool applied = true;
  onMain([&] { applied = coordinator->applySnapshotEnvelope(*peer().takePendingSnapshot()); });
  EXPECT_FALSE(applied);
  EXPECT_EQ(peer().reloadGeneration(), generation + 1) << "a rebuild takes its place";
}

TEST_F(FlatTimelineTableCoordinatorDeletionTest,
       NoticesThatComeDuringACheckOrThePauseAfterARemovalGoTogether) {
  showDays();
  // Each removal takes the table 40 ms: the next waits three times as long after it.
  table.onBatch = [&] { clock.sleepBlocking(40ms); };
  const auto itemIds = [&] {
    std::vector<std::int64_t> ids;
    for (const Row& row : coordinator->snapshot().rows) {
      if (const auto* item = row.item()) ids.push_back(*item->itemId);
    }
    return ids;
  };
  // Three notices in one turn: the first is checked at once, the other two wait for it and then
  // for the pause after its removal.
  onMain([&] {
    for (const std::int64_t id : {50, 52, 53}) center.post(quorvelItemDeleted, json{{"itemId", id}});
  });
  settle();
  // Only item 50 is gone; 52 and 53 have been noted but not removed.
  EXPECT_EQ(itemIds(), (std::vector<std::int64_t>{51, 52, 53, 54, 1}));
  clock.advance(119ms);
  settle();
  EXPECT_EQ(table.batches.size(), 1u) << "still in the pause";
  clock.advance(1ms);
  settle();
  EXPECT_EQ(itemIds(), (std::vector<std::int64_t>{51, 54, 1}));
  ASSERT_EQ(table.batches.size(), 2u) << "one removal for both";
  // Rows of one batch: items 52 and 53, the afternoon of day 14, and day 13 with both its daypart
  // headers.
  EXPECT_EQ(table.batches[1].removed.size(), 6u) << "the two items, their afternoon and 13 March's headers";

  // Once the pause is over a notice is checked at once again.
  clock.advance(200ms);
  post(quorvelItemDeleted, json{{"itemId", 54}});
  EXPECT_EQ(itemIds(), (std::vector<std::int64_t>{51, 1}));
  expectTableMatchesSnapshot();
}

TEST_F(FlatTimelineTableCoordinatorDeletionTest, ARemovalAboveTheTopRowKeepsThatRowAtTheTop) {
  std::vector<Row> rows{dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 11)};
  // Forty items in rows 2 to 41, so item 118 is in row 2 + 18 = 20.
  for (std::int64_t id = 100; id < 140; ++id) rows.push_back(item(id, "2025-03-14"));
  showFirstBuild(snapshotOf(std::move(rows)));
  // Item 118 (row 20, 20 points a row) is at the top, 7 points of it above the view.
  onMain([&] { table.scrollToPoint(0, 20 * 20 + 7); });
  // Ten notices in one turn may be worked off in more than one removal, and the scroll position
  // has to hold across them. The second that follows outlasts the pause between removals.
  onMain([&] {
    for (std::int64_t id = 100; id < 110; ++id) center.post(quorvelItemDeleted, json{{"itemId", id}});
  });
  settle();
  clock.advance(1s);
  settle();
  ASSERT_EQ(shownIds().size(), 32u);
  EXPECT_EQ(shownIds()[10], "I:note:118");
  // Ten rows of 20 points went from above, so the offset falls from 407 to 207 and the 7 points
  // cut off at the top stay the same.
  EXPECT_EQ(table.scrollY(), 10 * 20 + 7);
  expectTableMatchesSnapshot();
}

TEST(FlatTimelineTableCoordinatorCompactionTest, HeadersCountOnlyItemsOfTheirOwnDay) {
  // Item 1 stands below the headers of d1 but belongs to d2. Both d1 headers are therefore dropped
  // while the item itself is kept, which leaves item 1, the d2 header and item 2. That header
  // turns ready through item 2 and its signature goes from 1 to 2.
  const std::vector<Row> rows = {dayRow("d1", 1, true), daypartRow("d1", 6, 11, 1, true), item(1, "d2", true),
                                 dayRow("d2", 1, false), item(2, "d2", true)};
  const std::vector<Row> compacted = Coordinator::compactSectionsAfterDeletion(rows, {});
  ASSERT_EQ(compacted.size(), 3u);
  EXPECT_EQ(compacted[0].item()->itemId, 1);
  EXPECT_TRUE(compacted[1].day()->isReady);
  EXPECT_EQ(compacted[1].day()->contentSig, 2);
  EXPECT_TRUE(Coordinator::compactSectionsAfterDeletion({}, {}).empty());
}

// ---- Readiness ----

class FlatTimelineTableCoordinatorReadinessTest : public FlatTimelineTableCoordinatorLiveUpdatesTest {};

TEST_F(FlatTimelineTableCoordinatorReadinessTest, TheFirstSummaryMakesTheDayAndItsDaypartReady) {
  showLibrary();
  // Item 2 is in the morning. The day and the morning turn ready; the afternoon holds only item 3
  // and must keep its flag and signature.
  post(quorvelNoteSummaryUpdated, json{{"itemId", 2}});
  const std::vector<Row>& rows = coordinator->snapshot().rows;
  EXPECT_TRUE(rows[0].day()->isReady);
  EXPECT_EQ(rows[0].day()->contentSig, 2);
  EXPECT_TRUE(rows[1].daypart()->isReady);
  EXPECT_FALSE(rows[4].daypart()->isReady);
  EXPECT_EQ(rows[4].daypart()->contentSig, 1);
  // The header caches are keyed by row like the item cache and must agree with the snapshot, or a
  // redraw would show the old readiness.
  EXPECT_TRUE(peer().dayCache()[0]->isReady);
  EXPECT_TRUE(peer().daypartCache()[1]->isReady);
  EXPECT_FALSE(peer().daypartCache()[4]->isReady);
  // The item first, then both headers one turn later.
  EXPECT_EQ(table.reloadedRows, (std::vector<std::vector<std::int64_t>>{{3}, {0, 1}}));

  // Already ready: the day still gets a new signature and a reload.
  table.clearRecord();
  post(quorvelNoteSummaryUpdated, json{{"itemId", 2}});
  EXPECT_EQ(coordinator->snapshot().rows[0].day()->contentSig, 3);
  EXPECT_EQ(table.reloadedRows, (std::vector<std::vector<std::int64_t>>{{3}, {0, 1}}));
}

TEST_F(FlatTimelineTableCoordinatorReadinessTest, AnItemRightUnderItsDayUpdatesTheDayOnly) {
  // No daypart header stands between the day and item 2 in row 1. The daypart in row 2 comes after
  // the item and does not contain it, so only row 0 is reloaded with the item.
  showFirstBuild(snapshotOf({dayRow("2025-03-14", 1, false), item(2, "2025-03-14"),
                             daypartRow("2025-03-14", 12, 17, 1, false), item(3, "2025-03-14")}));
  post(quorvelNoteSummaryUpdated, json{{"itemId", 2}});
  EXPECT_TRUE(coordinator->snapshot().rows[0].day()->isReady);
  EXPECT_EQ(coordinator->snapshot().rows[2].daypart()->contentSig, 1);
  EXPECT_EQ(table.reloadedRows, (std::vector<std::vector<std::int64_t>>{{1}, {0}}));
}

TEST_F(FlatTimelineTableCoordinatorReadinessTest, ADaypartThatLostItsSummariesTurnsNotReady) {
  showFirstBuild(
      snapshotOf({dayRow("2025-03-14"), daypartRow("2025-03-14", 6, 11), item(1, "2025-03-14", true),
                  daypartRow("2025-03-14", 12, 17), item(3, "2025-03-14", true)}));
  // Item 1 starts as summarised but has no stored summary, so the notice clears it. The morning
  // loses its only summary; the day stays ready through item 3 in the afternoon.
  post(quorvelNoteSummaryUpdated, json{{"itemId", 1}});
  EXPECT_TRUE(coordinator->snapshot().rows[0].day()->isReady);
  EXPECT_FALSE(coordinator->snapshot().rows[1].daypart()->isReady);
}

TEST_F(FlatTimelineTableCoordinatorReadinessTest, HeadersFollowEverySummaryChangeAndDeletion) {
  // Day 14: morning 1, 2 (2 summarised), afternoon 3. Day 13: 4 right under the day, morning 5, 6.
  showFirstBuild(snapshotOf(
      {dayRow("2025-03-14", 1, true), daypartRow("2025-03-14", 6, 11, 1, true), item(1, "2025-03-14"),
       item(2, "2025-03-14", true), daypartRow("2025-03-14", 12, 17, 1, false), item(3, "2025-03-14"),
       dayRow("2025-03-13", 1, false), item(4, "2025-03-13"), daypartRow("2025-03-13", 6, 11, 1, false),
       item(5, "2025-03-13"), item(6, "2025-03-13")}));
  enum class Change { addSummary, removeSummary, deleteItem };
  struct Step {
    Change change;
    std::int64_t itemId;
    // Day 14, its morning and afternoon, day 13 and its morning; fewer once headers are gone.
    std::vector<bool> ready;
  };
  // The steps build on one another. Removing the summary of item 4 leaves day 13 ready because
  // item 5 got one a step earlier; deleting item 5 then turns the day not ready but keeps its
  // headers, since items 4 and 6 remain. The last deletion empties the afternoon of day 14, so
  // four flags are left.
  const Step steps[] = {
      {Change::addSummary, 4, {true, true, false, true, false}},
      {Change::removeSummary, 2, {false, false, false, true, false}},
      {Change::addSummary, 5, {false, false, false, true, true}},
      {Change::removeSummary, 4, {false, false, false, true, true}},
      {Change::deleteItem, 5, {false, false, false, false, false}},
      {Change::addSummary, 6, {false, false, false, true, true}},
      {Change::addSummary, 3, {true, false, true, true, true}},
      {Change::deleteItem, 1, {true, false, true, true, true}},
      {Change::removeSummary, 3, {false, false, false, true, true}},
      {Change::deleteItem, 3, {false, false, true, true}},
  };
  for (const Step& step : steps) {
    const std::string id = std::to_string(step.itemId);
    const std::string sql =
        step.change == Change::addSummary
            ? "INSERT OR REPLACE INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES(" + id +
                  ", 'en', 'h', 'S');"
        : step.change == Change::removeSummary ? "DELETE FROM item_summaries WHERE item_id = " + id + ";"
                                               : "DELETE FROM items WHERE id = " + id + ";";
    // The database changes first, because both handlers read it: a notice posted earlier would
    // find the old state.
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.change"); });
    if (step.change == Change::deleteItem) {
      post(quorvelItemDeleted, json{{"itemId", step.itemId}});
    } else {
      post(quorvelNoteSummaryUpdated, json{{"itemId", step.itemId}});
    }
    // The flags shown, and what a walk of each header's section gives.
    std::vector<bool> shown;
    std::vector<bool> walked;
    const std::vector<Row>& rows = coordinator->snapshot().rows;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // Only headers contribute a flag, in row order, which gives the order of the expected lists.
      if (rows[r].item() != nullptr) continue;
      shown.push_back(rows[r].day() != nullptr ? rows[r].day()->isReady : rows[r].daypart()->isReady);
      bool summarised = false;
      // A day's section runs to the next day header and spans its dayparts; a daypart's section
      // also ends at the next daypart. Item 4 is above the morning header of day 13, so it counts
      // for the day but not for the morning.
      for (std::size_t k = r + 1; k < rows.size() && rows[k].day() == nullptr; ++k) {
        if (rows[r].daypart() != nullptr && rows[k].daypart() != nullptr) break;
        if (rows[k].item() != nullptr && rows[k].item()->hasSummary) summarised = true;
      }
      walked.push_back(summarised);
    }
    EXPECT_EQ(shown, step.ready) << "after the change of item " << step.itemId;
    // The first comparison checks the flags that the coordinator maintains, this one the item
    // flags beneath them. Together they show whether a failure lies in a header or in an item.
    EXPECT_EQ(walked, step.ready) << "after the change of item " << step.itemId;
  }
}

TEST_F(FlatTimelineTableCoordinatorReadinessTest, DuringFrozenUpdatesBothHeaderReloadsAreQueued) {
  showLibrary();
  // Frozen updates still patch the snapshot, but the reloads are collected: row 3 for the item and
  // rows 0 and 1 for its headers.
  peer().setFreezeUIUpdates(true);
  post(quorvelNoteSummaryUpdated, json{{"itemId", 2}});
  EXPECT_EQ(peer().pendingReloads(), (std::set<std::int64_t>{0, 1, 3}));
  EXPECT_TRUE(table.reloadedRows.empty());

  // Scrolling that starts between the patch and the header reload queues the headers as well.
  peer().setFreezeUIUpdates(false);
  onMain([&] {
    // The argument is an item id: item 3 is in row 5, so its headers are rows 0 and 4. The header
    // reload comes in a later turn, and scrolling starts before that in this one. Row 4 joins the
    // rows 0, 1 and 3 that are still queued from the frozen patch.
    coordinator->updateDayDaypartReadiness(3);
    peer().setScrolling(true);
  });
  settle();
  EXPECT_EQ(peer().pendingReloads(), (std::set<std::int64_t>{0, 1, 3, 4}));
  EXPECT_TRUE(table.reloadedRows.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
