// How much processing goes on while the program is not the active one, and how it is taken down
// and up again around the machine's sleep: on resign the governor's foreground mode is saved and the
// Set's background mode applied (online Sets keep full speed), on activation the foreground mode
// returns; sleep pauses everything, cancels work in flight and checkpoints the database, wake
// restores what was in force. Main queue only; kills, kicks, cache clearing and the checkpoint run
// as tasks nobody awaits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "ai/PipelineControlServices.h"
#include "ai/ThrottleMode.h"
#include "core/models/BackgroundProcessingMode.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessActivity.h"
#include "platform/SystemPowerEvents.h"

namespace quorvel {

class RuntimeGovernor;

namespace platform {
class Clock;
class MainQueue;
class UserActivity;
class UserDefaults;
}  // namespace platform

class BackgroundProcessingController {
 public:
  static constexpr std::string_view kActivityReason = "tessaro background processing";
  // After a wake-like signal: the first reconciliation, then the second re-assertion of the activity.
  static constexpr std::chrono::milliseconds kWakeSettleDelay{300};
  static constexpr std::chrono::seconds kWakeReassertDelay{1};

  struct Options : PipelineControlServices {
    RuntimeGovernor* governor = nullptr;                   // the shared governor when null
    platform::UserActivity* userActivity = nullptr;        // whether the application is active
    platform::SystemPowerEvents* powerEvents = nullptr;    // the shared sleep, wake and session events
    platform::ProcessActivity* processActivity = nullptr;  // the shared activity record when null
    // Drops the parsed-mail caches before the machine sleeps; nothing when empty.
    std::function<void()> clearCaches;
    // Checkpoints the database's write-ahead log before sleep; the shared database's when empty.
    std::function<asio::awaitable<void>()> checkpoint;
    // The launch's Set bootstrap, after which the current Set's mode is read again; the shared Set
    // manager's when empty.
    std::function<asio::awaitable<void>()> bootstrapSets;
  };

  // The program's controller, made on first use (on the main queue) and never released.
  static BackgroundProcessingController& shared();

  // Reads the current Set's mode; observes nothing until start().
  explicit BackgroundProcessingController(Options options);
  // On the main queue. Pending notices and the wake reconciliation find the controller gone.
  ~BackgroundProcessingController();
  BackgroundProcessingController(const BackgroundProcessingController&) = delete;
  BackgroundProcessingController& operator=(const BackgroundProcessingController&) = delete;

  // Everything below runs on the main queue only.

  // Once, from the launch: applies the policy when the application is already active, registers
  // the observers, and re-reads the mode once the Set bootstrap has ended.
  void start();
  // From the settings: stores a changed mode for the current Set; it takes effect now when the
  // application is in the background, else at the next resign.
  void setMode(BackgroundProcessingMode mode);

  // Replaces the cache clearing run before the machine sleeps (the program installs the mail
  // parser's); an empty function clears nothing.
  void setCacheClearing(std::function<void()> clearCaches);

  BackgroundProcessingMode mode() const;
  bool isAppActive() const;
  bool isSystemSleeping() const;
  bool isBackgroundPolicyEngaged() const;
  // When active, the Set's mode; in the background full for an online Set, else the Set's mode.
  BackgroundProcessingMode effectiveBackgroundMode(bool isActive) const;

  // The handlers the observers run; the application's activation comes from the desktop program.
  void handleActiveChanged(bool isActive);
  void applyPolicy(bool isActive);
  void reloadCurrentSetModeAndReapplyPolicy();
  void handleSystemWillSleep();
  void handleSystemDidWake();
  // Also for the login session resigning or becoming active.
  void handleWakeLikeSignal();

 private:
  using Liveness = std::shared_ptr<BackgroundProcessingController*>;

  void beginBackgroundActivity();
  void endBackgroundActivity();
  void reassertBackgroundActivity();
  bool applicationIsActive() const;
  static asio::awaitable<void> reconcileAfterWake(std::weak_ptr<BackgroundProcessingController*> controller,
                                                  platform::Clock& clock);
  void startKick();
  void startKill(AISubprocessKillReason reason);
  void startDetached(std::function<asio::awaitable<void>()> task);
  platform::NotificationCenter::Observation observe(
      std::string_view name, std::function<void(BackgroundProcessingController&)> handler);
  platform::NotificationCenter::Observation observePower(
      platform::SystemPowerEvent event, std::function<void(BackgroundProcessingController&)> handler);
  void assertOnMainQueue(std::string_view operation) const;

  PipelineControlServices services_;
  RuntimeGovernor* governor_;
  platform::UserActivity* userActivity_;
  platform::SystemPowerEvents* powerEvents_;
  platform::ProcessActivity* processActivity_;
  std::function<void()> clearCaches_;
  std::function<asio::awaitable<void>()> checkpoint_;
  std::function<asio::awaitable<void>()> bootstrapSets_;

  // Main-queue state.
  std::optional<platform::ProcessActivity::Token> activityToken_;
  bool isAppActive_ = true;
  bool systemSleeping_ = false;
  std::optional<ThrottleMode> governorModeBeforeSleep_;
  ThrottleMode foregroundModeBeforeBackground_ = ThrottleMode::balanced;
  bool backgroundPolicyEngaged_ = false;
  // The pending wake reconciliation; an empty handle when none.
  platform::TaskHandle wakeReconcileTask_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;
  bool hasObservedStableActivationState_ = false;
  BackgroundProcessingMode mode_;

  // What the observers and the wake reconciliation reach the controller through; reset first on
  // destruction.
  Liveness liveness_;
};

}  // namespace quorvel
