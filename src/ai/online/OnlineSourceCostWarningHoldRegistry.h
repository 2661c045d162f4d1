// The sources the pipeline must not dispatch while their cost warning waits for the user's answer.
// Memory only: after a restart the meter rebuilds it from the warnings still pending. An actor on
// its own queue; stage work already running is not stopped by a hold.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace quorvel {

namespace platform {
class SerialQueue;
}

class OnlineSourceCostWarningHoldRegistry {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.openrouter.costwarning.holds";

  // The program's registry, made on first use and never released.
  static OnlineSourceCostWarningHoldRegistry& shared();

  // What the queue runs on: the global queue when empty, or a test's manual executor.
  explicit OnlineSourceCostWarningHoldRegistry(asio::any_io_executor queueExecutor = {});
  ~OnlineSourceCostWarningHoldRegistry();
  OnlineSourceCostWarningHoldRegistry(const OnlineSourceCostWarningHoldRegistry&) = delete;
  OnlineSourceCostWarningHoldRegistry& operator=(const OnlineSourceCostWarningHoldRegistry&) = delete;

  // From any executor.
  asio::awaitable<void> applyHold(std::int64_t sourceId);
  asio::awaitable<void> clearHold(std::int64_t sourceId);
  asio::awaitable<void> replaceHeldSources(std::set<std::int64_t> sourceIds);
  asio::awaitable<std::set<std::int64_t>> heldSources();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
