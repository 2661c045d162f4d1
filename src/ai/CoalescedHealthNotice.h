// The actor core the health monitors share: a serial queue for their state, and one notice posted
// on the main queue at most once per coalescing interval however many changes arrive. A change
// made while a notice is pending rides on it: the notice announces whatever the state is when it
// is posted, and observers read that state through the monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/Coroutines.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
}  // namespace platform

class CoalescedHealthNotice {
 public:
  struct Options {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    // What the queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // owner names the monitor in the fatal error of a call made off its queue.
  CoalescedHealthNotice(std::string_view queueLabel, std::string_view noticeName, std::string_view owner,
                        std::chrono::milliseconds coalescing, const Options& options);
  // A notice still pending is posted all the same; only its clearing step is skipped.
  ~CoalescedHealthNotice();
  CoalescedHealthNotice(const CoalescedHealthNotice&) = delete;
  CoalescedHealthNotice& operator=(const CoalescedHealthNotice&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }
  platform::Clock& clock() const { return *clock_; }

  // On the queue: a notice after the coalescing interval, unless one is already pending.
  void schedule();
  // Ends the program when the caller is not on the queue.
  void assertOnQueue(std::string_view operation) const;

  // Trimmed of white space and line breaks; longer than limit user-perceived characters, its first
  // limit characters and "…". Blank text gives the empty text.
  static std::string sanitize(std::string_view text, std::int64_t limit);

 private:
  using Liveness = std::shared_ptr<CoalescedHealthNotice*>;

  void clearPending();
  static asio::awaitable<void> postAfterCoalescing(std::weak_ptr<CoalescedHealthNotice*> notice,
                                                   std::string name, std::chrono::milliseconds coalescing,
                                                   platform::Clock& clock, platform::MainQueue& mainQueue,
                                                   platform::NotificationCenter& center);

  const std::string noticeName_;
  const std::string owner_;
  const std::chrono::milliseconds coalescing_;
  platform::MainQueue* mainQueue_;
  platform::NotificationCenter* center_;
  platform::Clock* clock_;
  std::unique_ptr<platform::SerialQueue> queue_;
  // Touched only on queue_: the task that will post the next notice; pending_ while it has not
  // cleared itself.
  platform::TaskHandle task_;
  bool pending_ = false;
  Liveness liveness_;
};

}  // namespace quorvel
