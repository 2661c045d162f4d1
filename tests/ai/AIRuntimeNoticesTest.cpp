// The notices of the AI runtime and the window requests declared with it: each raw name is the
// declared name, so posters and listeners in any folder meet on the same text.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "database/ItemNotifications.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Pins the text of the notice constants listed in one table against the literal spelling of their
// identifiers. A single loop compares each pair as text, so a constant whose value drifts from its
// name fails here. The table is the whole coverage: a newly declared notice goes unchecked until
// it gets a row.
TEST(AIRuntimeNotices, RawNamesEqualTheDeclaredNames) {
  // Both halves are string_view, so the comparison is by characters, where two plain char pointers
  // would compare addresses. The right half must stay a typed-out literal, because a row built
  // from the constant alone would compare it with itself.
  const std::pair<std::string_view, std::string_view> names[] = {
      {quorvelAIOperationalModeChanged, "quorvelAIOperationalModeChanged"},
      {quorvelOnlineConcurrencyChanged, "quorvelOnlineConcurrencyChanged"},
      {quorvelStatusBarConcurrencyLimitVisibilityChanged,
       "quorvelStatusBarConcurrencyLimitVisibilityChanged"},
      {quorvelOpenRouterHealthChanged, "quorvelOpenRouterHealthChanged"},
      {quorvelLocalAIHealthChanged, "quorvelLocalAIHealthChanged"},
      {quorvelAISubprocessRequestCompleted, "quorvelAISubprocessRequestCompleted"},
      {quorvelAISubprocessUnexpectedTermination, "quorvelAISubprocessUnexpectedTermination"},
      {quorvelEmbeddingSpaceMismatchDetected, "quorvelEmbeddingSpaceMismatchDetected"},
      {quorvelRequestReembedAll, "quorvelRequestReembedAll"},
      {quorvelSummaryDisplayNeedsRefresh, "quorvelSummaryDisplayNeedsRefresh"},
      {quorvelShowSettings, "quorvelShowSettings"},
      {quorvelShowSourcesTab, "quorvelShowSourcesTab"},
      {quorvelShowAITab, "quorvelShowAITab"},
      {quorvelShowWebAccessTab, "quorvelShowWebAccessTab"},
      {quorvelSourcesBeginAddFlow, "quorvelSourcesBeginAddFlow"},
      {quorvelAppearanceDateTimeFormatChanged, "quorvelAppearanceDateTimeFormatChanged"},
      {quorvelStartWalkthrough, "quorvelStartWalkthrough"},
      {quorvelStartOnboardingWalkthroughExcerpt, "quorvelStartOnboardingWalkthroughExcerpt"},
      {quorvelOnboardingWalkthroughExcerptFinished, "quorvelOnboardingWalkthroughExcerptFinished"},
      {quorvelStopWalkthrough, "quorvelStopWalkthrough"},
      {quorvelEnterHelpMode, "quorvelEnterHelpMode"},
      {quorvelExitHelpMode, "quorvelExitHelpMode"},
      {quorvelRuntimeGovernorChanged, "quorvelRuntimeGovernorChanged"},
      {quorvelCancelAllWork, "quorvelCancelAllWork"},
      {quorvelScrollingBegan, "quorvelScrollingBegan"},
      {quorvelScrollingEnded, "quorvelScrollingEnded"},
  };
  // EXPECT_EQ lets the loop continue after a mismatch, so one run reports each drifted name. The
  // failure prints both texts, which is enough to find the row.
  for (const auto& [declared, raw] : names) EXPECT_EQ(declared, raw);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
