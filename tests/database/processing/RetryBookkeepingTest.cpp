// The retry counters, next-attempt times and failure marks of an item row, the terminal embedding
// failure and the release of stages left in progress, on a real database file with a clock that
// stands still.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/PipelineControlInfo.h"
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

using Stage = PipelineStage;
using State = PipelineProcessingState;

// Log output is compared whole, as this prefix, the message and a line break. An extra line or a
// missing one fails the test just as a changed text does.
constexpr std::string_view kErrorLine = ".database - \u274C ";
// An id beyond 32 bits: every id must travel as a 64-bit integer.
constexpr std::int64_t kWideId = 5'000'000'000;

// The bookkeeping columns of one row and its state, each as SQLite quotes it.
std::string rowSql(std::int64_t id) {
  // In SQL, joining anything with NULL gives NULL, so one empty column would blank the whole text;
  // quote() turns it into the word NULL first. It also puts text in quotes and shows a REAL with
  // its decimal point, as in 200.0. The order is count and time for embeddings, summary, title and
  // tags, then the failure stage, kind and reason, then the state and its time.
  return "SELECT quote(embedding_retry_count) || '|' || quote(embedding_retry_not_before) || '|' || "
         "quote(summary_retry_count) || '|' || quote(summary_retry_not_before) || '|' || "
         "quote(title_retry_count) || '|' || quote(title_retry_not_before) || '|' || "
         "quote(tags_retry_count) || '|' || quote(tags_retry_not_before) || '|' || quote(failed_at_stage) || "
         "'|' || quote(failure_kind) || '|' || quote(failure_reason) || '|' || processing_state || '|' || "
         "processing_state_updated_at FROM items WHERE id = " +
         std::to_string(id);
}

// Item 5 as the fixture stores it: counters 3, 1, 0, 2; times at embeddings and tags; state 1.
constexpr std::string_view kItem5 = "3|100.5|1|NULL|0|NULL|2|200.0|NULL|NULL|NULL|1|1.0";

// Each test changes rows through the store on the write queue and then compares the whole row as
// one text from rowSql(), so a write that touches a neighbouring column is caught as well.
// outputOf() and errorOf() cover the two ways a write can fail: lenient forms log a line, strict
// forms throw a DBWriteError. The clock stands still, so a stamp written by the store can be
// predicted.
class RetryBookkeeping : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  // Item 5 is the main subject: in progress at state 1, with two chunks and different values per
  // stage, so a mix-up of columns shows. Item 6 hangs on an internal source without a Set, item 7
  // on a source in another Set. Their chunks reveal a delete that reaches too far. The last item
  // carries the wide id.
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'n1', 'S1', 1),"
        " (3, 'folder', 'n3', 'S2', 1);"
        "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES (2, 'help', 'g', "
        "NULL, 1, 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, content, processing_state, "
        "processing_state_updated_at, embedding_retry_count, embedding_retry_not_before, "
        "summary_retry_count, tags_retry_count, tags_retry_not_before) "
        "VALUES (5, 1, 'a', 'a', 'body', 1, 1, 3, 100.5, 1, 2, 200);"
        "INSERT INTO items(id, source_id, item_id, display_name, content, processing_state, "
        "processing_state_updated_at) VALUES (6, 2, 'h', 'h', 'help text', 1, 1), (7, 3, 'c', 'c', 'x', 0, "
        "1),"
        " (5000000000, 1, 'w', 'w', 'wide', 0, 1);"
        "INSERT INTO chunks(item_id, chunk_index, content) VALUES (5, 0, 'b0'), (5, 1, 'b1'), (6, 0, 'h0'),"
        " (7, 0, 'c0');");
  }

  std::string row(std::int64_t id) { return query(rowSql(id)); }
  std::string chunksOf(std::int64_t id) {
    return query("SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(id));
  }
  ProcessingStateStore& store() { return db->processing(); }

  template <class F>
  void write(F&& fn) {
    db.onWriteQueue(std::forward<F>(fn));
  }
  // What a call wrote to standard output (the log).
  std::string outputOf(const std::function<void()>& call) {
    ::testing::internal::CaptureStdout();
    // The call has to run between the start and the end of the capture, so the text returned holds
    // what this one call logged. An empty result means it stayed silent.
    db.onWriteQueue(call);
    return ::testing::internal::GetCapturedStdout();
  }
  // For calls that are expected to throw on the write queue: it hands back the error so that its
  // kind, operation, SQLite code and message can be checked one by one.
  DBWriteError errorOf(const std::function<void()>& call) { return testing_support::writeErrorOf(db, call); }
  std::optional<PipelineControlInfo> infoOnWriteQueue(std::int64_t id) {
    return db.onWriteQueue([&] { return store().pipelineControlInfo(id); });
  }
  DbDate at(double seconds) const { return dateFromSecondsSince1970(seconds); }
  // Builds the text SQLite prints for a whole number stored as REAL, for example "100.0" for 100.
  // The fraction is cut off, so the text matches a stored stamp only while the clock stands on a
  // whole second.
  std::string nowText() const {
    return std::to_string(static_cast<std::int64_t>(secondsSince1970(clock.wallNow()))) + ".0";
  }
};

// ---- The record --------------------------------------------------------------------------------------

TEST_F(RetryBookkeeping, RecordReadsTheSameOnEveryQueue) {
  exec(
      "UPDATE items SET title_retry_not_before = 1700000000.25, failed_at_stage = 4, failure_kind = 1, "
      "failure_reason = 'model timed out' WHERE id = 5");
  // The values follow the record's field order: count and time for embeddings, summary, title and
  // tags, then the failed stage and the reason. Stored stage 4 becomes Stage::title, and the NULL
  // summary time becomes an empty optional.
  const PipelineControlInfo expected{
      3, 100.5, 1, std::nullopt, 0, 1700000000.25, 2, 200.0, Stage::title, "model timed out"};
  // The same record must come back from the write, read and pipeline queues, each compared with
  // one expected value, so no queue may convert a column in its own way.
  EXPECT_EQ(infoOnWriteQueue(5), expected);
  EXPECT_EQ(db.onReadQueue([&] { return store().pipelineControlInfo(5); }), expected);
  EXPECT_EQ(db.onPipelineQueue([&] { return store().pipelineControlInfo(5); }), expected);

  // The accessors are checked on the expected value, which the comparisons above have shown to
  // equal what the store reads. Each accessor must pick the field of the stage it is given.
  const PipelineControlInfo& info = expected;
  EXPECT_EQ(info.retryCount(Stage::embeddings), 3);
  EXPECT_EQ(info.retryCount(Stage::summary), 1);
  EXPECT_EQ(info.retryCount(Stage::title), 0);
  EXPECT_EQ(info.retryCount(Stage::tags), 2);
  EXPECT_EQ(info.retryNotBeforeSeconds(Stage::embeddings), 100.5);
  EXPECT_EQ(info.retryNotBeforeSeconds(Stage::summary), std::nullopt);
  EXPECT_EQ(info.retryNotBeforeSeconds(Stage::tags), 200.0);
  EXPECT_EQ(info.retryNotBefore(Stage::title), at(1700000000.25));
  EXPECT_EQ(info.retryNotBefore(Stage::summary), std::nullopt);
  EXPECT_EQ(info.failureStage(), Stage::title);
  EXPECT_EQ(info.failureReason(), "model timed out");
  // A failure alone is not terminal: this one is at the title stage, and the embeddings time is an
  // ordinary 100.5.
  EXPECT_FALSE(info.isTerminalEmbeddingFailure());

  // A missing item gives no record instead of one full of zeros, which would look like an item
  // that has never failed.
  EXPECT_EQ(infoOnWriteQueue(404), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return store().pipelineControlInfo(404); }), std::nullopt);
}

// Stage marks are stored as the state in which the stage is ready to start: 0, 2, 4 and 6. Other
// numbers, such as the in-progress state 1, the completed state 8 or the OCR mark -1, name no
// stage, yet the reason stored beside them must still be readable.
TEST_F(RetryBookkeeping, RecordTakesOnlyReadyStatesAsFailedStagesAndNoPositiveTimeAsNone) {
  struct Case {
    std::string failedAtStage;
    std::optional<Stage> stage;
  };
  const Case cases[] = {
      {"NULL", std::nullopt}, {"0", Stage::embeddings}, {"2", Stage::summary}, {"4", Stage::title},
      {"6", Stage::tags},     {"-1", std::nullopt},     {"1", std::nullopt},   {"8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failedAtStage);
    exec("UPDATE items SET failed_at_stage = " + c.failedAtStage + ", failure_reason = 'r' WHERE id = 7");
    const auto info = infoOnWriteQueue(7);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->failedStage, c.stage);
    EXPECT_EQ(info->failureReason(), "r");
  }

  // A time is a deadline only when it is above zero: 0, -5 and NULL all read as none, and 0.5 is
  // kept. Code that asks for a deadline therefore never has to handle a zero or negative one.
  exec(
      "UPDATE items SET embedding_retry_not_before = 0, summary_retry_not_before = -5, "
      "title_retry_not_before = NULL, tags_retry_not_before = 0.5, failure_reason = NULL WHERE id = 7");
  const auto info = infoOnWriteQueue(7);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->embeddingRetryNotBefore, std::nullopt);
  EXPECT_EQ(info->summaryRetryNotBefore, std::nullopt);
  EXPECT_EQ(info->titleRetryNotBefore, std::nullopt);
  EXPECT_EQ(info->tagsRetryNotBefore, 0.5);
  EXPECT_EQ(info->failureReason(), std::nullopt);
}

TEST_F(RetryBookkeeping, RecordIsAbsentAfterARefusedStartup) {
  // The changed schema version makes the next opening refuse the file. The ASSERT after the reopen
  // confirms that, because otherwise the checks below would run against a working database.
  query("PRAGMA user_version = 6");
  db.reopen(databaseOptions());
  ASSERT_TRUE(db->startupRefusalState().has_value());
  EXPECT_EQ(infoOnWriteQueue(5), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return store().pipelineControlInfo(5); }), std::nullopt);
  // Lenient writes have no connection to prepare on and stay silent; the release says it failed.
  EXPECT_EQ(outputOf([&] { store().markOCRFailure(5, "r", FailureKind::failed); }), "");
  // Starting at -1 makes the 0 below meaningful: it must have been returned by the call and cannot
  // be a value left from before.
  std::int64_t released = -1;
  const std::string output = outputOf([&] { released = store().resetInProgressStates(); });
  EXPECT_EQ(released, 0);
  EXPECT_EQ(output,
            std::string(kErrorLine) + "Failed to reset in-progress pipeline states: unknown sqlite error\n");
}

// ---- Counters and next-attempt times -------------------------------------------------------------

TEST_F(RetryBookkeeping, IncrementCountsOneFailedAttemptAndClearsOnlyThatStagesTime) {
  // One case per stage, with the count the call must return and the full row it must leave. The
  // embeddings case takes 3 to 4 and clears 100.5, while the tags time 200.0 stays until the tags
  // case clears it.
  struct Case {
    Stage stage;
    std::int64_t expected;
    std::string row;
  };
  // Applied in order to item 5, each on the row the case before left.
  const Case cases[] = {
      {Stage::embeddings, 4, "4|NULL|1|NULL|0|NULL|2|200.0|NULL|NULL|NULL|1|1.0"},
      {Stage::title, 1, "4|NULL|1|NULL|1|NULL|2|200.0|NULL|NULL|NULL|1|1.0"},
      {Stage::tags, 3, "4|NULL|1|NULL|1|NULL|3|NULL|NULL|NULL|NULL|1|1.0"},
      {Stage::summary, 2, "4|NULL|2|NULL|1|NULL|3|NULL|NULL|NULL|NULL|1|1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.stage));
    // The new count comes back from the write itself, so the caller needs no second read to decide
    // whether another attempt is allowed.
    EXPECT_EQ(db.onWriteQueue([&] { return store().incrementRetryCountThrowing(5, c.stage, "op"); }),
              c.expected);
    EXPECT_EQ(row(5), c.row);
  }

  // A counter of 0 with a time set: the first failure counts 1 and leaves no deadline.
  exec("UPDATE items SET summary_retry_not_before = 900 WHERE id = 7");
  EXPECT_EQ(db.onWriteQueue([&] { return store().incrementRetryCountThrowing(7, Stage::summary, "op"); }), 1);
  EXPECT_EQ(query("SELECT quote(summary_retry_not_before) FROM items WHERE id = 7"), "NULL");

  // Neither id nor counter is cut to 32 bits.
  exec("UPDATE items SET tags_retry_count = 3000000000 WHERE id = 5000000000");
  EXPECT_EQ(db.onWriteQueue([&] { return store().incrementRetryCountThrowing(kWideId, Stage::tags, "op"); }),
            3000000001);
}

TEST_F(RetryBookkeeping, IncrementOfAMissingItemThrowsNoRowReturned) {
  // Without a row there is no count to return, and returning 0 would look like a real counter. The
  // operation in the error is the caller's name with ".returning" added, which tells where the
  // write stopped.
  const DBWriteError error =
      errorOf([&] { store().incrementRetryCountThrowing(404, Stage::embeddings, "pipeline.fail.count"); });
  EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(error.operation, "pipeline.fail.count.returning");
  EXPECT_EQ(error.message, "write returned no row");
}

// The count is stored as given and not added to the old one: the summary counter goes from 1 to 7.
// Count and time are written together, so passing no time clears the old deadline, as the tags
// call shows by removing 200.0.
TEST_F(RetryBookkeeping, UpdateRetryStateWritesCountAndTimeOfOneStage) {
  write([&] { store().updateRetryState(5, Stage::summary, 7, at(1800000000.5)); });
  EXPECT_EQ(row(5), "3|100.5|7|1800000000.5|0|NULL|2|200.0|NULL|NULL|NULL|1|1.0");
  write([&] { store().updateRetryState(5, Stage::tags, 0, std::nullopt); });
  EXPECT_EQ(row(5), "3|100.5|7|1800000000.5|0|NULL|0|NULL|NULL|NULL|NULL|1|1.0");

  // Four billion fits neither a signed 32-bit counter nor the range of int, so this fails if the
  // count is narrowed on its way to the statement.
  write([&] { store().updateRetryState(kWideId, Stage::embeddings, 4'000'000'000, std::nullopt); });
  EXPECT_EQ(query("SELECT embedding_retry_count FROM items WHERE id = 5000000000"), "4000000000");

  // An update that matches no row is no error to SQLite, and this lenient form does not report it
  // either.
  EXPECT_EQ(outputOf([&] { store().updateRetryState(404, Stage::title, 1, std::nullopt); }), "");
}

// Moving a deadline must not count as an attempt: the counters 3, 1, 0 and 2 stay as they were
// while three of the times change. The strict form writes the same column and differs in how it
// reports trouble.
TEST_F(RetryBookkeeping, SetRetryNotBeforeMovesOnlyTheTime) {
  write([&] { store().setRetryNotBefore(5, Stage::embeddings, at(1900000000)); });
  write([&] { store().setRetryNotBefore(5, Stage::tags, std::nullopt); });
  write([&] { store().setRetryNotBeforeThrowing(5, Stage::title, at(1950000000.5), "pipeline.defer"); });
  EXPECT_EQ(row(5), "3|1900000000.0|1|NULL|0|1950000000.5|2|NULL|NULL|NULL|NULL|1|1.0");

  write([&] { store().setRetryNotBeforeThrowing(kWideId, Stage::summary, at(5), "pipeline.defer"); });
  EXPECT_EQ(query("SELECT summary_retry_not_before FROM items WHERE id = 5000000000"), "5.0");

  // A missing item: the lenient form changes nothing and says nothing, the strict form throws.
  EXPECT_EQ(outputOf([&] { store().setRetryNotBefore(404, Stage::title, at(1)); }), "");
  // SQLite reports success when an update finds no row, so the strict form has to notice the
  // missing row itself. That is why the error carries a message with the item id but no SQLite
  // code.
  const DBWriteError error =
      errorOf([&] { store().setRetryNotBeforeThrowing(404, Stage::title, at(1), "pipeline.defer"); });
  EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(error.operation, "pipeline.defer");
  EXPECT_FALSE(error.sqliteCode.has_value());
  EXPECT_EQ(error.message, "item 404 retry deadline was not updated");
}

// A completed stage starts again from zero with no deadline, here 3 and 100.5 becoming 0 and NULL,
// while the other stages keep theirs. Despite the strict name a missing item is accepted: the last
// call passes simply by not throwing.
TEST_F(RetryBookkeeping, ClearRetryStateStrictResetsOneStageAndIgnoresAMissingItem) {
  write([&] { store().clearRetryStateStrict(5, Stage::embeddings, "pipeline.complete.clear"); });
  EXPECT_EQ(row(5), "0|NULL|1|NULL|0|NULL|2|200.0|NULL|NULL|NULL|1|1.0");
  write([&] { store().clearRetryStateStrict(404, Stage::tags, "pipeline.complete.clear"); });
}

// ---- Failure marks -------------------------------------------------------------------------------

TEST_F(RetryBookkeeping, MarkPipelineFailureStoresTheStagesReadyState) {
  // The columns text covers failed stage, kind and reason. The stage is stored as its ready state,
  // so title becomes 4, and the kind as 1 for failed or 2 for noContent.
  struct Case {
    Stage stage;
    FailureKind kind;
    std::string columns;
  };
  const Case cases[] = {
      {Stage::embeddings, FailureKind::failed, "0|1|'gave up'"},
      {Stage::summary, FailureKind::noContent, "2|2|'gave up'"},
      {Stage::title, FailureKind::failed, "4|1|'gave up'"},
      {Stage::tags, FailureKind::failed, "6|1|'gave up'"},
  };
  // The cases run on the same item without clearing in between, so each mark must fully replace
  // the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.stage));
    write([&] { store().markPipelineFailureThrowing(5, c.stage, "gave up", c.kind, "pipeline.fail.mark"); });
    // Counters, times, state and its time stay as they were.
    EXPECT_EQ(row(5), "3|100.5|1|NULL|0|NULL|2|200.0|" + c.columns + "|1|1.0");
    // Reading the mark back must give the same stage, which ties the number written here to the
    // one the record understands. Changing one side alone breaks this check.
    EXPECT_EQ(infoOnWriteQueue(5)->failureStage(), c.stage);
  }
  write([&] {
    store().markPipelineFailureThrowing(kWideId, Stage::tags, "wide", FailureKind::failed,
                                        "pipeline.fail.mark");
  });
  EXPECT_EQ(query("SELECT failed_at_stage FROM items WHERE id = 5000000000"), "6");

  // As with the strict deadline write, no row was updated and SQLite had nothing to report, so the
  // kind is noRowReturned and the code is empty.
  const DBWriteError error = errorOf([&] {
    store().markPipelineFailureThrowing(404, Stage::title, "r", FailureKind::failed, "pipeline.fail.mark");
  });
  EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(error.operation, "pipeline.fail.mark");
  EXPECT_FALSE(error.sqliteCode.has_value());
  EXPECT_EQ(error.message, "item 404 pipeline failure was not updated");
}

// A stage that succeeds may remove its own mark but not that of another stage, or a failure at
// title would vanish when a summary completes. The clear therefore has to compare the stored stage
// with the one it is given.
TEST_F(RetryBookkeeping, ClearPipelineFailureClearsOnlyItsOwnStage) {
  write([&] { store().markPipelineFailureThrowing(5, Stage::title, "t", FailureKind::failed, "op"); });
  write([&] { store().clearPipelineFailure(5, Stage::summary); });
  // The three quoted columns are joined without a separator: stage 4, kind 1 and reason 't' give
  // 41't', so the title mark is still whole.
  EXPECT_EQ(query("SELECT quote(failed_at_stage) || quote(failure_kind) || quote(failure_reason) FROM items "
                  "WHERE id = 5"),
            "41't'");
  write([&] { store().clearPipelineFailure(5, Stage::title); });
  EXPECT_EQ(row(5), kItem5);

  // An OCR mark belongs to no stage.
  write([&] { store().markOCRFailure(5, "unreadable", FailureKind::failed); });
  // The embeddings stage is stored as 0, the value most easily confused with "no stage", so it is
  // the one used to try to clear the OCR mark of -1.
  write([&] { store().clearPipelineFailure(5, Stage::embeddings); });
  EXPECT_EQ(query("SELECT failed_at_stage FROM items WHERE id = 5"), "-1");
}

// An item has one set of failure columns, so the OCR mark overwrites the tags mark instead of
// standing beside it. It is stored as stage -1, which the record reads as a failure with a reason
// but without a stage.
TEST_F(RetryBookkeeping, OCRMarkReplacesAStageMarkAndIsClearedOnlyAsOCR) {
  write([&] { store().markPipelineFailureThrowing(5, Stage::tags, "t", FailureKind::failed, "op"); });
  write([&] { store().markOCRFailure(5, "no text in image", FailureKind::noContent); });
  EXPECT_EQ(row(5), "3|100.5|1|NULL|0|NULL|2|200.0|-1|2|'no text in image'|1|1.0");

  const auto info = infoOnWriteQueue(5);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->failedStage, std::nullopt);
  EXPECT_EQ(info->failureReason(), "no text in image");

  write([&] { store().clearOCRFailure(5); });
  // After the clear the row equals the fixture's, so the earlier tags mark does not come back and
  // no counter, time or state was touched on the way.
  EXPECT_EQ(row(5), kItem5);

  // A stage mark is not the OCR lane's to clear.
  write([&] { store().markPipelineFailureThrowing(5, Stage::summary, "s", FailureKind::failed, "op"); });
  write([&] { store().clearOCRFailure(5); });
  EXPECT_EQ(query("SELECT failed_at_stage FROM items WHERE id = 5"), "2");

  write([&] { store().markOCRFailure(kWideId, "wide", FailureKind::failed); });
  // With the wide id a shortened number would miss the row: the mark would then never be stored,
  // or would stay behind after the clear.
  write([&] { store().clearOCRFailure(kWideId); });
  EXPECT_EQ(query("SELECT quote(failed_at_stage) FROM items WHERE id = 5000000000"), "NULL");
}

// The trigger refuses every update of an item with the message "refused", which makes the step
// fail after the statement was prepared. This shows where each form sends the error: lenient calls
// log and return, strict calls throw.
TEST_F(RetryBookkeeping, LenientWritesLogTheirOwnLineWhenTheStepFails) {
  // Each clear must find its mark, or no row is updated and nothing can fail.
  exec(
      "UPDATE items SET failed_at_stage = 4, failure_kind = 1, failure_reason = 't' WHERE id = 5;"
      "UPDATE items SET failed_at_stage = -1, failure_kind = 1, failure_reason = 'o' WHERE id = 5000000000;"
      "CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Both rows are recorded with their marks in place, so the comparison at the end proves that
  // none of the refused writes left a partial change.
  const std::string before5 = row(5), beforeWide = row(kWideId);
  struct Case {
    std::string line;
    std::function<void(ProcessingStateStore&)> call;
  };
  const Case cases[] = {
      {"Failed to update retry state for item 5: refused",
       [](ProcessingStateStore& s) { s.updateRetryState(5, Stage::title, 1, std::nullopt); }},
      {"Failed to set retry backoff for item 5: refused",
       [](ProcessingStateStore& s) { s.setRetryNotBefore(5, Stage::title, std::nullopt); }},
      {"Failed to clear pipeline failure for item 5: refused",
       [](ProcessingStateStore& s) { s.clearPipelineFailure(5, Stage::title); }},
      {"Failed to mark OCR failure for item 5: refused",
       [](ProcessingStateStore& s) { s.markOCRFailure(5, "r", FailureKind::failed); }},
      {"Failed to clear OCR failure for item 5000000000: refused",
       [](ProcessingStateStore& s) { s.clearOCRFailure(kWideId); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each operation has its own wording and names the item, so a log line shows which write was
    // lost. The wide id must appear in full.
    EXPECT_EQ(outputOf([&] { c.call(store()); }), std::string(kErrorLine) + c.line + "\n");
  }
  std::int64_t released = -1;
  // Item 5 is in state 1, so the release has a row to update and runs into the trigger. It logs
  // one line without an item id and reports 0 released.
  EXPECT_EQ(outputOf([&] { released = store().resetInProgressStates(); }),
            std::string(kErrorLine) + "Failed to reset in-progress pipeline states: refused\n");
  EXPECT_EQ(released, 0);
  EXPECT_EQ(row(5), before5);
  EXPECT_EQ(row(kWideId), beforeWide);

  // The strict forms throw what the step reported instead.
  const DBWriteError increment =
      errorOf([&] { store().incrementRetryCountThrowing(5, Stage::title, "pipeline.fail.count"); });
  // The same refusal shows up as two kinds. The increment reports constraintFailed under the
  // ".returning" name, while the mark reports stepFailed under ".step" with the SQLite code
  // attached. Callers that branch on the kind have to know both.
  EXPECT_EQ(increment.kind, DBWriteErrorKind::constraintFailed);
  EXPECT_EQ(increment.operation, "pipeline.fail.count.returning");
  EXPECT_EQ(increment.message, "refused");
  const DBWriteError mark = errorOf([&] {
    store().markPipelineFailureThrowing(5, Stage::title, "r", FailureKind::failed, "pipeline.fail.mark");
  });
  EXPECT_EQ(mark.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(mark.operation, "pipeline.fail.mark.step");
  EXPECT_EQ(mark.sqliteCode, SQLITE_CONSTRAINT);
  EXPECT_EQ(mark.message, "refused");
}

// ---- Terminal embedding failure ------------------------------------------------------------------

TEST_F(RetryBookkeeping, TerminalFailureGivesTheClaimedItemUpForGood) {
  // The arguments after the id describe the item as it was when the embedding began: content,
  // source, namespace and Set. The write happens only if all of them still hold and the item is
  // still in state 1, and the result tells whether it did.
  const bool written = db.onWriteQueue([&] {
    return store().persistTerminalEmbeddingFailureStrict(5, "body", 1, "n1", "S1", "text cannot be embedded");
  });
  EXPECT_TRUE(written);
  // Pending, stamped now, mark at embeddings, far-future time; the counter keeps its value.
  EXPECT_EQ(row(5), "3|253402300799.0|1|NULL|0|NULL|2|200.0|0|1|'text cannot be embedded'|0|" + nowText());
  // The chunks of the item go with the failure, so no partial embedding stays searchable, while
  // the single chunks of items 6 and 7 show that the delete is bound to one item.
  EXPECT_EQ(chunksOf(5), "0");
  EXPECT_EQ(chunksOf(6), "1");
  EXPECT_EQ(chunksOf(7), "1");
  // The state went from 1 to 0 without a row in the transitions table, so this write does not
  // count as a step through the pipeline.
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");

  // The marker survives the read back, so the pipeline sees the item as given up.
  for (const auto& info :
       {infoOnWriteQueue(5), db.onReadQueue([&] { return store().pipelineControlInfo(5); })}) {
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->embeddingRetryNotBefore, EmbeddingTerminalFailure::kRetryNotBeforeSeconds);
    // Terminal is recognised by the retry time, so the value has to survive storage as a REAL and
    // the way back without rounding. Both the raw seconds and the record's own answer are checked.
    EXPECT_TRUE(EmbeddingTerminalFailure::isTerminalRetry(info->retryNotBeforeSeconds(Stage::embeddings)));
    EXPECT_TRUE(info->isTerminalEmbeddingFailure());
    EXPECT_EQ(info->failureStage(), Stage::embeddings);
    EXPECT_EQ(info->failureReason(), "text cannot be embedded");
    // A 64-bit count of nanoseconds reaches only about 292 years from 1970, so a careless
    // conversion of this time would wrap around and could land in the past. Requiring more than
    // 200 years ahead of the clock catches that.
    EXPECT_GT(info->retryNotBefore(Stage::embeddings), clock.wallNow() + std::chrono::hours(24 * 365 * 200));
  }
  // An ordinary back-off time is no terminal mark.
  write([&] {
    store().setRetryNotBefore(7, Stage::embeddings, at(EmbeddingTerminalFailure::kRetryNotBeforeSeconds - 2));
  });
  EXPECT_FALSE(infoOnWriteQueue(7)->isTerminalEmbeddingFailure());
}

// No Set is a condition like any other, not a wildcard. Item 5 sits in a source with Set S1, so a
// claim without a Set is refused, while item 6 in a source without one is accepted.
TEST_F(RetryBookkeeping, TerminalFailureWithoutASetMatchesOnlySourcesWithoutOne) {
  EXPECT_FALSE(db.onWriteQueue(
      [&] { return store().persistTerminalEmbeddingFailureStrict(5, "body", 1, "n1", std::nullopt, "r"); }));
  EXPECT_EQ(row(5), kItem5);
  EXPECT_TRUE(db.onWriteQueue([&] {
    return store().persistTerminalEmbeddingFailureStrict(6, "help text", 2, "g", std::nullopt, "r");
  }));
  // State and failed stage are joined without a separator, so "00" means back at state 0 with the
  // failure at stage 0, embeddings.
  EXPECT_EQ(query("SELECT processing_state || failed_at_stage FROM items WHERE id = 6"), "00");
  EXPECT_EQ(chunksOf(6), "0");
}

TEST_F(RetryBookkeeping, TerminalFailureOfAnItemThatChangedWritesNothing) {
  // The defaults describe item 5 exactly as stored, so a case has to name just what it breaks:
  // either a change made to the database before the call or a different expectation passed to it.
  struct Case {
    std::string name;
    std::string change;  // applied before the call
    std::int64_t itemId = 5;
    std::string content = "body";
    std::int64_t sourceId = 1;
    std::string sourceNamespace = "n1";
    std::optional<std::string> setId = "S1";
  };
  // Each case breaks the claim in its own way. The text with a NUL is nine bytes long and starts
  // with "body", so a comparison that stops at the NUL would wrongly accept it. The other source
  // exists with the namespace and Set given, so that case fails on the item's link to its source
  // alone.
  const Case cases[] = {
      {"ContentChanged", "UPDATE items SET content = 'body v2' WHERE id = 5"},
      {"ContentDiffersAfterANul", "", 5, std::string("body\0tail", 9)},
      {"ContentNull", "UPDATE items SET content = NULL WHERE id = 5"},
      {"LeftTheInProgressState", "UPDATE items SET processing_state = 2 WHERE id = 5"},
      {"OtherSource", "", 5, "body", 3, "n3", "S2"},
      {"SourceRenamed", "UPDATE sources SET namespace = 'n1b' WHERE id = 1"},
      {"SourceMovedToAnotherSet", "UPDATE sources SET set_id = 'S2' WHERE id = 1"},
      {"SourceLostItsSet", "UPDATE sources SET set_id = NULL WHERE id = 1"},
      {"SetGivenForASourceWithoutOne", "", 6, "help text", 2, "g", "S1"},
      {"MissingItem", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.empty()) exec(c.change);
    const std::string before5 = row(5), before6 = row(6);
    const bool written = db.onWriteQueue([&] {
      // The optional view points into the case's own string, which lives as long as the table of
      // cases, so it stays valid during the call.
      return store().persistTerminalEmbeddingFailureStrict(
          c.itemId, c.content, c.sourceId, c.sourceNamespace,
          c.setId ? std::optional<std::string_view>(*c.setId) : std::nullopt, "r");
    });
    // A claim that no longer holds is a normal outcome and gives false instead of an exception:
    // someone changed the item meanwhile, and the newer content must not be marked as failed.
    EXPECT_FALSE(written);
    EXPECT_EQ(row(5), before5);
    EXPECT_EQ(row(6), before6);
    EXPECT_EQ(chunksOf(5), "2");
    EXPECT_EQ(chunksOf(6), "1");
    // The transaction was committed, not left open.
    EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));
    // Back to the fixture's rows for the next case.
    exec(
        "UPDATE items SET content = 'body', processing_state = 1 WHERE id = 5;"
        "UPDATE sources SET namespace = 'n1', set_id = 'S1' WHERE id = 1;");
  }
}

// Two triggers stop the work at different points. The first refuses the chunk delete; the second
// lets it pass but removes the item, so the mark that follows finds no row. Both must leave the
// item and its two chunks as they were.
TEST_F(RetryBookkeeping, TerminalFailureRollsBackWhenALaterStepFails) {
  exec(
      "CREATE TEMP TRIGGER refuse_chunk_delete BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END;");
  const DBWriteError chunks =
      errorOf([&] { store().persistTerminalEmbeddingFailureStrict(5, "body", 1, "n1", "S1", "r"); });
  EXPECT_EQ(chunks.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(chunks.operation, "pipeline.terminalEmbeddingFailure.deleteChunks.step");
  EXPECT_EQ(row(5), kItem5);
  EXPECT_EQ(chunksOf(5), "2");
  // The first trigger has to go before the second part, or it would abort the delete again and the
  // later step would never be reached.
  exec("DROP TRIGGER refuse_chunk_delete;");

  // The item vanishes between the claim and the mark.
  exec(
      "CREATE TEMP TRIGGER drop_item AFTER DELETE ON chunks BEGIN DELETE FROM items WHERE id = OLD.item_id; "
      "END;");
  const DBWriteError vanished =
      errorOf([&] { store().persistTerminalEmbeddingFailureStrict(5, "body", 1, "n1", "S1", "r"); });
  EXPECT_EQ(vanished.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(vanished.operation, "pipeline.terminalEmbeddingFailure.writeComposite");
  EXPECT_FALSE(vanished.sqliteCode.has_value());
  EXPECT_EQ(vanished.message, "terminal item disappeared during transaction");
  // The delete made by the trigger belongs to the same transaction, so the rollback brings back
  // the item as well as its chunks.
  EXPECT_EQ(row(5), kItem5);
  EXPECT_EQ(chunksOf(5), "2");
  // Autocommit is on only when no transaction is open. A rollback that was forgotten would make
  // the next write on this connection fail at its begin.
  EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));
}

// SQLite does not nest BEGIN, so the operation must be called outside any transaction. The error
// comes from its begin step, before the item or its chunks are touched.
TEST_F(RetryBookkeeping, TerminalFailureInsideAnOpenTransactionFailsAtItsBegin) {
  const DBWriteError error = errorOf([&] {
    db->withTransaction(TransactionMode::immediate, "outer", [&] {
      store().persistTerminalEmbeddingFailureStrict(5, "body", 1, "n1", "S1", "r");
    });
  });
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(error.operation, "pipeline.terminalEmbeddingFailure.begin");
  EXPECT_EQ(row(5), kItem5);
}

// ---- Stages left in progress ---------------------------------------------------------------------

TEST_F(RetryBookkeeping, ReleaseReturnsEveryInProgressItemToItsReadyState) {
  // The fixture's rows have to go first, since item 5 and item 6 are in state 1 and would add to
  // the number released.
  exec("DELETE FROM items;");
  std::string values;
  for (int state = 0; state <= 8; ++state) {
    for (int source = 1; source <= 3; ++source) {
      // The id joins state and source, so state 5 in source 2 gives 52. Sorting one source's items
      // by id therefore sorts them by their first state, which the comparison below relies on.
      const std::string id = std::to_string(state * 10 + source);
      values += std::string(values.empty() ? "" : ", ") + "(" + id + ", " + std::to_string(source) + ", 'i" +
                id + "', 'd', " + std::to_string(state) + ", 42.5, " + (source == 3 ? "1" : "0") + ")";
    }
  }
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, processing_state, "
      "processing_state_updated_at, "
      "deleted) VALUES " +
      values);

  // Four in-progress states in each of three sources, the deleted items of source 3 included.
  EXPECT_EQ(db.onWriteQueue([&] { return store().resetInProgressStates(); }), 12);
  // Nine items with first states 0 to 8: each odd state drops to the one before it, 1 to 0, 3 to
  // 2, 5 to 4 and 7 to 6, while even states stay. Source 2 is internal, so the release covers
  // internal sources too.
  EXPECT_EQ(query("SELECT group_concat(processing_state, '') FROM (SELECT processing_state FROM items WHERE "
                  "source_id = 2 ORDER BY id)"),
            "002244668");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE processing_state IN (1, 3, 5, 7)"), "0");
  // The state time stays at 42.5, so a release does not make an old item look recently changed to
  // anything that orders by that time.
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE processing_state_updated_at <> 42.5"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
  // A second run finds nothing left to release and returns 0, so repeating the call does no harm.
  EXPECT_EQ(db.onWriteQueue([&] { return store().resetInProgressStates(); }), 0);
}

// ---- Queues --------------------------------------------------------------------------------------

TEST(RetryBookkeepingDeathTest, EachOperationAssertsItsQueueUnderItsOwnName) {
  // The binary is started again for each expected death, because a forked child would hold only
  // the calling thread and none of the others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Reading the record is allowed on each database queue, so it is tried from a foreign thread and
  // the main thread. The writes accept the write queue alone, so for them even the read and
  // pipeline queues are wrong places. The message tells the two mistakes apart, "off-queue" or "on
  // main thread".
  testing_support::expectGuardDeaths({
      {CallSite::foreignThread, [](ProcessingStateStore& s) { s.pipelineControlInfo(1); },
       "DB off-queue access in pipelineControlInfo(itemId:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.pipelineControlInfo(1); },
       "DB access on main thread in pipelineControlInfo(itemId:)"},
      {CallSite::readQueue,
       [](ProcessingStateStore& s) { s.updateRetryState(1, Stage::tags, 0, std::nullopt); },
       "DB write off-queue access in updateRetryState(itemId:stage:count:notBefore:)"},
      {CallSite::readQueue,
       [](ProcessingStateStore& s) { s.incrementRetryCountThrowing(1, Stage::tags, "op"); },
       "DB write off-queue access in incrementRetryCountThrowing(itemId:stage:operation:)"},
      {CallSite::pipelineQueue,
       [](ProcessingStateStore& s) { s.clearRetryStateStrict(1, Stage::tags, "op"); },
       "DB write off-queue access in clearRetryStateStrict(itemId:stage:operation:)"},
      {CallSite::readQueue,
       [](ProcessingStateStore& s) { s.setRetryNotBefore(1, Stage::tags, std::nullopt); },
       "DB write off-queue access in setRetryNotBefore(itemId:stage:notBefore:)"},
      {CallSite::readQueue,
       [](ProcessingStateStore& s) { s.setRetryNotBeforeThrowing(1, Stage::tags, std::nullopt, "op"); },
       "DB write off-queue access in setRetryNotBeforeThrowing(itemId:stage:notBefore:operation:)"},
      {CallSite::readQueue,
       [](ProcessingStateStore& s) {
         s.markPipelineFailureThrowing(1, Stage::tags, "r", FailureKind::failed, "op");
       },
       "DB write off-queue access in markPipelineFailureThrowing(itemId:stage:reason:kind:operation:)"},
      {CallSite::pipelineQueue,
       [](ProcessingStateStore& s) {
         // The arguments match no prepared row and need not, since the guard has to stop the call
         // before any of them is used.
         s.persistTerminalEmbeddingFailureStrict(1, "c", 1, "n", std::nullopt, "r");
       },
       "DB write off-queue access in persistTerminalEmbeddingFailureStrict(itemId:expectedContent:"
       "expectedSourceId:expectedSourceNamespace:expectedSetId:reason:)"},
      {CallSite::readQueue, [](ProcessingStateStore& s) { s.clearPipelineFailure(1, Stage::tags); },
       "DB write off-queue access in clearPipelineFailure(itemId:stage:)"},
      {CallSite::readQueue, [](ProcessingStateStore& s) { s.markOCRFailure(1, "r", FailureKind::failed); },
       "DB write off-queue access in markOCRFailure(itemId:reason:kind:)"},
      {CallSite::readQueue, [](ProcessingStateStore& s) { s.clearOCRFailure(1); },
       "DB write off-queue access in clearOCRFailure(itemId:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.resetInProgressStates(); },
       "DB write access on main thread in resetInProgressStates()"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
