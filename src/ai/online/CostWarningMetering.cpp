/*
 * Gives the base meter whose operations finish without doing anything once awaited, and one shared
 * instance that is never deleted, so a caller running late during exit cannot meet a destroyed
 * object.
 */
#include "ai/online/CostWarningMetering.h"

namespace quorvel {

CostWarningMetering& CostWarningMetering::shared() {
  static CostWarningMetering* const instance = new CostWarningMetering();
  return *instance;
}

asio::awaitable<void> CostWarningMetering::replayPendingWarnings() { co_return; }
asio::awaitable<void> CostWarningMetering::continueProcessing(std::int64_t) { co_return; }
asio::awaitable<void> CostWarningMetering::abortProcessing(std::int64_t) { co_return; }
asio::awaitable<void> CostWarningMetering::clearSource(std::int64_t) { co_return; }
asio::awaitable<void> CostWarningMetering::registerSource(OnlineSourceCostWarningRegistration) { co_return; }

}  // namespace quorvel
