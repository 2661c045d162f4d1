/*
 * Turns a text into one embedding vector, through the local subprocess in mixed mode and through
 * OpenRouter otherwise. embed() reads the mode once and uses it both for the query prefix and for
 * the route, so the two agree even if the setting changes meanwhile. The online path loads the
 * key, times the request, and then reports either the failure or the success; a success is also
 * booked as a cost or, when no cost can be found, as a token count. Reporting and booking are
 * awaited before the caller gets the vector or the exception.
 */
#include "ai/EmbeddingsRouter.h"

#include "ai/AISubprocess.h"
#include "ai/AISubprocessError.h"
#include "ai/online/OpenRouterModelServices.h"
#include "core/diagnostics/PlatformError.h"
#include "core/models/OpenRouterProviderRouting.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/UserDefaults.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

namespace quorvel {

namespace {

double secondsBetween(std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

EmbeddingsRouter& EmbeddingsRouter::shared() {
  static EmbeddingsRouter* router = [] {
    Options options;
    options.services = new OpenRouterModelServices();
    return new EmbeddingsRouter(options);
  }();
  return *router;
}

// services is dereferenced at once and has no fallback, so it must not be null. subprocess_ stays
// a pointer and may be null; embed() then picks the shared one, and only in mixed mode.
EmbeddingsRouter::EmbeddingsRouter(Options options)
    : services_(*options.services),
      subprocess_(options.subprocess),
      keychain_(options.keychain != nullptr ? *options.keychain : OpenRouterAPIKeyStore::keychain()),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()) {}

// Documents pass through unchanged in both modes; queries get the prefix of the current mode.
std::string EmbeddingsRouter::format(std::string_view text, EmbeddingPurpose purpose,
                                     AIOperationalMode mode) {
  if (purpose == EmbeddingPurpose::document) return std::string(text);
  const std::string_view prefix = mode == AIOperationalMode::online ? kOnlineQueryPrefix : kMixedQueryPrefix;
  return std::string(prefix) + std::string(text);
}

asio::awaitable<std::vector<float>> EmbeddingsRouter::embed(std::string text, EmbeddingPurpose purpose,
                                                            std::optional<OnlineRequestContext> context) {
  const AIOperationalMode mode = AIOperationalModeSettings::current(defaults_);
  std::string formatted = format(text, purpose, mode);
  if (mode == AIOperationalMode::mixed) {
    AISubprocess& subprocess = subprocess_ != nullptr ? *subprocess_ : AISubprocess::shared();
    co_return co_await subprocess.embed(std::move(formatted));
  }
  co_return co_await embedOnline(std::move(formatted), purpose, std::move(context));
}

asio::awaitable<std::vector<float>> EmbeddingsRouter::embedOnline(
    std::string text, EmbeddingPurpose purpose, std::optional<OnlineRequestContext> context) {
  // The key as the store gives it: no further trimming here. The transport refuses a key that
  // would put a line break into a header.
  std::optional<std::string> apiKey = OpenRouterAPIKeyStore::load(keychain_);
  // An absent key and an empty one are treated alike: the problem is reported first, then thrown,
  // and no request is sent.
  if (!apiKey || apiKey->empty()) {
    co_await services_.reportMissingAPIKey();
    throw PlatformError(std::string(kErrorDomain), kMissingAPIKeyCode,
                        std::string(kMissingAPIKeyDescription));
  }
  const std::optional<OnlineAdaptiveAdmissionClaim> claim =
      context ? context->admissionClaim : std::optional<OnlineAdaptiveAdmissionClaim>();
  const std::optional<OnlineSourceCostWarningCostContext> costContext =
      context ? context->costContext : std::optional<OnlineSourceCostWarningCostContext>();

  // Latency comes from the steady clock, so adjusting the system time cannot distort it; the wall
  // clock supplies just the time stamps of the reports.
  const std::chrono::steady_clock::time_point start = clock_.steadyNow();
  OpenRouterProviderRouting routing = OpenRouterProviderRouting::embeddingPolicy(kModelId, purpose);
  std::vector<std::string> inputs{std::move(text)};

  std::optional<OpenRouterClient::EmbeddingsResult> result;
  // Holds the failure until the handler has ended, because C++ does not allow co_await inside a
  // catch block and the report has to be awaited.
  std::exception_ptr error;
  try {
    result =
        co_await services_.embeddingsWithUsage(std::string(kModelId), std::move(*apiKey), std::move(inputs),
                                               std::move(routing), context.value_or(OnlineRequestContext{}));
  } catch (...) {
    error = std::current_exception();
  }
  // Taken before any reporting, so the time spent on bookkeeping is not counted as request
  // latency.
  const double latency = secondsBetween(start, clock_.steadyNow());
  if (error) {
    // Detached: a failed or cancelled request still gives back its admission claim.
    auto reporting = services_.reportFailure(error, latency, clock_.wallNow(), claim);
    co_await platform::detachedFromCancellation(std::move(reporting));
    std::rethrow_exception(error);
  }
  // Detached: an answer that came back is paid for, whatever becomes of the task that asked.
  auto booking = bookEmbedding(result->usage, latency, claim, costContext);
  co_await platform::detachedFromCancellation(std::move(booking));

  // Checked after the booking, so an answer without vectors is still recorded as a success and a
  // cost before the caller sees the error.
  if (result->embeddings.empty()) throw AISubprocessError::invalidResponse();
  co_return std::move(result->embeddings.front());
}

asio::awaitable<void> EmbeddingsRouter::bookEmbedding(
    std::optional<OpenRouterClient::Usage> usage, double latency,
    std::optional<OnlineAdaptiveAdmissionClaim> claim,
    std::optional<OnlineSourceCostWarningCostContext> costContext) {
  co_await services_.reportSuccess(latency, clock_.wallNow(), claim);
  std::int64_t promptTokens = 0;
  // Falls back from prompt tokens to the total: with no prompt count and a total of 120 it books
  // 120, and with neither it books 0.
  if (usage) promptTokens = usage->promptTokens ? *usage->promptTokens : usage->totalTokens.value_or(0);
  const std::optional<double> cost = co_await resolvedOnlineEmbeddingCost(usage, promptTokens);
  if (cost) {
    co_await services_.record(*cost);
  } else {
    co_await services_.recordUsage(std::string(kModelId), promptTokens, 0);
  }
  // Gets the optional as it is, so a request of unknown cost is passed on as unknown and not as 0.
  if (costContext) co_await services_.recordRequestCost(*costContext, cost);
}

asio::awaitable<std::optional<double>> EmbeddingsRouter::resolvedOnlineEmbeddingCost(
    std::optional<OpenRouterClient::Usage> usage, std::int64_t promptTokens) {
  if (usage) {
    // Tests whether a cost is present, not its size, so a reported 0 is accepted and no price is
    // looked up.
    if (const std::optional<double> reported = usage->normalizedCostUSD()) co_return reported;
  }
  if (promptTokens <= 0) co_return std::nullopt;
  const std::optional<ModelPricing> pricing = co_await services_.pricing(std::string(kModelId));
  if (!pricing) co_return std::nullopt;
  // The price is per token: 0.00000002 for 1500 tokens gives 0.00003. A product that is infinite
  // or not a number counts as unknown, and a negative one is raised to 0.
  const double cost = pricing->prompt * static_cast<double>(promptTokens);
  if (!std::isfinite(cost)) co_return std::nullopt;
  co_return cost < 0 ? 0.0 : cost;
}

}  // namespace quorvel
