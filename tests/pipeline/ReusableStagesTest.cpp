// Passing model stages without a model over a real database file: the rules by which a stored
// output is reused, the cache of internal sources, a stage claimed and completed from its stored
// output, and the completion after embeddings when the item or its context moved on.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineReuseSteps.h"
#include "pipeline/StageExecutionTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using Reuse = StrictPipelineOrchestrator::ReuseSteps;
using Completion = Reuse::ReusableCompletionOutcome;
using Advance = Reuse::ReusableStageAdvanceOutcome;
using Stage = PipelineStage;
using State = PipelineProcessingState;
using testing_support::PipelineItemSeed;
using testing_support::PipelineQueueStatementTrace;
using testing_support::ScriptedPipelineStageWork;

// The SQL text in the tests repeats this value as a literal, as in `WHERE id = 7`, so a new value
// here has to be carried over into those statements.
constexpr std::int64_t kNote = 7;
constexpr std::int64_t kHelpPage = 20;
// Seconds since 1970 of the notes' modification.
constexpr double kModified = 1'700'000'000;

// GoogleTest builds a new fixture object for each test, so items, counters and caches of one test
// do not reach the next. The world is a protected base: test bodies are derived classes and can
// use its members directly.
class ReusableStagesTest : public ::testing::Test, protected testing_support::StageExecutionWorld {
 protected:
  // Every note gets the same modification time, kModified. The freshness of model tags is judged
  // against it, which is why addModelTags takes its stamp relative to that constant.
  void addNote(std::int64_t id, State state, std::int64_t source = kFolderSource) {
    PipelineItemSeed seed;
    seed.id = id;
    seed.source = source;
    seed.state = state;
    seed.modifiedAt = kModified;
    seed.metadata = json{{"filepath", "/Notes/note-" + std::to_string(id) + ".md"}};
    addItem(seed);
  }
  // The stamp of 1 is far older than the note's modification at kModified, yet the case "title"
  // expects reuse. Unlike for model tags, an old stamp does not rule a title out.
  void addTitle(std::int64_t id, const std::string& title) {
    exec("UPDATE items SET title_model = '" + title +
         "', title_model_ts = 1 WHERE id = " + std::to_string(id));
  }
  // Reuse needs both halves written here: a tag of the origin "llm" and a stamp not older than the
  // item. A stamp of kModified passes, kModified - 1 does not.
  void addModelTags(std::int64_t id, double stampedAt) {
    addTag(id, "budget", "llm");
    exec("UPDATE items SET tags_llm_ts = " + std::to_string(stampedAt) + " WHERE id = " + std::to_string(id));
  }

  // The item is fetched at the time of the call, so a case has to store its output first and ask
  // afterwards.
  bool reusable(Stage stage, std::int64_t id) {
    return runOnOrchestrator(Reuse::hasReusableArtifact(*orchestrator, stage, storedItem(id)));
  }
  Completion completeAfterEmbeddings(std::int64_t id, std::optional<PipelineStageAIContext> context) {
    return runOnOrchestrator(
        Reuse::completeAfterEmbeddingsIfReusableOutcome(*orchestrator, storedItem(id), context));
  }
  // The default Set is the one the folder's items belong to. Passing another name keeps the source
  // token valid and makes only the Set disagree with the item.
  PipelineStageAIContext folderContext(std::optional<std::string> setId = std::string(kSetId)) {
    return PipelineStageAIContext::capture(setId, folderToken, registry, defaults);
  }
};

TEST_F(ReusableStagesTest, AStoredOutputIsReusedOnlyWhenItStillFitsTheItem) {
  struct Case {
    std::string name;
    std::function<void(std::int64_t)> store;
    Stage stage;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"German summary", [&](std::int64_t id) { addSummary(id, "de", "Eine Zusammenfassung"); },
       Stage::summary, true},
      {"English summary in a German Set", [&](std::int64_t id) { addSummary(id, "en", "A summary"); },
       Stage::summary, false},
      {"failure placeholder", [&](std::int64_t id) { addSummary(id, "de", "Unable to create summary."); },
       Stage::summary, false},
      {"fallback summary", [&](std::int64_t id) { addSummary(id, "de", "Could not generate summary"); },
       Stage::summary, true},
      {"title", [&](std::int64_t id) { addTitle(id, "Budget review"); }, Stage::title, true},
      {"title of spaces", [&](std::int64_t id) { addTitle(id, "  \n "); }, Stage::title, false},
      {"fresh model tags", [&](std::int64_t id) { addModelTags(id, kModified); }, Stage::tags, true},
      {"model tags older than the item", [&](std::int64_t id) { addModelTags(id, kModified - 1); },
       Stage::tags, false},
      {"only the user's tags",
       [&](std::int64_t id) {
         // The stamp is as fresh as in the reusable case, so the refusal can only come from the
         // tag's origin: an "explicit" tag is not the model's output.
         addTag(id, "C", "explicit");
         exec("UPDATE items SET tags_llm_ts = " + std::to_string(kModified) +
              " WHERE id = " + std::to_string(id));
       },
       Stage::tags, false},
  };
  // The id is raised before each use, so the nine cases get items 101 to 109 and no case sees the
  // output of another. After the loop id still names item 109, which then receives the chunk.
  std::int64_t id = 100;
  for (const Case& c : cases) {
    addNote(++id, State::embeddingsComplete);
    c.store(id);
    EXPECT_EQ(reusable(c.stage, id), c.reusable) << c.name;
  }

  addChunk(id);
  // The item is read before the trace starts. Read inside the call below, its own statement would
  // be counted and the expected zero would fail.
  const Item embedded = storedItem(id);
  PipelineQueueStatementTrace trace(db);
  // A stored chunk does not make embeddings reusable by this check, and the answer comes without
  // running a statement. Embedded items are handled by completeAfterEmbeddingsIfReusableOutcome
  // instead.
  EXPECT_FALSE(runOnOrchestrator(Reuse::hasReusableArtifact(*orchestrator, Stage::embeddings, embedded)));
  EXPECT_EQ(trace.runCount(), 0u);
}

TEST_F(ReusableStagesTest, ASourcesInternalFlagIsReadOnceUntilTheCacheIsEmptied) {
  const auto internal = [&](std::int64_t source) {
    return runOnOrchestrator(Reuse::isInternalSource(*orchestrator, source));
  };
  // This first call fills the cache; without it the traced call in the block below would have to
  // read the database.
  EXPECT_TRUE(internal(kHelpSource));
  {
    // The block ends this trace before the cache is emptied, so the second trace further down
    // counts only the statements of the repeated read.
    PipelineQueueStatementTrace trace(db);
    EXPECT_TRUE(internal(kHelpSource));
    EXPECT_EQ(trace.runCount(), 0u);
  }
  // A source without a row is not internal, and that is kept too.
  EXPECT_FALSE(internal(99));
  onQueue([&] { state().sourceInternalCache.clear(); });
  PipelineQueueStatementTrace trace(db);
  EXPECT_TRUE(internal(kHelpSource));
  // That the row is read again is the point, not with how many statements, hence no exact count.
  EXPECT_GT(trace.runCount(), 0u);
}

TEST_F(ReusableStagesTest, AStoredTitleCompletesItsStageWithoutTheRunner) {
  addNote(kNote, State::summaryComplete);
  addTitle(kNote, "Budget review");
  // The stage numbers in failed_at_stage are the states a stage starts from: 4 is summaryComplete,
  // where the title stage begins. The seeded failure is therefore the title stage's own, and
  // completing from the stored title has to clear it with the retry count and the retry time.
  exec(
      "UPDATE items SET title_retry_count = 4, title_retry_not_before = 5, failed_at_stage = 4, "
      "failure_kind = 1, failure_reason = 'x' WHERE id = 7");
  EXPECT_TRUE(execute(Stage::title, kNote));
  EXPECT_EQ(stateOf(kNote), 6);
  // In SQL a concatenation with NULL gives NULL as a whole. quote() turns a NULL into the text
  // NULL first, so each of the three columns stays visible in the result.
  EXPECT_EQ(
      column(kNote,
             "title_retry_count || '/' || quote(title_retry_not_before) || '/' || quote(failed_at_stage)"),
      "'0/NULL/NULL'");
  // The stage went from 4 to 6 on the stored title alone. It still counts as a successful
  // transition and still triggers the post-processing hook, just as a run would.
  EXPECT_TRUE(stageWork.runs.empty());
  EXPECT_EQ(stageWork.count("postProcessingStartedIfNeededForCurrentMode"), 1);
  EXPECT_EQ(stageWork.count("recordSuccessfulTransition"), 1);

  // An item that moved on meanwhile: handled, nothing written.
  addNote(8, State::titleComplete);
  addTitle(8, "Budget review");
  Item stale = storedItem(8);
  // The item is at 6 already while the title stage starts from 4, so there is nothing to claim.
  // The answer is `handled` all the same, which tells the caller not to start the runner. The
  // success count stays at the 1 left by the first half.
  const Advance advance = runOnOrchestrator(
      Reuse::advanceReusableStageIfPossible(*orchestrator, Stage::title, stale, folderContext()));
  EXPECT_EQ(advance, Advance::handled);
  EXPECT_EQ(stateOf(8), 6);
  EXPECT_EQ(stageWork.count("recordSuccessfulTransition"), 1);
}

TEST_F(ReusableStagesTest, TheCompletionAfterEmbeddingsNeedsChunksAndAnItemStillEmbedded) {
  addNote(kHelpPage, State::embeddingsComplete, kHelpSource);
  // Without a chunk the state "embeddings complete" is not enough, even for an internal source,
  // and the item stays at 2.
  EXPECT_EQ(completeAfterEmbeddings(kHelpPage, std::nullopt), Completion::notReusable);
  EXPECT_EQ(stateOf(kHelpPage), 2);

  addChunk(kHelpPage);
  // The page has no summary, title or tags, yet it moves from 2 directly to 8: for an item of an
  // internal source the chunk suffices. No context is passed, and the change is announced.
  EXPECT_EQ(completeAfterEmbeddings(kHelpPage, std::nullopt), Completion::completed);
  EXPECT_EQ(stateOf(kHelpPage), 8);
  EXPECT_EQ(stageWork.stateNotices,
            (std::vector<ScriptedPipelineStageWork::StateNotice>{{kHelpPage, State::complete}}));

  // Complete already: nothing to move, nothing announced.
  EXPECT_EQ(completeAfterEmbeddings(kHelpPage, std::nullopt), Completion::staleOrNoop);
  EXPECT_EQ(stageWork.stateNotices.size(), 1u);
}

TEST_F(ReusableStagesTest, ACompletionItsContextMayNoLongerAnnounceStaysStoredUnannounced) {
  // The note belongs to an ordinary source, so it is given every output: a chunk, a summary, a
  // title and fresh model tags. Only the context is then left to influence the outcome.
  addNote(kNote, State::embeddingsComplete);
  addChunk(kNote);
  addSummary(kNote, "de", "Eine Zusammenfassung");
  addTitle(kNote, "Budget review");
  addModelTags(kNote, kModified);
  // The context names another Set than the item's: its writes pass, its announcements do not.
  EXPECT_EQ(completeAfterEmbeddings(kNote, folderContext("elsewhere")), Completion::staleOrNoop);
  // The answer staleOrNoop does not mean that nothing was written. Here the item did reach 8; only
  // the notices to the outside were held back.
  EXPECT_EQ(stateOf(kNote), 8);
  EXPECT_TRUE(stageWork.stateNotices.empty());
  EXPECT_TRUE(stageWork.completedItems.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
