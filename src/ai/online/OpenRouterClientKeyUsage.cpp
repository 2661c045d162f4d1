// The usage and limits of the user's key, read from the service's own account of it.
#include <string>
#include <utility>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterClientWire.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/json/JsonCoding.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"

namespace quorvel {

// The label and the limit members go into optionals, so a key without a limit stays distinct from
// one whose limit is 0. The usage figures and the two flags are read as required members.
OpenRouterClient::KeyUsage OpenRouterClient::KeyUsage::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  KeyUsage usage;
  usage.label = container.decodeIfPresent<std::string>("label");
  usage.limit = container.decodeIfPresent<double>("limit");
  usage.limitReset = container.decodeIfPresent<std::string>("limit_reset");
  usage.limitRemaining = container.decodeIfPresent<double>("limit_remaining");
  usage.includeBYOKInLimit = container.decode<bool>("include_byok_in_limit");
  usage.usage = container.decode<double>("usage");
  usage.usageDaily = container.decode<double>("usage_daily");
  usage.usageWeekly = container.decode<double>("usage_weekly");
  usage.usageMonthly = container.decode<double>("usage_monthly");
  usage.byokUsageMonthly = container.decode<double>("byok_usage_monthly");
  usage.isFreeTier = container.decode<bool>("is_free_tier");
  return usage;
}

// The service wraps the account in a "data" object; this type exists only to take that wrapper
// off.
OpenRouterClient::KeyUsageResponse OpenRouterClient::KeyUsageResponse::decode(const Decoder& decoder) {
  return {decoder.container().decode<KeyUsage>("data")};
}

asio::awaitable<OpenRouterClient::KeyUsage> OpenRouterClient::currentKeyUsage(std::string apiKey) {
  // The monitor's bracket runs whatever the caller's cancellation state, as in the key check.
  bool throwing = co_await asio::this_coro::throw_if_cancelled();
  // With throwing switched off, a cancellation cannot break off the wait for beginRequest and
  // leave the monitor's bracket half open.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->beginRequest();
  // The caller's setting is back before the fetch, so the fetch itself can be cancelled. A
  // cancellation that arrived in the meantime surfaces inside the try block, and endRequest still
  // runs.
  co_await asio::this_coro::throw_if_cancelled(throwing);
  std::optional<KeyUsage> usage;
  std::exception_ptr failure;
  try {
    auto fetching = fetchKeyEndpoint("/api/v1/key", std::move(apiKey), kKeyUsageHardTimeout,
                                     kKeyUsageRequestTimeout, "OpenRouter key usage");
    const Reply reply = co_await std::move(fetching);
    usage = JsonDecoder::decode<KeyUsageResponse>(reply.body).data;
  } catch (...) {
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block. A reply that fails to decode ends up here too, and so reaches the monitor as a
    // failure.
    failure = std::current_exception();
  }
  throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // On success the pointer is null, which is how the monitor is told that the request went well.
  co_await health_->endRequest(failure);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (failure) std::rethrow_exception(failure);
  // The optional is certain to hold a value here: the try block either filled it or left a
  // failure, which was rethrown above.
  co_return std::move(*usage);
}

}  // namespace quorvel
