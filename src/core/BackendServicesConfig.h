// Client credentials of the usage-analytics service, given to release builds at build time. A build
// without them (or with a placeholder) has no analytics credentials.
#pragma once

#include <optional>
#include <string>

#include "core/BuildInfo.h"

namespace quorvel {

class BackendServicesConfig {
 public:
  struct AnalyticsCredentials {
    std::string clientID;
    std::string clientSecret;

    bool operator==(const AnalyticsCredentials&) const = default;
  };

  BackendServicesConfig() = delete;

  // Both values configured under the placeholder rule (and trimmed), else nothing: one alone is
  // not enough.
  static std::optional<AnalyticsCredentials> resolvedAnalyticsCredentials(
      const BuildInfo& info = BuildInfo::main());
};

}  // namespace quorvel
