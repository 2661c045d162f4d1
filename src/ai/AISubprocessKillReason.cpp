/*
 * Maps each reason for stopping the AI helper to its text name, to whether the stop was intended
 * and to the health event it reports, and builds the results of kill requests. The mappings are
 * pure switches over the enum without shared state, so they can be called from any thread. The
 * reverse lookup from text goes through rawValue, which keeps the names in one place. A new reason
 * has to be added to the list of reasons as well as to the switches.
 */
#include "ai/AISubprocessKillReason.h"

#include <array>

namespace quorvel {

namespace {

// The reverse lookup sees only what is listed here. A reason left out of the list would still have
// a raw value, but that text would no longer turn back into the reason. The size is written out:
// one entry too many fails to compile, while one too few leaves a zero-valued element, a second
// scrollClamp.
constexpr std::array<AISubprocessKillReason, 15> kAllKillReasons = {
    AISubprocessKillReason::scrollClamp,    AISubprocessKillReason::pause,
    AISubprocessKillReason::backgroundStop, AISubprocessKillReason::sleep,
    AISubprocessKillReason::manualHold,     AISubprocessKillReason::maintenance,
    AISubprocessKillReason::watchdog,       AISubprocessKillReason::reembed,
    AISubprocessKillReason::reprocess,      AISubprocessKillReason::timeoutRelaunch,
    AISubprocessKillReason::modeSwitch,     AISubprocessKillReason::modelLoadTimeout,
    AISubprocessKillReason::startupFailure, AISubprocessKillReason::unexpectedExit,
    AISubprocessKillReason::other,
};

// These are views of literals with static lifetime, so an event that carries one can be copied and
// kept freely.
constexpr std::string_view kRestartAfterScrollingDetails =
    "tessaro will restart local AI automatically when scrolling ends.";
constexpr std::string_view kRestartAfterWakeDetails = "tessaro will restart local AI after wake.";
constexpr std::string_view kRestartWhenWorkResumesDetails = "tessaro will restart it when work resumes.";

}  // namespace

// The names also appear inside the messages of AISubprocessError, so renaming one changes those
// messages as well as the accepted input of the reverse lookup. They must stay distinct, or the
// lookup would return the first reason that shares the name.
std::string_view rawValue(AISubprocessKillReason reason) {
  switch (reason) {
    case AISubprocessKillReason::scrollClamp:
      return "scrollClamp";
    case AISubprocessKillReason::pause:
      return "pause";
    case AISubprocessKillReason::backgroundStop:
      return "backgroundStop";
    case AISubprocessKillReason::sleep:
      return "sleep";
    case AISubprocessKillReason::manualHold:
      return "manualHold";
    case AISubprocessKillReason::maintenance:
      return "maintenance";
    case AISubprocessKillReason::watchdog:
      return "watchdog";
    case AISubprocessKillReason::reembed:
      return "reembed";
    case AISubprocessKillReason::reprocess:
      return "reprocess";
    case AISubprocessKillReason::timeoutRelaunch:
      return "timeoutRelaunch";
    case AISubprocessKillReason::modeSwitch:
      return "modeSwitch";
    case AISubprocessKillReason::modelLoadTimeout:
      return "modelLoadTimeout";
    case AISubprocessKillReason::startupFailure:
      return "startupFailure";
    case AISubprocessKillReason::unexpectedExit:
      return "unexpectedExit";
    case AISubprocessKillReason::other:
      return "other";
  }
  return "other";
}

// Compares the text with each reason's raw value in list order. "sleep" matches at the fourth
// entry; "Sleep" matches none and gives nullopt, not other, so unknown text stays distinguishable
// from the real reason "other".
std::optional<AISubprocessKillReason> aiSubprocessKillReasonFromRawValue(std::string_view raw) {
  for (AISubprocessKillReason reason : kAllKillReasons) {
    if (rawValue(reason) == raw) return reason;
  }
  return std::nullopt;
}

bool isIntentional(AISubprocessKillReason reason) {
  switch (reason) {
    case AISubprocessKillReason::watchdog:
    case AISubprocessKillReason::timeoutRelaunch:
    case AISubprocessKillReason::modelLoadTimeout:
    case AISubprocessKillReason::startupFailure:
    case AISubprocessKillReason::unexpectedExit:
    case AISubprocessKillReason::other:
      return false;
    // Reasons not named above count as intentional, nine at present. A new reason for a failure
    // must be added to the false group, because the default label keeps the compiler from pointing
    // out that it is missing.
    default:
      return true;
  }
}

// The result must be tested before use, because other yields no event. The kind separates stops
// reported as killedForUI (scrollClamp, pause, backgroundStop) from those reported as recovering,
// and the two start-up failures have kinds of their own.
std::optional<AISubprocessKillHealthEvent> healthEvent(AISubprocessKillReason reason) {
  using Kind = LocalAIHealthKind;
  switch (reason) {
    case AISubprocessKillReason::scrollClamp:
      return AISubprocessKillHealthEvent{Kind::killedForUI, "Local AI helper stopped for active scrolling.",
                                         kRestartAfterScrollingDetails};
    case AISubprocessKillReason::pause:
      return AISubprocessKillHealthEvent{Kind::killedForUI, "Local AI helper paused.",
                                         "Resume the pipeline to restart local AI."};
    case AISubprocessKillReason::backgroundStop:
      return AISubprocessKillHealthEvent{Kind::killedForUI, "Local AI helper stopped in background mode.",
                                         "Background policy is set to Stop."};
    case AISubprocessKillReason::sleep:
      return AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper stopped for system sleep.",
                                         kRestartAfterWakeDetails};
    case AISubprocessKillReason::manualHold:
      return AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper stopped for manual hold.",
                                         "Processing resumes when the hold ends."};
    case AISubprocessKillReason::maintenance:
      return AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper stopped for maintenance.",
                                         std::nullopt};
    // The details are left unset where there is nothing to add, so a reader has to handle a
    // message that stands alone.
    case AISubprocessKillReason::watchdog:
      return AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper restarted by watchdog recovery.",
                                         std::nullopt};
    case AISubprocessKillReason::reembed:
      return AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper restarted for re-embed.",
                                         std::nullopt};
    case AISubprocessKillReason::reprocess:
      return AISubprocessKillHealthEvent{Kind::recovering,
                                         "Local AI helper restarted for language reprocess.", std::nullopt};
    case AISubprocessKillReason::timeoutRelaunch:
      return AISubprocessKillHealthEvent{Kind::recovering,
                                         "Local AI helper relaunch requested after timeout.", std::nullopt};
    case AISubprocessKillReason::modeSwitch:
      return AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper stopped for AI mode switch.",
                                         "Online mode does not keep local AI models loaded."};
    case AISubprocessKillReason::modelLoadTimeout:
      // The 120 seconds are fixed text and are not computed from a timeout, so a change to the
      // limit needs a change here too.
      return AISubprocessKillHealthEvent{Kind::modelLoadTimeout, "Local AI helper model loading timed out.",
                                         "Model initialization exceeded 120 seconds."};
    case AISubprocessKillReason::startupFailure:
      return AISubprocessKillHealthEvent{Kind::startupFailed, "Local AI helper failed to start.",
                                         std::nullopt};
    case AISubprocessKillReason::unexpectedExit:
      return AISubprocessKillHealthEvent{Kind::recovering, "Local AI helper terminated.",
                                         kRestartWhenWorkResumesDetails};
    case AISubprocessKillReason::other:
      return std::nullopt;
  }
  return std::nullopt;
}

// Each factory sets only the fields that belong to its kind. This matters for operator==, which
// compares all the fields: a stray incident here would make two otherwise equal outcomes differ.
AISubprocessKillOutcome AISubprocessKillOutcome::joinedExistingKill(AISubprocessKillReason reason) {
  AISubprocessKillOutcome outcome;
  outcome.kind = Kind::joinedExistingKill;
  outcome.reason = reason;
  return outcome;
}

AISubprocessKillOutcome AISubprocessKillOutcome::ownedKill(AISubprocessFailureIncident incident) {
  AISubprocessKillOutcome outcome;
  outcome.kind = Kind::ownedKill;
  // The reason field stays empty for an owned kill; the reason is read from incident.reason
  // instead.
  outcome.incident = incident;
  return outcome;
}

AISubprocessKillOutcome AISubprocessKillOutcome::onlineSkipped() {
  AISubprocessKillOutcome outcome;
  outcome.kind = Kind::onlineSkipped;
  return outcome;
}

// A default-constructed outcome already has the kind noTrackedHelper and no payload, so it equals
// this result.
AISubprocessKillOutcome AISubprocessKillOutcome::noTrackedHelper() { return AISubprocessKillOutcome{}; }

std::string_view toString(AISubprocessKillOutcome::Kind kind) {
  switch (kind) {
    case AISubprocessKillOutcome::Kind::joinedExistingKill:
      return "joinedExistingKill";
    case AISubprocessKillOutcome::Kind::ownedKill:
      return "ownedKill";
    case AISubprocessKillOutcome::Kind::onlineSkipped:
      return "onlineSkipped";
    case AISubprocessKillOutcome::Kind::noTrackedHelper:
      return "noTrackedHelper";
  }
  return "noTrackedHelper";
}

}  // namespace quorvel
