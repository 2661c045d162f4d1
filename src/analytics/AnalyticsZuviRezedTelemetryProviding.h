// The face of the telemetry client that usage reporting holds: events, profile counters and
// profile properties go out only through it, and only once the user said yes. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace quorvel {

class AnalyticsZuviRezedTelemetryProviding {
 public:
  virtual ~AnalyticsZuviRezedTelemetryProviding() = default;

  // The analytics client runs in this process and the user has not opted out.
  virtual bool isStarted() const = 0;
  // Whether launch telemetry is delivered in this process; waits while the start-up evaluation
  // runs. A caller cancelled while it waits gets false.
  virtual asio::awaitable<bool> awaitLaunchTelemetryAvailability() = 0;
  // Stores and applies the user's choice (true: no usage analytics).
  virtual void setAnalyticsOptedOut(bool optedOut) = 0;
  // Each sends, or drops without trace: nothing is reported back and nothing waits for later.
  // Properties are a JSON object (null stands for none).
  virtual void identifyProfile(const nlohmann::json& properties) = 0;
  virtual void trackEvent(std::string_view name, const nlohmann::json& properties) = 0;
  virtual void incrementProfileCounter(std::string_view property, std::int64_t by) = 0;
};

}  // namespace quorvel
