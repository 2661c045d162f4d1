/*
 * Builds the address, header fields and user agent for requests to the analytics service from the
 * endpoint's settings and the fixed SDK name and version.
 */
#include "analytics/ZuviRezedRequest.h"

#include <sys/utsname.h>

namespace quorvel {

std::string ZuviRezedRequest::trackURL(const BackendServicesConfig::AnalyticsEndpoint& endpoint) {
  // Joined as it stands: a base ending in "/api" gives "/api/track", one ending in "/" gives a
  // double slash.
  return endpoint.baseURL + std::string(kTrackPath);
}

std::vector<platform::HttpHeader> ZuviRezedRequest::headers(
    const BackendServicesConfig::AnalyticsCredentials& credentials) {
  return {
      {"Content-Type", "application/json"},
      {"zuvirezed-client-id", credentials.clientID},
      {"zuvirezed-client-secret", credentials.clientSecret},
      {"zuvirezed-sdk-name", std::string(kSdkName)},
      {"zuvirezed-sdk-version", std::string(kSdkVersion)},
      {"User-Agent", userAgent()},
  };
}

std::string ZuviRezedRequest::userAgent() {
  struct utsname names {};
  // A failed call leaves no machine name, so the text reads "Linux Unknown".
  if (uname(&names) != 0) return userAgentFor("");
  return userAgentFor(names.machine);
}

std::string ZuviRezedRequest::userAgentFor(std::string_view machine) {
  const std::string name = machine.empty() ? std::string("Unknown") : std::string(machine);
  return "Mozilla/5.0 (X11; Linux " + name + ") ZuviRezed/" + std::string(kSdkVersion);
}

}  // namespace quorvel
