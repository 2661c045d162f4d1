// The processing-state store: an item's pipeline state as the write connection sees it, the
// validated state write with its audit trail, and the content normalisation the item store applies
// before it stores or hashes content. Owned by the database engine and reached through
// SourcesDatabase::processing().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/Statement.h"
#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

class SourcesDatabase;

class ProcessingStateStore {
 public:
  explicit ProcessingStateStore(SourcesDatabase& database) : database_(database) {}
  ProcessingStateStore(const ProcessingStateStore&) = delete;
  ProcessingStateStore& operator=(const ProcessingStateStore&) = delete;

  // Processing state through the write connection. The setter is one strict mutation: legality
  // check, update, and an audit row for a backward move from embeddingsComplete or above. The
  // audit append writes nothing for other moves or a blank reason (trimmed, 500 characters kept).
  PipelineProcessingState getItemProcessingStateThrowing(std::int64_t itemId, std::string_view operation);
  void setItemProcessingStateThrowing(std::int64_t itemId, PipelineProcessingState state,
                                      std::string_view operation);
  void recordPipelineTransitionStrict(std::int64_t itemId, PipelineProcessingState from,
                                      PipelineProcessingState to, PipelineTransitionActor actor,
                                      std::string_view reason, std::string_view operation, DbDate timestamp);

  // Write queue, strict under the caller's operation: moves every item of the source caught in an
  // in-progress stage (1, 3, 5, 7) back to the ready state before it (0, 2, 4, 6), stamping
  // processing_state_updated_at with now in whole seconds; other items are untouched and no
  // transition is logged. Returns the number of rows changed.
  std::int64_t resetInProgressStatesThrowing(std::int64_t sourceId, std::string_view operation);

  // Content as it is stored and hashed: Markdown images and quoted img tags whose target is a data
  // URI each become "[image]"; text without "data:" comes back unchanged. Any thread; never fails.
  static std::string stripDataURIImages(std::string_view text);

 private:
  SourcesDatabase& database_;
};

}  // namespace quorvel
