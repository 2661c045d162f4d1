// The dormant local AI supervisor against real collaborators: the runtime governor, the health
// monitor and the start-up gate, all on the test world's manual executor, with the machine's memory
// read through a replaceable reader. Online work is refused at once; mixed work meets the lane
// check, the gate and the memory check in that order; kills answer without any process.
#include "ai/AISubprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/LocalAIHealthMonitor.h"
#include "ai/RuntimeGovernor.h"
#include "database/ItemNotifications.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::hasLine;
using testing_support::printedLines;
using KillReason = AISubprocess::KillReason;
using KillOutcome = AISubprocess::KillOutcome;

// Drives the local AI supervisor through requests, starts and kills, and checks the error or
// outcome, the printed lines and the health event that each leaves behind. A test first sets the
// mode, the gate and the memory size, then runs one operation to its end on the manual executor.
// SubprocessWorld turns a thrown error into a returned value, so that its kind and text can be
// examined. Time moves when a test advances the clock, which makes durations and dates exact.
// Refusal tests often set up several obstacles at once, and the error that comes back shows which
// check ran first.
constexpr std::uint64_t kSixteenGiB = testing_support::SupervisedSubprocessWorld::kSixteenGiB;
// Eight times 1,073,741,824 bytes, half of kSixteenGiB, so a machine given this much falls below
// the memory limit.
constexpr std::uint64_t kEightGiB = 8'589'934'592ULL;

// Serves as the base of the fixture and also as a plain local object, for a test that has to pass
// its own constructor argument.
class SubprocessWorld : public testing_support::SupervisedSubprocessWorld {
 public:
  using SupervisedSubprocessWorld::SupervisedSubprocessWorld;

  // A toggle: a second call lifts the pause again. onMain also runs the work that the toggle
  // starts, so a kill caused by the pause is over when this returns.
  void pauseGovernor() {
    onMain([&] { governor->togglePause(); });
  }

  // Runs an operation that is expected to fail and hands back its error. Other exception types
  // pass through, among them the std::logic_error that run() throws for an operation that never
  // finishes.
  template <class T>
  AISubprocessError failure(asio::awaitable<T> operation) {
    try {
      run(std::move(operation));
    } catch (const AISubprocessError& error) {
      return error;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned. processKilled is a kind that no test here expects, so the caller's own check fails
    // as well.
    ADD_FAILURE() << "no AISubprocessError was thrown";
    return AISubprocessError::processKilled();
  }
  // These shorthands read `subprocess` when called, so after a test replaces the supervisor the
  // next request goes to the new one.
  AISubprocessError embedFailure() { return failure(subprocess->embed("text")); }
  AISubprocessError chatFailure() {
    return failure(subprocess->chat("prompt", "context", {"q", "a"}, 64, std::nullopt));
  }
  AISubprocessError startFailure() { return failure(subprocess->ensureStarted()); }

  // Inside this class and its tests the name hides the free function quorvel::healthEvent, which
  // therefore has to be called with its namespace.
  std::optional<LocalAIHealthEvent> healthEvent() {
    // Lets the coalescing interval pass, so a pending notice is due and noticeCount can be checked
    // after this call. The event itself stays in the monitor and is returned again by later calls.
    clock.advance(LocalAIHealthMonitor::kNoticeCoalescing);
    return run(monitor->snapshot()).lastEvent;
  }
};

// Each test gets a fresh world. Protected inheritance is enough for the test bodies, which are
// classes derived from this one.
class AISubprocessTest : public testing::Test, protected SubprocessWorld {};

// ---- Online mode ----------------------------------------------------------------------------------

TEST_F(AISubprocessTest, OnlineModeRefusesLocalRequestsWithoutAskingTheGovernor) {
  setAIMode(AIOperationalMode::online);
  // A main queue nobody runs: a request that asked the governor for its limits would never finish.
  platform::ManualExecutor idleExecutor;
  platform::MainQueue idleMain{idleExecutor};
  // run() drives the world's own executor and not idleExecutor. A request waiting on idleMain
  // would thus stay unfinished, and run() would throw instead of letting the test hang.
  subprocess = makeSubprocess(idleMain);

  std::vector<std::string> lines = printedLines([&] {
    const AISubprocessError embed = embedFailure();
    EXPECT_EQ(embed.kind(), AISubprocessError::Kind::operationFailed);
    EXPECT_EQ(embed.errorDescription(), "AI operation failed: Local AI is disabled in Online mode");
    EXPECT_FALSE(embed.isLocalInfrastructureBlocked());
    EXPECT_EQ(chatFailure().errorDescription(), "AI operation failed: Local AI is disabled in Online mode");
  });
  EXPECT_TRUE(lines.empty());
  // The supervisor was given the address of idleMain, a local that dies at the end of this test,
  // while `subprocess` lives on until the world is torn down. It must be replaced before that.
  subprocess = makeSubprocess(main);
}

TEST_F(AISubprocessTest, OnlineModeStartsReadyAndSkipsKills) {
  setAIMode(AIOperationalMode::online);
  // No memory and a gate paused for good would each stop a start in mixed mode; in online mode
  // neither may matter.
  memoryBytes = 0;
  gate.publish(LocalAIStartupDecision::terminalPaused("paused for good"));
  EXPECT_NO_THROW(run(subprocess->ensureStarted()));
  EXPECT_TRUE(run(subprocess->isReadyForWork()));
  EXPECT_EQ(run(subprocess->activeLivenessContract()), std::nullopt);

  const std::vector<std::string> lines = printedLines([&] {
    EXPECT_EQ(run(subprocess->killProcess(KillReason::pause)), KillOutcome::onlineSkipped());
    // Advancing inside the capture means that a line or notice delayed by a timer would be seen
    // too.
    clock.advance(1s);
  });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(healthEvent(), std::nullopt);
  EXPECT_EQ(noticeCount(quorvelLocalAIHealthChanged), 0);
}

// ---- Mixed mode: the order of the checks ----------------------------------------------------------

TEST_F(AISubprocessTest, MixedModeWhilePausedIsClampedBeforeTheGateOrTheMemoryIsLookedAt) {
  setAIMode(AIOperationalMode::mixed);
  // Three obstacles stand at once: the pause, a gate backing off for an hour and 8 GiB of memory.
  // Getting `clamped` back proves that the lane check comes before the other two.
  pauseGovernor();
  gate.publish(LocalAIStartupDecision::backingOff(clock.wallNow() + 1h));
  memoryBytes = kEightGiB;

  AISubprocessError embed = AISubprocessError::processKilled();
  AISubprocessError chat = AISubprocessError::processKilled();
  const std::vector<std::string> lines = printedLines([&] {
    embed = embedFailure();
    chat = chatFailure();
  });
  EXPECT_EQ(embed.kind(), AISubprocessError::Kind::clamped);
  EXPECT_EQ(embed.errorDescription(), "AI operation clamped by governor");
  EXPECT_FALSE(embed.isLocalInfrastructureBlocked());
  EXPECT_EQ(chat.kind(), AISubprocessError::Kind::clamped);
  EXPECT_EQ(lines, (std::vector<std::string>{".helper - embed skipped: clamped (limits=0)",
                                             ".helper - chat skipped: clamped (limits=0)"}));

  // The clamp of a scroll does the same as the pause.
  pauseGovernor();
  // The second toggle has just lifted the pause, so the clamp now comes from the scroll notice
  // alone, with the gate and the memory still unfavourable.
  onMain([&] { center.post(quorvelScrollingBegan); });
  EXPECT_EQ(embedFailure().kind(), AISubprocessError::Kind::clamped);
}

TEST(AISubprocessHelperLogs, ClampAndKillLinesNeedTheHelperSwitch) {
  // Built by hand because the fixture's world shows helper lines. With the switch on, both a
  // clamped request and a kill for `other` print a line.
  SubprocessWorld world(false);
  world.setAIMode(AIOperationalMode::mixed);
  world.pauseGovernor();
  const std::vector<std::string> lines = printedLines([&] {
    EXPECT_EQ(world.embedFailure().kind(), AISubprocessError::Kind::clamped);
    EXPECT_EQ(world.run(world.subprocess->killProcess(KillReason::other)), KillOutcome::noTrackedHelper());
  });
  // front() would be undefined on an empty vector, but GoogleTest evaluates the streamed message
  // just when the check fails, and then there is a line.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(AISubprocessTest, MixedModeBackingOffGateDefersEvenOnASmallMachineUntilItsDate) {
  setAIMode(AIOperationalMode::mixed);
  memoryBytes = kEightGiB;
  const auto until = clock.wallNow() + 1h;  // 2025-01-01T01:00:00Z
  gate.publish(LocalAIStartupDecision::backingOff(until));

  // The list is evaluated from left to right, start first and then embed. Both must name the same
  // date, so asking does not push the deferral back.
  for (const AISubprocessError& error : {startFailure(), embedFailure()}) {
    EXPECT_EQ(error.kind(), AISubprocessError::Kind::restartDeferred);
    EXPECT_EQ(error.until(), until);
    EXPECT_EQ(error.errorDescription(), "Local AI restart deferred until 2025-01-01T01:00:00Z");
    EXPECT_FALSE(error.isLocalInfrastructureBlocked());
  }

  // Once the date has come the gate lets the start through and the memory decides.
  clock.advance(1h);
  // The clock now stands exactly at `until`, 01:00:00, so the gate opens at that moment and not
  // just after it. The 8 GiB set above become the next obstacle.
  const AISubprocessError afterwards = startFailure();
  EXPECT_EQ(afterwards.kind(), AISubprocessError::Kind::hardwareUnavailable);
  EXPECT_TRUE(afterwards.isHardwareUnavailable());
}

TEST_F(AISubprocessTest, MixedModeGatePausedForGoodGivesItsDetail) {
  setAIMode(AIOperationalMode::mixed);
  gate.publish(LocalAIStartupDecision::terminalPaused("Local AI paused after repeated failures."));
  const AISubprocessError error = startFailure();
  EXPECT_EQ(error.kind(), AISubprocessError::Kind::restartTerminalPaused);
  EXPECT_EQ(error.errorDescription(), "Local AI paused after repeated failures.");
  // Unlike a back-off, this state has no date, so a whole day changes nothing.
  clock.advance(24h);
  EXPECT_EQ(embedFailure().kind(), AISubprocessError::Kind::restartTerminalPaused);
}

TEST_F(AISubprocessTest, MixedModeEndsAtTheMemoryCheckOrTheRetirement) {
  setAIMode(AIOperationalMode::mixed);
  struct Case {
    std::uint64_t memory;
    AISubprocessError::Kind kind;
    std::string description;
  };
  // The two sides of the limit: 17,179,869,184 bytes pass the memory check and meet the
  // retirement, while one byte less is refused for hardware. Mixed mode therefore fails either
  // way, with a different error.
  const Case cases[] = {
      {kSixteenGiB, AISubprocessError::Kind::helperUnavailable,
       "AI helper unavailable: Mixed mode is retired."},
      {kSixteenGiB - 1, AISubprocessError::Kind::hardwareUnavailable,
       "Local AI unavailable on this computer: Mixed mode requires at least 16 GB of physical RAM."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    memoryBytes = c.memory;
    for (const AISubprocessError& error : {startFailure(), embedFailure(), chatFailure()}) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.errorDescription(), c.description);
      EXPECT_TRUE(error.isLocalInfrastructureBlocked());
      // Both errors count as blocked infrastructure; this is the flag that tells them apart.
      EXPECT_EQ(error.isHardwareUnavailable(), c.kind == AISubprocessError::Kind::hardwareUnavailable);
    }
  }
  EXPECT_FALSE(run(subprocess->isReadyForWork()));
  EXPECT_EQ(run(subprocess->activeLivenessContract()), std::nullopt);
}

// ---- Kills ----------------------------------------------------------------------------------------

TEST_F(AISubprocessTest, MixedModeScrollClampKillReportsOneEventAndOneLine) {
  setAIMode(AIOperationalMode::mixed);
  // Taken before the kill, because healthEvent() moves the clock. The event must carry the time of
  // the kill and not that of the later notice.
  const auto killedAt = clock.wallNow();
  const std::vector<std::string> lines = printedLines([&] {
    EXPECT_EQ(run(subprocess->killProcess(KillReason::scrollClamp)), KillOutcome::noTrackedHelper());
  });
  // The manual clock stands still during the kill, which is why the duration can be expected as
  // exactly 0.0ms.
  EXPECT_EQ(lines,
            std::vector<std::string>{
                ".helper - \u2139\uFE0F ACTION_1: NUCLEAR GPU KILL completed in 0.0ms [reason=scrollClamp]"});

  const std::optional<LocalAIHealthEvent> event = healthEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, LocalAIHealthKind::killedForUI);
  EXPECT_EQ(event->message, "Local AI helper stopped for active scrolling.");
  EXPECT_EQ(event->details, "tessaro will restart local AI automatically when scrolling ends.");
  EXPECT_EQ(event->at, killedAt);
  EXPECT_EQ(noticeCount(quorvelLocalAIHealthChanged), 1);
}

TEST_F(AISubprocessTest, MixedModeKillsOfEveryReasonAnswerWithoutAHelper) {
  setAIMode(AIOperationalMode::mixed);
  const KillReason reasons[] = {
      KillReason::scrollClamp,     KillReason::pause,          KillReason::backgroundStop,
      KillReason::sleep,           KillReason::manualHold,     KillReason::maintenance,
      KillReason::watchdog,        KillReason::reembed,        KillReason::reprocess,
      KillReason::timeoutRelaunch, KillReason::modeSwitch,     KillReason::modelLoadTimeout,
      KillReason::startupFailure,  KillReason::unexpectedExit, KillReason::other,
  };
  for (KillReason reason : reasons) {
    SCOPED_TRACE(rawValue(reason));
    // A marker event shows whether the kill reported one of its own.
    run(monitor->report(LocalAIHealthKind::ready, "marker"));
    const std::vector<std::string> lines = printedLines(
        [&] { EXPECT_EQ(run(subprocess->killProcess(reason)), KillOutcome::noTrackedHelper()); });
    EXPECT_EQ(lines,
              std::vector<std::string>{".helper - \u2139\uFE0F ACTION_1: NUCLEAR GPU KILL completed in 0.0ms "
                                       "[reason=" +
                                       std::string(rawValue(reason)) + "]"});
    const std::optional<LocalAIHealthEvent> event = healthEvent();
    ASSERT_TRUE(event);
    const std::optional<AISubprocessKillHealthEvent> expected = quorvel::healthEvent(reason);
    // An empty expectation means that the kill must leave the monitor untouched, so the marker is
    // still the last event.
    if (!expected) {
      EXPECT_EQ(event->message, "marker");
      continue;
    }
    EXPECT_EQ(event->kind, expected->kind);
    EXPECT_EQ(event->message, expected->message);
    // Converts the expected details to an optional std::string so that both sides have one type,
    // and keeps missing details as nullopt.
    EXPECT_EQ(event->details,
              expected->details ? std::optional<std::string>(*expected->details) : std::nullopt);
  }
  // The supervisor never counted an incident: every kill found nothing to track.
  EXPECT_FALSE(run(subprocess->isReadyForWork()));
}

TEST_F(AISubprocessTest, TwoKillsInQuickSuccessionBothFindNoHelper) {
  setAIMode(AIOperationalMode::mixed);
  std::vector<KillOutcome> outcomes;
  for (KillReason reason : {KillReason::sleep, KillReason::watchdog}) {
    // Spawning does not wait for the result, so both kills are queued before runUntilIdle() drives
    // them. Neither may answer joinedExistingKill.
    platform::coSpawn(main.executor(), [this, reason, &outcomes]() -> asio::awaitable<void> {
      outcomes.push_back(co_await subprocess->killProcess(reason));
    });
  }
  manual.runUntilIdle();
  EXPECT_EQ(outcomes,
            (std::vector<KillOutcome>{KillOutcome::noTrackedHelper(), KillOutcome::noTrackedHelper()}));
}

// ---- With the governor ----------------------------------------------------------------------------

TEST_F(AISubprocessTest, TheGovernorsClampAndPauseReachTheSupervisor) {
  setAIMode(AIOperationalMode::mixed);
  std::vector<std::string> lines = printedLines([&] { onMain([&] { center.post(quorvelScrollingBegan); }); });
  // Looks for single lines and not an exact list, since the governor's own output is mixed in with
  // the supervisor's.
  EXPECT_TRUE(hasLine(
      lines, ".helper - \u2139\uFE0F ACTION_1: NUCLEAR GPU KILL completed in 0.0ms [reason=scrollClamp]"));
  EXPECT_TRUE(
      hasLine(lines, ".governor - \u2139\uFE0F ACTION_1: Killed AI subprocess for instant GPU release"));
  std::optional<LocalAIHealthEvent> event = healthEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, LocalAIHealthKind::killedForUI);

  // In online mode the pause's kill is skipped; the governor logs its line all the same.
  setAIMode(AIOperationalMode::online);
  lines = printedLines([&] { pauseGovernor(); });
  // The exact list shows that the supervisor printed no kill line, although the governor did call
  // it.
  EXPECT_EQ(lines,
            (std::vector<std::string>{".governor - \u2139\uFE0F Pause toggled ON",
                                      ".governor - \u2139\uFE0F Killed embedding subprocess on pause"}));
  // Still the event of the earlier scroll: a skipped kill does not overwrite it with one for the
  // pause.
  EXPECT_EQ(healthEvent()->message, "Local AI helper stopped for active scrolling.");
}

TEST(AISubprocessLivenessContract, WithinTheDeadlinePlusGrace) {
  const std::chrono::steady_clock::time_point deadline{std::chrono::hours(1000)};
  const AISubprocess::LivenessContractSnapshot contract{"request", deadline};
  EXPECT_TRUE(contract.isWithinContract(deadline - 1s, 0s));
  EXPECT_TRUE(contract.isWithinContract(deadline, 0s));
  // The end is inclusive: the deadline itself is within the contract and one nanosecond later is
  // not.
  EXPECT_FALSE(contract.isWithinContract(deadline + 1ns, 0s));
  // Grace moves that end: with 5 s of it, deadline + 5 s still counts and deadline + 6 s does not.
  EXPECT_TRUE(contract.isWithinContract(deadline + 5s, 5s));
  EXPECT_FALSE(contract.isWithinContract(deadline + 6s, 5s));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
