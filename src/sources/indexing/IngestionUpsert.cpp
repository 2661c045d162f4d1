#include "sources/indexing/IngestionUpsert.h"

#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

constexpr std::string_view kUpsertOperation = "ingestion.upsert";
constexpr std::string_view kSnapshotOperation = "ingestion.upsert.snapshot";
constexpr std::string_view kCompositeOperation = "ingestion.upsert.composite";
constexpr std::string_view kItemOperation = "ingestion.upsert.item";
constexpr std::string_view kLastIndexedOperation = "ingestion.upsert.lastIndexed";

}  // namespace

std::optional<IngestionPipelineSnapshot> captureIngestionPipelineSnapshot(SourcesDatabase& database,
                                                                          std::int64_t sourceId,
                                                                          std::string_view stableId) {
  const std::optional<ItemStore::ItemSyncInfo> info =
      database.items().getItemSyncInfoBySourceAndId(sourceId, stableId);
  if (!info) return std::nullopt;
  return IngestionPipelineSnapshot{info->id, info->contentHash, info->isDeleted};
}

SourceMutationResult<IngestionUpsertOutcome> upsertIngestionItem(
    SourcesDatabase& database, const Item& item, std::string_view newContentHash,
    const std::optional<IngestionPipelineSnapshot>& /*snapshot*/, std::string_view reason,
    const SourceRunToken& runToken, SourceLifecycleRegistry& lifecycleRegistry) {
  database.debugAssertOnDBQueue(
      "upsertIngestionItem(database:item:newContentHash:snapshot:reason:runToken:lifecycleRegistry:)");
  // The fence below vouches for the token's source row only; an item of another source would be
  // written under a check that never looked at its source.
  if (item.sourceId != runToken.sourceId) {
    lifecycleRegistry.noteStaleRejection(runToken, kUpsertOperation);
    return SourceMutationResult<IngestionUpsertOutcome>::stale();
  }
  return database.performSourceMutation(
      runToken, lifecycleRegistry, std::nullopt, /*requireActive=*/true, kUpsertOperation, [&] {
        // Read again inside the write: whatever the caller saw on a read queue may be out of date.
        const std::optional<ItemStore::ItemSyncInfo> existing =
            database.items().getItemSyncInfoForMutationThrowing(item.sourceId, item.itemId,
                                                                kSnapshotOperation);
        // A revived (deleted) row counts as changed even with the same hash: its processing was
        // abandoned with it.
        const bool unchanged = existing && !existing->isDeleted && existing->contentHash &&
                               *existing->contentHash == newContentHash;
        return database.withStrictMutationSavepoint(kCompositeOperation, [&] {
          const std::int64_t rowId = database.items().upsertItemThrowing(item, kItemOperation);
          if (unchanged) {
            database.items().setLastIndexedThrowing(rowId, database.clock().wallNow(), kLastIndexedOperation);
            return IngestionUpsertOutcome{rowId, false};
          }
          // A new row starts at pending already.
          if (existing) {
            database.processing().resetItemPipelineForStageThrowing(
                rowId, PipelineStage::embeddings, PipelineTransitionActor::sourcesCoordinator, reason,
                /*clearFailures=*/true, /*clearRetryState=*/true);
          }
          return IngestionUpsertOutcome{rowId, true};
        });
      });
}

}  // namespace quorvel
