/*
 * Runs one system-and-user completion and books what it cost. completeWithCost reads the key,
 * settles the model, sends the request and times it; then either the failure is reported and
 * rethrown, or bookCompletion reports the success and records the cost. The cost named by the
 * provider comes first, and a price computed from the token counts stands in when there is none.
 * Services, settings, clock and key loader can be replaced through the options, with the program's
 * own as defaults.
 */
#include "ai/online/OpenRouterPipelineClient.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "ai/online/OnlineModelServices.h"
#include "ai/online/OpenRouterModelServices.h"
#include "core/diagnostics/PlatformError.h"
#include "core/models/RemoteModelOption.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

OpenRouterPipelineClient& OpenRouterPipelineClient::shared() {
  // Never deleted, so requests still running at program exit do not lose the client under them.
  static OpenRouterPipelineClient* client = new OpenRouterPipelineClient(Options{});
  return *client;
}

// A services object from the options is borrowed and must outlive this client; otherwise
// ownServices_ holds one made here. The initializer of services_ reads ownServices_, which
// therefore has to be declared before it.
OpenRouterPipelineClient::OpenRouterPipelineClient(Options options)
    : ownServices_(options.services != nullptr ? nullptr : std::make_unique<OpenRouterModelServices>()),
      services_(options.services != nullptr ? options.services : ownServices_.get()),
      defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      loadAPIKey_(options.loadAPIKey ? std::move(options.loadAPIKey)
                                     : std::function<std::optional<std::string>()>(
                                           [] { return OpenRouterAPIKeyStore::loadTrimmed(); })),
      reportExecutor_(options.reportExecutor ? options.reportExecutor
                                             : platform::GlobalQueue::shared().executor()) {}

// Defined here, where OpenRouterModelServices is a complete type, as a unique_ptr needs for its
// delete.
OpenRouterPipelineClient::~OpenRouterPipelineClient() = default;

std::optional<double> OpenRouterPipelineClient::resolvedCostUSD(std::optional<double> providerCost,
                                                                std::optional<double> fallback) {
  // An empty result means the cost is unknown, which differs from 0. A provider cost of NaN with a
  // fallback of 0.002 gives 0.002; a provider cost of -0.01 gives 0, and the fallback is not
  // asked.
  std::optional<double> cost;
  if (providerCost && std::isfinite(*providerCost)) {
    cost = providerCost;
  } else if (fallback && std::isfinite(*fallback)) {
    cost = fallback;
  }
  if (cost && *cost < 0) cost = 0.0;
  return cost;
}

std::string OpenRouterPipelineClient::requireAPIKey() {
  std::optional<std::string> key = loadAPIKey_();
  // An empty key counts as missing.
  if (key && !key->empty()) return std::move(*key);
  // Not awaited: the caller learns of the missing key from the error at once.
  platform::coSpawn(reportExecutor_, [services = services_]() -> asio::awaitable<void> {
    co_await services->reportMissingAPIKey();
  });
  throw PlatformError(std::string(kErrorDomain), kMissingAPIKeyCode, std::string(kMissingAPIKeyDescription));
}

asio::awaitable<std::optional<double>> OpenRouterPipelineClient::computedCost(std::string modelId,
                                                                              std::int64_t promptTokens,
                                                                              std::int64_t completionTokens) {
  // With no tokens on either side there is nothing to price, so the lookup is spared and the cost
  // stays unknown.
  if (promptTokens < 1 && completionTokens < 1) co_return std::nullopt;
  const std::optional<ModelPricing> pricing = co_await services_->pricing(std::move(modelId));
  if (!pricing) co_return std::nullopt;
  const double prompt = pricing->prompt * static_cast<double>(promptTokens);
  const double completion = pricing->completion * static_cast<double>(completionTokens);
  // With prices of 0.000001 and 0.000004 per token, 1200 prompt and 300 completion tokens give
  // 0.0012 + 0.0012 = 0.0024.
  co_return prompt + completion;
}

asio::awaitable<std::optional<double>> OpenRouterPipelineClient::bookCompletion(
    std::string modelId, std::optional<OpenRouterClient::Usage> usage, double latency,
    OnlineRequestContext context) {
  // Comes first, so the claim does not wait for the price lookup and the bookings below.
  co_await services_->reportSuccess(latency, clock_->wallNow(), context.admissionClaim);

  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::optional<double> providerCost;
  if (usage) {
    promptTokens = usage->promptTokens.value_or(0);
    completionTokens = usage->completionTokens.value_or(0);
    providerCost = usage->normalizedCostUSD();
  }
  std::optional<double> fallback;
  // Prices are looked up just when the provider named no cost. The model id is copied because
  // recordUsage may need it further down.
  if (!providerCost) fallback = co_await computedCost(modelId, promptTokens, completionTokens);
  const std::optional<double> cost = resolvedCostUSD(providerCost, fallback);

  // A known cost is recorded even if it is 0. Without one the token counts are recorded instead,
  // and an answer with neither leaves no entry.
  if (cost) {
    co_await services_->record(*cost);
  } else if (promptTokens >= 1 || completionTokens >= 1) {
    co_await services_->recordUsage(modelId, promptTokens, completionTokens);
  }
  if (context.costContext) co_await services_->recordRequestCost(*context.costContext, cost);
  co_return cost;
}

asio::awaitable<OpenRouterPipelineClient::CompletionResult> OpenRouterPipelineClient::completeWithCost(
    std::string system, std::string user, RemoteModelRole role, std::optional<std::string> modelId,
    std::int64_t maxTokens, std::optional<double> temperature, OnlineRequestContext context) {
  // Throws before a model is chosen or a request built, so nothing is sent without a key.
  std::string apiKey = requireAPIKey();

  std::optional<std::string> stored;
  // The order matters: this role has a fixed model that wins even over a modelId from the caller.
  // Next comes the caller's modelId, then the user's stored choice for the role. If none applies,
  // stored stays empty and resolve has to settle the model.
  if (role == RemoteModelRole::htmlCleanView) {
    stored = RemoteModelOption::deepSeekHigh().storageId;
  } else if (modelId) {
    stored = std::move(modelId);
  } else if (const std::optional<RemoteModelSelectionKind> kind = selectionKind(role)) {
    stored = services_->currentStoredValue(*kind, *defaults_);
  }
  const RemoteModelResolution resolution = services_->resolve(stored, role, false);

  OnlineModelServices::ChatRequest request = OnlineModelServices::plainChatRequest(
      resolution, std::move(apiKey), std::move(system), std::move(user), maxTokens, temperature);

  // The steady clock measures the latency, since a change of the system time would distort a
  // difference of wall times.
  const auto started = clock_->steadyNow();
  auto secondsSinceStart = [this, started] {
    return std::chrono::duration<double>(clock_->steadyNow() - started).count();
  };
  OpenRouterClient::ChatResult result;
  std::exception_ptr failure;
  // The exception is kept and dealt with after the handler, because co_await is not allowed inside
  // a catch block.
  try {
    // The context is copied here, as its claim and cost context are needed after the request.
    result = co_await services_->chatWithUsage(std::move(request), context);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Detached: a failed or cancelled request still gives back its admission claim.
    auto reporting =
        services_->reportFailure(failure, secondsSinceStart(), clock_->wallNow(), context.admissionClaim);
    co_await platform::detachedFromCancellation(std::move(reporting));
    // Rethrows the same exception, so the caller sees the request's own error with its type.
    std::rethrow_exception(failure);
  }
  // Detached: an answer that came back is paid for, so its cost is booked and its claim given back
  // whatever becomes of the task that asked.
  auto booking = bookCompletion(resolution.modelId, result.usage, secondsSinceStart(), std::move(context));
  // The latency was taken when the booking was created, so the time spent on booking does not
  // count towards it.
  const std::optional<double> cost = co_await platform::detachedFromCancellation(std::move(booking));
  co_return CompletionResult{std::move(result.text), cost};
}

asio::awaitable<std::string> OpenRouterPipelineClient::complete(
    std::string system, std::string user, RemoteModelRole role, std::optional<std::string> modelId,
    std::int64_t maxTokens, std::optional<double> temperature, OnlineRequestContext context) {
  // The cost is dropped from the result here but has already been booked.
  CompletionResult result =
      co_await completeWithCost(std::move(system), std::move(user), role, std::move(modelId), maxTokens,
                                temperature, std::move(context));
  co_return std::move(result.text);
}

}  // namespace quorvel
