/*
 * Refuses a rebuild when the current mode is mixed and supportsLocalAI rejects the machine's
 * memory. blockIfNeeded reads both afresh on each call, reports the refusal to the health monitor,
 * then shows the alert and, on its first button, posts the notification for the AI settings. The
 * collaborators come in through Options, and shared() supplies the presenter used by the program.
 */
#include "ai/MixedModeLocalRebuildGuard.h"

#include <optional>
#include <string>
#include <utility>

#include "ai/AIRebuildWiring.h"
#include "ai/HardwareCapabilities.h"
#include "ai/LocalAIHealthMonitor.h"
#include "core/models/AIOperationalMode.h"
#include "core/shell/AlertPresenter.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

// The presenter is read once, in the first call, so one wired in later is not picked up. The guard
// is never deleted, which keeps the reference valid during static destruction.
MixedModeLocalRebuildGuard& MixedModeLocalRebuildGuard::shared() {
  static MixedModeLocalRebuildGuard* const guard = [] {
    Options options;
    options.alertPresenter = AIRebuildWiring::installed().alertPresenter;
    return new MixedModeLocalRebuildGuard(std::move(options));
  }();
  return *guard;
}

// The pointers are not owned and must outlive the guard. Only the presenter may stay null.
MixedModeLocalRebuildGuard::MixedModeLocalRebuildGuard(Options options)
    : defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      healthMonitor_(options.healthMonitor != nullptr ? options.healthMonitor
                                                      : &LocalAIHealthMonitor::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      alertPresenter_(options.alertPresenter),
      physicalMemoryBytes_(options.physicalMemoryBytes ? std::move(options.physicalMemoryBytes) : [] {
        return HardwareCapabilities::physicalMemoryBytes();
      }) {}

asio::awaitable<bool> MixedModeLocalRebuildGuard::blockIfNeeded() {
  // The mode is tested first, so memory is read only for a mixed-mode Set.
  if (AIOperationalModeSettings::current(*defaults_) != AIOperationalMode::mixed) co_return false;
  const std::uint64_t memory = physicalMemoryBytes_();
  if (HardwareCapabilities::supportsLocalAI(memory)) co_return false;

  const std::string reason = HardwareCapabilities::localAIUnavailableReason(memory).value_or(
      std::string(HardwareCapabilities::kUnavailableFallbackReason));
  // One text serves both the health event and the alert. The suffix begins with a space and is a
  // sentence of its own, so the reason should end as one.
  const std::string details = reason + std::string(kDetailsSuffix);
  // Named first: temporaries with destructors inside a co_await are destroyed twice.
  auto reporting =
      healthMonitor_->report(LocalAIHealthKind::hardwareUnavailable, std::string(kMessage), details);
  // Awaited before the alert, so the report does not depend on the user answering.
  co_await std::move(reporting);

  if (alertPresenter_ != nullptr) {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.title = std::string(kMessage);
    alert.message = details;
    // The order matters: the answer is an index into this list, and 0 below means the settings
    // button.
    alert.buttons = {std::string(kOpenSettingsButton), std::string(kOKButton)};
    auto presenting = presentAwaitingChoice(*alertPresenter_, std::move(alert));
    const std::size_t choice = co_await std::move(presenting);
    if (choice == 0) center_->post(quorvelShowAITab);
  }
  // Still a refusal after the settings button or without a presenter; the caller has to ask again
  // once the mode has changed.
  co_return true;
}

}  // namespace quorvel
