// The loop's self-repair through the program's stage work over a real library file: the embeddings
// pass and its interval, the mail files parsed again, the invariants pass with its resets, forcing
// and throttles, the guarded repair write, and the report of a source without a run token.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/ProductionStageWorkTestSupport.h"
#include "pipeline/StageExecutionTestSupport.h"
#include "support/MailFixture.h"
#include "support/PrintedLines.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::anyLineContains;
using testing_support::MailFixture;
using testing_support::PipelineItemSeed;
using testing_support::ProductionStageWorkWorld;
using State = PipelineProcessingState;
using Date = std::chrono::system_clock::time_point;

// Several queries below spell this id as a literal 5, so the constant and those strings have to
// change together.
constexpr std::int64_t kItem = 5;

// Lets drive() run an operation without a value.
asio::awaitable<bool> finished(asio::awaitable<void> operation) {
  // The awaitable can only be moved, so it is handed on as an rvalue. If the operation throws, the
  // next line is not reached, so true means that it ended normally.
  co_await std::move(operation);
  co_return true;
}

// The tests seed items, run one pass through a helper and then read the database, the
// orchestrator's state or the printed lines. The two pass helpers take the time as an argument, so
// intervals are tested by passing later dates and the world's clock can stand still.
class PipelineSelfHealTest : public ::testing::Test, protected ProductionStageWorkWorld {
 protected:
  // The path is stored in the metadata, and its extension matters to the embeddings pass: without
  // text, a .png and an .emlx item are finished with different reasons.
  PipelineItemSeed item(std::int64_t id, State state, std::string content, std::string filepath) {
    PipelineItemSeed seed;
    seed.id = id;
    seed.state = state;
    seed.content = std::move(content);
    seed.metadata = nlohmann::json{{"filepath", std::move(filepath)}};
    return seed;
  }

  std::vector<std::string> embeddingsPass(Date now) {
    return testing_support::printedLines([&] {
      std::function<asio::awaitable<bool>()> operation = [this, now] {
        return finished(work->selfHealEmbeddingsInvariantIfNeeded(*orchestrator, now));
      };
      drive(std::move(operation));
    });
  }
  // With force left false the pass is subject to its interval. The reason appears in brackets in
  // the guard's message, which is why the expected texts below say "(periodic)" even for a forced
  // call that keeps the default.
  std::vector<std::string> invariantsPass(Date now, bool force = false, std::string reason = "periodic") {
    return testing_support::printedLines([&] {
      std::function<asio::awaitable<bool>()> operation = [this, now, force, reason] {
        return finished(work->selfHealPipelineInvariantsIfNeeded(*orchestrator, now, force, reason));
      };
      drive(std::move(operation));
    });
  }
  // The state comes back as the stored number in text form: "0" is pending, "2"
  // embeddingsComplete, "4" summaryComplete and "8" complete.
  std::string stateOf(std::int64_t id) {
    return query("SELECT processing_state FROM items WHERE id = " + std::to_string(id));
  }
  // The state and the failure reason the finalisation stored.
  std::string finishedAs(std::int64_t id) {
    // In SQL, joining text with NULL gives NULL, so without COALESCE an item that has no failure
    // reason would lose its state from the result too.
    return query("SELECT processing_state || '|' || COALESCE(failure_reason, 'none') FROM items WHERE id = " +
                 std::to_string(id));
  }

  // Held for the whole life of the fixture, because many checks search the log text that
  // printedLines collects.
  testing_support::ScopedLogLevel logs{LogLevel::full};
};

TEST_F(PipelineSelfHealTest, TheEmbeddingsPassRunsAtMostEveryTwoSeconds) {
  const Date start = clock.wallNow();
  // This pass finds an empty library, yet it still starts the interval. The item is added only
  // afterwards, so the first pass cannot have repaired it.
  embeddingsPass(start);
  addItem(item(kItem, State::embeddingsComplete, "Plenty of text here", "/Notes/a.md"));
  // 1.5 s later the pass does not run; 2.0 s after the first it does.
  embeddingsPass(start + std::chrono::milliseconds(1500));
  EXPECT_EQ(stateOf(kItem), "2");
  // Exactly 2 s is enough. The skipped call at 1.5 s did not restart the interval: if it had, only
  // 0.5 s would have passed here and the item would still be in state 2.
  const std::vector<std::string> lines = embeddingsPass(start + std::chrono::seconds(2));
  EXPECT_EQ(stateOf(kItem), "0");
  EXPECT_TRUE(anyLineContains(
      lines, "Self-heal: item #5 is embeddingsComplete but has no chunks; resetting to pending"));
  // The newest transition row must name the guard as the actor, so that a repair can be told from
  // ordinary stage work.
  EXPECT_EQ(query("SELECT actor FROM pipeline_transitions WHERE item_id = 5 ORDER BY id DESC LIMIT 1"),
            "pipeline_guard");
}

TEST_F(PipelineSelfHealTest, EmptyItemsAreFinishedByFamilyAndAContentlessLaterStateStaysListed) {
  addItems({item(kItem, State::embeddingsComplete, "", "/Notes/photo.png"),
            item(6, State::summaryComplete, "", "/Notes/later.md")});
  embeddingsPass(clock.wallNow());
  // An image without text goes straight to complete with a reason. It is not reset to pending like
  // the item with text in the test before.
  EXPECT_EQ(finishedAs(kItem), "8|OCR returned no text");
  // Finalisation refuses states above embeddingsComplete: the item is left as it is.
  EXPECT_EQ(stateOf(6), "4");
}

TEST_F(PipelineSelfHealTest, AMailFileIsParsedAgainForItsBodyOrFinishedWhenItHasNone) {
  const auto writeMail = [&](const std::string& name, const std::string& body) {
    const std::filesystem::path file = dir / (name + ".emlx");
    MailFixture::Message message;
    message.body = body;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the pass reads it. Binary mode keeps the bytes just as the fixture built them.
    std::ofstream(file, std::ios::binary) << MailFixture::emlx(message);
    return file.string();
  };
  // Both items start with empty content and no chunks; they differ only in what their file on disk
  // holds.
  addItems({item(kItem, State::embeddingsComplete, "", writeMail("5", "Hello there, a real body")),
            item(6, State::embeddingsComplete, "", writeMail("6", ""))});
  embeddingsPass(clock.wallNow());
  // The body read from the file replaces the empty content, and the word count is stored with it:
  // Hello, there, a, real, body make 5.
  EXPECT_EQ(query("SELECT content || '|' || word_count FROM items WHERE id = 5"),
            "Hello there, a real body|5");
  // With text in place the item returns to pending, so the embeddings stage can take it again.
  EXPECT_EQ(stateOf(kItem), "0");
  EXPECT_EQ(finishedAs(6), "8|Mail body empty (no chunks)");
}

TEST_F(PipelineSelfHealTest, AnItemMissingSummaryAndTagsIsResetToTheSummaryStageAndForced) {
  addItem(item(kItem, State::complete, "Text", "/Notes/a.md"));
  // A tag from the source "explicit" does not satisfy the invariant: the message expected below
  // still lists the LLM tags as missing.
  addTag(kItem, "mine", "explicit");
  const Date now = clock.wallNow();
  const std::vector<std::string> lines = invariantsPass(now);
  EXPECT_TRUE(
      anyLineContains(lines,
                      "[PipelineGuard] AUTO-HEAL (periodic): item #5 violates pipeline invariants "
                      "(missing/invalid micro summary; missing model title; missing LLM tags). Resetting to "
                      "embeddings_complete to re-run the pipeline."));
  EXPECT_EQ(stateOf(kItem), "2");
  // The forced entry holds the time at which it expires, here 30 s after the pass. The map belongs
  // to the orchestrator's queue, so the test reads it there.
  EXPECT_EQ(onQueue([&] { return state().forcedLLM.at(kItem); }), now + std::chrono::seconds(30));
}

TEST_F(PipelineSelfHealTest, AResetItemWaitsAMinuteAndAForcedPassRestartsTheInterval) {
  addItem(item(kItem, State::complete, "Text", "/Notes/a.md"));
  const Date start = clock.wallNow();
  invariantsPass(start);
  EXPECT_EQ(stateOf(kItem), "2");
  // The item is put back to complete by hand, so that it breaks the invariants again and only the
  // throttle can keep the next passes from resetting it.
  exec("UPDATE items SET processing_state = 8 WHERE id = 5");
  // A forced pass 1 s later runs, but the item was reset 1 s ago.
  invariantsPass(start + std::chrono::seconds(1), true, "watchdog");
  EXPECT_EQ(stateOf(kItem), "8");
  // The periodic pass is 15 s after the forced one, and the reset throttle lapses at 60 s.
  invariantsPass(start + std::chrono::seconds(15));
  // A pass that runs records its time here. The unforced call came 14 s after the forced one and
  // the value is still start + 1 s, so that call was skipped and the forced pass is what the
  // interval counts from.
  EXPECT_EQ(onQueue([&] { return state().lastPipelineInvariantHealAt; }), start + std::chrono::seconds(1));
  // Forcing gets past the interval of the pass but not past the wait of the single item: the reset
  // at 0 s is 59 s old here and still blocks, while at 61 s it no longer does.
  invariantsPass(start + std::chrono::seconds(59), true, "watchdog");
  EXPECT_EQ(stateOf(kItem), "8");
  invariantsPass(start + std::chrono::seconds(61), true, "watchdog");
  EXPECT_EQ(stateOf(kItem), "2");
}

TEST_F(PipelineSelfHealTest, MissingTitleTimestampsAreFixedInOneThrottledMessage) {
  // The rows go in as 7, 5, 6 and their modification times grow with the id. The sample order 7,
  // 6, 5 expected below can therefore not be the order of insertion.
  for (const std::int64_t id : {7, 5, 6}) {
    PipelineItemSeed seed = item(id, State::pending, "Text", "/Notes/a.md");
    // The seed has a model title but no timestamp for it, which is the one fault this test wants
    // repaired.
    seed.titleModel = "Model title";
    seed.modifiedAt = 1'700'000'000 + static_cast<double>(id);
    addItem(seed);
  }
  const Date start = clock.wallNow();
  const std::vector<std::string> lines = invariantsPass(start, true);
  EXPECT_TRUE(
      anyLineContains(lines,
                      "[PipelineGuard] AUTO-HEAL (periodic): fixed missing title_model_ts for 3 items "
                      "(sample ids: 7, 6, 5)."));
  EXPECT_EQ(query("SELECT count(*) FROM items WHERE title_model_ts IS NULL"), "0");
  // The batch message at start has used up this key for 30 s. The refusal at 29 s must not extend
  // the wait, or the question at exactly 30 s would be refused as well.
  EXPECT_FALSE(onQueue([&] {
    return ProductionPipelineStageWork::shouldEmitPipelineGuardLog(*orchestrator, "title-ts-batch",
                                                                   start + std::chrono::seconds(29));
  }));
  EXPECT_TRUE(onQueue([&] {
    return ProductionPipelineStageWork::shouldEmitPipelineGuardLog(*orchestrator, "title-ts-batch",
                                                                   start + std::chrono::seconds(30));
  }));
}

TEST_F(PipelineSelfHealTest, FullThrottleMapsAreEmptiedBeforeTheNextCheck) {
  const Date now = clock.wallNow();
  // Ids 1000 to 10,999 give 10,000 entries, and the item's own makes 10,001. That last entry says
  // the item was reset just now, so it would block the repair if the map were kept.
  onQueue([&] {
    for (std::int64_t id = 1000; id < 11'000; ++id) state().pipelineInvariantLastResetAt[id] = now;
    state().pipelineInvariantLastResetAt[kItem] = now;
  });
  addItem(item(kItem, State::complete, "Text", "/Notes/a.md"));
  invariantsPass(now, true);
  EXPECT_EQ(stateOf(kItem), "2");
  // The one entry left is the item's own, written by the reset after the map had been emptied.
  EXPECT_EQ(onQueue([&] { return state().pipelineInvariantLastResetAt.size(); }), 1U);
}

TEST_F(PipelineSelfHealTest, TheGuardedWriteRefusesAnotherSetAndLogsWhatThrows) {
  addItem(item(kItem, State::complete, "Text", "/Notes/a.md"));
  // Runs one guarded write and returns whether it was carried out. The body is copied into the
  // operation, so each call can bring its own.
  const auto mutate = [&](std::function<void(SourcesDatabase&)> body) {
    std::function<asio::awaitable<bool>()> operation = [this, body] {
      return ProductionPipelineStageWork::automaticPipelineMutation(
          *orchestrator, kItem, "pipeline.self-heal-title-timestamp", body);
    };
    // If the drive yields no result, true makes the two refusal checks fail instead of passing by
    // accident. The last check expects true, so it needs the flag beside it to prove that the body
    // ran.
    return drive(std::move(operation)).value_or(true);
  };
  bool ran = false;
  // Moving the source to another set takes it out of the orchestrator's own set, and the write is
  // then refused before its body is called.
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('other', 'Other', 11);"
      "UPDATE sources SET set_id = 'other' WHERE id = 1");
  std::vector<std::string> lines =
      testing_support::printedLines([&] { EXPECT_FALSE(mutate([&](SourcesDatabase&) { ran = true; })); });
  EXPECT_FALSE(ran);
  // A refusal is quiet: the caller gets false, but no failure line is printed. That line is kept
  // for a body that throws.
  EXPECT_FALSE(anyLineContains(lines, "Automatic pipeline repair failed"));

  exec("UPDATE sources SET set_id = 'work' WHERE id = 1");
  // The exception does not leave the guarded write. It becomes a false result and a log line with
  // the operation, the source and the exception's text.
  lines = testing_support::printedLines(
      [&] { EXPECT_FALSE(mutate([](SourcesDatabase&) { throw std::runtime_error("disk full"); })); });
  EXPECT_TRUE(anyLineContains(lines,
                              "Automatic pipeline repair failed operation=pipeline.self-heal-title-timestamp "
                              "sourceId=1: disk full"));
  EXPECT_TRUE(mutate([&](SourcesDatabase&) { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(PipelineSelfHealTest, AMissingTokenIsReportedOncePerSourceWithinThirtySeconds) {
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
      "(4, 'folder', 'n', 'S1', 'N', 1, 0)");
  // Each call builds a bare item that carries nothing but its source id, since the report is made
  // and throttled by source.
  const auto note = [&](std::int64_t source) {
    Item candidate;
    candidate.sourceId = source;
    return testing_support::printedLines([&] {
      std::function<asio::awaitable<bool>()> operation = [this, candidate] {
        return finished(work->noteMissingLifecycleToken(*orchestrator, candidate));
      };
      drive(std::move(operation));
    });
  };
  const std::string expected =
      "StrictPipelineOrchestrator: candidate skipped because lifecycle token is missing sourceId=4 "
      "namespace=n "
      "ownership=set:S1 active=true internal=false";
  EXPECT_TRUE(anyLineContains(note(4), expected));
  EXPECT_FALSE(anyLineContains(note(4), "lifecycle token is missing"));
  // Source 9 has no row, so the report says so in place of the details. It is printed although
  // source 4 was reported just before, because each source has its own throttle.
  EXPECT_TRUE(
      anyLineContains(note(9), "lifecycle token is missing sourceId=9 source-row-missing-or-invalid"));
  // This report takes its time from the world's clock, not from an argument, so the clock itself
  // has to move. Exactly 30 s is enough.
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(anyLineContains(note(4), expected));
}

TEST_F(PipelineSelfHealTest, AForcedEntryExpiringNowGoesWithItsFrontQueuePlace) {
  const Date now = clock.wallNow();
  const std::vector<std::int64_t> front = onQueue([&] {
    // Entry 1 expires exactly at the time of the purge and entry 2 one second later, which tests
    // the edge: an expiry equal to now already counts as expired.
    state().forcedLLM = {{1, now}, {2, now + std::chrono::seconds(1)}};
    state().frontLLMQueue = {1, 2};
    StrictPipelineOrchestrator::LoopSteps::purgeExpiredForcedEntries(*orchestrator, now);
    return state().frontLLMQueue;
  });
  // The id has to leave both places. If it stayed in the front queue, it would keep its priority
  // after its forcing had ended.
  EXPECT_EQ(front, std::vector<std::int64_t>{2});
  EXPECT_FALSE(onQueue([&] { return state().forcedLLM.contains(1); }));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
