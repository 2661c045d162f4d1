// A failed stage run over a real database file: the doubling wait and its limit, the fallback of each
// stage once its attempts are used up with the line logged once per item and stage, the failure
// kind, a fault in the middle of a fallback, and a failure reported after the claim was lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/processing/ProcessingTestSupport.h"
#include "pipeline/PipelineFailureSteps.h"
#include "pipeline/StageExecutionTestSupport.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using Failures = StrictPipelineOrchestrator::FailureSteps;
using Stage = PipelineStage;
using State = PipelineProcessingState;
using testing_support::anyLineContains;
using testing_support::linesContaining;
using testing_support::PipelineItemSeed;
using testing_support::printedLines;

// Makes one stage at a time fail through the real execute path and reads the outcome back from the
// item's row. A test stores a note in the stage's ready state with a chosen number of earlier
// failures, lets the scripted runner fail once, and checks the state, retry columns, failure mark,
// notices and printed lines. The note has to be stored before the run, since execute loads it from
// the database. Only the table of failure kinds works on items that are never stored.
constexpr std::int64_t kNote = 7;

class StageFailureTest : public ::testing::Test, protected testing_support::StageExecutionWorld {
 protected:
  // A note waiting before the stage that has failed there `failures` times already.
  void addNote(Stage stage, int failures, std::int64_t id = kNote) {
    PipelineItemSeed seed;
    seed.id = id;
    seed.state = readyState(stage);
    seed.metadata = json{{"filepath", "/Notes/note.md"}};
    addItem(seed);
    // Writing the count straight into its column puts a note at its ninth failure without running
    // the stage nine times.
    exec("UPDATE items SET " + retryCount(stage) + " = " + std::to_string(failures) +
         " WHERE id = " + std::to_string(id));
  }
  // Embeddings is the exception because its columns use the singular: the stage's own name would
  // give embeddings_retry_count, while summary gives summary_retry_count directly.
  static std::string retryCount(Stage stage) {
    return stage == Stage::embeddings ? "embedding_retry_count"
                                      : std::string(toString(stage)) + "_retry_count";
  }
  static std::string retryTime(Stage stage) {
    return stage == Stage::embeddings ? "embedding_retry_not_before"
                                      : std::string(toString(stage)) + "_retry_not_before";
  }
  // Runs the stage once, its runner failing for the reason; what was printed meanwhile.
  std::vector<std::string> fail(Stage stage, const std::string& reason = "model error",
                                std::int64_t id = kNote) {
    // The result stays set in the stage work until the next call replaces it. The run happens
    // inside the capture, so answer and the returned lines belong to the same execution.
    stageWork.runResult = StageExecutionResult::failure(reason);
    return printedLines([&] { answer = execute(stage, id); });
  }
  // The helper column() puts its own quote() around this expression, so the joined text comes back
  // as one SQL literal with its inner quotes doubled, as in '4/1/''empty title'''. The inner
  // quote() calls turn NULL into the word NULL; a bare NULL would make the whole concatenation
  // NULL.
  std::string mark(std::int64_t id = kNote) {
    return column(id, "quote(failed_at_stage) || '/' || quote(failure_kind) || '/' || quote(failure_reason)");
  }

  // What execute returned in the last call of fail. It is true for a stage that failed but whose
  // outcome was dealt with, and false when that outcome could not be stored.
  bool answer = false;
  // Warnings show at the full level only.
  testing_support::ScopedLogLevel fullLog{LogLevel::full};
};

TEST_F(StageFailureTest, EachFailureDoublesTheWaitUpToFiveMinutes) {
  addNote(Stage::summary, 0);
  const std::vector<std::string> lines = fail(Stage::summary, "summary generation failed");
  EXPECT_TRUE(answer);
  // State 2 is embeddingsComplete, the state summary starts from, so the note is ready for another
  // try once its wait has passed.
  EXPECT_EQ(stateOf(kNote), 2);
  EXPECT_EQ(column(kNote, retryCount(Stage::summary)), "1");
  EXPECT_NEAR(secondsUntil(kNote, retryTime(Stage::summary)), 4.0, 0.01);
  EXPECT_TRUE(
      anyLineContains(lines, "Stage summary failed for item #7 (attempt 1): summary generation failed"));
  EXPECT_EQ(stageWork.stateNotices.back(),
            (testing_support::ScriptedPipelineStageWork::StateNotice{kNote, State::embeddingsComplete}));
  // The mark belongs to exhaustion; a failure that will be retried leaves all three columns NULL.
  EXPECT_EQ(mark(), "'NULL/NULL/NULL'");

  // The eighth title failure and the ninth embeddings failure would wait 512 s.
  addNote(Stage::title, 7, 8);
  // With the first title wait at 4 s, the eighth is 4 * 2^7 = 512 s. Embeddings reach 512 s one
  // failure later, so their wait is half as long for the same count. Both are cut to 300 s.
  fail(Stage::title, "model error", 8);
  EXPECT_NEAR(secondsUntil(8, retryTime(Stage::title)), 300.0, 0.01);
  addNote(Stage::embeddings, 8, 9);
  fail(Stage::embeddings, "embedding error: 500", 9);
  EXPECT_NEAR(secondsUntil(9, retryTime(Stage::embeddings)), 300.0, 0.01);
  EXPECT_EQ(stateOf(9), 0);
}

TEST_F(StageFailureTest, ATenthFailureGivesTheStageItsFallbackAndLogsOncePerItemAndStage) {
  // Nine failures are on record, so the run below is the tenth.
  addNote(Stage::title, 9);
  std::vector<std::string> lines = fail(Stage::title, "empty title");
  EXPECT_TRUE(answer);
  // State 6 is titleComplete, the same as after a real title, so the placeholder lets the note
  // move on to tagging.
  EXPECT_EQ(stateOf(kNote), 6);
  EXPECT_EQ(column(kNote, "title_model"), "'Could not generate title'");
  EXPECT_EQ(column(kNote, retryCount(Stage::title)), "0");
  // The first number is the ready state of the failed stage: 4 for title, 2 for summary, 0 for
  // embeddings. The second is the failure kind, 1 here for an ordinary failure.
  EXPECT_EQ(mark(), "'4/1/''empty title'''");
  EXPECT_EQ(linesContaining(
                lines, "Stage title exhausted retries for item #7. Applying fallback. Reason: empty title"),
            1);
  EXPECT_EQ(stageWork.count("recordSuccessfulTransition"), 1);

  // Embeddings stay pending an hour and keep their count: the next failure is an exhaustion again,
  // not logged a second time.
  addNote(Stage::embeddings, 9, 8);
  lines = fail(Stage::embeddings, "embedding error: 500", 8);
  // Embeddings have no placeholder to store, so the note stays at 0 instead of advancing.
  EXPECT_EQ(stateOf(8), 0);
  EXPECT_EQ(column(8, retryCount(Stage::embeddings)), "10");
  EXPECT_NEAR(secondsUntil(8, retryTime(Stage::embeddings)), 3600.0, 0.01);
  EXPECT_EQ(mark(8), "'0/1/''embedding error: 500'''");
  EXPECT_EQ(linesContaining(lines, "Stage embeddings exhausted retries for item #8."), 1);
  // The hour has not passed, but execute is called directly and the stored wait does not stop it.
  // The count goes from 10 to 11, still past the limit.
  lines = fail(Stage::embeddings, "embedding error: 500", 8);
  EXPECT_EQ(column(8, retryCount(Stage::embeddings)), "11");
  EXPECT_EQ(stateOf(8), 0);
  EXPECT_EQ(linesContaining(lines, "exhausted retries"), 0);
}

TEST_F(StageFailureTest, ExhaustedTagsReplaceOnlyTheModelsTagsAndSummariesFallBackInTheSetsLanguage) {
  addNote(Stage::tags, 9);
  addTag(kNote, "budget", "llm");
  addTag(kNote, "C", "explicit");
  fail(Stage::tags);
  EXPECT_EQ(stateOf(kNote), 8);
  // The model's "budget" gives way to the placeholder tag with confidence 0.8, while the explicit
  // "C" keeps its link and its NULL confidence.
  EXPECT_EQ(testing_support::itemTagLinks(db.file(), kNote), "C:explicit:NULL,no-tags-generated:llm:0.8");
  EXPECT_EQ(column(kNote, retryCount(Stage::tags)), "0");
  const std::vector<std::string> expected = {"postPersistedTagFallbackUpdate", "recordSuccessfulTransition"};
  std::vector<std::string> announced;
  // Other recorded calls are left out, so the comparison fixes just the order of these two: the
  // tag update is announced before the transition.
  for (const std::string& call : stageWork.calls) {
    if (call == expected[0] || call == expected[1]) announced.push_back(call);
  }
  EXPECT_EQ(announced, expected);

  // The Set "work" writes German.
  addNote(Stage::summary, 9, 8);
  fail(Stage::summary, "model error", 8);
  EXPECT_EQ(stateOf(8), 4);
  EXPECT_EQ(query("SELECT lang || '|' || inputs_hash || '|' || summary || '|' || quote(confidence) FROM "
                  "item_summaries WHERE item_id = 8"),
            "de|fallback-default|Could not generate summary|NULL");
}

TEST_F(StageFailureTest, OnlyASummaryWithoutTextFailsForWantOfContent) {
  struct Case {
    Stage stage;
    std::string reason;
    std::string content;
    std::int64_t wordCount;
    FailureKind kind;
  };
  // The first row has two words of text, yet its stored count of 0 decides. In the third the count
  // of 5 would pass, but the text is only punctuation. The fifth shows that the reason must match
  // exactly: one added full stop makes it an ordinary failure even with empty content.
  const std::vector<Case> cases = {
      {Stage::summary, "missing embeddings", "Two words", 0, FailureKind::noContent},
      {Stage::summary, "missing embeddings", "Word", 1, FailureKind::noContent},
      {Stage::summary, "missing embeddings", "…!", 5, FailureKind::noContent},
      {Stage::summary, "missing embeddings", "Some real text", 3, FailureKind::failed},
      {Stage::summary, "missing embeddings.", "", 0, FailureKind::failed},
      {Stage::title, "missing embeddings", "", 0, FailureKind::failed},
  };
  for (const Case& c : cases) {
    Item item;
    item.content = c.content;
    item.wordCount = c.wordCount;
    EXPECT_EQ(Failures::failureKind(c.stage, c.reason, item), c.kind) << c.reason << " " << c.content;
  }

  // Written with the mark, on exhaustion.
  addNote(Stage::summary, 9);
  // The row is emptied before the run because the kind is judged on the item as execute loads it.
  exec("UPDATE items SET content = '', word_count = 0 WHERE id = 7");
  fail(Stage::summary, "missing embeddings");
  EXPECT_EQ(mark(), "'2/2/''missing embeddings'''");
}

TEST_F(StageFailureTest, AFaultDuringAFallbackLeavesNothingOfTheFailureBehind) {
  addNote(Stage::title, 9);
  // The trigger fires on the write of the placeholder title, so the fault strikes while the
  // failure's outcome is being stored.
  exec(
      "CREATE TRIGGER refuse_title BEFORE UPDATE OF title_model ON items "
      "BEGIN SELECT RAISE(ABORT, 'no such column: title_model'); END;");
  const std::vector<std::string> lines = fail(Stage::title);
  EXPECT_FALSE(answer);
  // State 5 is the title stage in progress, between 4 and 6. The claim was stored before the fault
  // and stays, while the count, the mark and the fallback are all undone.
  EXPECT_EQ(stateOf(kNote), 5);
  EXPECT_EQ(column(kNote, retryCount(Stage::title)), "9");
  EXPECT_EQ(mark(), "'NULL/NULL/NULL'");
  EXPECT_TRUE(anyLineContains(
      lines, "Pipeline failure-outcome persistence failed sourceId=1 itemId=7 stage=title: "));
  // The exhaustion line must not appear for an outcome that was never stored.
  EXPECT_EQ(linesContaining(lines, "exhausted retries"), 0);
}

TEST_F(StageFailureTest, AFailureAfterTheClaimWasLostCountsNothing) {
  addNote(Stage::summary, 2);
  // The hook runs while the stage is at work, after the claim. Setting the state back to 2 takes
  // the claim away, so the failure that follows finds the item no longer in progress.
  stageWork.onRun = [&](std::int64_t id, Stage) {
    exec("UPDATE items SET processing_state = 2 WHERE id = " + std::to_string(id));
  };
  const std::vector<std::string> lines = fail(Stage::summary);
  // A lost claim is not an error of execution: the answer stays true although nothing was written.
  EXPECT_TRUE(answer);
  EXPECT_EQ(column(kNote, retryCount(Stage::summary)), "2");
  EXPECT_EQ(column(kNote, retryTime(Stage::summary)), "NULL");
  EXPECT_TRUE(stageWork.stateNotices.empty());
  EXPECT_FALSE(anyLineContains(lines, "failed for item"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
