// What every request to the analytics service carries, shared by the analytics client and the
// direct profile request: the track address, the header fields in their order and the user agent.
// The client secret travels only in its header; nothing here logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/settings/BackendServicesConfig.h"
#include "platform/HttpClient.h"

namespace quorvel {

struct ZuviRezedRequest {
  static constexpr std::string_view kTrackPath = "/track";
  static constexpr std::string_view kSdkName = "quorvel-analytics";
  static constexpr std::string_view kSdkVersion = "0.0.1";

  ZuviRezedRequest() = delete;

  // baseURL + "/track".
  static std::string trackURL(const BackendServicesConfig::AnalyticsEndpoint& endpoint);
  // "Content-Type", "zuvirezed-client-id", "zuvirezed-client-secret", "zuvirezed-sdk-name",
  // "zuvirezed-sdk-version", "User-Agent", in this order.
  static std::vector<platform::HttpHeader> headers(
      const BackendServicesConfig::AnalyticsCredentials& credentials);
  // "Mozilla/5.0 (X11; Linux " + the machine's hardware name + ") ZuviRezed/0.0.1".
  static std::string userAgent();
  // The user agent for a machine name: "Unknown" stands in for an empty one.
  static std::string userAgentFor(std::string_view machine);
};

}  // namespace quorvel
