/*
 * Names the health kinds and sorts them for the status bar. allowsRetryAction builds on isIssue,
 * so a kind added to the issues also becomes retryable unless it is excluded there.
 */
#include "ai/LocalAIHealth.h"

namespace quorvel {

std::string_view toString(LocalAIHealthKind kind) {
  switch (kind) {
    case LocalAIHealthKind::starting:
      return "starting";
    case LocalAIHealthKind::ready:
      return "ready";
    case LocalAIHealthKind::recovering:
      return "recovering";
    case LocalAIHealthKind::killedForUI:
      return "killedForUI";
    case LocalAIHealthKind::helperTimeout:
      return "helperTimeout";
    case LocalAIHealthKind::modelLoadTimeout:
      return "modelLoadTimeout";
    case LocalAIHealthKind::startupFailed:
      return "startupFailed";
    case LocalAIHealthKind::backingOff:
      return "backingOff";
    case LocalAIHealthKind::terminalPaused:
      return "terminalPaused";
    case LocalAIHealthKind::hardwareUnavailable:
      return "hardwareUnavailable";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "starting";
}

bool isIssue(LocalAIHealthKind kind) {
  switch (kind) {
    case LocalAIHealthKind::helperTimeout:
    case LocalAIHealthKind::modelLoadTimeout:
    case LocalAIHealthKind::startupFailed:
    case LocalAIHealthKind::terminalPaused:
    case LocalAIHealthKind::hardwareUnavailable:
      return true;
    // A kind added to the enum lands here and counts as no issue until it is listed above.
    default:
      return false;
  }
}

bool allowsRetryAction(LocalAIHealthKind kind) {
  return isIssue(kind) && kind != LocalAIHealthKind::hardwareUnavailable;
}

}  // namespace quorvel
