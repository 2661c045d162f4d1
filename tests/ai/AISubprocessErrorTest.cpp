// The vocabulary of local AI failures: every error's description and classification, the kill
// reasons with their raw values, intent and health events, the incident and the kill outcome.
#include "ai/AISubprocessError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ai/AISubprocessKillReason.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// 2025-01-02T03:04:05Z.
const std::chrono::system_clock::time_point kSecondOfJanuary{std::chrono::seconds(1735787045)};

// Builds errors through their factories and reads them back through the accessors. An empty
// optional in a row is an expectation too: that error must carry no kill reason or no incident.
TEST(AISubprocessError, DescriptionsAndClassification) {
  // The two incident rows expect killReason() to be watchdog although their factories receive no
  // separate reason, so it has to come out of the incident.
  const AISubprocessFailureIncident incident{7, 3, 4242, AISubprocessKillReason::watchdog};
  struct Case {
    AISubprocessError error;
    AISubprocessError::Kind kind;
    std::string description;
    // Expected answer of isLocalInfrastructureBlocked(). It does not follow from the wording:
    // modelLoadTimeout is true while requestTimeout is false, and hardwareUnavailable is true
    // while restartDeferred and clamped are false.
    bool infrastructure;
    std::optional<AISubprocessKillReason> killReason;
    std::optional<AISubprocessFailureIncident> incident;
  };
  // The restartDeferred row adds 400 ms to 03:04:05 and still expects 03:04:05Z, so the fraction
  // must not reach the text. The restartTerminalPaused row expects its argument back without a
  // prefix, unlike operationFailed, which puts "AI operation failed: " before it.
  const Case cases[] = {
      {AISubprocessError::processKilledWithReason(AISubprocessKillReason::sleep),
       AISubprocessError::Kind::processKilledWithReason, "AI helper process was killed (sleep)", true,
       AISubprocessKillReason::sleep, std::nullopt},
      {AISubprocessError::processKilledForIncident(incident),
       AISubprocessError::Kind::processKilledForIncident, "AI helper process was killed (watchdog)", true,
       AISubprocessKillReason::watchdog, incident},
      {AISubprocessError::startupFailedForIncident(incident, "no model"),
       AISubprocessError::Kind::startupFailedForIncident, "Local AI helper startup failed: no model", true,
       AISubprocessKillReason::watchdog, incident},
      {AISubprocessError::operationFailed("Local AI is disabled in Online mode"),
       AISubprocessError::Kind::operationFailed, "AI operation failed: Local AI is disabled in Online mode",
       false, std::nullopt, std::nullopt},
      {AISubprocessError::requestTimeout("embed"), AISubprocessError::Kind::requestTimeout,
       "AI embed request timed out", false, std::nullopt, std::nullopt},
      {AISubprocessError::helperUnavailable("Mixed mode is retired."),
       AISubprocessError::Kind::helperUnavailable, "AI helper unavailable: Mixed mode is retired.", true,
       std::nullopt, std::nullopt},
      {AISubprocessError::hardwareUnavailable("Mixed mode requires at least 16 GB of physical RAM."),
       AISubprocessError::Kind::hardwareUnavailable,
       "Local AI unavailable on this computer: Mixed mode requires at least 16 GB of physical RAM.", true,
       std::nullopt, std::nullopt},
      {AISubprocessError::restartDeferred(kSecondOfJanuary + 400ms), AISubprocessError::Kind::restartDeferred,
       "Local AI restart deferred until 2025-01-02T03:04:05Z", false, std::nullopt, std::nullopt},
      {AISubprocessError::restartTerminalPaused("Helper crashed three times."),
       AISubprocessError::Kind::restartTerminalPaused, "Helper crashed three times.", false, std::nullopt,
       std::nullopt},
      {AISubprocessError::helperNotFound(), AISubprocessError::Kind::helperNotFound,
       "QuorvelAIHelper executable not found", true, std::nullopt, std::nullopt},
      {AISubprocessError::processKilled(), AISubprocessError::Kind::processKilled,
       "AI helper process was killed", true, std::nullopt, std::nullopt},
      {AISubprocessError::encodingFailed(), AISubprocessError::Kind::encodingFailed,
       "Failed to encode request", false, std::nullopt, std::nullopt},
      {AISubprocessError::invalidResponse(), AISubprocessError::Kind::invalidResponse,
       "Invalid response from helper process", false, std::nullopt, std::nullopt},
      {AISubprocessError::modelLoadTimeout(), AISubprocessError::Kind::modelLoadTimeout,
       "Model failed to load in time", true, std::nullopt, std::nullopt},
      {AISubprocessError::clamped(), AISubprocessError::Kind::clamped, "AI operation clamped by governor",
       false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The checks below share the same source lines for each row, so the kind in the trace is what
    // tells a reader which row failed.
    SCOPED_TRACE(toString(c.kind));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    // A handler that has just what() must see the same text as one that calls errorDescription().
    EXPECT_EQ(std::string(c.error.what()), c.description);
    EXPECT_EQ(c.error.isLocalInfrastructureBlocked(), c.infrastructure);
    // The expected value is worked out from the kind and has no column of its own, so
    // hardwareUnavailable is the one kind allowed to answer true.
    EXPECT_EQ(c.error.isHardwareUnavailable(), c.kind == AISubprocessError::Kind::hardwareUnavailable);
    EXPECT_EQ(c.error.killReason(), c.killReason);
    // Two empty optionals compare equal, while an empty one against a filled one fails, so this
    // catches an incident that was lost as well as one that was invented.
    EXPECT_EQ(c.error.failureIncident(), c.incident);
  }
  // The table checks the deferral date as text; this checks that the time point itself comes back
  // unchanged for callers that compute with it.
  EXPECT_EQ(AISubprocessError::restartDeferred(kSecondOfJanuary).until(), kSecondOfJanuary);
}

// Takes each listed reason from enum to raw text and back, then checks whether it counts as
// intentional and which health event it produces.
TEST(AISubprocessKillReason, RawValuesIntentAndHealthEvents) {
  using Kind = LocalAIHealthKind;
  struct Case {
    AISubprocessKillReason reason;
    const char* raw;
    // False for watchdog, timeoutRelaunch, modelLoadTimeout, startupFailure, unexpectedExit and
    // other; the remaining rows are stops that count as intended.
    bool intentional;
    // Empty means that the kill reports no health event at all, which holds for `other` alone.
    // That differs from an event whose details are empty, as for maintenance.
    std::optional<AISubprocessKillHealthEvent> event;
  };
  const std::string_view restartScrolling =
      "tessaro will restart local AI automatically when scrolling ends.";
  // The raw texts and messages are spelled out here, so rewording one in the program needs the
  // same change in its row.
  const Case cases[] = {
      {AISubprocessKillReason::scrollClamp, "scrollClamp", true,
       AISubprocessKillHealthEvent{Kind::killedForUI, "Local AI helper stopped for active scrolling.",
                                   restartScrolling}},
      {AISubprocessKillReason::pause, "pause", true,
       AISubprocessKillHealthEvent{Kind::killedForUI, "Local AI helper paused.",
                                   "Resume the pipeline to restart local AI."}},
      {AISubprocessKillReason::backgroundStop, "backgroundStop", true,
       AISubprocessKillHealthEvent{Kind::killedForUI, "Local AI helper stopped in background mode.",
                                   "Background policy is set to Stop."}},
      {AISubprocessKillReason::sleep, "sleep", true,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper stopped for system sleep.",
                                   "tessaro will restart local AI after wake."}},
      {AISubprocessKillReason::manualHold, "manualHold", true,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper stopped for manual hold.",
                                   "Processing resumes when the hold ends."}},
      {AISubprocessKillReason::maintenance, "maintenance", true,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper stopped for maintenance.",
                                   std::nullopt}},
      {AISubprocessKillReason::watchdog, "watchdog", false,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper restarted by watchdog recovery.",
                                   std::nullopt}},
      {AISubprocessKillReason::reembed, "reembed", true,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper restarted for re-embed.",
                                   std::nullopt}},
      {AISubprocessKillReason::reprocess, "reprocess", true,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper restarted for language reprocess.",
                                   std::nullopt}},
      {AISubprocessKillReason::timeoutRelaunch, "timeoutRelaunch", false,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper relaunch requested after timeout.",
                                   std::nullopt}},
      {AISubprocessKillReason::modeSwitch, "modeSwitch", true,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper stopped for AI mode switch.",
                                   "Online mode does not keep local AI models loaded."}},
      {AISubprocessKillReason::modelLoadTimeout, "modelLoadTimeout", false,
       AISubprocessKillHealthEvent{Kind::modelLoadTimeout, "Local AI helper model loading timed out.",
                                   "Model initialization exceeded 120 seconds."}},
      {AISubprocessKillReason::startupFailure, "startupFailure", false,
       AISubprocessKillHealthEvent{Kind::startupFailed, "Local AI helper failed to start.", std::nullopt}},
      {AISubprocessKillReason::unexpectedExit, "unexpectedExit", false,
       AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper terminated.",
                                   "tessaro will restart it when work resumes."}},
      {AISubprocessKillReason::other, "other", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(rawValue(c.reason), c.raw);
    // The parser returns an optional, and comparing it with a plain reason also fails when it is
    // empty, so an unrecognised raw text cannot slip through.
    EXPECT_EQ(aiSubprocessKillReasonFromRawValue(c.raw), c.reason);
    EXPECT_EQ(isIntentional(c.reason), c.intentional);
    const std::optional<AISubprocessKillHealthEvent> event = healthEvent(c.reason);
    // This has to be an ASSERT: if just one side held an event, the lines below would dereference
    // an empty optional.
    ASSERT_EQ(event.has_value(), c.event.has_value());
    // Past the assertion both sides agree, so an empty event here means the row expected none and
    // has nothing further to compare.
    if (!event) continue;
    EXPECT_EQ(event->kind, c.event->kind);
    EXPECT_EQ(event->message, c.event->message);
    EXPECT_EQ(event->details, c.event->details);
  }
  // Parsing is exact: "ModeSwitch" and "SLEEP" fail on case, " pause" and "pause " on a space that
  // is not trimmed. Unknown text such as "none" gives nullopt and does not fall back to the reason
  // `other`, which has a raw text of its own.
  for (const char* other : {"ModeSwitch", "", " pause", "pause ", "SLEEP", "none"}) {
    // The quotes in the message make the empty string and the stray spaces visible in a failure.
    EXPECT_EQ(aiSubprocessKillReasonFromRawValue(other), std::nullopt) << "'" << other << "'";
  }
}

// Equality must look at the case first and then at what the case carries, a reason or an incident.
TEST(AISubprocessKillOutcome, EqualByCaseAndPayload) {
  const AISubprocessFailureIncident incident{1, 0, 99, AISubprocessKillReason::pause};
  // Differs from `incident` in the first field alone, 2 against 1, so the two ownedKill entries
  // are unequal by payload and not by case.
  const AISubprocessFailureIncident otherIncident{2, 0, 99, AISubprocessKillReason::pause};
  // The entries must stay pairwise different, since the loops below treat equal indexes as the
  // sole reason for equality.
  const AISubprocessKillOutcome outcomes[] = {
      AISubprocessKillOutcome::joinedExistingKill(AISubprocessKillReason::pause),
      AISubprocessKillOutcome::joinedExistingKill(AISubprocessKillReason::sleep),
      AISubprocessKillOutcome::ownedKill(incident),
      AISubprocessKillOutcome::ownedKill(otherIncident),
      AISubprocessKillOutcome::onlineSkipped(),
      AISubprocessKillOutcome::noTrackedHelper(),
  };
  // Compares the full square of 6 by 6 pairs. Each unequal pair is met in both orders, so a
  // one-sided operator== would show: entries 0 and 1 share a case but differ in reason, and 2 and
  // 3 differ in incident.
  for (std::size_t i = 0; i < std::size(outcomes); ++i) {
    for (std::size_t j = 0; j < std::size(outcomes); ++j) {
      EXPECT_EQ(outcomes[i] == outcomes[j], i == j) << i << " vs " << j;
    }
  }
  // Incidents compare all four fields.
  AISubprocessFailureIncident withoutProcess = incident;
  // The copy keeps its other three fields, so the inequality below rests on the process ID alone,
  // 99 against none.
  withoutProcess.processID.reset();
  EXPECT_NE(withoutProcess, incident);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
