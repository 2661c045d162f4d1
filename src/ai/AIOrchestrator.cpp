#include "ai/AIOrchestrator.h"

#include "core/LogManager.h"

namespace quorvel {

AIOrchestrator& AIOrchestrator::shared() {
  static AIOrchestrator* const instance = new AIOrchestrator();
  return *instance;
}

asio::awaitable<void> AIOrchestrator::ensureBackgroundProgress(bool /*forceFully*/) {
  Log("[AIOrchestrator] skip: background summary precomputation disabled (day/daypart now on-demand, items "
      "via "
      "AI pipeline)",
      LogCategory::llm);
  co_return;
}

}  // namespace quorvel
