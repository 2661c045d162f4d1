// The status bar's counts and the bulk retries on a real database file: which items each count sees
// (Sets, internal, inactive and deleted sources and items), how failure marks fall into buckets,
// what a retry changes and leaves alone, silent failure, and the queues each may run on.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingCounts.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using State = PipelineProcessingState;
using Stage = PipelineStage;

// Source rows shared with other tests. As used here, source 1 is active in Set A, 2 belongs to Set
// B, 3 is inactive, 4 is the built-in help and 5 an inactive help source.
constexpr std::string_view kSources = testing_support::kProcessingSourcesSql;

// Compared with an item's whole content: the same text with a space in front does not count as OCR
// work.
constexpr std::string_view kOCRPlaceholder = "[Image - OCR pending]";

// The defaults describe a pending, unmarked, live item of source 1, so each test names just what
// differs. Designated initializers must follow the declaration order, so reordering these fields
// breaks the tests' add() calls.
struct ItemRow {
  std::int64_t id = 0;
  std::int64_t source = 1;
  // Raw state number: 0 is pending, 2, 4 and 6 follow a finished embedding, summary and title, and
  // 8 is complete. The odd numbers between them are stages in progress.
  int state = 0;
  // The raw ready state of the failed stage, so 4 means that the title failed, or -1 for OCR.
  std::optional<std::int64_t> mark;  // failed_at_stage
  // Kind 2 means no content; other values, and a mark without a kind, count as failed.
  std::optional<std::int64_t> kind;  // failure_kind
  int deleted = 0;
  std::string content = "Some text";
};

class ProcessingCounts : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  void SetUp() override {
    exec(std::string(kSources));
    // Makes Set A current. Tests that want all Sets call noCurrentSet() later on.
    db.defaults().setString("dataSets.currentSetId", "A");
  }

  // Every item gets retry counters 3 and next-attempt times 5000 on all four stages, a failure
  // reason when it has a mark, and the state time 123.
  void add(const ItemRow& row) {
    const bool done = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO items (id, source_id, item_id, display_name, title, content, deleted, "
          "processing_state, processing_state_updated_at, failed_at_stage, failure_kind, failure_reason, "
          "embedding_retry_count, embedding_retry_not_before, summary_retry_count, summary_retry_not_before, "
          "title_retry_count, title_retry_not_before, tags_retry_count, tags_retry_not_before) VALUES "
          "(?, ?, ?, 'name', 'title', ?, ?, ?, 123, ?, ?, ?, 3, 5000, 3, 5000, 3, 5000, 3, 5000)",
          [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, row.id);
            sqlite3_bind_int64(s, 2, row.source);
            db->bindText("item-" + std::to_string(row.id), s, 3);
            db->bindText(row.content, s, 4);
            sqlite3_bind_int(s, 5, row.deleted);
            sqlite3_bind_int(s, 6, row.state);
            // A parameter that is not bound stays NULL in SQLite, so skipping the calls leaves
            // mark and reason empty. The kind is bound separately, which lets a test store a kind
            // without a mark.
            if (row.mark) {
              sqlite3_bind_int64(s, 7, *row.mark);
              db->bindText("why", s, 9);
            }
            if (row.kind) sqlite3_bind_int64(s, 8, *row.kind);
          });
    });
    // A failed ASSERT returns from this helper but not from the test that called it, and it
    // requires a void function. The item id in the message tells which row was refused.
    ASSERT_TRUE(done) << "item " << row.id;
  }
  // One column of an item as text; "null" for NULL.
  std::string column(std::int64_t id, const std::string& name) {
    // A column name cannot be bound as a parameter, so it is joined into the statement. Times are
    // stored as reals, so 5000 comes back as "5000.0".
    return query("SELECT COALESCE(CAST(" + name +
                 " AS TEXT), 'null') FROM items WHERE id = " + std::to_string(id));
  }
  // The retry pair of a stage as "count/time".
  std::string pair(std::int64_t id, Stage stage) {
    // The column names come from the production lookup, so the pair read here is the one the store
    // uses for that stage.
    const RetryColumns columns = retryColumns(stage);
    return column(id, std::string(columns.count)) + "/" + column(id, std::string(columns.notBefore));
  }
  // Joins the three failure columns: "4/1/why" for a marked title, "null/null/null" once cleared.
  std::string mark(std::int64_t id) {
    return column(id, "failed_at_stage") + "/" + column(id, "failure_kind") + "/" +
           column(id, "failure_reason");
  }

  ProcessingStateStore& store() { return db->processing(); }
  // The helpers differ in the queue they use because the store checks it: state counts run here on
  // the read queue, the other two reads on the pipeline queue and the retries on the write queue.
  ProcessingStateCounts stateCounts() {
    return db.onReadQueue([&] { return store().processingStateCounts(); });
  }
  FailedItemCounts failedCounts() {
    return db.onPipelineQueue([&] { return store().failedItemCountsByStage(); });
  }
  OCRWorkloadMetrics ocrWorkload() {
    return db.onPipelineQueue([&] { return store().ocrWorkloadMetrics(); });
  }
  // Returns the number of items that the retry changed.
  std::int64_t retry(Stage stage) {
    return db.onWriteQueue([&] { return store().retryFailedItems(stage); });
  }
  std::int64_t retryOCR() {
    return db.onWriteQueue([&] { return store().retryOCRFailures(); });
  }
};

// The strictest filter of the three reads: deleted items, other Sets, inactive sources and the
// built-in help are all left out. Of nine items four remain: two pending, one at summary complete
// and one complete.
TEST_F(ProcessingCounts, StateCountsSeeLiveItemsOfActiveUserSourcesOfTheCurrentSet) {
  add({.id = 1, .state = 0});
  add({.id = 2, .state = 0});
  add({.id = 3, .state = 4});
  add({.id = 4, .state = 8});
  add({.id = 5, .state = 8, .deleted = 1});
  add({.id = 6, .source = 2, .state = 8});  // Set B
  add({.id = 7, .source = 3, .state = 8});  // inactive
  add({.id = 8, .source = 4, .state = 6});  // built-in help
  add({.id = 9, .source = 5, .state = 6});  // inactive help
  // States without items have no entry.
  EXPECT_EQ(stateCounts(),
            (ProcessingStateCounts{{State::pending, 2}, {State::summaryComplete, 1}, {State::complete, 1}}));

  // With no current Set, item 6 from Set B joins in and complete rises from 1 to 2. Deleted,
  // inactive and help items stay out.
  noCurrentSet();
  EXPECT_EQ(stateCounts(),
            (ProcessingStateCounts{{State::pending, 2}, {State::summaryComplete, 1}, {State::complete, 2}}));
}

TEST_F(ProcessingCounts, StateCountsAddAnOutOfRangeStateToPending) {
  // A table upgraded from an older schema has no CHECK on the state.
  add({.id = 1, .state = 0});
  add({.id = 2, .state = 0});
  add({.id = 3, .state = 2});
  // The table's CHECK would refuse 9 and -1, so it is switched off for these two updates and on
  // again right after.
  exec(
      "PRAGMA ignore_check_constraints = ON; UPDATE items SET processing_state = 9 WHERE id = 2;"
      "UPDATE items SET processing_state = -1 WHERE id = 3; PRAGMA ignore_check_constraints = OFF");
  // One real pending item plus the two with states 9 and -1 give 3. They have to be added to the
  // existing entry; replacing it would lose items.
  EXPECT_EQ(stateCounts(), (ProcessingStateCounts{{State::pending, 3}}));
}

TEST_F(ProcessingCounts, FailureMarksFallIntoTheirBuckets) {
  struct Case {
    ItemRow row;
    // Which bucket the item lands in: a stage's failed or noContent entry, an OCR total, or none.
    enum { failed, noContent, ocrFailed, ocrNoContent, none } bucket;
    // Set for the failed and noContent buckets alone; the switch below reads it in just those two
    // cases.
    std::optional<Stage> stage;
  };
  // The mark decides the stage and the kind the bucket, while the item's processing state plays no
  // part: mark 4 counts for the title at state 4 and at state 8. Marks 3 and 9 belong to no stage
  // and are left out.
  const Case cases[] = {
      {{.state = 0, .mark = 0, .kind = 1}, Case::failed, Stage::embeddings},
      {{.state = 8, .mark = 2, .kind = 2}, Case::noContent, Stage::summary},
      {{.state = 8, .mark = 4, .kind = 1}, Case::failed, Stage::title},
      // A row without a kind and one with kind 1 share the bucket and are added up.
      {{.state = 4, .mark = 4}, Case::failed, Stage::title},
      {{.state = 6, .mark = 6, .kind = 7}, Case::failed, Stage::tags},
      {{.state = 8, .mark = 6, .kind = 2}, Case::noContent, Stage::tags},
      {{.state = 8, .mark = 6, .kind = 2}, Case::noContent, Stage::tags},
      {{.state = 8, .mark = -1, .kind = 2}, Case::ocrNoContent, std::nullopt},
      {{.state = 0, .mark = -1, .kind = 1}, Case::ocrFailed, std::nullopt},
      {{.state = 0, .mark = -1}, Case::ocrFailed, std::nullopt},
      {{.state = 2, .mark = 3, .kind = 1}, Case::none, std::nullopt},  // not a ready state
      {{.state = 2, .mark = 9, .kind = 2}, Case::none, std::nullopt},
      {{.state = 2, .kind = 1}, Case::none, std::nullopt},  // a kind without a mark
      // Deleted items and the built-in help count; inactive sources and other Sets do not.
      {{.state = 2, .mark = 2, .kind = 1, .deleted = 1}, Case::failed, Stage::summary},
      {{.source = 4, .state = 4, .mark = 4, .kind = 1}, Case::failed, Stage::title},
      {{.source = 4, .state = 0, .mark = -1, .kind = 2}, Case::ocrNoContent, std::nullopt},
      {{.source = 3, .state = 4, .mark = 4, .kind = 1}, Case::none, std::nullopt},
      {{.source = 5, .state = 4, .mark = 4, .kind = 1}, Case::none, std::nullopt},
      {{.source = 2, .state = 4, .mark = 4, .kind = 1}, Case::none, std::nullopt},
  };
  // Filled from the table as the rows are added. Entries appear on their first increment, so a
  // stage without failures has no entry, and the comparison requires the same of the store.
  FailedItemCounts expected;
  std::int64_t id = 1;
  for (const Case& c : cases) {
    ItemRow row = c.row;
    // The cases carry no id of their own; running numbers from 1 keep the rows distinct.
    row.id = id++;
    add(row);
    switch (c.bucket) {
      case Case::failed:
        ++expected.failed[*c.stage];
        break;
      case Case::noContent:
        ++expected.noContent[*c.stage];
        break;
      case Case::ocrFailed:
        ++expected.ocrFailed;
        break;
      case Case::ocrNoContent:
        ++expected.ocrNoContent;
        break;
      case Case::none:
        break;
    }
  }
  EXPECT_EQ(failedCounts(), expected);
  // Three rows meet here: title marks with kind 1, without a kind, and of the help source.
  EXPECT_EQ(expected.failed.at(Stage::title), 3);  // the table really holds a shared bucket

  // Without a current Set every Set counts (inactive sources still do not).
  noCurrentSet();
  // The last case, a title mark in Set B, now counts as well and raises the title from 3 to 4.
  ++expected.failed[Stage::title];
  EXPECT_EQ(failedCounts(), expected);
}

// Equality with a default FailedItemCounts means no entries at all, not entries of zero.
TEST_F(ProcessingCounts, NoMarksGiveEmptyBucketsAndZeroTotals) {
  add({.id = 1, .state = 8});
  EXPECT_EQ(failedCounts(), FailedItemCounts{});
  EXPECT_EQ(stateCounts(), (ProcessingStateCounts{{State::complete, 1}}));
  EXPECT_EQ(ocrWorkload(), (OCRWorkloadMetrics{0, 0}));
}

// Waiting means state 0, being embedded means state 1. The content must be the placeholder, and
// the source must be active; Set and deletion do not matter.
TEST_F(ProcessingCounts, OCRWorkloadCountsPlaceholderItemsWaitingOrBeingEmbeddedOfEveryActiveSource) {
  const std::string placeholder(kOCRPlaceholder);
  add({.id = 1, .state = 0, .content = placeholder});
  add({.id = 2, .state = 0, .content = placeholder});
  add({.id = 3, .state = 1, .content = placeholder});
  add({.id = 4, .state = 2, .content = placeholder});        // neither waiting nor in progress
  add({.id = 5, .state = 0, .content = " " + placeholder});  // not the placeholder itself
  add({.id = 6, .state = 0});
  // Other Sets, the built-in help and deleted items count; inactive sources do not.
  add({.id = 7, .source = 2, .state = 0, .content = placeholder});
  add({.id = 8, .source = 4, .state = 1, .content = placeholder});
  add({.id = 9, .state = 0, .deleted = 1, .content = placeholder});
  add({.id = 10, .source = 3, .state = 0, .content = placeholder});
  add({.id = 11, .source = 5, .state = 1, .content = placeholder});
  // Items 1, 2, 7 and 9 are waiting, items 3 and 8 in progress.
  EXPECT_EQ(ocrWorkload(), (OCRWorkloadMetrics{4, 2}));
  // Both read queues must give the same answer.
  EXPECT_EQ(db.onReadQueue([&] { return store().ocrWorkloadMetrics(); }), (OCRWorkloadMetrics{4, 2}));
}

// One item seen by all three reads: the help source is filtered out of the state counts but not
// out of the failures or the OCR work.
TEST_F(ProcessingCounts, HelpItemCountsInFailuresAndOCRWorkButNotInStates) {
  add({.id = 1, .source = 4, .state = 0, .mark = -1, .kind = 1, .content = std::string(kOCRPlaceholder)});
  EXPECT_TRUE(stateCounts().empty());
  EXPECT_EQ(failedCounts().ocrFailed, 1);
  EXPECT_EQ(ocrWorkload(), (OCRWorkloadMetrics{1, 0}));
}

TEST_F(ProcessingCounts, RetryOfAStageResetsItsMarkedItemsAndOnlyItsOwnPair) {
  for (Stage stage : kPipelineStages) {
    SCOPED_TRACE(std::string(toString(stage)));
    // Transitions are cleared too, so the zero count at the end of the round speaks for this stage
    // alone.
    exec("DELETE FROM items; DELETE FROM pipeline_transitions");
    const std::int64_t ready = rawValue(readyState(stage));
    // A mark that differs from the one under test: 6 for the first three stages, and 0 for tags,
    // whose own mark is 6.
    const std::int64_t other = stage == Stage::tags ? 0 : 6;
    add({.id = 1, .state = 8, .mark = ready, .kind = 1});
    add({.id = 2, .state = 7, .mark = ready, .kind = 2});  // no content and in progress: retried too
    add({.id = 3, .state = 0, .mark = ready, .kind = 1, .deleted = 1});
    add({.id = 4, .source = 2, .state = 8, .mark = ready, .kind = 1});  // another Set
    add({.id = 5, .source = 4, .state = 8, .mark = ready, .kind = 1});  // built-in help
    add({.id = 6, .source = 3, .state = 8, .mark = ready, .kind = 1});  // inactive: left alone
    add({.id = 7, .state = 8, .mark = other, .kind = 1});               // another stage
    add({.id = 8, .state = 8, .mark = -1, .kind = 1});                  // OCR
    add({.id = 9, .state = 8});

    // Items 1 to 5. Deletion, Set, help source, failure kind and current state do not keep an item
    // from being retried; an inactive source or another mark does.
    EXPECT_EQ(retry(stage), 5);
    for (std::int64_t id : {1, 2, 3, 4, 5}) {
      SCOPED_TRACE(id);
      // The state is set to the stage's ready state from above and below alike: for the title,
      // item 1 goes from 8 to 4 and item 3 from 0 to 4.
      EXPECT_EQ(column(id, "processing_state"), std::to_string(ready));
      EXPECT_EQ(mark(id), "null/null/null");
      for (Stage each : kPipelineStages) {
        // Just the retried stage's counter and time are emptied. The later stages keep theirs,
        // unlike in a reset of a single item.
        EXPECT_EQ(pair(id, each), each == stage ? "0/null" : "3/5000.0") << toString(each);
      }
      // The state changes but its time does not: a bulk retry leaves the old 123 in place.
      EXPECT_EQ(column(id, "processing_state_updated_at"), "123.0");
    }
    EXPECT_EQ(mark(6), std::to_string(ready) + "/1/why");
    EXPECT_EQ(mark(7), std::to_string(other) + "/1/why");
    EXPECT_EQ(mark(8), "-1/1/why");
    for (std::int64_t id : {6, 7, 8, 9}) {
      EXPECT_EQ(column(id, "processing_state"), "8") << id;
      EXPECT_EQ(pair(id, stage), "3/5000.0") << id;
    }
    // A bulk retry writes no audit rows.
    EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
    // The first run removed the marks it selects by, so a repeat finds nothing.
    EXPECT_EQ(retry(stage), 0);  // nothing left to retry
  }
}

// Follows one retry through the store's own reads instead of raw columns: state, retry pairs,
// failure fields and counts must agree that the title is waiting again.
TEST_F(ProcessingCounts, TitleRetryOfACompleteItemGoesBackToSummaryComplete) {
  add({.id = 1, .state = 8, .mark = 4, .kind = 1});
  EXPECT_EQ(retry(Stage::title), 1);
  EXPECT_EQ(db.onReadQueue([&] { return store().getItemProcessingState(1); }), State::summaryComplete);
  const std::optional<PipelineControlInfo> info =
      db.onReadQueue([&] { return store().pipelineControlInfo(1); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->titleRetryCount, 0);
  EXPECT_FALSE(info->titleRetryNotBefore);
  // Pairs of the stages before and after the title keep their seeded values.
  EXPECT_EQ(info->summaryRetryCount, 3);
  EXPECT_EQ(info->tagsRetryNotBefore, 5000.0);
  EXPECT_FALSE(info->failedStage);
  EXPECT_FALSE(info->failureReasonInternal);
  EXPECT_EQ(failedCounts(), FailedItemCounts{});
}

// The failure is written by the store itself here, so the test ties together the mark that a
// terminal embedding failure leaves and the one that the retry looks for.
TEST_F(ProcessingCounts, EmbeddingsRetryClearsTheTerminalFailure) {
  add({.id = 1, .state = 1});
  const bool written = db.onWriteQueue([&] {
    // Starts from an item being embedded (state 1), and the text passed is the content the row was
    // seeded with.
    return store().persistTerminalEmbeddingFailureStrict(1, "Some text", 1, "folder:a", "A", "too long");
  });
  ASSERT_TRUE(written);
  // Checks the starting point; without it, the false expected after the retry would prove nothing.
  ASSERT_TRUE(db.onReadQueue([&] { return store().pipelineControlInfo(1); })->isTerminalEmbeddingFailure());

  EXPECT_EQ(retry(Stage::embeddings), 1);
  const std::optional<PipelineControlInfo> info =
      db.onReadQueue([&] { return store().pipelineControlInfo(1); });
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->isTerminalEmbeddingFailure());
  EXPECT_FALSE(info->embeddingRetryNotBefore);
  EXPECT_EQ(info->embeddingRetryCount, 0);
  EXPECT_EQ(column(1, "processing_state"), "0");
}

// OCR marks have a retry of their own. It sends the item back to state 0 whatever its state was
// and empties the embedding pair, since embedding is the step that follows.
TEST_F(ProcessingCounts, OCRRetryReturnsMarkedItemsToPendingAndClearsTheEmbeddingPair) {
  add({.id = 1, .state = 8, .mark = -1, .kind = 2});  // complete with an OCR no-content mark
  add({.id = 2, .state = 2, .mark = -1, .kind = 1});
  add({.id = 3, .source = 4, .state = 8, .mark = -1, .kind = 1, .deleted = 1});
  add({.id = 4, .source = 3, .state = 8, .mark = -1, .kind = 1});  // inactive: left alone
  add({.id = 5, .state = 8, .mark = 0, .kind = 1});                // a stage mark stays
  // Items 1 to 3: both kinds are taken, and the deleted help item too. Item 4 has an inactive
  // source, and item 5 a stage mark that retryOCRFailures() does not select.
  EXPECT_EQ(retryOCR(), 3);
  for (std::int64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(column(id, "processing_state"), "0");
    EXPECT_EQ(mark(id), "null/null/null");
    EXPECT_EQ(pair(id, Stage::embeddings), "0/null");
    EXPECT_EQ(pair(id, Stage::summary), "3/5000.0");
    EXPECT_EQ(column(id, "processing_state_updated_at"), "123.0");
  }
  EXPECT_EQ(column(4, "processing_state"), "8");
  EXPECT_EQ(mark(4), "-1/1/why");
  EXPECT_EQ(mark(5), "0/1/why");
  EXPECT_EQ(pair(5, Stage::embeddings), "3/5000.0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
  // Item 5 is the one failure left to count. Item 4 still has its mark, but its inactive source
  // keeps it out of the totals.
  EXPECT_EQ(failedCounts(), (FailedItemCounts{.failed = {{Stage::embeddings, 1}}}));
  EXPECT_EQ(retryOCR(), 0);
}

// SQLite refuses a BEGIN inside an open transaction, so the retry has to work when its caller has
// already started one.
TEST_F(ProcessingCounts, RetriesWorkInsideTheCallersTransaction) {
  add({.id = 1, .state = 8, .mark = 6, .kind = 1});
  const std::int64_t changed = db.onWriteQueue([&] {
    std::int64_t n = 0;
    db->withTransaction(TransactionMode::immediate, "test.retry",
                        [&] { n = store().retryFailedItems(Stage::tags); });
    return n;
  });
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(column(1, "processing_state"), "6");
}

TEST_F(ProcessingCounts, ReadsFallBackWithoutThePipelineConnection) {
  add({.id = 1, .state = 0, .mark = 0, .kind = 1, .content = std::string(kOCRPlaceholder)});
  // Takes away the connection for pipeline reads; the three reads must then still answer on the
  // pipeline queue from another one.
  db->closePipelineReadHandleForTesting();
  // Called directly because stateCounts() would use the read queue and so miss the case under
  // test.
  EXPECT_EQ(db.onPipelineQueue([&] { return store().processingStateCounts(); }),
            (ProcessingStateCounts{{State::pending, 1}}));
  EXPECT_EQ(failedCounts().failed, (std::map<Stage, std::int64_t>{{Stage::embeddings, 1}}));
  EXPECT_EQ(ocrWorkload(), (OCRWorkloadMetrics{1, 0}));
}

TEST_F(ProcessingCounts, AFailingStatementGivesTheEmptyAnswerSilently) {
  add({.id = 1, .state = 8, .mark = 4, .kind = 1, .content = std::string(kOCRPlaceholder)});
  // The counts and retries look at the source's state, so without this table their statements
  // fail, while items stays readable for the last check.
  exec("ALTER TABLE sources RENAME TO sources_gone");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A failure looks the same as having no items: empty maps, zero totals and zero retried. Callers
  // cannot tell the two apart, and nothing is printed to either stream.
  EXPECT_TRUE(stateCounts().empty());
  EXPECT_EQ(failedCounts(), FailedItemCounts{});
  EXPECT_EQ(ocrWorkload(), OCRWorkloadMetrics{});
  EXPECT_EQ(retry(Stage::title), 0);
  EXPECT_EQ(retryOCR(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The failed retries left the marked item at state 8 instead of moving it to 4 or 0.
  EXPECT_EQ(column(1, "processing_state"), "8");
}

TEST(ProcessingCountsDeathTest, EachCountAndRetryAssertsItsQueueUnderItsOwnName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The counts may run on the read or pipeline queue and die on the write queue, the main thread
  // or a foreign thread. The retries are writes and die on either read queue and on the main
  // thread.
  testing_support::expectGuardDeaths({
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.processingStateCounts(); },
       "DB read off-queue access in processingStateCounts()"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.processingStateCounts(); },
       "DB read access on main thread in processingStateCounts()"},
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.failedItemCountsByStage(); },
       "DB read off-queue access in failedItemCountsByStage()"},
      {CallSite::foreignThread, [](ProcessingStateStore& s) { s.ocrWorkloadMetrics(); },
       "DB read off-queue access in ocrWorkloadMetrics()"},
      {CallSite::readQueue, [](ProcessingStateStore& s) { s.retryFailedItems(PipelineStage::summary); },
       "DB write off-queue access in retryFailedItems(stage:)"},
      {CallSite::pipelineQueue, [](ProcessingStateStore& s) { s.retryOCRFailures(); },
       "DB write off-queue access in retryOCRFailures()"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.retryOCRFailures(); },
       "DB write access on main thread in retryOCRFailures()"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
