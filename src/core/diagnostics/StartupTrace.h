// An opt-in trace of start-up for developers. Components mark named events and spans; with
// QUORVEL_STARTUP_TRACE set (to anything but "0") each mark becomes a line on standard error and a
// signpost, and 30 seconds after the first mark one report lists the longest spans. Off, a mark
// costs one test of a flag computed once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Signpost.h"

namespace quorvel {
namespace platform {
class Clock;
class SerialQueue;
class Timer;
}  // namespace platform

class StartupTrace {
 public:
  static constexpr const char* kEnvironmentVariable = "QUORVEL_STARTUP_TRACE";
  static constexpr std::string_view kSignpostCategory = "startup";
  static constexpr std::string_view kFallbackSubsystem = "ch.halvenor.Quorvel";
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.startup-trace";
  static constexpr std::chrono::seconds kReportDelay{30};
  static constexpr std::size_t kReportEntryLimit = 12;

  class State;

  StartupTrace() = delete;

  // Read from the environment on first use.
  static bool enabled();

  // Callable from any thread; they only queue the mark and never wait for it to be written.
  static void event(std::string_view name, std::optional<std::string_view> detail = std::nullopt);
  static void begin(std::string_view name, std::optional<std::string_view> detail = std::nullopt);
  static void end(std::string_view name, std::optional<std::string_view> detail = std::nullopt);

  // The process's state: nothing before the first mark, and always nothing with tracing off.
  static std::shared_ptr<State> existingState();
};

// The trace's bookkeeping, touched only on its own serial queue. Times are taken when the queue
// processes a mark, not when the caller made it.
class StartupTrace::State : public std::enable_shared_from_this<StartupTrace::State> {
 public:
  struct Span {
    std::chrono::steady_clock::time_point startedAtUptime;
    platform::SignpostId signpostId;
  };

  // Receives each finished line, line feed included.
  using LineWriter = std::function<void(std::string_view)>;

  // Reads the trace's start time from the clock now. The report timer runs on the queue.
  static std::shared_ptr<State> create(platform::Clock& clock, std::unique_ptr<platform::SerialQueue> queue,
                                       platform::SignpostLog log, LineWriter writer = writeToStandardError);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Queue a mark; each returns at once.
  void postEvent(std::string_view name, std::optional<std::string_view> detail);
  void postBegin(std::string_view name, std::optional<std::string_view> detail);
  void postEnd(std::string_view name, std::optional<std::string_view> detail);

  platform::SerialQueue& queue() { return *queue_; }

  // Copies read on the queue (sync from elsewhere).
  std::map<std::string, std::int64_t> durationsMs();
  std::vector<std::string> openSpanNames();
  bool isReportScheduled();

  // The line as it goes to standard error, without the trailing line feed.
  static std::string traceLine(std::int64_t elapsedMs, std::string_view name,
                               std::optional<std::string_view> detail);
  // The report's detail from the measured durations: the 12 longest, equal durations by name.
  static std::string reportDetail(const std::map<std::string, std::int64_t>& durationsMs);

  static void writeToStandardError(std::string_view line);

 private:
  State(platform::Clock& clock, std::unique_ptr<platform::SerialQueue> queue, platform::SignpostLog log,
        LineWriter writer);

  void recordEvent(std::string_view name, std::optional<std::string_view> detail);
  void begin(std::string_view name, std::optional<std::string_view> detail);
  void end(std::string_view name, std::optional<std::string_view> detail);
  void scheduleReportIfNeeded();
  void emitReport();
  std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) const;

  platform::Clock& clock_;
  std::unique_ptr<platform::SerialQueue> queue_;
  const std::chrono::steady_clock::time_point t0Uptime_;
  std::map<std::string, Span, std::less<>> spans_;
  std::map<std::string, std::int64_t> durationsMs_;
  // Set once and never cleared: at most one report per state.
  std::unique_ptr<platform::Timer> reportTask_;
  platform::SignpostLog log_;
  LineWriter writer_;
};

}  // namespace quorvel
