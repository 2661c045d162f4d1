// The last health event of the local AI helper, reported by the helper's supervisor, the pipeline
// and the mixed-mode rebuild guard, and announced with quorvelLocalAIHealthChanged on the main
// queue, at most once per 100 ms however many reports arrive. An actor: its state lives on its own
// serial queue, and callers await its operations from any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ai/CoalescedHealthNotice.h"
#include "ai/LocalAIHealth.h"

namespace quorvel {

namespace platform {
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

  using Options = CoalescedHealthNotice::Options;

  // The program's monitor, made on first use and never released.
  static LocalAIHealthMonitor& shared();

  explicit LocalAIHealthMonitor(const Options& options);
  LocalAIHealthMonitor(const LocalAIHealthMonitor&) = delete;
  LocalAIHealthMonitor& operator=(const LocalAIHealthMonitor&) = delete;

  platform::SerialQueue& queue() const { return notice_.queue(); }

  // From any executor; never throws. Replaces the last event with this one, dated now, its texts
  // sanitised, and schedules a notice unless one is already pending (which then announces it).
  asio::awaitable<void> report(LocalAIHealthKind kind, std::string message,
                               std::optional<std::string> details = std::nullopt);
  // From any executor.
  asio::awaitable<Snapshot> snapshot();

  // Trimmed of white space and line breaks; longer than limit user-perceived characters, its first
  // limit characters and "…". Blank text gives the empty text.
  static std::string sanitize(std::string_view text, std::int64_t limit) {
    return CoalescedHealthNotice::sanitize(text, limit);
  }

 private:
  void record(LocalAIHealthKind kind, std::string_view message, const std::optional<std::string>& details);

  CoalescedHealthNotice notice_;
  // Actor state: touched only on the notice's queue.
  std::optional<LocalAIHealthEvent> lastEvent_;
};

}  // namespace quorvel
