/*
 * Forwards the calls of the online pipeline to the objects that do the work, with small
 * conversions on the way. Requests go to the client held here, while costs and request outcomes go
 * to the books given at construction or, where one is null, to the shared one. Those books are
 * looked up at the time of a call, so construction does not create them. Most of the operations
 * are coroutines that take their arguments by value, which keeps them alive across the suspension.
 */
#include "ai/online/OpenRouterModelServices.h"

#include <limits>
#include <utility>

#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterBackgroundCostAccumulator.h"
#include "ai/online/OpenRouterCostTracker.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/OpenRouterPricingService.h"
#include "core/models/RemoteModelOption.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

namespace quorvel {

// Members are initialized in the order of their declaration, and client_ comes last because it
// moves from the options that health_ reads. The monitor and the pricing service are held by
// reference and must outlive this object.
OpenRouterModelServices::OpenRouterModelServices(OpenRouterClient::Options options,
                                                 OpenRouterPricingService* pricing, CostBooks costBooks)
    : health_(options.healthMonitor != nullptr ? *options.healthMonitor : OpenRouterHealthMonitor::shared()),
      pricing_(pricing != nullptr ? *pricing : OpenRouterPricingService::shared()),
      costBooks_(costBooks),
      client_(std::move(options)) {}

// The shared books are reached on first use only: a services object made for its requests alone
// makes no main queue or settings of its own.
OpenRouterModelServices::CostBooks OpenRouterModelServices::costBooks() const {
  // Works on a copy, so the member keeps its nulls and the lookup is repeated at the next call. A
  // call fills in all four books, even if the caller uses one; concurrency is left as it is, since
  // concurrency() resolves it.
  CostBooks books = costBooks_;
  if (books.tracker == nullptr) books.tracker = &OpenRouterCostTracker::shared();
  if (books.mainQueue == nullptr) books.mainQueue = &platform::MainQueue::shared();
  if (books.accumulator == nullptr) books.accumulator = &OpenRouterBackgroundCostAccumulator::shared();
  // Made on first use, the shared meter reads its settings at once.
  if (books.costWarningMeter == nullptr) books.costWarningMeter = &OnlineSourceCostWarningMeter::shared();
  return books;
}

asio::awaitable<OpenRouterClient::ChatResult> OpenRouterModelServices::chatWithUsage(
    ChatRequest request, OnlineRequestContext context) {
  co_return co_await client_.chatWithUsage(std::move(request), std::move(context));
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
  // The client takes seconds: 1500 ms become 1.5. Without the special case, max() would turn into
  // a huge but finite number instead of no limit.
  const double seconds = timeout == std::chrono::milliseconds::max()
                             ? std::numeric_limits<double>::infinity()
                             : std::chrono::duration<double>(timeout).count();
  co_return co_await client_.generationMetadata(std::move(apiKey), std::move(id), seconds);
}

asio::awaitable<void> OpenRouterModelServices::add(double cost, bool notify) {
  const CostBooks books = costBooks();
  // The tracker must be touched on its main queue, so the addition travels there as a job. The job
  // copies what it needs and holds no reference to this object. A tracker given without a queue is
  // called on the shared main queue.
  auto job = [tracker = books.tracker, cost, notify] { tracker->add(cost, notify); };
  co_await platform::runOn(books.mainQueue->executor(), std::move(job));
}

asio::awaitable<void> OpenRouterModelServices::addUsage(std::string modelId, std::int64_t promptTokens,
                                                        std::int64_t completionTokens, bool notify) {
  const std::optional<ModelPricing> prices = co_await pricing_.pricing(std::move(modelId));
  // Without prices the cost is unknown, and nothing is booked rather than a zero.
  if (!prices) co_return;
  // Prices count per token: at 0.000001 for the prompt and 0.000002 for the completion, 1000 and
  // 500 tokens cost 0.001 + 0.001 = 0.002.
  co_await add(prices->prompt * static_cast<double>(promptTokens) +
                   prices->completion * static_cast<double>(completionTokens),
               notify);
}

asio::awaitable<std::optional<ModelPricing>> OpenRouterModelServices::pricing(std::string modelId) {
  co_return co_await pricing_.pricing(std::move(modelId));
}

asio::awaitable<void> OpenRouterModelServices::recordUsage(std::string modelId, std::int64_t promptTokens,
                                                           std::int64_t completionTokens) {
  // Unlike addUsage, hands the token counts on unpriced; no price is looked up here.
  co_await costBooks().accumulator->recordUsage(std::move(modelId), promptTokens, completionTokens);
}

asio::awaitable<void> OpenRouterModelServices::record(double cost) {
  co_await costBooks().accumulator->record(cost);
}

asio::awaitable<void> OpenRouterModelServices::recordRequestCost(OnlineSourceCostWarningCostContext context,
                                                                 std::optional<double> costUSD) {
  // The cost may be absent, and that is passed on as it is, so the meter can tell an unknown cost
  // from a zero.
  co_await costBooks().costWarningMeter->recordRequestCost(context, costUSD);
}

// Reached alone: an outcome report makes none of the cost books.
OnlineAdaptiveConcurrencyController& OpenRouterModelServices::concurrency() const {
  return costBooks_.concurrency != nullptr ? *costBooks_.concurrency
                                           : OnlineAdaptiveConcurrencyController::shared();
}

asio::awaitable<void> OpenRouterModelServices::reportSuccess(
    double latency, std::chrono::system_clock::time_point now,
    std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim) {
  // The claim goes along with the outcome, so the controller can match the report to the admission
  // it gave.
  co_await concurrency().reportSuccess(latency, now, admissionClaim);
}

asio::awaitable<void> OpenRouterModelServices::reportFailure(
    std::exception_ptr error, std::optional<double> latency, std::chrono::system_clock::time_point now,
    std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim) {
  co_await concurrency().reportFailure(std::move(error), latency, now, admissionClaim);
}

asio::awaitable<void> OpenRouterModelServices::reportMissingAPIKey() {
  // This is the monitor taken from the client's options, so a missing key shows up in the same
  // place as the client's other issues.
  co_await health_.reportMissingAPIKey();
}

std::optional<std::string> OpenRouterModelServices::currentStoredValue(
    RemoteModelSelectionKind selection, const platform::UserDefaults& defaults) {
  // Like resolve below, a plain call that uses no member of this object and does not suspend.
  return RemoteModelOption::currentStoredValue(selection, defaults);
}

RemoteModelResolution OpenRouterModelServices::resolve(std::optional<std::string> stored,
                                                       RemoteModelRole role, bool requestedReasoningEnabled) {
  return RemoteModelOption::resolve(stored, role, requestedReasoningEnabled);
}

}  // namespace quorvel
