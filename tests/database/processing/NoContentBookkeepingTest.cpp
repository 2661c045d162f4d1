// No-content bookkeeping: the strict evidence read and the write that finishes an item without
// text, run the way the pipeline runs them, inside one strict mutation of the caller, on a real
// database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/NoContentDatabaseEvidence.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using ::testing::StartsWith;
using testing_support::CallSite;

using Stage = PipelineStage;
using State = PipelineProcessingState;

// An id beyond 32 bits: every id must travel as a 64-bit integer.
constexpr std::int64_t kWideId = 5'000'000'000;
// The half second is exact in a double and prints as 1700000000.5, so expected rows can be
// compared as plain text. It also differs from every time that seedItem stores, so a column the
// bookkeeping left alone would show up.
constexpr double kTimestamp = 1700000000.5;

// What the pipeline passes for one kind of empty item.
struct Finish {
  // "image" collides with the user's tag from seedItem and "no-text" is new to the item, so the
  // default list exercises both the name clash and the plain insert.
  std::vector<std::string> tags = {"image", "no-text"};
  std::optional<Stage> failureStage = Stage::embeddings;
  bool recordAsOCR = false;
  // Taken from the evidence when absent.
  std::optional<State> startingState;
};

// Fixture over a real database file. seedItem puts an item in a state where every output column
// holds an old value, finish runs the two store calls on the write queue, and rowOf, summariesOf,
// tagsOf and stepsOf turn the result into text that a test compares whole.
class NoContentBookkeeping : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  void SetUp() override {
    // seedItem files its items under source 3, so this row has to exist first.
    exec("INSERT INTO sources(id, type, namespace, is_active) VALUES (3, 'folder', 'n', 1)");
    // Every state change is recorded here, so a test can count the steps of the walk.
    exec(
        "CREATE TABLE steps(id INTEGER PRIMARY KEY, f INTEGER, t INTEGER, ts REAL);"
        "CREATE TRIGGER record_step AFTER UPDATE OF processing_state ON items BEGIN INSERT INTO steps(f, t, "
        "ts) VALUES (old.processing_state, new.processing_state, new.processing_state_updated_at); END");
  }

  // An item in the given state with retry pairs at every stage, a failure mark, an older summary in
  // English and one tag of each source, "image" being the user's.
  void seedItem(std::int64_t id, State state) {
    // The four retry pairs hold different numbers (3/11, 2/12, 1/13, 4/14), so a mix-up between
    // two stages is visible. The metadata keeps an escaped slash, a\/b, which the evidence has to
    // decode to a/b. Inserting the item does not fire record_step, which listens to updates, so
    // the steps table stays empty until the bookkeeping walks.
    const std::string item = std::to_string(id);
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, created_at, modified_at, "
        "word_count, metadata_json, processing_state, processing_state_updated_at, embedding_retry_count, "
        "embedding_retry_not_before, summary_retry_count, summary_retry_not_before, title_retry_count, "
        "title_retry_not_before, tags_retry_count, tags_retry_not_before, failed_at_stage, failure_kind, "
        "failure_reason, is_starred, starred_at) VALUES (" +
        item + ", 3, 'photo.png', 'photo.png', 'Photo', '', 1600000000.25, 1600000100.5, 0, " +
        "'{\"kind\":\"image\",\"path\":\"a\\/b\"}', " + std::to_string(rawValue(state)) +
        ", 100, 3, 11, 2, 12, 1, 13, 4, 14, 2, 1, 'old failure', 1, 1650000000)");
    // This row is in the language that finish passes, so the bookkeeping has to replace it instead
    // of inserting a first one. The BEFORE UPDATE trigger on item_summaries in the failure test
    // depends on that: without an old row it would never fire.
    exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence, updated_at) VALUES (" +
         item + ", 'en', 'old-hash', 'old summary', 0.9, 10)");
    // SQLite fires a delete trigger once per deleted row, so the failure test for the tag delete
    // needs at least one model tag here to remove.
    addTag(id, "image", "explicit");
    addTag(id, "stale", "llm");
  }

  ProcessingStateStore& store() { return db->processing(); }

  // The store asserts the write queue even for this read, hence the hop. The evidence is returned
  // by value and outlives it.
  std::optional<NoContentDatabaseEvidence> evidence(std::int64_t id) {
    return db.onWriteQueue([&] { return store().noContentEvidenceForMutationStrict(id); });
  }
  DBWriteError evidenceError(std::int64_t id) {
    return testing_support::writeErrorOf(db, [&] { store().noContentEvidenceForMutationStrict(id); });
  }

  // The pipeline's no-content finaliser: evidence and bookkeeping in one strict mutation.
  void finish(std::int64_t id, const Finish& f = {}) {
    db.onWriteQueue([&] {
      // One savepoint spans the read and the write, so an error thrown by either undoes whatever
      // the bookkeeping had already written, including the rows the trigger put into steps.
      db->withStrictMutationSavepoint("test.finalizeNoContent", [&] {
        const std::optional<NoContentDatabaseEvidence> found = store().noContentEvidenceForMutationStrict(id);
        // A failed ASSERT returns from this innermost lambda alone. That is enough to keep the
        // empty optional from being read below, but the test itself runs on.
        ASSERT_TRUE(found.has_value());
        // Without an override the walk starts at the state just read. A test that sets
        // startingState plays a caller whose knowledge of the item is stale or wrong.
        store().applyNoContentBookkeepingStrict(
            id, "en", "no-content-image", "An image without text.", "Image without text", f.tags,
            f.startingState.value_or(found->processingState), f.failureStage, f.recordAsOCR, "No text found",
            dateFromSecondsSince1970(kTimestamp));
      });
    });
  }
  DBWriteError finishError(std::int64_t id, const Finish& f = {}) {
    // The error has to travel out of the savepoint and the queue hop before it arrives here, so by
    // the time a test takes its second snapshot the rollback is over.
    try {
      finish(id, f);
    } catch (const DBWriteError& error) {
      return error;
    }
    // The test has failed at this point. The filler error lets the caller's comparisons run on
    // without a special case.
    ADD_FAILURE() << "no error thrown";
    return makeWriteError(DBWriteErrorKind::transactionFailed, "", std::nullopt, "");
  }

  // Everything the bookkeeping writes for an item.
  std::string rowOf(std::int64_t id) {
    // In SQL, joining NULL with || makes the whole string NULL, so every column that may be NULL
    // goes through quote(), which yields the word NULL and puts text in quotes. The retry counts,
    // the state and its time are joined bare and must therefore be set. A cleared pair reads
    // 0/NULL.
    return query(
        "SELECT quote(last_indexed) || '|' || quote(title_model) || '|' || quote(title_model_ts) || '|' || "
        "embedding_retry_count || '/' || quote(embedding_retry_not_before) || ' ' || summary_retry_count || "
        "'/' || quote(summary_retry_not_before) || ' ' || title_retry_count || '/' || "
        "quote(title_retry_not_before) || ' ' || tags_retry_count || '/' || quote(tags_retry_not_before) || "
        "'|' || quote(failed_at_stage) || '|' || quote(failure_kind) || '|' || quote(failure_reason) || '|' "
        "|| "
        "processing_state || '|' || processing_state_updated_at || '|' || quote(tags_llm_ts) FROM items "
        "WHERE id = " +
        std::to_string(id));
  }
  std::string summariesOf(std::int64_t id) { return testing_support::itemSummaryRows(db.file(), id); }
  std::string tagsOf(std::int64_t id) { return testing_support::itemTagLinks(db.file(), id); }
  std::string stepsOf() {
    // The inner query fixes the order of the steps before they are joined. group_concat over no
    // rows gives NULL, which becomes 'none', so a walk that never started still compares as text.
    return query(
        "SELECT COALESCE(group_concat(f || '>' || t, ' '), 'none') FROM (SELECT f, t FROM steps ORDER "
        "BY id)");
  }
  std::string snapshot(std::int64_t id) {
    // Covers the item row, its summaries and tags, the recorded steps and the search row, so equal
    // snapshots before and after a failure mean that none of these kept a partial write. The
    // search row is found by item id; the inner SELECT gives NULL when there is none.
    return rowOf(id) + "\n" + summariesOf(id) + "\n" + tagsOf(id) + "\n" + stepsOf() + "\n" +
           query("SELECT COALESCE((SELECT ai_title || '|' || tags FROM search_index WHERE rowid = " +
                 std::to_string(id) + "), 'no search row')");
  }
};

// ---- Evidence --------------------------------------------------------------------------------------

TEST_F(NoContentBookkeeping, EvidenceDecodesTheLiveItemWithoutStarOrDeletion) {
  // Cut to 32 bits, 5000000000 would become 705032704 and the lookup would find no item.
  seedItem(kWideId, State::embeddingInProgress);
  const std::optional<NoContentDatabaseEvidence> found = evidence(kWideId);
  ASSERT_TRUE(found.has_value());
  const Item& item = found->item;
  EXPECT_EQ(item.id, kWideId);
  EXPECT_EQ(item.sourceId, 3);
  EXPECT_EQ(item.itemId, "photo.png");
  EXPECT_EQ(item.displayName, "photo.png");
  EXPECT_EQ(item.title, "Photo");
  EXPECT_EQ(item.content, "");
  EXPECT_EQ(item.createdAt, dateFromSecondsSince1970(1600000000.25));
  EXPECT_EQ(item.modifiedAt, dateFromSecondsSince1970(1600000100.5));
  EXPECT_EQ(item.wordCount, 0);
  EXPECT_EQ(item.metadata, nlohmann::json({{"kind", "image"}, {"path", "a/b"}}));
  // The row is starred, but the strict decode reads neither star nor deletion.
  EXPECT_FALSE(item.isStarred);
  EXPECT_EQ(item.starredAt, std::nullopt);
  EXPECT_FALSE(item.isDeleted);
  EXPECT_EQ(found->processingState, State::embeddingInProgress);
  EXPECT_EQ(found->embeddingRetryCount, 3);
  EXPECT_FALSE(found->hasChunks);

  // One chunk that has no embedding yet is a chunk.
  addChunk(kWideId);
  EXPECT_TRUE(evidence(kWideId)->hasChunks);

  // NULL metadata is a valid row and decodes to no value. The next test but one shows the
  // contrast: a JSON array or broken text in the column is refused.
  exec("UPDATE items SET metadata_json = NULL WHERE id = " + std::to_string(kWideId));
  EXPECT_EQ(evidence(kWideId)->item.metadata, std::nullopt);
}

// Absence is an ordinary answer, not an error: an id that was never stored and a row that is still
// there but marked deleted both give an empty optional.
TEST_F(NoContentBookkeeping, EvidenceOfAMissingOrDeletedItemIsNothing) {
  seedItem(5, State::pending);
  EXPECT_EQ(evidence(404), std::nullopt);
  exec("UPDATE items SET deleted = 1, deleted_at = 5 WHERE id = 5");
  EXPECT_EQ(evidence(5), std::nullopt);
}

TEST_F(NoContentBookkeeping, EvidenceRefusesAnIncompleteOrMisshapenRow) {
  struct Case {
    std::string setup;
    std::string operation;
    std::string message;
  };
  const std::string item = " WHERE id = 5";
  // The operation tells the decode steps apart: missing columns, metadata of the wrong shape,
  // metadata that does not parse, and the state. A source id of 0 counts as missing even though a
  // source with that id exists. State 9 is one past complete (8) and gets in only while the check
  // constraints are ignored.
  const Case cases[] = {
      {"UPDATE items SET title = NULL" + item, "pipeline.noContentEvidence.item.decode",
       "Strict item row is incomplete"},
      {"UPDATE items SET content = NULL" + item, "pipeline.noContentEvidence.item.decode",
       "Strict item row is incomplete"},
      {"INSERT INTO sources(id, type, namespace, is_active) VALUES (0, 'folder', 'zero', 1);"
       "UPDATE items SET source_id = 0" +
           item,
       "pipeline.noContentEvidence.item.decode", "Strict item row is incomplete"},
      {"UPDATE items SET metadata_json = '[]'" + item, "pipeline.noContentEvidence.item.metadata.shape",
       "Expected a JSON object"},
      {"PRAGMA ignore_check_constraints = ON; UPDATE items SET processing_state = 9" + item +
           "; PRAGMA ignore_check_constraints = OFF",
       "pipeline.noContentEvidence.state", "unknown processing_state 9"},
      // The schema's indexes on metadata keys refuse such text; a file written without them may hold
      // it. Last, as the indexes stay dropped.
      {"DROP INDEX idx_items_metadata_filepath; DROP INDEX idx_items_metadata_url; DROP INDEX "
       "idx_items_metadata_original_url; DROP INDEX idx_items_metadata_message_id; UPDATE items SET "
       "metadata_json = 'not json'" +
           item,
       "pipeline.noContentEvidence.item.metadata.decode", "Malformed JSON payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    // Items go before source 0, since the item of an earlier case may still refer to it. Each case
    // then starts from a freshly seeded row that is valid except for its own setup.
    exec("DELETE FROM items; DELETE FROM sources WHERE id = 0");
    seedItem(5, State::pending);
    exec(c.setup);
    const DBWriteError error = evidenceError(5);
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
    EXPECT_EQ(error.operation, c.operation);
    // No SQLite call failed here: the row was read and its values were refused, so there is no
    // SQLite code to report.
    EXPECT_EQ(error.sqliteCode, std::nullopt);
    EXPECT_THAT(error.message, StartsWith(c.message));
  }
}

// ---- Bookkeeping -----------------------------------------------------------------------------------

TEST_F(NoContentBookkeeping, FinishesAPendingItemAsCompleteWithFixedOutputs) {
  seedItem(kWideId, State::pending);
  finish(kWideId);

  // Every retry pair cleared, the noContent mark at the embeddings stage, complete, and every time
  // the one given.
  EXPECT_EQ(rowOf(kWideId),
            "1700000000.5|'Image without text'|1700000000.5|0/NULL 0/NULL 0/NULL 0/NULL|0|2|'No text "
            "found'|8|1700000000.5|1700000000.5");
  // One row, not two: the old English summary is replaced in place, and its confidence of 0.9
  // becomes NULL.
  EXPECT_EQ(summariesOf(kWideId), "en|no-content-image|An image without text.|NULL|1700000000.5");
  // The model's tags are replaced at 0.8; the user's tag of the same name keeps its own source.
  EXPECT_EQ(tagsOf(kWideId), "image:explicit:NULL,no-text:llm:0.8");
  // Eight compare-and-set steps, all at the given time, and no audit row.
  EXPECT_EQ(stepsOf(), "0>1 1>2 2>3 3>4 4>5 5>6 6>7 7>8");
  EXPECT_EQ(query("SELECT COUNT(DISTINCT ts) || '|' || MIN(ts) FROM steps"), "1|1700000000.5");
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
  // The search row shows the finished item.
  EXPECT_EQ(query("SELECT ai_title || '|' || tags || '|' || summary FROM search_index WHERE rowid = " +
                  std::to_string(kWideId)),
            "Image without text|image no-text|An image without text.");
}

TEST_F(NoContentBookkeeping, TheMarkNamesTheStageTheOCRMarkOrNoStage) {
  struct Case {
    std::optional<Stage> failureStage;
    bool recordAsOCR;
    std::string failedAtStage;
  };
  // The OCR flag wins over the stage: embeddings with the flag gives -1, just as no stage with the
  // flag does. Without the flag the stage's own number is stored (0 or 2), or NULL when there is
  // none. The failure kind 2 and the complete state do not depend on either.
  const Case cases[] = {
      {Stage::embeddings, false, "0"}, {Stage::summary, false, "2"},  {Stage::embeddings, true, "-1"},
      {std::nullopt, true, "-1"},      {std::nullopt, false, "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failedAtStage);
    exec("DELETE FROM items");
    seedItem(5, State::pending);
    finish(5, Finish{{"image"}, c.failureStage, c.recordAsOCR, std::nullopt});
    EXPECT_EQ(
        query("SELECT quote(failed_at_stage) || '|' || failure_kind || '|' || processing_state FROM items "
              "WHERE id = 5"),
        c.failedAtStage + "|2|8");
  }
}

TEST_F(NoContentBookkeeping, TheWalkStartsWhereTheItemStands) {
  struct Case {
    State from;
    std::string steps;
  };
  // The evidence supplies the start, so steps already behind the item are not repeated: from state
  // 1 the walk has seven steps, from state 2 six.
  const Case cases[] = {
      {State::embeddingInProgress, "1>2 2>3 3>4 4>5 5>6 6>7 7>8"},
      {State::embeddingsComplete, "2>3 3>4 4>5 5>6 6>7 7>8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.from));
    exec("DELETE FROM items; DELETE FROM steps");
    seedItem(5, c.from);
    finish(5);
    EXPECT_EQ(stepsOf(), c.steps);
  }
}

TEST_F(NoContentBookkeeping, AnEmptyTagListRemovesTheModelsTagsAndStillStampsTheTime) {
  seedItem(5, State::pending);
  // With nothing to insert, the seeded "stale" tag must still go and the user's "image" must stay.
  finish(5, Finish{{}, Stage::embeddings, false, std::nullopt});
  EXPECT_EQ(tagsOf(5), "image:explicit:NULL");
  EXPECT_EQ(query("SELECT tags_llm_ts FROM items WHERE id = 5"), "1700000000.5");
}

TEST_F(NoContentBookkeeping, AnItemThatMovedOnFailsAndTheCallerRollsEverythingBack) {
  struct Case {
    State stored;
    std::optional<State> startingState;
    DBWriteErrorKind kind;
    std::string operation;
    std::string message;
  };
  // In the first two cases the evidence itself reports a state that the metadata write does not
  // accept, so the walk is never reached. In the third, the stored state 1 passes that write, but
  // the first step expects 0 and matches no row. The fourth start is rejected for its value, hence
  // invalidInput instead of noRowReturned.
  const Case cases[] = {
      {State::summaryInProgress, std::nullopt, DBWriteErrorKind::noRowReturned,
       "pipeline.finalizeNoContent.metadata", "item changed processing state before no-content completion"},
      {State::complete, std::nullopt, DBWriteErrorKind::noRowReturned, "pipeline.finalizeNoContent.metadata",
       "item changed processing state before no-content completion"},
      // The evidence said pending, but a worker has claimed the embeddings since.
      {State::embeddingInProgress, State::pending, DBWriteErrorKind::noRowReturned,
       "pipeline.finalizeNoContent.stateTransition", "processing state changed during no-content completion"},
      // A start at complete would walk nowhere and leave the item unfinished.
      {State::pending, State::complete, DBWriteErrorKind::invalidInput,
       "pipeline.finalizeNoContent.stateTransition", "invalid no-content start state 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + std::string(toString(c.stored)));
    exec("DELETE FROM items; DELETE FROM steps");
    seedItem(5, c.stored);
    const std::string before = snapshot(5);
    const DBWriteError error = finishError(5, Finish{{"image"}, Stage::embeddings, false, c.startingState});
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.sqliteCode, std::nullopt);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(snapshot(5), before);
  }
}

TEST_F(NoContentBookkeeping, AFailingStatementNamesItsStepAndLeavesTheItemAsItWas) {
  struct Case {
    std::string trigger;
    std::string operation;
  };
  // An UPDATE OF trigger fires only for a statement that sets the named column, so each case stops
  // one chosen statement of the bookkeeping, and the error's operation must name that statement.
  const Case cases[] = {
      {"BEFORE UPDATE OF last_indexed ON items", "pipeline.finalizeNoContent.lastIndexed.step"},
      {"BEFORE UPDATE ON item_summaries", "pipeline.finalizeNoContent.summary.step"},
      {"BEFORE UPDATE OF title_model ON items", "pipeline.finalizeNoContent.title.step"},
      {"BEFORE DELETE ON item_tags", "pipeline.finalizeNoContent.tags.delete.step"},
      {"BEFORE UPDATE OF failure_kind ON items", "pipeline.finalizeNoContent.metadata.step"},
      {"BEFORE UPDATE OF processing_state ON items", "pipeline.finalizeNoContent.stateTransition.step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    exec("DELETE FROM items; DELETE FROM steps");
    seedItem(5, State::pending);
    // Created after seeding, so that it can refuse the bookkeeping alone. RAISE(ABORT) undoes just
    // the statement that hit it; what earlier statements wrote is undone by the caller's
    // savepoint, which is what the snapshot comparison checks.
    exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    const std::string before = snapshot(5);
    const DBWriteError error = finishError(5);
    // The next round creates a trigger of the same name and would fail if this one were still
    // there.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.message, "refused by test");
    EXPECT_EQ(snapshot(5), before);
  }
}

// ---- Queues ----------------------------------------------------------------------------------------

TEST(NoContentBookkeepingDeathTest, BothOperationsAssertTheWriteQueueUnderTheirNames) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which would carry over just the calling thread and none of the queue threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::expectGuardDeaths({
      {CallSite::readQueue, [](ProcessingStateStore& s) { s.noContentEvidenceForMutationStrict(1); },
       "DB write off-queue access in noContentEvidenceForMutationStrict(itemId:)"},
      {CallSite::mainThread,
       [](ProcessingStateStore& s) {
         // The argument values do not matter: the call has to die at its queue check before it
         // uses them.
         s.applyNoContentBookkeepingStrict(1, "en", "h", "s", "t", {}, State::pending, std::nullopt, false,
                                           "r", DbDate{});
       },
       "DB write access on main thread in "
       "applyNoContentBookkeepingStrict(itemId:languageCode:inputsHash:summary:title:tags:startingState:"
       "failureStage:recordAsOCR:failureReason:timestamp:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
