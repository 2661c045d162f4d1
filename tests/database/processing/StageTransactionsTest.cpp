// The pipeline's stage transactions run behind the run-token gate on a real database file whose
// clock stands still: each lands whole or not at all, moves the state only by compare-and-set and
// writes nothing when the gate refuses it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/LanguageSettings.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"
#include "database/processing/StageTransactionGate.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using ::testing::StartsWith;
using Stage = PipelineStage;
using State = PipelineProcessingState;
using StageRelease = std::pair<bool, std::optional<PipelineProcessingState>>;

// Where the manual clock stands: 2025-01-01 00:00:00 UTC.
constexpr double kNowSeconds = 1735689600.0;
// An id beyond 32 bits: every id travels as a 64-bit integer.
constexpr std::int64_t kItem = 5'000'000'000;
// The built-in help's item, of internal source 2. It is seeded at embeddingsComplete because the
// completion from stored outputs starts there.
constexpr std::int64_t kHelpItem = 20;
// Belongs to source 3, so asking the gate for this item under the token of source 1 must be
// refused even though that token is current.
constexpr std::int64_t kOtherSourceItem = 30;

// Every column the transactions may touch, and the rows hanging off the item.
constexpr std::string_view kSnapshotColumns =
    "quote(processing_state) || '|' || quote(processing_state_updated_at) || '|' || "
    "quote(embedding_retry_count) || '|' || quote(embedding_retry_not_before) || '|' || "
    "quote(summary_retry_count) || '|' || quote(summary_retry_not_before) || '|' || "
    "quote(title_retry_count) || '|' || quote(title_retry_not_before) || '|' || "
    "quote(tags_retry_count) || '|' || quote(tags_retry_not_before) || '|' || quote(failed_at_stage) || '|' "
    "|| "
    "quote(failure_kind) || '|' || quote(failure_reason) || '|' || quote(content) || '|' || "
    "quote(word_count) || '|' || quote(content_hash) || '|' || quote(metadata_json) || '|' || "
    "quote(last_indexed) || '|' || quote(title_model) || '|' || quote(title_model_ts) || '|' || "
    "quote(tags_llm_ts)";

// Source 1 is a folder of Set S1, source 2 the built-in help (internal, no Set), source 3 another
// folder of S1. The pipeline token is the folder's.
class StageTransactions : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  // The source rows go in first, then their items, then the registry identities. Each identity
  // repeats the type, namespace and Set of its row, because the gate refuses a token whose source
  // row has another namespace.
  void SetUp() override {
    exec(
        "INSERT INTO sets(id, name) VALUES('S1', 'One');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
        "  (1, 'folder', 'ns-folder', 'S1', 1, 0), (2, 'helpdocs', 'ns-help', NULL, 1, 1),"
        "  (3, 'folder', 'ns-other', 'S1', 1, 0);");
    // Most tests put this item into the state they need with setState. The seeded pending only
    // matters where a test leaves it alone.
    seedItem(kItem, 1, State::pending);
    seedItem(kHelpItem, 2, State::embeddingsComplete);
    seedItem(kOtherSourceItem, 3, State::pending);
    // Registering an identity yields the source's tokens; the tests run under the pipeline one. A
    // later registration with other details ends this generation, so whoever does that has to
    // fetch the token anew.
    token = registry
                .registerIdentity(SourceIdentity(1, "ns-folder", SourceLifecycleOwnership::set("S1"),
                                                 "folder", true, false))
                ->pipeline;
    // A token speaks for one source, so the help item needs its own, with global internal
    // ownership in place of a Set.
    helpToken = registry
                    .registerIdentity(SourceIdentity(2, "ns-help", SourceLifecycleOwnership::globalInternal(),
                                                     "helpdocs", true, true))
                    ->pipeline;
  }

  // Text, a chunk, a summary in English, a model title with its time and model tags stamped at 60,
  // modified at 50; retry pair n|10+n per stage.
  void seedItem(std::int64_t id, std::int64_t source, State state) {
    const std::string item = std::to_string(id);
    // The pairs differ by stage so that a test can tell which one was touched: "4|14.0" for tags
    // after a title completion means the tags pair was left alone. The model times of 60 lie after
    // modified_at 50, which makes the tags count as current; raising modified_at to 61 is enough
    // to make them outdated.
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, word_count, modified_at, "
        "processing_state, processing_state_updated_at, title_model, title_model_ts, tags_llm_ts, "
        "embedding_retry_count, embedding_retry_not_before, summary_retry_count, summary_retry_not_before, "
        "title_retry_count, title_retry_not_before, tags_retry_count, tags_retry_not_before) VALUES (" +
        item + ", " + std::to_string(source) + ", 'item-" + item +
        "', 'name', 'Plain', 'body text', 2, 50, " + std::to_string(rawValue(state)) +
        ", 100, 'Model Title', 60, 60, 1, 11, 2, 12, 3, 13, 4, 14)");
    addChunk(id);
    addSummary(id, "en", "a summary");
    // One model tag and one explicit tag: once the 'llm' row is deleted the item still has a tag,
    // which shows that explicit tags do not make the tags stage reusable.
    addTag(id, "topic", "llm");
    addTag(id, "mine", "explicit");
  }
  // Writes the column directly, without compare-and-set, without a new processing_state_updated_at
  // and without a row in pipeline_transitions. The audit checks rely on this: preparing a state
  // adds no entry of its own.
  void setState(std::int64_t id, State state) {
    exec("UPDATE items SET processing_state = " + std::to_string(rawValue(state)) +
         " WHERE id = " + std::to_string(id));
  }
  // Fills the three failure columns together. The stage is the raw number kept in failed_at_stage;
  // in these tests 4 marks the title and 0 the embeddings.
  void markFailure(std::int64_t id, int stage) {
    exec("UPDATE items SET failed_at_stage = " + std::to_string(stage) +
         ", failure_kind = 1, failure_reason = 'broke' WHERE id = " + std::to_string(id));
  }
  // A trigger that makes every update of the column fail, to break one step of a transaction.
  void failUpdatesOf(const std::string& column) {
    // The trigger fires as soon as an UPDATE names the column, even if the value would stay the
    // same. RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the
    // undoing of earlier steps must come from the code under test. The trigger has a fixed name,
    // so it must be dropped before the next one is created.
    exec("CREATE TRIGGER fail_step BEFORE UPDATE OF " + column +
         " ON items BEGIN SELECT RAISE(ABORT, 'step refused'); END");
  }

  // Folds the item into one string, so that "nothing written" is a plain comparison. quote() turns
  // NULL into the text NULL; without it a single NULL column would make the whole concatenation
  // NULL and hide every other column. Chunks, summaries, tags and transitions enter as row counts,
  // so swapping one row for another does not show here.
  std::string snapshot(std::int64_t id) {
    const std::string item = std::to_string(id);
    return query("SELECT " + std::string(kSnapshotColumns) + " FROM items WHERE id = " + item) + "#" +
           query("SELECT COUNT(*) FROM chunks WHERE item_id = " + item) + "#" +
           query("SELECT COUNT(*) FROM item_summaries WHERE item_id = " + item) + "#" +
           query("SELECT COUNT(*) FROM item_tags WHERE item_id = " + item) + "#" +
           query("SELECT COUNT(*) FROM pipeline_transitions WHERE item_id = " + item);
  }
  // The expression goes into the SQL as it stands, so a test can join several columns into one
  // string and compare them at once.
  std::string column(std::int64_t id, const std::string& expression) {
    return query("SELECT " + expression + " FROM items WHERE id = " + std::to_string(id));
  }
  std::string state(std::int64_t id) { return column(id, "processing_state"); }
  // A time column as seconds after the clock's now, one decimal, or NULL.
  std::string secondsAfterNow(std::int64_t id, const std::string& timeColumn) {
    // NULL is handled apart because printf('%.1f', NULL) yields 0.0, which would make a cleared
    // time look like one stamped right now. Rounding to one decimal hides floating-point noise: a
    // time of 1735689601.5 reads "1.5".
    return column(id, "CASE WHEN " + timeColumn + " IS NULL THEN 'NULL' ELSE printf('%.1f', " + timeColumn +
                          " - " + std::to_string(kNowSeconds) + ") END");
  }
  std::string retryPair(std::int64_t id, Stage stage) {
    // The columns of the embeddings stage begin with the singular "embedding"; for the other
    // stages the storage name is the prefix.
    const std::string prefix = stage == Stage::embeddings ? "embedding" : std::string(storageName(stage));
    return column(id, "quote(" + prefix + "_retry_count) || '|' || quote(" + prefix + "_retry_not_before)");
  }
  std::string audit(std::int64_t id) {
    // Entries read like "8>2 pipeline_guard: reason". group_concat promises no order, so tests
    // compare an audit holding at most one transition and clear the table first where earlier
    // rounds have added some. Without rows the aggregate is NULL, for which the tests expect an
    // empty string.
    return query(
        "SELECT group_concat(from_state || '>' || to_state || ' ' || actor || ': ' || reason, ';') "
        "FROM pipeline_transitions WHERE item_id = " +
        std::to_string(id));
  }

  // The body run on the write queue behind the gate under the given token.
  template <class F>
  auto gated(const SourceRunToken& under, std::int64_t item, std::string_view operation, F&& body) {
    // Gate and body run in the same job on the write queue. The caller then reads isStale() when
    // the gate refused, or value() with whatever the body returned. The gate checks the item
    // passed here, while the body names its own item, so the two ids must agree unless a test
    // wants them apart.
    return db.onWriteQueue([&] {
      return performStageMutation(db.db(), under, registry, item, operation,
                                  [&] { return body(db->processing()); });
    });
  }
  template <class F>
  auto gated(std::int64_t item, std::string_view operation, F&& body) {
    // Reads the fixture's token at the time of the call, so a token replaced in the middle of a
    // test takes effect from the next call on.
    return gated(token, item, operation, std::forward<F>(body));
  }
  DBWriteError gatedError(std::int64_t item, std::string_view operation,
                          const std::function<void(ProcessingStateStore&)>& body) {
    // For bodies that are expected to throw: the write error is handed back and the gate's result
    // is dropped.
    return testing_support::writeErrorOf(db, [&] {
      performStageMutation(db.db(), token, registry, item, operation, [&] { body(db->processing()); });
    });
  }

  // Shares the manual clock of the base class, which is constructed before this member and so is
  // ready to be passed in.
  SourceLifecycleRegistry registry{clock};
  // Not fixed after SetUp: the refusal by an ended generation registers the source again and
  // stores the new token here.
  SourceRunToken token;
  SourceRunToken helpToken;
};

// One transaction as the pipeline runs it, with the state the item holds before.
struct Transaction {
  // The operation name handed to the gate; it also labels the failing round in the test output.
  std::string operation;
  // Must be a state from which the body really changes something. From a wrong state the
  // compare-and-set fails quietly, and the check that the snapshot changed would fail.
  State before;
  // Returns nothing, so a bool or count from the store is dropped; the tests of the single
  // transactions look at those values.
  std::function<void(ProcessingStateStore&)> body;
};

// The table behind the gate test. Nothing ties it to the store's methods, so a new transaction is
// covered once it gets an entry here with a fitting state.
std::vector<Transaction> everyTransaction() {
  // Captured by value in the entries below, because they outlive this local variable once the
  // vector is returned.
  const nlohmann::json metadata = {{"extracted", true}};
  return {
      {"pipeline.stage-start", State::titleComplete,
       [](ProcessingStateStore& s) {
         // titleComplete (6) is the ready state of the tags stage, so this claim has a move to
         // make.
         s.claimStageThrowing(kItem, Stage::tags, writeunit::kPipelineStageStart);
       }},
      {"pipeline.reusable-start", State::titleComplete,
       [](ProcessingStateStore& s) {
         s.claimStageThrowing(kItem, Stage::tags, writeunit::kPipelineReusableStart);
       }},
      {"pipeline.stage-complete", State::titleInProgress,
       [](ProcessingStateStore& s) {
         s.completeStageThrowing(kItem, Stage::title, writeunit::kPipelineStageComplete);
       }},
      {"pipeline.reusable-advance", State::titleInProgress,
       [](ProcessingStateStore& s) {
         s.completeStageThrowing(kItem, Stage::title, writeunit::kPipelineReusableAdvance);
       }},
      {"pipeline.reusable-complete", State::embeddingsComplete,
       [](ProcessingStateStore& s) { s.completeAIStagesFromStoredOutputsThrowing(kItem); }},
      {"pipeline.cancelled-reset", State::summaryInProgress,
       [](ProcessingStateStore& s) { s.releaseCancelledStageThrowing(kItem, Stage::summary); }},
      {"pipeline.infrastructure-reset", State::summaryInProgress,
       [](ProcessingStateStore& s) { s.releaseBlockedStageThrowing(kItem, Stage::summary); }},
      {"pipeline.content-changed-reset", State::titleInProgress,
       [](ProcessingStateStore& s) { s.resetAfterContentChangeThrowing(kItem, Stage::title); }},
      {"pipeline.embeddings-blocked", State::pending,
       [](ProcessingStateStore& s) { s.deferEmbeddingsThrowing(kItem, std::chrono::seconds(30)); }},
      {"pipeline.terminal-embedding", State::embeddingInProgress,
       [](ProcessingStateStore& s) {
         // The text, the namespace and the Set are those of the seeded item and its source.
         s.persistTerminalEmbeddingFailureStrict(kItem, "body text", 1, "ns-folder", "S1", "never");
       }},
      {"pipeline.embeddings-empty", State::embeddingInProgress,
       [](ProcessingStateStore& s) { s.storeEmptyEmbeddingsThrowing(kItem); }},
      {"pipeline.embeddings-reset", State::embeddingInProgress,
       [](ProcessingStateStore& s) { s.deleteChunksBeforeReembeddingThrowing(kItem); }},
      {"pipeline.embeddings-last-indexed", State::embeddingInProgress,
       [](ProcessingStateStore& s) { s.stampEmbeddingsLastIndexedThrowing(kItem); }},
      {"pipeline.ocr-retry", State::pending,
       [](ProcessingStateStore& s) {
         s.recordEmbeddableContentRetryThrowing(kItem, writeunit::kPipelineOcrRetry);
       }},
      {"pipeline.html-extraction", State::pending,
       [metadata](ProcessingStateStore& s) {
         s.storeExtractedHTMLContentThrowing(kItem, "article", 1, metadata);
       }},
      {"pipeline.html-empty", State::pending,
       [metadata](ProcessingStateStore& s) { s.storeEmptyHTMLExtractionThrowing(kItem, metadata); }},
      {"pipeline.self-heal-mail-content", State::embeddingsComplete,
       [](ProcessingStateStore& s) { s.storeSelfHealedMailContentThrowing(kItem, "mail text", 2); }},
      {"pipeline.self-heal-mail-empty", State::embeddingsComplete,
       [](ProcessingStateStore& s) { s.storeSelfHealedMailEmptyThrowing(kItem); }},
      {"pipeline.self-heal-embeddings-reset", State::embeddingsComplete,
       [](ProcessingStateStore& s) { s.selfHealEmbeddingsWithoutChunksThrowing(kItem); }},
      {"pipeline.self-heal-title-timestamp", State::complete,
       [](ProcessingStateStore& s) { s.selfHealModelTitleTimestampThrowing(kItem, DbDate{}); }},
      {"pipeline.self-heal-tags-timestamp", State::complete,
       [](ProcessingStateStore& s) { s.selfHealLLMTagsTimestampThrowing(kItem, DbDate{}); }},
      {"pipeline.self-heal-invariant-reset", State::complete,
       [](ProcessingStateStore& s) { s.selfHealPipelineInvariantThrowing(kItem, false, true, false); }},
  };
}

// Runs every transaction on one item through each refusal first and lets it through last. The
// final applied run proves that the body had something to write, so the unchanged snapshots before
// it are due to the gate and not to an idle body.
TEST_F(StageTransactions, EveryTransactionWritesUnderACurrentTokenAndNothingWhenTheGateRefuses) {
  // The undo must leave the source row and the fixture's token valid again, or the next refusal
  // and the final applied run would meet a gate that is closed for another reason.
  struct Refusal {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  const std::vector<Refusal> refusals = {
      {"deactivated source row", [&] { exec("UPDATE sources SET is_active = 0 WHERE id = 1"); },
       [&] { exec("UPDATE sources SET is_active = 1 WHERE id = 1"); }},
      {"source row of another namespace",
       [&] { exec("UPDATE sources SET namespace = 'moved' WHERE id = 1"); },
       [&] { exec("UPDATE sources SET namespace = 'ns-folder' WHERE id = 1"); }},
      {"token of an ended generation",
       [&] {
         // Registering source 1 with the type "mail" changes its identity and ends the generation
         // of the token held by the fixture. The new token is deliberately not stored, so the next
         // gated call still uses the old one.
         registry.registerIdentity(
             SourceIdentity(1, "ns-folder", SourceLifecycleOwnership::set("S1"), "mail", true, false));
       },
       [&] {
         // Returns to the folder identity and keeps the token that comes with it, which all later
         // calls in the loop run under.
         token = registry
                     .registerIdentity(SourceIdentity(1, "ns-folder", SourceLifecycleOwnership::set("S1"),
                                                      "folder", true, false))
                     ->pipeline;
       }},
  };
  // The item is not seeded again between rounds and carries the effects of earlier transactions
  // along. State, chunk and clock are therefore prepared anew each time.
  for (const Transaction& transaction : everyTransaction()) {
    SCOPED_TRACE(transaction.operation);
    setState(kItem, transaction.before);
    // Something for every transaction to change: a chunk to delete, a later time to stamp.
    exec("INSERT OR IGNORE INTO chunks (item_id, chunk_index, content) VALUES (" + std::to_string(kItem) +
         ", 0, 'c')");
    // Two transactions stamp last_indexed: the empty embeddings and, two entries later, the plain
    // stamp. On a clock that stood still the second would write the same time and its snapshot
    // would not change.
    clock.advance(std::chrono::seconds(1));
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(refusal.name);
      refusal.arrange();
      // Taken after the refusal is arranged. The arrangement touches the source row or the
      // registry and none of the item's columns.
      const std::string before = snapshot(kItem);
      EXPECT_TRUE(gated(kItem, transaction.operation, [&](ProcessingStateStore& s) {
                    transaction.body(s);
                  }).isStale());
      EXPECT_EQ(snapshot(kItem), before);
      refusal.undo();
    }
    // An item of another source, under a current token.
    const std::string otherBefore = snapshot(kOtherSourceItem);
    // The token of source 1 is current and its row is valid; what the gate objects to is that this
    // item belongs to source 3.
    EXPECT_TRUE(gated(kOtherSourceItem, transaction.operation, [&](ProcessingStateStore& s) {
                  transaction.body(s);
                }).isStale());
    EXPECT_EQ(snapshot(kOtherSourceItem), otherBefore);

    const std::string before = snapshot(kItem);
    EXPECT_TRUE(gated(kItem, transaction.operation, [&](ProcessingStateStore& s) {
                  transaction.body(s);
                }).isApplied());
    // An unchanged snapshot here means that the state or the data prepared above no longer suits
    // the transaction.
    EXPECT_NE(snapshot(kItem), before);
  }
}

// A fresh start and a reusable start share the same claim and differ in the operation name, so
// both must obey the same compare-and-set.
TEST_F(StageTransactions, ClaimMovesOnlyFromTheReadyState) {
  for (std::string_view operation : {writeunit::kPipelineStageStart, writeunit::kPipelineReusableStart}) {
    SCOPED_TRACE(std::string(operation));
    setState(kItem, State::summaryComplete);
    // A claim must leave the retry pair alone, so that the count of earlier attempts is still
    // there if this one fails too.
    const std::string retryBefore = retryPair(kItem, Stage::title);
    auto claim = [&] {
      return gated(kItem, operation, [&](ProcessingStateStore& s) {
        return s.claimStageThrowing(kItem, Stage::title, operation);
      });
    };
    // summaryComplete (4) is the ready state of the title, so the first claim wins and moves the
    // item to titleInProgress (5).
    EXPECT_TRUE(claim().value());
    EXPECT_EQ(state(kItem), "5");
    EXPECT_EQ(retryPair(kItem, Stage::title), retryBefore);
    // Claimed already: nothing moves.
    const std::string claimed = snapshot(kItem);
    // The gate lets this call through, hence value() can be read. It is the compare-and-set that
    // finds 5 instead of 4 and answers false. A lost claim is thus distinct from a stale token.
    EXPECT_FALSE(claim().value());
    EXPECT_EQ(snapshot(kItem), claimed);
  }
}

// Completes the title from titleInProgress (5) to titleComplete (6) under both operation names,
// each time with a failure mark of its own stage and with one of another.
TEST_F(StageTransactions, CompletionClearsTheRetryPairAndOnlyItsOwnStagesFailureMark) {
  struct Case {
    std::string name;
    int markedStage;
    std::string markAfter;
  };
  const std::vector<Case> cases = {
      {"mark of the completed stage", 4, "NULL|NULL|NULL"},
      {"mark of another stage", 2, "2|1|'broke'"},
  };
  for (std::string_view operation :
       {writeunit::kPipelineStageComplete, writeunit::kPipelineReusableAdvance}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(operation) + ": " + c.name);
      setState(kItem, State::titleInProgress);
      // Set again in every round, because the completion before it has left the pair at 0|NULL and
      // there would be nothing to clear.
      exec("UPDATE items SET title_retry_count = 3, title_retry_not_before = 13 WHERE id = " +
           std::to_string(kItem));
      markFailure(kItem, c.markedStage);
      EXPECT_TRUE(gated(kItem, operation, [&](ProcessingStateStore& s) {
                    return s.completeStageThrowing(kItem, Stage::title, operation);
                  }).value());
      EXPECT_EQ(state(kItem), "6");
      EXPECT_EQ(retryPair(kItem, Stage::title), "0|NULL");
      // The neighbouring stage keeps its seeded pair; clearing is limited to the stage that
      // finished.
      EXPECT_EQ(retryPair(kItem, Stage::tags), "4|14.0");
      // Mark 4 is the title's and all three failure columns go back to NULL. Mark 2 belongs to
      // another stage and stays whole, with kind 1 and its reason.
      EXPECT_EQ(
          column(kItem,
                 "quote(failed_at_stage) || '|' || quote(failure_kind) || '|' || quote(failure_reason)"),
          c.markAfter);
    }
  }
}

// The item already stands at titleComplete (6), so the compare-and-set from 5 fails. The title's
// own mark 4 must survive as well: clearing it depends on the state move, not just on the call.
TEST_F(StageTransactions, CompletionOfAStageNoLongerInProgressWritesNothing) {
  setState(kItem, State::titleComplete);
  markFailure(kItem, 4);
  const std::string before = snapshot(kItem);
  EXPECT_FALSE(gated(kItem, writeunit::kPipelineStageComplete, [&](ProcessingStateStore& s) {
                 return s.completeStageThrowing(kItem, Stage::title, writeunit::kPipelineStageComplete);
               }).value());
  EXPECT_EQ(snapshot(kItem), before);
}

TEST_F(StageTransactions, AFailingStepRollsTheWholeTransactionBack) {
  struct Case {
    std::string name;
    State before;
    // A column that the named step updates; the trigger on it makes that step throw.
    std::string failingColumn;
    // The operation name followed by the step, as the write error is expected to report it.
    std::string failingStep;
    std::function<void(ProcessingStateStore&)> body;
  };
  const nlohmann::json metadata = {{"extracted", true}};
  const std::vector<Case> cases = {
      {"completion", State::titleInProgress, "failed_at_stage", "pipeline.stage-complete.failure",
       [](ProcessingStateStore& s) {
         s.completeStageThrowing(kItem, Stage::title, writeunit::kPipelineStageComplete);
       }},
      {"completion from stored outputs", State::embeddingsComplete, "failed_at_stage",
       "pipeline.reusable-complete.title-failure",
       [](ProcessingStateStore& s) { s.completeAIStagesFromStoredOutputsThrowing(kItem); }},
      {"cancelled release", State::summaryInProgress, "summary_retry_not_before",
       "pipeline.cancelled-reset.retry",
       [](ProcessingStateStore& s) { s.releaseCancelledStageThrowing(kItem, Stage::summary); }},
      {"HTML extraction", State::pending, "metadata_json", "pipeline.html-extraction.metadata",
       [metadata](ProcessingStateStore& s) {
         s.storeExtractedHTMLContentThrowing(kItem, "article", 1, metadata);
       }},
      {"empty HTML extraction", State::pending, "metadata_json", "pipeline.html-empty.metadata",
       [metadata](ProcessingStateStore& s) { s.storeEmptyHTMLExtractionThrowing(kItem, metadata); }},
      {"empty embeddings", State::embeddingInProgress, "last_indexed",
       "pipeline.embeddings-empty.last-indexed",
       [](ProcessingStateStore& s) { s.storeEmptyEmbeddingsThrowing(kItem); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setState(kItem, c.before);
    // A failure step only updates a row that carries the stage's mark.
    markFailure(kItem, 4);
    // Installed after the state and the mark are in place. markFailure itself updates
    // failed_at_stage, so with the trigger already there the preparation would be refused in the
    // two cases that break on this column.
    failUpdatesOf(c.failingColumn);
    const std::string before = snapshot(kItem);
    const DBWriteError error = gatedError(kItem, c.failingStep, c.body);
    EXPECT_THAT(error.operation, StartsWith(c.failingStep));
    // Covers the state, the retry pairs, the text and the row counts together, so a write by any
    // step that ran before the failing one would show up here.
    EXPECT_EQ(snapshot(kItem), before);
    // Frees the trigger name for the next case and lets its preparation update the column again.
    exec("DROP TRIGGER fail_step");
  }
}

TEST_F(StageTransactions, CompletionFromStoredOutputsTakesAnInternalItemWithAChunkStraightToComplete) {
  // What the pipeline checks first: an internal source's item is reusable as a whole, and has a chunk.
  EXPECT_TRUE(
      db.onPipelineQueue([&] { return db->processing().areAIStageOutputsReusable(kHelpItem, true); }));
  EXPECT_TRUE(db.onWriteQueue([&] { return db->knowledge().chunks().hasChunksForItem(kHelpItem); }));
  // Leaves a mark that the completion has to clear along with the retry pairs.
  markFailure(kHelpItem, 6);
  const auto result =
      gated(helpToken, kHelpItem, writeunit::kPipelineReusableComplete,
            [&](ProcessingStateStore& s) { return s.completeAIStagesFromStoredOutputsThrowing(kHelpItem); });
  // Stops the test on a refusal, before value() is read from a result that carries none.
  ASSERT_TRUE(result.isApplied());
  EXPECT_TRUE(result.value());
  // From embeddingsComplete (2) to complete (8) in one move, without passing through the states of
  // summary, title and tags.
  EXPECT_EQ(state(kHelpItem), "8");
  // Embeddings were finished before this transaction, so their pair keeps the seeded 1|11. The
  // three stages that are skipped get theirs cleared.
  EXPECT_EQ(retryPair(kHelpItem, Stage::embeddings), "1|11.0");
  for (Stage stage : {Stage::summary, Stage::title, Stage::tags}) {
    EXPECT_EQ(retryPair(kHelpItem, stage), "0|NULL") << storageName(stage);
  }
  EXPECT_EQ(column(kHelpItem, "quote(failed_at_stage)"), "NULL");

  // Not at embeddingsComplete: nothing moves.
  setState(kHelpItem, State::summaryInProgress);
  const std::string before = snapshot(kHelpItem);
  // The gate passes, since token and item match; false comes from the state being
  // summaryInProgress (3) instead of 2.
  EXPECT_FALSE(
      gated(helpToken, kHelpItem, writeunit::kPipelineReusableComplete, [&](ProcessingStateStore& s) {
        return s.completeAIStagesFromStoredOutputsThrowing(kHelpItem);
      }).value());
  EXPECT_EQ(snapshot(kHelpItem), before);
}

// Both releases undo a claim on the summary. They differ in the time of the next attempt: a
// cancelled stage waits a moment, a blocked one may start at once.
TEST_F(StageTransactions, ReleasesGiveTheReadyStateAndSetOrClearTheNextAttempt) {
  struct Case {
    std::string name;
    std::string_view operation;
    // The pair says whether the claim was released and, if so, which state the item now has.
    std::function<StageRelease(ProcessingStateStore&)> release;
    // Seconds after the standing clock, in the form that secondsAfterNow returns.
    std::string notBefore;
  };
  // The cancelled case runs first and leaves a time of now plus 1.5 seconds, so the infrastructure
  // case has a real value to clear.
  const std::vector<Case> cases = {
      {"cancelled", writeunit::kPipelineCancelledReset,
       [](ProcessingStateStore& s) { return s.releaseCancelledStageThrowing(kItem, Stage::summary); }, "1.5"},
      {"infrastructure", writeunit::kPipelineInfrastructureReset,
       [](ProcessingStateStore& s) { return s.releaseBlockedStageThrowing(kItem, Stage::summary); }, "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setState(kItem, State::summaryInProgress);
    const StageRelease released = gated(kItem, c.operation, c.release).value();
    // summaryInProgress (3) goes back to embeddingsComplete (2), the ready state of the summary,
    // so the stage can be claimed again.
    EXPECT_EQ(released, StageRelease(true, State::embeddingsComplete));
    EXPECT_EQ(state(kItem), "2");
    EXPECT_EQ(secondsAfterNow(kItem, "summary_retry_not_before"), c.notBefore);
    // The count keeps its seeded 2 after both releases: neither counts as a failed attempt.
    EXPECT_EQ(column(kItem, "summary_retry_count"), "2");

    // The claim is gone: (false, nothing) and nothing written.
    const std::string before = snapshot(kItem);
    // The item already stands at 2, so a second release of the same claim finds no
    // summaryInProgress to leave.
    EXPECT_EQ(gated(kItem, c.operation, c.release).value(), StageRelease(false, std::nullopt));
    EXPECT_EQ(snapshot(kItem), before);
  }
}

TEST_F(StageTransactions, ContentChangeDuringAnyStageResetsToPendingAsTheOrchestrator) {
  for (Stage running : kPipelineStages) {
    SCOPED_TRACE(std::string(storageName(running)));
    // Each round adds a transition of its own; clearing the table keeps the audit at one entry.
    exec("DELETE FROM pipeline_transitions");
    setState(kItem, inProgressState(running));
    EXPECT_TRUE(gated(kItem, writeunit::kPipelineContentChangedReset, [&](ProcessingStateStore& s) {
                  s.resetAfterContentChangeThrowing(kItem, running);
                }).isApplied());
    EXPECT_EQ(state(kItem), "0");
    // The chunks were cut from the old text, so they have to go whichever stage was running.
    EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(kItem)), "0");
    EXPECT_EQ(retryPair(kItem, Stage::embeddings), "0|NULL");
    // Spelled out in full once, so that the expectation built below from state numbers and names
    // is pinned to a literal text.
    if (running == Stage::title) {
      EXPECT_EQ(audit(kItem), "5>0 orchestrator: Content changed during stage: title");
    }
    // The expected entry starts from the running state: for the summary it is "3>0 orchestrator:
    // Content changed during stage: summary". The audit is compared for the stages after
    // embeddings.
    if (running != Stage::embeddings) {
      EXPECT_EQ(audit(kItem),
                std::to_string(rawValue(inProgressState(running))) +
                    ">0 orchestrator: Content changed during stage: " + std::string(storageName(running)));
    }
    // The reset has deleted the item's chunk. Without a new one the next round would find zero
    // chunks whether or not they were deleted.
    addChunk(kItem);
  }
}

TEST_F(StageTransactions, EmbeddingsDeferralSetsOnlyTheNextAttempt) {
  setState(kItem, State::pending);
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineEmbeddingsBlocked, [&](ProcessingStateStore& s) {
                // A delay with half a second in it shows that the fraction is kept: 2500
                // milliseconds read back as "2.5".
                s.deferEmbeddingsThrowing(kItem, std::chrono::milliseconds(2500));
              }).isApplied());
  EXPECT_EQ(state(kItem), "0");
  EXPECT_EQ(secondsAfterNow(kItem, "embedding_retry_not_before"), "2.5");
  // Still the seeded 1: being blocked is not counted as an attempt of the item.
  EXPECT_EQ(column(kItem, "embedding_retry_count"), "1");
}

TEST_F(StageTransactions, TerminalEmbeddingFailureRunsBehindTheGate) {
  setState(kItem, State::embeddingInProgress);
  const auto result = gated(kItem, writeunit::kPipelineTerminalEmbedding, [&](ProcessingStateStore& s) {
    return s.persistTerminalEmbeddingFailureStrict(kItem, "body text", 1, "ns-folder", "S1", "cannot embed");
  });
  ASSERT_TRUE(result.isApplied());
  EXPECT_TRUE(result.value());
  // The item returns to pending (0) but carries mark 0, the embeddings stage, together with the
  // reason that was passed in.
  EXPECT_EQ(column(kItem, "processing_state || '|' || failed_at_stage || '|' || failure_reason"),
            "0|0|cannot embed");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(kItem)), "0");
}

TEST_F(StageTransactions, EmbeddingsWritesReplaceChunksAndStampTheIndexTime) {
  const std::string chunks = "SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(kItem);
  setState(kItem, State::embeddingInProgress);
  // Storing empty embeddings removes the seeded chunk and stamps the index time, yet leaves the
  // item at embeddingInProgress (1). Completing the stage is a separate transaction.
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineEmbeddingsEmpty, [&](ProcessingStateStore& s) {
                s.storeEmptyEmbeddingsThrowing(kItem);
              }).isApplied());
  EXPECT_EQ(query(chunks), "0");
  EXPECT_EQ(secondsAfterNow(kItem, "last_indexed"), "0.0");
  EXPECT_EQ(state(kItem), "1");

  // Puts a chunk back, so that the deletion before re-embedding has something to remove.
  addChunk(kItem);
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineEmbeddingsReset, [&](ProcessingStateStore& s) {
                s.deleteChunksBeforeReembeddingThrowing(kItem);
              }).isApplied());
  EXPECT_EQ(query(chunks), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks"), "2");  // the other items keep theirs

  // Moves the clock on, so that the new stamp can be told from the one written by the empty
  // embeddings. secondsAfterNow measures from the fixed start time, hence "7.0" below.
  clock.advance(std::chrono::seconds(7));
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineEmbeddingsLastIndexed, [&](ProcessingStateStore& s) {
                s.stampEmbeddingsLastIndexedThrowing(kItem);
              }).isApplied());
  EXPECT_EQ(secondsAfterNow(kItem, "last_indexed"), "7.0");
  EXPECT_EQ(state(kItem), "1");
}

TEST_F(StageTransactions, EmbeddableContentRetriesCountAndExtractionStoresTextAndMetadata) {
  setState(kItem, State::pending);
  // The seeded embedding retry count. The four operations share this one counter, so they return
  // 2, 3, 4 and 5 in turn.
  std::int64_t expected = 1;
  for (std::string_view operation :
       {writeunit::kPipelineTranscriptRetry, writeunit::kPipelineTranscriptPlaceholderRetry,
        writeunit::kPipelineOcrRetry, writeunit::kPipelineHtmlRetry}) {
    ++expected;
    EXPECT_EQ(gated(kItem, operation,
                    [&](ProcessingStateStore& s) {
                      return s.recordEmbeddableContentRetryThrowing(kItem, operation);
                    })
                  .value(),
              expected)
        << operation;
  }
  // Recording a retry leaves the item pending.
  EXPECT_EQ(state(kItem), "0");

  const nlohmann::json metadata = {{"extracted", true}};
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineHtmlExtraction, [&](ProcessingStateStore& s) {
                s.storeExtractedHTMLContentThrowing(kItem, "an extracted article", 3, metadata);
              }).isApplied());
  // json_extract returns a JSON true as 1 and false as 0, which is the last field in both
  // comparisons of this test.
  EXPECT_EQ(
      column(kItem, "content || '|' || word_count || '|' || json_extract(metadata_json, '$.extracted')"),
      "an extracted article|3|1");
  EXPECT_EQ(column(kItem, "content_hash IS NOT NULL"), "1");
  // A successful extraction ends the row of retries: the count of 5 reached above falls back to 0.
  EXPECT_EQ(retryPair(kItem, Stage::embeddings), "0|NULL");
  EXPECT_EQ(state(kItem), "0");

  // The extraction has just cleared the count. A value other than 0 is needed to show that an
  // empty extraction keeps it.
  exec("UPDATE items SET embedding_retry_count = 4 WHERE id = " + std::to_string(kItem));
  const nlohmann::json emptied = {{"extracted", false}};
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineHtmlEmpty, [&](ProcessingStateStore& s) {
                s.storeEmptyHTMLExtractionThrowing(kItem, emptied);
              }).isApplied());
  // quote() tells an empty string from NULL: the content is emptied, not removed.
  EXPECT_EQ(
      column(kItem,
             "quote(content) || '|' || word_count || '|' || json_extract(metadata_json, '$.extracted')"),
      "''|0|0");
  EXPECT_EQ(column(kItem, "embedding_retry_count"), "4");
  EXPECT_EQ(state(kItem), "0");
}

TEST_F(StageTransactions, RepairBodiesStoreMailTextAndResetEmbeddedItemsWithoutChunks) {
  setState(kItem, State::embeddingsComplete);
  // Makes the item one that counts as embedded but has no chunks, which is what the sweep and the
  // reset further down deal with.
  exec("DELETE FROM chunks WHERE item_id = " + std::to_string(kItem));
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineSelfHealMailContent, [&](ProcessingStateStore& s) {
                s.storeSelfHealedMailContentThrowing(kItem, "parsed mail", 2);
              }).isApplied());
  // The mail repairs replace the text and the word count and leave the state at 2.
  EXPECT_EQ(column(kItem, "content || '|' || word_count || '|' || processing_state"), "parsed mail|2|2");
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineSelfHealMailEmpty, [&](ProcessingStateStore& s) {
                s.storeSelfHealedMailEmptyThrowing(kItem);
              }).isApplied());
  EXPECT_EQ(column(kItem, "quote(content) || '|' || word_count || '|' || processing_state"), "''|0|2");

  // The empty mail repair has left the content blank, so the item gets text again before the sweep
  // looks for it.
  exec("UPDATE items SET content = 'usable text' WHERE id = " + std::to_string(kItem));
  // The help item also stands at embeddingsComplete but still has its chunk, so exactly one id
  // comes back.
  EXPECT_EQ(db.onReadQueue([&] { return db->processing().listEmbeddingsCompleteItemIdsMissingChunks(50); }),
            std::vector<std::int64_t>{kItem});
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineSelfHealEmbeddingsReset, [&](ProcessingStateStore& s) {
                s.selfHealEmbeddingsWithoutChunksThrowing(kItem);
              }).isApplied());
  EXPECT_EQ(state(kItem), "0");
  // A single entry for the whole test: the two mail repairs before it record no transition.
  EXPECT_EQ(audit(kItem), "2>0 pipeline_guard: Embeddings invariant: state>=2 but missing chunks");
}

TEST_F(StageTransactions, TimestampRepairsStampThePassTime) {
  exec("UPDATE items SET title_model_ts = NULL, tags_llm_ts = NULL WHERE id = " + std::to_string(kItem));
  // Twelve seconds ahead of the standing clock, so a stamp of "12.0" can only stem from the time
  // passed in and not from the clock.
  const DbDate passTime = dateFromSecondsSince1970(kNowSeconds + 12);
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineSelfHealTitleTimestamp, [&](ProcessingStateStore& s) {
                s.selfHealModelTitleTimestampThrowing(kItem, passTime);
              }).isApplied());
  EXPECT_TRUE(gated(kItem, writeunit::kPipelineSelfHealTagsTimestamp, [&](ProcessingStateStore& s) {
                s.selfHealLLMTagsTimestampThrowing(kItem, passTime);
              }).isApplied());
  EXPECT_EQ(secondsAfterNow(kItem, "title_model_ts"), "12.0");
  EXPECT_EQ(secondsAfterNow(kItem, "tags_llm_ts"), "12.0");
}

TEST_F(StageTransactions, InvariantRepairResetsOnceToTheEarliestMissingStage) {
  struct Case {
    std::string name;
    // Each flag means that the output is missing, not that it is present.
    bool summary, title, tags;
    // The stage the item is sent back to, or nothing if no output is missing.
    std::optional<Stage> stage;
    std::string audit;
  };
  // The earliest missing stage decides, in the order summary, title, tags. The item falls from
  // complete (8) to that stage's ready state, 2, 4 or 6. With title and tags both missing it goes
  // to 4, since tags come after the title anyway.
  const std::vector<Case> cases = {
      {"summary and title missing", true, true, false, Stage::summary,
       "8>2 pipeline_guard: Pipeline invariant: missing micro summary"},
      {"title missing", false, true, true, Stage::title,
       "8>4 pipeline_guard: Pipeline invariant: missing model title"},
      {"tags missing", false, false, true, Stage::tags,
       "8>6 pipeline_guard: Pipeline invariant: missing LLM tags"},
      {"nothing missing", false, false, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM pipeline_transitions");
    setState(kItem, State::complete);
    const std::string before = snapshot(kItem);
    EXPECT_EQ(gated(kItem, writeunit::kPipelineSelfHealInvariantReset,
                    [&](ProcessingStateStore& s) {
                      return s.selfHealPipelineInvariantThrowing(kItem, c.summary, c.title, c.tags);
                    })
                  .value(),
              c.stage);
    EXPECT_EQ(audit(kItem), c.audit);
    // With no flag set the call still passes the gate, but it must write neither a state nor an
    // audit entry.
    if (!c.stage) {
      EXPECT_EQ(snapshot(kItem), before);
    }
  }
}

TEST_F(StageTransactions, AnItemFoundByTheSummaryAndTheTitleSweepIsResetOnceToSummary) {
  exec("DELETE FROM sets");  // no current Set: the sweeps cover every source
  db.defaults().remove("dataSets.currentSetId");
  // titleComplete (6) lies past both the summary and the title, so both sweeps can find the item,
  // while the tags sweep looks at complete items and must not.
  setState(kItem, State::titleComplete);
  exec("DELETE FROM item_summaries WHERE item_id = " + std::to_string(kItem) +
       "; UPDATE items SET title_model = NULL, title_model_ts = NULL WHERE id = " + std::to_string(kItem));
  // Asks just for this item, so the check does not depend on what else a sweep returns.
  const auto listed = [&](const std::vector<std::int64_t>& ids) {
    return std::find(ids.begin(), ids.end(), kItem) != ids.end();
  };
  const bool inS = listed(db.onReadQueue([&] {
    return db->processing().listSummaryOrLaterItemIdsMissingAnyValidMicroSummary("Unable to create summary.",
                                                                                 25);
  }));
  const bool inT =
      listed(db.onReadQueue([&] { return db->processing().listTitleOrLaterItemIdsMissingModelTitle(25); }));
  const bool inG =
      listed(db.onReadQueue([&] { return db->processing().listCompleteItemIdsMissingLLMTags(25); }));
  ASSERT_TRUE(inS);
  ASSERT_TRUE(inT);
  EXPECT_FALSE(inG);
  // The results of the three sweeps go into one call. This is why an item found twice is reset
  // once, to the earlier of the two stages.
  EXPECT_EQ(gated(kItem, writeunit::kPipelineSelfHealInvariantReset,
                  [&](ProcessingStateStore& s) {
                    return s.selfHealPipelineInvariantThrowing(kItem, inS, inT, inG);
                  })
                .value(),
            Stage::summary);
  EXPECT_EQ(state(kItem), "2");
  // One entry, 6>2. A separate reset for the missing title would have shown up as a second one.
  EXPECT_EQ(audit(kItem), "6>2 pipeline_guard: Pipeline invariant: missing micro summary");
}

// Uses the same seeded rows but asks the read-only questions the pipeline puts before a stage,
// which need neither the gate nor a token. The tests of the base class are not run again for it.
class StageReusability : public StageTransactions {
 protected:
  bool reusable(std::int64_t id, Stage stage) {
    return db.onPipelineQueue([&] { return db->processing().isStageOutputReusable(id, stage); });
  }
  // Whether the source is internal is told by the caller.
  bool wholeItemReusable(std::int64_t id, bool internal) {
    return db.onPipelineQueue([&] { return db->processing().areAIStageOutputsReusable(id, internal); });
  }
  // Replaces the stored summary of that language, so the cases can follow one another without
  // cleaning up. The text goes into the SQL literal as it stands and must not contain a single
  // quote.
  void storeSummary(const std::string& lang, const std::string& text) {
    exec("INSERT OR REPLACE INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (" +
         std::to_string(kItem) + ", '" + lang + "', 'h', '" + text + "')");
  }
};

TEST_F(StageReusability, ASummaryIsReusableWhenNotBlankAndNoFailurePlaceholder) {
  struct Case {
    std::string stored;
    bool reusable;
  };
  // The placeholder is recognized despite a leading "Error:", extra spaces and different
  // punctuation at the end. White space on its own counts as blank, line breaks and tabs included.
  const std::vector<Case> cases = {
      {"a summary", true},
      {"Could not generate summary", true},  // the exhausted fallback is kept, not redone
      {"Unable to create summary.", false},
      {"Error:  Unable to create summary!", false},
      {" \n\t ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    storeSummary("en", c.stored);
    EXPECT_EQ(reusable(kItem, Stage::summary), c.reusable);
  }
  EXPECT_TRUE(ProcessingStateStore::isMicroSummaryFailurePlaceholder("Error:  Unable to create summary!"));
  // No stored row at all is treated like a blank summary.
  exec("DELETE FROM item_summaries");
  EXPECT_FALSE(reusable(kItem, Stage::summary));
}

TEST_F(StageReusability, TheSummaryIsLookedUpInTheOutputLanguageOfTheItemsSet) {
  storeSummary("en", "english summary");
  // The output language of S1 becomes German, so the English summary no longer counts, although it
  // is still stored.
  LanguageSettings::set(AILanguage::de, "S1", db.defaults());
  EXPECT_FALSE(reusable(kItem, Stage::summary));
  storeSummary("de", "deutsche Zusammenfassung");
  EXPECT_TRUE(reusable(kItem, Stage::summary));

  // The built-in help is in no Set: the current language decides.
  exec("DELETE FROM item_summaries WHERE item_id = " + std::to_string(kHelpItem));
  exec("INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (" +
       std::to_string(kHelpItem) + ", 'fr', 'h', 'un résumé')");
  LanguageSettings::set(AILanguage::fr, "", db.defaults());
  // With no current Set, the French chosen just above is the language in force and the German of
  // S1 plays no part.
  db.defaults().remove(LanguageSettings::kCurrentSetIdKey);
  EXPECT_TRUE(reusable(kHelpItem, Stage::summary));
}

TEST_F(StageReusability, TitleAndTagsAreReusableOnlyWhenCurrent) {
  // False although the seeded item has a chunk: this check does not offer embeddings for reuse.
  EXPECT_FALSE(reusable(kItem, Stage::embeddings));
  EXPECT_TRUE(reusable(kItem, Stage::title));
  EXPECT_TRUE(reusable(kItem, Stage::tags));

  struct Case {
    std::string name;
    std::string change;
    Stage stage;
  };
  const std::string item = std::to_string(kItem);
  // Each change spoils one output of an otherwise complete item. The tags were stamped at 60, so a
  // modification at 61 makes them outdated while the tag rows themselves stay.
  const std::vector<Case> cases = {
      {"blank model title", "UPDATE items SET title_model = '  ' WHERE id = " + item, Stage::title},
      {"no model title", "UPDATE items SET title_model = NULL WHERE id = " + item, Stage::title},
      {"tags older than the last modification", "UPDATE items SET modified_at = 61 WHERE id = " + item,
       Stage::tags},
      {"tags without a time", "UPDATE items SET tags_llm_ts = NULL WHERE id = " + item, Stage::tags},
      {"explicit tags only", "DELETE FROM item_tags WHERE source = 'llm' AND item_id = " + item, Stage::tags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.change);
    EXPECT_FALSE(reusable(kItem, c.stage));
    // One output that cannot be reused is enough to rule out the item as a whole.
    EXPECT_FALSE(wholeItemReusable(kItem, false));
    EXPECT_TRUE(wholeItemReusable(kItem, true));  // an internal source's item needs none of them
    // Back to the seeded item.
    exec("DELETE FROM item_tags WHERE item_id = " + item + "; DELETE FROM chunks WHERE item_id = " + item +
         "; DELETE FROM item_summaries WHERE item_id = " + item + "; DELETE FROM items WHERE id = " + item);
    // The old rows were deleted first, so the same id can be inserted again and the next change
    // starts from intact outputs.
    seedItem(kItem, 1, State::pending);
  }
  // The freshly seeded item has all three outputs in order, so the refusals in the loop were due
  // to the changes made there.
  EXPECT_TRUE(wholeItemReusable(kItem, false));
  // No item has the id 0; an unknown item is not reusable.
  EXPECT_FALSE(wholeItemReusable(0, false));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
