// The status bar's and the pipeline's tallies of the processing-state store: items per processing
// state, failure marks per stage with the two OCR totals, and the OCR work still waiting. Plain
// values, usable on any thread.
#pragma once

#include <cstdint>
#include <map>

#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

// Items per processing state; a state without items has no entry.
using ProcessingStateCounts = std::map<PipelineProcessingState, std::int64_t>;

// Image items still holding the OCR placeholder: waiting (pending) and being embedded
// (embeddingInProgress).
struct OCRWorkloadMetrics {
  std::int64_t pending = 0;
  std::int64_t inProgress = 0;

  bool operator==(const OCRWorkloadMetrics&) const = default;
};

// Items carrying a failure mark. A stage mark of kind noContent counts in noContent, of any other
// kind (or none) in failed; stages without items have no entry. The OCR mark belongs to no stage
// and is counted in the two totals the same way.
struct FailedItemCounts {
  std::map<PipelineStage, std::int64_t> failed;
  std::map<PipelineStage, std::int64_t> noContent;
  std::int64_t ocrFailed = 0;
  std::int64_t ocrNoContent = 0;

  bool operator==(const FailedItemCounts&) const = default;
};

}  // namespace quorvel
