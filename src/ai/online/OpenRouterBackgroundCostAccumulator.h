// The cost of background online requests (pipeline completions, online embeddings), gathered into
// silent batches for the month's spend: the first amount after an idle spell starts a 5-second
// wait, everything recorded during it joins the batch, and the batch reaches the cost tracker in
// one step, on the main queue, without a change notice. A request whose reply reported no cost is
// priced by its token counts at the cached per-token prices. An actor on its own queue. Nothing
// buffered is persisted: at most the last few seconds of background spend are lost at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/online/OnlineModelServices.h"
#include "core/models/UsdAmount.h"
#include "platform/Coroutines.h"

namespace quorvel {

class OpenRouterCostTracker;
class OpenRouterPricingService;

namespace platform {
class Clock;
class MainQueue;
class SerialQueue;
}  // namespace platform

class OpenRouterBackgroundCostAccumulator {
 public:
  static constexpr std::chrono::nanoseconds kFlushDelay{5'000'000'000};
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.openrouter.background-cost";

  // Delivers one batch: its total and the cost of its last request, in dollars.
  using ApplyCost = std::function<asio::awaitable<void>(double total, double last)>;
  using PricingLookup = std::function<asio::awaitable<std::optional<ModelPricing>>(std::string modelId)>;

  struct Options {
    std::chrono::nanoseconds flushDelay = kFlushDelay;
    // Empty: the tracker's addBufferedSilentCost on the main queue.
    ApplyCost applyCost;
    OpenRouterCostTracker* tracker = nullptr;  // the shared tracker when null
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
    // Empty: the shared pricing service.
    PricingLookup pricing;
    platform::Clock* clock = nullptr;  // the system clock when null; the wait runs on it
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // The program's accumulator, made on first use and never released.
  static OpenRouterBackgroundCostAccumulator& shared();

  explicit OpenRouterBackgroundCostAccumulator(Options options);
  // A scheduled wait is cancelled and delivers nothing.
  ~OpenRouterBackgroundCostAccumulator();
  OpenRouterBackgroundCostAccumulator(const OpenRouterBackgroundCostAccumulator&) = delete;
  OpenRouterBackgroundCostAccumulator& operator=(const OpenRouterBackgroundCostAccumulator&) = delete;

  // From any executor; none fails.
  // One request's cost: a non-finite one is dropped, a negative one counts as 0.
  asio::awaitable<void> record(double cost);
  // Prices one request by its tokens; nothing when both counts are below 1 (no lookup) or the model
  // has no known prices.
  asio::awaitable<void> recordUsage(std::string modelId, std::int64_t promptTokens,
                                    std::int64_t completionTokens);
  // Cancels the scheduled wait and delivers the buffer at once.
  asio::awaitable<void> flushNow();

 private:
  struct State;

  asio::awaitable<void> recordUsageOnQueue(std::string modelId, std::int64_t promptTokens,
                                           std::int64_t completionTokens);
  asio::awaitable<void> flushNowOnQueue();
  static void recordOnQueue(const std::shared_ptr<State>& state, double cost);
  static void scheduleFlushIfNeeded(const std::shared_ptr<State>& state);
  static asio::awaitable<void> flushPending(std::shared_ptr<State> state);

  std::unique_ptr<platform::SerialQueue> queue_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
