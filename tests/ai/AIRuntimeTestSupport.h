// The AI runtime's test world: the main queue, actors, detached tasks and timers all on one manual
// executor that the test thread drives, a manual clock, settings on temporary files, a notice
// recorder and a logger that prints every category, helper lines included.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/AISubprocess.h"
#include "ai/CoalescedHealthNotice.h"
#include "ai/LocalAIHealthMonitor.h"
#include "ai/LocalAIStartupGate.h"
#include "ai/RuntimeGovernor.h"

#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/PrintedLines.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

// The logger's settings: every level, helper lines shown or not.
inline platform::UserDefaults& loggingSettings(platform::UserDefaults& settings, bool showHelperLogs) {
  settings.setString(LogManager::kLogLevelKey, "Full");
  settings.setBool(LogManager::kShowHelperLogsKey, showHelperLogs);
  return settings;
}

class AIRuntimeWorld {
 public:
  struct Notice {
    std::string name;
    bool onMainQueue = false;
  };

  explicit AIRuntimeWorld(bool showHelperLogs = true)
      : logSettings(dir / "log.json"), logger(loggingSettings(logSettings, showHelperLogs)) {}

  ~AIRuntimeWorld() { manual.runUntilIdle(); }

  // The current Set "work" in this mode.
  void setAIMode(AIOperationalMode mode) {
    defaults.setString(AIOperationalModeSettings::kCurrentSetIdKey, "work");
    defaults.setString(AIOperationalModeSettings::userDefaultsKey("work"), rawValue(mode));
  }

  // Runs fn as a main-queue job, then whatever it started, short of timers.
  template <class F>
  void onMain(F&& fn) {
    main.queue().sync(std::forward<F>(fn));
    manual.runUntilIdle();
  }

  // Awaits the operation from a coroutine on the main queue and runs the queues until it ends;
  // its exception is rethrown.
  template <class T>
  T run(asio::awaitable<T> operation) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool finished = false;
    auto body = [&]() -> asio::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(operation);
          value.emplace(true);
        } else {
          value.emplace(co_await std::move(operation));
        }
      } catch (...) {
        error = std::current_exception();
      }
      finished = true;
    };
    platform::coSpawn(main.executor(), body);
    manual.runUntilIdle();
    if (!finished) throw std::logic_error("the operation did not finish");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  // What a health monitor of this world (local AI or OpenRouter) is made with.
  CoalescedHealthNotice::Options healthMonitorOptions() {
    CoalescedHealthNotice::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    return options;
  }

  int noticeCount(std::string_view name) const {
    int count = 0;
    for (const Notice& notice : notices) count += notice.name == name ? 1 : 0;
    return count;
  }

  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::UserDefaults logSettings;
  LogManager logger;
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  std::vector<Notice> notices;
  platform::NotificationCenter::Observation everyNotice =
      center.addObserver("", [this](const platform::Notification& notification) {
        notices.push_back({notification.name, main.isCurrent()});
      });
};

// The dormant local AI supervisor over its real collaborators (the runtime governor, the health
// monitor and the start-up gate), all on a world's queues, clock, settings and logger, with the
// machine's memory read from `memoryBytes`. A base beside the world, constructed after it.
class LocalSupervisor {
 public:
  explicit LocalSupervisor(AIRuntimeWorld& world) : world_(world) {
    LocalAIHealthMonitor::Options monitorOptions;
    monitorOptions.mainQueue = &world.main;
    monitorOptions.notificationCenter = &world.center;
    monitorOptions.clock = &world.clock;
    monitorOptions.queueExecutor = world.manual.executor();
    monitor = std::make_unique<LocalAIHealthMonitor>(monitorOptions);

    RuntimeGovernor::Options governorOptions;
    governorOptions.mainQueue = &world.main;
    governorOptions.notificationCenter = &world.center;
    governorOptions.defaults = &world.defaults;
    governorOptions.clock = &world.clock;
    governorOptions.logger = &world.logger;
    governorOptions.detachedExecutor = world.manual.executor();
    governorOptions.kick = [this] { ++kicks; };
    // The governor stops the helper through the supervisor under test, as in the program.
    governorOptions.kill = [this](AISubprocess::KillReason reason) -> asio::awaitable<void> {
      co_await subprocess->performKill(reason, true, std::nullopt);
    };
    world.main.queue().sync(
        [&] { governor = std::make_unique<RuntimeGovernor>(std::move(governorOptions)); });

    subprocess = makeSubprocess(world.main);
  }

  ~LocalSupervisor() {
    world_.clock.advance(std::chrono::seconds(1));
    subprocess.reset();
    world_.main.queue().sync([&] { governor.reset(); });
    monitor.reset();
  }

  LocalSupervisor(const LocalSupervisor&) = delete;
  LocalSupervisor& operator=(const LocalSupervisor&) = delete;

  // A supervisor that reads the governor's limits through the given main queue.
  std::unique_ptr<AISubprocess> makeSubprocess(platform::MainQueue& limitsQueue) {
    AISubprocess::Options options;
    options.startupGate = &gate;
    options.mainQueue = &limitsQueue;
    options.governor = governor.get();
    options.healthMonitor = monitor.get();
    options.defaults = &world_.defaults;
    options.clock = &world_.clock;
    options.logger = &world_.logger;
    options.physicalMemoryBytes = [this] { return memoryBytes; };
    options.queueExecutor = world_.manual.executor();
    return std::make_unique<AISubprocess>(std::move(options));
  }

  static constexpr std::uint64_t kSixteenGiB = 17'179'869'184ULL;

  LocalAIStartupGateStore gate;
  std::uint64_t memoryBytes = kSixteenGiB;
  int kicks = 0;
  std::unique_ptr<LocalAIHealthMonitor> monitor;
  std::unique_ptr<RuntimeGovernor> governor;
  std::unique_ptr<AISubprocess> subprocess;

 private:
  AIRuntimeWorld& world_;
};

class SupervisedSubprocessWorld : public AIRuntimeWorld, public LocalSupervisor {
 public:
  explicit SupervisedSubprocessWorld(bool showHelperLogs = true)
      : AIRuntimeWorld(showHelperLogs), LocalSupervisor(static_cast<AIRuntimeWorld&>(*this)) {}
};

}  // namespace quorvel::testing_support
