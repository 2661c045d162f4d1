#include "core/settings/BackendServicesConfig.h"

#include <utility>

#include "core/net/Url.h"
#include "core/text/TextUtils.h"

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

std::optional<std::string> BackendServicesConfig::resolvedAnalyticsBaseURL(const BuildInfo& info) {
  std::optional<std::string> configured =
      info.configuredString(BuildInfo::kAnalyticsBaseUrlKey, BuildInfo::kAnalyticsBaseUrlPlaceholder);
  if (!configured) return std::nullopt;
  std::string base = std::move(*configured);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::optional<Url> url = Url::parse(base);
  if (!url) return std::nullopt;
  const Url::Components& parts = url->components();
  if (!parts.scheme || parts.query || parts.fragment) return std::nullopt;
  const std::optional<std::string> host = url->hostName();
  if (!host) return std::nullopt;
  const std::string scheme = asciiLowercased(*parts.scheme);
  // Usage data leaves the machine only encrypted; plain http reaches a collector on this machine.
  if (scheme == "https") return base;
  if (scheme == "http" && *host == "127.0.0.1") return base;
  return std::nullopt;
}

std::optional<BackendServicesConfig::AnalyticsEndpoint> BackendServicesConfig::resolvedAnalyticsEndpoint(
    const BuildInfo& info) {
  std::optional<AnalyticsCredentials> credentials = resolvedAnalyticsCredentials(info);
  std::optional<std::string> baseURL = resolvedAnalyticsBaseURL(info);
  if (!credentials || !baseURL) return std::nullopt;
  return AnalyticsEndpoint{std::move(*credentials), std::move(*baseURL)};
}

}  // namespace quorvel
