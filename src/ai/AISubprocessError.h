// The failure of a request to the local AI helper process, with its fixed English description and
// the properties by which callers judge it: a local infrastructure failure (counted and backed off
// through the start-up gate) or an ordinary one. Callers that own a local request (semantic search,
// the pipeline) catch it to hand it to the pipeline's local-AI recovery; every other caller passes
// it on unchanged.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "ai/AISubprocessKillReason.h"

namespace quorvel {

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
  // The case's text payload (the detail of startupFailedForIncident and restartTerminalPaused);
  // empty for the cases without one.
  const std::string& text() const { return text_; }
  // The date of restartDeferred.
  const std::optional<std::chrono::system_clock::time_point>& until() const { return until_; }
  // The fixed description; the same text as what(). Dates are whole seconds in UTC
  // ("2025-01-02T03:04:05Z").
  std::string errorDescription() const { return what(); }

  // The helper itself cannot serve: a killed or failed helper, an unavailable helper or machine,
  // a missing executable, a model that did not load.
  bool isLocalInfrastructureBlocked() const;
  bool isHardwareUnavailable() const { return kind_ == Kind::hardwareUnavailable; }
  // The reason of processKilledWithReason, and the incident's reason of the two incident cases.
  const std::optional<AISubprocessKillReason>& killReason() const { return killReason_; }
  // The incident of processKilledForIncident and startupFailedForIncident.
  const std::optional<AISubprocessFailureIncident>& failureIncident() const { return failureIncident_; }

 private:
  AISubprocessError(Kind kind, std::string description);

  Kind kind_;
  std::string text_;
  std::optional<AISubprocessKillReason> killReason_;
  std::optional<AISubprocessFailureIncident> failureIncident_;
  std::optional<std::chrono::system_clock::time_point> until_;
};

std::string_view toString(AISubprocessError::Kind kind);

}  // namespace quorvel
