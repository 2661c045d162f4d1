// Keeps the one database compact and quick while the user leaves the program alone: checkpoints
// the write-ahead log, optimises, reclaims free pages and, at most weekly, rewrites the file. Runs
// are requested by the launch, a repeating timer, the program going to the background, a wake of
// the machine and bulk changes; requests coalesce so that one run executes and one more waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/DatabaseMaintenance.h"
#include "database/DatabaseMaintenanceTrigger.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class SystemPowerEvents;
class Timer;
class UserActivity;
class UserDefaults;
}  // namespace platform

class MaintenanceEngine;
class MaintenancePipeline;
class SetManager;
class UserIdleMonitor;

class DatabaseMaintenanceController : public std::enable_shared_from_this<DatabaseMaintenanceController> {
 public:
  using Trigger = DatabaseMaintenanceTrigger;

  static constexpr std::string_view kPendingAutoVacuumActivationKey =
      "dbMaintenance.pendingAutoVacuumActivation";
  static constexpr std::string_view kLastFullVacuumAtKey = "dbMaintenance.lastFullVacuumAt";
  static constexpr std::chrono::seconds kSchedulerInterval{1800};
  static constexpr std::chrono::duration<double> kMaintenanceHoldTimeout{5.0};

  // The thresholds of a run; nothing in the program changes the defaults.
  struct Policy {
    double foregroundIdleSeconds = 300;
    double backgroundGraceSeconds = 90;
    std::int64_t walRestartBytes = 67108864;
    double walToDbRatioThreshold = 0.25;
    double incrementalFreelistRatio = 0.12;
    std::int64_t incrementalReclaimBytes = 67108864;
    std::int64_t incrementalPagesPerStep = 2048;
    int incrementalMaxStepsPerRun = 3;
    double fullVacuumFreelistRatio = 0.3;
    std::int64_t fullVacuumReclaimBytes = 402653184;
    std::int64_t fullVacuumMinDbBytes = 1073741824;
    double fullVacuumCooldownSeconds = 604800;
  };

  // The last step of a run for the captured Set: its result, or nothing when it had none to give.
  using HTMLExtractionBackfill =
      std::function<asio::awaitable<std::optional<DatabaseMaintenanceActionResult>>(
          std::string capturedSetId)>;

  // Each collaborator left empty is the program's shared one; the engine and the pipeline are
  // required and outlive the controller.
  struct Options {
    MaintenanceEngine* engine = nullptr;
    MaintenancePipeline* pipeline = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    // Where runs execute: the global queue when empty.
    asio::any_io_executor runExecutor;
    platform::Clock* clock = nullptr;
    platform::UserDefaults* defaults = nullptr;  // the standard store
    platform::NotificationCenter* notificationCenter = nullptr;
    platform::SystemPowerEvents* powerEvents = nullptr;
    platform::UserActivity* userActivity = nullptr;
    UserIdleMonitor* idleMonitor = nullptr;
    // No backfill step when empty.
    HTMLExtractionBackfill htmlExtractionBackfill;
    // Told every completed run's results, just before its completion line.
    std::function<void(const std::vector<DatabaseMaintenanceActionResult>&)> runResultsForTesting;
  };

  static std::shared_ptr<DatabaseMaintenanceController> create(Options options);
  // The program's controller, made by the first call over the shared database and the pipeline
  // given, and kept until the process ends; later calls leave their argument unused. The first call
  // needs the pipeline.
  static std::shared_ptr<DatabaseMaintenanceController> shared(
      std::shared_ptr<MaintenancePipeline> pipeline = {});

  // Its observers unregister; a run in flight holds the controller, so none is cut short.
  ~DatabaseMaintenanceController();
  DatabaseMaintenanceController(const DatabaseMaintenanceController&) = delete;
  DatabaseMaintenanceController& operator=(const DatabaseMaintenanceController&) = delete;

  // Main queue. Starts the idle monitor, the repeating timer and the observers, and requests the
  // startup run; later calls do nothing.
  void start();
  // Any thread; the request is recorded on the main queue (at once when called there). Requests
  // made before start() are carried out too.
  void requestRun(Trigger trigger);
  // The estimate does not change the request.
  void notifyHighChurn(std::optional<std::int64_t> estimatedDeletedItems);
  // Makes the manager's bulk-change hooks request highChurn runs of this controller, held weakly.
  void installHooks(SetManager& manager);

  // The trigger whose raw value (its case name) is rawValue; nothing for any other text.
  static std::optional<Trigger> triggerFromRawValue(std::string_view rawValue);
  // The coalescing rule: the incoming trigger wins unless the queued one ranks higher.
  static Trigger mergedTrigger(std::optional<Trigger> existing, Trigger incoming);
  // startup < scheduler < appBackgrounded < wake < highChurn.
  static int triggerPriority(Trigger trigger);
  // The stored current Set id, trimmed; empty when absent.
  static std::string currentSetIdentifierFromDefaults(const platform::UserDefaults& defaults);

  // Main queue: the state, for the tests of start-up and coalescing.
  bool started() const { return started_; }
  bool runInFlight() const { return runInFlight_; }
  std::optional<Trigger> queuedTrigger() const { return queuedTrigger_; }
  std::size_t observerCount() const { return observers_.size(); }
  const Policy& policy() const { return policy_; }

 private:
  explicit DatabaseMaintenanceController(Options options);

  void configureScheduler();
  void armScheduler();
  void registerObservers();
  // Main queue.
  void enqueue(Trigger trigger);
  asio::awaitable<void> drainQueuedRunsDetached();
  asio::awaitable<void> executeRunDetached(Trigger trigger);
  asio::awaitable<std::optional<DatabaseMaintenanceActionResult>> runHTMLExtractionBackfillIfNeeded(
      std::string capturedSetId);

  MaintenanceEngine& engine_;
  MaintenancePipeline& pipeline_;
  platform::MainQueue& mainQueue_;
  asio::any_io_executor runExecutor_;
  platform::Clock& clock_;
  platform::UserDefaults& defaults_;
  platform::NotificationCenter& center_;
  platform::SystemPowerEvents& powerEvents_;
  platform::UserActivity& activity_;
  UserIdleMonitor& idleMonitor_;
  HTMLExtractionBackfill htmlExtractionBackfill_;
  std::function<void(const std::vector<DatabaseMaintenanceActionResult>&)> runResultsForTesting_;

  // Main queue only, as is everything below.
  std::unique_ptr<platform::Timer> scheduler_;
  Policy policy_;
  bool started_ = false;
  bool runInFlight_ = false;
  std::optional<Trigger> queuedTrigger_;
  std::vector<platform::NotificationCenter::Observation> observers_;
};

}  // namespace quorvel
