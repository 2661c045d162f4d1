// What the processing pipeline reads to choose its next work: items ready for a stage (with or
// without their text), the per-item facts its dispatcher schedules by, and the three numbers of its
// watchdog. The candidate queries of the processing-state store return them; plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "database/Item.h"
#include "database/Statement.h"
#include "database/processing/PipelineControlInfo.h"
#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

// An item ready for the stage after its state, with its full text. Its starred and deleted fields
// read false with no dates; text columns that are NULL read as empty.
struct PipelineCandidate {
  Item item;
  // A stored number outside 0 to 8 reads as pending.
  PipelineProcessingState state = PipelineProcessingState::pending;
  // The time of the last state change; a missing one reads as 1970.
  DbDate stateUpdatedAt{};
};

// The same without the item's text (content is always empty), with the four next-attempt times the
// dispatcher applies its back-off from.
struct PipelineCandidateHeader {
  Item item;
  PipelineProcessingState state = PipelineProcessingState::pending;
  DbDate stateUpdatedAt{};
  // REAL seconds since 1970 as stored, so the terminal embedding marker (year 9999) survives the
  // read; absent when the column is NULL, zero or negative.
  std::optional<double> embeddingRetryNotBefore;
  std::optional<double> summaryRetryNotBefore;
  std::optional<double> titleRetryNotBefore;
  std::optional<double> tagsRetryNotBefore;

  // The stored seconds of the stage; test these with EmbeddingTerminalFailure::isTerminalRetry.
  std::optional<double> retryNotBeforeSeconds(PipelineStage stage) const;
  // Whether the embeddings stage carries the marker of a failure that is never retried.
  bool isTerminalEmbeddingFailure() const {
    return EmbeddingTerminalFailure::isTerminalRetry(embeddingRetryNotBefore);
  }
};

// What the dispatcher needs to know about one item besides its state.
struct PipelineSchedulingFacts {
  PipelineControlInfo controlInfo;
  // At least one chunk row.
  bool hasChunks = false;
  // The item's source is internal (the built-in documentation).
  bool sourceIsInternal = false;
  // The stored short summary in the requested language, untrimmed.
  std::optional<std::string> summaryText;
  // A model title that is not empty once trimmed of white space and line breaks.
  bool hasModelTitle = false;
  // Absent when NULL, zero or negative.
  std::optional<DbDate> tagsLLMTimestamp;
  // At least one tag link written by the model (source "llm").
  bool hasLLMTags = false;

  bool operator==(const PipelineSchedulingFacts&) const = default;
};

using PipelineSchedulingFactsMap = std::unordered_map<std::int64_t, PipelineSchedulingFacts>;

// The dispatch watchdog's view of the sources in scope.
struct WatchdogMetrics {
  // Ready work exists. Looser than the candidate lists: demo-library items and pending items given
  // up for good at the embeddings stage count here.
  bool hasCandidates = false;
  // Items in a stage's hands (1, 3, 5, 7), not deleted.
  std::int64_t inProgressCount = 0;
  // Of those, the ones whose state changed before the cut-off (a missing state time counts as old).
  std::int64_t staleInProgressCount = 0;

  bool operator==(const WatchdogMetrics&) const = default;
};

}  // namespace quorvel
