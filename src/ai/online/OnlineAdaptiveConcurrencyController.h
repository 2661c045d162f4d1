// How many online model requests the processing pipeline may have in flight, and whether a new one
// may start at all. One adaptive limit starts at 64, grows slowly while requests succeed and halves
// under rate limits, server errors, transport errors and bursts of timeouts, between a floor of 2
// (1 when the user maximum is 1) and the user maximum ("onlineConcurrency", at most 2000). On top
// of it: a cooldown after a rate limit, and a credit block after the account ran out of credits,
// left again by letting one probe request through at a time. The controller counts nothing in
// flight: the scheduler compares its own count with currentLimit() and takes a claim per task.
// An actor: its state lives on its own serial queue; every operation takes the time from its
// caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/online/OnlineRequestContext.h"

namespace quorvel {

class OpenRouterHealthMonitor;
class UIAutomationEventLog;

namespace platform {
class MainQueue;
class NotificationCenter;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class OnlineAdaptiveConcurrencyController {
 public:
  using Date = std::chrono::system_clock::time_point;
  using AdmissionClaim = OnlineAdaptiveAdmissionClaim;

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.online.adaptive-concurrency";
  static constexpr std::string_view onlineConcurrencyDefaultsKey = "onlineConcurrency";
  static constexpr std::int64_t defaultMaximum = 128;
  static constexpr std::int64_t hardMaximum = 2000;
  static constexpr std::int64_t startConcurrency = 64;
  static constexpr std::int64_t admissionFloor = 2;
  static constexpr double maxBackoffSeconds = 60;
  static constexpr double creditBlockSeconds = 60;
  static constexpr std::size_t timeoutPressureThreshold = 5;
  static constexpr double timeoutPressureWindowSeconds = 60;

  struct Snapshot {
    std::int64_t current = 0;
    std::int64_t userMaximum = 0;
    double cooldownRemaining = 0;
    std::optional<double> smoothedLatency;
    double creditBlockRemaining = 0;
    bool creditProbeInFlight = false;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  struct Options {
    platform::UserDefaults* defaults = nullptr;                  // the standard store when null
    OpenRouterHealthMonitor* healthMonitor = nullptr;            // the shared monitor when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    UIAutomationEventLog* automationLog = nullptr;               // the shared log when null
    // The stored key, trimmed; OpenRouterAPIKeyStore::loadTrimmed() when empty.
    std::function<std::optional<std::string>()> loadAPIKey;
    // The rate-limit jitter factor, uniform over [0.8, 1.2]; the system generator when empty.
    std::function<double()> jitter;
    // What the queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // The program's controller, made on first use and never released.
  static OnlineAdaptiveConcurrencyController& shared();

  explicit OnlineAdaptiveConcurrencyController(Options options);
  ~OnlineAdaptiveConcurrencyController();
  OnlineAdaptiveConcurrencyController(const OnlineAdaptiveConcurrencyController&) = delete;
  OnlineAdaptiveConcurrencyController& operator=(const OnlineAdaptiveConcurrencyController&) = delete;

  // From any executor; none throws.
  asio::awaitable<Snapshot> snapshot(Date now);
  // 0 while blocked (no key, a rejected key, a cooldown, a credit block or a probe out), 1 while a
  // credit probe may go out, otherwise the limit.
  asio::awaitable<std::int64_t> currentLimit(Date now);
  // Never refused because of the limit: bounding the number in flight is the caller's part.
  asio::awaitable<std::optional<AdmissionClaim>> claimAdmissionSlot(Date now);
  asio::awaitable<void> releaseAdmissionClaim(AdmissionClaim claim, Date now);
  asio::awaitable<double> cooldownRemaining(Date now);
  // Both return once a change notice, when there is one, was posted on the main queue.
  asio::awaitable<void> reportSuccess(double latency, Date now, std::optional<AdmissionClaim> admissionClaim);
  asio::awaitable<void> reportFailure(std::exception_ptr error, std::optional<double> latency, Date now,
                                      std::optional<AdmissionClaim> admissionClaim);

  // The user maximum a stored value gives: below 1 the default, otherwise at most hardMaximum.
  static std::int64_t resolvedMaximum(std::int64_t stored);

 private:
  struct FailureSignal {
    enum class Case { rateLimited, credits, server, timeout, transport };
    Case signal;
    std::optional<double> retryAfter;
  };

  static std::optional<FailureSignal> classify(const std::exception_ptr& error);
  asio::awaitable<bool> isCredentialBlocked(bool* noCreditsIssue);
  asio::awaitable<void> notifyChanged();

  // On the queue only.
  std::int64_t userMaximum() const;
  void clampCurrent(std::int64_t maximum);
  double cleanupAndCooldownRemaining(Date now);
  bool consumeCreditProbe(const std::optional<AdmissionClaim>& claim);
  void recordLatency(double latency);
  void halve(std::int64_t floor);
  void recordAdaptiveEvent(std::string_view outcome, Date now) const;

  platform::UserDefaults* defaults_;
  OpenRouterHealthMonitor* health_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  UIAutomationEventLog* automationLog_;
  std::function<std::optional<std::string>()> loadAPIKey_;
  std::function<double()> jitter_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Actor state: touched only on queue_.
  std::int64_t current_ = startConcurrency;
  std::int64_t successesSinceIncrease_ = 0;
  std::optional<double> smoothedLatency_;
  std::int64_t consecutive429s_ = 0;
  std::optional<Date> cooldownUntil_;
  std::optional<Date> creditBlockedUntil_;
  std::optional<std::uint64_t> creditProbeToken_;
  std::uint64_t nextCreditProbeToken_ = 1;
  std::vector<Date> timeoutFailureDates_;
};

}  // namespace quorvel
