// The last health event of the local AI helper, reported by the helper's supervisor, the pipeline
// and the mixed-mode rebuild guard, and announced with quorvelLocalAIHealthChanged on the main
// queue, at most once per 100 ms however many reports arrive. An actor: its state lives on its own
// serial queue, and callers await its operations from any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/LocalAIHealth.h"
#include "platform/Coroutines.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
}  // namespace platform

class LocalAIHealthMonitor {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.localai.health";
  static constexpr std::int64_t kMessageCharacterLimit = 220;
  static constexpr std::int64_t kDetailsCharacterLimit = 600;
  // Reports within this time after the first one share its notice.
  static constexpr std::chrono::milliseconds kNoticeCoalescing{100};

  struct Snapshot {
    std::optional<LocalAIHealthEvent> lastEvent;

    bool operator==(const Snapshot&) const = default;
  };

  struct Options {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // The program's monitor, made on first use and never released.
  static LocalAIHealthMonitor& shared();

  explicit LocalAIHealthMonitor(Options options);
  // A notice still pending is posted all the same; only its clearing step is skipped.
  ~LocalAIHealthMonitor();
  LocalAIHealthMonitor(const LocalAIHealthMonitor&) = delete;
  LocalAIHealthMonitor& operator=(const LocalAIHealthMonitor&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }

  // From any executor; never throws. Replaces the last event with this one, dated now, its texts
  // sanitised, and schedules a notice unless one is already pending (which then announces it).
  asio::awaitable<void> report(LocalAIHealthKind kind, std::string message,
                               std::optional<std::string> details = std::nullopt);
  // From any executor.
  asio::awaitable<Snapshot> snapshot();

  // Trimmed of white space and line breaks; longer than limit user-perceived characters, its first
  // limit characters and "…". Blank text gives the empty text.
  static std::string sanitize(std::string_view text, std::int64_t limit);

 private:
  using Liveness = std::shared_ptr<LocalAIHealthMonitor*>;

  void record(LocalAIHealthKind kind, std::string_view message, const std::optional<std::string>& details);
  void scheduleNotifyChanged();
  void clearNotifyTask();
  static asio::awaitable<void> postAfterCoalescing(std::weak_ptr<LocalAIHealthMonitor*> monitor,
                                                   platform::Clock& clock, platform::MainQueue& mainQueue,
                                                   platform::NotificationCenter& center);
  void assertOnQueue(std::string_view operation) const;

  platform::MainQueue* mainQueue_;
  platform::NotificationCenter* center_;
  platform::Clock* clock_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Actor state: touched only on queue_.
  std::optional<LocalAIHealthEvent> lastEvent_;
  // The task that will post the next notice; notifyPending_ while it has not cleared itself.
  platform::TaskHandle notifyTask_;
  bool notifyPending_ = false;

  Liveness liveness_;
};

}  // namespace quorvel
