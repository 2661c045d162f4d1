// One non-streamed chat completion for a model role on behalf of the processing pipeline (micro
// summaries, titles, tags) and of tag consolidation, priced: the stored key, the role's model for
// the current Set, the request, its outcome reported to the adaptive concurrency controller with
// the stage's admission claim, the cost from the usage or the model's prices, booked with the
// background cost accumulator and charged to the stage's source. No state of its own besides its
// services, so it may be called from many pipeline tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/online/OnlineRequestContext.h"
#include "ai/online/OpenRouterClient.h"
#include "core/models/RemoteModelRole.h"

namespace quorvel {

class OnlineModelServices;

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

class OpenRouterPipelineClient {
 public:
  static constexpr std::string_view kErrorDomain = "OpenRouterPipelineClient";
  static constexpr std::int64_t kMissingAPIKeyCode = 401;
  static constexpr std::string_view kMissingAPIKeyDescription = "OpenRouter API key required";

  struct CompletionResult {
    std::string text;
    // Dollars; absent when neither a reported cost nor a price was available.
    std::optional<double> costUSD;

    friend bool operator==(const CompletionResult&, const CompletionResult&) = default;
  };

  struct Options {
    // The program's model services over a client of this object's own when null.
    OnlineModelServices* services = nullptr;
    platform::UserDefaults* defaults = nullptr;  // the standard store when null
    platform::Clock* clock = nullptr;            // the system clock when null
    // The stored key, trimmed; OpenRouterAPIKeyStore::loadTrimmed() when empty.
    std::function<std::optional<std::string>()> loadAPIKey;
    // Where the missing key is reported, not awaited: the global queue when empty.
    asio::any_io_executor reportExecutor;
  };

  // The program's client, made on first use and never released.
  static OpenRouterPipelineClient& shared();

  explicit OpenRouterPipelineClient(Options options);
  ~OpenRouterPipelineClient();
  OpenRouterPipelineClient(const OpenRouterPipelineClient&) = delete;
  OpenRouterPipelineClient& operator=(const OpenRouterPipelineClient&) = delete;

  // modelId overrides the Set's selection in its stored form (not for the clean view's role);
  // maxTokens is always sent. Throws PlatformError (kErrorDomain, 401) without a stored key,
  // before any request; a failed request's error is rethrown unchanged. The context's claim goes
  // with the outcome report, its cost context to the source metering.
  asio::awaitable<CompletionResult> completeWithCost(std::string system, std::string user,
                                                     RemoteModelRole role, std::optional<std::string> modelId,
                                                     std::int64_t maxTokens,
                                                     std::optional<double> temperature,
                                                     OnlineRequestContext context = {});
  asio::awaitable<std::string> complete(std::string system, std::string user, RemoteModelRole role,
                                        std::optional<std::string> modelId, std::int64_t maxTokens,
                                        std::optional<double> temperature, OnlineRequestContext context = {});

  // The reported cost when present and finite, else the fallback when finite; raised to 0 when
  // negative.
  static std::optional<double> resolvedCostUSD(std::optional<double> providerCost,
                                               std::optional<double> fallback);

 private:
  // After an answer: the success report, the cost from the reply or the model's prices, the
  // month's spend and the source's meter. The cost, or none.
  asio::awaitable<std::optional<double>> bookCompletion(std::string modelId,
                                                        std::optional<OpenRouterClient::Usage> usage,
                                                        double latency, OnlineRequestContext context);
  std::string requireAPIKey();
  asio::awaitable<std::optional<double>> computedCost(std::string modelId, std::int64_t promptTokens,
                                                      std::int64_t completionTokens);

  std::unique_ptr<OnlineModelServices> ownServices_;
  OnlineModelServices* services_;
  platform::UserDefaults* defaults_;
  platform::Clock* clock_;
  std::function<std::optional<std::string>()> loadAPIKey_;
  asio::any_io_executor reportExecutor_;
};

}  // namespace quorvel
