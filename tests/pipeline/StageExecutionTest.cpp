// One stage of one item run end to end over a real database file: the checks that end a call before
// any write, the claim, the runner with its context, the content check after it and the write each
// runner's answer leads to, in both modes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/LocalAIStartupGate.h"
#include "database/ItemNotifications.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/StageExecutionTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using Stage = PipelineStage;
using State = PipelineProcessingState;
using testing_support::anyLineContains;
using testing_support::PipelineItemSeed;
using testing_support::printedLines;
using testing_support::ScriptedPipelineStageWork;

// Several SQL statements below contain this id as the literal 7, so both have to change together.
constexpr std::int64_t kNote = 7;
constexpr std::int64_t kHelpPage = 20;

class StageExecutionTest : public ::testing::Test, protected testing_support::StageExecutionWorld {
 protected:
  // The path is derived from the id, so notes added side by side differ in it. The state is the
  // one the item has before the stage under test, for example embeddingsComplete for a summary.
  static PipelineItemSeed note(std::int64_t id, State state, std::int64_t source = kFolderSource) {
    PipelineItemSeed seed;
    seed.id = id;
    seed.source = source;
    seed.state = state;
    seed.metadata = json{{"filepath", "/Notes/note-" + std::to_string(id) + ".md"}};
    return seed;
  }
  // The hash goes into the statement as an SQL expression. Text therefore needs its own quotes, as
  // in "'h1'", while "NULL" removes the hash.
  void setHash(std::int64_t id, const std::string& hash) {
    exec("UPDATE items SET content_hash = " + hash + " WHERE id = " + std::to_string(id));
  }
};

// ---- Before the claim -----------------------------------------------------------------------------

TEST_F(StageExecutionTest, WorkThatNoLongerBelongsToItsSourceOrSetEndsWithoutAWrite) {
  // Set "A" is there for the later step that moves the help source into it. Source 3 has a row but
  // no registered token, which the item with id 8 depends on.
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('A', 'A', 10);"
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
      "(3, 'folder', 'folder:unregistered', 'work', 'Other', 1, 0);");
  addItems({note(kNote, State::embeddingsComplete), note(8, State::embeddingsComplete, 3),
            note(kHelpPage, State::embeddingsComplete, kHelpSource)});

  Item withoutId = storedItem(kNote);
  withoutId.id.reset();
  // Without an id there is no item to work on, and the answer is false. The refusals that follow
  // answer true: the call is dealt with, although no stage ran.
  EXPECT_FALSE(executeItem(Stage::summary, withoutId));

  // No token given and none registered for the source: noted, nothing else.
  EXPECT_TRUE(execute(Stage::summary, 8));
  EXPECT_EQ(stageWork.count("noteMissingLifecycleToken"), 1);

  // A token of another source.
  EXPECT_TRUE(execute(Stage::summary, kNote, helpToken));

  // The help page's token names no Set; its source now belongs to Set "A".
  exec("UPDATE sources SET set_id = 'A' WHERE id = 2");
  EXPECT_TRUE(execute(Stage::summary, kHelpPage));
  // The source gets its old assignment back, so the remaining steps do not depend on this one.
  exec("UPDATE sources SET set_id = NULL WHERE id = 2");

  // A token that went stale.
  const SourceRunToken stale = folderToken;
  // The copy in `stale` is taken before the invalidation and handed in afterwards, like a token
  // that a waiting call has kept for too long.
  ASSERT_TRUE(
      registry.invalidateSource(kFolderSource, "folder:notes", kSetId, {SourceRunDomain::pipeline}, "test"));
  EXPECT_TRUE(execute(Stage::summary, kNote, stale));

  EXPECT_TRUE(stageWork.runs.empty());
  // State 2 is embeddingsComplete, where all three items began, so none was claimed for its
  // summary. The 8 is spelled as std::int64_t because the elements of the braced list must have
  // one type.
  for (const std::int64_t id : {kNote, std::int64_t{8}, kHelpPage}) EXPECT_EQ(stateOf(id), 2) << id;
}

TEST_F(StageExecutionTest, EmbeddingsWhoseTextIsNotReadyWaitWithoutAClaim) {
  addItem(note(kNote, State::pending));
  stageWork.embeddingReadiness = EmbeddingReadiness::blocked(30s);
  // No claim does not mean no write: the item stays at 0, but its retry time is set 30 seconds
  // ahead, so that it is not tried again at once. The answer true marks the call as dealt with.
  EXPECT_TRUE(execute(Stage::embeddings, kNote));
  EXPECT_EQ(stateOf(kNote), 0);
  EXPECT_NEAR(secondsUntil(kNote, "embedding_retry_not_before"), 30.0, 0.01);
  EXPECT_TRUE(stageWork.runs.empty());
}

TEST_F(StageExecutionTest, InMixedModeALocalAIGateHoldsTheWorkBack) {
  setAIMode(AIOperationalMode::mixed);
  // The suffix makes the shift a 64-bit one; 32 GiB does not fit into a 32-bit integer.
  memoryBytes = 32ull << 30;
  addItem(note(kNote, State::pending));

  // The gate holds a point in time, not a duration. The 90 seconds between it and the test clock's
  // present become "retry in 1m 30s" in the status.
  gate.publish(LocalAIStartupDecision::backingOff(clock.wallNow() + 90s));
  // A closed gate answers false, unlike the refusals in the first test: the work itself is still
  // valid and has only been held back.
  EXPECT_FALSE(execute(Stage::embeddings, kNote));
  EXPECT_EQ(gateStatus(),
            (StrictPipelineOrchestrator::GateStatus{"Local AI unavailable", "retry in 1m 30s", true}));
  // The pending kick records that another round is wanted, so the held item is not forgotten.
  EXPECT_TRUE(onQueue([&] { return state().pendingKick; }));

  gate.publish(LocalAIStartupDecision::terminalPaused("helper crashed"));
  EXPECT_FALSE(execute(Stage::embeddings, kNote));
  EXPECT_EQ(gateReason(), "Local AI paused");

  // Both checks come before the claim. Neither the temporary nor the lasting block has moved the
  // item or reached the runner.
  EXPECT_EQ(stateOf(kNote), 0);
  EXPECT_TRUE(stageWork.runs.empty());
}

// ---- Claim and run ------------------------------------------------------------------------------

TEST_F(StageExecutionTest, ASummaryRunCompletesItsStageAndClearsOnlyItsOwnFailure) {
  addItems({note(kNote, State::embeddingsComplete), note(8, State::embeddingsComplete)});
  // failed_at_stage holds the state a stage starts from. The 2 on item 7 is therefore a failure of
  // the summary stage itself, while the 4 on item 8 belongs to the title stage.
  exec(
      "UPDATE items SET summary_retry_count = 3, summary_retry_not_before = 1, failed_at_stage = 2, "
      "failure_kind = 1, failure_reason = 'x' WHERE id = 7;"
      "UPDATE items SET failed_at_stage = 4, failure_kind = 1, failure_reason = 'y' WHERE id = 8;");

  EXPECT_TRUE(execute(Stage::summary, kNote, std::nullopt, OnlineAdaptiveAdmissionClaim{42}));
  EXPECT_EQ(stateOf(kNote), 4);
  // quote() makes a NULL readable as text; without it the concatenation would be NULL as a whole.
  EXPECT_EQ(column(kNote, "summary_retry_count || '/' || quote(summary_retry_not_before)"), "'0/NULL'");
  EXPECT_EQ(column(kNote, "failed_at_stage"), "NULL");
  EXPECT_EQ(stageWork.count("recordSuccessfulTransition"), 1);
  // An online run carries the cost context and the lane's admission claim to its requests.
  ASSERT_EQ(stageWork.runs.size(), 1u);
  EXPECT_EQ(stageWork.runs[0].context.requestContext,
            (OnlineRequestContext{OnlineSourceCostWarningCostContext{kFolderSource, kNote, Stage::summary},
                                  OnlineAdaptiveAdmissionClaim{42}}));

  EXPECT_TRUE(execute(Stage::summary, 8));
  // The summary succeeds, but the recorded failure is the title stage's. It stays, or a success in
  // one stage would hide the problem of another.
  EXPECT_EQ(stateOf(8), 4);
  EXPECT_EQ(column(8, "failed_at_stage || ':' || failure_reason"), "'4:y'");
}

TEST_F(StageExecutionTest, EmbeddedItemsOfAnInternalSourceGoStraightToComplete) {
  addItem(note(kHelpPage, State::pending, kHelpSource));
  // The chunk is there before the run because the completion after embeddings requires one.
  addChunk(kHelpPage);
  EXPECT_TRUE(execute(Stage::embeddings, kHelpPage));
  // State 2 is not the end for this item: the completion follows within the same call and takes it
  // to 8. Only one notice is expected, the one for complete.
  EXPECT_EQ(stateOf(kHelpPage), 8);
  EXPECT_EQ(runStages(), std::vector<std::string>{"embeddings"});
  EXPECT_EQ(stageWork.stateNotices,
            (std::vector<ScriptedPipelineStageWork::StateNotice>{{kHelpPage, State::complete}}));
  EXPECT_EQ(stageWork.completedItems, std::vector<std::int64_t>{kHelpPage});

  // One embedded before: its summary stage completes it without a runner.
  addItem(note(21, State::embeddingsComplete, kHelpSource));
  addChunk(21);
  EXPECT_TRUE(execute(Stage::summary, 21));
  EXPECT_EQ(stateOf(21), 8);
  // The list of runs still has only the entry from the first page, which shows that item 21 was
  // completed without a runner.
  EXPECT_EQ(runStages(), std::vector<std::string>{"embeddings"});
  EXPECT_EQ(stageWork.count("enforceBackpressure"), 1);
}

TEST_F(StageExecutionTest, OfTwoCallsForOneItemAndStageOnlyOneClaimsAndRuns) {
  addItem(note(kNote, State::embeddingsComplete));
  // Holding the run keeps the first call between its claim and its completion. Otherwise it would
  // be over before the second call begins, and the two would not compete.
  stageWork.heldRuns.insert({kNote, Stage::summary});
  PendingExecute first = start(Stage::summary, kNote);
  ASSERT_TRUE(stageWork.isWaiting(kNote, Stage::summary));
  EXPECT_EQ(stateOf(kNote), 3);

  // The item is at 3 by now, while a summary claim needs it at 2. The second call finds nothing to
  // claim and answers true without a run.
  EXPECT_TRUE(execute(Stage::summary, kNote));
  EXPECT_EQ(stageWork.runs.size(), 1u);

  stageWork.release(kNote, Stage::summary);
  // release() lets the held runner answer; the remaining steps, with the completion, happen while
  // the manual executor is run.
  manual.runUntilIdle();
  EXPECT_EQ(*first.answer, true);
  EXPECT_EQ(stateOf(kNote), 4);
}

TEST_F(StageExecutionTest, TextRewrittenDuringARunSendsTheItemBackToPending) {
  addItems({note(kNote, State::summaryComplete), note(8, State::summaryComplete)});
  setHash(kNote, "'h1'");
  setHash(8, "'h1'");
  // Both runs are held so that the rows can be changed after the claim and before the content
  // check that follows the runner.
  stageWork.heldRuns = {{kNote, Stage::title}, {8, Stage::title}};

  PendingExecute changed = start(Stage::title, kNote);
  exec("UPDATE items SET content = 'New text', content_hash = 'h2' WHERE id = 7");
  stageWork.release(kNote, Stage::title);
  manual.runUntilIdle();
  EXPECT_EQ(*changed.answer, true);
  EXPECT_EQ(stateOf(kNote), 0);
  // The way back starts at 5, the running title stage, and ends at 0, so the item goes through
  // every stage again with its new text. The title just made is not recorded as a success.
  EXPECT_EQ(transitions(kNote), "5>0 orchestrator Content changed during stage: title");
  EXPECT_EQ(stageWork.count("recordSuccessfulTransition"), 0);
  EXPECT_EQ(stageWork.stateNotices.back(), (ScriptedPipelineStageWork::StateNotice{kNote, State::pending}));

  // A hash that disappears counts as unchanged.
  PendingExecute vanished = start(Stage::title, 8);
  setHash(8, "NULL");
  stageWork.release(8, Stage::title);
  manual.runUntilIdle();
  EXPECT_EQ(*vanished.answer, true);
  // Only two known and different hashes count as a change. With NULL on one side there is nothing
  // to compare, and the title stage completes at 6.
  EXPECT_EQ(stateOf(8), 6);
}

// ---- What each answer leads to ------------------------------------------------------------------

TEST_F(StageExecutionTest, ACancelledRunWaitsAMomentAndABlockedOneWaitsForNothing) {
  struct Case {
    StageExecutionResult result;
    bool answer;
    std::string retry;
  };
  // Both answers give the claim back, but a cancelled run sets a short pause and answers true,
  // while a blocked one sets none and answers false.
  const std::vector<Case> cases = {
      {StageExecutionResult::cancelled(), true, "1.5"},
      {StageExecutionResult::infrastructureBlocked(
           std::make_exception_ptr(std::runtime_error("helper gone"))),
       false, "NULL"},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    addItem(note(++id, State::summaryComplete));
    // The old retry time makes both outcomes visible: it has to be replaced by the new one or
    // cleared to NULL, and a value left untouched would fail either check.
    exec("UPDATE items SET title_retry_not_before = 5 WHERE id = " + std::to_string(id));
    stageWork.runResult = c.result;
    EXPECT_EQ(execute(Stage::title, id), c.answer) << id;
    // The claim had taken the item to 5; back at 4 it can be claimed for its title again. Left at
    // 5 it would look as if a run were still going on.
    EXPECT_EQ(stateOf(id), 4) << id;
    const std::string retry = column(id, "title_retry_not_before");
    // The text in c.retry only chooses the branch. The 1.5 seconds are compared as a number below,
    // with some tolerance because times are stored as floating-point seconds.
    if (c.retry == "NULL") {
      EXPECT_EQ(retry, "NULL");
    } else {
      EXPECT_NEAR(secondsUntil(id, "title_retry_not_before"), 1.5, 0.01);
    }
    EXPECT_EQ(stageWork.stateNotices.back(),
              (ScriptedPipelineStageWork::StateNotice{id, State::summaryComplete}));
  }
}

TEST_F(StageExecutionTest, ARunWhoseTaskIsCancelledStillReleasesItsClaim) {
  addItem(note(kNote, State::embeddingsComplete));
  stageWork.heldRuns.insert({kNote, Stage::summary});
  PendingExecute run = start(Stage::summary, kNote);
  ASSERT_EQ(stateOf(kNote), 3);
  // The runner is still held and is not released: the cancellation alone has to end the wait. The
  // steps after it must run even though their task is cancelled, or the item would stay claimed at
  // 3.
  run.task->cancel();
  manual.runUntilIdle();
  EXPECT_EQ(*run.answer, true);
  EXPECT_EQ(stateOf(kNote), 2);
  EXPECT_NEAR(secondsUntil(kNote, "summary_retry_not_before"), 1.5, 0.01);
}

TEST_F(StageExecutionTest, AnInputThatCanNeverBeEmbeddedIsGivenUpForGood) {
  addItems({note(kNote, State::pending), note(8, State::pending)});
  addChunk(kNote);
  // Both items start with a chunk, so the test can tell a cleanup from a run that left the chunks
  // alone.
  addChunk(8);
  std::vector<json> notices;
  const auto observation = center.addObserver(std::string(quorvelEmbeddingTerminalFailurePersisted),
                                              [&](const platform::Notification& notification) {
                                                // The payload is copied into the list, so the check
                                                // does not depend on how long the notification
                                                // lives.
                                                notices.push_back(*notification.payloadAs<json>());
                                              });
  stageWork.runResult = StageExecutionResult::terminalInvalidInput("r", "20015");

  // Giving up returns the item to 0, deletes its chunks and sets the retry time so far ahead that
  // it does not come due again. The state alone looks like ordinary waiting work; the retry time
  // is what makes the difference.
  EXPECT_TRUE(execute(Stage::embeddings, kNote));
  EXPECT_EQ(stateOf(kNote), 0);
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = 7"), "0");
  EXPECT_EQ(column(kNote, "embedding_retry_not_before"), "253402300799.0");
  EXPECT_EQ(notices, std::vector<json>{(json{{"itemId", kNote}, {"sourceId", kFolderSource}})});
  EXPECT_EQ(stageWork.stateNotices.back(), (ScriptedPipelineStageWork::StateNotice{kNote, State::pending}));
  // The ids and the state are expected as text in this event, whereas the notification above
  // carries numbers.
  EXPECT_EQ(automationEvents("pipelineTerminalFailure"),
            std::vector<json>{(json{{"itemId", "7"},
                                    {"sourceId", "1"},
                                    {"stage", "embeddings"},
                                    {"reason", "r"},
                                    {"processingState", "0"},
                                    {"providerCode", "20015"}})});
  // The item is no longer offered as work.
  for (const PipelineCandidate& candidate :
       db.onPipelineQueue([&] { return db->processing().listStrictPipelineCandidates(50); })) {
    // Item 7 is at 0 like any waiting item, so only the distant retry time keeps it out of the
    // list.
    EXPECT_NE(candidate.item.id, kNote);
  }

  // Text changed since the claim: nothing is given up.
  stageWork.onRun = [&](std::int64_t id, Stage) {
    // The text is replaced between the claim and the handling of the answer, so the verdict
    // applies to text that is no longer there.
    exec("UPDATE items SET content = 'Other text' WHERE id = " + std::to_string(id));
  };
  EXPECT_TRUE(execute(Stage::embeddings, 8));
  // The item stays claimed at 1 and keeps its chunk, and the number of notices remains that of the
  // first item. The new text must not be given up because of the old one.
  EXPECT_EQ(stateOf(8), 1);
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = 8"), "1");
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(StageExecutionTest, AFailedWriteLeavesTheItemWhereTheWriteFoundIt) {
  addItems({note(kNote, State::embeddingsComplete), note(8, State::embeddingsComplete)});

  // This answer is set for one item and stage only, so item 8 below still gets the ordinary
  // success.
  stageWork.runResults[{kNote, Stage::summary}] =
      StageExecutionResult::persistenceFailed(std::make_exception_ptr(std::runtime_error("disk full")));
  std::vector<std::string> lines = printedLines([&] { EXPECT_FALSE(execute(Stage::summary, kNote)); });
  EXPECT_TRUE(anyLineContains(
      lines, "Pipeline stage persistence failed sourceId=1 itemId=7 stage=summary: disk full"));
  // The item remains claimed at 3. After a failed write no further write tries to release it, and
  // the answer is false.
  EXPECT_EQ(stateOf(kNote), 3);

  // The trigger refuses only the change to 4. The claim, which sets 3, passes, so the runner is
  // reached and the completion is the write that fails. RAISE(ABORT) undoes the refused statement,
  // which leaves the item at 3.
  exec(
      "CREATE TRIGGER refuse_summary_completion BEFORE UPDATE OF processing_state ON items "
      "WHEN NEW.processing_state = 4 BEGIN SELECT RAISE(ABORT, 'completion refused'); END;");
  lines = printedLines([&] { EXPECT_FALSE(execute(Stage::summary, 8)); });
  EXPECT_TRUE(
      anyLineContains(lines, "Pipeline persistence failed operation=pipeline.stage-complete sourceId=1: "));
  EXPECT_TRUE(anyLineContains(lines, "completion refused"));
  EXPECT_EQ(stateOf(8), 3);
}

TEST_F(StageExecutionTest, AMixedRunOnBatteryPacesItsCompletionAndKeepsItsTokenWhileItRuns) {
  setAIMode(AIOperationalMode::mixed);
  memoryBytes = 32ull << 30;
  // The battery mode is put into the orchestrator's cached state directly, through its queue, so
  // the test does not depend on the machine's real power supply.
  onQueue([&] { state().cachedMode = ThrottleMode::battery; });
  addItem(note(kNote, State::pending));
  std::optional<SourceRunToken> tokenDuringRun;
  // The map of active tokens is looked at from within the run, since the entry is expected to be
  // gone once the stage is over.
  stageWork.onRun = [&](std::int64_t id, Stage) {
    const auto& tokens = state().activeLocalStageTokens;
    if (const auto entry = tokens.find(id); entry != tokens.end()) tokenDuringRun = entry->second;
  };

  PendingExecute run = start(Stage::embeddings, kNote);
  EXPECT_EQ(tokenDuringRun, folderToken);
  EXPECT_EQ(stageWork.runs.size(), 1u);
  // The cost context and the admission claim belong to online requests, so a mixed run carries no
  // request context.
  EXPECT_FALSE(stageWork.runs[0].context.requestContext.has_value());
  // The runner has answered, but the completion waits for 2.5 seconds on battery. After 2.4
  // seconds the item is still at 1; the next 100 milliseconds bring it to 2. The clock is moved by
  // hand, so the test itself does not wait.
  clock.advance(2400ms);
  manual.runUntilIdle();
  EXPECT_EQ(stateOf(kNote), 1);
  clock.advance(100ms);
  manual.runUntilIdle();
  EXPECT_EQ(*run.answer, true);
  EXPECT_EQ(stateOf(kNote), 2);
  // The token has to leave the map when the stage ends, or the item would go on looking like
  // running local work.
  EXPECT_TRUE(onQueue([&] { return state().activeLocalStageTokens.empty(); }));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
