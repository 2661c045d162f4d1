// The summary, title and tags runners of the program's stage work over a real library file, the
// real summary and title services and the fake online service on 127.0.0.1 (the tag service
// scripted, or the real one): what each runner asks, what it makes of the answer, the title stage's
// own store, the fallback-tags notice, and an embedded item taken by the dispatch through the three
// model stages to complete with its notices in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/ItemNotifications.h"
#include "pipeline/PipelineExecutionSteps.h"
#include "pipeline/ProductionStageWorkTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::folderNote;
using testing_support::ProductionStageWorkWorld;
using State = PipelineProcessingState;
using Kind = StageExecutionResult::Kind;

// The queries and the path below contain this id literally and have to change with it.
constexpr std::int64_t kItem = 5;
constexpr const char* kItemPath = "/Notes/note-5.md";

// Words "w1" to "wN".
std::string numberedWords(int count) {
  std::string text;
  // Only the first word goes without a blank before it, so 3 gives "w1 w2 w3" and the number of
  // words is exactly the count. A count of 0 gives an empty text.
  for (int index = 1; index <= count; ++index) text += (index > 1 ? " w" : "w") + std::to_string(index);
  return text;
}

// Each test seeds one item in the state of the stage under test, prepares what the services will
// answer and calls the runner directly. The outcome is read from the returned result, the
// database, the requests that were sent and the notices.
class StageRunnersTest : public ::testing::Test, protected ProductionStageWorkWorld {
 protected:
  // The chunk stands for finished embeddings. The summary stage fails without one, so a test
  // leaves it out only to reach that failure.
  void seed(State state, bool chunked = true) {
    addItem(folderNote(kItem, state));
    if (chunked) addChunk(kItem);
  }
  static asio::awaitable<bool> finished(asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
  }
  // quote() gives NULL as the word NULL and puts a text in quotes, so a title that was never
  // stored can be told from an empty one.
  std::string modelTitle() { return query("SELECT quote(title_model) FROM items WHERE id = 5"); }
};

// ---- Summary ----------------------------------------------------------------------------------------

TEST_F(StageRunnersTest, ABlankOrPlaceholderSummaryFailsTheStage) {
  for (const std::string_view answer : {"   ", "Unable to create summary."}) {
    // The second round seeds the same id again, so the rows of the first have to go.
    exec("DELETE FROM item_summaries; DELETE FROM items; DELETE FROM chunks;");
    seed(State::summaryInProgress);
    // The answer is queued twice, so a second request within the same run would meet the same
    // unusable text and could not rescue the stage.
    answerChat(answer);
    answerChat(answer);
    const StageExecutionResult result = runStage(PipelineStage::summary, kItem);
    EXPECT_EQ(result.kind, Kind::failure) << answer;
    EXPECT_EQ(result.reason, "summary generation failed") << answer;
  }
}

TEST_F(StageRunnersTest, AStoredSummaryIsASuccessAndMissingChunksFailWithoutARequest) {
  seed(State::summaryInProgress, false);
  const StageExecutionResult missing = runStage(PipelineStage::summary, kItem);
  EXPECT_EQ(missing.kind, Kind::failure);
  EXPECT_EQ(missing.reason, "missing embeddings");
  // The check for chunks comes before the service is asked, so a run that cannot succeed costs no
  // request.
  EXPECT_TRUE(chatBodies().empty());

  addChunk(kItem);
  answerChat("## Budget\n- Plans for the coming quarter are set out here.");
  EXPECT_EQ(runStage(PipelineStage::summary, kItem).kind, Kind::success);
  // The answer is in English but is stored under "de": the language is the one the run works in
  // and is not detected from the text.
  EXPECT_EQ(query("SELECT lang FROM item_summaries WHERE item_id = 5"), "de");
}

TEST_F(StageRunnersTest, AStaleTokenCancelsBeforeAnyRequest) {
  seed(State::summaryInProgress);
  // The items and their chunks are in order; only the run's token is out of date. Each stage must
  // notice this before it asks a service, and reports cancelled rather than failure.
  registry.invalidateSet(kSetId, {SourceRunDomain::pipeline}, "test");
  for (const PipelineStage stage : {PipelineStage::summary, PipelineStage::title, PipelineStage::tags}) {
    EXPECT_EQ(runStage(stage, kItem).kind, Kind::cancelled) << toString(stage);
  }
  EXPECT_TRUE(chatBodies().empty());
  EXPECT_TRUE(scriptedTags.calls.empty());
}

// ---- Title ------------------------------------------------------------------------------------------

TEST_F(StageRunnersTest, ATitleTheServiceStoredIsASuccessWithoutANoticeOfTheStage) {
  seed(State::titleInProgress);
  // The stored summary is what makes the service send a request. The next test has none and gets
  // by without asking the model.
  addSummary(kItem, "de", "Haushaltsplanung fuer das naechste Quartal.");
  answerChat("Quarterly budget review");
  EXPECT_EQ(runStage(PipelineStage::title, kItem).kind, Kind::success);
  EXPECT_EQ(modelTitle(), "'Quarterly budget review'");
  const auto announced = noticesNamed(quorvelDidUpdateModelTitle);
  // The service stores the title and announces it. A second notice here would mean that the stage
  // had announced the same title again.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].userInfo.at("title"), "Quarterly budget review");
}

TEST_F(StageRunnersTest, AFallbackTitleIsStoredByTheStageAndAnnounced) {
  seed(State::titleInProgress);
  // No summary: the service answers the item's own title without storing it.
  EXPECT_EQ(runStage(PipelineStage::title, kItem).kind, Kind::success);
  // The stage has to store this title itself, since the service only returned it. "Title" is the
  // title the item was seeded with.
  EXPECT_EQ(modelTitle(), "'Title'");
  EXPECT_TRUE(chatBodies().empty());
  const auto announced = noticesNamed(quorvelDidUpdateModelTitle);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced[0].onMainQueue);
  EXPECT_EQ(announced[0].userInfo,
            (nlohmann::json{{"itemId", kItem}, {"filepath", kItemPath}, {"title", "Title"}}));
}

TEST_F(StageRunnersTest, AFailedFallbackStoreIsAPersistenceFailure) {
  seed(State::titleInProgress);
  // The trigger lets everything else be written and refuses only the model title. As there is no
  // summary here either, it is the stage's own store that meets the refusal.
  exec(
      "CREATE TRIGGER refuse_titles BEFORE UPDATE OF title_model ON items "
      "BEGIN SELECT RAISE(ABORT, 'titles refused'); END;");
  const StageExecutionResult result = runStage(PipelineStage::title, kItem);
  // A refused write has its own kind and carries the error along, so the caller can tell it from a
  // model that gave no usable answer.
  EXPECT_EQ(result.kind, Kind::persistenceFailed);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(modelTitle(), "NULL");
  // The notice follows the store, so listeners are not told of a title that is not in the
  // database.
  EXPECT_TRUE(noticesNamed(quorvelDidUpdateModelTitle).empty());
}

// ---- Tags -------------------------------------------------------------------------------------------

TEST_F(StageRunnersTest, ASummaryOfTwentyWordsFeedsTheTagsAndOneOfNineteenTheContent) {
  seed(State::tagsInProgress);
  scriptedTags.answer = std::vector<std::string>{"budget"};
  // The full stop joins the last word and adds none, so this summary stays at 19 words, one short
  // of the limit.
  addSummary(kItem, "de", numberedWords(19) + ".");
  EXPECT_EQ(runStage(PipelineStage::tags, kItem).kind, Kind::success);
  exec("UPDATE item_summaries SET summary = '" + numberedWords(20) + "' WHERE item_id = 5;");
  EXPECT_EQ(runStage(PipelineStage::tags, kItem).kind, Kind::success);
  ASSERT_EQ(scriptedTags.calls.size(), 2u);
  // With the short summary the service is given the item's own content. At 20 words the same item
  // feeds it the summary, so the limit itself already counts as long enough.
  EXPECT_EQ(scriptedTags.calls[0].fedWith, "content");
  EXPECT_EQ(scriptedTags.calls[0].text, "Some text");
  EXPECT_EQ(scriptedTags.calls[0].originalTitle, "Title");
  EXPECT_EQ(scriptedTags.calls[1].fedWith, "summary");
  EXPECT_EQ(scriptedTags.calls[1].text, numberedWords(20));
}

TEST_F(StageRunnersTest, ASummaryInAnotherLanguageFeedsTheTagsWhenTheRunsOwnIsMissing) {
  seed(State::tagsInProgress);
  // A placeholder counts as no summary at all, so the runner goes on to the one in the other
  // language. That one has 25 words, and the blanks around it are gone in the text the service
  // receives.
  addSummary(kItem, "de", "Unable to create summary.");
  addSummary(kItem, "en", " " + numberedWords(25) + " ");
  // An empty list is still an answer, and the stage succeeds with it. No answer at all is treated
  // differently, as the next test shows.
  scriptedTags.answer = std::vector<std::string>{};
  EXPECT_EQ(runStage(PipelineStage::tags, kItem).kind, Kind::success);
  ASSERT_EQ(scriptedTags.calls.size(), 1u);
  EXPECT_EQ(scriptedTags.calls[0].fedWith, "summary");
  EXPECT_EQ(scriptedTags.calls[0].text, numberedWords(25));
}

TEST_F(StageRunnersTest, NoTagAnswerSucceedsOnlyWithStoredModelTags) {
  seed(State::tagsInProgress);
  const StageExecutionResult none = runStage(PipelineStage::tags, kItem);
  EXPECT_EQ(none.kind, Kind::failure);
  EXPECT_EQ(none.reason, "tags generation failed");
  // A model tag already in the database makes up for the missing answer, so the same run that
  // failed above now succeeds.
  addTag(kItem, "budget", "llm");
  EXPECT_EQ(runStage(PipelineStage::tags, kItem).kind, Kind::success);
}

TEST_F(StageRunnersTest, AServiceErrorFailsWithTheStagesPrefix) {
  seed(State::tagsInProgress);
  scriptedTags.error = std::make_exception_ptr(std::runtime_error("tag model gone"));
  const StageExecutionResult result = runStage(PipelineStage::tags, kItem);
  EXPECT_EQ(result.kind, Kind::failure);
  // The reason starts with the stage's prefix and keeps the text of the error. What may stand
  // between the two is left open by checking them separately.
  EXPECT_TRUE(result.reason.starts_with("tags generation error: ")) << result.reason;
  EXPECT_NE(result.reason.find("tag model gone"), std::string::npos) << result.reason;
}

TEST_F(StageRunnersTest, TheFallbackTagsNoticeNamesTheItemByItsIdentifier) {
  seed(State::tagsInProgress);
  testing_support::PipelineItemSeed bare = folderNote(6, State::tagsInProgress);
  // Without metadata this item has no file path, and no notice is posted for it: the one notice
  // expected below belongs to the item that has a path.
  bare.metadata = nlohmann::json::object();
  addItem(bare);
  for (const std::int64_t id : {kItem, std::int64_t{6}}) {
    PipelineStageAIContext context = stageContext(id, PipelineStage::tags);
    std::function<asio::awaitable<bool>()> posting = [this, id, context] {
      return finished(work->postPersistedTagFallbackUpdate(*orchestrator, id, context));
    };
    drive(std::move(posting));
  }
  const auto posted = noticesNamed(quorvelNoteTagsUpdated);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].onMainQueue);
  // The notice carries the placeholder tag in the list where real tags would be, so a listener can
  // handle both in the same way.
  EXPECT_EQ(posted[0].userInfo,
            (nlohmann::json{{"itemId", kItem}, {"filepath", kItemPath}, {"tags", {"no-tags-generated"}}}));
}

// ---- End to end -------------------------------------------------------------------------------------

class StageRunnersEndToEndTest : public ::testing::Test, protected ProductionStageWorkWorld {
 protected:
  // This makes the world use the real tag service in place of the scripted one, so the tags stage
  // sends a chat request like the other two.
  StageRunnersEndToEndTest() : ProductionStageWorkWorld(true) {}

  bool execute(PipelineStage stage) {
    PipelineCandidate candidate;
    // The item is read from the database for each stage, so the candidate carries the state that
    // the stage before it has stored.
    candidate.item = storedItem(kItem);
    std::function<asio::awaitable<bool>()> executing = [this, stage, candidate]() {
      return StrictPipelineOrchestrator::ExecutionSteps::execute(*orchestrator, stage, candidate, {8, 2, 1},
                                                                 std::nullopt);
    };
    // A run that does not finish counts as a failure, so a stage that hangs cannot pass for a
    // success.
    return drive(std::move(executing)).value_or(false);
  }
};

TEST_F(StageRunnersEndToEndTest, AnEmbeddedItemGoesThroughTheModelStagesToComplete) {
  addItem(folderNote(kItem, State::embeddingsComplete));
  addChunk(kItem);
  // The answers are handed out in the order they are queued, so they must follow the order of the
  // stages: summary, title, tags.
  answerChat("## Haushalt\n- Die Planung fuer das naechste Quartal steht fest und wird umgesetzt.");
  answerChat("Quartalsplanung im Haushalt");
  answerChat("haushalt planung quartal");

  EXPECT_TRUE(execute(PipelineStage::summary));
  EXPECT_TRUE(execute(PipelineStage::title));
  EXPECT_TRUE(execute(PipelineStage::tags));
  // Handlers still waiting have to run before the notices are read, or the last ones could be
  // missing from the list.
  manual.runUntilIdle();

  EXPECT_EQ(query("SELECT processing_state FROM items WHERE id = 5"), "8");
  EXPECT_EQ(query("SELECT title_model FROM items WHERE id = 5"), "Quartalsplanung im Haushalt");
  EXPECT_NE(query("SELECT COUNT(*) FROM item_tags WHERE item_id = 5 AND source = 'llm'"), "0");
  EXPECT_EQ(chatBodies().size(), 3u);
  const std::vector<std::string> order =
      noticeNames({quorvelNoteSummaryUpdated, quorvelDidUpdateSummary, quorvelDidUpdateModelTitle,
                   quorvelNoteTagsUpdated, quorvelDidUpdateTags, quorvelItemProcessingComplete});
  // The title notice comes twice: the title service sends one when it stores the title, and the
  // stage's recorded transition sends another. For summary and tags, the service's notice and the
  // stage's have different names.
  EXPECT_EQ(order, (std::vector<std::string>{
                       std::string(quorvelNoteSummaryUpdated), std::string(quorvelDidUpdateSummary),
                       std::string(quorvelDidUpdateModelTitle), std::string(quorvelDidUpdateModelTitle),
                       std::string(quorvelNoteTagsUpdated), std::string(quorvelDidUpdateTags),
                       std::string(quorvelItemProcessingComplete)}));
  const auto titleNotices = noticesNamed(quorvelDidUpdateModelTitle);
  ASSERT_EQ(titleNotices.size(), 2u);
  // The contents tell the two apart. The first brings the new title, the second the processing
  // generation.
  EXPECT_TRUE(titleNotices[0].userInfo.contains("title"));
  EXPECT_TRUE(titleNotices[1].userInfo.contains("processingGeneration"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
