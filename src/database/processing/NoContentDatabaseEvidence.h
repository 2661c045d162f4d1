// What the pipeline reads, inside its own strict mutation, before it finishes an item that has no
// text a model could use: the item, its state, its embedding retry count and whether it has chunks.
// A plain value.
#pragma once

#include <cstdint>

#include "database/Item.h"
#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

struct NoContentDatabaseEvidence {
  // Star and deletion fields are not read: false and absent.
  Item item;
  PipelineProcessingState processingState = PipelineProcessingState::pending;
  std::int64_t embeddingRetryCount = 0;
  // At least one chunk row, with or without an embedding.
  bool hasChunks = false;
};

}  // namespace quorvel
