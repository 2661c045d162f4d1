// The check before a whole-library rebuild (re-embedding, language reprocessing, title and tag
// regeneration): a mixed-mode Set on a machine that cannot run local models must not start one.
// A refusal is recorded as the last local AI health event and told to the user in a modal alert
// whose first button opens the AI settings. Lives on the main queue; holds no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quorvel {

class AlertPresenter;
class LocalAIHealthMonitor;

namespace platform {
class NotificationCenter;
class UserDefaults;
}  // namespace platform

class MixedModeLocalRebuildGuard {
 public:
  static constexpr std::string_view kMessage = "Mixed mode is unavailable on this computer";
  static constexpr std::string_view kDetailsSuffix =
      " Switch this Set to Online mode in Settings -> AI, then retry.";
  static constexpr std::string_view kOpenSettingsButton = "Open AI Settings";
  static constexpr std::string_view kOKButton = "OK";

  struct Options {
    platform::UserDefaults* defaults = nullptr;                  // the standard store when null
    LocalAIHealthMonitor* healthMonitor = nullptr;               // the shared monitor when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    // Who shows the alert; without one the refusal is only recorded.
    AlertPresenter* alertPresenter = nullptr;
    // The machine's physical memory; HardwareCapabilities::physicalMemoryBytes when empty.
    std::function<std::uint64_t()> physicalMemoryBytes;
  };

  // The program's guard, made on first use with the presenter of AIRebuildWiring.
  static MixedModeLocalRebuildGuard& shared();

  explicit MixedModeLocalRebuildGuard(Options options);

  // On the main queue. True when the caller must not start its rebuild: the current Set is in
  // mixed mode and the machine cannot run local AI. The health event is reported and the alert
  // answered before it returns.
  asio::awaitable<bool> blockIfNeeded();

 private:
  platform::UserDefaults* defaults_;
  LocalAIHealthMonitor* healthMonitor_;
  platform::NotificationCenter* center_;
  AlertPresenter* alertPresenter_;
  std::function<std::uint64_t()> physicalMemoryBytes_;
};

}  // namespace quorvel
