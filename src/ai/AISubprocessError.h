// The failure of a request to the local AI helper process, with its fixed English description.
// Callers that own a local request (semantic search, the pipeline) catch it to hand it to the
// pipeline's local-AI recovery; every other caller passes it on unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

// Why the helper was stopped; the raw value is the case name.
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

// One failure of the helper.
struct AISubprocessFailureIncident {
  std::uint64_t sequence = 0;
  std::uint64_t helperGeneration = 0;
  std::optional<std::int32_t> processID;
  AISubprocessKillReason reason = AISubprocessKillReason::other;

  bool operator==(const AISubprocessFailureIncident&) const = default;
};

class AISubprocessError : public std::runtime_error {
 public:
  enum class Kind {
    processKilledWithReason,
    processKilledForIncident,
    startupFailedForIncident,
    operationFailed,
    requestTimeout,
    helperUnavailable,
    hardwareUnavailable,
    restartDeferred,
    restartTerminalPaused,
    helperNotFound,
    processKilled,
    encodingFailed,
    invalidResponse,
    modelLoadTimeout,
    clamped,
  };

  static AISubprocessError processKilledWithReason(AISubprocessKillReason reason);
  static AISubprocessError processKilledForIncident(AISubprocessFailureIncident incident);
  static AISubprocessError startupFailedForIncident(AISubprocessFailureIncident incident, std::string detail);
  static AISubprocessError operationFailed(std::string text);
  // text: the request kind ("embed").
  static AISubprocessError requestTimeout(std::string text);
  static AISubprocessError helperUnavailable(std::string text);
  static AISubprocessError hardwareUnavailable(std::string text);
  static AISubprocessError restartDeferred(std::chrono::system_clock::time_point until);
  static AISubprocessError restartTerminalPaused(std::string detail);
  static AISubprocessError helperNotFound();
  static AISubprocessError processKilled();
  static AISubprocessError encodingFailed();
  static AISubprocessError invalidResponse();
  static AISubprocessError modelLoadTimeout();
  static AISubprocessError clamped();

  Kind kind() const { return kind_; }
  // The case's text payload (the detail of startupFailedForIncident); empty for the others.
  const std::string& text() const { return text_; }
  const std::optional<AISubprocessKillReason>& reason() const { return reason_; }
  const std::optional<AISubprocessFailureIncident>& incident() const { return incident_; }
  const std::optional<std::chrono::system_clock::time_point>& until() const { return until_; }
  // The fixed description; the same text as what().
  std::string errorDescription() const { return what(); }

 private:
  AISubprocessError(Kind kind, std::string description);

  Kind kind_;
  std::string text_;
  std::optional<AISubprocessKillReason> reason_;
  std::optional<AISubprocessFailureIncident> incident_;
  std::optional<std::chrono::system_clock::time_point> until_;
};

}  // namespace quorvel
