// The automatic title sweep of one source over a real database file, on the manual executor, with
// a recording pipeline; and the pure pruning of the sweep bookkeeping.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics/LogManager.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CoordinatorWorld;
using testing_support::ScopedLogLevel;
using Mode = SourcesCoordinator::StartupMode;
using Sweep = SourcesCoordinator::SweepBookkeepingState;
using Ids = std::set<std::int64_t>;

// Both the row the fixture adds and every key looked up in the bookkeeping maps use this string,
// so the literal "/notes" in the tests has to stay equal to it.
constexpr std::string_view kNotes = "/notes";

class AutoTitleSweepTest : public CoordinatorWorld {
 protected:
  // Runs before makeCoordinator reads options(), so the executor, the current Set and the source
  // row are in place when the coordinator is built. The source belongs to Set "S", the same Set
  // the defaults name as current.
  AutoTitleSweepTest() {
    utilityExecutor = manual.executor();
    db.defaults().setString("dataSets.currentSetId", "S");
    source = addSource(std::string(kNotes), "S", true);
  }
  // A test that ends between capture() and captured() leaves standard output captured, and
  // GoogleTest aborts on a second capture. Ending it here keeps such a failure from reaching the
  // next test.
  ~AutoTitleSweepTest() override {
    if (capturing) (void)::testing::internal::GetCapturedStdout();
  }

  void makeCoordinator() {
    onMain([&] {
      SourcesCoordinator::Options o = options();
      // The tests start each sweep themselves through sweep(), so the hook of the same name is
      // left empty.
      o.hooks.startAutoTitlesSweepIfNeeded = nullptr;
      coordinator = SourcesCoordinator::create(Mode::manual, db.db(), registry, std::move(o));
      // A sweep result counts only while its namespace is active, so without this call no test
      // here would see an enqueue.
      coordinator->setActiveSourceNamespaces({std::string(kNotes)});
    });
  }

  // Items needing everything, newest (highest modified_at) first in the order of their ids.
  void addCandidates(std::int64_t count, std::int64_t firstId = 1) {
    // Subtracting the id makes modified_at fall as ids rise: id 1 gets 9999 and id 10 gets 9990.
    // Newest first is therefore 1, 2, 3 and so on, which lets the tests spell the expected order
    // as plain ascending ids.
    for (std::int64_t id = firstId; id < firstId + count; ++id) addItem(id, 0, "text", 10'000 - id);
  }
  // The content is pasted into the SQL text unescaped, so it must not contain a single quote.
  // State 0 is what the candidate tests use; the title 't' is stored without a title model.
  void addItem(std::int64_t id, int state, const std::string& content, double modifiedAt = 100) {
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO items (id, source_id, item_id, display_name, title, content, "
          "modified_at, processing_state) VALUES (" +
              std::to_string(id) + ", " + std::to_string(source.sourceId) + ", 'i" + std::to_string(id) +
              "', 'n', 't', '" + content + "', " + std::to_string(modifiedAt) + ", " + std::to_string(state) +
              ")",
          "test.item");
    });
  }
  // A complete item with a summary, a model title and model tags stamped at `stamp`.
  void addFinishedItem(std::int64_t id, double stamp) {
    // The row has to exist first: the statements below update it and refer to its id.
    addItem(id, 8, "text");
    db.onWriteQueue([&] {
      const std::string item = std::to_string(id);
      // Title and tags get the same stamp, so one regeneration time makes both stale or neither.
      // The tag's id is looked up by name because the insert does not choose it.
      db->executeSQLThrowing("UPDATE items SET title_model = 'm', title_model_ts = " + std::to_string(stamp) +
                                 ", tags_llm_ts = " + std::to_string(stamp) + " WHERE id = " + item +
                                 ";"
                                 "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (" +
                                 item +
                                 ", 'en', 'h', 'A summary');"
                                 "INSERT OR IGNORE INTO tags (name) VALUES ('x');"
                                 "INSERT INTO item_tags (item_id, tag_id, source) SELECT " +
                                 item + ", id, 'llm' FROM tags WHERE name = 'x'",
                             "test.finished");
    });
  }
  // Takes the raw text instead of a number so that a test can store a malformed value such as "
  // 5000".
  void setLastRegeneration(const std::string& value) {
    db.onWriteQueue([&] { db->setKVThrowing(source.sourceId, "titlesTagsLastRegen", value, "test.kv"); });
  }

  // The call on the main queue only starts the sweep; its query and the hand-over run as later
  // turns. Running the manual executor until idle lets a test check the outcome straight after.
  void sweep() {
    onMain([&] { coordinator->startAutoTitlesSweepIfNeeded(std::string(kNotes)); });
    manual.runUntilIdle();
  }
  void capture() {
    ::testing::internal::CaptureStdout();
    capturing = true;
  }
  // The flag is cleared first so that the destructor does not fetch a capture that has already
  // ended.
  std::string captured() {
    capturing = false;
    return ::testing::internal::GetCapturedStdout();
  }
  // Keeps the pipeline's enqueue calls in the order made and drops its other calls. One entry is
  // one call with its ids in order, as in "enqueue 1 2 force -", so the tests check batching and
  // order together.
  std::vector<std::string> enqueues() const {
    std::vector<std::string> calls;
    for (const std::string& call : pipeline.calls)
      if (call.starts_with("enqueue")) calls.push_back(call);
    return calls;
  }

  SourceIdentity source;
  bool capturing = false;
  // Full logging for the whole test, since several tests look for log lines on standard output.
  ScopedLogLevel level{LogLevel::full};
};

// Nine is the upper edge of a single call: with ten candidates the next test sees a second call.
TEST_F(AutoTitleSweepTest, NineCandidatesGoInOneForcedCallWithoutTheAdditionalLine) {
  addCandidates(9);
  makeCoordinator();
  capture();
  sweep();
  const std::string output = captured();
  EXPECT_EQ(enqueues(), (std::vector<std::string>{"enqueue 1 2 3 4 5 6 7 8 9 force -"}));
  EXPECT_NE(output.find("[AIPipeline] Enqueueing 9 notes from /notes for AI pipeline (total: 9)"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("additional notes"), std::string::npos) << output;

  // The sweep writes two views of the same work: maps keyed by namespace, and one set with
  // counters for the latest batch. The recording pipeline completes nothing, so all nine ids stay
  // pending and done stays 0.
  const Sweep& state = coordinator->sweepBookkeeping();
  EXPECT_TRUE(state.aiPipelineActive.at("/notes"));
  EXPECT_FALSE(state.aiPipelinePaused.at("/notes"));
  EXPECT_EQ(state.aiPipelinePending.at("/notes"), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(state.aiPipelineTotal.at("/notes"), 9);
  EXPECT_EQ(state.pendingAutoTitleIds, (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(state.autoTitlesBatchTotal, 9);
  EXPECT_EQ(state.autoTitlesBatchDone, 0);
  EXPECT_TRUE(coordinator->titleModelState().titlesWaitingForModel == false);
}

TEST_F(AutoTitleSweepTest, TenCandidatesGoNineFirstThenTheRestInTheQueryOrder) {
  addCandidates(10);
  makeCoordinator();
  capture();
  sweep();
  const std::string output = captured();
  EXPECT_EQ(enqueues(),
            (std::vector<std::string>{"enqueue 1 2 3 4 5 6 7 8 9 force -", "enqueue 10 force -"}));
  // The total counts all ten candidates although this call carries only nine.
  const std::size_t first =
      output.find("[AIPipeline] Enqueueing 9 notes from /notes for AI pipeline (total: 10)");
  const std::size_t rest =
      output.find("[AIPipeline] 1 additional notes will be processed as queue space becomes available");
  ASSERT_NE(first, std::string::npos) << output;
  ASSERT_NE(rest, std::string::npos) << output;
  EXPECT_LT(first, rest);
  EXPECT_NE(output.find(".indexing - "), std::string::npos) << output;
}

TEST_F(AutoTitleSweepTest, TheSweepDoesNotWaitForThePipelineToTakeTheWork) {
  addCandidates(10);
  makeCoordinator();
  // A held enqueue does not return until the fake clock has moved an hour. The namespace must
  // still be marked active and the sweep's turn must end, with only the first nine ids handed
  // over.
  pipeline.holdEnqueues = true;
  sweep();
  EXPECT_EQ(enqueues(), (std::vector<std::string>{"enqueue 1 2 3 4 5 6 7 8 9 force -"}));
  EXPECT_TRUE(coordinator->sweepBookkeeping().aiPipelineActive.at("/notes"));
  // Ends the held first call, after which the remaining item 10 goes out as the second one.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(enqueues().size(), 2u);
  // The second call is held as well; another hour lets it end before the test does.
  clock.advance(std::chrono::hours(1));
}

TEST_F(AutoTitleSweepTest, ItemsUpToDateOrInAStageOrWithPlaceholdersAreNoCandidates) {
  addFinishedItem(1, 2000);
  // Gives ids 11, 13, 15 and 17, one for each state.
  for (const int state : {1, 3, 5, 7}) addItem(10 + state, state, "text");
  // This item and the next are in state 0, like real candidates, so only their placeholder content
  // keeps them out.
  addItem(20, 0, "[Image - OCR pending]");
  addItem(21, 0, "[HTML - Readability pending]");
  makeCoordinator();
  capture();
  sweep();
  const std::string output = captured();
  EXPECT_TRUE(enqueues().empty());
  EXPECT_NE(output.find("[AIPipeline] No candidates for /notes — summaries/titles/tags appear up to date"),
            std::string::npos)
      << output;
  EXPECT_TRUE(coordinator->sweepBookkeeping().aiPipelineActive.empty()) << "the namespace stays idle";
}

TEST_F(AutoTitleSweepTest, TheLastRegenerationTimeMakesOlderOutputStale) {
  // Stamped at 2000, so it is current against a regeneration time of 0 and stale against 5000.
  addFinishedItem(1, 2000);
  makeCoordinator();
  setLastRegeneration(" 5000");  // leading white space: read as none
  sweep();
  EXPECT_TRUE(enqueues().empty());
  setLastRegeneration("5000");
  sweep();
  EXPECT_EQ(enqueues(), (std::vector<std::string>{"enqueue 1 force -"}));
}

TEST_F(AutoTitleSweepTest, StoredRegenerationTextReadsAsAWholeFinitePositiveNumberOrZero) {
  // The whole text must be a number, so a blank or letter on either side gives 0, while an
  // exponent is accepted: "1.5e3" is 1500. No value stored also gives 0.
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 0}, {"", 0},    {" 5", 0},  {"5 ", 0}, {"5x", 0},       {"-3", 0},
      {"0", 0},          {"inf", 0}, {"nan", 0}, {"5", 5},  {"1.5e3", 1500}, {"1700000000.25", 1700000000.25},
  };
  for (const auto& [stored, seconds] : cases) {
    EXPECT_EQ(SourcesCoordinator::titlesTagsLastRegenSeconds(stored), seconds) << stored.value_or("<none>");
  }
}

TEST_F(AutoTitleSweepTest, AnActiveSweepOrAPausedOneWithPendingIdsStartsNothing) {
  addCandidates(2);
  makeCoordinator();
  // Builds the state from scratch and replaces the coordinator's whole bookkeeping, so nothing
  // from an earlier case carries over.
  auto withState = [&](bool active, bool paused, Ids pending) {
    Sweep state;
    state.aiPipelineActive["/notes"] = active;
    state.aiPipelinePaused["/notes"] = paused;
    state.aiPipelinePending["/notes"] = std::move(pending);
    onMain([&] { coordinator->setSweepBookkeeping(state); });
  };
  // The active flag blocks on its own, even with no pending ids.
  withState(true, false, {});
  sweep();
  // Here the pending id does the blocking; 7 is not one of the two items in the database.
  withState(false, true, {7});
  sweep();
  EXPECT_TRUE(enqueues().empty());

  // Paused without pending ids: a new discovery.
  withState(false, true, {});
  sweep();
  EXPECT_EQ(enqueues(), (std::vector<std::string>{"enqueue 1 2 force -"}));
  // The new sweep also clears the paused flag it found.
  EXPECT_FALSE(coordinator->sweepBookkeeping().aiPipelinePaused.at("/notes"));
}

TEST_F(AutoTitleSweepTest, MixedModeWithoutALocalTitleModelDefersWithoutAQuery) {
  addCandidates(2);
  // The key holds the Set id "S" in lower case.
  db.defaults().setString("set.s.aiOperationalMode", "mixed");
  makeCoordinator();
  capture();
  sweep();
  const std::string output = captured();
  EXPECT_TRUE(coordinator->titleModelState().titlesWaitingForModel);
  EXPECT_NE(output.find("[AutoTitles] Waiting for local model; sweep deferred"), std::string::npos) << output;
  EXPECT_NE(output.find(".titles - "), std::string::npos) << output;
  EXPECT_EQ(output.find("No candidates"), std::string::npos) << "no query ran";
  EXPECT_TRUE(enqueues().empty());

  // Back online: the flag is cleared and the sweep runs.
  db.defaults().setString("set.s.aiOperationalMode", "online");
  // The same coordinator picks up the changed mode, so the setting is read at each start.
  sweep();
  EXPECT_FALSE(coordinator->titleModelState().titlesWaitingForModel);
  EXPECT_EQ(enqueues().size(), 1u);
}

TEST_F(AutoTitleSweepTest, TheResultIsDroppedWhenTheNamespaceLeftOrASweepStartedMeanwhile) {
  addCandidates(2);
  makeCoordinator();
  // The query runs on a later turn: the namespace goes before its result comes back.
  onMain([&] {
    // Everything in this block happens in one turn of the main queue, so the query's result cannot
    // arrive before the namespace is gone.
    coordinator->startAutoTitlesSweepIfNeeded(std::string(kNotes));
    // One query per namespace at a time.
    coordinator->startAutoTitlesSweepIfNeeded(std::string(kNotes));
    coordinator->setActiveSourceNamespaces({});
  });
  manual.runUntilIdle();
  EXPECT_TRUE(enqueues().empty());
  EXPECT_TRUE(coordinator->sweepBookkeeping().aiPipelineActive.empty());

  // The second way to lose a result: the namespace stays active, but other bookkeeping is put in
  // place before the query comes back.
  onMain([&] {
    coordinator->setActiveSourceNamespaces({std::string(kNotes)});
    coordinator->startAutoTitlesSweepIfNeeded(std::string(kNotes));
    Sweep state;
    state.aiPipelineActive["/notes"] = true;
    state.aiPipelinePending["/notes"] = {99};
    coordinator->setSweepBookkeeping(state);
  });
  manual.runUntilIdle();
  EXPECT_TRUE(enqueues().empty());
  // The late result must neither enqueue nor overwrite the ids of the sweep now running.
  EXPECT_EQ(coordinator->sweepBookkeeping().aiPipelinePending.at("/notes"), (Ids{99}));

  // Nothing is left in flight: the next start queries again.
  onMain([&] { coordinator->setSweepBookkeeping({}); });
  sweep();
  EXPECT_EQ(enqueues().size(), 1u);
}

TEST_F(AutoTitleSweepTest, AnItemTwoSweepsHandedOverIsLeftOutOfLaterSweepsOfTheRun) {
  addCandidates(2);
  makeCoordinator();
  // The model never completes them: each sweep ends (its bookkeeping emptied) and the next finds
  // them again.
  for (int round = 0; round < 3; ++round) {
    sweep();
    onMain([&] { coordinator->setSweepBookkeeping({}); });
  }
  // Three rounds but two calls: the count of hand-overs survives the emptied bookkeeping, and the
  // third round leaves both items out.
  EXPECT_EQ(enqueues(), (std::vector<std::string>{"enqueue 1 2 force -", "enqueue 1 2 force -"}));

  // A new item of the source is still swept; the two worn-out ones are not.
  addItem(3, 0, "text", 20'000);
  sweep();
  EXPECT_EQ(enqueues().back(), "enqueue 3 force -");
}

// ---- Pruning -------------------------------------------------------------------------------------------

TEST(SweepBookkeepingPruning, CompletedIdsNoneOfWhichAreTrackedLeaveTheStateEqual) {
  Sweep state;
  state.pendingAutoTitleIds = {1, 2};
  state.autoTitlesBatchTotal = 5;
  // Agrees with the rest of the state: a total of 5 less the 2 pending ids is 3 done.
  state.autoTitlesBatchDone = 3;
  state.aiPipelinePending = {{"/a", {1, 2}}, {"/b", {}}};
  state.aiPipelineTotal = {{"/a", 5}};
  state.aiPipelineActive = {{"/a", true}};
  EXPECT_EQ(SourcesCoordinator::pruneSweepBookkeeping(state, {7, 8}), state);
  // An empty list of completed ids must change nothing either.
  EXPECT_EQ(SourcesCoordinator::pruneSweepBookkeeping(state, {}), state);
}

TEST(SweepBookkeepingPruning, CountersFollowTheLatestSweepThenTheLastNamespaceTouched) {
  Sweep state;
  state.pendingAutoTitleIds = {1, 2, 3};
  state.autoTitlesBatchTotal = 3;
  // With no namespace stored, done is the batch total less what is left: 3 - 2 = 1, and 3 - 0 = 3
  // after the next call.
  Sweep latestOnly = SourcesCoordinator::pruneSweepBookkeeping(state, {1});
  EXPECT_EQ(latestOnly.pendingAutoTitleIds, (Ids{2, 3}));
  EXPECT_EQ(latestOnly.autoTitlesBatchDone, 1);
  latestOnly = SourcesCoordinator::pruneSweepBookkeeping(latestOnly, {2, 3});
  EXPECT_TRUE(latestOnly.pendingAutoTitleIds.empty());
  EXPECT_EQ(latestOnly.autoTitlesBatchDone, 3);

  // Two namespaces touched: the later in ascending order ("/b") sets the counters.
  state.aiPipelinePending = {{"/b", {2, 4}}, {"/a", {1, 5}}};
  state.aiPipelineTotal = {{"/a", 6}, {"/b", 4}};
  // The latest batch alone would give 3 - 1 = 2 done. "/a" keeps {5}, giving 5 of 6, and then "/b"
  // keeps {4}, giving 3 of 4, which is what remains.
  const Sweep pruned = SourcesCoordinator::pruneSweepBookkeeping(state, {1, 2});
  EXPECT_EQ(pruned.autoTitlesBatchDone, 4 - 1);
  EXPECT_EQ(pruned.autoTitlesBatchTotal, 4);
  EXPECT_EQ(pruned.aiPipelinePending.at("/a"), (Ids{5}));
  EXPECT_EQ(pruned.aiPipelineTotal, state.aiPipelineTotal);

  // A namespace without a total changes no counter; a total of 0 counts as 1.
  Sweep noTotal;
  // "/z" comes last and loses an id, but it has no total, so the counters set by "/a" stand.
  noTotal.aiPipelinePending = {{"/a", {1}}, {"/z", {2}}};
  noTotal.aiPipelineTotal = {{"/a", 0}};
  const Sweep prunedNoTotal = SourcesCoordinator::pruneSweepBookkeeping(noTotal, {1, 2});
  // Done is taken from the stored total of 0, not from the raised 1, so it stays 0 although "/a"
  // is now empty.
  EXPECT_EQ(prunedNoTotal.autoTitlesBatchDone, 0);
  EXPECT_EQ(prunedNoTotal.autoTitlesBatchTotal, 1);
}

TEST(SweepBookkeepingPruning, EmptyingANamespaceMarksItIdleAndKeepsItsTotal) {
  Sweep state;
  state.aiPipelinePending = {{"/a", {1, 2}}};
  state.aiPipelineTotal = {{"/a", 2}};
  state.aiPipelineActive = {{"/a", true}};
  state.aiPipelinePaused = {{"/a", true}};
  // Id 3 is tracked nowhere and is ignored; 1 and 2 empty the namespace.
  const Sweep pruned = SourcesCoordinator::pruneSweepBookkeeping(state, {1, 2, 3});
  EXPECT_TRUE(pruned.aiPipelinePending.at("/a").empty()) << "an empty set stays stored";
  EXPECT_FALSE(pruned.aiPipelineActive.at("/a"));
  EXPECT_FALSE(pruned.aiPipelinePaused.at("/a"));
  // The total is kept so that the counters can show a finished batch: 2 - 0 = 2 done of 2.
  EXPECT_EQ(pruned.aiPipelineTotal.at("/a"), 2);
  EXPECT_EQ(pruned.autoTitlesBatchDone, 2);
  EXPECT_EQ(pruned.autoTitlesBatchTotal, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
