// The current OpenRouter problem as the status bar shows it: its kind (with the URL error code or
// the server status it carries), a fixed message for the user, the service's own words and when it
// was seen; and the classifier that turns any error of an online request into one.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UrlError.h"

namespace quorvel {

// Equal when the case and the payload are: server(503) differs from server().
struct OpenRouterHealthIssueKind {
  enum class Case { network, server, missingApiKey, invalidApiKey, noCredits, rateLimited, other };

  Case kind = Case::other;
  // network only.
  std::optional<platform::UrlError::Code> code;
  // server only.
  std::optional<int> status;

  static OpenRouterHealthIssueKind network(std::optional<platform::UrlError::Code> code = std::nullopt) {
    return {Case::network, code, std::nullopt};
  }
  static OpenRouterHealthIssueKind server(std::optional<int> status = std::nullopt) {
    return {Case::server, std::nullopt, status};
  }
  static OpenRouterHealthIssueKind missingApiKey() { return {Case::missingApiKey}; }
  static OpenRouterHealthIssueKind invalidApiKey() { return {Case::invalidApiKey}; }
  static OpenRouterHealthIssueKind noCredits() { return {Case::noCredits}; }
  static OpenRouterHealthIssueKind rateLimited() { return {Case::rateLimited}; }
  static OpenRouterHealthIssueKind other() { return {Case::other}; }

  friend bool operator==(const OpenRouterHealthIssueKind&, const OpenRouterHealthIssueKind&) = default;
};

// The case name ("invalidApiKey").
std::string_view toString(OpenRouterHealthIssueKind::Case kind);

struct OpenRouterHealthIssueClassification {
  OpenRouterHealthIssueKind kind;
  std::string message;
  std::optional<std::string> details;

  friend bool operator==(const OpenRouterHealthIssueClassification&,
                         const OpenRouterHealthIssueClassification&) = default;
};

struct OpenRouterHealthIssue {
  OpenRouterHealthIssueKind kind;
  std::string message;
  std::optional<std::string> details;
  std::chrono::system_clock::time_point at;

  friend bool operator==(const OpenRouterHealthIssue&, const OpenRouterHealthIssue&) = default;
};

class OpenRouterHealthIssueClassifier {
 public:
  static constexpr std::string_view kInvalidApiKeyMessage =
      "OpenRouter authentication failed. Check your API key.";
  static constexpr std::string_view kNoCreditsMessage =
      "OpenRouter credits exhausted. Recharge your account to continue.";
  static constexpr std::string_view kRateLimitedMessage =
      "OpenRouter rate limited requests. Please wait and retry.";
  static constexpr std::string_view kStreamErrorMessage = "OpenRouter stream error.";
  static constexpr std::string_view kTimedOutMessage =
      "OpenRouter request timed out while waiting for generation.";
  static constexpr std::string_view kNetworkMessage = "Network error while contacting OpenRouter.";

  OpenRouterHealthIssueClassifier() = delete;

  // The two OpenRouter errors and URL errors by their own rules; anything else is `other` with the
  // error's description. Never throws.
  static OpenRouterHealthIssueClassification classify(const std::exception_ptr& error);

  // "OpenRouter server error (503). Please try again later."
  static std::string serverMessage(int status);

 private:
  static OpenRouterHealthIssueClassification classifyOpenRouterHTTPError(
      int status, const std::string& message, const std::optional<std::string>& code,
      const std::string& body);
  static OpenRouterHealthIssueClassification classifyOpenRouterStreamError(
      const std::optional<std::string>& code, const std::string& message);
  static OpenRouterHealthIssueClassification classifyURLError(const platform::UrlError& error);
};

}  // namespace quorvel
