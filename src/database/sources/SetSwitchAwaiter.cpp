#include "database/sources/SetSwitchAwaiter.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text/TextUtils.h"
#include "database/sources/SetNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

const nlohmann::json* objectOrNull(const nlohmann::json* userInfo) {
  return userInfo != nullptr && userInfo->is_object() ? userInfo : nullptr;
}

const nlohmann::json* member(const nlohmann::json* userInfo, std::string_view key) {
  const nlohmann::json* object = objectOrNull(userInfo);
  if (object == nullptr) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// Decimal digits with an optional leading "+", after trimming; nothing on any other character or
// on overflow.
std::optional<std::uint64_t> decimalUInt64(std::string_view text) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint64_t requestIdValue(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t signedValue = value.get<std::int64_t>();
    return signedValue < 0 ? 0 : static_cast<std::uint64_t>(signedValue);
  }
  if (value.is_number_float()) {
    // A fraction, a negative number or one past 64 bits names no request.
    const double number = value.get<double>();
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (std::isfinite(number) && number >= 0 && number < kTwoTo64 && std::floor(number) == number) {
      return static_cast<std::uint64_t>(number);
    }
    return 0;
  }
  if (value.is_string()) return decimalUInt64(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

}  // namespace

// ---- SetSwitchNotificationPayload -------------------------------------------------------------

nlohmann::json SetSwitchNotificationPayload::userInfo(std::string_view setId, std::uint64_t switchRequestId) {
  nlohmann::json info = nlohmann::json::object();
  info[std::string(kSetIdKey)] = std::string(setId);
  info[std::string(kSwitchRequestIdKey)] = switchRequestId;
  return info;
}

std::string SetSwitchNotificationPayload::setId(const nlohmann::json* userInfo) {
  const nlohmann::json* value = member(userInfo, kSetIdKey);
  if (value == nullptr || !value->is_string()) return "";
  return trimWhitespaceAndNewlines(value->get_ref<const std::string&>());
}

std::uint64_t SetSwitchNotificationPayload::switchRequestId(const nlohmann::json* userInfo) {
  const nlohmann::json* value = member(userInfo, kSwitchRequestIdKey);
  return value == nullptr ? 0 : requestIdValue(*value);
}

std::string SetSwitchNotificationPayload::setId(const platform::Notification& notification) {
  return setId(notification.payloadAs<nlohmann::json>());
}

std::uint64_t SetSwitchNotificationPayload::switchRequestId(const platform::Notification& notification) {
  return switchRequestId(notification.payloadAs<nlohmann::json>());
}

// ---- SetSwitchAwaiter -------------------------------------------------------------------------

// One wait in progress: the notice and the timer race for it, and the first to call finish
// resumes the caller. Owned by the timer's handler alone, so a wait whose clock goes away is freed
// with it rather than kept alive by its observer.
struct SetSwitchAwaiter::PendingWait {
  bool resumed = false;
  std::function<void(bool)> resume;
  platform::NotificationCenter::Observation observation;
  std::unique_ptr<platform::Timer> timer;

  void finish(bool completed) {
    if (resumed) return;
    resumed = true;
    observation.reset();
    // When the notice wins, the timer's handler runs early with operation_aborted and finds the
    // wait over; nothing else notices the difference.
    timer->cancel();
    auto resumeCaller = std::move(resume);
    resumeCaller(completed);
  }
};

SetSwitchAwaiter& SetSwitchAwaiter::shared() {
  // Never destroyed: waits may still be pending on the main queue at exit.
  static auto* const awaiter = new SetSwitchAwaiter(
      platform::MainQueue::shared(), platform::NotificationCenter::shared(), platform::Clock::system());
  return *awaiter;
}

SetSwitchAwaiter::SetSwitchAwaiter(platform::MainQueue& mainQueue, platform::NotificationCenter& center,
                                   platform::Clock& clock)
    : mainQueue_(mainQueue), center_(center), clock_(clock) {}

void SetSwitchAwaiter::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_.isCurrent()) {
    platform::fatalError("SetSwitchAwaiter." + std::string(operation) + " called off the main queue");
  }
}

void SetSwitchAwaiter::recordCompletion(std::uint64_t requestId) {
  assertOnMainQueue("recordCompletion(requestId:)");
  if (requestId == 0) return;
  if (!completedRequestIds_.insert(requestId).second) return;
  completionOrder_.push_back(requestId);
  while (completionOrder_.size() > kRememberedCompletions) {
    completedRequestIds_.erase(completionOrder_.front());
    completionOrder_.pop_front();
  }
}

asio::awaitable<bool> SetSwitchAwaiter::waitForCompletion(std::uint64_t requestId,
                                                          std::chrono::nanoseconds timeout) {
  return platform::ignoringCancellation(waitOnMainQueue(requestId, timeout));
}

asio::awaitable<bool> SetSwitchAwaiter::waitOnMainQueue(std::uint64_t requestId,
                                                        std::chrono::nanoseconds timeout) {
  // Written on the main queue before the caller is resumed through its own executor.
  bool completed = false;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, requestId, timeout, &completed](auto handler) {
        // Posted, so the caller never runs inside the notice's or the timer's job.
        std::function<void(bool)> resume = [resumeCaller = platform::resumptionOf(std::move(handler)),
                                            &completed](bool value) {
          completed = value;
          resumeCaller();
        };
        mainQueue_.post([this, requestId, timeout, resume = std::move(resume)]() mutable {
          beginWait(requestId, timeout, std::move(resume));
        });
      },
      asio::use_awaitable);
  co_return completed;
}

void SetSwitchAwaiter::beginWait(std::uint64_t requestId, std::chrono::nanoseconds timeout,
                                 std::function<void(bool)> resume) {
  assertOnMainQueue("waitForCompletion(requestId:timeoutNanoseconds:)");
  if (requestId == 0) return resume(false);
  if (completedRequestIds_.contains(requestId)) return resume(true);

  // The look-up above and the observer below share one main-queue job, so a completion recorded
  // before is found and one posted after is seen.
  auto wait = std::make_shared<PendingWait>();
  wait->resume = std::move(resume);
  std::weak_ptr<PendingWait> weakWait = wait;
  wait->observation =
      center_.addObserver(std::string(quorvelCurrentSetDidFinishSwitch), mainQueue_.executor(),
                          [weakWait, requestId](const platform::Notification& notification) {
                            if (SetSwitchNotificationPayload::switchRequestId(notification) != requestId)
                              return;
                            if (auto pending = weakWait.lock()) pending->finish(true);
                          });
  wait->timer = clock_.makeTimer(mainQueue_.executor());
  wait->timer->expiresAfter(timeout);
  wait->timer->asyncWait([wait](std::error_code) { wait->finish(false); });
}

}  // namespace quorvel
