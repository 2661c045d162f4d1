// The program's OnlineModelServices: the requests go to an OpenRouter client of its own, the
// missing key to the health monitor, prices to the pricing service, interactive costs to the monthly
// cost tracker, background costs to the background accumulator, request costs of a source to the
// source cost meter, the outcomes of pipeline requests to the adaptive concurrency controller and
// model choices to the catalog.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ai/online/OnlineModelServices.h"
#include "ai/online/OpenRouterClient.h"

namespace quorvel {

class OnlineSourceCostWarningMeter;
class OpenRouterBackgroundCostAccumulator;
class OpenRouterCostTracker;
class OpenRouterHealthMonitor;
class OpenRouterPricingService;

class OnlineAdaptiveConcurrencyController;

namespace platform {
class MainQueue;
}

// Where the services book costs and report the outcomes of pipeline requests; the shared ones
// when null.
struct OpenRouterCostBooks {
  OpenRouterCostTracker* tracker = nullptr;
  platform::MainQueue* mainQueue = nullptr;  // where the tracker lives
  OpenRouterBackgroundCostAccumulator* accumulator = nullptr;
  OnlineSourceCostWarningMeter* costWarningMeter = nullptr;
  OnlineAdaptiveConcurrencyController* concurrency = nullptr;
};

class OpenRouterModelServices final : public OnlineModelServices {
 public:
  using CostBooks = OpenRouterCostBooks;

  // The client's options; its health monitor also hears of missing keys. The shared pricing
  // service when none is given.
  explicit OpenRouterModelServices(OpenRouterClient::Options options = {},
                                   OpenRouterPricingService* pricing = nullptr, CostBooks costBooks = {});

  OpenRouterClient& client() { return client_; }

  asio::awaitable<OpenRouterClient::ChatResult> chatWithUsage(ChatRequest request,
                                                              OnlineRequestContext context = {}) override;
  asio::awaitable<void> streamChat(ChatRequest request, SegmentHandler onSegment,
                                   StreamUsageHandler onUsage) override;
  asio::awaitable<OpenRouterClient::EmbeddingsResult> embeddingsWithUsage(
      std::string model, std::string apiKey, std::vector<std::string> inputs,
      OpenRouterProviderRouting providerRouting, OnlineRequestContext context) override;
  // A time-out of milliseconds::max() waits without a limit.
  asio::awaitable<OpenRouterClient::GenerationMetadata> generationMetadata(
      std::string apiKey, std::string id, std::chrono::milliseconds timeout) override;

  asio::awaitable<void> add(double cost, bool notify) override;
  asio::awaitable<void> addUsage(std::string modelId, std::int64_t promptTokens,
                                 std::int64_t completionTokens, bool notify) override;
  asio::awaitable<std::optional<ModelPricing>> pricing(std::string modelId) override;
  asio::awaitable<void> recordUsage(std::string modelId, std::int64_t promptTokens,
                                    std::int64_t completionTokens) override;
  asio::awaitable<void> record(double cost) override;
  asio::awaitable<void> recordRequestCost(OnlineSourceCostWarningCostContext context,
                                          std::optional<double> costUSD) override;
  asio::awaitable<void> reportSuccess(double latency, std::chrono::system_clock::time_point now,
                                      std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim) override;
  asio::awaitable<void> reportFailure(std::exception_ptr error, std::optional<double> latency,
                                      std::chrono::system_clock::time_point now,
                                      std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim) override;

  asio::awaitable<void> reportMissingAPIKey() override;

  std::optional<std::string> currentStoredValue(RemoteModelSelectionKind selection,
                                                const platform::UserDefaults& defaults) override;
  RemoteModelResolution resolve(std::optional<std::string> stored, RemoteModelRole role,
                                bool requestedReasoningEnabled) override;

 private:
  CostBooks costBooks() const;
  OnlineAdaptiveConcurrencyController& concurrency() const;

  OpenRouterHealthMonitor& health_;
  OpenRouterPricingService& pricing_;
  CostBooks costBooks_;
  OpenRouterClient client_;
};

}  // namespace quorvel
