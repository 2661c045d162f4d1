// The processing loop's lanes over items of a real database file, with the real OpenRouter health
// monitor, adaptive concurrency controller (its limit from "onlineConcurrency" in the settings file,
// the key in a keychain held in memory) and cost-warning hold registry, outcomes reported to the
// controller through its own API: the online lane's gates, candidate headers and dispatch, its idle
// paths, the local lane of the mixed mode and its hardware park, and online stage tasks that run the
// stages end to end within the limit, outliving the loop that started them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterHealthIssue.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineLaneSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineTask.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using LaneSteps = StrictPipelineOrchestrator::LaneSteps;
using Gate = StrictPipelineOrchestrator::GateStatus;
using Stage = PipelineStage;
using State = PipelineProcessingState;
using testing_support::folderNote;
using testing_support::PipelineItemSeed;

// The coroutine is over as soon as it is resumed. It does not touch the orchestrator's task map,
// so an entry made with it stays until a test erases it.
asio::awaitable<void> endsAtOnce() { co_return; }

// Gives the items column that holds the stage's retry deadline. The random schedule puts the name
// straight into its SQL text, so it must match the table exactly.
std::string retryColumn(Stage stage) {
  switch (stage) {
    case Stage::embeddings:
      return "embedding_retry_not_before";
    case Stage::summary:
      return "summary_retry_not_before";
    case Stage::title:
      return "title_retry_not_before";
    case Stage::tags:
      return "tags_retry_not_before";
  }
  // Reached only by a value outside the four cases above.
  return "";
}

// A test drives the lanes in one of two ways: lane() runs a single pass and returns its outcome,
// while startLoop() starts the real loop, which then goes on as the test advances the clock. The
// world is a protected base, so its members are used here without a prefix.
class ProcessingLoopLanesTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  using Key = std::pair<std::int64_t, Stage>;

  // The orchestrator has to exist before the gates are opened, because openGates() writes into its
  // state. It is created in manual mode, and the work limits that openGates() caches stay in force
  // because create() marks a governor reading as already in flight.
  ProcessingLoopLanesTest() {
    create();
    openGates();
  }

  // Writes to the same settings object the controller was given, so a test can change the maximum
  // between passes or, from a hook, in the middle of one.
  void setLimit(std::int64_t limit) {
    defaults.setInteger(std::string(OnlineAdaptiveConcurrencyController::onlineConcurrencyDefaultsKey),
                        limit);
  }

  // One lane step of the current loop generation, now, with the cached lane limits.
  LoopPassOutcome lane() {
    // The generation is the one in force now, so the step counts as part of the current loop. The
    // flag is const and starts out false, so it stays false for the whole step.
    const ProcessingLoopRun run{state().processingGeneration,
                                std::make_shared<const std::atomic<bool>>(false)};
    return runOnOrchestrator(LaneSteps::laneStep(*orchestrator, run, clock.wallNow(), state().cachedLimits));
  }
  // onQueue() runs the queues until they are idle, so on return the first pass has gone as far as
  // it can without a timer. Later passes need clock.advance().
  void startLoop() {
    onQueue([&] { CoreSteps::ensureProcessingLoop(*orchestrator, false); });
  }

  // An online stage task of the item that holds its entry without running anything.
  void addInFlight(std::int64_t itemId) {
    // The task itself ends while onQueue() drains the queues, but its map entry remains, and the
    // entry is what the lane counts as in flight. A second call for the same item replaces the
    // entry under a new token.
    onQueue([&] {
      PipelineTask task = PipelineTask::start(orchestrator->queue().executor(),
                                              [](const PipelineTask::Mark&) { return endsAtOnce(); });
      state().onlineStageTasks.insert_or_assign(
          itemId, OnlineStageTask{++state().onlineStageTaskToken, kFolderSource, folderToken, task});
    });
  }

  // Hands the controller an OpenRouter error with this HTTP status, stamped with the manual
  // clock's present time, so blocks and cooldowns count from the moment of the call.
  void reportFailure(int status, std::optional<double> retryAfter = std::nullopt) {
    std::exception_ptr error = std::make_exception_ptr(OpenRouterClient::OpenRouterError(
        status, "body", std::nullopt, std::string("failed"), std::nullopt, retryAfter));
    run(concurrency.reportFailure(std::move(error), 1.0, clock.wallNow(), std::nullopt));
  }

  // Items in the order of their starts, repeats included. A start that was answered with false is
  // recorded as well, so the list alone does not prove that a task ran.
  std::vector<std::int64_t> startedItems() const {
    std::vector<std::int64_t> ids;
    for (const auto& start : stageWork.onlineStarts) ids.push_back(start.itemId);
    return ids;
  }
  // Counts runs per item and stage, so that a stage run twice for one item shows up as 2 instead
  // of hiding in a total.
  std::map<Key, int> runCounts() const {
    std::map<Key, int> counts;
    for (const auto& run : stageWork.runs) ++counts[{run.itemId, run.stage}];
    return counts;
  }
  // The map is a temporary copy, so looking up a pair that never ran adds an entry to the copy
  // alone and yields 0.
  int runsOf(std::int64_t itemId, Stage stage) { return runCounts()[{itemId, stage}]; }
  // Reads the row in the database and not the stage work's records, so it also shows the
  // in-progress state that a claim writes before the stage runs.
  int stateOf(std::int64_t id) {
    return std::stoi(query("SELECT processing_state FROM items WHERE id = " + std::to_string(id)));
  }
  // The concurrency controller's events in the automation log, by outcome.
  int adaptiveEvents(const std::string& outcome) {
    // automationEvents() drains the queues before it reads the file, so events still waiting to be
    // written are counted too. An event without an outcome is passed over.
    int count = 0;
    for (const json& data : automationEvents("onlineAdaptive")) {
      if (data.value("outcome", "") == outcome) ++count;
    }
    return count;
  }
  // Searches each notice posted so far, where gateStatus() knows just the last one. A "Running"
  // that a later gate replaced is still found.
  bool runningWasPosted() const {
    return std::any_of(gateNotices.begin(), gateNotices.end(), [](const GateNotice& notice) {
      return notice.payload.value("reason", "") == "Running";
    });
  }
};

// ---- The online lane's gates ----------------------------------------------------------------------

TEST_F(ProcessingLoopLanesTest, AtTheLimitTheGateNamesItAndNoHeadersAreRead) {
  setLimit(8);
  addItem(folderNote(100));
  // The entries use ids 1 to 8 and the waiting item has id 100, so the item is not held back for
  // being in flight itself; the limit alone stops it.
  for (std::int64_t id = 1; id <= 8; ++id) addInFlight(id);
  EXPECT_EQ(lane(), LoopPassOutcome::wait(200ms));
  EXPECT_EQ(gateStatus(), (Gate{"Online concurrency limit", "8 in flight", false}));
  // The limit is checked before the database is asked for candidates, so a full lane costs no
  // header read.
  EXPECT_EQ(state().onlineCandidateHeaderReadCountForTesting, 0);
  EXPECT_EQ(stageWork.count("startOnlineStageTask"), 0);

  // One slot comes free: the next pass reads its headers and starts the item.
  state().onlineStageTasks.erase(1);
  // With this left at its default the scripted start answers false, and the pass would end idle
  // instead of going on.
  stageWork.startsOnlineStageTasks = true;
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  EXPECT_EQ(gateStatus(), (Gate{"Running", std::nullopt, false}));
  EXPECT_EQ(state().onlineCandidateHeaderReadCountForTesting, 1);
  EXPECT_EQ(startedItems(), std::vector<std::int64_t>{100});
}

TEST_F(ProcessingLoopLanesTest, ACreditBlockCountsDownToOneProbeThatRunsAlone) {
  setLimit(8);
  stageWork.runsOnlineStageTasks = true;
  addItems({folderNote(1), folderNote(2)});
  // Both embeddings runs are held until released, so whichever item becomes the probe stays in
  // flight while the test looks at the gate.
  stageWork.heldRuns = {{1, Stage::embeddings}, {2, Stage::embeddings}};
  reportFailure(402);
  startLoop();
  EXPECT_EQ(gateStatus(), (Gate{"OpenRouter credits exhausted", "probe in 1m 0s", false}));
  // The countdown starts at 60 seconds, so 59 seconds later one is left and the loop's passes have
  // kept the gate's text current.
  clock.advance(59s);
  EXPECT_EQ(gateStatus(), (Gate{"OpenRouter credits exhausted", "probe in 1s", false}));
  EXPECT_TRUE(stageWork.onlineStarts.empty());

  // The probe's time has come: one task goes out with the probe's token, and nothing beside it.
  clock.advance(1s);
  // Two items wait and the limit is 8, so a single start shows the credit block at work and not a
  // lack of slots or candidates.
  ASSERT_EQ(stageWork.onlineStarts.size(), 1u);
  // A copy, since the claim is needed again after further starts may have been recorded.
  const OnlineAdaptiveAdmissionClaim probe = stageWork.onlineStarts[0].claim;
  EXPECT_TRUE(probe.creditProbeToken);
  EXPECT_EQ(gateStatus(), (Gate{"OpenRouter credit probe", "1 in flight", false}));
  clock.advance(5s);
  EXPECT_EQ(stageWork.onlineStarts.size(), 1u);
  EXPECT_EQ(gateStatus(), (Gate{"OpenRouter credit probe", "1 in flight", false}));

  // The probe succeeds: the block is over and the work goes out with ordinary claims, the other
  // item among it.
  run(concurrency.reportSuccess(0.5, clock.wallNow(), probe));
  // The test does not assume which of the two items was picked as the probe.
  const std::int64_t probed = stageWork.onlineStarts[0].itemId;
  stageWork.release(probed, Stage::embeddings);
  // Long enough for the loop's 200 ms poll to come round and see that the block is over.
  clock.advance(200ms);
  ASSERT_GE(stageWork.onlineStarts.size(), 2u);
  bool otherStarted = false;
  // Start 0 is the probe. The probed item may go on to its next stage here, so a second start
  // alone would not prove that the other item was let through.
  for (std::size_t i = 1; i < stageWork.onlineStarts.size(); ++i) {
    EXPECT_EQ(stageWork.onlineStarts[i].claim, OnlineAdaptiveAdmissionClaim{});
    otherStarted = otherStarted || stageWork.onlineStarts[i].itemId != probed;
  }
  EXPECT_TRUE(otherStarted);
}

TEST_F(ProcessingLoopLanesTest, ARateLimitCoolsTheLaneDownForItsRetryAfter) {
  addItem(folderNote(1));
  reportFailure(429, 7);
  // The wait is the loop's longest computed one.
  EXPECT_EQ(lane(), LoopPassOutcome::wait(2s));
  EXPECT_EQ(gateStatus(), (Gate{"Online cooldown", "7s", false}));
  EXPECT_TRUE(stageWork.onlineStarts.empty());

  // Exactly the retry-after has passed: at 7 seconds the cooldown counts as over, not one moment
  // later.
  clock.advance(7s);
  stageWork.startsOnlineStageTasks = true;
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  EXPECT_EQ(startedItems(), std::vector<std::int64_t>{1});
}

TEST_F(ProcessingLoopLanesTest, AMissingKeyReportedToTheMonitorStopsTheLaneAnInvalidKeyDoesNot) {
  addItem(folderNote(1));
  run(openRouterHealth.reportMissingAPIKey());
  EXPECT_EQ(lane(), LoopPassOutcome::wait(200ms));
  EXPECT_EQ(gateStatus(), (Gate{"OpenRouter API key required", std::nullopt, false}));

  // A rejected key is the controller's business: no capacity.
  run(openRouterHealth.clearIssue(OpenRouterHealthIssueKind::missingApiKey()));
  run(openRouterHealth.reportIssue(OpenRouterHealthIssueKind::invalidApiKey(),
                                   std::string(OpenRouterHealthIssueClassifier::kInvalidApiKeyMessage)));
  EXPECT_EQ(lane(), LoopPassOutcome::wait(200ms));
  // With a rejected key the controller's limit is zero, so even an empty lane is at its limit.
  // That is why the gate names the concurrency limit with 0 in flight.
  EXPECT_EQ(gateStatus(), (Gate{"Online concurrency limit", "0 in flight", false}));
  EXPECT_EQ(stageWork.count("startOnlineStageTask"), 0);
}

TEST_F(ProcessingLoopLanesTest, WithoutAStoredKeyTheLaneAsksForOneThoughTheMonitorHeardNothing) {
  ASSERT_TRUE(OpenRouterAPIKeyStore::deleteKey(apiKeys, nullptr));
  addItem(folderNote(1));
  EXPECT_EQ(lane(), LoopPassOutcome::wait(200ms));
  EXPECT_EQ(gateStatus(), (Gate{"OpenRouter API key required", std::nullopt, false}));
  // The gate shows the same text as for a reported missing key, but here it comes from the lane's
  // own look at the key; the monitor still holds no issue.
  EXPECT_FALSE(run(openRouterHealth.snapshot()).issue);

  // The key stored again: the lane goes on.
  OpenRouterAPIKeyStore::save(kAPIKey, apiKeys, nullptr);
  stageWork.startsOnlineStageTasks = true;
  EXPECT_EQ(lane(), LoopPassOutcome::next());
}

// ---- The dispatch ---------------------------------------------------------------------------------

TEST_F(ProcessingLoopLanesTest, AnAdmissionRefusedForTheFirstPickEndsInAnIdlePass) {
  addItem(folderNote(1));
  stageWork.startsOnlineStageTasks = true;
  // The controller reads the key for the gate's limit, the attempt's limit and the claim; the key
  // is gone by the claim.
  int keyReads = 0;
  // The hook runs just before the key is loaded, so the deletion on the third call already makes
  // the third read come back without a key.
  beforeControllerKeyRead = [&] {
    if (++keyReads == 3) OpenRouterAPIKeyStore::deleteKey(apiKeys, nullptr);
  };
  EXPECT_EQ(lane(), LoopPassOutcome::wait(200ms));
  // Pins the count the hook relies on. If the lane read the key more or less often, the deletion
  // would hit a different step and the test would no longer cover a refused claim.
  EXPECT_EQ(keyReads, 3);
  EXPECT_EQ(stageWork.count("startOnlineStageTask"), 0);
  // The refusal is not shown as a limit or a missing key: with nothing started, the pass ends like
  // one that found no work.
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, false}));
  EXPECT_EQ(stageWork.count("scheduleTitleQueueIdleProbeIfNeeded"), 1);
}

// The failure and the 60 seconds make the next claim a credit probe. Taking and releasing a probe
// each leave an event in the log, which is how the test can count both.
TEST_F(ProcessingLoopLanesTest, AStartThatFindsTheItemInFlightHandsTheClaimBackExactlyOnce) {
  addItem(folderNote(1));
  reportFailure(402);
  clock.advance(60s);
  // startOnlineStageTask answers false and leaves the claim alone: the lane releases it.
  EXPECT_EQ(lane(), LoopPassOutcome::wait(200ms));
  ASSERT_EQ(stageWork.onlineStarts.size(), 1u);
  EXPECT_TRUE(stageWork.onlineStarts[0].claim.creditProbeToken);
  EXPECT_EQ(adaptiveEvents("creditProbe"), 1);
  // A count of 2 here would mean the claim was released twice, and 0 that the probe was lost to
  // later passes.
  EXPECT_EQ(adaptiveEvents("creditProbeReleased"), 1);
  EXPECT_FALSE(run(concurrency.snapshot(clock.wallNow())).creditProbeInFlight);
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, false}));

  // The probe is free again for the next pass.
  lane();
  // The counts run on over both passes, so one more of each is 2 and 2.
  EXPECT_EQ(adaptiveEvents("creditProbe"), 2);
  EXPECT_EQ(adaptiveEvents("creditProbeReleased"), 2);
}

TEST_F(ProcessingLoopLanesTest, TheLimitIsReadAgainBeforeEveryAttempt) {
  setLimit(4);
  stageWork.runsOnlineStageTasks = true;
  addItems({folderNote(1, State::pending, "/A"), folderNote(2, State::pending, "/B"),
            folderNote(3, State::pending, "/C")});
  // Held runs keep their slots for the whole pass. Without this a finished task could free its
  // slot and blur what the limit allowed.
  stageWork.heldRuns = {{1, Stage::embeddings}, {2, Stage::embeddings}, {3, Stage::embeddings}};
  // The user lowers the maximum while the first task starts.
  beforeControllerKeyRead = [&] {
    // Takes effect from the first key read after the first start. The next attempt then sees a
    // limit of 1 with one task in flight and stops, although the pass began with room for four.
    if (stageWork.onlineStarts.size() == 1) setLimit(1);
  };
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  EXPECT_EQ(stageWork.onlineStarts.size(), 1u);
  EXPECT_EQ(state().onlineStageTasks.size(), 1u);
}

TEST_F(ProcessingLoopLanesTest, AnItemWithoutARunTokenIsNotedOnceAndSkippedForThePass) {
  // A source of the Set that has no registration with the lifecycle registry.
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
      "(3, 'folder', 'folder:unregistered', 'work', 'Unregistered', 1, 0)");
  PipelineItemSeed orphan = folderNote(1);
  // The row exists in the database, so the item is found as a candidate; what it lacks is a token
  // from the registry.
  orphan.source = 3;
  addItems({orphan, folderNote(2)});
  stageWork.startsOnlineStageTasks = true;
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  // One note for the whole pass: the item is not picked again while the lane goes on to item 2.
  EXPECT_EQ(stageWork.count("noteMissingLifecycleToken"), 1);
  EXPECT_EQ(startedItems(), std::vector<std::int64_t>{2});
}

TEST_F(ProcessingLoopLanesTest, AnItemInFlightAtTheStartOfThePassIsNeverPicked) {
  addItems({folderNote(1, State::pending, "/A"), folderNote(2, State::pending, "/B")});
  // This entry carries the id of a real pending item, so the database still offers item 1 and the
  // map of running tasks has to rule it out.
  addInFlight(1);
  stageWork.startsOnlineStageTasks = true;
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  EXPECT_EQ(startedItems(), std::vector<std::int64_t>{2});
}

TEST_F(ProcessingLoopLanesTest, ThreeFreeSlotsGoToThreeNamespaceGroupsInOnePass) {
  setLimit(3);
  for (const std::string folder : {"/A", "/B", "/C"}) {
    const std::int64_t base = folder == "/A" ? 10 : folder == "/B" ? 20 : 30;
    // The second note of each folder is 50 seconds newer, and the newer one is expected to go
    // first: 12 before 11, 22 before 21 and 32 before 31.
    addItems({folderNote(base + 1, State::embeddingsComplete, folder, 1'700'000'000),
              folderNote(base + 2, State::embeddingsComplete, folder, 1'700'000'050)});
  }
  // The summary stage last served folder /C, so the turn passes on to /A, then /B, then /C again.
  // That gives the start order 12, 22, 32.
  state().lastProcessedNamespace[Stage::summary] = "1::/C";
  stageWork.startsOnlineStageTasks = true;
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  EXPECT_EQ(startedItems(), (std::vector<std::int64_t>{12, 22, 32}));
  for (const auto& start : stageWork.onlineStarts) {
    EXPECT_EQ(start.stage, Stage::summary);
    EXPECT_EQ(start.sourceId, kFolderSource);
  }
}

TEST_F(ProcessingLoopLanesTest, AForcedItemBeyondTheHeadersIsStartedInTheSamePass) {
  setLimit(1);
  // Sixty pending notes: a page holds the fifty newest, so note 1, the oldest, falls outside it.
  std::vector<PipelineItemSeed> seeds;
  // Creation times rise with the id, so the newest fifty are notes 11 to 60 and note 1 can be
  // reached only by way of the front queue.
  for (std::int64_t id = 1; id <= 60; ++id)
    seeds.push_back(folderNote(id, State::pending, "/A", 1'700'000'000 + id));
  addItems(seeds);
  // The forced mark runs out 30 seconds from now, so it is still in force during the pass.
  state().forcedLLM[1] = clock.wallNow() + 30s;
  state().frontLLMQueue = {1};
  stageWork.startsOnlineStageTasks = true;
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  // With a limit of 1 there is a single start to give away, and the forced note gets it ahead of
  // the fifty in the headers.
  EXPECT_EQ(startedItems(), std::vector<std::int64_t>{1});
}

TEST_F(ProcessingLoopLanesTest, AHeldSourcesItemIsNeverStartedNotEvenFromTheFrontQueue) {
  run(holds.applyHold(kFolderSource));
  PipelineItemSeed help = folderNote(2);
  // The second item belongs to another source, so the pass still has work. This shows that a hold
  // stops its own source and not the lane.
  help.source = kHelpSource;
  addItems({folderNote(1), help});
  // Item 1 gets both the forced mark and a place in the front queue, the strongest claim to a
  // start; the hold still wins.
  state().forcedLLM[1] = clock.wallNow() + 30s;
  state().frontLLMQueue = {1};
  stageWork.startsOnlineStageTasks = true;
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  EXPECT_EQ(startedItems(), std::vector<std::int64_t>{2});
}

// ---- Idle passes ----------------------------------------------------------------------------------

struct LaneIdleCase {
  // Becomes part of the test's name, so GoogleTest accepts only letters, digits and underscores
  // here.
  std::string name;
  // Seconds from now until the item's embeddings may be tried again.
  double deferral;
  bool taskInFlight;
  // Whether the idle gate is expected to announce a pending retry.
  bool retryPending;
  std::chrono::nanoseconds wait;
};

class ProcessingLoopLanesIdleTable : public ProcessingLoopLanesTest,
                                     public ::testing::WithParamInterface<LaneIdleCase> {};

// The wait is the deferral kept between 50 ms and 2 s: 12 s is cut to 2 s, and 0.01 s, which is 10
// ms, is raised to 50 ms. With a task in flight the lane polls every 200 ms and announces no
// retry, since the task may bring new work sooner.
TEST_P(ProcessingLoopLanesIdleTable, AKnownDeferralIsWaitedOutOnlyWithNothingInFlight) {
  PipelineItemSeed later = folderNote(1);
  later.embeddingNotBefore = nowSeconds() + GetParam().deferral;
  addItem(later);
  // No item has id 99, so the entry adds something in flight without touching the deferred item.
  if (GetParam().taskInFlight) addInFlight(99);
  EXPECT_EQ(lane(), LoopPassOutcome::wait(GetParam().wait));
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, GetParam().retryPending}));
  EXPECT_EQ(stageWork.count("scheduleTitleQueueIdleProbeIfNeeded"), 1);
  EXPECT_EQ(stageWork.count("startOnlineStageTask"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessingLoopLanesIdleTable,
                         ::testing::Values(LaneIdleCase{"LongDeferralWaitsTwoSeconds", 12, false, true, 2s},
                                           LaneIdleCase{"ShortDeferralWaitsFiftyMilliseconds", 0.01, false,
                                                        true, 50ms},
                                           LaneIdleCase{"ATaskInFlightPollsInstead", 12, true, false, 200ms}),
                         [](const auto& info) { return info.param.name; });

// ---- The mixed mode -------------------------------------------------------------------------------

TEST_F(ProcessingLoopLanesTest, TheLocalLaneRunsOneStageInlineAndGoesOnAtOnce) {
  setAIMode(AIOperationalMode::mixed);
  // Without text the embeddings need no helper.
  PipelineItemSeed empty = folderNote(1);
  empty.content = "";
  addItem(empty);
  EXPECT_EQ(lane(), LoopPassOutcome::next());
  EXPECT_EQ(gateStatus(), (Gate{"Running", std::nullopt, false}));
  EXPECT_EQ(runsOf(1, Stage::embeddings), 1);
  EXPECT_TRUE(stageWork.onlineStarts.empty());
  // In mixed mode the work goes through the local lane, and the online candidates are not even
  // read.
  EXPECT_EQ(state().onlineCandidateHeaderReadCountForTesting, 0);

  // Nothing left but a deadline: idle with the retry pending, for the deferral.
  exec("UPDATE items SET processing_state = 2, summary_retry_not_before = " +
       std::to_string(nowSeconds() + 0.5) + " WHERE id = 1");
  // Half a second lies between the shortest and the longest wait, so the deferral is returned
  // unchanged.
  EXPECT_EQ(lane(), LoopPassOutcome::wait(500ms));
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, true}));
}

TEST_F(ProcessingLoopLanesTest, InMixedModeAStageThatDoesNotGoThroughWaitsWithoutRunning) {
  setAIMode(AIOperationalMode::mixed);
  // A summary needs the local helper, which never starts.
  addItem(folderNote(1, State::embeddingsComplete));
  EXPECT_EQ(lane(), LoopPassOutcome::wait(200ms));
  // Looks at all notices, because a "Running" posted before the stage was turned down would
  // already be gone from the last status.
  EXPECT_FALSE(runningWasPosted());
  EXPECT_EQ(runsOf(1, Stage::summary), 0);
}

TEST_F(ProcessingLoopLanesTest, InMixedModeBelowSixteenGiBEveryPassParks) {
  // 8 GiB, half of what the mixed mode asks for. The orchestrator reads the amount through a
  // callback, so setting it after create() still counts.
  memoryBytes = 8ULL << 30;
  setAIMode(AIOperationalMode::mixed);
  addItem(folderNote(1));
  startLoop();
  const Gate unavailable{"Local AI unavailable", "Mixed mode requires at least 16 GB of physical RAM.",
                         false};
  EXPECT_EQ(gateStatus(), unavailable);
  // The park is tied to the loop's generation, next to the time until which it lasts.
  EXPECT_EQ(state().parkedProcessingGeneration, state().processingGeneration);
  EXPECT_EQ(state().parkedUntilUptime, clock.steadyNow() + 30s);
  clock.advance(30s);
  EXPECT_EQ(gateStatus(), unavailable);
  // The loop woke after 30 seconds, found the same hardware and parked again. The new end is
  // counted from the new time, so it lies 60 seconds after the start.
  EXPECT_EQ(state().parkedUntilUptime, clock.steadyNow() + 30s);
  EXPECT_TRUE(stageWork.runs.empty());
}

// ---- Online stage tasks end to end ----------------------------------------------------------------

TEST_F(ProcessingLoopLanesTest, ItemsOfAnOnlineSetGoFromPendingToCompleteThroughFourClaimedStages) {
  // One slot more than there are items, so the limit holds no item back here.
  setLimit(4);
  stageWork.runsOnlineStageTasks = true;
  addItems({folderNote(1, State::pending, "/A"), folderNote(2, State::pending, "/B"),
            folderNote(3, State::pending, "/C")});
  std::vector<std::string> unclaimed;
  // Called as a stage runs: by then the row must already show that stage's in-progress state.
  // Breaches are collected by item and stage and checked after the loop has run.
  stageWork.onRun = [&](std::int64_t itemId, Stage stage) {
    if (stateOf(itemId) != rawValue(inProgressState(stage)))
      unclaimed.push_back(std::to_string(itemId) + " " + std::string(toString(stage)));
  };
  startLoop();
  // Tasks do not wake the loop when they end: it sees their work at its next pass.
  clock.advance(2s);
  for (std::int64_t id = 1; id <= 3; ++id) EXPECT_EQ(stateOf(id), 8) << id;
  EXPECT_TRUE(unclaimed.empty());
  const std::map<Key, int> counts = runCounts();
  // Three items through four stages make twelve pairs. Together with a count of 1 for each pair
  // this rules out both a skipped stage and a repeated one.
  EXPECT_EQ(counts.size(), 12u);
  for (const auto& [key, runs] : counts) EXPECT_EQ(runs, 1);
  // Every task left its entry; every claim went with a run token.
  EXPECT_TRUE(state().onlineStageTasks.empty());
  EXPECT_EQ(stageWork.onlineStarts.size(), 12u);
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, false}));
}

TEST_F(ProcessingLoopLanesTest, OnlineStageTasksOutliveTheirLoopAndCountAgainstTheNext) {
  // With a single slot the surviving task alone fills the lane, so a new loop that forgot about it
  // would start item 2 at once.
  setLimit(1);
  stageWork.runsOnlineStageTasks = true;
  addItems({folderNote(1, State::pending, "/A"), folderNote(2, State::pending, "/B")});
  stageWork.heldRuns = {{1, Stage::embeddings}};
  startLoop();
  ASSERT_TRUE(state().onlineStageTasks.contains(1));
  EXPECT_EQ(gateStatus(), (Gate{"Online concurrency limit", "1 in flight", false}));

  // A new loop replaces this one, as a stall restart would: the task runs on.
  const std::uint64_t generation = state().processingGeneration;
  // The old loop is cancelled and the new one started in one block on the orchestrator's queue, so
  // no pass can slip in between.
  onQueue([&] {
    state().processingTask->cancel();
    state().processingTask.reset();
    CoreSteps::ensureProcessingLoop(*orchestrator, false);
  });
  EXPECT_EQ(state().processingGeneration, generation + 1);
  // Time for several 200 ms polls of the new loop, each of which must find the old task still in
  // the only slot.
  clock.advance(1s);
  EXPECT_TRUE(state().onlineStageTasks.contains(1));
  EXPECT_TRUE(stageWork.isWaiting(1, Stage::embeddings));
  EXPECT_EQ(startedItems(), std::vector<std::int64_t>{1});
  EXPECT_EQ(gateStatus(), (Gate{"Online concurrency limit", "1 in flight", false}));

  // Its result comes in late: the new loop goes on with both items.
  stageWork.release(1, Stage::embeddings);
  clock.advance(5s);
  EXPECT_EQ(stateOf(1), 8);
  EXPECT_EQ(stateOf(2), 8);
}

TEST_F(ProcessingLoopLanesTest, FiftyItemsAtLimitFourNeverHaveMoreThanFourInFlight) {
  setLimit(4);
  stageWork.runsOnlineStageTasks = true;
  std::vector<PipelineItemSeed> seeds;
  // Ten items in each of five folders, so the loop has to share the slots among groups as well as
  // keep the limit.
  for (std::int64_t id = 1; id <= 50; ++id) {
    seeds.push_back(folderNote(id, State::pending, "/F" + std::to_string(id % 5), 1'700'000'000 + id));
  }
  addItems(seeds);
  startLoop();
  clock.advance(1s);
  // Equality checks two things: the limit was not exceeded, and the loop did use all four slots.
  EXPECT_EQ(stageWork.peakOnlineStageTasks, 4u);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE processing_state = 8"), "50");
  const std::map<Key, int> counts = runCounts();
  // Fifty items through four stages.
  EXPECT_EQ(counts.size(), 200u);
  for (const auto& [key, runs] : counts) EXPECT_EQ(runs, 1) << key.first << " " << toString(key.second);
}

TEST_F(ProcessingLoopLanesTest, AFailedEmbeddingsRunIsNotRetriedBeforeItsDeadline) {
  stageWork.runsOnlineStageTasks = true;
  addItem(folderNote(1));
  stageWork.runResults[{1, Stage::embeddings}] = StageExecutionResult::failure("embedding error: refused");
  startLoop();
  EXPECT_EQ(runsOf(1, Stage::embeddings), 1);
  // The failure was recorded in order: the task has ended, and the deadline alone holds the item back.
  EXPECT_TRUE(state().onlineStageTasks.empty());
  // Takes the scripted failure away, so the second attempt gets the stage work's default result
  // and the item can run to the end.
  stageWork.runResults.clear();

  // One millisecond short of the two-second retry delay. The loop has had passes in the meantime
  // and must have left the item alone.
  clock.advance(2s - 1ms);
  EXPECT_EQ(runsOf(1, Stage::embeddings), 1);
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, true}));
  // The deadline has passed by now, but the run starts with the loop's next pass, so the test
  // allows it some slack.
  clock.advance(500ms);
  EXPECT_EQ(runsOf(1, Stage::embeddings), 2);
  clock.advance(1s);
  EXPECT_EQ(stateOf(1), 8);
}

TEST_F(ProcessingLoopLanesTest, ASeededRandomScheduleKeepsTheLimitAndRunsNothingBeforeItsDeadline) {
  // The fixed seed makes a run repeatable with the same standard library. All draws share this
  // generator in the order of events, so an added or removed draw changes the whole schedule after
  // it.
  std::mt19937 random(93);
  stageWork.runsOnlineStageTasks = true;
  std::int64_t limit = 4;
  setLimit(limit);
  // From which start on which user maximum was in force.
  std::vector<std::pair<std::size_t, std::int64_t>> limitSince = {{0, limit}};
  std::vector<PipelineItemSeed> seeds;
  for (std::int64_t id = 1; id <= 24; ++id) {
    seeds.push_back(folderNote(id, State::pending, "/F" + std::to_string(id % 4), 1'700'000'000 + id));
  }
  addItems(seeds);

  // A held run and the time from which its result may come in.
  struct LateResult {
    Key key;
    std::chrono::system_clock::time_point due;
  };
  std::vector<LateResult> late;
  std::vector<std::string> violations;
  std::map<std::string, int> outcomes;
  stageWork.onRun = [&](std::int64_t itemId, Stage stage) {
    const std::string item = std::to_string(itemId);
    // A missing deadline is NULL in the row and becomes 0, which lies before any time of the
    // clock, so such a run is not counted as early.
    const double notBefore =
        std::stod(query("SELECT COALESCE(" + retryColumn(stage) + ", 0) FROM items WHERE id = " + item));
    // The small tolerance absorbs rounding, as times are compared as floating-point seconds.
    if (notBefore > nowSeconds() + 1e-6)
      violations.push_back("early " + item + " " + std::string(toString(stage)));
    if (stateOf(itemId) != rawValue(inProgressState(stage))) violations.push_back("unclaimed " + item);

    const Key key{itemId, stage};
    const int roll = std::uniform_int_distribution<int>(0, 99)(random);
    const StageExecutionResult failure = StageExecutionResult::failure("scripted failure");
    // Of 100 equally likely rolls, 0 to 54 succeed, 55 to 74 fail, 75 to 84 are cancelled and 85
    // to 99 come in late. Each branch sets the result anew, because one from an earlier run of the
    // same pair could still stand.
    if (roll < 55) {
      stageWork.runResults[key] = StageExecutionResult::success();
      ++outcomes["success"];
    } else if (roll < 75) {
      stageWork.runResults[key] = failure;
      ++outcomes["failure"];
    } else if (roll < 85) {
      stageWork.runResults[key] = StageExecutionResult::cancelled();
      ++outcomes["cancelled"];
    } else {
      // A result that comes in up to three seconds later.
      stageWork.runResults[key] = roll < 93 ? StageExecutionResult::success() : failure;
      // Holding the run makes the task keep its slot until the main loop below releases it.
      stageWork.heldRuns.insert(key);
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 3000)(random));
      late.push_back({key, clock.wallNow() + delay});
      ++outcomes["late"];
    }
  };

  startLoop();
  for (int step = 0; step < 400; ++step) {
    clock.advance(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 500)(random)));
    // Results are looked at after each step, so one may come in up to 500 ms after it was due.
    // Erasing the entry on release makes sure no run is released twice.
    std::erase_if(late, [&](const LateResult& result) {
      if (result.due > clock.wallNow()) return false;
      stageWork.release(result.key.first, result.key.second);
      return true;
    });
    // Steps 9, 19 and so on to 399 draw a new maximum, 40 changes in all.
    if (step % 10 == 9) {
      limit = std::uniform_int_distribution<std::int64_t>(1, 6)(random);
      setLimit(limit);
      // The number of starts so far is the index of the first start under the new maximum.
      limitSince.emplace_back(stageWork.onlineStarts.size(), limit);
    }
  }

  EXPECT_EQ(violations, std::vector<std::string>{});
  // Each entry covers the starts up to the next entry. With {0, 4} and then {30, 2}, starts 0 to
  // 29 are held to 4 and those from 30 on to 2. Checking at starts matters: tasks already running
  // when the maximum drops may exceed it, but no new one may join them.
  for (std::size_t window = 0; window < limitSince.size(); ++window) {
    const std::size_t end =
        window + 1 < limitSince.size() ? limitSince[window + 1].first : stageWork.onlineStarts.size();
    for (std::size_t start = limitSince[window].first; start < end; ++start) {
      EXPECT_LE(stageWork.onlineStarts[start].inFlight, static_cast<std::size_t>(limitSince[window].second))
          << "start " << start;
    }
  }
  // The schedule did reach every kind of outcome, several times.
  for (const char* outcome : {"success", "failure", "cancelled", "late"})
    EXPECT_GE(outcomes[outcome], 5) << outcome;
  // Without some overlap the limit checks above would pass trivially, one task at a time.
  EXPECT_GT(stageWork.peakOnlineStageTasks, 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
