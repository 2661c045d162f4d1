// The client of the OpenRouter API. For now it holds the values its requests and answers are made
// of, which the routers pass around, and the one error every failed reply reaches the rest of the
// program as; the shell's tag consolidation reads its status.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class OpenRouterClient {
 public:
  // One earlier turn of a conversation.
  struct Message {
    // "user", "assistant" or "system".
    std::string role;
    std::string content;

    friend bool operator==(const Message&, const Message&) = default;
  };

  // The token counts and the cost (in dollars) an answer reports; each may be missing.
  struct Usage {
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> completionTokens;
    std::optional<std::int64_t> totalTokens;
    std::optional<double> cost;

    // The reported cost when it is a finite number, raised to 0 when negative; nothing otherwise.
    // A negative or infinite amount must never reach a stored spend, which it would lower or
    // poison for good.
    std::optional<double> normalizedCostUSD() const {
      if (!cost || !std::isfinite(*cost)) return std::nullopt;
      return *cost < 0 ? 0.0 : *cost;
    }

    friend bool operator==(const Usage&, const Usage&) = default;
  };

  // A non-streamed chat answer.
  struct ChatResult {
    std::string text;
    std::optional<Usage> usage;
    // The service's id of the generation.
    std::optional<std::string> id;
    // The provider that served it.
    std::optional<std::string> providerName;

    friend bool operator==(const ChatResult&, const ChatResult&) = default;
  };

  // The vectors of an embeddings request, in the order of its inputs.
  struct EmbeddingsResult {
    std::vector<std::vector<float>> embeddings;
    std::optional<Usage> usage;
    std::optional<std::string> id;
    std::optional<std::string> providerName;

    friend bool operator==(const EmbeddingsResult&, const EmbeddingsResult&) = default;
  };

  // What the service tells about one past generation; every field may be missing.
  struct GenerationMetadata {
    std::optional<std::string> id;
    std::optional<std::string> providerName;
    std::optional<std::int64_t> tokensPrompt;
    std::optional<std::int64_t> tokensCompletion;
    std::optional<std::int64_t> nativeTokensPrompt;
    std::optional<std::int64_t> nativeTokensCompletion;
    std::optional<std::int64_t> nativeTokensReasoning;
    std::optional<double> latency;
    std::optional<double> generationTime;
    std::optional<double> totalCost;

    friend bool operator==(const GenerationMetadata&, const GenerationMetadata&) = default;
  };

  // One piece of a streamed answer as it arrives: answer text, reasoning text, or the mark that
  // the reasoning has ended (no text).
  struct StreamSegment {
    enum class Kind { text, reasoning, reasoningComplete };

    Kind kind = Kind::text;
    std::string text;

    friend bool operator==(const StreamSegment&, const StreamSegment&) = default;
  };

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
