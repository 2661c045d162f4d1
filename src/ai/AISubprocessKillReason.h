// Why the local AI helper was stopped, the health event each reason reports, one failure of the
// helper, and what one kill request did. The pipeline and the summary, title and tag services read
// them off AISubprocessError to tell a local infrastructure failure from an ordinary one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ai/LocalAIHealth.h"

namespace quorvel {

// The raw value is the case name.
enum class AISubprocessKillReason {
  scrollClamp,
  pause,
  backgroundStop,
  sleep,
  manualHold,
  maintenance,
  watchdog,
  reembed,
  reprocess,
  timeoutRelaunch,
  modeSwitch,
  modelLoadTimeout,
  startupFailure,
  unexpectedExit,
  other,
};

std::string_view rawValue(AISubprocessKillReason reason);
// Exactly the fifteen raw values, letter case included; nothing for any other text.
std::optional<AISubprocessKillReason> aiSubprocessKillReasonFromRawValue(std::string_view raw);
// False for the stops nobody asked for: watchdog, timeoutRelaunch, modelLoadTimeout,
// startupFailure, unexpectedExit and other.
bool isIntentional(AISubprocessKillReason reason);

// The health event a kill with a reason reports.
struct AISubprocessKillHealthEvent {
  LocalAIHealthKind kind;
  std::string_view message;
  std::optional<std::string_view> details;
};

// Nothing for other, which reports no event.
std::optional<AISubprocessKillHealthEvent> healthEvent(AISubprocessKillReason reason);

// One failure of the helper.
struct AISubprocessFailureIncident {
  // From the supervisor's running count.
  std::uint64_t sequence = 0;
  // The generation of the helper it happened to.
  std::uint64_t helperGeneration = 0;
  // None when no process was running.
  std::optional<std::int32_t> processID;
  AISubprocessKillReason reason = AISubprocessKillReason::other;

  bool operator==(const AISubprocessFailureIncident&) const = default;
};

// What one kill request did.
struct AISubprocessKillOutcome {
  enum class Kind {
    // The call waited for a kill already running; `reason` is that kill's.
    joinedExistingKill,
    // The call killed a tracked helper; `incident` is its failure.
    ownedKill,
    // Nothing was done: the mode is online.
    onlineSkipped,
    // The kill ran and found no helper.
    noTrackedHelper,
  };

  static AISubprocessKillOutcome joinedExistingKill(AISubprocessKillReason reason);
  static AISubprocessKillOutcome ownedKill(AISubprocessFailureIncident incident);
  static AISubprocessKillOutcome onlineSkipped();
  static AISubprocessKillOutcome noTrackedHelper();

  Kind kind = Kind::noTrackedHelper;
  std::optional<AISubprocessKillReason> reason;
  std::optional<AISubprocessFailureIncident> incident;

  bool operator==(const AISubprocessKillOutcome&) const = default;
};

std::string_view toString(AISubprocessKillOutcome::Kind kind);

}  // namespace quorvel
