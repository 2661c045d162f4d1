/*
 * Builds the errors for failed requests to the AI helper and sorts them by whether the helper
 * itself cannot serve. Each factory hands a kind and a finished English sentence to the private
 * constructor, and where the kind has a payload (a text, a kill reason, an incident or a date) it
 * then sets that too. The payload is set inside the factories because the class offers getters but
 * no setters. Code that has to tell failures apart can use the kind and the payload getters
 * without parsing the message.
 */
#include "ai/AISubprocessError.h"

#include <ctime>
#include <utility>

namespace quorvel {
namespace {

// Whole seconds in UTC with a "Z", as the internet date-time form writes them.
std::string iso8601(std::chrono::system_clock::time_point date) {
  // Whether to_time_t rounds or truncates the fraction is left to the standard library, so a time
  // of 05.7 seconds may print as 05 or 06.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm utc{};
  // gmtime_r fills the caller's struct, so concurrent calls do not share the static buffer that
  // gmtime uses.
  gmtime_r(&seconds, &utc);
  char buffer[32];
  // strftime returns the length without the terminating null, or 0 if the text does not fit. A
  // four-digit year gives 20 characters, well within the 32 bytes.
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, length);
}

}  // namespace

// Leaves text_ empty and the optionals unset, so the getter of a payload that a kind lacks returns
// an empty value.
AISubprocessError::AISubprocessError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

AISubprocessError AISubprocessError::processKilledWithReason(AISubprocessKillReason reason) {
  AISubprocessError error(Kind::processKilledWithReason,
                          "AI helper process was killed (" + std::string(rawValue(reason)) + ")");
  error.killReason_ = reason;
  return error;
}

AISubprocessError AISubprocessError::processKilledForIncident(AISubprocessFailureIncident incident) {
  // The sentence has the same form as in processKilledWithReason: for the reason sleep both read
  // "AI helper process was killed (sleep)". Only kind() and failureIncident() tell the two apart.
  AISubprocessError error(Kind::processKilledForIncident,
                          "AI helper process was killed (" + std::string(rawValue(incident.reason)) + ")");
  error.killReason_ = incident.reason;
  error.failureIncident_ = incident;
  return error;
}

AISubprocessError AISubprocessError::startupFailedForIncident(AISubprocessFailureIncident incident,
                                                              std::string detail) {
  AISubprocessError error(Kind::startupFailedForIncident, "Local AI helper startup failed: " + detail);
  error.killReason_ = incident.reason;
  error.failureIncident_ = incident;
  // The move comes after the description is built from detail; moved earlier, the message would
  // lose its last part.
  error.text_ = std::move(detail);
  return error;
}

AISubprocessError AISubprocessError::operationFailed(std::string text) {
  AISubprocessError error(Kind::operationFailed, "AI operation failed: " + text);
  error.text_ = std::move(text);
  return error;
}

AISubprocessError AISubprocessError::requestTimeout(std::string text) {
  // The text lands inside the sentence: "embed" gives "AI embed request timed out", while text()
  // returns just "embed".
  AISubprocessError error(Kind::requestTimeout, "AI " + text + " request timed out");
  error.text_ = std::move(text);
  return error;
}

AISubprocessError AISubprocessError::helperUnavailable(std::string text) {
  AISubprocessError error(Kind::helperUnavailable, "AI helper unavailable: " + text);
  error.text_ = std::move(text);
  return error;
}

AISubprocessError AISubprocessError::hardwareUnavailable(std::string text) {
  AISubprocessError error(Kind::hardwareUnavailable, "Local AI unavailable on this computer: " + text);
  error.text_ = std::move(text);
  return error;
}

AISubprocessError AISubprocessError::restartDeferred(std::chrono::system_clock::time_point until) {
  AISubprocessError error(Kind::restartDeferred, "Local AI restart deferred until " + iso8601(until));
  // The exact time point is kept here, so time comparisons should use until() and not the whole
  // seconds in the message.
  error.until_ = until;
  return error;
}

AISubprocessError AISubprocessError::restartTerminalPaused(std::string detail) {
  // The detail is the entire message, without a prefix, so what() and text() hold the same words.
  // It is copied here because the next line moves it away.
  AISubprocessError error(Kind::restartTerminalPaused, detail);
  error.text_ = std::move(detail);
  return error;
}

AISubprocessError AISubprocessError::helperNotFound() {
  return AISubprocessError(Kind::helperNotFound, "QuorvelAIHelper executable not found");
}

AISubprocessError AISubprocessError::processKilled() {
  return AISubprocessError(Kind::processKilled, "AI helper process was killed");
}

AISubprocessError AISubprocessError::encodingFailed() {
  return AISubprocessError(Kind::encodingFailed, "Failed to encode request");
}

AISubprocessError AISubprocessError::invalidResponse() {
  return AISubprocessError(Kind::invalidResponse, "Invalid response from helper process");
}

AISubprocessError AISubprocessError::modelLoadTimeout() {
  return AISubprocessError(Kind::modelLoadTimeout, "Model failed to load in time");
}

AISubprocessError AISubprocessError::clamped() {
  return AISubprocessError(Kind::clamped, "AI operation clamped by governor");
}

// A model that did not load counts as blocked, but a single request that timed out does not, nor
// does a deferred or paused restart. The switch has no default label, so compilers that check enum
// switches can report a new Kind that is not yet sorted.
bool AISubprocessError::isLocalInfrastructureBlocked() const {
  switch (kind_) {
    case Kind::processKilledWithReason:
    case Kind::processKilledForIncident:
    case Kind::startupFailedForIncident:
    case Kind::helperUnavailable:
    case Kind::hardwareUnavailable:
    case Kind::helperNotFound:
    case Kind::processKilled:
    case Kind::modelLoadTimeout:
      return true;
    case Kind::operationFailed:
    case Kind::requestTimeout:
    case Kind::restartDeferred:
    case Kind::restartTerminalPaused:
    case Kind::encodingFailed:
    case Kind::invalidResponse:
    case Kind::clamped:
      return false;
  }
  return false;
}

// The views point to string literals, which live as long as the program, so the result can be
// kept. A value outside the enum reads as "operationFailed".
std::string_view toString(AISubprocessError::Kind kind) {
  using Kind = AISubprocessError::Kind;
  switch (kind) {
    case Kind::processKilledWithReason:
      return "processKilledWithReason";
    case Kind::processKilledForIncident:
      return "processKilledForIncident";
    case Kind::startupFailedForIncident:
      return "startupFailedForIncident";
    case Kind::operationFailed:
      return "operationFailed";
    case Kind::requestTimeout:
      return "requestTimeout";
    case Kind::helperUnavailable:
      return "helperUnavailable";
    case Kind::hardwareUnavailable:
      return "hardwareUnavailable";
    case Kind::restartDeferred:
      return "restartDeferred";
    case Kind::restartTerminalPaused:
      return "restartTerminalPaused";
    case Kind::helperNotFound:
      return "helperNotFound";
    case Kind::processKilled:
      return "processKilled";
    case Kind::encodingFailed:
      return "encodingFailed";
    case Kind::invalidResponse:
      return "invalidResponse";
    case Kind::modelLoadTimeout:
      return "modelLoadTimeout";
    case Kind::clamped:
      return "clamped";
  }
  return "operationFailed";
}

}  // namespace quorvel
