#include "ai/online/OpenRouterModelServices.h"

#include <limits>
#include <utility>

#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/OpenRouterPricingService.h"
#include "core/RemoteModelOption.h"

namespace quorvel {

OpenRouterModelServices::OpenRouterModelServices(OpenRouterClient::Options options,
                                                 OpenRouterPricingService* pricing,
                                                 OnlineSourceCostWarningMeter* costWarningMeter)
    : health_(options.healthMonitor != nullptr ? *options.healthMonitor : OpenRouterHealthMonitor::shared()),
      pricing_(pricing != nullptr ? *pricing : OpenRouterPricingService::shared()),
      costWarningMeter_(costWarningMeter),
      client_(std::move(options)) {}

asio::awaitable<OpenRouterClient::ChatResult> OpenRouterModelServices::chatWithUsage(ChatRequest request) {
  co_return co_await client_.chatWithUsage(std::move(request));
}

asio::awaitable<void> OpenRouterModelServices::streamChat(ChatRequest request, SegmentHandler onSegment,
                                                          StreamUsageHandler onUsage) {
  co_await client_.streamChat(std::move(request), std::move(onSegment), std::move(onUsage));
}

asio::awaitable<OpenRouterClient::EmbeddingsResult> OpenRouterModelServices::embeddingsWithUsage(
    std::string model, std::string apiKey, std::vector<std::string> inputs,
    OpenRouterProviderRouting providerRouting, OnlineRequestContext context) {
  co_return co_await client_.embeddingsWithUsage(std::move(model), std::move(apiKey), std::move(inputs),
                                                 std::move(providerRouting), std::move(context));
}

asio::awaitable<OpenRouterClient::GenerationMetadata> OpenRouterModelServices::generationMetadata(
    std::string apiKey, std::string id, std::chrono::milliseconds timeout) {
  const double seconds = timeout == std::chrono::milliseconds::max()
                             ? std::numeric_limits<double>::infinity()
                             : std::chrono::duration<double>(timeout).count();
  co_return co_await client_.generationMetadata(std::move(apiKey), std::move(id), seconds);
}

asio::awaitable<void> OpenRouterModelServices::add(double, bool) { co_return; }

asio::awaitable<void> OpenRouterModelServices::addUsage(std::string, std::int64_t, std::int64_t, bool) {
  co_return;
}

asio::awaitable<std::optional<ModelPricing>> OpenRouterModelServices::pricing(std::string modelId) {
  co_return co_await pricing_.pricing(std::move(modelId));
}

asio::awaitable<void> OpenRouterModelServices::recordUsage(std::string, std::int64_t, std::int64_t) {
  co_return;
}

asio::awaitable<void> OpenRouterModelServices::record(double) { co_return; }

asio::awaitable<void> OpenRouterModelServices::recordRequestCost(OnlineSourceCostWarningCostContext context,
                                                                 std::optional<double> costUSD) {
  OnlineSourceCostWarningMeter& meter =
      costWarningMeter_ != nullptr ? *costWarningMeter_ : OnlineSourceCostWarningMeter::shared();
  co_await meter.recordRequestCost(context, costUSD);
}

asio::awaitable<void> OpenRouterModelServices::reportSuccess(double, std::chrono::system_clock::time_point,
                                                             std::optional<OnlineAdaptiveAdmissionClaim>) {
  co_return;
}

asio::awaitable<void> OpenRouterModelServices::reportFailure(std::exception_ptr, std::optional<double>,
                                                             std::chrono::system_clock::time_point,
                                                             std::optional<OnlineAdaptiveAdmissionClaim>) {
  co_return;
}

asio::awaitable<void> OpenRouterModelServices::reportMissingAPIKey() {
  co_await health_.reportMissingAPIKey();
}

std::optional<std::string> OpenRouterModelServices::currentStoredValue(
    RemoteModelSelectionKind selection, const platform::UserDefaults& defaults) {
  return RemoteModelOption::currentStoredValue(selection, defaults);
}

RemoteModelResolution OpenRouterModelServices::resolve(std::optional<std::string> stored,
                                                       RemoteModelRole role, bool requestedReasoningEnabled) {
  return RemoteModelOption::resolve(stored, role, requestedReasoningEnabled);
}

}  // namespace quorvel
