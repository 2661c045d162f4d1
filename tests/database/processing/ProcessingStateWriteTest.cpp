// The strict processing-state read and write of the item store and the audit row of a move that gives
// up finished work, on a real database file with a clock that stands still.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {

using testing_support::queryText;
using testing_support::TestDatabase;

using State = PipelineProcessingState;

class ProcessingStateWrite : public ::testing::Test {
 protected:
  ProcessingStateWrite() : clock(manual), db(options()) {}

  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.clock = &clock;
    return options;
  }

  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, processing_state, "
        "processing_state_updated_at) "
        "VALUES (5, 1, 'a', 'a', 8, 1), (6, 1, 'b', 'b', 1, 1), (7, 1, 'c', 'c', 0, 1);");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  std::string stateOf(std::int64_t id) {
    return query("SELECT processing_state || '|' || processing_state_updated_at FROM items WHERE id = " +
                 std::to_string(id));
  }
  DBWriteError errorOf(const std::function<void()>& call) {
    try {
      db.onWriteQueue(call);
    } catch (const DBWriteError& error) {
      return error;
    }
    ADD_FAILURE() << "no error thrown";
    return makeWriteError(DBWriteErrorKind::transactionFailed, "", std::nullopt, "");
  }
  std::string nowText() const {
    return std::to_string(static_cast<std::int64_t>(secondsSince1970(clock.wallNow()))) + ".0";
  }

  platform::ManualExecutor manual;
  platform::ManualClock clock;
  TestDatabase db;
};

TEST_F(ProcessingStateWrite, StrictReadReturnsTheStateOrNamesWhatIsWrong) {
  EXPECT_EQ(db.onWriteQueue([&] { return db->processing().getItemProcessingStateThrowing(5, "r"); }),
            State::complete);

  const DBWriteError missing = errorOf([&] { db->processing().getItemProcessingStateThrowing(404, "r"); });
  EXPECT_EQ(missing.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(missing.operation, "r.step");
  EXPECT_EQ(missing.message, "item 404 was not found");

  exec(
      "PRAGMA ignore_check_constraints = ON; UPDATE items SET processing_state = 99 WHERE id = 7;"
      "PRAGMA ignore_check_constraints = OFF;");
  const DBWriteError invalid = errorOf([&] { db->processing().getItemProcessingStateThrowing(7, "r"); });
  EXPECT_EQ(invalid.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(invalid.operation, "r");
  EXPECT_FALSE(invalid.sqliteCode.has_value());
  EXPECT_EQ(invalid.message, "item 7 has invalid processing state 99");
}

TEST_F(ProcessingStateWrite, BackwardMoveFromCompleteIsWrittenAndAudited) {
  db.onWriteQueue(
      [&] { db->processing().setItemProcessingStateThrowing(5, State::pending, "sidebar.reset"); });
  EXPECT_EQ(stateOf(5), "0|" + nowText());
  EXPECT_EQ(
      query(
          "SELECT item_id || '|' || from_state || '|' || to_state || '|' || actor || '|' || reason || '|' || "
          "ts FROM pipeline_transitions"),
      "5|8|0|unknown|sidebar.reset|" + nowText());
}

TEST_F(ProcessingStateWrite, MovesThatGiveUpNoFinishedWorkAreNotAudited) {
  db.onWriteQueue(
      [&] { db->processing().setItemProcessingStateThrowing(6, State::pending, "claim.fallback"); });
  db.onWriteQueue(
      [&] { db->processing().setItemProcessingStateThrowing(7, State::embeddingInProgress, "claim"); });
  EXPECT_EQ(stateOf(6), "0|" + nowText());
  EXPECT_EQ(stateOf(7), "1|" + nowText());
  // An operation name of only spaces leaves no reason to record.
  db.onWriteQueue([&] { db->processing().setItemProcessingStateThrowing(5, State::pending, "   "); });
  EXPECT_EQ(stateOf(5), "0|" + nowText());
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
}

TEST_F(ProcessingStateWrite, IllegalAndUnchangedMovesWriteNothing) {
  const DBWriteError illegal =
      errorOf([&] { db->processing().setItemProcessingStateThrowing(7, State::embeddingsComplete, "op"); });
  EXPECT_EQ(illegal.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(illegal.operation, "op");
  EXPECT_FALSE(illegal.sqliteCode.has_value());
  EXPECT_EQ(illegal.message, "invalid transition pending \u2192 embeddings_complete for item 7");
  EXPECT_EQ(stateOf(7), "0|1.0");

  db.onWriteQueue([&] { db->processing().setItemProcessingStateThrowing(5, State::complete, "op"); });
  EXPECT_EQ(stateOf(5), "8|1.0");

  const DBWriteError missing =
      errorOf([&] { db->processing().setItemProcessingStateThrowing(404, State::pending, "op"); });
  EXPECT_EQ(missing.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(missing.operation, "op.currentState.step");
  EXPECT_EQ(missing.message, "item 404 was not found");
}

TEST_F(ProcessingStateWrite, AFailedAuditRowRollsTheStateBack) {
  exec(
      "CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON pipeline_transitions BEGIN SELECT RAISE(ABORT, "
      "'no'); END;");
  const DBWriteError error =
      errorOf([&] { db->processing().setItemProcessingStateThrowing(5, State::summaryComplete, "op"); });
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(error.operation, "op.audit.step");
  EXPECT_EQ(stateOf(5), "8|1.0");
}

TEST_F(ProcessingStateWrite, AuditReasonsAreTrimmedAndCutInCharacters) {
  auto record = [&](const std::string& reason) {
    db.onWriteQueue([&] {
      db->processing().recordPipelineTransitionStrict(5, State::complete, State::pending,
                                                      PipelineTransitionActor::userAction, reason, "audit",
                                                      clock.wallNow());
    });
  };
  record("\n  reset by user \n");
  EXPECT_EQ(query("SELECT actor || '|' || reason FROM pipeline_transitions ORDER BY id DESC LIMIT 1"),
            "user_action|reset by user");

  record(std::string(600, 'r'));
  EXPECT_EQ(query("SELECT length(reason) FROM pipeline_transitions ORDER BY id DESC LIMIT 1"), "500");

  // "e" with a combining accent is one character of two code points.
  std::string accented;
  for (int i = 0; i < 600; ++i) accented += "e\xCC\x81";
  record(accented);
  EXPECT_EQ(query("SELECT length(reason) FROM pipeline_transitions ORDER BY id DESC LIMIT 1"), "1000");

  // Forward moves, moves from below embeddingsComplete and blank reasons leave no row.
  const std::string before = query("SELECT COUNT(*) FROM pipeline_transitions");
  db.onWriteQueue([&] {
    db->processing().recordPipelineTransitionStrict(
        5, State::pending, State::complete, PipelineTransitionActor::unknown, "r", "audit", clock.wallNow());
    db->processing().recordPipelineTransitionStrict(5, State::embeddingInProgress, State::pending,
                                                    PipelineTransitionActor::unknown, "r", "audit",
                                                    clock.wallNow());
    db->processing().recordPipelineTransitionStrict(
        5, State::complete, State::complete, PipelineTransitionActor::unknown, "r", "audit", clock.wallNow());
    db->processing().recordPipelineTransitionStrict(5, State::complete, State::pending,
                                                    PipelineTransitionActor::unknown, " \n", "audit",
                                                    clock.wallNow());
  });
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), before);
}

TEST_F(ProcessingStateWrite, SourceResetReturnsInProgressItemsToTheirReadyStatesAndStampsOnlyThose) {
  // Item 6 (source 1) is already in state 1; source 2 holds in-progress items that must stay.
  exec(
      "INSERT INTO sources(id, type, namespace, is_active) VALUES (2, 'folder', 'other', 1);"
      "INSERT INTO items(id, source_id, item_id, display_name, processing_state, "
      "processing_state_updated_at, "
      "deleted) VALUES "
      "(10, 1, 's2', 's2', 2, 1, 0), (11, 1, 's3', 's3', 3, 1, 0), (12, 1, 's4', 's4', 4, 1, 0),"
      "(13, 1, 's5', 's5', 5, 1, 0), (14, 1, 's6', 's6', 6, 1, 0), (15, 1, 's7', 's7', 7, 1, 1),"
      "(20, 2, 'o1', 'o1', 1, 1, 0), (21, 2, 'o7', 'o7', 7, 1, 0);");
  // Whole seconds: the fraction of the current time is dropped.
  clock.setWallNow(clock.wallNow() + std::chrono::milliseconds(750));
  const std::int64_t changed = db.onWriteQueue([&] {
    return db->processing().resetInProgressStatesThrowing(1, "source.reactivateExact.resetInProgress");
  });
  EXPECT_EQ(changed, 4);

  const std::string stamped = "|" + nowText();
  const std::pair<std::int64_t, std::string> expected[] = {
      {5, "8|1.0"},        {6, "0" + stamped}, {7, "0|1.0"},        {10, "2|1.0"},
      {11, "2" + stamped}, {12, "4|1.0"},      {13, "4" + stamped}, {14, "6|1.0"},
      {15, "6" + stamped}, {20, "1|1.0"},      {21, "7|1.0"},
  };
  for (const auto& [id, state] : expected) EXPECT_EQ(stateOf(id), state) << "item " << id;
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");

  // Nothing left in progress: nothing changes.
  EXPECT_EQ(db.onWriteQueue([&] { return db->processing().resetInProgressStatesThrowing(1, "again"); }), 0);
}

TEST_F(ProcessingStateWrite, SourceResetFailuresThrowUnderTheCallersOperation) {
  exec(
      "CREATE TEMP TRIGGER refuse_reset BEFORE UPDATE OF processing_state ON items BEGIN SELECT "
      "RAISE(ABORT, 'reset refused'); END;");
  const DBWriteError error = errorOf([&] {
    db->processing().resetInProgressStatesThrowing(1, "pipeline.set-switch-timeout-recovery.reset");
  });
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(error.operation, "pipeline.set-switch-timeout-recovery.reset.step");
  EXPECT_EQ(error.message, "reset refused");
  EXPECT_EQ(stateOf(6), "1|1.0");
}

TEST(ProcessingStateWriteDeathTest, StateWritesStopOffTheWriteQueueWithTheirNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  EXPECT_DEATH(db->processing().setItemProcessingStateThrowing(1, State::pending, "op"),
               "DB write off-queue access in setItemProcessingStateThrowing\\(itemId:state:operation:\\)");
  EXPECT_DEATH(db->processing().getItemProcessingStateThrowing(1, "op"),
               "DB write off-queue access in getItemProcessingStateThrowing\\(itemId:operation:\\)");
  EXPECT_DEATH(db->processing().resetInProgressStatesThrowing(1, "op"),
               "DB write off-queue access in resetInProgressStatesThrowing\\(sourceId:operation:\\)");
}

}  // namespace
}  // namespace quorvel
