// The audit trail of moves that give up finished work: the lenient append and the read of an item's
// newest rows, on a real database file with a clock that stands still.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

using State = PipelineProcessingState;
using Actor = PipelineTransitionActor;

// 4294967301 cut to 32 bits is 5: a statement that bound the id short would mix the two items.
constexpr std::int64_t kBigId = 4294967301;

// Holds the seeded database, the still clock and the helpers that route a call to the queue it
// needs. GoogleTest builds a fresh fixture for every TEST_F, so each test starts with an empty log
// and may count rows from zero.
class TransitionLog : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  void SetUp() override {
    // All three items start at state 8, complete. The append goes by the from state it is given,
    // not by this column: the listing test passes titleComplete for items still stored as 8 and
    // expects its rows. The foreign key on the log is why the items must exist first.
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, processing_state) VALUES "
        "(5, 1, 'a', 'a', 8), (6, 1, 'b', 'b', 8), (4294967301, 1, 'c', 'c', 8);");
  }

  // Appends leniently and returns what the append wrote to standard output.
  std::string append(std::int64_t item, State from, State to, Actor actor, const std::string& reason) {
    ::testing::internal::CaptureStdout();
    // The append must run on the write queue; the death test at the end shows it aborting when
    // called from the read queue.
    db.onWriteQueue([&] {
      db->processing().recordPipelineTransitionLocked(item, from, to, actor, reason, clock.wallNow());
    });
    // The capture has to be ended on every call, even when the caller drops the text, because
    // GoogleTest allows only one open capture of standard output at a time.
    return ::testing::internal::GetCapturedStdout();
  }
  std::vector<PipelineTransition> list(std::int64_t item, std::int64_t limit) {
    return db.onReadQueue([&] { return db->processing().listRecentPipelineTransitions(item, limit); });
  }
  // Counts rows across all items, so a row filed under the wrong item is noticed too.
  std::string rowCount() { return query("SELECT COUNT(*) FROM pipeline_transitions"); }
};

TEST_F(TransitionLog, LenientAppendRecordsABackwardMoveWithATrimmedReason) {
  // The reason has line breaks and spaces on both ends, and all of them must go. The empty
  // expected string means a successful append prints nothing.
  EXPECT_EQ(append(5, State::complete, State::embeddingsComplete, Actor::pipelineGuard, "\n  self-heal \r\n"),
            "");
  // One joined string pins the stored form of every column: states as raw numbers (complete is 8,
  // embeddingsComplete is 2), the actor as a text name, and the time as a real number of seconds,
  // hence the ".0".
  EXPECT_EQ(
      query("SELECT item_id || '|' || from_state || '|' || to_state || '|' || actor || '|' || reason || "
            "'|' || ts FROM pipeline_transitions"),
      "5|8|2|pipeline_guard|self-heal|" +
          std::to_string(static_cast<std::int64_t>(secondsSince1970(clock.wallNow()))) + ".0");

  append(5, State::complete, State::pending, Actor::userAction, std::string(600, 'r'));
  // A reason of 600 characters is cut to 500.
  EXPECT_EQ(query("SELECT length(reason) FROM pipeline_transitions ORDER BY id DESC LIMIT 1"), "500");

  // A cut that lands on a space leaves no trailing white space; "é" of two code points stays whole.
  std::string accented(499, 'a');
  accented += " e\xCC\x81tail";
  // Character 500 is the space after the 499 letters, so the cut keeps it and a second trim drops
  // it, leaving 499. Trimming only before the cut would store 500.
  append(5, State::complete, State::pending, Actor::userAction, accented);
  EXPECT_EQ(query("SELECT length(reason) FROM pipeline_transitions ORDER BY id DESC LIMIT 1"), "499");
  append(5, State::complete, State::pending, Actor::userAction, std::string(499, 'a') + "e\xCC\x81tail");
  // SQLite's length counts code points while the limit counts whole characters. The 500th
  // character is "e" plus its combining accent, two code points, so 499 + 2 = 501 are stored.
  EXPECT_EQ(query("SELECT length(reason) FROM pipeline_transitions ORDER BY id DESC LIMIT 1"), "501");

  // Text is stored up to its first NUL: what is left there is what gets trimmed and judged.
  append(5, State::complete, State::pending, Actor::userAction, std::string(" kept ") + '\0' + " dropped");
  EXPECT_EQ(query("SELECT reason FROM pipeline_transitions ORDER BY id DESC LIMIT 1"), "kept");
  const std::string before = rowCount();
  // Only a space stands before the NUL, so the reason trims to nothing and no row is added,
  // although visible text follows.
  append(5, State::complete, State::pending, Actor::userAction, std::string(" ") + '\0' + "hidden");
  EXPECT_EQ(rowCount(), before);
}

TEST_F(TransitionLog, LenientAppendSkipsMovesThatGiveUpNothingAndBlankReasons) {
  struct Case {
    State from;
    State to;
    const char* reason;
  };
  // The first four moves have good reasons but give up no finished work: embeddingInProgress to
  // pending steps back without losing a completed stage, and complete to complete stays put. The
  // last two do give up work, so only their blank reasons can stop them.
  const Case cases[] = {
      {State::pending, State::embeddingInProgress, "claim"},
      {State::embeddingInProgress, State::pending, "fallback"},
      {State::embeddingsComplete, State::complete, "jump"},
      {State::complete, State::complete, "stay"},
      {State::complete, State::pending, " \n\t "},
      {State::complete, State::pending, ""},
  };
  for (const Case& c : cases) append(5, c.from, c.to, Actor::maintenance, c.reason);
  EXPECT_EQ(rowCount(), "0");
}

TEST_F(TransitionLog, LenientAppendIgnoresAFailingStatementSilently) {
  // No item 404: the foreign key refuses the row.
  EXPECT_EQ(append(404, State::complete, State::pending, Actor::maintenance, "gone"), "");
  // A TEMP trigger exists only for the connection that created it. It makes the insert fail for an
  // item that does exist, so the silence is not special to foreign key errors.
  exec(
      "CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON pipeline_transitions BEGIN SELECT RAISE(ABORT, "
      "'no'); END;");
  EXPECT_EQ(append(5, State::complete, State::pending, Actor::maintenance, "refused"), "");
  EXPECT_EQ(rowCount(), "0");
}

TEST_F(TransitionLog, ListReadsAnItemsNewestRowsFirstUpToTheLimit) {
  const auto start = clock.wallNow();
  append(5, State::complete, State::pending, Actor::orchestrator, "first");
  // Rows for item 5 end up at start (first), +10 s (second) and +5 s (middle, then middle later).
  // Newest first with ties broken by the later insert gives second, middle later, middle, first.
  clock.setWallNow(start + std::chrono::seconds(10));
  append(5, State::complete, State::embeddingsComplete, Actor::sourcesCoordinator, "second");
  append(6, State::complete, State::pending, Actor::migration, "other item");
  clock.setWallNow(start + std::chrono::seconds(5));
  append(kBigId, State::titleComplete, State::summaryComplete, Actor::userAction, "big");
  // Written later but dated between the two: order follows the time, not the insert.
  append(5, State::titleComplete, State::summaryComplete, Actor::userAction, "middle");
  // Same time as "middle", inserted after it.
  append(5, State::summaryComplete, State::embeddingsComplete, Actor::migration, "middle later");

  const std::vector<PipelineTransition> rows = list(5, 10);
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> reasons;
  for (const PipelineTransition& row : rows) reasons.push_back(row.reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"second", "middle later", "middle", "first"}));
  EXPECT_EQ(rows[0].itemId, 5);
  EXPECT_EQ(rows[0].fromState, State::complete);
  EXPECT_EQ(rows[0].toState, State::embeddingsComplete);
  EXPECT_EQ(rows[0].actor, Actor::sourcesCoordinator);
  EXPECT_EQ(rows[0].timestamp, start + std::chrono::seconds(10));
  EXPECT_EQ(rows[3].timestamp, start);
  EXPECT_EQ(std::to_string(rows[0].id), query("SELECT id FROM pipeline_transitions WHERE reason = 'second'"));

  EXPECT_EQ(list(5, 2).size(), 2u);
  // The limit applies after sorting: the two newest by time are second and middle later, whereas
  // the last two inserted would be middle later and middle.
  EXPECT_EQ(list(5, 2)[1].reason, "middle later");
  // The list may also be read from the pipeline queue, not just the read queue.
  const auto big =
      db.onPipelineQueue([&] { return db->processing().listRecentPipelineTransitions(kBigId, 10); });
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].itemId, kBigId);
  EXPECT_EQ(big[0].reason, "big");
  EXPECT_TRUE(list(404, 10).empty());
}

TEST_F(TransitionLog, ListReadsUnknownActorsAndOutOfRangeStatesLeniently) {
  // Raw SQL gets in values the append would not write. States 12 and -1 lie outside the range and
  // both read as pending; "robot" and the capitalised "Orchestrator" read as unknown, so actor
  // names match by exact case. An empty reason comes back as it is.
  exec(
      "INSERT INTO pipeline_transitions (item_id, from_state, to_state, actor, reason, ts) VALUES "
      "(5, 8, 0, 'robot', 'r1', 100), (5, 12, -1, 'Orchestrator', 'r2', 200), (5, 4, 2, 'user_action', '', "
      "300)");
  const std::vector<PipelineTransition> rows = list(5, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].actor, Actor::userAction);
  EXPECT_EQ(rows[0].reason, "");
  EXPECT_EQ(rows[1].actor, Actor::unknown);
  EXPECT_EQ(rows[1].fromState, State::pending);
  EXPECT_EQ(rows[1].toState, State::pending);
  EXPECT_EQ(rows[2].actor, Actor::unknown);
  EXPECT_EQ(rows[2].timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(100)));
}

TEST_F(TransitionLog, ListAsksNothingForAnItemIdOrLimitBelowOne) {
  // Rows an unguarded query would return: items 0 and -3 exist, and SQLite reads a negative LIMIT as
  // no limit at all.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name) VALUES (0, 1, 'zero', 'zero'), (-3, 1, 'neg', "
      "'neg');"
      "INSERT INTO pipeline_transitions (item_id, from_state, to_state, actor, reason, ts) VALUES "
      "(0, 8, 0, 'unknown', 'zero', 1), (-3, 8, 0, 'unknown', 'negative', 1), (5, 8, 0, 'unknown', 'five', "
      "1)");
  // Shows that item 5 has a row to find, so the empty results below for limits 0 and -1 come from
  // the limit.
  EXPECT_EQ(list(5, 10).size(), 1u);
  for (const auto& [item, limit] :
       {std::pair<std::int64_t, std::int64_t>{0, 10}, {-3, 10}, {5, 0}, {5, -1}}) {
    EXPECT_TRUE(list(item, limit).empty()) << item << " " << limit;
  }
}

TEST_F(TransitionLog, TheStrictSettersAuditRowReadsBack) {
  // The setter takes no from state or actor: the row shows the item's stored state 8 as from,
  // unknown as actor, and the operation name as reason.
  db.onWriteQueue(
      [&] { db->processing().setItemProcessingStateThrowing(6, State::pending, "sidebar.resetPipeline"); });
  const std::vector<PipelineTransition> rows = list(6, 5);
  ASSERT_EQ(rows.size(), 1u);
  // The row's own id is fed into the expected value, so every field but the id is compared.
  EXPECT_EQ(rows[0], (PipelineTransition{rows[0].id, 6, State::complete, State::pending, Actor::unknown,
                                         "sidebar.resetPipeline", clock.wallNow()}));
}

TEST(TransitionLogRefused, AfterARefusedStartupTheListIsEmpty) {
  TestDatabase db;
  db.close();
  // The version is changed while the database is closed, so that the reopen meets it at startup
  // and refuses the file.
  testing_support::queryText(db.file(), "PRAGMA user_version = 6;");
  db.reopen();
  ASSERT_TRUE(db->startupRefusalState().has_value());
  EXPECT_TRUE(db.onReadQueue([&] { return db->processing().listRecentPipelineTransitions(5, 10); }).empty());
  // Nothing is checked afterwards: the test passes if the append returns without ending the
  // process.
  db.onWriteQueue([&] {
    db->processing().recordPipelineTransitionLocked(5, State::complete, State::pending, Actor::unknown, "r",
                                                    db->clock().wallNow());
  });
}

TEST(TransitionLogDeathTest, EachOperationAssertsItsQueueUnderItsOwnName) {
  // The threadsafe style runs each death test in a freshly started process instead of a bare fork,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry pairs a call site the operation must reject with the message expected there. Reads
  // have two messages, one for the wrong queue and one for the main thread.
  testing_support::expectGuardDeaths({
      {CallSite::readQueue,
       [](ProcessingStateStore& s) {
         s.recordPipelineTransitionLocked(1, State::complete, State::pending, Actor::unknown, "r", DbDate{});
       },
       "DB write off-queue access in recordPipelineTransitionLocked(itemId:from:to:actor:reason:timestamp:)"},
      {CallSite::pipelineQueue,
       [](ProcessingStateStore& s) {
         s.recordPipelineTransitionStrict(1, State::complete, State::pending, Actor::unknown, "r", "op",
                                          DbDate{});
       },
       "DB write off-queue access in "
       "recordPipelineTransitionStrict(itemId:from:to:actor:reason:operation:timestamp:)"},
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.listRecentPipelineTransitions(1, 10); },
       "DB read off-queue access in listRecentPipelineTransitions(itemId:limit:)"},
      // The queue is checked even when the arguments ask for nothing.
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.listRecentPipelineTransitions(0, 0); },
       "DB read access on main thread in listRecentPipelineTransitions(itemId:limit:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
