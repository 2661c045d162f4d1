// The client of the OpenRouter API. For now it holds only the one error every failed reply reaches
// the rest of the program as; the shell's tag consolidation reads its status.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel {

class OpenRouterClient {
 public:
  // A failed OpenRouter request: the effective and the HTTP status, the reply body (or its
  // preview), a readable message and what the service said about the failure. A plain value:
  // receivers may copy and keep it.
  class OpenRouterError : public std::runtime_error {
   public:
    // An omitted outer status equals the status; an omitted message equals the body.
    OpenRouterError(int status, std::string body, std::optional<int> outerStatus = std::nullopt,
                    std::optional<std::string> message = std::nullopt,
                    std::optional<std::string> providerCode = std::nullopt,
                    std::optional<double> retryAfter = std::nullopt,
                    std::optional<std::string> requestId = std::nullopt,
                    std::optional<std::string> providerName = std::nullopt)
        : std::runtime_error(describe(status, outerStatus.value_or(status), message ? *message : body)),
          status(status),
          outerStatus(outerStatus.value_or(status)),
          message(message ? std::move(*message) : body),
          body(std::move(body)),
          providerCode(std::move(providerCode)),
          retryAfter(retryAfter),
          requestId(std::move(requestId)),
          providerName(std::move(providerName)) {}

    // "OpenRouter error (outer 402, effective 402): <message>", from the fields as they are now;
    // what() is the same text as it was when the error was made.
    std::string errorDescription() const { return describe(status, outerStatus, message); }

    // The HTTP status, or for an error reported inside a successful reply the status it names.
    int status;
    // The HTTP status of the reply.
    int outerStatus;
    std::string message;
    std::string body;
    // The error code the service or the upstream provider gave, as text.
    std::optional<std::string> providerCode;
    // Seconds to wait before retrying, from the reply's header.
    std::optional<double> retryAfter;
    std::optional<std::string> requestId;
    // The upstream provider that failed.
    std::optional<std::string> providerName;

   private:
    static std::string describe(int status, int outerStatus, const std::string& message) {
      // std::to_string writes integers in plain decimal whatever the locale.
      return "OpenRouter error (outer " + std::to_string(outerStatus) + ", effective " +
             std::to_string(status) + "): " + message;
    }
  };
};

}  // namespace quorvel
