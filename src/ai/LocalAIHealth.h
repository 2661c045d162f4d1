// What happened to the local AI helper most recently, as the health monitor keeps it and the status
// bar's local-AI alert shows it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

enum class LocalAIHealthKind {
  starting,
  ready,
  recovering,
  killedForUI,
  helperTimeout,
  modelLoadTimeout,
  startupFailed,
  backingOff,
  terminalPaused,
  hardwareUnavailable,
};

// The case name.
std::string_view toString(LocalAIHealthKind kind);
// The kinds the status bar shows as a warning.
bool isIssue(LocalAIHealthKind kind);
// The kinds for which the status bar offers to retry the helper: every issue but
// hardwareUnavailable, for which it offers the AI settings instead.
bool allowsRetryAction(LocalAIHealthKind kind);

struct LocalAIHealthEvent {
  LocalAIHealthKind kind = LocalAIHealthKind::starting;
  // Trimmed; at most 220 characters, or 220 and an ellipsis.
  std::string message;
  // Trimmed; at most 600 characters, or 600 and an ellipsis. Blank details are empty, not absent.
  std::optional<std::string> details;
  std::chrono::system_clock::time_point at;

  bool operator==(const LocalAIHealthEvent&) const = default;
};

}  // namespace quorvel
