// The client of the OpenRouter API. For now it holds the values its requests and answers are made
// of, which the routers pass around; the two errors every failed reply or stream reaches the rest
// of the program as, with the readers that build them from a reply; and the pipeline's request log.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/online/OnlineRequestContext.h"
#include "platform/HttpClient.h"

namespace quorvel {

class LogManager;
class UIAutomationEventLog;
namespace platform {
class Clock;
}

// Where the pipeline request log goes; each null member is the program's own.
struct OpenRouterRequestLogOutputs {
  platform::Clock* clock = nullptr;
  UIAutomationEventLog* events = nullptr;
  LogManager* logger = nullptr;
};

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

  // An accepted stream that the service ended with an error object of its own. The chat engine
  // asks again without streaming after this error and no other.
  class OpenRouterStreamError : public std::runtime_error {
   public:
    OpenRouterStreamError(std::optional<std::string> code, std::string message)
        : std::runtime_error(describe(code, message)), code(std::move(code)), message(std::move(message)) {}

    std::string errorDescription() const { return describe(code, message); }

    // The error object's code as text.
    std::optional<std::string> code;
    // Untrimmed.
    std::string message;

   private:
    static std::string describe(const std::optional<std::string>& code, const std::string& message) {
      if (code && !code->empty()) return "OpenRouter stream error (" + *code + "): " + message;
      return "OpenRouter stream error: " + message;
    }
  };

  // --- Reading failed replies. The client's own operations use these; they are public so that
  // they can be tested on their own. None throws.

  static constexpr std::string_view kUnreadableErrorMessage =
      "OpenRouter returned an unreadable error response.";
  static constexpr std::string_view kRequestFailedMessage = "OpenRouter request failed.";
  static constexpr std::string_view kNonUtf8Body = "<non-utf8>";
  static constexpr std::int64_t kBodyPreviewCharacters = 2000;
  static constexpr std::int64_t kProviderNameCharacters = 240;
  // The deepest level searched for an error object; the top level is 0.
  static constexpr int kErrorObjectMaxDepth = 6;

  // The status and headers of a reply: what the readers look at, apart from the body.
  struct ReplyHead {
    int status = 0;
    std::vector<platform::HttpHeader> headers;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    static ReplyHead of(const platform::HttpResponse& response);
  };

  struct ParsedErrorPayload {
    int effectiveStatus = 0;
    std::string message;
    std::optional<std::string> providerCode;
    std::optional<std::string> requestId;
    std::optional<std::string> providerName;

    friend bool operator==(const ParsedErrorPayload&, const ParsedErrorPayload&) = default;
  };

  // The error a reply stands for, or nothing for a success. Callers require an error object exactly
  // when the status is 2xx, so a successful reply fails only when its body holds one. now dates a
  // "Retry-After" given as an HTTP date.
  static std::optional<OpenRouterError> makeOpenRouterError(
      std::string_view data, const ReplyHead& response, bool requireErrorObject,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  static std::optional<ParsedErrorPayload> parseErrorPayload(std::string_view data, int outerStatus,
                                                             bool requireErrorObject);
  // Depth first, in the object's own member order; nothing below kErrorObjectMaxDepth.
  static std::optional<nlohmann::json> firstErrorObject(const nlohmann::json& value, int depth);
  // A string of at least one character; nothing for any other value.
  static std::optional<std::string> stringValue(const nlohmann::json* value);
  // A string trimmed (nothing when that leaves it empty), or a number as text: an integral number
  // within 64 bits as its digits (500.0 gives "500"), any other the shortest text that reads back.
  static std::optional<std::string> normalizedCode(const nlohmann::json* value);
  // The JSON object from the message's first "{" to its end.
  static std::optional<nlohmann::json> nestedError(std::string_view message);
  // The status a message names as "HTTP 503" (any letter case).
  static std::optional<int> httpStatus(std::string_view message);
  static std::optional<std::string> providerIdentity(const nlohmann::json* value);
  // Trimmed; longer than kBodyPreviewCharacters user-perceived characters, cut there and ended
  // with "…".
  static std::string bodyPreview(std::string_view body);
  // Seconds, from "Retry-After" as a number of seconds or an HTTP date (0 once past).
  static std::optional<double> retryAfter(const ReplyHead& response,
                                          std::chrono::system_clock::time_point now);
  static std::optional<std::string> responseRequestId(const ReplyHead& response);

  // --- The pipeline request log: one line and one automation event for each chat completion or
  // embeddings request made for a pipeline stage.

  static constexpr std::string_view kRequestKindChat = "chat";
  static constexpr std::string_view kRequestKindEmbeddings = "embeddings";

  // "success", "cancelled", "timeout", "transportError", "providerError" or "error".
  static std::string requestOutcome(const std::exception_ptr& error);

  using RequestLogOutputs = OpenRouterRequestLogOutputs;

  // Writes nothing without a context: the request was not made for a pipeline item. startedAt is
  // the wall time the request began; requestId and providerName are those of a successful reply,
  // an OpenRouterError's own replace them. Never throws.
  static void recordPipelineRequest(
      const std::optional<OnlineSourceCostWarningCostContext>& context, std::string_view requestKind,
      std::string_view model, std::int64_t promptCharacters, std::chrono::system_clock::time_point startedAt,
      const std::exception_ptr& error, const std::optional<std::string>& requestId,
      const std::optional<std::string>& providerName, const RequestLogOutputs& outputs = {});
};

}  // namespace quorvel
