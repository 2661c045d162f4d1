/*
 * Looks up two build-info strings, each against its own placeholder, and moves them into one
 * credentials value; if either lookup comes back empty, the result is nothing.
 */
#include "core/BackendServicesConfig.h"

namespace quorvel {

std::optional<BackendServicesConfig::AnalyticsCredentials>
BackendServicesConfig::resolvedAnalyticsCredentials(const BuildInfo& info) {
  auto clientID =
      info.configuredString(BuildInfo::kAnalyticsClientIdKey, BuildInfo::kAnalyticsClientIdPlaceholder);
  auto clientSecret = info.configuredString(BuildInfo::kAnalyticsClientSecretKey,
                                            BuildInfo::kAnalyticsClientSecretPlaceholder);
  if (!clientID || !clientSecret) return std::nullopt;
  return AnalyticsCredentials{std::move(*clientID), std::move(*clientSecret)};
}

}  // namespace quorvel
