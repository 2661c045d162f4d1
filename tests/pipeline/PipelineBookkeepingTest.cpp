// The orchestrator's bookkeeping in its test world: the per-item write that finishes an item without
// usable text, run inside the caller's transaction on a real database file the way the batch runs
// it; the pruning of the once-only fallback log; the per-state counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DBWriteError.h"
#include "database/SourcesDatabase.h"
#include "pipeline/NoContentFinalization.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using Predicates = StrictPipelineOrchestrator::PredicateSteps;
using Disposition = NoContentDisposition;
using Family = NoContentDisposition::Family;
using State = PipelineProcessingState;
using testing_support::PipelineItemSeed;

constexpr std::int64_t kRetryLimit = 10;

class PipelineBookkeepingTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  PipelineBookkeepingTest() {
    create();
    // Every state change is recorded, so a test can count the steps of the walk.
    exec(
        "CREATE TABLE steps(id INTEGER PRIMARY KEY, f INTEGER, t INTEGER);"
        "CREATE TRIGGER record_step AFTER UPDATE OF processing_state ON items BEGIN INSERT INTO steps(f, t) "
        "VALUES (old.processing_state, new.processing_state); END");
  }

  // An empty note in the state, with retries pending at every stage, an old failure mark, the
  // model's tag "stale", the user's tag "mine" and an English summary.
  void seedEmptyNote(std::int64_t id, State state, const std::string& filepath = "/Notes/empty.md") {
    PipelineItemSeed seed;
    seed.id = id;
    seed.state = state;
    seed.content = " \n";
    seed.metadata = json{{"filepath", filepath}};
    seed.embeddingRetryCount = 4;
    seed.embeddingNotBefore = nowSeconds() + 60;
    seed.summaryNotBefore = nowSeconds() + 60;
    addItem(seed);
    exec(
        "UPDATE items SET summary_retry_count = 2, failed_at_stage = 0, failure_kind = 1, failure_reason = "
        "'old' WHERE id = " +
        std::to_string(id));
    addTag(id, "stale", "llm");
    addTag(id, "mine", "explicit");
    exec("INSERT INTO item_summaries (item_id, lang, inputs_hash, summary, confidence, updated_at) VALUES (" +
         std::to_string(id) + ", 'en', 'h', 'An old summary', 0.5, 10)");
  }

  // The batch's transaction around the body, as the batch opens it for one request.
  std::optional<NoContentFinalizationResult> finalize(std::int64_t id, Family expected) {
    const NoContentFinalizationRequest request{id, expected, folderToken};
    return db.onWriteQueue([&] {
      std::optional<NoContentFinalizationResult> result;
      db->withTransaction(TransactionMode::immediate, "pipeline.finalizeNoContent", [&] {
        result =
            Predicates::finalizeNoContentInTransaction(db.db(), request, kRetryLimit, "de", request.runToken);
      });
      return result;
    });
  }

  std::string rowOf(std::int64_t id) {
    return query(
        "SELECT processing_state || '|' || quote(failed_at_stage) || '|' || quote(failure_kind) || '|' || "
        "quote(failure_reason) || '|' || embedding_retry_count || '/' || quote(embedding_retry_not_before) "
        "|| ' "
        "' || summary_retry_count || '/' || quote(summary_retry_not_before) || '|' || quote(title_model) || "
        "'|' "
        "|| quote(last_indexed) FROM items WHERE id = " +
        std::to_string(id));
  }
  std::string summariesOf(std::int64_t id) { return testing_support::itemSummaryRows(db.file(), id); }
  std::string tagsOf(std::int64_t id) { return testing_support::itemTagLinks(db.file(), id); }
  std::string stepsOf() {
    return query(
        "SELECT COALESCE(group_concat(f || '>' || t, ' '), 'none') FROM (SELECT f, t FROM steps ORDER BY "
        "id)");
  }
  std::string snapshot(std::int64_t id) {
    return rowOf(id) + "\n" + summariesOf(id) + "\n" + tagsOf(id) + "\n" + stepsOf();
  }
};

// ---- The per-item write -------------------------------------------------------------------------

TEST_F(PipelineBookkeepingTest, AnEmptyNoteIsFinishedFromEmbeddingsCompleteInSixSteps) {
  seedEmptyNote(5, State::embeddingsComplete);
  const std::optional<NoContentFinalizationResult> result = finalize(5, Family::generic);

  ASSERT_TRUE(result);
  EXPECT_EQ(result->disposition, Disposition::genericWithoutText());
  EXPECT_EQ(result->item.id, 5);
  EXPECT_EQ(result->item.content, " \n");
  EXPECT_EQ(result->runToken, folderToken);

  const std::string now = query("SELECT " + std::to_string(nowSeconds()));
  EXPECT_EQ(rowOf(5), "8|0|2|'No text content (no chunks)'|0/NULL 0/NULL|'No text content'|" + now);
  EXPECT_EQ(stepsOf(), "2>3 3>4 4>5 5>6 6>7 7>8");
  // The summary of the Set's language is written beside the other language's.
  EXPECT_EQ(summariesOf(5), "de|no-content-generic|No readable content detected|NULL|" + now +
                                ";en|h|An old summary|0.5|10.0");
  // The model's tags are replaced; the user's tag stays.
  EXPECT_EQ(tagsOf(5), "mine:explicit:NULL,no-text-content:llm:0.8");
  EXPECT_EQ(query("SELECT tags_llm_ts FROM items WHERE id = 5"), now);
  EXPECT_EQ(query("SELECT ai_title FROM search_index WHERE rowid = 5"), "No text content");
}

TEST_F(PipelineBookkeepingTest, AnImageIsRecordedAsATextRecognitionFailure) {
  seedEmptyNote(6, State::pending, "/Photos/scan.png");
  const std::optional<NoContentFinalizationResult> result = finalize(6, Family::image);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->disposition, Disposition::imageWithoutText(false));
  EXPECT_EQ(query("SELECT processing_state || '|' || failed_at_stage || '|' || failure_reason FROM items"),
            "8|-1|OCR returned no text");
  EXPECT_EQ(stepsOf(), "0>1 1>2 2>3 3>4 4>5 5>6 6>7 7>8");
}

TEST_F(PipelineBookkeepingTest, AnItemThatIsNoLongerOfTheExpectedKindIsLeftAlone) {
  struct Case {
    std::string label;
    State state;
    Family expected;
    bool withChunk;
  };
  const Case cases[] = {
      // The caller saw an image; the item is now an ordinary empty file.
      {"another family", State::pending, Family::image, false},
      // A stage claimed the item after the caller looked: the evidence read inside the write says so.
      {"claimed by a stage", State::summaryInProgress, Family::generic, false},
      {"chunks written since", State::embeddingsComplete, Family::generic, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM items; DELETE FROM steps");
    seedEmptyNote(5, c.state);
    if (c.withChunk) addChunk(5);
    const std::string before = snapshot(5);
    EXPECT_EQ(finalize(5, c.expected), std::nullopt);
    EXPECT_EQ(snapshot(5), before);
  }
  // An item that is gone.
  EXPECT_EQ(finalize(404, Family::generic), std::nullopt);
}

TEST_F(PipelineBookkeepingTest, AFailingWriteIsThrownAndTheCallersTransactionLeavesTheItemAsItWas) {
  seedEmptyNote(5, State::embeddingsComplete);
  const std::string before = snapshot(5);
  // The tags' step already refreshes the search row: what the steps before it wrote must go too.
  exec("DROP TABLE search_index");
  try {
    finalize(5, Family::generic);
    ADD_FAILURE() << "no error thrown";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.operation, "pipeline.finalizeNoContent.tags.searchIndex.schema") << error.message;
  }
  EXPECT_EQ(snapshot(5), before);
}

// ---- Pruning the once-only fallback log ---------------------------------------------------------

class LoggedFallbacksPruneTest : public PipelineBookkeepingTest {
 protected:
  using Date = std::chrono::system_clock::time_point;

  void keys(std::size_t count) {
    onQueue([&] {
      state().loggedFallbacks.clear();
      for (std::size_t index = 0; index < count; ++index)
        state().loggedFallbacks.insert("key-" + std::to_string(index));
    });
  }
  std::vector<std::string> prune(Date at, bool force, std::string reason = "periodic") {
    return testing_support::printedLines([&] {
      onQueue([&] { Predicates::pruneLoggedFallbacksIfNeeded(*orchestrator, at, reason, force); });
    });
  }
  std::size_t count() {
    return onQueue([&] { return state().loggedFallbacks.size(); });
  }
  Date lastReset() {
    return onQueue([&] { return state().loggedFallbacksLastResetAt; });
  }

  const Date now = clock.wallNow();
  // The scheduler's information lines show at the full level only.
  testing_support::ScopedLogLevel fullLog{LogLevel::full};
};

bool hasLineEndingWith(const std::vector<std::string>& lines, const std::string& end) {
  for (const std::string& line : lines) {
    if (line.ends_with(end)) return true;
  }
  return false;
}

TEST_F(LoggedFallbacksPruneTest, AFewKeysWithinADayStay) {
  keys(100);
  onQueue([&] { state().loggedFallbacksLastResetAt = now - 23h; });
  EXPECT_TRUE(prune(now, false).empty());
  EXPECT_EQ(count(), 100u);
  EXPECT_EQ(lastReset(), now - 23h);
}

TEST_F(LoggedFallbacksPruneTest, FiftyThousandKeysOrADayClearTheSet) {
  keys(50'000);
  onQueue([&] { state().loggedFallbacksLastResetAt = now - 1h; });
  EXPECT_TRUE(hasLineEndingWith(
      prune(now, false), "StrictPipelineOrchestrator: clearing loggedFallbacks (periodic) [count=50000]"));
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(lastReset(), now);

  keys(3);
  EXPECT_TRUE(hasLineEndingWith(prune(now + 24h, false),
                                "StrictPipelineOrchestrator: clearing loggedFallbacks (periodic) [count=3]"));
  EXPECT_EQ(count(), 0u);
}

TEST_F(LoggedFallbacksPruneTest, AForcedPruneOfAnEmptySetLogsNothingAndResetsTheDate) {
  keys(0);
  EXPECT_TRUE(prune(now, true, "system_will_sleep").empty());
  EXPECT_EQ(lastReset(), now);

  keys(2);
  EXPECT_TRUE(hasLineEndingWith(
      prune(now + 1s, true, "system_will_sleep"),
      "StrictPipelineOrchestrator: clearing loggedFallbacks (system_will_sleep) [count=2]"));
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(lastReset(), now + 1s);
}

// ---- Counts -------------------------------------------------------------------------------------

TEST_F(PipelineBookkeepingTest, TheCountsSnapshotTalliesItemsPerState) {
  std::vector<PipelineItemSeed> seeds;
  const State states[] = {State::pending, State::pending, State::summaryComplete, State::complete};
  for (std::int64_t index = 0; index < 4; ++index) {
    PipelineItemSeed seed;
    seed.id = index + 1;
    seed.state = states[index];
    seeds.push_back(seed);
  }
  addItems(seeds);
  const ProcessingStateCounts counts =
      runOnOrchestrator(Predicates::processingStateCountsSnapshot(*orchestrator));
  EXPECT_EQ(counts,
            (ProcessingStateCounts{{State::pending, 2}, {State::summaryComplete, 1}, {State::complete, 1}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
