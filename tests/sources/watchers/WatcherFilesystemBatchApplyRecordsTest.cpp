/*
 * Checks the tallies kept while a batch of file changes is applied. Extraction outcomes and
 * decisions are counted in two separate maps under their counter keys, and a plain number counts
 * the mutations that call for a snapshot reload.
 */
#include "sources/watchers/WatcherFilesystemBatchApplyRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Counts = std::map<std::string, std::int64_t>;

// A fresh result has empty maps rather than keys with zero, so a kind that never occurred has no
// entry.
TEST(WatcherFilesystemBatchApplyResult, StartsEmpty) {
  const WatcherFilesystemBatchApplyResult result;
  EXPECT_TRUE(result.extractionOutcomeCounts.empty());
  EXPECT_TRUE(result.materializationDecisionCounts.empty());
  EXPECT_EQ(result.mutationCountForSnapshotReload, 0);
  EXPECT_FALSE(result.shouldKickPipeline);
  EXPECT_TRUE(result.llmEnqueues.empty());
}

// Reasons are dropped from the count: two placeholders with different reasons give "placeholder"
// 2, and two no-ops with different reasons give "noop" 2.
TEST(WatcherFilesystemBatchApplyResult, CountsOutcomesAndDecisionsByKindNotReason) {
  WatcherFilesystemBatchApplyResult result;
  result.recordExtraction(ExtractionOutcome::placeholder("[Image - OCR pending]", "immediate_placeholder"));
  result.recordExtraction(
      ExtractionOutcome::placeholder("[PDF - Unable to read]", "folder_pdf_unreadable_placeholder"));
  result.recordExtraction(ExtractionOutcome::content("text"));
  EXPECT_EQ(result.extractionOutcomeCounts, (Counts{{"placeholder", 2}, {"content", 1}}));
  result.recordExtraction(ExtractionOutcome::preserveExisting("r"));
  result.recordExtraction(ExtractionOutcome::skip("r"));
  EXPECT_EQ(result.extractionOutcomeCounts,
            (Counts{{"placeholder", 2}, {"content", 1}, {"preserve_existing", 1}, {"skip", 1}}));

  result.recordDecision(MaterializationDecision::noOp("empty_content_noop"));
  result.recordDecision(MaterializationDecision::noOp("placeholder_empty_noop"));
  result.recordDecision(MaterializationDecision::upsert("text", "content"));
  // Counts a bare string in the same map as the decisions, so such a key appears next to "noop"
  // and "upsert".
  result.recordDecisionKey("unsupported_extension");
  result.recordDecision(MaterializationDecision::preserveExisting("r"));
  result.recordDecisionKey("unsupported_extension");
  EXPECT_EQ(result.materializationDecisionCounts,
            (Counts{{"noop", 2}, {"upsert", 1}, {"unsupported_extension", 2}, {"preserve_existing", 1}}));
}

// The flag says whether the mutation needs a reload. Of the four calls two pass true, so the count
// ends at 2.
TEST(WatcherFilesystemBatchApplyResult, CountsOnlyMutationsThatNeedASnapshotReload) {
  WatcherFilesystemBatchApplyResult result;
  result.recordMutation(false);
  EXPECT_EQ(result.mutationCountForSnapshotReload, 0);
  result.recordMutation(true);
  result.recordMutation(false);
  result.recordMutation(true);
  EXPECT_EQ(result.mutationCountForSnapshotReload, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
