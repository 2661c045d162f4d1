#include "ai/online/PipelineStageAIContext.h"

#include <mutex>

#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include "core/models/RemoteModelOption.h"
#include "core/models/RemoteModelRole.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

PipelineStageAIContext PipelineStageAIContext::capture(const std::optional<std::string>& owningSetId,
                                                       SourceRunToken sourceRunToken,
                                                       SourceLifecycleRegistry& lifecycleRegistry,
                                                       const platform::UserDefaults& defaults) {
  PipelineStageAIContext context;
  if (owningSetId && !owningSetId->empty()) {
    context.owningSetId = owningSetId;
    context.language = LanguageSettings::language(*owningSetId, defaults);
    context.automaticModelStorageId =
        RemoteModelOption::model(*owningSetId, RemoteModelSelection::automatic, defaults).storageId;
  } else {
    context.language = LanguageSettings::current(defaults);
    context.automaticModelStorageId =
        RemoteModelOption::current(RemoteModelSelection::automatic, defaults).storageId;
  }
  context.sourceRunToken = std::move(sourceRunToken);
  context.lifecycleRegistry = &lifecycleRegistry;
  return context;
}

asio::awaitable<bool> PipelineStageAIContext::persistAllowed(std::int64_t itemId, SourcesDatabase& db) const {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return false;
  {
    std::lock_guard guard(lifecycleRegistry->lock());
    if (!lifecycleRegistry->isCurrentLocked(sourceRunToken)) co_return false;
  }
  // The read runs after this frame may have let go of the context, so it works on copies.
  auto matches = [&db, itemId, token = sourceRunToken, setId = owningSetId] {
    // Only the item's source and Set: the check runs around every stage of every item.
    const auto item = db.processing().visibleItemSourceAndSet(itemId);
    if (!item || item->sourceId != token.sourceId) return false;
    const std::optional<SourceIdentity> identity = db.sources().getSourceLifecycleIdentity(token.sourceId);
    if (!identity || identity->sourceNamespace != token.sourceNamespace || identity->type != token.type ||
        identity->isInternal != token.isInternal || identity->ownership != token.ownership) {
      return false;
    }
    if (!identity->isActive) return false;
    return item->setId == setId;
  };
  // Named before it is awaited: g++ 12 destroys a temporary with a destructor inside a co_await
  // expression twice.
  asio::awaitable<bool> reading = db.performPipelineRead(std::move(matches));
  co_return co_await std::move(reading);
}

}  // namespace quorvel
