// The processing-state writes: the lenient and strict setters, the compare-and-set of the pipeline's
// claims, and the audit row of a move that gives up finished work, on a real database file with a
// clock that stands still.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;

using State = PipelineProcessingState;

class ProcessingStateWrite : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  void SetUp() override {
    // Item 5 is finished, item 6 is in progress and item 7 is pending, which gives a start for
    // backward, completing and claiming moves.
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, processing_state, "
        "processing_state_updated_at) "
        "VALUES (5, 1, 'a', 'a', 8, 1), (6, 1, 'b', 'b', 1, 1), (7, 1, 'c', 'c', 0, 1);");
  }

  // Joins state and stamp, as in "8|1.0", so one comparison covers both. For an id without a row
  // the query yields an empty text.
  std::string stateOf(std::int64_t id) {
    return query("SELECT processing_state || '|' || processing_state_updated_at FROM items WHERE id = " +
                 std::to_string(id));
  }
  // Returns the thrown error as a value, so a test can check its kind, operation and message one
  // by one.
  DBWriteError errorOf(const std::function<void()>& call) { return testing_support::writeErrorOf(db, call); }
  // The cast drops the fraction and ".0" is how SQLite prints a whole REAL: a time of 1000.75
  // gives "1000.0". Call it after any change of the clock, since it reads the current time.
  std::string nowText() const {
    return std::to_string(static_cast<std::int64_t>(secondsSince1970(clock.wallNow()))) + ".0";
  }
  // The lines a lenient write logged, everything on, without their category and mark.
  std::vector<std::string> databaseLinesOf(const std::function<void()>& call) {
    // The level is raised only until this method returns; information lines such as the transition
    // line are wanted as well as errors.
    ScopedLogLevel full(LogLevel::full);
    ::testing::internal::CaptureStdout();
    // The capture has to be running before the write starts, and the queue call must have finished
    // before the output is fetched.
    db.onWriteQueue(call);
    std::istringstream output(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);) {
      // Skips the three characters of " - " and looks for the space after the mark. In ".database
      // - " the mark starts at index 12, and the message begins after the next space.
      const std::size_t space = line.find(' ', line.find(" - ") + 3);
      // rfind with position 0 can match only at the start of the line, so a line of another
      // category fails the test.
      EXPECT_EQ(line.rfind(".database - ", 0), 0u) << line;
      // A line with no space after its mark is kept whole, so it shows up in the comparison
      // instead of vanishing.
      lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
  }
  std::string auditRowCount() { return query("SELECT COUNT(*) FROM pipeline_transitions"); }
};

TEST_F(ProcessingStateWrite, StrictReadReturnsTheStateOrNamesWhatIsWrong) {
  EXPECT_EQ(db.onWriteQueue([&] { return db->processing().getItemProcessingStateThrowing(5, "r"); }),
            State::complete);

  const DBWriteError missing = errorOf([&] { db->processing().getItemProcessingStateThrowing(404, "r"); });
  EXPECT_EQ(missing.kind, DBWriteErrorKind::noRowReturned);
  // The suffix ".step" says that the query ran and found no row. The invalid number further down
  // is reported under plain "r", because that check comes after a successful step.
  EXPECT_EQ(missing.operation, "r.step");
  EXPECT_EQ(missing.message, "item 404 was not found");

  // The CHECK is suspended just for this one UPDATE; 99 could not be stored otherwise.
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
  // 8 to 0 gives up finished work, so the setter also writes an audit row. It takes no actor,
  // which makes the actor "unknown", and the operation name becomes the reason.
  db.onWriteQueue(
      [&] { db->processing().setItemProcessingStateThrowing(5, State::pending, "sidebar.reset"); });
  EXPECT_EQ(stateOf(5), "0|" + nowText());
  // The audit row carries the same second as the item's new stamp, so the two can be matched.
  EXPECT_EQ(
      query(
          "SELECT item_id || '|' || from_state || '|' || to_state || '|' || actor || '|' || reason || '|' || "
          "ts FROM pipeline_transitions"),
      "5|8|0|unknown|sidebar.reset|" + nowText());
}

TEST_F(ProcessingStateWrite, MovesThatGiveUpNoFinishedWorkAreNotAudited) {
  // 1 to 0 goes backward, but state 1 lies below embeddingsComplete, so no finished stage is lost.
  db.onWriteQueue(
      [&] { db->processing().setItemProcessingStateThrowing(6, State::pending, "claim.fallback"); });
  // 0 to 1 is a forward move.
  db.onWriteQueue(
      [&] { db->processing().setItemProcessingStateThrowing(7, State::embeddingInProgress, "claim"); });
  EXPECT_EQ(stateOf(6), "0|" + nowText());
  EXPECT_EQ(stateOf(7), "1|" + nowText());
  // An operation name of only spaces leaves no reason to record.
  db.onWriteQueue([&] { db->processing().setItemProcessingStateThrowing(5, State::pending, "   "); });
  // The blank name costs only the audit row; the move from 8 to 0 is still written.
  EXPECT_EQ(stateOf(5), "0|" + nowText());
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
}

TEST_F(ProcessingStateWrite, IllegalAndUnchangedMovesWriteNothing) {
  // 0 to 2 skips embeddingInProgress, so it is refused before the row is touched.
  const DBWriteError illegal =
      errorOf([&] { db->processing().setItemProcessingStateThrowing(7, State::embeddingsComplete, "op"); });
  EXPECT_EQ(illegal.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(illegal.operation, "op");
  EXPECT_FALSE(illegal.sqliteCode.has_value());
  EXPECT_EQ(illegal.message, "invalid transition pending \u2192 embeddings_complete for item 7");
  EXPECT_EQ(stateOf(7), "0|1.0");

  // Asking for the state the item already has is no error, but it does not renew the stamp either,
  // which stays at 1.0.
  db.onWriteQueue([&] { db->processing().setItemProcessingStateThrowing(5, State::complete, "op"); });
  EXPECT_EQ(stateOf(5), "8|1.0");

  // The setter reads the current state before it judges the move. That read adds ".currentState"
  // to the operation and its missing row adds ".step", giving "op.currentState.step".
  const DBWriteError missing =
      errorOf([&] { db->processing().setItemProcessingStateThrowing(404, State::pending, "op"); });
  EXPECT_EQ(missing.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(missing.operation, "op.currentState.step");
  EXPECT_EQ(missing.message, "item 404 was not found");
}

TEST_F(ProcessingStateWrite, AFailedAuditRowRollsTheStateBack) {
  // A TEMP trigger exists only on the connection that creates it, so it has to be made on the one
  // that writes. The ABORT fails the audit insert while updates of items still work.
  exec(
      "CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON pipeline_transitions BEGIN SELECT RAISE(ABORT, "
      "'no'); END;");
  // 8 to 4 is a legal backward move out of finished work, so it needs the audit row that the
  // trigger refuses.
  const DBWriteError error =
      errorOf([&] { db->processing().setItemProcessingStateThrowing(5, State::summaryComplete, "op"); });
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(error.operation, "op.audit.step");
  // State and audit row stand or fall together: an item must not lose finished work without a
  // trace of it.
  EXPECT_EQ(stateOf(5), "8|1.0");
}

TEST_F(ProcessingStateWrite, AuditReasonsAreTrimmedAndCutInCharacters) {
  // Calls the recorder directly, so item 5 stays at 8 in its table and the same move can be
  // recorded again and again. The states written are the ones passed in.
  auto record = [&](const std::string& reason) {
    db.onWriteQueue([&] {
      db->processing().recordPipelineTransitionStrict(5, State::complete, State::pending,
                                                      PipelineTransitionActor::userAction, reason, "audit",
                                                      clock.wallNow());
    });
  };
  // Line breaks are trimmed as well as spaces, and the spaces inside the text remain.
  record("\n  reset by user \n");
  EXPECT_EQ(query("SELECT actor || '|' || reason FROM pipeline_transitions ORDER BY id DESC LIMIT 1"),
            "user_action|reset by user");

  // 600 plain letters are cut to the limit of 500 characters.
  record(std::string(600, 'r'));
  EXPECT_EQ(query("SELECT length(reason) FROM pipeline_transitions ORDER BY id DESC LIMIT 1"), "500");

  // "e" with a combining accent is one character of two code points.
  std::string accented;
  // The two bytes are U+0301 in UTF-8, so the text has 600 characters but 1200 code points.
  for (int i = 0; i < 600; ++i) accented += "e\xCC\x81";
  record(accented);
  // SQLite's length counts code points: 500 characters of two each give 1000. A cut by code points
  // would give 500 and could part a letter from its accent.
  EXPECT_EQ(query("SELECT length(reason) FROM pipeline_transitions ORDER BY id DESC LIMIT 1"), "1000");

  // Forward moves, moves from below embeddingsComplete and blank reasons leave no row.
  const std::string before = query("SELECT COUNT(*) FROM pipeline_transitions");
  // Item 5 exists and each call is otherwise valid, so the missing rows come from the recorder's
  // own conditions and not from an error.
  db.onWriteQueue([&] {
    db->processing().recordPipelineTransitionStrict(
        5, State::pending, State::complete, PipelineTransitionActor::unknown, "r", "audit", clock.wallNow());
    db->processing().recordPipelineTransitionStrict(5, State::embeddingInProgress, State::pending,
                                                    PipelineTransitionActor::unknown, "r", "audit",
                                                    clock.wallNow());
    // 8 to 8 loses nothing, so staying put does not count as a backward move.
    db->processing().recordPipelineTransitionStrict(
        5, State::complete, State::complete, PipelineTransitionActor::unknown, "r", "audit", clock.wallNow());
    db->processing().recordPipelineTransitionStrict(5, State::complete, State::pending,
                                                    PipelineTransitionActor::unknown, " \n", "audit",
                                                    clock.wallNow());
  });
  // Compared with the earlier count and not with 0, because the three records above did leave
  // rows.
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
  // The four are items 6, 11, 13 and 15. Item 15 is marked deleted and is reset all the same;
  // items in even states and those of source 2 are not counted.
  EXPECT_EQ(changed, 4);

  // The clock now stands 750 ms further on, yet the expected stamp is the whole second.
  const std::string stamped = "|" + nowText();
  // Each odd state falls by one: 1 to 0, 3 to 2, 5 to 4 and 7 to 6. An item thus repeats only the
  // stage that was interrupted and keeps the finished ones before it.
  const std::pair<std::int64_t, std::string> expected[] = {
      {5, "8|1.0"},        {6, "0" + stamped}, {7, "0|1.0"},        {10, "2|1.0"},
      {11, "2" + stamped}, {12, "4|1.0"},      {13, "4" + stamped}, {14, "6|1.0"},
      {15, "6" + stamped}, {20, "1|1.0"},      {21, "7|1.0"},
  };
  for (const auto& [id, state] : expected) EXPECT_EQ(stateOf(id), state) << "item " << id;
  // Moves such as 7 to 6 start above embeddingsComplete but give up no finished stage, so the
  // reset leaves no audit rows.
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");

  // Nothing left in progress: nothing changes.
  EXPECT_EQ(db.onWriteQueue([&] { return db->processing().resetInProgressStatesThrowing(1, "again"); }), 0);
}

TEST_F(ProcessingStateWrite, SourceResetFailuresThrowUnderTheCallersOperation) {
  // The trigger fires per updated row, so the failure depends on source 1 having an item in
  // progress, which is item 6.
  exec(
      "CREATE TEMP TRIGGER refuse_reset BEFORE UPDATE OF processing_state ON items BEGIN SELECT "
      "RAISE(ABORT, 'reset refused'); END;");
  const DBWriteError error = errorOf([&] {
    db->processing().resetInProgressStatesThrowing(1, "pipeline.set-switch-timeout-recovery.reset");
  });
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  // The caller's operation stays in front and ".step" marks the failed statement, so the log of
  // one caller can be told from another's.
  EXPECT_EQ(error.operation, "pipeline.set-switch-timeout-recovery.reset.step");
  // The message is the text that the trigger raised.
  EXPECT_EQ(error.message, "reset refused");
  EXPECT_EQ(stateOf(6), "1|1.0");
}

// ---- Lenient setter ---------------------------------------------------------------------------------

TEST_F(ProcessingStateWrite, LenientSetterWritesALegalMoveAndLogsItWithoutAnAuditRow) {
  // Sets the state alone and leaves the stamp at 1, so the new stamp below must come from the
  // setter.
  exec("UPDATE items SET processing_state = 6 WHERE id = 7");
  // 6 to 2 is a backward move from above embeddingsComplete, the kind that the strict setter
  // audits. The lenient one only logs it.
  const auto lines =
      databaseLinesOf([&] { db->processing().setItemProcessingState(7, State::embeddingsComplete); });
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"Pipeline transition item=7 title_complete \u2192 embeddings_complete"}));
  EXPECT_EQ(stateOf(7), "2|" + nowText());
  EXPECT_EQ(auditRowCount(), "0");
}

TEST_F(ProcessingStateWrite, LenientSetterRefusesAnIllegalMoveAndCountsAMissingItemAsPending) {
  struct Case {
    std::int64_t item;
    State target;
    std::string line;
  };
  // Item 7 would skip a stage. Item 404 has no row, is taken as pending and so fails the same
  // rule. Item 5 shows that complete may not go back to every state: pending and summaryComplete
  // are legal targets, tagsInProgress is not.
  const std::vector<Case> cases = {
      {7, State::embeddingsComplete,
       "Illegal processing state transition item=7 pending \u2192 embeddings_complete"},
      {404, State::embeddingsComplete,
       "Illegal processing state transition item=404 pending \u2192 embeddings_complete"},
      {5, State::tagsInProgress,
       "Illegal processing state transition item=5 complete \u2192 tags_in_progress"},
  };
  for (const Case& c : cases) {
    // Nothing is thrown to the caller, so the log line is the sole sign of the refusal.
    const auto lines = databaseLinesOf([&] { db->processing().setItemProcessingState(c.item, c.target); });
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
  EXPECT_EQ(stateOf(7), "0|1.0");
  EXPECT_EQ(stateOf(5), "8|1.0");
  // The refused call must not have created the missing item.
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 404"), "0");
}

TEST_F(ProcessingStateWrite, LenientSetterStayingPutWritesAndLogsNothing) {
  // An unchanged state is neither a transition nor an illegal move, so neither of the two log
  // lines appears.
  EXPECT_TRUE(databaseLinesOf([&] { db->processing().setItemProcessingState(5, State::complete); }).empty());
  EXPECT_EQ(stateOf(5), "8|1.0");
}

TEST_F(ProcessingStateWrite, LenientSetterLogsAFailedUpdateAndKeepsTheOldState) {
  exec(
      "CREATE TEMP TRIGGER refuse_state BEFORE UPDATE OF processing_state ON items BEGIN SELECT "
      "RAISE(ABORT, 'state refused'); END;");
  // 8 to 0 is legal and reaches the UPDATE, where the trigger refuses it. The setter catches the
  // failure and logs it, so a caller that must know the outcome needs the strict setter.
  const auto lines = databaseLinesOf([&] { db->processing().setItemProcessingState(5, State::pending); });
  // The information line follows whatever the update did.
  EXPECT_EQ(lines, (std::vector<std::string>{"Failed to update processing state for item 5: state refused",
                                             "Pipeline transition item=5 complete \u2192 pending"}));
  // The transition line in the log is therefore no proof of a write; the row still has its old
  // state and stamp.
  EXPECT_EQ(stateOf(5), "8|1.0");
}

TEST_F(ProcessingStateWrite, LenientSetterReachesItemIdsBeyondThirtyTwoBits) {
  // 4294967301 cut to 32 bits is 5, the id of an item in state 8.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, processing_state, "
      "processing_state_updated_at) "
      "VALUES (4294967301, 1, 'big', 'big', 0, 1)");
  // The log lines are of no interest here; the helper just runs the call on the write queue.
  databaseLinesOf([&] { db->processing().setItemProcessingState(4294967301, State::embeddingInProgress); });
  EXPECT_EQ(stateOf(4294967301), "1|" + nowText());
  EXPECT_EQ(stateOf(5), "8|1.0");
}

// ---- Compare-and-set --------------------------------------------------------------------------------

TEST_F(ProcessingStateWrite, CompareAndSetChangesOnlyAnItemStillAtTheExpectedState) {
  // The cases run in order on one database, so a later one starts from what an earlier one wrote.
  struct Case {
    const char* name;
    std::int64_t item;
    State expected;
    State next;
    bool changed;
    std::string after;  // state and stamp of the item afterwards
  };
  const std::string now = "|" + nowText();
  // The stale case asks for 2 to 3, a legal move, while item 7 is at 0: the result is false and
  // not an error. The first claim then takes item 7 from 0 to 1, so the same claim finds no row at
  // 0 and loses. A false result alone does not say whether the item is missing or has moved on.
  const std::vector<Case> cases = {
      {"stale expectation", 7, State::embeddingsComplete, State::summaryInProgress, false, "0|1.0"},
      {"missing item", 404, State::pending, State::embeddingInProgress, false, ""},
      {"claim", 7, State::pending, State::embeddingInProgress, true, "1" + now},
      {"second claim of the same stage loses", 7, State::pending, State::embeddingInProgress, false,
       "1" + now},
      {"completion", 6, State::embeddingInProgress, State::embeddingsComplete, true, "2" + now},
      {"backward move writes no audit row", 5, State::complete, State::pending, true, "0" + now},
  };
  for (const Case& c : cases) {
    const bool changed = db.onWriteQueue([&] {
      return db->processing().compareAndSetProcessingStateThrowing(c.item, c.expected, c.next,
                                                                   "pipeline.claim");
    });
    EXPECT_EQ(changed, c.changed) << c.name;
    // For the losing claim the stamp equals the winner's because the clock stands still; for the
    // missing item the text is empty.
    EXPECT_EQ(stateOf(c.item), c.after) << c.name;
  }
  // Item 5 went from 8 to 0 above, a move the strict setter would audit. Callers of the
  // compare-and-set that need an audit row have to record it themselves.
  EXPECT_EQ(auditRowCount(), "0");
}

TEST_F(ProcessingStateWrite, CompareAndSetToTheSameStateOnlyRenewsTheStamp) {
  // The stamp stays at 1 here, so the item looks like one claimed long ago.
  exec("UPDATE items SET processing_state = 3 WHERE id = 7");
  clock.setWallNow(clock.wallNow() + std::chrono::seconds(90));
  // The strict setter writes nothing when the state is unchanged, but here 3 to 3 counts as a
  // change: it returns true and moves the stamp forward 90 seconds with the clock.
  EXPECT_TRUE(db.onWriteQueue([&] {
    return db->processing().compareAndSetProcessingStateThrowing(7, State::summaryInProgress,
                                                                 State::summaryInProgress, "op");
  }));
  EXPECT_EQ(stateOf(7), "3|" + nowText());
  EXPECT_EQ(stateOf(5), "8|1.0");
}

TEST_F(ProcessingStateWrite, CompareAndSetRefusesAnIllegalMoveBeforeAnyStatement) {
  // Any statement that reached the row would fail on this trigger instead.
  exec(
      "CREATE TEMP TRIGGER refuse_state BEFORE UPDATE OF processing_state ON items BEGIN SELECT "
      "RAISE(ABORT, 'state refused'); END;");
  // 0 to 2 breaks the order of stages. The error is invalidInput and not the trigger's stepFailed,
  // so the move was judged before the UPDATE ran.
  const DBWriteError illegal = errorOf([&] {
    db->processing().compareAndSetProcessingStateThrowing(7, State::pending, State::embeddingsComplete, "op");
  });
  EXPECT_EQ(illegal.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(illegal.operation, "op");
  EXPECT_FALSE(illegal.sqliteCode.has_value());
  EXPECT_EQ(illegal.message, "invalid CAS transition pending \u2192 embeddings_complete for item 7");

  // The legal move 0 to 1 does run into the trigger. This proves that the trigger works and that
  // the first error did not come from it.
  const DBWriteError failed = errorOf([&] {
    db->processing().compareAndSetProcessingStateThrowing(7, State::pending, State::embeddingInProgress,
                                                          "op");
  });
  EXPECT_EQ(failed.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(failed.operation, "op.step");
  EXPECT_EQ(failed.message, "state refused");
  EXPECT_EQ(stateOf(7), "0|1.0");
}

TEST_F(ProcessingStateWrite, CompareAndSetIsUndoneWithTheCallersSavepoint) {
  const DBWriteError error = errorOf([&] {
    // The compare-and-set opens its work inside the caller's savepoint, so a claim lasts only if
    // the whole body succeeds.
    db->withStrictMutationSavepoint("pipeline.stage-claim", [&] {
      EXPECT_TRUE(db->processing().compareAndSetProcessingStateThrowing(7, State::pending,
                                                                        State::embeddingInProgress, "claim"));
      // The caller's own connection sees the claim before it commits.
      EXPECT_EQ(db->processing().getItemProcessingState(7), State::embeddingInProgress);
      // An exception that leaves the body makes the savepoint roll back, and the claim goes with
      // it.
      throw makeWriteError(DBWriteErrorKind::stepFailed, "pipeline.stage-claim.next", std::nullopt, "later");
    });
  });
  // The caller receives the error thrown in the body, unchanged by the rollback.
  EXPECT_EQ(error.operation, "pipeline.stage-claim.next");
  EXPECT_EQ(stateOf(7), "0|1.0");
}

TEST_F(ProcessingStateWrite, CompareAndSetReachesItemIdsBeyondThirtyTwoBits) {
  // Both this item and item 5 are at 8, so a compare-and-set with a shortened id would succeed on
  // the wrong row and still return true.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, processing_state, "
      "processing_state_updated_at) "
      "VALUES (4294967301, 1, 'big', 'big', 8, 1)");
  EXPECT_TRUE(db.onWriteQueue([&] {
    return db->processing().compareAndSetProcessingStateThrowing(4294967301, State::complete, State::pending,
                                                                 "op");
  }));
  EXPECT_EQ(stateOf(4294967301), "0|" + nowText());
  EXPECT_EQ(stateOf(5), "8|1.0");
}

TEST(ProcessingStateWriteDeathTest, EachNewWriteAssertsTheWriteQueueUnderItsOwnName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry names the place of the call, the call and the message expected from it. The main
  // thread has a message of its own, apart from the one for a wrong queue.
  testing_support::expectGuardDeaths({
      {CallSite::readQueue, [](ProcessingStateStore& s) { s.setItemProcessingState(1, State::pending); },
       "DB write off-queue access in setItemProcessingState(itemId:state:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.setItemProcessingState(1, State::pending); },
       "DB write access on main thread in setItemProcessingState(itemId:state:)"},
      {CallSite::pipelineQueue,
       [](ProcessingStateStore& s) {
         // The move is legal, so only the queue check can stop the call. The pipeline queue may
         // read states but must not write them.
         s.compareAndSetProcessingStateThrowing(1, State::pending, State::embeddingInProgress, "op");
       },
       "DB write off-queue access in compareAndSetProcessingStateThrowing(itemId:expected:next:operation:)"},
      // The queue is checked before the legality of the move.
      {CallSite::foreignThread,
       [](ProcessingStateStore& s) {
         // 0 to 8 is illegal, so a check of the move made first would throw DBWriteError instead
         // of stopping the process with this message.
         s.compareAndSetProcessingStateThrowing(1, State::pending, State::complete, "op");
       },
       "DB write off-queue access in compareAndSetProcessingStateThrowing(itemId:expected:next:operation:)"},
  });
}

TEST(ProcessingStateWriteDeathTest, StateWritesStopOffTheWriteQueueWithTheirNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  // EXPECT_DEATH takes a regular expression, hence the escaped parentheses. The call runs in a
  // child process, so this process and its database live on for the next two checks.
  EXPECT_DEATH(db->processing().setItemProcessingStateThrowing(1, State::pending, "op"),
               "DB write off-queue access in setItemProcessingStateThrowing\\(itemId:state:operation:\\)");
  // No item 1 was stored, and none is needed: the guard stops the call before the missing row
  // could be reported.
  EXPECT_DEATH(db->processing().getItemProcessingStateThrowing(1, "op"),
               "DB write off-queue access in getItemProcessingStateThrowing\\(itemId:operation:\\)");
  EXPECT_DEATH(db->processing().resetInProgressStatesThrowing(1, "op"),
               "DB write off-queue access in resetInProgressStatesThrowing\\(sourceId:operation:\\)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
