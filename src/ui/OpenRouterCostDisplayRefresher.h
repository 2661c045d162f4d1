// Keeps a view's online-model spending figures current: a main-queue loop that wakes at a fixed
// interval, reads two figures through a function the view supplies and hands them back only when
// they differ from the last hand-over. It knows nothing of where the figures come from or how they
// are shown. The AI settings pane owns one for its cost line. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/Coroutines.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

class OpenRouterCostDisplayRefresher {
 public:
  // The pause before each pass of every refresher the program creates: 5 seconds.
  static constexpr std::uint64_t kDefaultIntervalNanoseconds = 5'000'000'000;

  // Passed through unchanged; their unit is the supplying view's.
  struct Values {
    double monthlyCost = 0;  // month to date
    double lastCost = 0;     // the most recent request
    bool operator==(const Values&) const = default;
  };

  using ReadValues = std::function<Values()>;
  using ShouldSkip = std::function<bool()>;
  using ApplyValues = std::function<void(const Values&)>;
  // Waits the given nanoseconds; throws to end the loop, in particular when the loop is cancelled.
  using Sleep = std::function<asio::awaitable<void>(std::uint64_t nanoseconds)>;

  struct Options {
    platform::Clock* clock = nullptr;          // the system clock when null
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
    // The clock's cancellable sleep on the main queue when empty.
    Sleep sleep;
  };

  // Starts nothing. shouldSkip may be empty (never skip). The three functions are called on the
  // main queue.
  OpenRouterCostDisplayRefresher(std::uint64_t intervalNanoseconds, ReadValues readValues,
                                 ShouldSkip shouldSkip, ApplyValues applyValues, Options options);
  // Leaves a running loop to find the refresher gone at its next wake-up, when it ends.
  ~OpenRouterCostDisplayRefresher();
  OpenRouterCostDisplayRefresher(const OpenRouterCostDisplayRefresher&) = delete;
  OpenRouterCostDisplayRefresher& operator=(const OpenRouterCostDisplayRefresher&) = delete;

  // Starts the loop unless one is running; its first pass comes one interval later.
  void start();
  // Ends the loop: no pass runs after this returns. The remembered figures stay.
  void stop();
  // One pass: nothing while shouldSkip says so; otherwise reads the figures and applies them when
  // they differ from the last applied ones (or none were applied yet).
  void refreshOnce();

  bool isRunning() const { return task_.has_value(); }
  const std::optional<Values>& lastAppliedValues() const { return lastAppliedValues_; }

 private:
  // Shared with the loop, which holds the refresher only through it.
  using Liveness = std::shared_ptr<OpenRouterCostDisplayRefresher*>;
  // Set by stop() on the main queue, so a wake-up already queued behind it runs no pass.
  struct LoopState {
    bool cancelled = false;
  };
  struct Task {
    platform::TaskHandle handle;
    std::shared_ptr<LoopState> state;
  };

  void assertOnMainQueue(std::string_view operation) const;

  static asio::awaitable<void> runLoop(std::weak_ptr<OpenRouterCostDisplayRefresher*> refresher,
                                       std::shared_ptr<LoopState> state, Sleep sleep,
                                       std::uint64_t intervalNanoseconds);

  std::uint64_t intervalNanoseconds_;
  ReadValues readValues_;
  ShouldSkip shouldSkip_;
  ApplyValues applyValues_;
  platform::Clock* clock_;
  platform::MainQueue* mainQueue_;
  Sleep sleep_;
  std::optional<Task> task_;
  std::optional<Values> lastAppliedValues_;
  Liveness liveness_;
};

}  // namespace quorvel
