// Crash reporting for the process. This program has no crash-report client on Linux, so the first
// start finds no configuration, says so once and stays unavailable: nothing is collected or sent,
// and later calls do nothing. Main queue at launch, one call at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class CrashReporting {
 public:
  static constexpr std::string_view kConfigurationMissingMessage =
      "Crash reporting disabled: crash-report configuration is missing.";

  enum class StartupState : std::uint8_t { notYetTried, unavailable, started };

  // The program's, kept for the process.
  static CrashReporting& shared();

  CrashReporting() = default;
  CrashReporting(const CrashReporting&) = delete;
  CrashReporting& operator=(const CrashReporting&) = delete;

  StartupState startupState() const { return startupState_; }

  // Starts crash reporting if its configuration is there and labels the reports with the
  // identifier, when given, and the build; here the first call logs once and finds it unavailable.
  void startIfPossible(const std::optional<std::string>& installationId);
  // The reports' user identifier once crash reporting has started; nothing before.
  void setUserID(std::string_view installationId);

 private:
  StartupState startupState_ = StartupState::notYetTried;
};

}  // namespace quorvel
