#include "analytics/CrashReporting.h"

#include "core/diagnostics/LogManager.h"

namespace quorvel {

CrashReporting& CrashReporting::shared() {
  static CrashReporting* const reporting = new CrashReporting();
  return *reporting;
}

void CrashReporting::startIfPossible(const std::optional<std::string>& /*installationId*/) {
  if (startupState_ != StartupState::notYetTried) return;
  // No crash-report client is shipped, so there is never a configuration to start it from.
  startupState_ = StartupState::unavailable;
  LogInfo(kConfigurationMissingMessage, LogCategory::startup);
}

void CrashReporting::setUserID(std::string_view /*installationId*/) {
  // Never started in this program: there are no reports to label.
}

}  // namespace quorvel
