// The pipeline's notice observers and its governor snapshot: what the bootstrap starts, the
// governor readings and their staleness, the first render, the active-sources changes with their
// fast path, sleep and wake, and notices that come after the orchestrator is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ProcessingQueueManager.h"
#include "ai/RuntimeGovernor.h"
#include "database/ItemNotifications.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineObserverSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineRequestSteps.h"
#include "platform/Coroutines.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinatorVocabulary.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using ObserverSteps = StrictPipelineOrchestrator::ObserverSteps;
using RecoverySteps = StrictPipelineOrchestrator::RecoverySteps;
using RequestSteps = StrictPipelineOrchestrator::RequestSteps;
using Gate = StrictPipelineOrchestrator::GateStatus;

// Every test starts with an orchestrator already built but without observers. Tests about notices
// call registerObservers() first and then post through the center; the others run an ObserverSteps
// handler directly with a reading of their own choosing.
class NoticeObserversTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  NoticeObserversTest() {
    // Set ahead of create(), so the flag is already in place while the orchestrator is being
    // built.
    readsGovernor = true;
    create();
  }

  Orchestrator& o() { return *orchestrator; }
  void registerObservers() {
    onQueue([&] { ObserverSteps::registerObservers(o()); });
  }
  // The governor's reading as the main queue sees it.
  LaneLimits governorLimits() {
    LaneLimits limits;
    // The block writes to a local by reference, which works because sync returns only once the
    // block has run.
    main.queue().sync([&] { limits = governor->currentLimits(); });
    return limits;
  }
  bool ocrProcessing() {
    bool processing = false;
    main.queue().sync([&] { processing = queueManager->progress().isOCRProcessing; });
    return processing;
  }
  void post(std::string_view name) {
    onMain([&] { center.post(name); });
  }
};

TEST_F(NoticeObserversTest, TheBootstrapRegistersTheObserversAndStartsBothWatchdogsAndTheLoop) {
  // Replaces the orchestrator from the constructor with one that starts itself; nothing here calls
  // registerObservers(), so the observers counted below come from the bootstrap.
  create(Orchestrator::StartupMode::automatic);
  manual.runUntilIdle();
  // An exact count: adding or dropping an observer in registerObservers() has to change this
  // number too.
  EXPECT_EQ(state().observations.size(), 9u);
  EXPECT_TRUE(state().watchdogTask);
  EXPECT_TRUE(state().livenessWatchdogTask);
  EXPECT_TRUE(state().processingTask);
  EXPECT_EQ(state().governorReadCountForTesting, 1);
  EXPECT_EQ(state().cachedLimits, governorLimits());
}

TEST_F(NoticeObserversTest, AnEqualReadingBumpsNothingAndStillRefreshesHelperReadiness) {
  const LaneLimits limits = governorLimits();
  state().cachedLimits = limits;
  const std::uint64_t version = state().kickVersion;
  // Limits and mode both equal the cached ones, so the reading brings no news. The loop still
  // starts below, with no kick behind it.
  runOnOrchestrator(ObserverSteps::handleGovernorSnapshot(o(), limits, state().cachedMode));
  EXPECT_EQ(state().kickVersion, version);
  EXPECT_TRUE(state().helperReady);
  EXPECT_FALSE(state().pendingKick);
  EXPECT_TRUE(state().processingTask);
}

TEST_F(NoticeObserversTest, AReadingOvertakenByAKickIsDroppedAndReadAgainOnce) {
  // The spawned handler and the kick posted after it both wait for runUntilIdle(). The kick lands
  // while the handler is under way, so {4, 4, 1} is discarded as stale. The single governor read
  // counted below is the replacement, and its limits are the ones that end up cached.
  platform::coSpawn(o().queue().executor(),
                    ObserverSteps::handleGovernorSnapshot(o(), {4, 4, 1}, ThrottleMode::full));
  o().queue().post([this] { o().kick(); });
  manual.runUntilIdle();
  EXPECT_EQ(state().governorReadCountForTesting, 1);
  EXPECT_EQ(state().cachedLimits, governorLimits());
}

TEST_F(NoticeObserversTest, RefreshesAskedForWhileOneIsInFlightReadTheGovernorOnce) {
  // Held, the reading starts no loop, whose passes would ask again.
  state().maintenanceHoldCount = 1;
  // Both requests sit in one queue block, so the second arrives before the first can finish and
  // joins it: one read, not two.
  onQueue([&] {
    ObserverSteps::scheduleGovernorSnapshotRefresh(o());
    ObserverSteps::scheduleGovernorSnapshotRefresh(o());
  });
  EXPECT_EQ(state().governorReadCountForTesting, 1);
  // The flag has to drop once the read ends, or later requests would keep joining a read that is
  // already over.
  EXPECT_FALSE(state().governorRefreshInFlight);
}

TEST_F(NoticeObserversTest, ClosedLanesOnlineLeaveTheLoopAloneWithAPendingKick) {
  // With all three lanes at zero a loop would have nothing to run, so the kick stays pending
  // instead of being lost.
  runOnOrchestrator(ObserverSteps::handleGovernorSnapshot(o(), {0, 0, 0}, ThrottleMode::paused));
  EXPECT_TRUE(state().helperReady);
  EXPECT_FALSE(state().processingTask);
  EXPECT_TRUE(state().pendingKick);
}

TEST_F(NoticeObserversTest, ATerminallyPausedMixedModeStopsTheLoopOnAReading) {
  onQueue([&] { CoreSteps::ensureProcessingLoop(o(), false); });
  // A copy of the task, because the handler empties processingTask and the cancellation could not
  // be checked through it afterwards.
  const PipelineTask loop = *state().processingTask;
  setAIMode(AIOperationalMode::mixed);
  onQueue([&] {
    RecoverySteps::transitionLocalAIRecoveryState(o(),
                                                  Orchestrator::LocalAIRecoveryState::terminalPaused(5, "x"));
  });
  // Set by hand so that the false expected below shows the stop clearing it. The limits passed
  // next are open, which leaves the terminal pause, not closed lanes, as the reason for stopping.
  state().pendingKick = true;
  runOnOrchestrator(ObserverSteps::handleGovernorSnapshot(o(), {2, 1, 1}, ThrottleMode::balanced));
  EXPECT_TRUE(loop.isCancelled());
  EXPECT_FALSE(state().processingTask);
  EXPECT_FALSE(state().pendingKick);
  EXPECT_EQ(gateReason(), "Local AI paused");
}

TEST_F(NoticeObserversTest, TheFirstRenderPublishesTheRemainingStartUpDelayOrRunning) {
  registerObservers();
  // The start-up minimum works out at 1500 ms: after 1200 ms the gate reports 300 ms left, and
  // after 300 ms more it reports Running. The loop is started already during the wait.
  clock.advance(1200ms);
  post(quorvelTimelineFirstSnapshotRendered);
  EXPECT_TRUE(state().startupTimelineReady);
  EXPECT_EQ(gateStatus(), (Gate{"Waiting for UI", "minimum delay 300ms", false}));
  EXPECT_TRUE(state().processingTask);
  clock.advance(300ms);
  runOnOrchestrator(ObserverSteps::handleTimelineFirstSnapshotRendered(o()));
  EXPECT_EQ(gateStatus(), (Gate{"Running", std::nullopt, false}));
}

TEST_F(NoticeObserversTest, AnAddedSourceOfTheCurrentSetKeepsTheRequestsAndAnyOtherChangeResetsThem) {
  registerObservers();
  // Gives a reset something to clear: a forced request, a boosted path, a cached source flag and
  // running OCR metrics. It is repeated for each case because the previous reset emptied them.
  const auto prime = [&] {
    onQueue([&] { RequestSteps::enqueueLLM(o(), {1}, true, true); });
    state().boostedPaths["/a"] = clock.wallNow() + 5s;
    state().sourceInternalCache[1] = false;
    onMain([&] { queueManager->updateOCRMetrics(3, 1); });
  };
  prime();
  onMain([&] { postActiveSourcesAdded({"folder:more"}, kSetId, center); });
  // The fast path drops only the source cache, since the new source may change its answers;
  // requests, boosts and OCR progress survive.
  EXPECT_EQ(state().activeSourcesAddedFastPathCountForTesting, 1);
  EXPECT_TRUE(state().sourceInternalCache.empty());
  EXPECT_EQ(state().forcedLLM.size(), 1u);
  EXPECT_EQ(state().boostedPaths.size(), 1u);
  EXPECT_TRUE(ocrProcessing());

  // The first two are additions that still fail the fast path's conditions, one naming another Set
  // and one carrying no namespaces. The last carries a bare 42, which cannot be decoded as a
  // change and so gets the full reset.
  const std::vector<std::pair<std::string, std::function<void()>>> resets = {
      {"another Set", [&] { postActiveSourcesAdded({"folder:more"}, "home", center); }},
      {"no namespaces", [&] { postActiveSourcesAdded({}, kSetId, center); }},
      {"hydrated", [&] { postActiveSourcesHydrated({"folder:notes"}, kSetId, center); }},
      {"refreshed", [&] { postActiveSourcesRefreshed({"a"}, {"b"}, kSetId, center); }},
      {"removed", [&] { postActiveSourcesRemoved({"folder:notes"}, kSetId, center); }},
      {"undecodable", [&] { center.post(quorvelActiveSourcesChanged, 42); }},
  };
  std::int64_t resetsSeen = 0;
  for (const auto& [name, postNotice] : resets) {
    SCOPED_TRACE(name);
    prime();
    onMain(postNotice);
    // Runs from 1 to 6, which also shows that the earlier fast path was not counted as a reset.
    EXPECT_EQ(state().activeSourcesFullResetCountForTesting, ++resetsSeen);
    EXPECT_TRUE(state().forcedLLM.empty() && state().frontLLMQueue.empty() && state().boostedPaths.empty() &&
                state().sourceInternalCache.empty());
    EXPECT_EQ(state().lastOCRMetricsUpdate, PipelineOrchestratorState::kDistantPast);
    EXPECT_FALSE(ocrProcessing());
  }

  // Without a current Set, every added source with namespaces takes the fast path.
  defaults.remove(AIOperationalModeSettings::kCurrentSetIdKey);
  // "home" forced a reset above while another Set was current. The count going from 1 to 2 also
  // proves that none of the six resets took the fast path.
  onMain([&] { postActiveSourcesAdded({"folder:other"}, "home", center); });
  EXPECT_EQ(state().activeSourcesAddedFastPathCountForTesting, 2);
}

TEST_F(NoticeObserversTest, SleepCancelsTheWorkAndWakeKicks) {
  registerObservers();
  state().loggedFallbacks = {"fallback"};
  post(quorvelSystemWillSleep);
  EXPECT_TRUE(state().systemSleeping);
  EXPECT_TRUE(state().loggedFallbacks.empty());
  EXPECT_EQ(stageWork.count("cancelInFlightWork"), 1);
  // Online, the helper is not asked to stop.
  EXPECT_EQ(lastHealthEvent(), std::nullopt);
  // A kick during sleep must not start the loop; only the wake notice below does.
  onQueue([&] { o().kick(); });
  EXPECT_FALSE(state().processingTask);

  post(quorvelSystemDidWake);
  EXPECT_FALSE(state().systemSleeping);
  EXPECT_TRUE(state().processingTask);
}

TEST_F(NoticeObserversTest, SleepInMixedModeStopsTheHelper) {
  setAIMode(AIOperationalMode::mixed);
  registerObservers();
  post(quorvelSystemWillSleep);
  EXPECT_EQ(stageWork.count("cancelInFlightWork"), 1);
  // Any health event will do here; the online case above expects none.
  EXPECT_NE(lastHealthEvent(), std::nullopt);
}

TEST_F(NoticeObserversTest, ANoticeAfterTheOrchestratorIsGoneDoesNothing) {
  registerObservers();
  // Posted without onMain(), so both notices are still undelivered when reset() destroys the
  // orchestrator. runUntilIdle() then delivers them to observers whose owner is gone, and the wake
  // notice is posted later still. stageWork belongs to the fixture, so its count can still be
  // read.
  center.post(quorvelSystemWillSleep);
  center.post(quorvelCancelAllWork);
  orchestrator.reset();
  manual.runUntilIdle();
  onMain([&] { center.post(quorvelSystemDidWake); });
  EXPECT_EQ(stageWork.count("cancelInFlightWork"), 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
