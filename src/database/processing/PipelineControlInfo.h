// The retry and failure bookkeeping of one item as read from its row: per stage the number of failed
// attempts and the earliest time of the next one, and the stage of a recorded failure with its reason.
// The scheduling reads and the debug report read it; a plain value, usable on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/Statement.h"
#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

// The two columns of a stage's retry bookkeeping. Fixed names only: they are the sole variable part
// of the per-stage statements.
struct RetryColumns {
  std::string_view count;
  std::string_view notBefore;
};
RetryColumns retryColumns(PipelineStage stage);

// A stored next-attempt time as REAL seconds since 1970; NULL, zero or below is no time. Read as a
// number, not a date, so the terminal marker (year 9999) survives.
std::optional<double> columnRetrySeconds(sqlite3_stmt* statement, int index);

struct PipelineControlInfo {
  // Next-attempt times are kept as stored, REAL seconds since 1970: the terminal embedding marker
  // (year 9999) lies beyond what a DbDate can hold and would come back as an ordinary, reachable
  // time. Absent when the column is NULL, zero or negative.
  std::int64_t embeddingRetryCount = 0;
  std::optional<double> embeddingRetryNotBefore;
  std::int64_t summaryRetryCount = 0;
  std::optional<double> summaryRetryNotBefore;
  std::int64_t titleRetryCount = 0;
  std::optional<double> titleRetryNotBefore;
  std::int64_t tagsRetryCount = 0;
  std::optional<double> tagsRetryNotBefore;
  // The stage whose ready state stands in failed_at_stage; absent for NULL, for the OCR mark (-1)
  // and for any other number that is no stage's ready state.
  std::optional<PipelineStage> failedStage;
  std::optional<std::string> failureReasonInternal;

  std::int64_t retryCount(PipelineStage stage) const;
  // The stored seconds; test these with EmbeddingTerminalFailure::isTerminalRetry.
  std::optional<double> retryNotBeforeSeconds(PipelineStage stage) const;
  // The same time as a date, for ordinary back-off times. A stored time beyond the range of DbDate
  // (the terminal marker among them) comes back clamped to that range's end, still in the future.
  std::optional<DbDate> retryNotBefore(PipelineStage stage) const;
  // Whether the embeddings stage carries the marker of a failure that is never retried.
  bool isTerminalEmbeddingFailure() const;
  std::optional<PipelineStage> failureStage() const { return failedStage; }
  const std::optional<std::string>& failureReason() const { return failureReasonInternal; }

  bool operator==(const PipelineControlInfo&) const = default;
};

// The ten columns of a PipelineControlInfo, starting at column first, in field order: the four
// count and next-attempt pairs, failed_at_stage, failure_reason.
PipelineControlInfo readPipelineControlInfo(sqlite3_stmt* statement, int first);

}  // namespace quorvel
