/*
 * Keeps one set of source ids behind a serial queue. Each operation builds a job that shares
 * ownership of the state, runs it there and resumes its caller once the job is done. The jobs run
 * one at a time, so the set needs no lock, and a caller that has awaited applyHold finds the hold
 * in heldSources unless a clear or a replacement came in between.
 */
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"

#include <string>
#include <utility>

#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/SerialQueue.h"

namespace quorvel {

// Shared with the jobs on the queue, so that one still queued finds it alive. Touched only there.
struct OnlineSourceCostWarningHoldRegistry::State {
  explicit State(asio::any_io_executor executor) : queue(std::string(kQueueLabel), std::move(executor)) {}

  platform::SerialQueue queue;
  std::set<std::int64_t> heldSourceIds;
};

OnlineSourceCostWarningHoldRegistry& OnlineSourceCostWarningHoldRegistry::shared() {
  static OnlineSourceCostWarningHoldRegistry* const registry = new OnlineSourceCostWarningHoldRegistry();
  return *registry;
}

OnlineSourceCostWarningHoldRegistry::OnlineSourceCostWarningHoldRegistry(asio::any_io_executor queueExecutor)
    : state_(std::make_shared<State>(queueExecutor ? std::move(queueExecutor)
                                                   : platform::GlobalQueue::shared().executor())) {}

OnlineSourceCostWarningHoldRegistry::~OnlineSourceCostWarningHoldRegistry() = default;

asio::awaitable<void> OnlineSourceCostWarningHoldRegistry::applyHold(std::int64_t sourceId) {
  // Holds are not counted: a second one for the same source changes nothing, and a single
  // clearHold lifts it.
  auto apply = [state = state_, sourceId] { state->heldSourceIds.insert(sourceId); };
  auto applying = platform::runOn(state_->queue, std::move(apply));
  co_await std::move(applying);
}

asio::awaitable<void> OnlineSourceCostWarningHoldRegistry::clearHold(std::int64_t sourceId) {
  auto clear = [state = state_, sourceId] { state->heldSourceIds.erase(sourceId); };
  auto clearing = platform::runOn(state_->queue, std::move(clear));
  co_await std::move(clearing);
}

asio::awaitable<void> OnlineSourceCostWarningHoldRegistry::replaceHeldSources(
    std::set<std::int64_t> sourceIds) {
  // Holds applied earlier but absent from the new ids end here.
  auto replace = [state = state_, ids = std::move(sourceIds)]() mutable {
    state->heldSourceIds = std::move(ids);
  };
  auto replacing = platform::runOn(state_->queue, std::move(replace));
  co_await std::move(replacing);
}

asio::awaitable<std::set<std::int64_t>> OnlineSourceCostWarningHoldRegistry::heldSources() {
  // Returns a copy, which does not follow later changes.
  auto read = [state = state_] { return state->heldSourceIds; };
  auto reading = platform::runOn(state_->queue, std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace quorvel
