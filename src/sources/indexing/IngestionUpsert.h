// The one strict write with which every intake path stores a new or changed item of a watched
// source: the run token is re-checked inside the write, the item is stored, and its content hash
// decides whether the item goes through the AI pipeline again. Watcher batches, Mail and Feedbin
// batches and index sessions all end here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/Item.h"
#include "database/sources/SourceLifecycle.h"

namespace quorvel {

class SourceLifecycleRegistry;
class SourcesDatabase;

// What the store held for one item when a caller looked, on a read queue, before its write.
struct IngestionPipelineSnapshot {
  bool operator==(const IngestionPipelineSnapshot&) const = default;

  std::int64_t rowId = 0;
  // 64 lower-case hex digits; nothing when the row has none.
  std::optional<std::string> contentHash;
  bool isDeleted = false;
};

struct IngestionUpsertOutcome {
  bool operator==(const IngestionUpsertOutcome&) const = default;

  // The row id of the inserted or updated row (not the source-local stable id).
  std::int64_t itemId = 0;
  // The item is new or its content changed, so its pipeline work has to be done (again).
  bool requiresPipelineProcessing = false;
};

// On a read queue (inside performRead): what the store holds for (source id, stable id). Nothing
// when there is no row or the read fails; never throws.
std::optional<IngestionPipelineSnapshot> captureIngestionPipelineSnapshot(SourcesDatabase& database,
                                                                          std::int64_t sourceId,
                                                                          std::string_view stableId);

// Write queue only (inside performWriteThrowing). Stale, with nothing written, when the token no
// longer holds or its source row no longer matches or is inactive, and when the item belongs to
// another source than the token's: a run may write only its own source's rows. Each refusal is
// noted with the registry under "ingestion.upsert". The row is re-read inside the write, so
// `snapshot` never decides anything: a row that is new, marked deleted, without a hash or with
// another hash than newContentHash counts as changed, and an existing one is then sent back to
// pending with `reason` in its transition log. Unchanged content only stamps last_indexed and keeps
// all processing. Store and reset are one savepoint: a failing reset leaves no upsert behind.
// Throws DBWriteError (or the start-up refusal) unchanged.
SourceMutationResult<IngestionUpsertOutcome> upsertIngestionItem(
    SourcesDatabase& database, const Item& item, std::string_view newContentHash,
    const std::optional<IngestionPipelineSnapshot>& snapshot, std::string_view reason,
    const SourceRunToken& runToken, SourceLifecycleRegistry& lifecycleRegistry);

}  // namespace quorvel
