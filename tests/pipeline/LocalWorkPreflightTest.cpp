// The local-work preflight over items of a real database file: the start-up gate of the mixed
// mode, work that needs no helper, lane limits and the manual hold, the page limit, a kick while it
// reads; then the loop's kick branch acting on its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/LocalAIStartupGate.h"
#include "database/DatabaseTestSupport.h"
#include "pipeline/LocalWorkPreflight.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePreflightSteps.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using Preflight = LocalWorkPreflight;
using State = PipelineProcessingState;
using testing_support::PipelineItemSeed;

constexpr LaneLimits kOpenLanes{8, 2, 1};

class LocalWorkPreflightTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  LocalWorkPreflightTest() { create(); }

  Preflight preflight(LaneLimits limits = kOpenLanes) {
    return runOnOrchestrator(
        StrictPipelineOrchestrator::PreflightSteps::admissibleLocalWorkPreflight(*orchestrator, limits));
  }

  static PipelineItemSeed note(std::int64_t id, State state, std::string content = "Some text") {
    PipelineItemSeed seed;
    seed.id = id;
    seed.state = state;
    seed.content = std::move(content);
    seed.metadata = json{{"filepath", "/Notes/note-" + std::to_string(id) + ".md"}};
    return seed;
  }
  // Settled without the helper: an empty note is finished as having no text.
  static PipelineItemSeed localOnlyNote(std::int64_t id) { return note(id, State::pending, ""); }

  void mixedModeGate(const LocalAIStartupDecision& decision) {
    setAIMode(AIOperationalMode::mixed);
    gate.publish(decision);
  }
};

TEST_F(LocalWorkPreflightTest, NoReadyItemsIsNone) {
  addItem(note(1, State::complete));
  // A state that is not ready does not count, even for an item that would need no helper.
  addItem(note(2, State::embeddingInProgress, ""));
  EXPECT_EQ(preflight(), Preflight::none());
}

TEST_F(LocalWorkPreflightTest, ATerminalPauseAnswersBeforeAnyRead) {
  addItem(note(1, State::pending));
  mixedModeGate(LocalAIStartupDecision::terminalPaused("helper crashed"));
  testing_support::PipelineQueueStatementTrace trace(db);
  EXPECT_EQ(preflight(), Preflight::terminalPaused());
  EXPECT_EQ(trace.runCount(), 0u);
}

TEST_F(LocalWorkPreflightTest, ABackOffHoldsHelperWorkUntilItsDateUnlessSomethingIsLocal) {
  const auto until = clock.wallNow() + 90s;
  mixedModeGate(LocalAIStartupDecision::backingOff(until));
  addItem(note(1, State::pending));
  addItem(note(2, State::embeddingsComplete));
  EXPECT_EQ(preflight(), Preflight::backingOff(until));
  EXPECT_NE(preflight(), Preflight::backingOff(until + 1s));

  // One item anywhere in the list that needs no helper.
  addItem(localOnlyNote(3));
  EXPECT_EQ(preflight(), Preflight::localOnly());

  // A back-off ending now lets the helper start.
  gate.publish(LocalAIStartupDecision::backingOff(clock.wallNow()));
  EXPECT_EQ(preflight(), Preflight::helperRequired());
}

TEST_F(LocalWorkPreflightTest, OneItemNeedingAUsableHelperDecidesEvenAfterLocalWork) {
  addItem(localOnlyNote(5));
  EXPECT_EQ(preflight(), Preflight::localOnly());
  addItem(note(1, State::summaryComplete));
  EXPECT_EQ(preflight(), Preflight::helperRequired());

  // The online mode does not consult the start-up gate.
  gate.publish(LocalAIStartupDecision::terminalPaused("helper crashed"));
  EXPECT_EQ(preflight(), Preflight::helperRequired());
}

TEST_F(LocalWorkPreflightTest, ClosedLanesAndTheManualHoldRuleOutTheirWork) {
  addItem(note(1, State::embeddingsComplete));
  EXPECT_EQ(preflight({8, 0, 1}), Preflight::none());
  addItem(note(2, State::pending));
  EXPECT_EQ(preflight({0, 0, 1}), Preflight::none());
  EXPECT_EQ(preflight({8, 0, 1}), Preflight::helperRequired());

  // The hold rules out model stages only.
  onQueue([&] { state().manualLLMHoldCount = 1; });
  EXPECT_EQ(preflight({0, 2, 1}), Preflight::none());
  EXPECT_EQ(preflight({8, 2, 1}), Preflight::helperRequired());
  // Work that needs no helper is never ruled out.
  addItem(localOnlyNote(3));
  EXPECT_EQ(preflight({0, 0, 1}), Preflight::localOnly());
}

TEST_F(LocalWorkPreflightTest, OnlyTheFirstPageOfTheStoresOrderCounts) {
  // 60 pending and 190 title-ready items: the page holds the 50 newest pending and the 150 newest
  // title-ready ones, 200 of the 250.
  std::vector<PipelineItemSeed> seeds;
  for (std::int64_t id = 1; id <= 250; ++id) {
    PipelineItemSeed seed = note(id, id <= 60 ? State::pending : State::summaryComplete);
    seed.modifiedAt = 1'700'000'000 + id;
    seeds.push_back(seed);
  }
  addItems(seeds);
  // The oldest title-ready item has its title already: it would need no helper, but lies beyond
  // the page.
  exec("UPDATE items SET title_model = 'Stored' WHERE id = 61");
  EXPECT_EQ(preflight({0, 0, 1}), Preflight::none());
  exec("UPDATE items SET title_model = 'Stored' WHERE id = 250");
  EXPECT_EQ(preflight({0, 0, 1}), Preflight::localOnly());
}

TEST_F(LocalWorkPreflightTest, AKickWhileEitherReadIsUnderWayMakesAnAnswerOfNoWorkStale) {
  // Nothing ready: a kick during the candidate read may have brought work the read missed.
  addItem(note(1, State::complete));
  {
    testing_support::PipelineQueueStatementTrace trace(db);
    trace.onStatement = [&](std::string_view sql) {
      if (sql.find("processing_state = 0") != std::string_view::npos) orchestrator->kick();
    };
    EXPECT_EQ(preflight(), Preflight::stale());
  }
  EXPECT_EQ(preflight(), Preflight::none());

  // Work behind the helper's back-off, or work the mixed mode settles locally, is asked for again
  // too: what the kick brought may need the helper now, or no helper at all.
  const auto until = clock.wallNow() + 90s;
  mixedModeGate(LocalAIStartupDecision::backingOff(until));
  addItem(note(2, State::pending));
  for (const bool withLocalWork : {false, true}) {
    SCOPED_TRACE(withLocalWork);
    if (withLocalWork) addItem(localOnlyNote(3));
    testing_support::PipelineQueueStatementTrace trace(db);
    trace.onStatement = [&](std::string_view sql) {
      if (sql.find("FROM item_summaries su") != std::string_view::npos) orchestrator->kick();
    };
    EXPECT_EQ(preflight(), Preflight::stale());
  }
}

TEST_F(LocalWorkPreflightTest, WorkFoundWhileKicksKeepComingStandsSoTheLoopGoesOnToTheLanes) {
  // Kicks during both reads of every preflight, as when the reads take longer than the index
  // session's turns take to kick again.
  const auto kickingDuringEveryRead = [&](testing_support::PipelineQueueStatementTrace& trace) {
    trace.onStatement = [&](std::string_view sql) {
      if (sql.find("processing_state = 0") != std::string_view::npos ||
          sql.find("FROM item_summaries su") != std::string_view::npos)
        orchestrator->kick();
    };
  };
  addItem(note(1, State::pending));
  {
    testing_support::PipelineQueueStatementTrace trace(db);
    kickingDuringEveryRead(trace);
    EXPECT_EQ(preflight(), Preflight::helperRequired());
  }
  // Work the online mode settles without the model is work the loop goes on with, too.
  exec("UPDATE items SET processing_state = 8 WHERE id = 1");
  addItem(localOnlyNote(2));
  testing_support::PipelineQueueStatementTrace trace(db);
  kickingDuringEveryRead(trace);
  EXPECT_EQ(preflight(), Preflight::localOnly());
}

// ---- The loop's kick branch ---------------------------------------------------------------------

class PreflightKickBranchTest : public LocalWorkPreflightTest {
 protected:
  PreflightKickBranchTest() {
    openGates();
    // The real preflight.
    state().localWorkPreflightOverrideForTesting = nullptr;
  }
  void kick() {
    onQueue([&] { orchestrator->kick(); });
  }
};

TEST_F(PreflightKickBranchTest, AKickWithNoReadyItemsShowsIdleAndParksThirtySeconds) {
  addItem(note(1, State::complete));
  kick();
  EXPECT_EQ(gateStatus(), (StrictPipelineOrchestrator::GateStatus{"Idle", std::nullopt, false}));
  EXPECT_FALSE(state().pendingKick);
  ASSERT_EQ(state().parkedProcessingGeneration, 1u);
  EXPECT_EQ(state().parkedUntilUptime, clock.steadyNow() + 30s);
  // The park's pass did not reach the lanes.
  EXPECT_EQ(stageWork.count("refreshOCRMetrics"), 0);
}

TEST_F(PreflightKickBranchTest, LocalWorkGoesOnToTheLanesWithoutTheHelper) {
  setAIMode(AIOperationalMode::mixed);
  addItem(localOnlyNote(1));
  state().helperReady = true;
  kick();
  EXPECT_FALSE(state().helperReady);
  EXPECT_EQ(state().parkedProcessingGeneration, std::nullopt);
  // The pass that went on ran the item's embeddings in the local lane, inline.
  EXPECT_EQ(stageWork.calls[0], "refreshOCRMetrics");
  EXPECT_EQ(stageWork.count("runEmbeddings"), 1);
}

TEST_F(PreflightKickBranchTest, OnlineHelperWorkClearsTheKickAndGoesOnToTheLanes) {
  addItem(note(1, State::pending));
  kick();
  EXPECT_FALSE(state().pendingKick);
  EXPECT_EQ(state().parkedProcessingGeneration, std::nullopt);
  EXPECT_EQ(stageWork.count("refreshOCRMetrics"), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
