// What the language-model and embeddings routers ask of the online model client around them: the
// requests, the monthly cost tracker and the pricing, the background cost accumulator, the source
// cost meter, the adaptive concurrency controller, the health monitor and the model catalog. One
// narrow seam, so the routers are tested against a recording fake and the program plugs in the
// real members. Every call may be made from any executor; an implementation hops to wherever its
// member lives (the cost tracker and the health monitor on the main queue, the others on their own
// queues) and resumes the caller when done.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/online/OnlineRequestContext.h"
#include "ai/online/OpenRouterClient.h"
#include "core/models/OpenRouterProviderRouting.h"
#include "core/models/RemoteModelResolution.h"
#include "core/models/RemoteModelRole.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

// The cached price of a model, in dollars per token.
struct ModelPricing {
  double prompt = 0;
  double completion = 0;

  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

class OnlineModelServices {
 public:
  // One chat completion, streamed or not. Absent values are left out of the request.
  using ChatRequest = OpenRouterClient::ChatParameters;

  // A plain chat of the resolved model (its id, reasoning and provider routing) with reasoning off.
  static ChatRequest plainChatRequest(const RemoteModelResolution& resolution, std::string apiKey,
                                      std::string system, std::string user,
                                      std::optional<std::int64_t> maxTokens,
                                      std::optional<double> temperature) {
    ChatRequest request;
    request.model = resolution.modelId;
    request.apiKey = std::move(apiKey);
    request.system = std::move(system);
    request.user = std::move(user);
    request.maxTokens = maxTokens;
    request.temperature = temperature;
    request.reasoningConfig = resolution.reasoningConfig;
    request.providerRouting = resolution.providerRouting;
    request.reasoningEnabled = false;
    return request;
  }

  using SegmentHandler = OpenRouterClient::SegmentHandler;
  using StreamUsageHandler = OpenRouterClient::StreamUsageHandler;

  virtual ~OnlineModelServices() = default;

  // The client. All throw transport, HTTP and provider errors unchanged.
  // The context's cost context goes to the pipeline request log.
  virtual asio::awaitable<OpenRouterClient::ChatResult> chatWithUsage(ChatRequest request,
                                                                      OnlineRequestContext context = {}) = 0;
  virtual asio::awaitable<void> streamChat(ChatRequest request, SegmentHandler onSegment,
                                           StreamUsageHandler onUsage) = 0;
  // The context's cost context goes to the pipeline request log.
  virtual asio::awaitable<OpenRouterClient::EmbeddingsResult> embeddingsWithUsage(
      std::string model, std::string apiKey, std::vector<std::string> inputs,
      OpenRouterProviderRouting providerRouting, OnlineRequestContext context) = 0;
  virtual asio::awaitable<OpenRouterClient::GenerationMetadata> generationMetadata(
      std::string apiKey, std::string id, std::chrono::milliseconds timeout) = 0;

  // The monthly cost tracker: adds an amount in dollars (notify: post the cost-updated notice), or
  // prices the tokens with the model's pricing and adds that, nothing without a pricing.
  virtual asio::awaitable<void> add(double cost, bool notify) = 0;
  virtual asio::awaitable<void> addUsage(std::string modelId, std::int64_t promptTokens,
                                         std::int64_t completionTokens, bool notify) = 0;
  // The cached or fetched pricing of a model; nothing when unknown or when the lookup fails.
  virtual asio::awaitable<std::optional<ModelPricing>> pricing(std::string modelId) = 0;

  // The background cost accumulator: prices one request's tokens, or takes its cost (a finite
  // amount raised to 0 when negative; others ignored), for its next flush.
  virtual asio::awaitable<void> recordUsage(std::string modelId, std::int64_t promptTokens,
                                            std::int64_t completionTokens) = 0;
  virtual asio::awaitable<void> record(double cost) = 0;

  // The source cost warning meter: one request's cost, possibly unknown, charged to its source and
  // stage.
  virtual asio::awaitable<void> recordRequestCost(OnlineSourceCostWarningCostContext context,
                                                  std::optional<double> costUSD) = 0;

  // The adaptive concurrency controller; latencies in seconds. Neither fails.
  virtual asio::awaitable<void> reportSuccess(double latency, std::chrono::system_clock::time_point now,
                                              std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim) = 0;
  virtual asio::awaitable<void> reportFailure(std::exception_ptr error, std::optional<double> latency,
                                              std::chrono::system_clock::time_point now,
                                              std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim) = 0;

  // The health monitor of the online service: a request found no API key.
  virtual asio::awaitable<void> reportMissingAPIKey() = 0;

  // The model catalog: the value stored for the current Set's choice of this kind, and what a
  // stored value (none: the role's default) resolves to for a role.
  virtual std::optional<std::string> currentStoredValue(RemoteModelSelectionKind selection,
                                                        const platform::UserDefaults& defaults) = 0;
  virtual RemoteModelResolution resolve(std::optional<std::string> stored, RemoteModelRole role,
                                        bool requestedReasoningEnabled) = 0;
};

}  // namespace quorvel
