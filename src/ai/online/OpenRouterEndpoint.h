// Where the online model client sends its requests and which address it names as the referer.
// Every operation of the client takes one from its constructor (tests pass their local server's);
// the program's is the real service, unless QUORVEL_OPENROUTER_BASE_URL names another http or
// https address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct OpenRouterEndpoint {
  static constexpr std::string_view kDefaultBaseURL = "https://openrouter.ai";
  static constexpr const char* kBaseURLVariable = "QUORVEL_OPENROUTER_BASE_URL";

  // Scheme, host and port, no trailing "/": requests go to it followed by "/api/v1/…".
  std::string baseURL = std::string(kDefaultBaseURL);
  std::string refererURL;

  // The base from the environment (read at each call) or the default, and the product website.
  static OpenRouterEndpoint standard();
  // given when there is one, else standard(): what a constructor taking an optional endpoint uses.
  static OpenRouterEndpoint resolve(const std::optional<OpenRouterEndpoint>& given);
  // The variable's value when it is an absolute http or https address with a host (trimmed, its
  // trailing "/" dropped); the default for anything else, blanks and absence included.
  static std::string baseURLFromEnvironmentValue(std::optional<std::string_view> value);

  // baseURL followed by path ("/api/v1/models").
  std::string url(std::string_view path) const { return baseURL + std::string(path); }

  friend bool operator==(const OpenRouterEndpoint&, const OpenRouterEndpoint&) = default;
};

}  // namespace quorvel
