/*
 * Chooses the base address for requests from an environment variable, where a value that fails a
 * check gives the default instead of an error.
 */
#include "ai/online/OpenRouterEndpoint.h"

#include <cstdlib>

#include "core/net/ProductWebsite.h"
#include "core/net/Url.h"
#include "core/text/TextUtils.h"

namespace quorvel {

OpenRouterEndpoint OpenRouterEndpoint::standard() {
  const char* value = std::getenv(kBaseURLVariable);
  OpenRouterEndpoint endpoint;
  endpoint.baseURL =
      baseURLFromEnvironmentValue(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
  endpoint.refererURL = std::string(ExternalLinks::kProductWebsite);
  return endpoint;
}

OpenRouterEndpoint OpenRouterEndpoint::resolve(const std::optional<OpenRouterEndpoint>& given) {
  return given ? *given : standard();
}

std::string OpenRouterEndpoint::baseURLFromEnvironmentValue(std::optional<std::string_view> value) {
  if (!value) return std::string(kDefaultBaseURL);
  std::string text = trimWhitespaceAndNewlines(*value);
  while (!text.empty() && text.back() == '/') text.pop_back();
  const std::optional<Url> url = Url::parse(text);
  if (!url) return std::string(kDefaultBaseURL);
  const Url::Components& parts = url->components();
  // Lowercased for the comparison only, so a scheme in capitals is accepted and returned as
  // written. A missing scheme becomes empty text and fails the test.
  const std::string scheme = asciiLowercased(parts.scheme.value_or(""));
  if (scheme != "http" && scheme != "https") return std::string(kDefaultBaseURL);
  if (!parts.host || parts.host->empty()) return std::string(kDefaultBaseURL);
  // Only an origin: a query or fragment would end up in front of every request's path.
  if (parts.query || parts.fragment) return std::string(kDefaultBaseURL);
  return text;
}

}  // namespace quorvel
