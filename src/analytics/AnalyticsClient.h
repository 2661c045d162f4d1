// The program's own usage-analytics client: each payload becomes one JSON POST to the service's
// track address. Payloads pass the send filter before they are queued, wait until the client is
// marked ready, and leave one at a time in the order given; nothing is retried, nothing is kept on
// disk, and at most 500 wait (later ones are dropped). Used only by the telemetry service.
// Any thread; nothing blocks on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/AnalyticsPayload.h"
#include "core/settings/BackendServicesConfig.h"

namespace quorvel {

namespace platform {
class HttpClient;
}

class AnalyticsClient {
 public:
  static constexpr std::size_t kMaxWaitingPayloads = 500;

  using Filter = std::function<bool(const AnalyticsPayload&)>;

  struct Options {
    BackendServicesConfig::AnalyticsEndpoint endpoint;
    // Payloads wait until ready() when set; else they leave as they come.
    bool waitUntilReady = true;
    // Asked for every payload before it is queued; a payload it refuses is dropped. None lets
    // everything pass.
    Filter filter;
    // Drops everything.
    bool disabled = false;
  };

  // The HTTP client must outlive the client; requests are sent from tasks on executor.
  AnalyticsClient(platform::HttpClient& http, asio::any_io_executor executor);
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  // Configures the client once; later calls change nothing. Until then every payload is dropped.
  void initialize(Options options);
  bool isInitialized() const;
  // Added to every event's properties (an event's own property of the same name wins).
  void setGlobalProperties(nlohmann::json properties);
  // Names the profile later events belong to and sends its identification.
  void identify(std::string profileId, std::optional<nlohmann::json> properties = std::nullopt);
  void track(std::string name, nlohmann::json properties = nlohmann::json::object());
  void increment(std::string profileId, std::string property, std::int64_t value);
  // Releases the payloads held until now and lets later ones leave at once.
  void ready();

  // The request body of a payload: {"type": "track" | "increment" | "identify", "payload": {...}}.
  // Throws when the payload cannot be encoded (text that is not UTF-8).
  static std::string requestBody(const AnalyticsPayload& payload);

 private:
  struct State;

  void enqueue(AnalyticsPayload payload);
  static void startSendingIfNeeded(const std::shared_ptr<State>& state);
  static asio::awaitable<void> drain(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace quorvel
