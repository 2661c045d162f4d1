#include "ai/online/OpenRouterBackgroundCostAccumulator.h"

#include <cmath>
#include <exception>
#include <utility>

#include "ai/online/OpenRouterCostTracker.h"
#include "ai/online/OpenRouterPricingService.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

asio::awaitable<void> deliverToTracker(OpenRouterCostTracker* tracker, platform::MainQueue* mainQueue,
                                       double total, double last) {
  auto add = [tracker, total, last] { tracker->addBufferedSilentCost(total, last); };
  co_await platform::runOn(mainQueue->executor(), std::move(add));
}

}  // namespace

// Everything the scheduled wait reaches; the wait holds it weakly, so an accumulator that goes away
// ends its wait without a delivery.
struct OpenRouterBackgroundCostAccumulator::State {
  asio::any_io_executor executor;
  platform::Clock* clock = nullptr;
  std::chrono::nanoseconds flushDelay{};
  ApplyCost applyCost;
  PricingLookup pricing;

  UsdAmount pendingTotal;
  double pendingLast = 0;
  std::optional<platform::TaskHandle> flushTask;
  // Which wait flushTask is: a cancelled wait that wakes after a new one was scheduled must not
  // clear the newer one's handle, or a second wait would start beside it.
  std::uint64_t flushGeneration = 0;
};

OpenRouterBackgroundCostAccumulator& OpenRouterBackgroundCostAccumulator::shared() {
  static OpenRouterBackgroundCostAccumulator* accumulator =
      new OpenRouterBackgroundCostAccumulator(Options{});
  return *accumulator;
}

OpenRouterBackgroundCostAccumulator::OpenRouterBackgroundCostAccumulator(Options options)
    : queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      state_(std::make_shared<State>()) {
  state_->executor = queue_->executor();
  state_->clock = options.clock != nullptr ? options.clock : &platform::Clock::system();
  state_->flushDelay = options.flushDelay;
  if (options.applyCost) {
    state_->applyCost = std::move(options.applyCost);
  } else {
    OpenRouterCostTracker* tracker =
        options.tracker != nullptr ? options.tracker : &OpenRouterCostTracker::shared();
    platform::MainQueue* mainQueue =
        options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared();
    state_->applyCost = [tracker, mainQueue](double total, double last) {
      return deliverToTracker(tracker, mainQueue, total, last);
    };
  }
  if (options.pricing) {
    state_->pricing = std::move(options.pricing);
  } else {
    state_->pricing = [](std::string modelId) {
      return OpenRouterPricingService::shared().pricing(std::move(modelId));
    };
  }
}

OpenRouterBackgroundCostAccumulator::~OpenRouterBackgroundCostAccumulator() {
  if (state_->flushTask) state_->flushTask->cancel();
}

asio::awaitable<void> OpenRouterBackgroundCostAccumulator::record(double cost) {
  auto job = [state = state_, cost] { recordOnQueue(state, cost); };
  co_await platform::runOn(queue_->executor(), std::move(job));
}

asio::awaitable<void> OpenRouterBackgroundCostAccumulator::recordUsage(std::string modelId,
                                                                       std::int64_t promptTokens,
                                                                       std::int64_t completionTokens) {
  co_await platform::awaitOn(queue_->executor(),
                             recordUsageOnQueue(std::move(modelId), promptTokens, completionTokens));
}

asio::awaitable<void> OpenRouterBackgroundCostAccumulator::flushNow() {
  co_await platform::awaitOn(queue_->executor(), flushNowOnQueue());
}

asio::awaitable<void> OpenRouterBackgroundCostAccumulator::recordUsageOnQueue(std::string modelId,
                                                                              std::int64_t promptTokens,
                                                                              std::int64_t completionTokens) {
  if (promptTokens < 1 && completionTokens < 1) co_return;
  const std::shared_ptr<State> state = state_;
  // Other records may run while the lookup is under way; they only add to the same buffer.
  const std::optional<ModelPricing> pricing = co_await state->pricing(std::move(modelId));
  if (!pricing) co_return;
  const double cost = pricing->prompt * static_cast<double>(promptTokens) +
                      pricing->completion * static_cast<double>(completionTokens);
  recordOnQueue(state, cost);
}

asio::awaitable<void> OpenRouterBackgroundCostAccumulator::flushNowOnQueue() {
  const std::shared_ptr<State> state = state_;
  if (state->flushTask) {
    state->flushTask->cancel();
    state->flushTask.reset();
  }
  co_await flushPending(state);
}

void OpenRouterBackgroundCostAccumulator::recordOnQueue(const std::shared_ptr<State>& state, double cost) {
  if (!std::isfinite(cost)) return;
  const double counted = cost < 0 ? 0 : cost;
  state->pendingTotal += UsdAmount::fromDollarsOrZero(counted);
  state->pendingLast = counted;
  scheduleFlushIfNeeded(state);
}

void OpenRouterBackgroundCostAccumulator::scheduleFlushIfNeeded(const std::shared_ptr<State>& state) {
  // The running wait covers the new amount: a batch is counted from its first amount.
  if (state->flushTask) return;
  const std::uint64_t generation = ++state->flushGeneration;
  std::weak_ptr<State> weak = state;
  auto wait = [weak, generation, clock = state->clock, executor = state->executor,
               delay = state->flushDelay]() -> asio::awaitable<void> {
    bool waited = true;
    try {
      co_await clock->sleep(executor, delay);
    } catch (const std::exception&) {
      waited = false;
    }
    const std::shared_ptr<State> alive = weak.lock();
    if (!alive) co_return;
    if (alive->flushGeneration == generation) alive->flushTask.reset();
    // A cancelled wait leaves the buffer to whoever cancelled it.
    if (!waited) co_return;
    co_await flushPending(alive);
  };
  // Spawned from the queue, the task runs to its first wait inline; the handle is stored after.
  state->flushTask = platform::coSpawn(state->executor, std::move(wait));
}

asio::awaitable<void> OpenRouterBackgroundCostAccumulator::flushPending(std::shared_ptr<State> state) {
  const UsdAmount total = state->pendingTotal;
  const double last = state->pendingLast;
  // Emptied before the delivery is awaited: what arrives meanwhile starts the next batch.
  state->pendingTotal = UsdAmount();
  state->pendingLast = 0;
  if (!(total > UsdAmount())) co_return;
  co_await state->applyCost(total.dollars(), last);
}

}  // namespace quorvel
