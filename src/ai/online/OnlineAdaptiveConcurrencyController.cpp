/*
 * Adapts how many online requests may run at once: successes raise the limit, overload halves it,
 * a rate limit adds a cooldown, and a credit failure stops admission until a single probe
 * succeeds. Callers read currentLimit, take a claim from claimAdmissionSlot and hand it back
 * through reportSuccess, reportFailure or releaseAdmissionClaim. The adaptive state is touched
 * only in blocks on one serial queue, so each block sees it whole, though it may change between
 * two blocks of one operation. Credentials are checked before entering that queue, and change
 * notices go out on the main queue after leaving it.
 */
#include "ai/online/OnlineAdaptiveConcurrencyController.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UrlError.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using Seconds = std::chrono::duration<double>;

// An absent or past date gives 0, so callers can test the result with > 0 alone.
double secondsUntil(const std::optional<OnlineAdaptiveConcurrencyController::Date>& until,
                    OnlineAdaptiveConcurrencyController::Date now) {
  if (!until) return 0;
  return std::max(0.0, std::chrono::duration_cast<Seconds>(*until - now).count());
}

// Negative seconds are allowed; the timeout window uses them to reach back in time.
OnlineAdaptiveConcurrencyController::Date after(OnlineAdaptiveConcurrencyController::Date now,
                                                double seconds) {
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(seconds));
}

// to_chars writes the shortest text that reads back as the same double, whatever the locale; 64
// bytes hold any double.
std::string decimal(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

double systemJitter() {
  // One generator per thread, so drawing a factor needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Closed on both ends: the upper bound is the next double after 1.2.
  std::uniform_real_distribution<double> factor(0.8, std::nextafter(1.2, 2.0));
  return factor(generator);
}

}  // namespace

// Never deleted, so queue blocks that hold a plain this pointer stay valid up to process exit.
OnlineAdaptiveConcurrencyController& OnlineAdaptiveConcurrencyController::shared() {
  static OnlineAdaptiveConcurrencyController* controller = new OnlineAdaptiveConcurrencyController(Options{});
  return *controller;
}

// An empty option falls back to the shared service. Passed services are kept as plain pointers and
// not owned, so they have to outlive the controller.
OnlineAdaptiveConcurrencyController::OnlineAdaptiveConcurrencyController(Options options)
    : defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      health_(options.healthMonitor != nullptr ? options.healthMonitor : &OpenRouterHealthMonitor::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      automationLog_(options.automationLog != nullptr ? options.automationLog
                                                      : &UIAutomationEventLog::shared()),
      loadAPIKey_(options.loadAPIKey ? std::move(options.loadAPIKey)
                                     : std::function<std::optional<std::string>()>(
                                           [] { return OpenRouterAPIKeyStore::loadTrimmed(); })),
      jitter_(options.jitter ? std::move(options.jitter) : std::function<double()>(systemJitter)),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())) {}

// Defaulted here, where SerialQueue is a complete type, as destroying the unique_ptr requires.
// Blocks on the queue capture this, so no operation may still be running.
OnlineAdaptiveConcurrencyController::~OnlineAdaptiveConcurrencyController() = default;

// A stored 0 or negative number means the default, not a stop.
std::int64_t OnlineAdaptiveConcurrencyController::resolvedMaximum(std::int64_t stored) {
  if (stored < 1) return defaultMaximum;
  return std::min(stored, hardMaximum);
}

// Read from the defaults on each call, so a changed setting takes effect with the next operation,
// without a restart.
std::int64_t OnlineAdaptiveConcurrencyController::userMaximum() const {
  return resolvedMaximum(defaults_->integer(onlineConcurrencyDefaultsKey));
}

// Gives current_ its start value on first use and keeps it between the floor and the maximum. The
// maximum wins over the floor: with a maximum of 3 and a floor above 3, the result is 3.
void OnlineAdaptiveConcurrencyController::clampCurrent(std::int64_t maximum) {
  if (current_ <= 0) {
    current_ = std::min(maximum, startConcurrency);
  } else if (current_ > maximum) {
    current_ = maximum;
  }
  current_ = std::max(current_, std::min(admissionFloor, maximum));
}

// Also forgets a cooldown that has run out, so it writes state and has to run on the queue.
double OnlineAdaptiveConcurrencyController::cleanupAndCooldownRemaining(Date now) {
  if (cooldownUntil_ && now >= *cooldownUntil_) cooldownUntil_.reset();
  return secondsUntil(cooldownUntil_, now);
}

// True only when the claim carries the token of the probe now in flight. A late report from an
// older probe, or from a request admitted before the block, therefore neither frees nor settles
// the current one.
bool OnlineAdaptiveConcurrencyController::consumeCreditProbe(const std::optional<AdmissionClaim>& claim) {
  if (!claim || !claim->creditProbeToken || !creditProbeToken_ ||
      *claim->creditProbeToken != *creditProbeToken_) {
    return false;
  }
  creditProbeToken_.reset();
  return true;
}

void OnlineAdaptiveConcurrencyController::recordLatency(double latency) {
  if (!std::isfinite(latency) || latency <= 0) return;
  // The newest sample weighs a fifth: after 1.0, a sample of 2.0 gives 0.2 * 2.0 + 0.8 * 1.0 =
  // 1.2. The first sample is taken as it is.
  smoothedLatency_ = smoothedLatency_ ? 0.2 * latency + 0.8 * *smoothedLatency_ : latency;
}

void OnlineAdaptiveConcurrencyController::halve(std::int64_t floor) {
  // Integer division rounds down, so 25 becomes 12; at the floor the value stays put.
  current_ = std::max(floor, current_ / 2);
}

void OnlineAdaptiveConcurrencyController::recordAdaptiveEvent(std::string_view outcome, Date now) const {
  UIAutomationEvent::Data data{
      {"outcome", std::string(outcome)},
      {"current", std::to_string(current_)},
      {"at", decimal(std::chrono::duration_cast<Seconds>(now.time_since_epoch()).count())},
      {"cooldownRemaining", decimal(secondsUntil(cooldownUntil_, now))},
      {"creditBlockRemaining", decimal(secondsUntil(creditBlockedUntil_, now))},
      {"creditProbeInFlight", creditProbeToken_ ? "true" : "false"},
  };
  // Left out until a first valid latency has been recorded.
  if (smoothedLatency_) data.emplace("smoothedLatency", decimal(*smoothedLatency_));
  automationLog_->record(UIAutomationEvent::Kind::onlineAdaptive, data);
}

// Sorts an error into the kinds that say something about load or credit. Rethrowing is how the
// type behind an exception_ptr is found; other errors, such as status 400, give nullopt and leave
// the limit alone.
std::optional<OnlineAdaptiveConcurrencyController::FailureSignal>
OnlineAdaptiveConcurrencyController::classify(const std::exception_ptr& error) {
  using Case = FailureSignal::Case;
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const OpenRouterClient::OpenRouterError& failure) {
    if (failure.status == 429) return FailureSignal{Case::rateLimited, failure.retryAfter};
    if (failure.status == 402) return FailureSignal{Case::credits, std::nullopt};
    if (failure.status >= 500 && failure.status <= 599) return FailureSignal{Case::server, std::nullopt};
    return std::nullopt;
  } catch (const platform::UrlError& failure) {
    using Code = platform::UrlError::Code;
    switch (failure.code()) {
      case Code::timedOut:
        return FailureSignal{Case::timeout, std::nullopt};
      case Code::cannotFindHost:
      case Code::cannotConnectToHost:
      case Code::networkConnectionLost:
      case Code::notConnectedToInternet:
        return FailureSignal{Case::transport, std::nullopt};
      default:
        return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
}

// True without a key, or when the health monitor reports the key as missing or invalid.
// noCreditsIssue is written only when the monitor has an issue, so the caller has to set it to
// false beforehand.
asio::awaitable<bool> OnlineAdaptiveConcurrencyController::isCredentialBlocked(bool* noCreditsIssue) {
  if (!loadAPIKey_()) co_return true;
  const OpenRouterHealthMonitor::Snapshot health = co_await health_->snapshot();
  if (!health.issue) co_return false;
  const auto kind = health.issue->kind.kind;
  using Case = OpenRouterHealthIssueKind::Case;
  if (noCreditsIssue != nullptr) *noCreditsIssue = kind == Case::noCredits;
  co_return kind == Case::missingApiKey || kind == Case::invalidApiKey;
}

asio::awaitable<void> OnlineAdaptiveConcurrencyController::notifyChanged() {
  // Captures the center itself rather than this, so the posted block does not depend on the
  // controller.
  auto post = [center = center_] { center->post(quorvelOnlineConcurrencyChanged); };
  co_await platform::runOn(mainQueue_->executor(), std::move(post));
}

asio::awaitable<OnlineAdaptiveConcurrencyController::Snapshot> OnlineAdaptiveConcurrencyController::snapshot(
    Date now) {
  auto onQueue = [this, now] {
    const std::int64_t maximum = userMaximum();
    const double remaining = cleanupAndCooldownRemaining(now);
    // Even a snapshot adjusts the stored state: a lowered maximum is applied here, so the reported
    // limit never exceeds the reported maximum.
    clampCurrent(maximum);
    return Snapshot{current_,
                    maximum,
                    remaining,
                    smoothedLatency_,
                    secondsUntil(creditBlockedUntil_, now),
                    creditProbeToken_.has_value()};
  };
  co_return co_await platform::runOn(*queue_, std::move(onQueue));
}

// The answers go from strictest to loosest: 0 without usable credentials, 0 during a cooldown, 0
// or 1 under a credit block, and otherwise the adaptive count.
asio::awaitable<std::int64_t> OnlineAdaptiveConcurrencyController::currentLimit(Date now) {
  bool noCredits = false;
  if (co_await isCredentialBlocked(&noCredits)) co_return 0;
  auto onQueue = [this, now, noCredits]() -> std::int64_t {
    const std::int64_t maximum = userMaximum();
    const double remaining = cleanupAndCooldownRemaining(now);
    clampCurrent(maximum);
    if (remaining > 0) return 0;
    if (creditBlockedUntil_) {
      if (now < *creditBlockedUntil_) return 0;
      // A block that has run out is not cleared by time alone. It lets one probe through, and the
      // limit stays at 0 while that probe is in flight.
      return creditProbeToken_ ? 0 : 1;
    }
    // Reached only with no block set, so a standing issue in the monitor cannot renew an expired
    // block before its probe has been tried.
    if (noCredits) {
      creditBlockedUntil_ = after(now, creditBlockSeconds);
      creditProbeToken_.reset();
      recordAdaptiveEvent("creditBlock", now);
      return 0;
    }
    return current_;
  };
  co_return co_await platform::runOn(*queue_, std::move(onQueue));
}

// Gives an empty claim in normal running, a claim with a token for the one probe after a credit
// block, and nullopt when nothing may start. It does not compare running requests with current_.
asio::awaitable<std::optional<OnlineAdaptiveConcurrencyController::AdmissionClaim>>
OnlineAdaptiveConcurrencyController::claimAdmissionSlot(Date now) {
  if (co_await isCredentialBlocked(nullptr)) co_return std::nullopt;
  auto onQueue = [this, now]() -> std::optional<AdmissionClaim> {
    if (cleanupAndCooldownRemaining(now) > 0) return std::nullopt;
    if (!creditBlockedUntil_) return AdmissionClaim{};
    // Test and token assignment share one queue block, so two callers arriving together cannot
    // both become the probe.
    if (now >= *creditBlockedUntil_ && !creditProbeToken_) {
      const std::uint64_t token = nextCreditProbeToken_;
      // Wraps from the largest value to 1, so the wrap never hands out 0.
      nextCreditProbeToken_ = token == std::numeric_limits<std::uint64_t>::max() ? 1 : token + 1;
      creditProbeToken_ = token;
      recordAdaptiveEvent("creditProbe", now);
      return AdmissionClaim{token};
    }
    return std::nullopt;
  };
  co_return co_await platform::runOn(*queue_, std::move(onQueue));
}

// For a claim whose request ends without a report. A probe token left unreturned keeps the limit
// at 0 until a new credit failure discards it.
asio::awaitable<void> OnlineAdaptiveConcurrencyController::releaseAdmissionClaim(AdmissionClaim claim,
                                                                                 Date now) {
  auto onQueue = [this, claim, now] {
    if (consumeCreditProbe(claim)) recordAdaptiveEvent("creditProbeReleased", now);
  };
  co_await platform::runOn(*queue_, std::move(onQueue));
}

asio::awaitable<double> OnlineAdaptiveConcurrencyController::cooldownRemaining(Date now) {
  co_return co_await platform::runOn(*queue_, [this, now] { return cleanupAndCooldownRemaining(now); });
}

// Works in two queue blocks because the health monitor is awaited between them. The first records
// the latency and settles a probe; the second counts the success towards an increase.
asio::awaitable<void> OnlineAdaptiveConcurrencyController::reportSuccess(
    double latency, Date now, std::optional<AdmissionClaim> admissionClaim) {
  auto first = [this, latency, now, admissionClaim] {
    clampCurrent(userMaximum());
    cleanupAndCooldownRemaining(now);
    recordLatency(latency);
    const bool recovered = consumeCreditProbe(admissionClaim);
    // Only the probe's own success lifts the block; a success of a request admitted earlier leaves
    // it standing.
    if (recovered) creditBlockedUntil_.reset();
    return recovered;
  };
  if (co_await platform::runOn(*queue_, std::move(first))) {
    // If the monitor kept this issue, the next currentLimit would find no block set and open a new
    // one.
    co_await health_->clearIssue(OpenRouterHealthIssueKind::noCredits());
    co_await platform::runOn(*queue_, [this, now] { recordAdaptiveEvent("creditRecovered", now); });
  }
  auto count = [this, now] {
    // Read again: the settings or the state may have changed while the monitor was awaited.
    const std::int64_t maximum = userMaximum();
    clampCurrent(maximum);
    if (current_ >= maximum || cleanupAndCooldownRemaining(now) > 0) return false;
    // Successes at the maximum or during a cooldown are not counted, and any classified failure
    // restarts the count.
    if (++successesSinceIncrease_ < 10) return false;
    // Grows by 20 or by what is left: with a maximum of 50, 8 goes to 28, 48 and then 50, each
    // step after ten successes.
    current_ += std::min<std::int64_t>(maximum - current_, 20);
    successesSinceIncrease_ = 0;
    // Takes back one step of the backoff rather than all of it, so another rate limit soon after
    // still waits longer than a first one would.
    consecutive429s_ = std::max<std::int64_t>(0, consecutive429s_ - 1);
    recordAdaptiveEvent("increase", now);
    return true;
  };
  if (co_await platform::runOn(*queue_, std::move(count))) co_await notifyChanged();
}

asio::awaitable<void> OnlineAdaptiveConcurrencyController::reportFailure(
    std::exception_ptr error, std::optional<double> latency, Date now,
    std::optional<AdmissionClaim> admissionClaim) {
  // A cancelled request says nothing about the service, so it only frees its probe, as an
  // unclassified error does.
  const bool cancellation = isCancellationError(error);
  const std::optional<FailureSignal> signal = cancellation ? std::nullopt : classify(error);
  auto onQueue = [this, latency, now, admissionClaim, signal]() -> bool {
    if (!signal) {
      consumeCreditProbe(admissionClaim);
      return false;
    }
    const std::int64_t maximum = userMaximum();
    cleanupAndCooldownRemaining(now);
    // Clamped before the old value is noted, so the comparisons below see only what this failure
    // changed.
    clampCurrent(maximum);
    successesSinceIncrease_ = 0;
    if (latency) recordLatency(*latency);
    const std::int64_t floor = std::min(admissionFloor, maximum);
    const std::int64_t before = current_;
    using Case = FailureSignal::Case;
    switch (signal->signal) {
      case Case::rateLimited: {
        consumeCreditProbe(admissionClaim);
        // Stopping at 7 keeps the power at 2^6 = 64 or less.
        consecutive429s_ = std::min<std::int64_t>(consecutive429s_ + 1, 7);
        halve(floor);
        double delay = 0;
        if (signal->retryAfter && std::isfinite(*signal->retryAfter) && *signal->retryAfter > 0) {
          delay = *signal->retryAfter;
        } else {
          // The third rate limit in a row gives 2^2 = 4 seconds before the cap. The jitter is
          // applied after the cap, so the default factor can exceed it by up to a fifth. A usable
          // retryAfter is taken unchanged.
          delay = std::min(std::pow(2.0, static_cast<double>(consecutive429s_ - 1)), maxBackoffSeconds) *
                  jitter_();
        }
        cooldownUntil_ = after(now, delay);
        recordAdaptiveEvent("rateLimited", now);
        return current_ != before;
      }
      case Case::server:
        consumeCreditProbe(admissionClaim);
        halve(floor);
        recordAdaptiveEvent("serverPressure", now);
        return current_ != before;
      case Case::transport:
        consumeCreditProbe(admissionClaim);
        halve(floor);
        recordAdaptiveEvent("transportPressure", now);
        return current_ != before;
      case Case::timeout: {
        consumeCreditProbe(admissionClaim);
        // Drops timeouts older than the window, then counts this one. Below the threshold the
        // limit stays, though the count of successes has already restarted.
        const Date oldest = after(now, -timeoutPressureWindowSeconds);
        std::erase_if(timeoutFailureDates_, [oldest](Date at) { return at < oldest; });
        timeoutFailureDates_.push_back(now);
        if (timeoutFailureDates_.size() < timeoutPressureThreshold) {
          recordAdaptiveEvent("timeoutNeutral", now);
          return false;
        }
        halve(floor);
        // Emptied so that the next halving needs a fresh burst, not just one more timeout.
        timeoutFailureDates_.clear();
        recordAdaptiveEvent("timeoutBurstPressure", now);
        return current_ != before;
      }
      case Case::credits:
        creditBlockedUntil_ = after(now, creditBlockSeconds);
        // Discards any probe in flight, so its late success cannot lift the block just set.
        creditProbeToken_.reset();
        recordAdaptiveEvent("creditBlock", now);
        // Reported as a change even though current_ is untouched, because the block takes
        // currentLimit to 0.
        return true;
    }
    return false;
  };
  if (co_await platform::runOn(*queue_, std::move(onQueue))) co_await notifyChanged();
}

}  // namespace quorvel
