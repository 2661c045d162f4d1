// Turns one text into one embedding vector. A query gets the instruction its model expects, by the
// current operational mode; in mixed mode the local helper is asked (and refuses); online the text
// goes to the embeddings endpoint with one fixed model and a provider routing chosen by purpose,
// the outcome is reported to the adaptive concurrency controller and the cost recorded with the
// background accumulator and, for a metered request, the source cost meter. It neither chunks,
// batches, normalises nor stores vectors. Holds no mutable state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/online/OnlineModelServices.h"
#include "ai/online/OnlineRequestContext.h"
#include "ai/online/OpenRouterClient.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/EmbeddingPurpose.h"

namespace quorvel {

class AISubprocess;
class OpenRouterAPIKeyKeychainStore;

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

class EmbeddingsRouter {
 public:
  static constexpr std::string_view kModelId = "qwen/qwen3-embedding-8b";
  static constexpr std::string_view kErrorDomain = "EmbeddingsRouter";
  static constexpr std::int64_t kMissingAPIKeyCode = 401;
  static constexpr std::string_view kMissingAPIKeyDescription = "OpenRouter API key required";
  static constexpr std::string_view kOnlineQueryPrefix =
      "Instruct: Given a web search query, retrieve relevant passages that answer the query\nQuery: ";
  static constexpr std::string_view kMixedQueryPrefix =
      "Represent this sentence for searching relevant passages: ";

  struct Options {
    // Required; must outlive the router.
    OnlineModelServices* services = nullptr;
    // The local helper's supervisor; the shared one when null.
    AISubprocess* subprocess = nullptr;
    // Where the API key is read; the program's key store when null.
    const OpenRouterAPIKeyKeychainStore* keychain = nullptr;
    // Where the operational mode is read; the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    platform::Clock* clock = nullptr;  // the system clock when null
  };

  // The program's router, made on first use over model services of its own and never released.
  static EmbeddingsRouter& shared();

  explicit EmbeddingsRouter(Options options);
  EmbeddingsRouter(const EmbeddingsRouter&) = delete;
  EmbeddingsRouter& operator=(const EmbeddingsRouter&) = delete;

  // The model's vector for the text, unchanged. A pipeline stage passes its context: its claim goes
  // with the concurrency report and its cost context to the source meter; without one the report
  // carries no claim and the meter is not told.
  asio::awaitable<std::vector<float>> embed(std::string text, EmbeddingPurpose purpose,
                                            std::optional<OnlineRequestContext> context = std::nullopt);
  // The text as sent: a document unchanged, a query behind the mode's prefix.
  static std::string format(std::string_view text, EmbeddingPurpose purpose, AIOperationalMode mode);
  // The reported cost when usable, else the prompt tokens priced with the model's pricing; nothing
  // without either.
  asio::awaitable<std::optional<double>> resolvedOnlineEmbeddingCost(
      std::optional<OpenRouterClient::Usage> usage, std::int64_t promptTokens);

 private:
  asio::awaitable<std::vector<float>> embedOnline(std::string text, EmbeddingPurpose purpose,
                                                  std::optional<OnlineRequestContext> context);
  // After an answer: the success report, the cost from the reply or the model's price, the month's
  // spend and the source's meter.
  asio::awaitable<void> bookEmbedding(std::optional<OpenRouterClient::Usage> usage, double latency,
                                      std::optional<OnlineAdaptiveAdmissionClaim> claim,
                                      std::optional<OnlineSourceCostWarningCostContext> costContext);

  OnlineModelServices& services_;
  AISubprocess* subprocess_;
  const OpenRouterAPIKeyKeychainStore& keychain_;
  platform::UserDefaults& defaults_;
  platform::Clock& clock_;
};

}  // namespace quorvel
