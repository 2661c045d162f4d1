// The profile properties of the installation leave through a request the program builds itself,
// not through the analytics client: one POST to the service's track address with the profile and
// its cleaned properties. The telemetry service holds the face; tests pass their own.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/settings/BackendServicesConfig.h"
#include "platform/HttpClient.h"

namespace quorvel {

class ZuviRezedProfileIdentifying {
 public:
  virtual ~ZuviRezedProfileIdentifying() = default;
  // Whether the service took the profile.
  virtual asio::awaitable<bool> identify(BackendServicesConfig::AnalyticsEndpoint endpoint,
                                         std::string profileId, nlohmann::json properties) = 0;
};

class LiveZuviRezedProfileIdentifier final : public ZuviRezedProfileIdentifying {
 public:
  static constexpr std::string_view kIdentifyFailedPrefix = "ZuviRezed profile identify failed: ";

  // The HTTP client must outlive the identifier.
  explicit LiveZuviRezedProfileIdentifier(platform::HttpClient& http = platform::HttpClient::shared())
      : http_(http) {}

  // POST to the track address, 60 s without an answer ends it, the service's six header fields,
  // and {"type": "identify", "payload": {"profileId": …, "properties": {…}}}. Throws when the body
  // cannot be encoded; nothing is sent then.
  static platform::HttpRequest makeRequest(const BackendServicesConfig::AnalyticsEndpoint& endpoint,
                                           std::string_view profileId, const nlohmann::json& properties);
  static std::string userAgent();

  // True for a 2xx answer. Any other status is false without a log line; a request that cannot be
  // built or sent is false with the warning kIdentifyFailedPrefix + the failure's description. No
  // retry.
  asio::awaitable<bool> identify(BackendServicesConfig::AnalyticsEndpoint endpoint, std::string profileId,
                                 nlohmann::json properties) override;

 private:
  platform::HttpClient& http_;
};

}  // namespace quorvel
