/*
 * A reset report becomes an items-mutated event here, and an accepted offer becomes a coroutine
 * started on the main queue that awaits the shared service.
 */
#include "app/composition/AIRebuildHooks.h"

#include <optional>

#include "ai/AIRebuildWiring.h"
#include "ai/EmbeddingsReembedService.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/SourceChangeNotices.h"

namespace quorvel {

namespace {

asio::awaitable<void> reembedKeepingContent() {
  (void)co_await EmbeddingsReembedService::shared().reembedCurrentSet(false);
}

}  // namespace

void postReembedResetMutation(const ReembedResetMutation& mutation) {
  postItemsMutated(ItemsMutatedEvent{mutation.sourceNamespace, mutation.setId, std::nullopt, std::nullopt,
                                     ItemsMutationReason::reembedReset, mutation.changedCount, true});
}

void installAIRebuildHooks(AlertPresenter& alerts) {
  AIRebuildWiring::install({&alerts, postReembedResetMutation});
}

std::function<void()> reembedCurrentSetHook() {
  return [] {
    // Neither lambda captures anything, so the hook can be copied and called later without an
    // object to keep alive.
    platform::coSpawn(platform::MainQueue::shared().executor(), [] { return reembedKeepingContent(); });
  };
}

}  // namespace quorvel
