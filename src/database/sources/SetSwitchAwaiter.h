// The second half of a Set switch: the user info both switch notices carry, and the record of
// finished switches that lets a caller (Set deletion, deep links into another Set, moving clips)
// wait until a switch it started has really taken effect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
struct Notification;
}  // namespace platform

// The user info of quorvelCurrentSetChanged and quorvelCurrentSetDidFinishSwitch: a JSON object
// with "setId" (text) and "switchRequestId" (unsigned 64-bit; 0 stands for no request), carried as
// the notice's payload.
struct SetSwitchNotificationPayload {
  static constexpr std::string_view kSetIdKey = "setId";
  static constexpr std::string_view kSwitchRequestIdKey = "switchRequestId";

  SetSwitchNotificationPayload() = delete;

  static nlohmann::json userInfo(std::string_view setId, std::uint64_t switchRequestId);

  // The readers take an optional dictionary: nullptr, or a value that is not an object, is none.
  // The text under "setId" trimmed of white space and line breaks; "" for anything else.
  static std::string setId(const nlohmann::json* userInfo);
  // The id under "switchRequestId": a non-negative integer, a whole non-negative number, or a text
  // that, trimmed, is decimal digits with an optional leading "+" and fits 64 bits. 0 otherwise.
  static std::uint64_t switchRequestId(const nlohmann::json* userInfo);

  // The same over a notice whose payload is the JSON object (any other payload is none).
  static std::string setId(const platform::Notification& notification);
  static std::uint64_t switchRequestId(const platform::Notification& notification);
};

// Remembers the most recent finished switches and waits for one. Its state lives on the main
// queue: recordCompletion runs there, and waitForCompletion hops there from any executor.
class SetSwitchAwaiter {
 public:
  static constexpr std::size_t kRememberedCompletions = 64;
  // The limit every current caller waits for a switch.
  static constexpr std::chrono::nanoseconds kStandardTimeout = std::chrono::seconds(10);

  // Over the program's main queue, notification centre and system clock; created on first use.
  static SetSwitchAwaiter& shared();

  SetSwitchAwaiter(platform::MainQueue& mainQueue, platform::NotificationCenter& center,
                   platform::Clock& clock);
  SetSwitchAwaiter(const SetSwitchAwaiter&) = delete;
  SetSwitchAwaiter& operator=(const SetSwitchAwaiter&) = delete;

  // Main queue only (a fatal error elsewhere). Marks the switch finished; 0 is ignored, an id
  // already remembered changes nothing, and beyond 64 ids the oldest is forgotten.
  void recordCompletion(std::uint64_t requestId);

  // From any executor; resumes there. False at once for 0, true at once for a remembered id;
  // otherwise true when quorvelCurrentSetDidFinishSwitch names the id before the timeout passes,
  // false when it passes first. Only the notice ends a wait, not a later recordCompletion alone:
  // the source coordinator always does both, in that order. A cancelled caller still waits for
  // the answer.
  asio::awaitable<bool> waitForCompletion(std::uint64_t requestId,
                                          std::chrono::nanoseconds timeout = kStandardTimeout);

 private:
  struct PendingWait;

  asio::awaitable<bool> waitOnMainQueue(std::uint64_t requestId, std::chrono::nanoseconds timeout);
  void beginWait(std::uint64_t requestId, std::chrono::nanoseconds timeout, std::function<void(bool)> resume);
  void assertOnMainQueue(std::string_view operation) const;

  platform::MainQueue& mainQueue_;
  platform::NotificationCenter& center_;
  platform::Clock& clock_;

  // Main queue only.
  std::unordered_set<std::uint64_t> completedRequestIds_;
  std::deque<std::uint64_t> completionOrder_;
};

}  // namespace quorvel
