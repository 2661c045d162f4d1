// Client credentials and the service address of the usage-analytics service, given to release
// builds at build time. A build without them (or with a placeholder) has no analytics: nothing is
// ever sent to the service from it. The values are never logged.
#pragma once

#include <optional>
#include <string>

#include "core/shell/BuildInfo.h"

namespace quorvel {

class BackendServicesConfig {
 public:
  struct AnalyticsCredentials {
    std::string clientID;
    std::string clientSecret;

    bool operator==(const AnalyticsCredentials&) const = default;
  };
  using ZuviRezedCredentials = AnalyticsCredentials;

  // Everything a request to the analytics service needs: who the program is and where to send.
  struct AnalyticsEndpoint {
    AnalyticsCredentials credentials;
    // Absolute, without a trailing "/": requests go to baseURL + "/track".
    std::string baseURL;

    bool operator==(const AnalyticsEndpoint&) const = default;
  };

  BackendServicesConfig() = delete;

  // Both values configured under the placeholder rule (and trimmed), else nothing: one alone is
  // not enough.
  static std::optional<AnalyticsCredentials> resolvedAnalyticsCredentials(
      const BuildInfo& info = BuildInfo::main());
  static std::optional<ZuviRezedCredentials> resolvedZuviRezedCredentials(
      const BuildInfo& info = BuildInfo::main()) {
    return resolvedAnalyticsCredentials(info);
  }

  // "AnalyticsBaseURL" under the placeholder rule, trailing "/" removed. Only an https address
  // with a host counts, or plain http to 127.0.0.1 (a collector on this machine, as tests run
  // one); an address with a query or a fragment cannot take the request path and does not count.
  static std::optional<std::string> resolvedAnalyticsBaseURL(const BuildInfo& info = BuildInfo::main());

  // The credentials and the service address together, or nothing when either is missing.
  static std::optional<AnalyticsEndpoint> resolvedAnalyticsEndpoint(
      const BuildInfo& info = BuildInfo::main());
};

}  // namespace quorvel
