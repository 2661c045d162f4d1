/*
 * Supplies one shared instance, built on first use and never destroyed, whose replay finishes
 * without acting.
 */
#include "sources/CostWarningMetering.h"

namespace quorvel {

CostWarningMetering& CostWarningMetering::shared() {
  static CostWarningMetering* const instance = new CostWarningMetering();
  return *instance;
}

asio::awaitable<void> CostWarningMetering::replayPendingWarnings() { co_return; }

}  // namespace quorvel
