// The local-AI recovery of the mixed mode against the real helper supervisor, start-up gate and
// health monitor: the back-off and terminal pause of the loop's helper starts, the hardware park,
// the counting rule, the lifecycle events, the retry wake and the user's retry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AISubprocess.h"
#include "ai/AISubprocessError.h"
#include "ai/LocalAIStartupGate.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using RecoverySteps = StrictPipelineOrchestrator::RecoverySteps;
using RecoveryState = StrictPipelineOrchestrator::LocalAIRecoveryState;
using Gate = StrictPipelineOrchestrator::GateStatus;
using Kill = AISubprocessKillReason;

// Drives the recovery through kicks, reported errors, lifecycle events and retry wakes, then
// checks what they leave behind. The failure count and retry deadline live in the orchestrator's
// recovery state; the start-up gate mirrors them as a decision with a revision, and the gate
// status and health events put them into words. Counted failures lengthen the back-off until the
// fifth pauses local AI, while a succeeded request or the user's retry brings the count back to
// zero. Time moves only when a test advances the clock, so deadlines can be checked to the
// nanosecond.
constexpr std::string_view kRecoveryRetiredFailure =
    "pipeline restart: AI helper unavailable: Mixed mode is retired.";

class LocalAIRecoveryTest : public ::testing::Test, protected testing_support::PipelineWorld {
 protected:
  // Mixed mode is set before create(), so it is already in force when the orchestrator is made.
  // Tests about other modes switch it afterwards.
  LocalAIRecoveryTest() {
    setAIMode(AIOperationalMode::mixed);
    create();
  }

  void kick() {
    onQueue([&] { orchestrator->kick(); });
  }
  // Reports a failure the way the loop's own code does. ownsWatchdogFailure decides whether a
  // watchdog kill is charged to this reporter: the same kill counts one with it and nothing
  // without it.
  void note(const std::exception_ptr& error, bool ownsWatchdogFailure = false, std::string context = "test") {
    runOnOrchestrator(RecoverySteps::noteHelperInfrastructureBlocked(*orchestrator, error, std::move(context),
                                                                     ownsWatchdogFailure));
  }
  // Wraps the typed error so that it takes the same path as any other exception.
  void note(const AISubprocessError& error, bool ownsWatchdogFailure = false) {
    note(std::make_exception_ptr(error), ownsWatchdogFailure);
  }
  // Puts the recovery into a given state without the failures that would lead there. The
  // transition also sets the start-up gate and arms the retry wake, so a test must not set those
  // separately.
  void transition(RecoveryState next) {
    onQueue([&] { RecoverySteps::transitionLocalAIRecoveryState(*orchestrator, next); });
  }
  int failures() { return state().localAIRecoveryState.consecutiveFailures; }
  RecoveryState recovery() { return state().localAIRecoveryState; }
  // Only the sequence and the reason vary. Two incidents with the same sequence stand for one and
  // the same event.
  static AISubprocess::FailureIncident recoveryIncident(std::uint64_t sequence,
                                                        Kill reason = Kill::unexpectedExit) {
    return {sequence, 1, 4242, reason};
  }
};

// The helper is required but each start fails, so the loop itself produces the failures. The four
// back-offs add up to 75 s, well inside the 121 s the test advances, which leaves room for the
// fifth failure and its pause.
TEST_F(LocalAIRecoveryTest, RepeatedStartFailuresOfTheLoopBackOffThenPauseLocalAI) {
  // The delay each failure of the loop's helper start backed off by, read when its gate is posted.
  std::vector<std::chrono::system_clock::duration> delays;
  // The decision has to be read inside the notification, because the next attempt replaces it. The
  // returned observation is kept in a variable for the whole test so that it outlives the clock's
  // advances.
  auto observation = center.addObserver(
      std::string(quorvelPipelineGateReasonChanged), [&](const platform::Notification& notification) {
        const auto* payload = notification.payloadAs<nlohmann::json>();
        // The countdown posts gates too, with details such as "retry in 5s". Without this filter
        // one back-off could be recorded several times.
        if (payload == nullptr || payload->value("detail", "") != kRecoveryRetiredFailure) return;
        const LocalAIStartupDecision decision = gate.snapshot().decision;
        // The fifth failure adds no entry, since the gate is not backing off then; five failures
        // therefore leave four delays.
        if (decision.kind == LocalAIStartupDecision::Kind::backingOff) {
          delays.push_back(decision.until - clock.wallNow());
        }
      });
  openGates();
  scriptPreflight(LocalWorkPreflight::helperRequired());
  kick();

  EXPECT_EQ(gateStatus(), (Gate{"Local AI unavailable", std::string(kRecoveryRetiredFailure), true}));
  EXPECT_TRUE(state().pendingKick);
  std::optional<LocalAIHealthEvent> health = lastHealthEvent();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->kind, LocalAIHealthKind::backingOff);
  EXPECT_EQ(health->message, "Local AI helper restart delayed.");
  EXPECT_EQ(health->details, std::string(kRecoveryRetiredFailure) + ". Retrying in 5s.");
  // Between attempts the gate counts down the deadline, the first time 200 ms after the failure.
  clock.advance(1s);
  // At the 200 ms mark 4.8 s are left, which rounds up to 5s. The text still stands at 1 s because
  // it has not been refreshed since.
  EXPECT_EQ(gateStatus(), (Gate{"Local AI unavailable", "retry in 5s", true}));

  clock.advance(120s);
  EXPECT_EQ(delays, (std::vector<std::chrono::system_clock::duration>{5s, 10s, 20s, 40s}));
  EXPECT_EQ(recovery(), RecoveryState::terminalPaused(5, std::string(kRecoveryRetiredFailure)));
  EXPECT_EQ(gateStatus(), (Gate{"Local AI paused", std::string(kRecoveryRetiredFailure), false}));
  EXPECT_EQ(gate.snapshot().decision,
            LocalAIStartupDecision::terminalPaused(std::string(kRecoveryRetiredFailure)));
  EXPECT_FALSE(state().processingTask);
  // A kick left pending here could start the loop again behind the pause, which only the user's
  // retry should end.
  EXPECT_FALSE(state().pendingKick);
  health = lastHealthEvent();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->kind, LocalAIHealthKind::terminalPaused);
  EXPECT_EQ(health->message, "Local AI paused after repeated failures.");
  EXPECT_EQ(health->details, "Use Retry Local AI to start it again. " + std::string(kRecoveryRetiredFailure));

  // Taken before the retry, so that the checks below prove exactly one step of each counter and
  // not merely a change.
  const std::uint64_t revision = gate.snapshot().revision;
  const std::uint64_t generation = state().processingGeneration;
  const std::uint64_t epoch = state().localAIRecoveryEpoch;
  // If the helper were still required, the restarted loop would fail its start at once and the
  // count would no longer be zero when checked.
  scriptPreflight(LocalWorkPreflight::localOnly());
  run(orchestrator->retryLocalAI());
  // The revision goes up with the decision, so a wake armed under the earlier revision no longer
  // matches and does nothing.
  EXPECT_EQ(gate.snapshot(), (LocalAIStartupGateSnapshot{LocalAIStartupDecision::allowed(), revision + 1}));
  EXPECT_EQ(recovery(), RecoveryState::tracking(0, std::nullopt));
  EXPECT_EQ(state().localAIRecoveryEpoch, epoch + 1);
  EXPECT_EQ(state().processingGeneration, generation + 1);
  EXPECT_TRUE(state().processingTask);
  health = lastHealthEvent();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->kind, LocalAIHealthKind::recovering);
  EXPECT_EQ(health->message, "Retrying local AI helper.");
  EXPECT_EQ(health->details, std::nullopt);
}

TEST_F(LocalAIRecoveryTest, BelowSixteenGiBTheLoopParksWithoutCountingAFailure) {
  // One byte below the limit, the largest memory size that must still be refused.
  memoryBytes = testing_support::SupervisedSubprocessWorld::kSixteenGiB - 1;
  openGates();
  scriptPreflight(LocalWorkPreflight::helperRequired());
  kick();

  EXPECT_EQ(gateStatus(),
            (Gate{"Local AI unavailable", "Mixed mode requires at least 16 GB of physical RAM.", false}));
  const std::optional<LocalAIHealthEvent> health = lastHealthEvent();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->kind, LocalAIHealthKind::hardwareUnavailable);
  EXPECT_EQ(health->message, "Mixed mode is unavailable on this computer.");
  EXPECT_EQ(health->details,
            "Mixed mode requires at least 16 GB of physical RAM. Switch this Set to Online mode in Settings "
            "-> AI to "
            "rebuild it.");
  EXPECT_FALSE(state().pendingKick);
  // The park belongs to the generation that made it, and it ends by time, not by a pending kick.
  EXPECT_EQ(state().parkedProcessingGeneration, state().processingGeneration);
  EXPECT_EQ(state().parkedUntilUptime, clock.steadyNow() + 30s);
  EXPECT_EQ(failures(), 0);
  // Revision 0 shows that the start-up gate was never changed: missing memory neither backs off
  // nor pauses local AI.
  EXPECT_EQ(gate.snapshot().revision, 0u);

  // The pass after the park reaches the lanes, which park again for the same reason.
  clock.advance(30s - 1ns);
  // One nanosecond before its end the first deadline still stands, so nothing has renewed the park
  // early.
  EXPECT_EQ(state().parkedUntilUptime, clock.steadyNow() + 1ns);
  clock.advance(1ns);
  EXPECT_EQ(state().parkedProcessingGeneration, state().processingGeneration);
  // The new deadline is 30 s from the present time, 60 s after the first park, and still no
  // failure is counted.
  EXPECT_EQ(state().parkedUntilUptime, clock.steadyNow() + 30s);
  EXPECT_EQ(failures(), 0);
}

// One reported error and what it must leave on a fresh orchestrator: the failure count and whether
// a kick is pending.
struct RecoveryCountCase {
  std::string name;
  std::exception_ptr error;
  bool ownsWatchdogFailure;
  int failures;
  bool pendingKick;
};

class LocalAIRecoveryCountTable : public LocalAIRecoveryTest,
                                  public ::testing::WithParamInterface<RecoveryCountCase> {};

TEST_P(LocalAIRecoveryCountTable, CountsOnlyFailuresNobodyAskedFor) {
  note(GetParam().error, GetParam().ownsWatchdogFailure);
  EXPECT_EQ(failures(), GetParam().failures);
  EXPECT_EQ(state().pendingKick, GetParam().pendingKick);
  // Holds for every row: even an error that is not counted means the helper can't be taken as
  // ready.
  EXPECT_FALSE(state().helperReady);
}

// Counting and kicking are separate decisions. Sleep and pause kills are intended, so they count
// nothing but still ask for a kick, as does a deferral. A watchdog kill caused by another's
// request does neither, while its owner gets both. Hardware does neither, since trying again at
// once can't help. An exception of a foreign type is counted like a failure of the helper.
INSTANTIATE_TEST_SUITE_P(
    Errors, LocalAIRecoveryCountTable,
    ::testing::Values(
        RecoveryCountCase{"SleepKill",
                          std::make_exception_ptr(AISubprocessError::processKilledWithReason(Kill::sleep)),
                          false, 0, true},
        RecoveryCountCase{"PauseKill",
                          std::make_exception_ptr(AISubprocessError::processKilledWithReason(Kill::pause)),
                          false, 0, true},
        RecoveryCountCase{"WatchdogKillOfAnother",
                          std::make_exception_ptr(AISubprocessError::processKilledWithReason(Kill::watchdog)),
                          false, 0, false},
        RecoveryCountCase{"WatchdogKillOwned",
                          std::make_exception_ptr(AISubprocessError::processKilledWithReason(Kill::watchdog)),
                          true, 1, true},
        RecoveryCountCase{"Retired", std::make_exception_ptr(AISubprocessError::helperUnavailable("retired")),
                          false, 1, true},
        RecoveryCountCase{"NotTheHelpers", std::make_exception_ptr(std::runtime_error("boom")), false, 1,
                          true},
        RecoveryCountCase{"Deferred",
                          std::make_exception_ptr(AISubprocessError::restartDeferred(
                              std::chrono::system_clock::time_point(std::chrono::seconds(1735689603)))),
                          false, 0, true},
        RecoveryCountCase{"Hardware",
                          std::make_exception_ptr(AISubprocessError::hardwareUnavailable("too small")), false,
                          0, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(LocalAIRecoveryTest, ADeferralAndAHardwareRefusalAreShownAsGates) {
  // 2.5 s rounds up to "3s", so the text never promises a retry earlier than it can come.
  note(AISubprocessError::restartDeferred(clock.wallNow() + 2500ms));
  EXPECT_EQ(gateStatus(), (Gate{"Local AI unavailable", "retry in 3s", true}));
  note(AISubprocessError::hardwareUnavailable("too small"));
  EXPECT_EQ(gateStatus(), (Gate{"Local AI unavailable", "too small", false}));
  // Both errors change only what is shown; the start-up gate keeps its first decision.
  EXPECT_EQ(gate.snapshot().revision, 0u);
}

TEST_F(LocalAIRecoveryTest, AnIncidentCountsOnceHoweverManyReportIt) {
  // The kill, the failed start and the lifecycle event below all carry sequence 5, so only the
  // first of them raises the count. Without this, one crash seen by several requests would use up
  // the attempts before the pause.
  note(AISubprocessError::processKilledForIncident(recoveryIncident(5)));
  note(AISubprocessError::startupFailedForIncident(recoveryIncident(5), "again"));
  runOnOrchestrator(RecoverySteps::handleHelperLifecycleEvent(
      *orchestrator,
      AISubprocess::LifecycleEvent{5, 1, 4242, AISubprocess::LifecycleEvent::Kind::unexpectedTermination,
                                   Kill::unexpectedExit, false}));
  EXPECT_EQ(failures(), 1);
  // An incident older than the last one seen is not counted either.
  note(AISubprocessError::processKilledForIncident(recoveryIncident(3)));
  EXPECT_EQ(failures(), 1);
  // Sequence 6 is newer than the last one seen, so it counts as the second failure.
  note(AISubprocessError::processKilledForIncident(recoveryIncident(6)));
  EXPECT_EQ(failures(), 2);
}

TEST_F(LocalAIRecoveryTest, ATerminationNoticeCountsOnlyAnUnintentionalUnownedKillInMixedMode) {
  using Event = AISubprocess::LifecycleEvent;
  // helperReady is set again before each event, so the check after three uncounted ones proves
  // that an event clears it whether or not it counts.
  auto terminate = [&](std::uint64_t sequence, std::optional<Kill> reason, bool owned) {
    state().helperReady = true;
    runOnOrchestrator(RecoverySteps::handleHelperLifecycleEvent(
        *orchestrator, Event{sequence, 1, 4242, Event::Kind::unexpectedTermination, reason, owned}));
  };
  // The three events each fail one condition: no reason given, an intentional reason, and a kill
  // that a request owns and will report itself.
  terminate(1, std::nullopt, false);
  terminate(2, Kill::maintenance, false);
  terminate(3, Kill::unexpectedExit, true);
  EXPECT_EQ(failures(), 0);
  EXPECT_FALSE(state().helperReady);
  // Uncounted events still move the last seen sequence on, so a late repeat of them is recognized
  // as old.
  EXPECT_EQ(state().lastHelperLifecycleSequence, 3u);
  terminate(4, Kill::unexpectedExit, false);
  EXPECT_EQ(failures(), 1);
  // The detail joins the context, "helper idle termination", to the text of the error made from
  // the kill reason.
  EXPECT_EQ(gateStatus(),
            (Gate{"Local AI unavailable",
                  "helper idle termination: AI helper process was killed (unexpectedExit)", true}));
}

TEST_F(LocalAIRecoveryTest, ASucceededRequestResetsTheCountUnlessPaused) {
  using Event = AISubprocess::LifecycleEvent;
  auto succeed = [&](std::uint64_t sequence) {
    runOnOrchestrator(RecoverySteps::handleHelperLifecycleEvent(
        *orchestrator, Event{sequence, 1, 4242, Event::Kind::requestSucceeded, std::nullopt, false}));
  };
  // These errors carry no incident sequence, so nothing can match them up and each one counts.
  note(std::make_exception_ptr(std::runtime_error("one")));
  note(std::make_exception_ptr(std::runtime_error("two")));
  clock.advance(1s);
  succeed(10);
  EXPECT_EQ(recovery(), RecoveryState::tracking(0, std::nullopt));
  // A success also marks progress at the present time, which is why the clock moved before it.
  EXPECT_EQ(state().lastProgressUptime, clock.steadyNow());

  note(std::make_exception_ptr(std::runtime_error("three")));
  // Sequence 10 was already handled, so this success is old and must not wipe out the failure that
  // came after it.
  succeed(10);
  EXPECT_EQ(failures(), 1);

  transition(RecoveryState::terminalPaused(5, "broken"));
  // A success does not lift the pause, but its sequence is still recorded.
  succeed(11);
  EXPECT_EQ(recovery(), RecoveryState::terminalPaused(5, "broken"));
  EXPECT_EQ(state().lastHelperLifecycleSequence, 11u);
  // Nor is a failure counted, nor a kick asked for by an intentional kill.
  note(std::make_exception_ptr(std::runtime_error("four")));
  // Cleared by hand so that the check below sees only the effect of the sleep kill, which does ask
  // for a kick when local AI is not paused.
  state().pendingKick = false;
  note(AISubprocessError::processKilledWithReason(Kill::sleep));
  EXPECT_EQ(recovery(), RecoveryState::terminalPaused(5, "broken"));
  EXPECT_FALSE(state().pendingKick);
}

TEST_F(LocalAIRecoveryTest, TheRetryWakeActsAtItsDeadlineUnderTheRevisionItWasArmedWith) {
  const auto deadline = clock.wallNow() + 5s;
  // Two failures and a deadline 5 s away: the gate now holds back starts until then, and a wake is
  // armed with the gate's revision.
  transition(RecoveryState::tracking(2, deadline));
  const LocalAIStartupGateSnapshot armed = gate.snapshot();
  EXPECT_EQ(armed.decision, LocalAIStartupDecision::backingOff(deadline));

  // The same state again changes nothing.
  const PipelineTask wake = *state().localAIRetryWakeTask;
  // A repeat must neither raise the revision nor replace the task. A raised revision would make
  // the armed wake look outdated, and the retry would never come.
  transition(RecoveryState::tracking(2, deadline));
  EXPECT_EQ(gate.snapshot(), armed);
  EXPECT_EQ(*state().localAIRetryWakeTask, wake);

  // The delay is measured from the instant passed in up to the back-off's deadline. At the
  // deadline itself the answer is no delay at all, not a delay of zero; one second earlier it is 1
  // s.
  EXPECT_EQ(onQueue([&] { return RecoverySteps::helperRetryDelay(*orchestrator, deadline); }), std::nullopt);
  EXPECT_EQ(onQueue([&] { return RecoverySteps::helperRetryDelay(*orchestrator, deadline - 1s); }),
            std::chrono::system_clock::duration(1s));

  clock.advance(5s - 1ns);
  EXPECT_EQ(recovery(), RecoveryState::tracking(2, deadline));
  clock.advance(1ns);
  // The wake removes only the deadline. The count stays at 2, so another failure continues the
  // back-off from there.
  EXPECT_EQ(recovery(), RecoveryState::tracking(2, std::nullopt));
  EXPECT_EQ(gate.snapshot(),
            (LocalAIStartupGateSnapshot{LocalAIStartupDecision::allowed(), armed.revision + 1}));
  EXPECT_TRUE(state().pendingKick);
  EXPECT_TRUE(state().processingTask);
}

// A wake can arrive after the state it was armed for has gone, so it has to match both the
// deadline and the gate's revision.
TEST_F(LocalAIRecoveryTest, AWakeWhoseDeadlineOrRevisionMovedOnDoesNothing) {
  const auto deadline = clock.wallNow() + 5s;
  transition(RecoveryState::tracking(1, deadline));
  const std::uint64_t revision = gate.snapshot().revision;
  // Its own wake is out of the way; the test delivers the wakes.
  state().localAIRetryWakeTask->cancel();
  clock.advance(5s);
  ASSERT_EQ(recovery(), RecoveryState::tracking(1, deadline));

  const std::uint64_t kickVersion = state().kickVersion;
  // Each of the two calls gets one value right and the other wrong, so either mismatch alone has
  // to be enough to ignore the wake.
  onQueue([&] { RecoverySteps::handleLocalAIRetryWake(*orchestrator, deadline, revision + 1); });
  onQueue([&] { RecoverySteps::handleLocalAIRetryWake(*orchestrator, deadline - 1s, revision); });
  EXPECT_EQ(recovery(), RecoveryState::tracking(1, deadline));
  // An unchanged kick version shows that no kick was made at all, not merely that no loop came of
  // it.
  EXPECT_EQ(state().kickVersion, kickVersion);
  EXPECT_FALSE(state().processingTask);

  // With both values matching, the same call clears the deadline, keeps the count at 1 and makes
  // exactly one kick.
  onQueue([&] { RecoverySteps::handleLocalAIRetryWake(*orchestrator, deadline, revision); });
  EXPECT_EQ(recovery(), RecoveryState::tracking(1, std::nullopt));
  EXPECT_EQ(state().kickVersion, kickVersion + 1);
  EXPECT_TRUE(state().processingTask);
}

// A caller such as a chat may run across a change of mode, so the mode it began in and the mode at
// the time of its report are given separately.
struct RecoveryCallerCase {
  std::string name;
  AIOperationalMode modeAtStart;
  AIOperationalMode modeNow;
  AISubprocessError error;
  int failures;
};

class LocalAIRecoveryCallerTable : public LocalAIRecoveryTest,
                                   public ::testing::WithParamInterface<RecoveryCallerCase> {};

TEST_P(LocalAIRecoveryCallerTable, CountsACallersLocalFailureOnlyInMixedModeThroughout) {
  // The present mode is read from the settings, while the mode at the start travels with the
  // report.
  setAIMode(GetParam().modeNow);
  run(orchestrator->reportCallerOwnedLocalAIFailure(GetParam().error, "chat", GetParam().modeAtStart));
  EXPECT_EQ(failures(), GetParam().failures);
}

// The first three rows keep the error and change one mode at a time. The others are mixed
// throughout and vary the error: a request timeout says nothing about the helper's health, missing
// memory is not a failure to count, and a scrollClamp kill is intentional.
INSTANTIATE_TEST_SUITE_P(
    Callers, LocalAIRecoveryCallerTable,
    ::testing::Values(
        RecoveryCallerCase{"MixedThroughout", AIOperationalMode::mixed, AIOperationalMode::mixed,
                           AISubprocessError::helperUnavailable("retired"), 1},
        RecoveryCallerCase{"StartedOnline", AIOperationalMode::online, AIOperationalMode::mixed,
                           AISubprocessError::helperUnavailable("retired"), 0},
        RecoveryCallerCase{"NowOnline", AIOperationalMode::mixed, AIOperationalMode::online,
                           AISubprocessError::helperUnavailable("retired"), 0},
        RecoveryCallerCase{"NotInfrastructure", AIOperationalMode::mixed, AIOperationalMode::mixed,
                           AISubprocessError::requestTimeout("chat"), 0},
        RecoveryCallerCase{"Hardware", AIOperationalMode::mixed, AIOperationalMode::mixed,
                           AISubprocessError::hardwareUnavailable("too small"), 0},
        RecoveryCallerCase{"IntentionalKill", AIOperationalMode::mixed, AIOperationalMode::mixed,
                           AISubprocessError::processKilledWithReason(Kill::scrollClamp), 0}),
    [](const auto& info) { return info.param.name; });

// This test only sorts errors; it doesn't count them. A pause kill belongs to the helper's
// infrastructure although it never raises the count, and a runtime_error does not belong although
// noteHelperInfrastructureBlocked would count it. Callers therefore have to sort an error before
// they report it.
TEST_F(LocalAIRecoveryTest, OnlyInMixedModeAreHelperFailuresLocalInfrastructureErrors) {
  auto infrastructure = [&](const std::exception_ptr& error) {
    return RecoverySteps::localHelperInfrastructureError(*orchestrator, error);
  };
  EXPECT_TRUE(infrastructure(std::make_exception_ptr(AISubprocessError::processKilled())));
  EXPECT_TRUE(
      infrastructure(std::make_exception_ptr(AISubprocessError::processKilledWithReason(Kill::pause))));
  EXPECT_TRUE(infrastructure(std::make_exception_ptr(AISubprocessError::modelLoadTimeout())));
  EXPECT_FALSE(infrastructure(std::make_exception_ptr(AISubprocessError::operationFailed("x"))));
  EXPECT_FALSE(infrastructure(std::make_exception_ptr(std::runtime_error("x"))));
  // The same kill gets the opposite answer once the mode is online, so the mode is looked up at
  // each call.
  setAIMode(AIOperationalMode::online);
  EXPECT_FALSE(infrastructure(std::make_exception_ptr(AISubprocessError::processKilled())));
}

// The pause belongs to local AI alone: online work must run despite it, yet switching modes must
// not serve as a way to lift it.
TEST_F(LocalAIRecoveryTest, AnOnlineSetLeavesATerminalPauseDormant) {
  transition(RecoveryState::terminalPaused(5, "broken"));
  setAIMode(AIOperationalMode::online);
  kick();
  EXPECT_TRUE(state().processingTask);
  EXPECT_NE(gateReason(), "Local AI paused");

  setAIMode(AIOperationalMode::mixed);
  kick();
  // The loop that ran online is gone after the kick in mixed mode, and the gate shows the old
  // reason again.
  EXPECT_FALSE(state().processingTask);
  EXPECT_EQ(gateStatus(), (Gate{"Local AI paused", "broken", false}));
  // Count and message come through both switches unchanged.
  EXPECT_EQ(recovery(), RecoveryState::terminalPaused(5, "broken"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
