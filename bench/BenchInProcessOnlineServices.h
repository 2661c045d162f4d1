// Online model services answered in process for the chat benchmarks: every question's vector is
// the one given, every completion the temporal plan "none", a streamed answer nothing, and no cost
// or health report goes anywhere. No HTTP is timed.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/online/OnlineModelServices.h"
#include "core/models/RemoteModelOption.h"
#include "platform/UserDefaults.h"

namespace quorvel::bench_support {

// Stands in for the online services behind the same interface the chat code uses, so a benchmark
// times the program's own work. Completions return this constant and embeddings return copies of
// the constructor's vector, whatever the request says. The coroutines finish without waiting on
// anything, and no call changes the object, so results do not depend on the order of calls. Model
// selection is the exception to the canned answers: it is forwarded to the program's own rules.
inline constexpr const char* kNoTemporalIntent =
    R"({"intent":"none","applies_to":"unclear","start":null,"end_exclusive":null})";

// The given vector for every embedding, the plan "none" for every completion.
class InProcessServices final : public OnlineModelServices {
 public:
  // Takes the vector as it comes, without checking its length; an empty one makes every embedding
  // empty.
  explicit InProcessServices(std::vector<float> query) : query_(std::move(query)) {}

  asio::awaitable<OpenRouterClient::ChatResult> chatWithUsage(ChatRequest, OnlineRequestContext) override {
    // Only the text is filled in; the three optional fields stay empty.
    co_return OpenRouterClient::ChatResult{kNoTemporalIntent, std::nullopt, std::nullopt, std::nullopt};
  }
  // Neither handler is called, so the awaiting caller sees a stream that ends without a segment or
  // a usage report.
  asio::awaitable<void> streamChat(ChatRequest, SegmentHandler, StreamUsageHandler) override { co_return; }
  asio::awaitable<OpenRouterClient::EmbeddingsResult> embeddingsWithUsage(std::string, std::string,
                                                                          std::vector<std::string> inputs,
                                                                          OpenRouterProviderRouting,
                                                                          OnlineRequestContext) override {
    OpenRouterClient::EmbeddingsResult result;
    // One copy per input keeps the result as long as the request: three texts give three equal
    // vectors, and no texts give none.
    result.embeddings.assign(inputs.size(), query_);
    co_return result;
  }
  asio::awaitable<OpenRouterClient::GenerationMetadata> generationMetadata(
      std::string, std::string, std::chrono::milliseconds) override {
    co_return OpenRouterClient::GenerationMetadata{};
  }
  // The co_return is what makes such a body a coroutine; without it the function would end without
  // returning an awaitable.
  asio::awaitable<void> add(double, bool) override { co_return; }
  asio::awaitable<void> addUsage(std::string, std::int64_t, std::int64_t, bool) override { co_return; }
  // An empty optional means no price is given for any model.
  asio::awaitable<std::optional<ModelPricing>> pricing(std::string) override { co_return std::nullopt; }
  asio::awaitable<void> recordUsage(std::string, std::int64_t, std::int64_t) override { co_return; }
  asio::awaitable<void> record(double) override { co_return; }
  asio::awaitable<void> recordRequestCost(OnlineSourceCostWarningCostContext,
                                          std::optional<double>) override {
    co_return;
  }
  asio::awaitable<void> reportSuccess(double, std::chrono::system_clock::time_point,
                                      std::optional<OnlineAdaptiveAdmissionClaim>) override {
    co_return;
  }
  // The exception is dropped, not rethrown, so reporting a failure never raises one here.
  asio::awaitable<void> reportFailure(std::exception_ptr, std::optional<double>,
                                      std::chrono::system_clock::time_point,
                                      std::optional<OnlineAdaptiveAdmissionClaim>) override {
    co_return;
  }
  asio::awaitable<void> reportMissingAPIKey() override { co_return; }
  // Reads the settings passed in, so the model choice still follows what the benchmark stored
  // there.
  std::optional<std::string> currentStoredValue(RemoteModelSelectionKind selection,
                                                const platform::UserDefaults& defaults) override {
    return RemoteModelOption::currentStoredValue(selection, defaults);
  }
  RemoteModelResolution resolve(std::optional<std::string> stored, RemoteModelRole role,
                                bool requestedReasoningEnabled) override {
    return RemoteModelOption::resolve(stored, role, requestedReasoningEnabled);
  }

 private:
  // Set once by the constructor and only copied from afterwards.
  std::vector<float> query_;
};

}  // namespace quorvel::bench_support
