// The embedding stage's runner over a real database file and the real embeddings router and online
// client asking the fake service on 127.0.0.1: a full run and the resumes of interrupted ones,
// counted at the fake; the blank text; the refusals (a changed, deleted or moved item, a stale
// token, an inactive source, a cancelled task); the errors of the service, the store and the local
// helper as results; and the chunking's automation event. The runner runs in a pipeline task on
// the orchestrator's queue, as the stage tasks run it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DBWriteError.h"
#include "pipeline/PipelineEmbeddingSteps.h"
#include "pipeline/PipelineOnlineTestSupport.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/SmartChunker.h"
#include "support/AutomationLogEvents.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Steps = StrictPipelineOrchestrator::EmbeddingSteps;
using Kind = StageExecutionResult::Kind;
using State = PipelineProcessingState;
using testing_support::FakeGate;
using testing_support::FakeReply;
using testing_support::PipelineItemSeed;
namespace Fake = testing_support::FakeOpenRouter;

// The SQL in this fixture and its tests spells this id out as 5, in conditions such as "WHERE id =
// 5", so a change here has to be made in those strings too.
constexpr std::int64_t kItem = 5;

// Numbered sentences, so that every chunk of the text differs from the others.
std::string sentences(int count) {
  // Counting from 1000 keeps the number at four digits for up to 9000 sentences, so each sentence
  // is 34 bytes long: sentences(250) is 8500 bytes. The tests that expect five chunks depend on
  // that length.
  std::string text;
  for (int i = 0; i < count; ++i) text += "Sentence number " + std::to_string(1000 + i) + " of the note. ";
  return text;
}

// A SQL text literal, with each single quote doubled: it's becomes 'it''s'. Chunk content goes
// into the statement as text, not as a bound parameter.
std::string sqlText(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// A test seeds item 5, starts the runner through run(), start() or startHeld(), and then compares
// three records: the texts the fake service received, the rows in chunks, and last_indexed of the
// item. The fake's request log grows over the whole test, while tests with several cases empty the
// tables between them.
class PipelineEmbeddingStepsTest : public ::testing::Test, protected testing_support::PipelineOnlineWorld {
 protected:
  PipelineEmbeddingStepsTest() { create(); }

  // The item in the folder source, claimed for its embeddings.
  Item seedItem(const std::string& content) {
    // Writes the database row and returns an Item with the same id, source, name and text. The two
    // are separate copies: a later UPDATE changes the row while the runner keeps the old Item,
    // which is how the refusal tests create a conflict.
    PipelineItemSeed seed;
    seed.id = kItem;
    seed.state = State::embeddingInProgress;
    seed.content = content;
    addItem(seed);
    Item item;
    item.id = kItem;
    item.sourceId = kFolderSource;
    item.displayName = seed.displayName;
    item.content = content;
    return item;
  }

  PipelineStageAIContext stageContext() {
    // Captures the folder token and the current settings at the moment of the call, so a test must
    // change the AI mode before it starts the runner.
    PipelineStageAIContext context =
        PipelineStageAIContext::capture(std::string(kSetId), folderToken, registry, defaults);
    // The item id and stage given here are what the full-run test finds again in the
    // "onlineRequest" events.
    context.requestContext = OnlineRequestContext{
        OnlineSourceCostWarningCostContext{kFolderSource, kItem, PipelineStage::embeddings},
        OnlineAdaptiveAdmissionClaim{}};
    return context;
  }

  // Shared by the test and the coroutine. An empty result means the runner has not returned yet,
  // which is what finish() waits on.
  struct Running {
    std::optional<StageExecutionResult> result;
  };

  // Item, context and result holder are taken by value, so the coroutine frame owns them across
  // its suspensions and does not depend on the lambda that called it. The orchestrator is a plain
  // reference and must outlive the task.
  static asio::awaitable<void> runInto(StrictPipelineOrchestrator& orchestrator, Item item,
                                       PipelineStageAIContext context, std::shared_ptr<Running> into) {
    // Assigned when the runner returns. If it threw instead, the result would stay empty and
    // finish() would report "did not finish".
    into->result = co_await Steps::runEmbeddings(orchestrator, std::move(item), std::move(context));
  }

  // The runner in a pipeline task of its own on the orchestrator's queue.
  std::pair<std::shared_ptr<Running>, PipelineTask> start(Item item) {
    // The context is captured in the lambda's initializer, so it is taken inside this call, before
    // the task's body runs. The task is returned next to the result holder for tests that cancel
    // it.
    auto running = std::make_shared<Running>();
    PipelineTask task = PipelineTask::start(
        orchestrator->queue().executor(),
        [&orchestrator = *orchestrator, item = std::move(item), context = stageContext(),
         running](const PipelineTask::Mark&) { return runInto(orchestrator, item, context, running); });
    return {running, task};
  }
  // The runner started with the next vector held back until the gate opens; returns once the fake
  // service holds that request.
  std::pair<std::shared_ptr<Running>, PipelineTask> startHeld(Item item, const FakeGate& gate) {
    // A normal successful reply with a gate put in front of its first step, so nothing of the
    // answer is sent before the test opens the gate. That gives the test a fixed point between
    // request and answer at which to change the row or cancel the task.
    FakeReply held = FakeReply::json(200, Fake::embeddings({Fake::vectorFor("x")}));
    held.script.insert(held.script.begin(), FakeReply::Step{FakeReply::Step::Kind::gate, {}, {}, gate});
    server.enqueue(kEmbeddingsPath, held);
    // Counted before the start because the log still holds the requests of earlier cases; the wait
    // is for exactly one more.
    const std::size_t before = requestedTexts().size();
    auto started = start(std::move(item));
    EXPECT_TRUE(driveUntil([&] { return requestedTexts().size() == before + 1; }));
    return started;
  }
  // Drives the world until the runner has returned, then runs what is still queued, so that the
  // assertions see a settled state. EXPECT_TRUE does not leave the function, so value_or supplies
  // a failure result when the runner did not finish.
  StageExecutionResult finish(const std::shared_ptr<Running>& running) {
    EXPECT_TRUE(driveUntil([&] { return running->result.has_value(); }));
    manual.runUntilIdle();
    return running->result.value_or(StageExecutionResult::failure("did not finish"));
  }
  // The temporary pair lives until the end of the full expression, so the task handle stays alive
  // while finish() waits.
  StageExecutionResult run(Item item) { return finish(start(std::move(item)).first); }

  // Expected chunks come from the real chunker with its default settings, not from fixed texts.
  // The tests therefore check that the runner sends and stores what the chunker yields, not where
  // the chunker cuts.
  std::vector<Chunk> chunksOf(const std::string& text) {
    return SmartChunker().chunkWithOverlap(text, kItem);
  }

  // The texts sent to the embeddings endpoint, in order.
  std::vector<std::string> requestedTexts() const {
    // Reads the first entry of "input", so a request with several texts would show up as its first
    // one. The list covers the whole test; loops over cases compare its growth or a slice of it.
    std::vector<std::string> texts;
    for (const testing_support::FakeRequest& request : server.requests()) {
      if (request.path() == kEmbeddingsPath) texts.push_back(request.json()["input"][0].get<std::string>());
    }
    return texts;
  }
  static std::vector<std::string> contentsAt(const std::vector<Chunk>& chunks, std::vector<int> indices) {
    std::vector<std::string> texts;
    for (int index : indices) texts.push_back(chunks.at(static_cast<std::size_t>(index)).content);
    return texts;
  }

  // A row of an earlier run, marked by its model id.
  void storeOldChunk(std::int64_t index, const std::string& content) {
    // The model id "old" tells the rows apart afterwards: a row the runner kept still reads "old",
    // a row it wrote reads the current model's id.
    exec("INSERT INTO chunks (item_id, chunk_index, content, embedding_model_id) VALUES (" +
         std::to_string(kItem) + ", " + std::to_string(index) + ", " + sqlText(content) + ", 'old')");
  }
  // "index:model" of each chunk row, by index.
  std::string chunkRows() {
    // group_concat skips NULL values and gives NULL for no rows. The inner COALESCE keeps a chunk
    // without a model visible as "-", the outer one turns an empty table into "none". Two rows
    // could read "0:old 1:old".
    return query(
        "SELECT COALESCE(group_concat(chunk_index || ':' || COALESCE(embedding_model_id, '-'), ' '), 'none') "
        "FROM (SELECT chunk_index, embedding_model_id FROM chunks WHERE item_id = 5 ORDER BY chunk_index)");
  }
  // quote() renders a missing time as the text NULL, so "not indexed" can be compared like a
  // value.
  std::string lastIndexed() { return query("SELECT quote(last_indexed) FROM items WHERE id = 5"); }
  // Sent through SQLite so that the number is formatted by the same engine as lastIndexed(). The
  // comparison needs the world's clock to stand still between the runner's write and this call.
  std::string nowText() { return query("SELECT " + std::to_string(nowSeconds())); }

  // Queued work runs first, so that events still waiting to be written are in the file before it
  // is read.
  std::vector<nlohmann::json> automationEvents(const std::string& kind) {
    manual.runUntilIdle();
    return testing_support::automationLogEvents(dir / "automation.jsonl", kind);
  }
};

// ---- Runs and resumes -----------------------------------------------------------------------------

TEST_F(PipelineEmbeddingStepsTest, AFullRunStoresEveryChunkWithItsVectorThenMarksTheItemIndexed) {
  const std::string text = sentences(250);
  const std::vector<Chunk> chunks = chunksOf(text);
  // The literal indices 0 to 4 below rely on this count, so a change in chunking stops the test
  // here.
  ASSERT_EQ(chunks.size(), 5u);

  EXPECT_EQ(run(seedItem(text)), StageExecutionResult::success());

  EXPECT_EQ(requestedTexts(), contentsAt(chunks, {0, 1, 2, 3, 4}));
  // One line per chunk in the column order of the query below. The constant tail stands for
  // normalized = 1, the model id, 8 dimensions and a 32-byte vector, four bytes for each
  // dimension. A NULL in one of the columns would drop that row from group_concat and so break the
  // match.
  std::string expected;
  for (const Chunk& c : chunks) {
    if (!expected.empty()) expected += "\n";
    expected += std::to_string(c.index) + "|" + c.content + "|" + std::to_string(c.startToken) + "|" +
                std::to_string(c.endToken) + "|" + std::to_string(c.overlapPrev) + "|" +
                std::to_string(c.overlapNext) + "|1|qwen/qwen3-embedding-8b|8|32";
  }
  EXPECT_EQ(
      query("SELECT group_concat(chunk_index || '|' || content || '|' || start_token || '|' || end_token "
            "|| '|' || overlap_prev || '|' || overlap_next || '|' || embedding_normalized || '|' || "
            "embedding_model_id || '|' || embedding_dimensions || '|' || length(embedding), char(10)) "
            "FROM (SELECT * FROM chunks WHERE item_id = 5 ORDER BY chunk_index)"),
      expected);
  EXPECT_EQ(lastIndexed(), nowText());
  // The runner moves no state: that is the dispatch's.
  EXPECT_EQ(query("SELECT processing_state FROM items WHERE id = 5"), "1");
  // Each request carried the stage's context to the request log.
  const std::vector<nlohmann::json> requests = automationEvents("onlineRequest");
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].value("itemId", ""), "5");
  EXPECT_EQ(requests[0].value("stage", ""), "embeddings");
}

// Seven stored rows against five chunks, or a first chunk with other content, make the runner
// start over; otherwise it requests the missing indices. With rows 0, 1 and 2 stored and chunk 0
// unchanged, it asks for 3 and 4.
TEST_F(PipelineEmbeddingStepsTest, AResumeSendsOnlyWhatNoEarlierRunStoredForTheSameText) {
  const std::string text = sentences(250);
  const std::vector<Chunk> chunks = chunksOf(text);
  ASSERT_EQ(chunks.size(), 5u);
  struct Case {
    const char* name;
    std::set<std::int64_t> stored;
    // Has an effect only when index 0 is among the stored rows; the case that stores 3 and 4 is
    // the same with either value.
    bool sameFirstChunk;
    std::vector<int> requested;
    std::string rows;
  };
  const std::string fresh =
      "0:qwen/qwen3-embedding-8b 1:qwen/qwen3-embedding-8b 2:qwen/qwen3-embedding-8b "
      "3:qwen/qwen3-embedding-8b 4:qwen/qwen3-embedding-8b";
  const std::vector<Case> cases = {
      {"a prefix with the same first chunk",
       {0, 1, 2},
       true,
       {3, 4},
       "0:old 1:old 2:old 3:qwen/qwen3-embedding-8b 4:qwen/qwen3-embedding-8b"},
      {"more chunks than the text now has", {0, 1, 2, 3, 4, 5, 6}, true, {0, 1, 2, 3, 4}, fresh},
      // Chunks other than the first are trusted without a comparison.
      {"a subset without the first chunk",
       {3, 4},
       true,
       {0, 1, 2},
       "0:qwen/qwen3-embedding-8b 1:qwen/qwen3-embedding-8b 2:qwen/qwen3-embedding-8b 3:old 4:old"},
      {"a first chunk of another text", {0, 1}, false, {0, 1, 2, 3, 4}, fresh},
  };
  // Number of requests made by the earlier cases; the comparison below starts behind them.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    exec("DELETE FROM items; DELETE FROM chunks;");
    const Item item = seedItem(text);
    for (std::int64_t index : c.stored) {
      // Only row 0 can be made to differ. In the last case row 1 holds the correct text and is
      // still requested again, because the first chunk alone decides.
      const bool same = index != 0 || c.sameFirstChunk;
      // Rows 5 and 6 have no counterpart in the text, so they get filler; the index check also
      // keeps the access inside the five chunks.
      storeOldChunk(index,
                    index < 5 && same ? chunks[static_cast<std::size_t>(index)].content : "other text");
    }
    EXPECT_EQ(run(item), StageExecutionResult::success()) << c.name;
    const std::vector<std::string> texts = requestedTexts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(seen), texts.end()),
              contentsAt(chunks, c.requested))
        << c.name;
    seen = texts.size();
    EXPECT_EQ(chunkRows(), c.rows) << c.name;
    EXPECT_EQ(lastIndexed(), nowText()) << c.name;
  }
}

// Blank text counts as a completed run: the old rows go away and last_indexed is set, for the
// empty string as well as for whitespace.
TEST_F(PipelineEmbeddingStepsTest, ABlankTextDropsTheOldChunksAndIsIndexedWithoutARequest) {
  for (const std::string content : {"", " \n\t "}) {
    exec("DELETE FROM items; DELETE FROM chunks;");
    const Item item = seedItem(content);
    storeOldChunk(0, "old text");
    storeOldChunk(1, "more old text");
    EXPECT_EQ(run(item), StageExecutionResult::success());
    EXPECT_EQ(chunkRows(), "none");
    EXPECT_EQ(lastIndexed(), nowText());
  }
  EXPECT_TRUE(requestedTexts().empty());
}

TEST_F(PipelineEmbeddingStepsTest, AnItemWithoutIdFailsWithoutTouchingAnything) {
  Item item = seedItem(sentences(10));
  // The row with id 5 stays in the database; just the Item handed to the runner lacks its id. The
  // missing chunking event shows that the runner returns before it splits the text.
  item.id.reset();
  EXPECT_EQ(run(item), StageExecutionResult::failure("missing id"));
  EXPECT_TRUE(requestedTexts().empty());
  EXPECT_TRUE(automationEvents("chunkProjection").empty());
  EXPECT_EQ(lastIndexed(), "NULL");
}

// ---- Refusals -----------------------------------------------------------------------------------

TEST_F(PipelineEmbeddingStepsTest, AnItemChangedWhileItsChunkIsEmbeddedGetsNoRowOfTheNewText) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"text changed", "UPDATE items SET content = 'A new text' WHERE id = 5"},
      {"deleted", "UPDATE items SET deleted = 1 WHERE id = 5"},
      {"moved to another source", "UPDATE items SET source_id = 2 WHERE id = 5"},
      {"no longer claimed", "UPDATE items SET processing_state = 0 WHERE id = 5"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM items; DELETE FROM chunks;");
    const std::size_t before = requestedTexts().size();
    FakeGate gate;
    // The runner now waits for the vector of chunk 0. The change to the row falls between request
    // and store, so the vector arrives normally but must not be written, and chunk 1 must not be
    // requested.
    auto [running, task] = startHeld(seedItem(sentences(250)), gate);
    exec(c.change);
    gate.open();
    EXPECT_EQ(finish(running), StageExecutionResult::cancelled()) << c.name;
    EXPECT_EQ(requestedTexts().size(), before + 1) << c.name;
    EXPECT_EQ(chunkRows(), "none") << c.name;
    EXPECT_EQ(lastIndexed(), "NULL") << c.name;
  }
}

TEST_F(PipelineEmbeddingStepsTest, AStaleTokenEndsTheRunBeforeTheNextRequest) {
  const Item item = seedItem(sentences(250));
  auto [running, task] = start(item);
  // Step by step until the first chunk is stored, then the source's run ends.
  ASSERT_TRUE(stepUntil([&] { return chunkRows() != "none"; }));
  registry.invalidateSource(kFolderSource, "folder:notes", kSetId, {SourceRunDomain::pipeline}, "test");
  EXPECT_EQ(finish(running), StageExecutionResult::cancelled());
  EXPECT_EQ(requestedTexts().size(), 1u);
  // The chunk stored before the token went stale stays in place, while last_indexed stays NULL. A
  // later run can pick up from that row.
  EXPECT_EQ(chunkRows(), "0:qwen/qwen3-embedding-8b");
  EXPECT_EQ(lastIndexed(), "NULL");
}

TEST_F(PipelineEmbeddingStepsTest, NoRequestGoesOutForARunThatMayNoLongerWrite) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
  };
  // The stale token last: it stays stale.
  const std::vector<Case> cases = {
      {"inactive source", [&] { exec("UPDATE sources SET is_active = 0 WHERE id = 1"); }},
      {"stale token",
       [&] {
         registry.invalidateSource(kFolderSource, "folder:notes", kSetId, {SourceRunDomain::pipeline}, "t");
       }},
  };
  for (const Case& c : cases) {
    // Reactivates the source after the first case; otherwise the second would be refused for the
    // inactive source and would prove nothing about the token.
    exec("DELETE FROM items; UPDATE sources SET is_active = 1 WHERE id = 1;");
    const Item item = seedItem(sentences(250));
    c.refuse();
    EXPECT_EQ(run(item), StageExecutionResult::cancelled()) << c.name;
    EXPECT_EQ(chunkRows(), "none") << c.name;
  }
  EXPECT_TRUE(requestedTexts().empty());
}

TEST_F(PipelineEmbeddingStepsTest, ATaskCancelledWhileTheServiceHoldsTheRequestStoresNothing) {
  FakeGate gate;
  auto [running, task] = startHeld(seedItem(sentences(250)), gate);
  // Cancelled before the gate opens, so the request is already out and its answer arrives in a
  // task that has been cancelled.
  task.cancel();
  // The vector is sent after the cancellation.
  gate.open();
  EXPECT_EQ(finish(running), StageExecutionResult::cancelled());
  EXPECT_EQ(requestedTexts().size(), 1u);
  EXPECT_EQ(chunkRows(), "none");
  EXPECT_EQ(lastIndexed(), "NULL");
}

// ---- Errors -------------------------------------------------------------------------------------

TEST_F(PipelineEmbeddingStepsTest, TheServicesRefusalsBecomeTerminalInputsOrRetriableFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    StageExecutionResult expected;
  };
  // The first two cases are oversized inputs, recognised by the provider code or by the message.
  // The reported code is the provider's when there is one, "20015", and otherwise the HTTP status,
  // "422". A 400 without either sign stays an ordinary failure, like the 500.
  const std::vector<Case> cases = {
      {"provider code 20015", Fake::error(400, "Input exceeds the model's limit", "20015"),
       StageExecutionResult::terminalInvalidInput(
           "Embedding input rejected as too large (provider code 20015)", "20015")},
      {"maximum context length exceeded",
       Fake::error(422, "This model's maximum context length is 32768 tokens, you requested 40000"),
       StageExecutionResult::terminalInvalidInput("Embedding input rejected as too large", "422")},
      {"an unrelated bad request", Fake::error(400, "Unknown model"),
       StageExecutionResult::failure(
           "embedding error: OpenRouter error (outer 400, effective 400): Unknown model")},
      {"a server error", Fake::error(500, "Upstream failed"),
       StageExecutionResult::failure(
           "embedding error: OpenRouter error (outer 500, effective 500): Upstream failed")},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM items; DELETE FROM chunks;");
    const Item item = seedItem(sentences(250));
    server.enqueue(kEmbeddingsPath, c.reply);
    EXPECT_EQ(run(item), c.expected) << c.name;
    EXPECT_EQ(chunkRows(), "none") << c.name;
    EXPECT_EQ(lastIndexed(), "NULL") << c.name;
  }
}

TEST_F(PipelineEmbeddingStepsTest, AFailedChunkWriteIsAPersistenceFailure) {
  // The trigger aborts each insert into chunks, so the vector is fetched normally and the error
  // first appears when chunk 0 is stored. That is why one request is expected at the end.
  exec(
      "CREATE TRIGGER refuse_chunks BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'chunk refused'); "
      "END");
  const StageExecutionResult result = run(seedItem(sentences(250)));
  // ASSERT, because the rethrow below needs a stored exception; rethrowing a null exception_ptr is
  // undefined behaviour.
  ASSERT_EQ(result.kind, Kind::persistenceFailed);
  try {
    std::rethrow_exception(result.error);
  } catch (const DBWriteError& error) {
    // rfind with position 0 tests for a prefix, so the operation name may continue after it.
    EXPECT_EQ(error.operation.rfind("pipeline.embedding-chunk", 0), 0u) << error.operation;
  } catch (...) {
    ADD_FAILURE() << "not a store write error";
  }
  EXPECT_EQ(requestedTexts().size(), 1u);
}

TEST_F(PipelineEmbeddingStepsTest, TheRetiredLocalHelperOfTheMixedModeBlocksTheInfrastructure) {
  // Must come before run(), which captures the stage context on starting.
  setAIMode(AIOperationalMode::mixed);
  const StageExecutionResult result = run(seedItem(sentences(250)));
  EXPECT_EQ(result.kind, Kind::infrastructureBlocked);
  EXPECT_TRUE(requestedTexts().empty());
  EXPECT_EQ(chunkRows(), "none");
}

// ---- The automation event -------------------------------------------------------------------------

TEST_F(PipelineEmbeddingStepsTest, TheChunkingIsRecordedWithItsSizes) {
  // The accent takes two bytes in UTF-8 and adds no character of its own. The text is 7 + 100 * 34
  // = 3407 bytes long and counts as 3405 characters, hence the size minus 2 in the expected event.
  const std::string text = "Caf\u0065\u0301 " + sentences(100);
  run(seedItem(text));
  exec("DELETE FROM items; DELETE FROM chunks;");
  // A blank text is recorded as well, with no chunks and a largest size of 0, but with its two
  // whitespace characters counted.
  run(seedItem(" \n"));

  const std::vector<nlohmann::json> events = automationEvents("chunkProjection");
  ASSERT_EQ(events.size(), 2u);
  const std::vector<Chunk> chunks = chunksOf(text);
  std::size_t largest = 0;
  // Measured in bytes, unlike inputCharacters, so the accent counts with its two bytes here.
  for (const Chunk& c : chunks) largest = std::max(largest, c.content.size());
  // "e" and its combining accent are one character.
  EXPECT_EQ(events[0], (nlohmann::json{{"itemId", "5"},
                                       {"sourceId", "1"},
                                       {"displayName", "note.md"},
                                       {"inputCharacters", std::to_string(text.size() - 2)},
                                       {"chunkCount", std::to_string(chunks.size())},
                                       {"maximumChunkBytes", std::to_string(largest)}}));
  EXPECT_EQ(events[1].value("chunkCount", ""), "0");
  EXPECT_EQ(events[1].value("maximumChunkBytes", ""), "0");
  EXPECT_EQ(events[1].value("inputCharacters", ""), "2");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
