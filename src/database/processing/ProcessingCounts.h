// The status bar's and the pipeline's tallies of the processing-state store: items per processing
// state, failure marks per stage with the two OCR totals, the OCR work still waiting and the
// sources' coverage counts. Plain values, usable on any thread.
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

// The per-source coverage counts of the sources named, added up: notes (soft-deleted rows included),
// notes with a model title and at least one model tag, note summaries in the language, distinct
// days the notes were modified on, and the daily and daypart summary rows in the language.
struct CoverageCounts {
  std::int64_t notes = 0;             // N
  std::int64_t titledTagged = 0;      // T
  std::int64_t noteSummaries = 0;     // S
  std::int64_t days = 0;              // D
  std::int64_t dailySummaries = 0;    // DS
  std::int64_t daypartSummaries = 0;  // PS

  bool operator==(const CoverageCounts&) const = default;
};

}  // namespace quorvel
