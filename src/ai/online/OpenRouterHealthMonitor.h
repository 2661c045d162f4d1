// How the OpenRouter service is behaving for this program: requests in flight, the last success,
// the current problem and since when a request waits for the network. The online client reports
// the start and end of every request; callers that find no API key report that; the status bar
// reads the snapshot when quorvelOpenRouterHealthChanged arrives on the main queue, at most one
// notice per 100 ms. An actor: its state lives on its own serial queue, and callers await its
// operations from any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ai/CoalescedHealthNotice.h"
#include "ai/online/OpenRouterHealthIssue.h"

namespace quorvel {

namespace platform {
class SerialQueue;
}  // namespace platform

class OpenRouterHealthMonitor {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.openrouter.health";
  static constexpr std::int64_t kMessageCharacterLimit = 220;
  static constexpr std::int64_t kDetailsCharacterLimit = 600;
  // Changes within this time after the first one share its notice.
  static constexpr std::chrono::milliseconds kNoticeCoalescing{100};
  static constexpr std::string_view kMissingAPIKeyMessage = "OpenRouter API key required";
  static constexpr std::string_view kMissingAPIKeyDetails =
      "Add your API key in Settings \u2192 AI \u2192 Global.";

  struct Snapshot {
    std::int64_t inFlightRequests = 0;
    std::optional<std::chrono::system_clock::time_point> lastSuccessAt;
    std::optional<OpenRouterHealthIssue> issue;
    std::optional<std::chrono::system_clock::time_point> waitingForConnectivitySince;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  using Options = CoalescedHealthNotice::Options;

  // The program's monitor, made on first use and never released.
  static OpenRouterHealthMonitor& shared();

  explicit OpenRouterHealthMonitor(const Options& options);
  OpenRouterHealthMonitor(const OpenRouterHealthMonitor&) = delete;
  OpenRouterHealthMonitor& operator=(const OpenRouterHealthMonitor&) = delete;

  platform::SerialQueue& queue() const { return notice_.queue(); }

  // All from any executor; none throws. A caller whose task is already cancelled turns asio's
  // throw_if_cancelled off before reporting its end, or the await itself ends at once.
  asio::awaitable<Snapshot> snapshot();
  asio::awaitable<void> beginRequest();
  // A success without an error. A cancellation only lowers the count; any other error becomes the
  // issue, replacing the one before whatever its kind.
  asio::awaitable<void> endRequest(std::exception_ptr error = nullptr);
  // The first report of a wait is kept until a success or until no request is in flight.
  asio::awaitable<void> reportWaitingForConnectivity();
  asio::awaitable<void> reportIssue(OpenRouterHealthIssueKind kind, std::string message,
                                    std::optional<std::string> details = std::nullopt);
  asio::awaitable<void> reportMissingAPIKey();
  // Only an issue of exactly this kind, payload included; otherwise nothing is posted.
  asio::awaitable<void> clearIssue(OpenRouterHealthIssueKind ifKind);
  // A key was just stored: one clears the missing- and invalid-key issues, none reports the key
  // missing.
  asio::awaitable<void> reflectStoredAPIKey(bool present);

  // Trimmed of white space and line breaks; longer than max user-perceived characters, its first
  // max characters and "…".
  static std::string sanitizeMessage(std::string_view text, std::int64_t max) {
    return CoalescedHealthNotice::sanitize(text, max);
  }

 private:
  void record(OpenRouterHealthIssueKind kind, std::string_view message,
              const std::optional<std::string>& details);

  CoalescedHealthNotice notice_;
  // Actor state: touched only on the notice's queue.
  std::int64_t inFlightRequests_ = 0;
  std::optional<std::chrono::system_clock::time_point> lastSuccessAt_;
  std::optional<OpenRouterHealthIssue> issue_;
  std::optional<std::chrono::system_clock::time_point> waitingForConnectivitySince_;
};

}  // namespace quorvel
