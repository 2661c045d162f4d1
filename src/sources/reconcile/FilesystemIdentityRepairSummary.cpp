/*
 * Turns the counts of one repair into verdicts and log lines. Every ratio goes through one
 * division helper that tolerates a zero total. Two free functions judge churn from plain counts,
 * one by proposed changes and one by how few stable ids both sides share. The summary's own checks
 * combine its ambiguous count, churn flag and applied changes to decide whether deletion must
 * wait.
 */
#include "sources/reconcile/FilesystemIdentityRepairSummary.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// The share of rows (or of either side's ids) above which a repair counts as churn.
constexpr double kChurnShare = 0.02;
constexpr double kSharedIdShare = 0.5;
// 200 changes, or 200 distinct ids on the larger side, are churn however large the source.
constexpr std::int64_t kChurnCountLimit = 199;

// A whole of 0 counts as 1, so 3 of 0 gives 3.0 rather than a division by zero.
double share(std::int64_t part, std::int64_t whole) {
  return static_cast<double>(part) / static_cast<double>(std::max<std::int64_t>(whole, 1));
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The base is initialised before the members, so the cause is described before it is moved from.
IdentityRepairWriteFailed::IdentityRepairWriteFailed(std::exception_ptr cause, IdentityRepairSummary summary,
                                                     std::vector<IdentityRewriteCandidate> rewrites,
                                                     std::vector<IdentityMergeCandidate> merges)
    : std::runtime_error(describeException(cause)),
      cause(std::move(cause)),
      summary(std::move(summary)),
      rewrites(std::move(rewrites)),
      merges(std::move(merges)) {}

IdentityRepairSummary IdentityRepairSummary::neutral(std::int64_t scannedRows, std::int64_t scannedFiles) {
  // Relies on the member defaults for everything but the two counts; changing a default changes
  // this result.
  IdentityRepairSummary summary;
  summary.scannedRows = scannedRows;
  summary.scannedFiles = scannedFiles;
  return summary;
}

double IdentityRepairSummary::ambiguousRatio() const { return share(ambiguousCount, scannedRows); }

bool IdentityRepairSummary::shouldSkipDestructiveDelete() const {
  // Ambiguity alone is enough, whatever the churn: 3 of 100 rows skips the delete, exactly 2 does
  // not.
  if (ambiguousRatio() > kChurnShare) return true;
  if (!highChurnDetected) return false;
  return unresolvedHighChurn();
}

bool isHighChurnRepair(std::int64_t rewriteCount, std::int64_t mergeCount, std::int64_t rowCount) {
  const std::int64_t total = rewriteCount + mergeCount;
  // Here exactly 2 % does count: 2 changes in 100 rows. In 20,000 rows, 200 are only 1 % but pass
  // the count limit.
  return total >= 1 && (share(total, rowCount) >= kChurnShare || total > kChurnCountLimit);
}

bool isStableIdChurn(std::int64_t rowIdCount, std::int64_t fileIdCount, std::int64_t sharedIdCount) {
  // Both shares must be low: with 400 row ids, 200 file ids and 150 shared, the shares are 0.375
  // and 0.75, so no churn.
  return std::max(rowIdCount, fileIdCount) > kChurnCountLimit &&
         share(sharedIdCount, rowIdCount) < kSharedIdShare &&
         share(sharedIdCount, fileIdCount) < kSharedIdShare;
}

void logFilesystemIdentityRepairSummary(std::string_view sourceNamespace,
                                        const IdentityRepairSummary& summary) {
  // Rewrites and merges here are candidates; the second line gives what was written, so they can
  // differ.
  LogInfo("[IdentityRepair] namespace=" + std::string(sourceNamespace) +
              " high_churn=" + flag(summary.highChurnDetected) +
              " unresolved_high_churn=" + flag(summary.unresolvedHighChurn()) + " stable_id_overlap_ratio=" +
              fixedDecimalText(summary.stableIdOverlapRatio, 4) + " applied=" + flag(summary.didApply) +
              " rewrites=" + std::to_string(summary.rewriteCandidates.size()) +
              " merges=" + std::to_string(summary.mergeCandidates.size()) +
              " ambiguous=" + std::to_string(summary.ambiguousCount) +
              " ambiguous_ratio=" + fixedDecimalText(summary.ambiguousRatio(), 4),
          LogCategory::startup);
  LogInfo("[IdentityRepairCounters] identity_repair_rewritten=" + std::to_string(summary.rewritten) +
              " identity_repair_merged=" + std::to_string(summary.merged) +
              " identity_repair_ambiguous=" + std::to_string(summary.ambiguousCount) +
              " identity_repair_chat_refs_rewritten=" + std::to_string(summary.chatRefsRewritten) +
              " identity_repair_fingerprint_reads=" + std::to_string(summary.fingerprintReads),
          LogCategory::startup);
}

}  // namespace quorvel
