// The documentation's readiness: the value's rules, and the controller on a real database whose
// queues, main queue and clock all run on one manual executor that the test thread drives.
#include "database/sources/HelpDocsReadinessController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/ProductWebsite.h"
#include "database/DatabaseTestSupport.h"
#include "database/HelpDocsReadinessSnapshot.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

// Declared outside the unnamed namespace, next to HelpDocsReadiness, so that GoogleTest finds it
// by argument-dependent lookup. A failed comparison then reads "preparing(3 of 10)" instead of raw
// bytes.
void PrintTo(const HelpDocsReadiness& readiness, std::ostream* out) {
  switch (readiness.kind()) {
    case HelpDocsReadiness::Kind::preparing:
      *out << "preparing(" << readiness.readyCount() << " of " << readiness.total() << ")";
      return;
    case HelpDocsReadiness::Kind::ready:
      *out << "ready(" << readiness.total() << ")";
      return;
    case HelpDocsReadiness::Kind::terminalFailure:
      *out << "terminalFailure(" << readiness.failureCount() << ")";
      return;
  }
}

namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::ReadQueueStatementTrace;
using testing_support::TestDatabase;

// A fragment of the readiness count's statement, to count how often the snapshot was read.
constexpr std::string_view kSnapshotQuery = "s.type = 'helpdocs'";
// The last second of the year 9999, UTC: the retry date of an embedding failed for good.
constexpr std::string_view kTerminalRetryDate = "253402300799";

// ---- The value ------------------------------------------------------------------------------------

TEST(HelpDocsReadiness, ClassifiesSnapshotsAndExplainsEachCase) {
  struct Case {
    std::string name;
    HelpDocsReadinessSnapshot snapshot;  // total, ready, terminalFailures, retryableIncomplete
    HelpDocsReadiness expected;
    std::string reason;
  };
  // A total of zero counts as preparing, not as ready, even though nothing is left to do, and its
  // text leaves out the numbers. The wide counts lie above 4294967295, so a 32-bit value anywhere
  // between snapshot and text would show up as a wrong number.
  const Case cases[] = {
      {"nothing counted", {0, 0, 0, 0}, HelpDocsReadiness::preparing(0, 0), "Preparing documentation\u2026"},
      {"some done",
       {10, 3, 0, 7},
       HelpDocsReadiness::preparing(3, 10),
       "Preparing documentation\u2026 3 of 10"},
      {"none done", {4, 0, 0, 4}, HelpDocsReadiness::preparing(0, 4), "Preparing documentation\u2026 0 of 4"},
      {"all done", {10, 10, 0, 0}, HelpDocsReadiness::ready(10), ""},
      {"one failed for good among done ones",
       {10, 9, 1, 0},
       HelpDocsReadiness::terminalFailure(1),
       "Documentation processing failed."},
      // A failure for good outweighs even a count that looks complete.
      {"failed and complete",
       {2, 2, 2, 0},
       HelpDocsReadiness::terminalFailure(2),
       "Documentation processing failed."},
      {"wide counts",
       {5'000'000'000, 4'999'999'999, 0, 1},
       HelpDocsReadiness::preparing(4'999'999'999, 5'000'000'000),
       "Preparing documentation\u2026 4999999999 of 5000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HelpDocsReadiness readiness = HelpDocsReadiness::classify(c.snapshot);
    EXPECT_EQ(readiness, c.expected);
    EXPECT_EQ(readiness.disabledReason(), c.reason);
    EXPECT_EQ(readiness.isReady(), c.expected.kind() == HelpDocsReadiness::Kind::ready);
  }
  // The ellipsis is the one character U+2026, followed by one space before the counts.
  EXPECT_EQ(HelpDocsReadiness::preparing(1, 2).disabledReason(),
            "Preparing documentation\xE2\x80\xA6 1 of 2");
  // A readiness nobody has set yet equals the count of an empty database, so a first count of 0 of
  // 0 is no change.
  EXPECT_EQ(HelpDocsReadiness(), HelpDocsReadiness::preparing(0, 0));
}

// Compares each value with each one, itself included, in both orders. The list reuses the same
// numbers across kinds, such as preparing(3, 3), ready(3) and terminalFailure(3), so an equality
// that looked at the numbers alone would fail.
TEST(HelpDocsReadiness, EqualOnlyWithTheSameCaseAndPayload) {
  const HelpDocsReadiness values[] = {
      HelpDocsReadiness::preparing(0, 0),    HelpDocsReadiness::preparing(0, 3),
      HelpDocsReadiness::preparing(3, 3),    HelpDocsReadiness::ready(0),
      HelpDocsReadiness::ready(3),           HelpDocsReadiness::terminalFailure(0),
      HelpDocsReadiness::terminalFailure(3),
  };
  for (std::size_t i = 0; i < std::size(values); ++i) {
    for (std::size_t j = 0; j < std::size(values); ++j) {
      EXPECT_EQ(values[i] == values[j], i == j) << i << " vs " << j;
    }
  }
}

// ---- The controller -------------------------------------------------------------------------------

// One change notice as its observer saw it.
struct Change {
  // Stays null if the notice carries no controller as its payload, which the comparison with the
  // real controller would then reveal.
  const HelpDocsReadinessController* sender = nullptr;
  HelpDocsReadiness value;
  bool onMainQueue = false;
};

// Holds a database, a recording observer and, after start(), a controller, all on the queues and
// clock of the base class. Tests seed pages by SQL, post notices or ask for a refresh, then drive
// the manual executor and look at changes, value() and the number of snapshot reads. Nothing runs
// in the background, so a step that is not driven does not happen.
class ReadinessWorld : protected testing_support::ManualSetQueues {
 public:
  ReadinessWorld()
      : db(databaseOptions()),
        observation(center.addObserver(
            std::string(quorvelHelpDocsReadinessChanged), [this](const platform::Notification& notification) {
              Change change;
              if (auto* const* sender = notification.payloadAs<HelpDocsReadinessController*>()) {
                change.sender = *sender;
                // The value is read from the controller while the notice is being delivered, so
                // the record shows whether the new value was already in place when observers were
                // told.
                change.value = (*sender)->helpDocsReadiness();
              }
              change.onMainQueue = main.isCurrent();
              changes.push_back(change);
            })) {
    // The source row must exist before addPage can refer to it; the controller is not created
    // until start().
    sourceId = db.onWriteQueue([&] { return db->sources().ensureHelpDocsSource(helpDocsNamespace, "Docs"); });
  }
  // The controller goes on the main queue, where it also lives. Jobs still queued are then run
  // while the database, the observer and the queues exist, as members are destroyed only after
  // this body.
  ~ReadinessWorld() {
    destroyController();
    manual.runUntilIdle();
  }

  // Creates the controller on the main queue and lets its first refresh finish.
  void start() {
    // Creation alone triggers the first count. Running the executor until idle is enough to finish
    // it, without moving the clock, so that count does not wait for a debounce.
    main.queue().sync([&] {
      HelpDocsReadinessController::Options options;
      options.notificationCenter = &center;
      options.mainQueue = &main;
      options.clock = &clock;
      controller = std::make_unique<HelpDocsReadinessController>(db.db(), options);
    });
    manual.runUntilIdle();
  }
  void destroyController() {
    main.queue().sync([&] { controller.reset(); });
  }
  // What a main-queue caller does.
  void refresh(std::chrono::nanoseconds debounce) {
    // Only asks for the refresh. The caller still has to run the executor, and for a non-zero
    // debounce advance the clock, before an answer can arrive.
    main.queue().sync([&] { controller->refresh(debounce); });
  }
  HelpDocsReadiness value() { return controller->helpDocsReadiness(); }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // A documentation page in the state; complete pages get a chunk with a non-empty embedding.
  void addPage(int state, bool embedded) {
    // Ids are handed out from 1 in the order pages are added, and tests rely on this: after nine
    // ready pages, the next one is id 10.
    const std::string id = std::to_string(++pages);
    exec("INSERT INTO items (id, source_id, item_id, display_name, processing_state) VALUES (" + id + ", " +
         std::to_string(*sourceId) + ", 'page-" + id + ".md', 'page', " + std::to_string(state) + ")");
    if (embedded) {
      // Two bytes are enough, since what counts for readiness is that the embedding is not empty.
      exec("INSERT INTO chunks (item_id, chunk_index, content, embedding) VALUES (" + id +
           ", 0, 'c', x'0102')");
    }
  }
  void addReadyPages(int count) {
    // State 8 is the complete state. A page needs both this state and the embedding to count as
    // ready.
    for (int i = 0; i < count; ++i) addPage(8, true);
  }
  void addPendingPages(int count) {
    for (int i = 0; i < count; ++i) addPage(0, false);
  }
  std::size_t snapshotReads(const ReadQueueStatementTrace& trace) {
    // Counts the traced statements that contain the fragment, which gives one per reading of the
    // snapshot.
    return trace.parameterCounts(kSnapshotQuery).size();
  }

  TestDatabase db;
  std::optional<std::int64_t> sourceId;
  int pages = 0;
  // Declared before observation, so the list the observer appends to is constructed before the
  // observer is registered.
  std::vector<Change> changes;
  platform::NotificationCenter::Observation observation;
  std::unique_ptr<HelpDocsReadinessController> controller;
};

class HelpDocsReadinessControllerTest : public testing::Test, protected ReadinessWorld {};

TEST(HelpDocsReadinessControllerCounts, TheValueFollowsTheDocumentationItems) {
  struct Case {
    std::string name;
    std::function<void(ReadinessWorld&)> seed;
    HelpDocsReadiness expected;
    std::string reason;
  };
  // The pages are seeded before the controller starts, so these cases test the counting alone and
  // need neither notices nor clock.
  const Case cases[] = {
      {"no items", [](ReadinessWorld&) {}, HelpDocsReadiness::preparing(0, 0),
       "Preparing documentation\u2026"},
      {"3 of 10 complete and embedded",
       [](ReadinessWorld& w) {
         w.addReadyPages(3);
         w.addPendingPages(7);
       },
       HelpDocsReadiness::preparing(3, 10), "Preparing documentation\u2026 3 of 10"},
      {"10 of 10", [](ReadinessWorld& w) { w.addReadyPages(10); }, HelpDocsReadiness::ready(10), ""},
      {"complete without a non-empty embedding",
       [](ReadinessWorld& w) {
         w.addReadyPages(8);
         w.addPage(8, false);
         w.addPage(8, false);
         // Pages 9 and 10 are complete but have no usable embedding: one chunk holds a zero-length
         // blob, the other NULL. Neither may count as ready, which leaves 8 of 10.
         w.exec("INSERT INTO chunks (item_id, chunk_index, content, embedding) VALUES (9, 0, 'c', x'')");
         w.exec("INSERT INTO chunks (item_id, chunk_index, content, embedding) VALUES (10, 0, 'c', NULL)");
       },
       HelpDocsReadiness::preparing(8, 10), "Preparing documentation\u2026 8 of 10"},
      {"9 ready and one failed for good",
       [](ReadinessWorld& w) {
         w.addReadyPages(9);
         w.addPendingPages(1);
         // Page 10 is the pending one, as the ready pages took ids 1 to 9. What makes its failure
         // final is the retry date; the later case with the same failure_kind and an earlier date
         // must stay at preparing.
         w.exec("UPDATE items SET failure_kind = 1, embedding_retry_not_before = " +
                std::string(kTerminalRetryDate) + " WHERE id = 10");
       },
       HelpDocsReadiness::terminalFailure(1), "Documentation processing failed."},
      // A failure that will be retried keeps the documentation preparing.
      {"9 ready and one failed for now",
       [](ReadinessWorld& w) {
         w.addReadyPages(9);
         w.addPendingPages(1);
         w.exec("UPDATE items SET failure_kind = 1, embedding_retry_not_before = 1800000000 WHERE id = 10");
       },
       HelpDocsReadiness::preparing(9, 10), "Preparing documentation\u2026 9 of 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case restarts the ids at 1, which the SQL with fixed ids depends on.
    ReadinessWorld world;
    c.seed(world);
    world.start();
    EXPECT_EQ(world.value(), c.expected);
    EXPECT_EQ(world.value().disabledReason(), c.reason);
    EXPECT_EQ(world.value().isReady(), c.expected.isReady());
  }
}

TEST_F(HelpDocsReadinessControllerTest,
       CreationPublishesTheFirstCountOnTheMainQueueWithTheControllerAsSender) {
  addReadyPages(2);
  start();

  EXPECT_EQ(value(), HelpDocsReadiness::ready(2));
  // Exactly one notice: the first count moves the value from preparing(0, 0) to ready(2).
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].sender, controller.get());
  EXPECT_EQ(changes[0].value, HelpDocsReadiness::ready(2));
  EXPECT_TRUE(changes[0].onMainQueue);
}

TEST_F(HelpDocsReadinessControllerTest, EachObservedNoticeRefreshesAfterTheDebounce) {
  start();
  const std::string_view names[] = {quorvelIndexingEnded, quorvelItemsMutated, quorvelItemProcessingComplete,
                                    quorvelEmbeddingTerminalFailurePersisted};
  int total = 0;
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    // A new trace in each round lets the reads be counted from zero for each notice name.
    ReadQueueStatementTrace trace(db);
    // One more page per round makes each refresh produce a value not seen before, from ready(1) to
    // ready(4). Without it the later rounds would announce nothing and the final count of four
    // changes could not be reached.
    addReadyPages(1);
    ++total;
    center.post(name);
    // Lets the notice reach the controller and its debounce begin before the clock moves. The read
    // must then come at 120 ms and not at 119 ms.
    manual.runUntilIdle();
    clock.advance(119ms);
    EXPECT_EQ(snapshotReads(trace), 0u);
    clock.advance(1ms);
    EXPECT_EQ(snapshotReads(trace), 1u);
    EXPECT_EQ(value(), HelpDocsReadiness::ready(total));
  }
  EXPECT_EQ(changes.size(), 4u);
}

TEST_F(HelpDocsReadinessControllerTest, ABurstOfNoticesCostsOneReadAfterTheLastOne) {
  // Starting on an empty database counts 0 of 0, which equals the initial value, so nothing is
  // announced and changes is still empty when the burst begins.
  start();
  addReadyPages(10);
  ReadQueueStatementTrace trace(db);
  const std::string_view names[] = {quorvelIndexingEnded, quorvelItemsMutated, quorvelItemProcessingComplete,
                                    quorvelEmbeddingTerminalFailurePersisted};

  // Twenty notices 5 ms apart: the last one 95 ms after the first.
  for (int i = 0; i < 20; ++i) {
    if (i > 0) clock.advance(5ms);
    // Cycles through the four names, five times each, so notices of different kinds must share one
    // debounce.
    center.post(names[i % 4]);
    manual.runUntilIdle();
  }
  // Only the newest request still waits; the others were cancelled.
  EXPECT_EQ(clock.pendingTimers(), 1u);
  // This moves to 95 + 119 = 214 ms after the first notice. A timer kept from that first notice
  // would have fired at 120 ms, so the absence of a read shows that each notice restarts the wait.
  clock.advance(119ms);
  EXPECT_EQ(snapshotReads(trace), 0u);
  EXPECT_TRUE(changes.empty());

  clock.advance(1ms);
  EXPECT_EQ(snapshotReads(trace), 1u);
  EXPECT_EQ(value(), HelpDocsReadiness::ready(10));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].value, HelpDocsReadiness::ready(10));

  // A further second gives any forgotten timer the time to fire and add a second read.
  clock.advance(1s);
  EXPECT_EQ(snapshotReads(trace), 1u);
}

TEST_F(HelpDocsReadinessControllerTest, AnAnswerToASupersededRequestIsNeverPublished) {
  start();
  addReadyPages(10);
  ReadQueueStatementTrace trace(db);

  // The first request reads at once; a newer one is asked for before that answer is back.
  main.queue().sync([&] {
    // Both requests are made within one main-queue job, so the answer to the first cannot be
    // delivered before the second has replaced it.
    controller->refresh(0ns);
    controller->refresh(120ms);
  });
  manual.runUntilIdle();
  // The older answer (all ten ready) arrived while the newer request had not answered yet.
  EXPECT_EQ(snapshotReads(trace), 1u);
  // The value is still the one from start(). The older read saw ten ready pages, and publishing it
  // would have shown ready(10) here.
  EXPECT_EQ(value(), HelpDocsReadiness::preparing(0, 0));
  EXPECT_TRUE(changes.empty());

  // Sets pages 4 to 10 back to pending, so the two requests have different answers: ready(10) for
  // the dropped one and preparing(3, 10) for the valid one.
  exec("UPDATE items SET processing_state = 0 WHERE id > 3");
  clock.advance(120ms);
  EXPECT_EQ(snapshotReads(trace), 2u);
  EXPECT_EQ(value(), HelpDocsReadiness::preparing(3, 10));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].value, HelpDocsReadiness::preparing(3, 10));
}

// Reads the same ten pages three times, twice at once and once after a debounced notice. Only the
// first moves the value away from preparing(0, 0); the others find ready(10) already set and must
// stay silent.
TEST_F(HelpDocsReadinessControllerTest, TheSameValueIsAnnouncedOnce) {
  start();
  addReadyPages(10);
  refresh(0ns);
  manual.runUntilIdle();
  refresh(0ns);
  manual.runUntilIdle();
  center.post(quorvelItemsMutated);
  manual.runUntilIdle();
  clock.advance(120ms);

  EXPECT_EQ(value(), HelpDocsReadiness::ready(10));
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(HelpDocsReadinessControllerTest, AGoneControllerNeitherReadsNorPublishes) {
  start();
  addReadyPages(10);
  ReadQueueStatementTrace trace(db);

  // A refresh waiting out its debounce, and a notice whose refresh job is still queued when the
  // controller goes; later notices find no observer.
  refresh(120ms);
  // Gets the debounce under way, so that the controller is destroyed while a timer is waiting.
  manual.runUntilIdle();
  main.queue().sync([&] {
    // Posting and destroying share one main-queue job, so work that the notice puts on that queue
    // can run only after the controller is gone.
    center.post(quorvelItemProcessingComplete);
    controller.reset();
  });
  manual.runUntilIdle();
  for (std::string_view name : {quorvelIndexingEnded, quorvelItemsMutated, quorvelItemProcessingComplete,
                                quorvelEmbeddingTerminalFailurePersisted}) {
    center.post(name);
  }
  manual.runUntilIdle();
  // Moves far past the 120 ms debounce, so a timer that outlived the controller would fire now.
  clock.advance(1s);

  EXPECT_EQ(snapshotReads(trace), 0u);
  // The world's own observer is still registered here, so an empty list means that no readiness
  // notice was posted.
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
