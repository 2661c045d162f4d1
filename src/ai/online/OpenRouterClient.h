// The client of the OpenRouter API: the key check, chat completions, embeddings and generation
// lookups, each made on the client's own HTTP session and bounded by a hard time-out; the values
// its requests and answers are made of, which the routers pass around; the two errors every failed
// reply or stream reaches the rest of the program as, with the readers that build them from a
// reply; and the pipeline's request log. Holders make their own client; any number of requests may
// run on one at once, from any executor.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/online/OnlineRequestContext.h"
#include "ai/online/OpenRouterEndpoint.h"
#include "core/models/OpenRouterProviderRouting.h"
#include "platform/HttpClient.h"

namespace quorvel {

class ChatStreamRecorder;
class Decoder;
class LogManager;
class OpenRouterHealthMonitor;
class UIAutomationEventLog;
namespace platform {
class Clock;
class PathMonitor;
class UserDefaults;
}  // namespace platform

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

  // One chat completion, streamed or not: the caller's prompts, earlier turns and options. Absent
  // values are left out of the request.
  struct ChatParameters {
    std::string model;
    // Used as given: callers trim it.
    std::string apiKey;
    // Always sent first, also when empty.
    std::string system;
    // Always sent last.
    std::string user;
    std::vector<Message> history;
    std::optional<std::int64_t> maxTokens;
    std::optional<double> temperature;
    // Wins over reasoningEnabled.
    std::optional<OpenRouterReasoningConfig> reasoningConfig;
    // The routing policy's for the model when absent.
    std::optional<OpenRouterProviderRouting> providerRouting;
    bool reasoningEnabled = false;

    friend bool operator==(const ChatParameters&, const ChatParameters&) = default;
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

  // The usage and limits of an API key, in dollars as the service reports them. Only usageMonthly
  // is used: the month's spend is replaced by it as it is.
  struct KeyUsage {
    std::optional<std::string> label;
    std::optional<double> limit;
    std::optional<std::string> limitReset;
    std::optional<double> limitRemaining;
    bool includeBYOKInLimit = false;
    double usage = 0;
    double usageDaily = 0;
    double usageWeekly = 0;
    double usageMonthly = 0;
    double byokUsageMonthly = 0;
    bool isFreeTier = false;

    // DecodingError when a required member is missing, null or of another kind.
    static KeyUsage decode(const Decoder& decoder);
    friend bool operator==(const KeyUsage&, const KeyUsage&) = default;
  };

  // The reply of the key usage request; other top-level members are ignored.
  struct KeyUsageResponse {
    KeyUsage data;

    static KeyUsageResponse decode(const Decoder& decoder);
  };

  // One piece of a streamed answer as it arrives: answer text, reasoning text, or the mark that
  // the reasoning has ended (no text).
  struct StreamSegment {
    enum class Kind { text, reasoning, reasoningComplete };

    Kind kind = Kind::text;
    std::string text;

    friend bool operator==(const StreamSegment&, const StreamSegment&) = default;
  };

  using SegmentHandler = std::function<void(const StreamSegment&)>;
  // Called once when the stream reports its usage: prompt tokens, completion tokens and the cost
  // in dollars when the service sent one.
  using StreamUsageHandler = std::function<void(std::int64_t promptTokens, std::int64_t completionTokens,
                                                std::optional<double> cost)>;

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

  // --- The client.

  // What every request of one client's session is sent with.
  struct SessionConfiguration {
    // The longest time without data, connecting included; a request's own shorter limit wins.
    std::chrono::milliseconds requestTimeout{90'000};
    // The longest time the whole transfer may take.
    std::chrono::milliseconds resourceTimeout{120'000};
    // A request to a host that is not a loopback address waits while the machine has no network.
    bool waitsForConnectivity = true;
    // For tests: where connections to a named host really go, and no proxy in the way.
    std::vector<platform::HttpConnectTo> connectTo;
    platform::HttpProxy proxy = platform::HttpProxy::environment;
  };

  // 90 s without data, 120 s per transfer, waiting for connectivity, nothing cached (the HTTP
  // client keeps no cache).
  static SessionConfiguration pipelineSessionConfiguration();

  struct Options {
    // OpenRouterEndpoint::standard() when absent.
    std::optional<OpenRouterEndpoint> endpoint;
    // The system clock when null.
    platform::Clock* clock = nullptr;
    // The shared monitor when null.
    OpenRouterHealthMonitor* healthMonitor = nullptr;
    // When null, the client's own polling monitor, never started: it reads the interfaces at each
    // question.
    platform::PathMonitor* pathMonitor = nullptr;
    // pipelineSessionConfiguration() when absent.
    std::optional<SessionConfiguration> session;
    // The request log's outputs; its clock is the client's when null.
    RequestLogOutputs requestLog;
    // The error lines' logger; the shared one when null.
    LogManager* logger = nullptr;
    // Where streamed completions go: HttpClient::shared() when null.
    platform::HttpClient* sharedSession = nullptr;
    // The stream diagnostics' settings and recorder; the standard settings and the shared recorder
    // when null.
    platform::UserDefaults* defaults = nullptr;
    ChatStreamRecorder* streamRecorder = nullptr;
  };

  static constexpr std::chrono::seconds kChatHardTimeout{120};
  static constexpr std::chrono::seconds kChatRequestTimeout{90};
  static constexpr std::chrono::seconds kKeyCheckHardTimeout{25};
  static constexpr std::chrono::seconds kKeyCheckRequestTimeout{20};
  static constexpr std::chrono::seconds kKeyUsageHardTimeout{25};
  static constexpr std::chrono::seconds kKeyUsageRequestTimeout{20};
  static constexpr std::chrono::seconds kEmbeddingsHardTimeout{120};
  static constexpr std::chrono::seconds kEmbeddingsRequestTimeout{60};
  static constexpr std::chrono::seconds kStreamRequestTimeout{60};
  static constexpr std::chrono::seconds kConnectivityPollInterval{1};
  // The product's public name, sent as "X-Title".
  static constexpr std::string_view kTitle = "tessaro";
  static constexpr std::string_view kRedacted = "[redacted]";
  static constexpr std::string_view kInvalidChatResponseMessage =
      "OpenRouter returned an invalid chat response.";
  static constexpr std::string_view kEmptyEmbeddingsMessage =
      "OpenRouter returned an empty embeddings response.";
  static constexpr std::string_view kEmptyEmbeddingsBody = "<empty response>";
  static constexpr std::string_view kInvalidEmbeddingsMessage =
      "OpenRouter returned an invalid embeddings response.";

  // The session is made at the first request.
  OpenRouterClient();
  explicit OpenRouterClient(Options options);
  // Releases the session; no request of this client may still run.
  ~OpenRouterClient();
  OpenRouterClient(const OpenRouterClient&) = delete;
  OpenRouterClient& operator=(const OpenRouterClient&) = delete;

  // A plain completion. Throws OpenRouterError for every error reply and for an unreadable
  // successful one, UrlError for transport failures (timedOut at the hard time-out), a cancellation
  // when the caller is cancelled, and std::invalid_argument for a body that cannot be encoded (a
  // non-finite temperature). The context's cost context goes to the request log.
  asio::awaitable<ChatResult> chatWithUsage(ChatParameters parameters, OnlineRequestContext context = {});
  // A completion read as it arrives: onSegment gets every piece of answer and reasoning at once, in
  // order, and onUsage the last reported counts once the stream has ended; both run on the calling
  // coroutine's executor, and the next piece is read only after they return. On the shared session,
  // with a 60-second idle limit and no other: no hard time-out, no wait for connectivity. Throws
  // OpenRouterStreamError for an error the service sent inside the stream, UrlError
  // badServerResponse for any status but 200 (its body unread), other UrlErrors for the transport;
  // onUsage is then never called.
  asio::awaitable<void> streamChat(ChatParameters parameters, SegmentHandler onSegment,
                                   StreamUsageHandler onUsage);
  // Returns when the service accepts the key; OpenRouterError with the reply's body otherwise.
  asio::awaitable<void> validateAPIKey(std::string apiKey);
  // The vectors in the order of their "index"; the document embeddings' routing when none is given.
  asio::awaitable<EmbeddingsResult> embeddingsWithUsage(
      std::string model, std::string apiKey, std::vector<std::string> inputs,
      std::optional<OpenRouterProviderRouting> providerRouting, OnlineRequestContext context = {});
  // What the service recorded about one generation. Not reported to the health monitor or the
  // request log; errors reach the caller unclassified (a reply that does not decode as a JSON or
  // argument error). An infinite time-out sends without a hard limit.
  asio::awaitable<GenerationMetadata> generationMetadata(std::string apiKey, std::string id,
                                                         double timeoutSeconds);
  // The usage of the key, sent as given. Reported to the health monitor. Throws OpenRouterError with
  // the whole body for an error status (after logging it), DecodingError for a reply that does not
  // decode, the transport's error otherwise.
  asio::awaitable<KeyUsage> currentKeyUsage(std::string apiKey);

  // --- Pieces of the operations, public so that they can be tested and measured on their own.

  // The running totals of one stream.
  struct StreamTotals {
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::optional<double> costUSD;
  };

  // Cuts a body arriving in pieces into lines ending at LF, CR or CR LF; a CR at the end of a
  // piece waits for the next one's first byte. A line longer than kMaximumLineBytes is dropped
  // whole, its bytes let go as they arrive, so a body without line breaks cannot fill the memory.
  class StreamLineSplitter {
   public:
    // Far above any event the service sends.
    static constexpr std::size_t kMaximumLineBytes = 8u * 1024u * 1024u;

    // false: stop, read nothing more.
    using LineHandler = std::function<bool(const std::string& line)>;

    void feed(std::string_view bytes, const LineHandler& onLine);
    // The last line when the body ended without a line break.
    void finish(const LineHandler& onLine);

   private:
    std::string partial_;
    bool pendingCarriageReturn_ = false;
    bool stopped_ = false;
    // The line being read grew past kMaximumLineBytes: the rest of it is skipped.
    bool droppingLine_ = false;
  };

  // One data payload: its segments to onSegment, its usage into the totals. Throws
  // OpenRouterStreamError for an error object with a message; skips what it cannot read.
  static void processStreamPayload(std::string_view payload, StreamTotals& totals,
                                   const SegmentHandler& onSegment);
  // The text of a content value: a string; an object's "text", else its "content"; an array's
  // texts joined. Nothing when empty.
  static std::optional<std::string> extractText(const nlohmann::json* value);
  // The stream diagnostics' switches, read once per stream: the debug log, and how many payloads
  // and characters of each it shows (below 1 or absent: the default).
  struct StreamDebugSettings {
    static constexpr std::string_view kDebugChunksLimitKey = "openrouterStreamDebugChunksLimit";
    static constexpr std::string_view kDebugCharsLimitKey = "openrouterStreamDebugCharsLimit";
    static constexpr std::int64_t kDefaultChunkLimit = 200;
    static constexpr std::int64_t kDefaultCharacterLimit = 16000;

    bool logChunks = false;
    std::int64_t chunkLimit = kDefaultChunkLimit;
    std::int64_t characterLimit = kDefaultCharacterLimit;

    static StreamDebugSettings read(const platform::UserDefaults& defaults);
  };

  // The summary of one payload for the recorder's decoded event.
  struct StreamPayloadDiagnostics {
    std::optional<std::string> provider;
    std::optional<std::string> upstreamModel;
    std::optional<std::string> preview;
    std::map<std::string, std::string> details;
  };

  // One stream's diagnostics: the payload count, the debug log lines and the recorder's events,
  // made before each payload other than the end marker is read.
  class StreamDiagnostics {
   public:
    StreamDiagnostics(StreamDebugSettings settings, const platform::UserDefaults& defaults,
                      ChatStreamRecorder& recorder, platform::Clock& clock, LogManager& logger,
                      std::string model, bool reasoningEnabled)
        : settings_(settings),
          defaults_(defaults),
          recorder_(recorder),
          clock_(clock),
          logger_(logger),
          model_(std::move(model)),
          reasoningEnabled_(reasoningEnabled) {}

    // afterPrefix: the line after "data:" as received; payload: it trimmed.
    void payload(std::string_view afterPrefix, std::string_view payload);

   private:
    StreamDebugSettings settings_;
    const platform::UserDefaults& defaults_;
    ChatStreamRecorder& recorder_;
    platform::Clock& clock_;
    LogManager& logger_;
    std::string model_;
    bool reasoningEnabled_;
    std::int64_t ordinal_ = 0;
  };

  // "<unparseable json>" and {"decoded":"false"} for a payload that is no JSON object.
  static StreamPayloadDiagnostics streamPayloadDiagnostics(std::string_view payload);
  // Its id, type, model and provider, its choices' deltas and messages, and its usage's keys, each
  // summarized.
  static nlohmann::json streamPayloadShape(const nlohmann::json& payload);
  // A string's length and preview, an array's count and first four items, an object's keys and
  // chosen members; any other value as it is.
  static nlohmann::json summarizedJSONValue(const nlohmann::json& value);
  static nlohmann::json summarizedDelta(const nlohmann::json& delta);

  // The JSON body of a chat completion. Throws std::invalid_argument for a non-finite temperature.
  static std::string chatRequestBody(const ChatParameters& parameters, bool stream);

  // None of these throws.

  // text with every occurrence of secret replaced by kRedacted; unchanged for an empty secret.
  static std::string redacted(std::string_view text, std::string_view secret);
  // The "provider" of a reply: a non-empty string, or the first non-empty of "name", "id",
  // "provider" of an object whose members are all strings; nothing for anything else.
  static std::optional<std::string> providerValue(const nlohmann::json* value);
  // An integer; a number rounded half away from zero; a trimmed string of an optional sign and
  // digits. Nothing for anything else and for values outside 64 bits.
  static std::optional<std::int64_t> flexibleInteger(const nlohmann::json* value);
  // A number; a trimmed string without "$" that the C library reads whole. Nothing otherwise.
  static std::optional<double> flexibleDouble(const nlohmann::json* value);
  // An optional sign and decimal digits only, within 64 bits.
  static std::optional<std::int64_t> decimalInteger(std::string_view text);
  // The hard limit of a generation lookup: the time-out plus 1 s, at least 1 s; infinite for an
  // infinite time-out.
  static double generationHardLimitSeconds(double timeoutSeconds);

 private:
  struct Reply {
    ReplyHead head;
    std::string body;
  };
  platform::HttpClient& session();
  // The request with the session's limits; waits for connectivity first when the session does.
  asio::awaitable<Reply> fetch(platform::HttpRequest request,
                               std::optional<std::chrono::milliseconds> requestTimeout, std::string apiKey);
  asio::awaitable<void> awaitConnectivity(const std::string& url);
  // The operation raced against the clock: UrlError timedOut when the limit comes first.
  asio::awaitable<Reply> withHardTimeout(std::chrono::nanoseconds limit, asio::awaitable<Reply> operation);
  // A key endpoint's GET; a refusal is logged as "<what> error" and thrown with its whole body.
  asio::awaitable<Reply> fetchKeyEndpoint(std::string_view path, std::string apiKey,
                                          std::chrono::seconds hardLimit, std::chrono::seconds requestLimit,
                                          std::string_view what);
  platform::HttpRequest baseRequest(std::string method, std::string_view path, std::string_view apiKey,
                                    bool attribution) const;
  RequestLogOutputs requestLogOutputs() const;
  void logError(const std::string& line) const;
  LogManager& logger() const;
  asio::awaitable<ChatResult> chatExchange(const ChatParameters& parameters);
  std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point since) const;

  OpenRouterEndpoint endpoint_;
  platform::Clock* clock_;
  OpenRouterHealthMonitor* health_;
  std::unique_ptr<platform::PathMonitor> ownPathMonitor_;
  platform::PathMonitor* pathMonitor_;
  SessionConfiguration configuration_;
  RequestLogOutputs requestLog_;
  LogManager* logger_;
  platform::HttpClient* sharedSession_;
  platform::UserDefaults* defaults_;
  ChatStreamRecorder* streamRecorder_;
  std::once_flag sessionOnce_;
  std::unique_ptr<platform::HttpClient> session_;
};

}  // namespace quorvel
