// What one identity repair of a folder or vault source found and did, the modes in which it may
// write, and the rules that read a summary: how far stored and current stable ids drifted apart
// (churn), and whether deleting the rows of files that seem gone is still safe. The coordinator's
// identity repair builds and logs it; the reconcile run and index-session preparation read it.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/reconcile/FilesystemIdentityRepairPlan.h"

namespace quorvel {

// How a repair treats its plan: report only, always write it, or write it only when the churn is
// high (at low churn only the rows of files replaced under their own path are re-bound).
enum class FilesystemIdentityRepairMode { dryRun, live, dryRunEscalateOnHighChurn };

// What the repair's write changed.
struct IdentityRepairApplyResult {
  std::int64_t rewritten = 0;
  std::int64_t merged = 0;
  std::int64_t chatRefsRewritten = 0;
  // Rows that still held a stable id a re-bound row took while their own path held no file: gone,
  // as their deletions would have taken them. Path and stable id of each.
  std::vector<std::pair<std::string, std::string>> removed;
  bool operator==(const IdentityRepairApplyResult&) const = default;
};

struct IdentityRepairSummary {
  std::vector<IdentityRewriteCandidate> rewriteCandidates;
  std::vector<IdentityMergeCandidate> mergeCandidates;
  std::int64_t ambiguousCount = 0;
  std::int64_t scannedRows = 0;   // every identity row loaded, duplicates included
  std::int64_t scannedFiles = 0;  // current files given, before de-duplication
  // Stable ids both sides hold, over the larger of the two distinct-id counts (and 1).
  double stableIdOverlapRatio = 1.0;
  std::int64_t fingerprintReads = 0;
  bool highChurnDetected = false;
  bool didApply = false;
  std::int64_t rewritten = 0;
  std::int64_t merged = 0;
  std::int64_t chatRefsRewritten = 0;

  // The summary of a repair that compared nothing (switched off, no rows or no files): overlap
  // 1.0 and every flag false, so that no guard reading it acts.
  static IdentityRepairSummary neutral(std::int64_t scannedRows, std::int64_t scannedFiles);

  std::int64_t appliedMutationCount() const { return rewritten + merged; }
  // High churn that nothing was written against (a dry run, or nothing matched).
  bool unresolvedHighChurn() const { return highChurnDetected && appliedMutationCount() == 0; }
  // ambiguousCount over the larger of scannedRows and 1.
  double ambiguousRatio() const;
  // More than 2 % of the rows could not be matched with certainty, or high churn stayed unresolved:
  // deleting by stable id could then take rows whose files are still there.
  bool shouldSkipDestructiveDelete() const;

  bool operator==(const IdentityRepairSummary&) const = default;
};

// A repair whose write failed, on its last try: what the write would have changed (the rows it
// would have re-bound or folded together, and the files it would have given them) is left for the
// next pass. what() is the write's own error's.
struct IdentityRepairWriteFailed : std::runtime_error {
  IdentityRepairWriteFailed(std::exception_ptr cause, IdentityRepairSummary summary,
                            std::vector<IdentityRewriteCandidate> rewrites,
                            std::vector<IdentityMergeCandidate> merges);

  std::exception_ptr cause;
  IdentityRepairSummary summary;
  std::vector<IdentityRewriteCandidate> rewrites;
  std::vector<IdentityMergeCandidate> merges;
};

// At least one change, and at least 2 % of the rows or more than 199 changes.
bool isHighChurnRepair(std::int64_t rewriteCount, std::int64_t mergeCount, std::int64_t rowCount);
// Counts of distinct stable ids: more than 199 on the larger side, and fewer than half of each
// side's ids shared with the other.
bool isStableIdChurn(std::int64_t rowIdCount, std::int64_t fileIdCount, std::int64_t sharedIdCount);

// The two information lines (category startup) of a summary built from a real match of rows and
// files; neutral summaries are not logged.
void logFilesystemIdentityRepairSummary(std::string_view sourceNamespace,
                                        const IdentityRepairSummary& summary);

}  // namespace quorvel
