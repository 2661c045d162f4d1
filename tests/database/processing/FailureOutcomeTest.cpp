// One stored stage failure behind the run-token gate: the doubling waits, the given-up stage with its
// fallback output, a failure that arrives after the claim was lost, a stale token, the two errors of
// a claim lost inside the write, and a failed step that must leave the item as the claim left it.
// Also the test for the placeholder a failed micro summary leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/PlatformError.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/processing/PipelineControlInfo.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/StageFailureMutationOutcome.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Stage = PipelineStage;
using State = PipelineProcessingState;
using Outcome = StageFailureMutationOutcome;

// SetUp and many SQL texts below write this id as a literal 10, so a new value has to be changed
// there as well.
constexpr std::int64_t kItem = 10;
// The failure that brings the count to this number is the one that gives up: a stored count of 9
// becomes 10 and yields exhausted(10), while 8 would still schedule a retry.
constexpr std::int64_t kMaximumRetries = 10;
constexpr double kBackoffLimit = 300.0;
// Embeddings have no fallback text to store, so after the limit they keep being retried at this
// fixed wait in seconds instead of the doubling one.
constexpr double kEmbeddingsExhaustedBackoff = 3600.0;
constexpr std::string_view kReason = "model timed out";
const std::string kOperation(writeunit::kPipelineFailureOutcome);

// The wait is this base times 2^(attempt - 1), cut off at kBackoffLimit. With base 4 the seventh
// failure waits 4 * 64 = 256 s and the eighth would wait 512 s, so it gets 300. With base 2 the
// cut comes one failure later, at the ninth.
double backoffBase(Stage stage) { return stage == Stage::embeddings ? 2.0 : 4.0; }

// The item's bookkeeping for one stage, as SQLite quotes it: state|count|not-before|mark|kind|reason.
std::string stageRowSql(Stage stage) {
  // The embeddings columns start with the singular "embedding"; for the other stages the stage's
  // own name is the column prefix.
  const std::string prefix = stage == Stage::embeddings ? "embedding" : std::string(toString(stage));
  // quote() turns NULL into the word NULL. Without it one NULL column would make the whole
  // concatenation NULL and hide the other fields. It also puts text in single quotes, which is why
  // expected rows end in 'model timed out' with the quotes included.
  return "SELECT processing_state || '|' || quote(" + prefix + "_retry_count) || '|' || quote(" + prefix +
         "_retry_not_before) || '|' || quote(failed_at_stage) || '|' || quote(failure_kind) || '|' || "
         "quote(failure_reason) FROM items WHERE id = " +
         std::to_string(kItem);
}

// Has to follow the same mapping as stageRowSql, or setCount would write one column while stageRow
// reads another.
std::string retryColumnPrefix(Stage stage) {
  return stage == Stage::embeddings ? "embedding" : std::string(toString(stage));
}

// Source 1 is an active folder of Set S1 holding item 10 (with text), which carries an explicit tag
// "keep" and an older model tag "stale-llm".
class FailureOutcome : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  // The item starts in state 0 with no failure mark. The two tags differ in their source column,
  // which lets the tests tell model tags that get replaced from explicit ones that stay.
  void SetUp() override {
    exec(
        "INSERT OR IGNORE INTO sets(id, name) VALUES('S1', 'One');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
        "  (1, 'folder', 'ns-folder', 'S1', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, word_count, "
        "processing_state, processing_state_updated_at) VALUES(10, 1, 'a', 'A', 'Alpha', 'body text', 2, 0, "
        "1);"
        "INSERT INTO tags(name) VALUES('keep'), ('stale-llm');"
        "INSERT INTO item_tags(item_id, tag_id, source, confidence) SELECT 10, id, 'explicit', NULL FROM "
        "tags "
        "WHERE name = 'keep';"
        "INSERT INTO item_tags(item_id, tag_id, source, confidence) SELECT 10, id, 'llm', 0.4 FROM tags "
        "WHERE name = 'stale-llm';");
    // The identity repeats the values of the source row just inserted: id, namespace, Set, type,
    // active, not internal. The gate compares token and database, so a difference here would turn
    // the failures of the other tests stale.
    token = registry
                .registerIdentity(SourceIdentity(1, "ns-folder", SourceLifecycleOwnership::set("S1"),
                                                 "folder", true, false))
                ->pipeline;
  }

  // Sets just the state column and leaves count, deadline and failure mark alone, so a test can
  // combine a claim with any history it needs. A deadline still in the future does not hold it
  // back.
  void claim(Stage stage) {
    exec("UPDATE items SET processing_state = " + std::to_string(rawValue(inProgressState(stage))) +
         " WHERE id = 10");
  }
  // Takes the count before the failure under test: 9 makes the next failure the tenth.
  void setCount(Stage stage, std::int64_t count) {
    exec("UPDATE items SET " + retryColumnPrefix(stage) + "_retry_count = " + std::to_string(count) +
         " WHERE id = 10");
  }

  // The failure mutation as the pipeline runs it: behind the run-token gate, on the write queue,
  // with now taken from the store's clock.
  SourceMutationResult<Outcome> failThroughGate(Stage stage, FailureKind kind = FailureKind::failed,
                                                std::string_view language = "en") {
    // A stale token comes back as a result and not as an exception; errors thrown inside the
    // mutation pass through to the caller.
    return db.onWriteQueue([&] {
      return db->performSourceMutation(token, registry, kItem, true, kOperation, [&] {
        return db->processing().persistStageFailureOutcome(
            kItem, stage, kReason, kind, language, kMaximumRetries, backoffBase(stage), kBackoffLimit,
            kEmbeddingsExhaustedBackoff, db->clock().wallNow(), kOperation);
      });
    });
  }
  // The same, expecting the gate to let it through.
  Outcome fail(Stage stage, FailureKind kind = FailureKind::failed, std::string_view language = "en") {
    // A stale result is reported as a test failure and answered with a default Outcome, so value()
    // is not read from a result that has none. ASSERT_TRUE cannot be used here because it needs a
    // function returning void.
    SourceMutationResult<Outcome> result = failThroughGate(stage, kind, language);
    EXPECT_TRUE(result.isApplied());
    return result.isApplied() ? result.value() : Outcome{};
  }

  std::string stageRow(Stage stage) { return query(stageRowSql(stage)); }
  // Reads the deadline back through the store's own query instead of raw SQL. An item without
  // control info and a stage without a deadline both give nullopt.
  std::optional<double> notBefore(Stage stage) {
    const std::optional<PipelineControlInfo> info =
        db.onReadQueue([&] { return db->processing().pipelineControlInfo(kItem); });
    return info ? info->retryNotBeforeSeconds(stage) : std::nullopt;
  }
  // The clock moves only when a test sets it, so this equals the now of the last failure as long
  // as the clock is not moved between the failure and the check.
  double nowSeconds() const { return secondsSince1970(clock.wallNow()); }
  // Lists the tags by name as name:source:confidence. quote() matters for the confidence: the
  // explicit tag has NULL there, and group_concat would skip that tag altogether if its text
  // became NULL.
  std::string tagsOfItem() {
    return query(
        "SELECT group_concat(name || ':' || quote(source) || ':' || quote(confidence), ',') FROM (SELECT "
        "t.name, it.source, it.confidence FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE it.item_id "
        "= "
        "10 ORDER BY t.name)");
  }

  SourceLifecycleRegistry registry{clock};
  // Belongs to the current registration of source 1. StaleTokenWritesNothing replaces it for each
  // of its cases.
  SourceRunToken token;
};

// ---- The waits and the tenth failure of each stage ------------------------------------------------

struct WaitCase {
  Stage stage;
  // Seconds to wait after failures one to nine; failure n is found at index n - 1.
  std::array<double, 9> waits;
  // Where the tenth failure leaves the item: past the stage if fallback output was stored, back at
  // pending for embeddings.
  State exhaustedState;
};

class FailureOutcomeWaits : public FailureOutcome, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(FailureOutcomeWaits, NineRetriesWaitLongerEachTimeAndTheTenthGivesUp) {
  const WaitCase& c = GetParam();
  const std::string prefix = retryColumnPrefix(c.stage);
  // One item goes through ten failures in a row without its count being reset, so each round
  // depends on what the round before it stored.
  for (std::int64_t attempt = 1; attempt <= 9; ++attempt) {
    SCOPED_TRACE(attempt);
    // A fraction of a second in now must survive into the stored deadline.
    clock.setWallNow(clock.wallNow() + std::chrono::milliseconds(1250));
    // The previous failure put the item back to the stage's ready state. Without a new claim this
    // call would return noLongerInProgress and the count would stand still.
    claim(c.stage);
    EXPECT_EQ(fail(c.stage), Outcome::retryScheduled(attempt));
    // Compares state and count and leaves out the deadline, which has its own check. The closing
    // bar keeps a count of 1 from matching 10.
    const std::string expectedRow =
        std::to_string(rawValue(readyState(c.stage))) + "|" + std::to_string(attempt) + "|";
    EXPECT_EQ(stageRow(c.stage).substr(0, expectedRow.size()), expectedRow);
    // An ASSERT, because the next line dereferences the value.
    ASSERT_TRUE(notBefore(c.stage).has_value());
    EXPECT_DOUBLE_EQ(*notBefore(c.stage), nowSeconds() + c.waits[static_cast<std::size_t>(attempt - 1)]);
    // Looks at the storage class of the value. A deadline bound as text could read back as the
    // same number and slip past the check above.
    EXPECT_EQ(query("SELECT typeof(" + prefix + "_retry_not_before) FROM items WHERE id = 10"), "real");
    // A scheduled retry leaves no failure mark; that is written when the stage gives up.
    EXPECT_EQ(query("SELECT quote(failed_at_stage) FROM items WHERE id = 10"), "NULL");
  }

  clock.setWallNow(clock.wallNow() + std::chrono::seconds(7));
  claim(c.stage);
  EXPECT_EQ(fail(c.stage), Outcome::exhausted(10));
  // The mark holds the stage's ready state, not the claimed one, so a given-up title is marked 4
  // and given-up tags 6. The 1 is the stored value of FailureKind::failed.
  EXPECT_EQ(query("SELECT processing_state || '|' || failed_at_stage || '|' || failure_kind || '|' || "
                  "failure_reason FROM items WHERE id = 10"),
            std::to_string(rawValue(c.exhaustedState)) + "|" + std::to_string(rawValue(readyState(c.stage))) +
                "|1|" + std::string(kReason));
  // Embeddings stay due for another try, so count and deadline are kept. The other stages are
  // finished with their fallback, so both are cleared and a later run of the stage starts from
  // zero.
  if (c.stage == Stage::embeddings) {
    // The count stays at the limit and the next attempt waits an hour.
    EXPECT_EQ(query("SELECT embedding_retry_count FROM items WHERE id = 10"), "10");
    EXPECT_DOUBLE_EQ(*notBefore(c.stage), nowSeconds() + kEmbeddingsExhaustedBackoff);
  } else {
    EXPECT_EQ(query("SELECT " + prefix + "_retry_count || '|' || quote(" + prefix +
                    "_retry_not_before) FROM items WHERE id = 10"),
              "0|NULL");
  }
}

// The last argument names each case after its stage. GoogleTest requires these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    FailureOutcome, FailureOutcomeWaits,
    ::testing::Values(WaitCase{Stage::embeddings, {2, 4, 8, 16, 32, 64, 128, 256, 300}, State::pending},
                      WaitCase{
                          Stage::summary, {4, 8, 16, 32, 64, 128, 256, 300, 300}, State::summaryComplete},
                      WaitCase{Stage::title, {4, 8, 16, 32, 64, 128, 256, 300, 300}, State::titleComplete},
                      WaitCase{Stage::tags, {4, 8, 16, 32, 64, 128, 256, 300, 300}, State::complete}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(toString(info.param.stage)); });

// Exhaustion is not final for embeddings. The count is not held at the limit either: it goes from
// 10 to 11, and the item is marked as exhausted a second time.
TEST_F(FailureOutcome, ExhaustedEmbeddingsAreExhaustedAgainAtTheNextFailure) {
  claim(Stage::embeddings);
  setCount(Stage::embeddings, 9);
  EXPECT_EQ(fail(Stage::embeddings), Outcome::exhausted(10));
  EXPECT_EQ(stageRow(Stage::embeddings).substr(0, 5), "0|10|");

  // Two hours lie beyond the one-hour wait set by the first exhaustion, so a deadline left over
  // from then would differ from the one expected below.
  clock.setWallNow(clock.wallNow() + std::chrono::hours(2));
  claim(Stage::embeddings);
  EXPECT_EQ(fail(Stage::embeddings), Outcome::exhausted(11));
  EXPECT_EQ(query("SELECT processing_state || '|' || embedding_retry_count || '|' || failed_at_stage FROM "
                  "items WHERE id = 10"),
            "0|11|0");
  // The wait is counted anew from the later failure and stays at 3600 s; it does not double from
  // one exhaustion to the next.
  EXPECT_DOUBLE_EQ(*notBefore(Stage::embeddings), nowSeconds() + 3600.0);
  // No output of any model stage is written for embeddings.
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "0");
  EXPECT_EQ(query("SELECT quote(title_model) FROM items WHERE id = 10"), "NULL");
}

// Uses a kind and a language other than the helper's defaults, so values fixed inside the mutation
// would show up as 1 or "en".
TEST_F(FailureOutcome, TenthSummaryFailureStoresTheFallbackSummaryInTheFallbackLanguage) {
  claim(Stage::summary);
  setCount(Stage::summary, 9);
  // Plants a deadline first. Had the column been NULL all along, the NULL expected below would not
  // prove that exhaustion clears it.
  exec("UPDATE items SET summary_retry_not_before = 123.5 WHERE id = 10");
  EXPECT_EQ(fail(Stage::summary, FailureKind::noContent, "de"), Outcome::exhausted(10));

  // Read from the left: summary complete, count reset, no deadline, marked at the summary's ready
  // state 2, kind 2 for noContent, and the reason.
  EXPECT_EQ(stageRow(Stage::summary), "4|0|NULL|2|2|'model timed out'");
  EXPECT_EQ(query("SELECT lang || '|' || inputs_hash || '|' || summary || '|' || quote(confidence) FROM "
                  "item_summaries WHERE item_id = 10"),
            "de|fallback-default|Could not generate summary|NULL");
  // The search index is refreshed within the same mutation, so the fallback text can be found at
  // once.
  EXPECT_EQ(query("SELECT summary FROM search_index WHERE item_id = 10"), "Could not generate summary");
}

TEST_F(FailureOutcome, TenthTitleFailureStoresTheFallbackTitleStampedNow) {
  // Gives now an extra half second, which a double holds exactly, so a stamp cut to whole seconds
  // would fail the comparison below.
  clock.setWallNow(clock.wallNow() + std::chrono::milliseconds(500));
  claim(Stage::title);
  setCount(Stage::title, 9);
  EXPECT_EQ(fail(Stage::title), Outcome::exhausted(10));

  // State 6 is title complete and mark 4 is the title's ready state, so the item moves on to the
  // tags stage although its title failed.
  EXPECT_EQ(stageRow(Stage::title), "6|0|NULL|4|1|'model timed out'");
  EXPECT_EQ(query("SELECT title_model FROM items WHERE id = 10"), "Could not generate title");
  EXPECT_EQ(std::stod(query("SELECT title_model_ts FROM items WHERE id = 10")), nowSeconds());
  EXPECT_EQ(query("SELECT ai_title FROM search_index WHERE item_id = 10"), "Could not generate title");
}

TEST_F(FailureOutcome, TenthTagsFailureReplacesOnlyModelTagsWithTheFallbackTag) {
  clock.setWallNow(clock.wallNow() + std::chrono::milliseconds(750));
  claim(Stage::tags);
  setCount(Stage::tags, 9);
  EXPECT_EQ(fail(Stage::tags), Outcome::exhausted(10));

  EXPECT_EQ(stageRow(Stage::tags), "8|0|NULL|6|1|'model timed out'");
  // The fallback tag is stored with source 'llm' and confidence 0.8. The old model tag is gone,
  // while the explicit one keeps its source and its NULL confidence.
  EXPECT_EQ(tagsOfItem(), "keep:'explicit':NULL,no-tags-generated:'llm':0.8");
  // Both sides are cut to milliseconds. std::to_string prints six decimals, and 14 characters are
  // ten digits of seconds, the point and three decimals. This works while the seconds have ten
  // digits and the clock carries nothing finer than a millisecond.
  EXPECT_EQ(query("SELECT printf('%.3f', tags_llm_ts) FROM items WHERE id = 10"),
            std::to_string(nowSeconds()).substr(0, 14));
}

// ---- Failures that must write nothing ---------------------------------------------------------------

TEST_F(FailureOutcome, FailureAfterTheClaimWasLostCountsNothing) {
  struct Case {
    Stage stage;
    State current;  // where another path left the item
  };
  // Each stage is tried in two states other than its own in-progress one, for instance put back to
  // its ready state or already past the stage.
  const std::vector<Case> cases = {
      {Stage::embeddings, State::pending},         {Stage::embeddings, State::embeddingsComplete},
      {Stage::summary, State::embeddingsComplete}, {Stage::summary, State::summaryComplete},
      {Stage::title, State::summaryComplete},      {Stage::title, State::pending},
      {Stage::tags, State::titleComplete},         {Stage::tags, State::complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.stage)) + " in " + std::string(toString(c.current)));
    // With a count of 9 a failure that was wrongly counted would be the tenth and would write
    // fallback output too, so the checks after the loop would catch it as well.
    exec("UPDATE items SET processing_state = " + std::to_string(rawValue(c.current)) + ", " +
         retryColumnPrefix(c.stage) + "_retry_count = 9, " + retryColumnPrefix(c.stage) +
         "_retry_not_before = 50.0 WHERE id = 10");
    const std::string before = stageRow(c.stage);
    // fail() also expects the gate to let the call through. The token is still current here; it is
    // the mutation itself that finds the claim gone and reports it as an ordinary outcome.
    EXPECT_EQ(fail(c.stage), Outcome::noLongerInProgress());
    EXPECT_EQ(stageRow(c.stage), before);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "0");
  EXPECT_EQ(query("SELECT quote(title_model) FROM items WHERE id = 10"), "NULL");
  EXPECT_EQ(tagsOfItem(), "keep:'explicit':NULL,stale-llm:'llm':0.4");
}

TEST_F(FailureOutcome, StaleTokenWritesNothing) {
  struct Case {
    const char* name;
    // SQL run after the claim; empty for the case that changes the registry instead of the
    // database.
    const char* change;
    bool invalidateToken;
  };
  const std::vector<Case> cases = {
      {"source deactivated", "UPDATE sources SET is_active = 0 WHERE id = 1", false},
      {"source moved to another Set", "UPDATE sources SET set_id = 'S2' WHERE id = 1", false},
      {"item of another source", "UPDATE items SET source_id = 2 WHERE id = 10", false},
      {"token no longer current", "", true},
  };
  // The changes below refer to Set S2 and source 2, so both have to exist beforehand.
  exec(
      "INSERT INTO sets(id, name) VALUES('S2', 'Two');"
      "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (2, 'folder', 'ns-two', 'S1', 1)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers again so that every case starts with a current token for the restored source row,
    // and only the change of that case can make it stale.
    token = registry
                .registerIdentity(SourceIdentity(1, "ns-folder", SourceLifecycleOwnership::set("S1"),
                                                 "folder", true, false))
                ->pipeline;
    claim(Stage::title);
    setCount(Stage::title, 9);
    if (*c.change != '\0') exec(c.change);
    if (c.invalidateToken) {
      registry.invalidateSource(1, "ns-folder", "S1", {SourceRunDomain::ingestion, SourceRunDomain::pipeline},
                                "test");
    }
    // Taken after the change, so the comparison shows what the refused failure did and not what
    // the change did.
    const std::string before = stageRow(Stage::title);
    EXPECT_TRUE(failThroughGate(Stage::title).isStale());
    EXPECT_EQ(stageRow(Stage::title), before);
    EXPECT_EQ(query("SELECT quote(title_model) FROM items WHERE id = 10"), "NULL");
    // Brings source and item back for the next case. The items update needs no WHERE because item
    // 10 is the only row.
    exec("UPDATE sources SET is_active = 1, set_id = 'S1' WHERE id = 1; UPDATE items SET source_id = 1");
  }
}

TEST_F(FailureOutcome, ClaimLostInsideTheWriteThrowsItsOwnErrorAndRollsBack) {
  struct Case {
    Stage stage;
    std::int64_t countBefore;
    std::int64_t code;
    std::string description;
  };
  // The count picks the path: 3 becomes 4 and runs into the retry error 2001, while 9 becomes 10
  // and runs into the exhaustion error 2002. Embeddings report 2002 too, although they store no
  // fallback.
  const std::vector<Case> cases = {
      {Stage::summary, 3, 2001, "Failure retry lost its claimed stage for item 10."},
      {Stage::embeddings, 9, 2002, "Exhausted fallback lost its claimed stage for item 10."},
      {Stage::tags, 9, 2002, "Exhausted fallback lost its claimed stage for item 10."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.stage));
    const std::string prefix = retryColumnPrefix(c.stage);
    claim(c.stage);
    // Must come before the trigger exists. Afterwards this very update would fire it and take the
    // claim away before the mutation has started.
    setCount(c.stage, c.countBefore);
    // Another writer takes the item off the stage right after the counter moved.
    exec("CREATE TRIGGER steal AFTER UPDATE OF " + prefix +
         "_retry_count ON items BEGIN UPDATE items SET processing_state = 0 WHERE id = NEW.id; END;");
    const std::string before = stageRow(c.stage);
    try {
      const SourceMutationResult<Outcome> result = failThroughGate(c.stage);
      // Reached only if nothing was thrown; the message then shows the outcome and the row that
      // was left behind.
      ADD_FAILURE() << "no error: " << (result.isApplied() ? toString(result.value()) : "stale") << " "
                    << stageRow(c.stage);
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "StrictPipelineOrchestrator");
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(std::string(error.what()), c.description);
    }
    // The trigger's state change belongs to the same transaction as the counter update, so the
    // rollback undoes both and the item is in progress again with its old count.
    EXPECT_EQ(stageRow(c.stage), before);
    EXPECT_EQ(tagsOfItem(), "keep:'explicit':NULL,stale-llm:'llm':0.4");
    // The next case creates a trigger of the same name, and its setCount must not fire this one.
    exec("DROP TRIGGER steal");
  }
}

TEST_F(FailureOutcome, FailedStepOfTheExhaustionLeavesTheClaimedItemAsItWas) {
  struct Case {
    const char* name;
    Stage stage;
    std::string breakSql;
    std::string repairSql;
    DBWriteErrorKind kind;
    std::string operation;
  };
  // Puts back the index with the summary column that the two index cases leave out, so later cases
  // find a complete table.
  const std::string recreateIndex =
      "DROP TABLE search_index; CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, "
      "ai_title, tags, summary, tokenize = 'unicode61 remove_diacritics 2');";
  // Each case breaks a different step, and the expected operation names the step that has to fail.
  // The trigger on the embeddings deadline fires for non-NULL values only, so it does not get in
  // the way of an update that clears the column.
  const std::vector<Case> cases = {
      // The search index lacks a column: the bounded refresh refuses it after the title was written.
      {"title index refresh", Stage::title,
       "DROP TABLE search_index; CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, "
       "ai_title, tags);",
       recreateIndex, DBWriteErrorKind::stepFailed, "pipeline.failure-outcome.title.searchIndex.schema"},
      {"summary index refresh", Stage::summary,
       "DROP TABLE search_index; CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, "
       "ai_title, tags);",
       recreateIndex, DBWriteErrorKind::stepFailed, "pipeline.failure-outcome.summary.searchIndex.schema"},
      {"tag assignment", Stage::tags,
       "CREATE TRIGGER t BEFORE INSERT ON item_tags BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "DROP TRIGGER t;", DBWriteErrorKind::stepFailed, "pipeline.failure-outcome.tags.assign.step"},
      {"failure mark", Stage::title,
       "CREATE TRIGGER t BEFORE UPDATE OF failed_at_stage ON items BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "DROP TRIGGER t;", DBWriteErrorKind::stepFailed, "pipeline.failure-outcome.failure.step"},
      {"embeddings deadline", Stage::embeddings,
       "CREATE TRIGGER t BEFORE UPDATE OF embedding_retry_not_before ON items WHEN "
       "NEW.embedding_retry_not_before IS NOT NULL BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "DROP TRIGGER t;", DBWriteErrorKind::stepFailed, "pipeline.failure-outcome.embeddings-retry.step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claim(c.stage);
    // A count of 9 sends all cases down the exhaustion path, where several writes follow each
    // other and a late failure has earlier ones to undo.
    setCount(c.stage, 9);
    exec(c.breakSql);
    const std::string before = stageRow(c.stage);
    try {
      failThroughGate(c.stage);
      ADD_FAILURE() << "no error";
    } catch (const DBWriteError& error) {
      EXPECT_EQ(error.kind, c.kind);
      EXPECT_EQ(error.operation, c.operation);
    }
    exec(c.repairSql);
    // State in progress, count 9, no mark, no output.
    EXPECT_EQ(stageRow(c.stage), before);
    // Checks the snapshot itself, since comparing two equal but wrong rows would prove nothing.
    // Four characters are enough: one digit of state and then "|9|".
    EXPECT_EQ(before.substr(0, 4), std::to_string(rawValue(inProgressState(c.stage))) + "|9|");
    EXPECT_EQ(query("SELECT quote(failed_at_stage) FROM items WHERE id = 10"), "NULL");
    EXPECT_EQ(query("SELECT quote(title_model) FROM items WHERE id = 10"), "NULL");
    EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "0");
    EXPECT_EQ(tagsOfItem(), "keep:'explicit':NULL,stale-llm:'llm':0.4");
  }
}

// Failure 5001 would wait 4 * 2^5000 s, far beyond the largest double of about 1.8e308, so the
// limit of 300 has to win over an infinite product.
TEST_F(FailureOutcome, RetryDelayTakesTheLimitWhenTheProductOverflows) {
  claim(Stage::summary);
  setCount(Stage::summary, 5000);
  // Calls the store directly, without the gate, to pass its own retry limit. With the largest
  // 64-bit number as the maximum, a count of 5001 is still a retry and not an exhaustion.
  const Outcome outcome = db.onWriteQueue([&] {
    return db->processing().persistStageFailureOutcome(kItem, Stage::summary, kReason, FailureKind::failed,
                                                       "en", std::numeric_limits<std::int64_t>::max(), 4.0,
                                                       300.0, 3600.0, db->clock().wallNow(), kOperation);
  });
  EXPECT_EQ(outcome, Outcome::retryScheduled(5001));
  EXPECT_DOUBLE_EQ(*notBefore(Stage::summary), nowSeconds() + 300.0);
}

// ---- The failure placeholder of a micro summary -----------------------------------------------------

TEST(MicroSummaryFailurePlaceholder, RecognisesThePlaceholderBehindCaseSpacingPrefixAndPunctuation) {
  struct Case {
    const char* text;
    bool placeholder;
  };
  // Letter case, runs of white space including the no-break space, punctuation at both ends and
  // one leading "Error:" are ignored. What remains must be the whole phrase: an extra word, a
  // second "error:" or an emoji makes it ordinary text. The fallback text of the summary stage is
  // a different phrase and does not count as this placeholder.
  const std::vector<Case> cases = {
      {"Unable to create summary.", true},
      {"Error:  Unable to create summary!", true},
      {"unable to create summary", true},
      {"  UNABLE\n\tto   create summary  ", true},
      {"error:unable to create summary", true},
      {"\u00ABUnable to create summary\u00BB", true},
      {"...Unable to create summary?!", true},
      {"Unable\u00A0to create summary.", true},
      {"Could not generate summary", false},
      {"", false},
      {"unable to create summary now", false},
      {"Unable to create a summary.", false},
      {"Warning: unable to create summary", false},
      {"Error: error: unable to create summary", false},
      {"unable to create summary \U0001F600", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessingStateStore::isMicroSummaryFailurePlaceholder(c.text), c.placeholder) << c.text;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
