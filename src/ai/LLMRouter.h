// The one door through which chat answers, long summaries, the temporal-intent question and the
// clean reading view's labelling reach an online language model: it fetches the API key (or reports
// its absence), resolves the model for the request's role, builds the system text around the chat
// header, sends the request and records its cost. It also carries the local chat of the tag
// service's mixed-mode path, which the local helper always refuses. Holds no mutable state:
// operations may run concurrently from any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/GrammarRegistry.h"
#include "ai/online/OnlineModelServices.h"
#include "ai/online/OpenRouterClient.h"
#include "core/models/HTMLCleanViewRequestResult.h"
#include "core/models/RemoteModelResolution.h"
#include "core/models/RemoteModelRole.h"

namespace quorvel {

class AISubprocess;
class LogManager;
class OpenRouterAPIKeyKeychainStore;

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

class LLMRouter {
 public:
  static constexpr std::string_view kErrorDomain = "LLMRouter";
  static constexpr std::int64_t kMissingAPIKeyCode = 401;
  static constexpr std::string_view kMissingAPIKeyDescription = "OpenRouter API key required";
  // Put between the chat header and the caller's context.
  static constexpr std::string_view kContextSeparator = "\n\nContext:\n\n";
  // The clean view's quick provider lookup must not hold its request up for long; the deferred
  // lookups in the background may take their time.
  static constexpr std::chrono::milliseconds kImmediateLookupTimeout{1500};
  static constexpr std::chrono::milliseconds kDeferredLookupTimeout{15000};
  static constexpr int kDeferredLookupAttempts = 3;
  static constexpr std::chrono::seconds kDeferredLookupPause{1};

  struct Options {
    // Required; must outlive the router and every task it starts.
    OnlineModelServices* services = nullptr;
    // The local helper's supervisor; the shared one when null.
    AISubprocess* subprocess = nullptr;
    // Where the API key is read; the program's key store when null.
    const OpenRouterAPIKeyKeychainStore* keychain = nullptr;
    // Where the language and the model choices are read; the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    platform::Clock* clock = nullptr;  // the system clock when null
    LogManager* logger = nullptr;      // the shared logger when null
    // Where the tasks the router does not await run (the missing-key report, the streamed
    // answer's cost, the clean view's deferred lookups); the global queue when empty.
    asio::any_io_executor detachedExecutor;
    // The folder searched for grammar files; the program's resources folder when empty.
    std::function<std::optional<std::filesystem::path>()> resourcesDirectory;
  };

  using Message = OpenRouterClient::Message;
  using SegmentHandler = OnlineModelServices::SegmentHandler;
  // The caller's usage callback of a streamed answer: prompt and completion tokens.
  using UsageHandler = std::function<void(std::int64_t promptTokens, std::int64_t completionTokens)>;

  // The program's router over model services of its own, made on first use and never released.
  static LLMRouter& shared();

  explicit LLMRouter(Options options);
  LLMRouter(const LLMRouter&) = delete;
  LLMRouter& operator=(const LLMRouter&) = delete;

  // The stored key trimmed of white space and line breaks, or nothing.
  std::optional<std::string> openRouterApiKey() const;
  static std::optional<std::string> openRouterApiKey(const OpenRouterAPIKeyKeychainStore& keychain);
  // Whether summaries are made online: a key is stored. Reads the keychain, which may block the
  // calling thread until the keychain service answers.
  bool isSummariesRemote() const;
  static bool isSummariesRemote(const OpenRouterAPIKeyKeychainStore& keychain);
  // The key, or a PlatformError (kErrorDomain, 401, kMissingAPIKeyDescription) after starting the
  // missing-key report to the health monitor, which the throw does not wait for.
  std::string requireAPIKey() const;
  // The clean view always resolves its one fixed model; other roles resolve the override when
  // given, else the current Set's stored choice for the role's kind.
  RemoteModelResolution remoteModelResolution(RemoteModelRole role,
                                              const std::optional<std::string>& override,
                                              bool requestedReasoningEnabled) const;

  // A streamed chat answer (role chat). onUsage gets the token counts as soon as the stream
  // reports them; the cost is recorded in a task of its own that onUsage does not wait for.
  asio::awaitable<void> streamChat(std::string prompt, std::string context, bool includeCitations,
                                   std::optional<std::string> scopeHint, std::vector<Message> history,
                                   bool reasoningEnabled, std::optional<std::string> chatModelId,
                                   SegmentHandler onSegment, UsageHandler onUsage);
  // A non-streamed answer built like the streamed one: the chat engine with role chat, the summary
  // service with role longSummary. The grammar plays no part online.
  asio::awaitable<std::string> chat(std::string prompt, std::string context, bool citations,
                                    std::optional<std::int64_t> maxTokens, std::optional<GrammarKind> grammar,
                                    std::vector<Message> history, bool reasoningEnabled, RemoteModelRole role,
                                    std::optional<std::string> scopeHint,
                                    std::optional<std::string> chatModelId);
  // A non-streamed answer to a system and a user text the caller made (the temporal-intent
  // question).
  asio::awaitable<std::string> chat(std::string system, std::string user,
                                    std::optional<std::int64_t> maxTokens, std::optional<double> temperature,
                                    RemoteModelRole role, std::optional<std::string> chatModelId);
  // One labelling request of the clean reading view; trace tags its log lines.
  asio::awaitable<HTMLCleanViewRequestResult> htmlCleanViewLabels(std::string trace, std::string system,
                                                                  std::string user,
                                                                  std::optional<std::int64_t> maxTokens);
  // htmlCleanViewLabels as the clean view's request function, for registering at start.
  HTMLCleanViewRequestFunction htmlCleanViewRequest();
  // The local chat of the tag service's mixed-mode path, handed to the local helper; a grammar
  // that is not found is left out with a warning.
  asio::awaitable<std::string> chat(std::string prompt, std::string context, std::string chatModel,
                                    bool includeCitations, bool reasoningEnabled, int maxTokens,
                                    std::vector<std::string> history, std::optional<GrammarKind> grammar);

  // One generation lookup with a short time-out: the provider's name, or nothing (also when the
  // lookup fails, which is logged as deferred).
  asio::awaitable<std::optional<std::string>> immediateHTMLCleanViewProvider(std::string apiKey,
                                                                             std::string generationId,
                                                                             std::string trace,
                                                                             std::string model);
  // Starts the background lookups of a generation and returns at once; their outcome only reaches
  // the log.
  void scheduleHTMLCleanViewGenerationMetadataLog(std::string apiKey, std::string generationId,
                                                  std::string trace, std::string model);

 private:
  OnlineModelServices::ChatRequest chatStyleRequest(std::string prompt, const std::string& context,
                                                    bool citations,
                                                    const std::optional<std::string>& scopeHint,
                                                    std::vector<Message> history,
                                                    const RemoteModelResolution& resolution,
                                                    std::string apiKey) const;
  asio::awaitable<void> recordCost(std::string model, std::optional<OpenRouterClient::Usage> usage);
  asio::awaitable<std::string> sendAndRecord(OnlineModelServices::ChatRequest request);

  OnlineModelServices& services_;
  AISubprocess* subprocess_;
  const OpenRouterAPIKeyKeychainStore& keychain_;
  platform::UserDefaults& defaults_;
  platform::Clock& clock_;
  LogManager& logger_;
  asio::any_io_executor detachedExecutor_;
  std::function<std::optional<std::filesystem::path>()> resourcesDirectory_;
};

}  // namespace quorvel
