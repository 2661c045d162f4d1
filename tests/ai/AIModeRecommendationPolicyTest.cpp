// The mixed-mode recommendation's threshold, the key of its shown mark and the automation switches.
#include "ai/AIModeRecommendationPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

TEST(AIModeRecommendationPolicy, ThresholdBelowOneOrAbsentIsAThousand) {
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  // Nothing has been stored in the fresh settings file yet, so this covers the absent value.
  EXPECT_EQ(AIModeRecommendationPolicy::recommendedMixedModeItemThreshold(defaults), 1000);
  for (const auto& [stored, expected] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1000}, {-5, 1000}, {1, 1}, {250, 250}}) {
    // Each round overwrites the value of the round before. The smallest stored value that counts
    // is 1; 0 and -5 fall back to 1000.
    defaults.setInteger(AIModeRecommendationPolicy::kThresholdKey, stored);
    EXPECT_EQ(AIModeRecommendationPolicy::recommendedMixedModeItemThreshold(defaults), expected) << stored;
  }
}

TEST(AIModeRecommendationPolicy, WarningShownKeySanitisesTheSetIdAndNeedsAPositiveThreshold) {
  // The blanks and the line break at the ends are trimmed first, then '.', ':' and '/' each become
  // '_', so " a.b:c/d \n" ends up as a_b_c_d. The threshold follows as plain digits without
  // grouping.
  EXPECT_EQ(AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey(" a.b:c/d \n", 1000),
            std::optional<std::string>("aiModeRecommendation.mixedModeThresholdWarningShown.a_b_c_d.1000"));
  EXPECT_EQ(AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey("a.b:c/d", 0), std::nullopt);
  EXPECT_EQ(AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey("set", -1), std::nullopt);
  // An id of blanks is empty once trimmed, so there is no key even though the threshold is valid.
  EXPECT_EQ(AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey(" \t", 1000), std::nullopt);
}

TEST(AIModeRecommendationPolicy, TheShownMarkIsKeptPerSetAndThresholdAndNeedsAKey) {
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  EXPECT_FALSE(AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning("work.a", 1000, defaults));
  // Marked with blanks around the id and looked up without them: both calls must build the same
  // key, work_a with 1000. The next line reads that key directly, which pins the stored name as
  // well as the round trip.
  AIModeRecommendationPolicy::markMixedModeThresholdWarningShown(" work.a ", 1000, defaults);
  EXPECT_TRUE(defaults.boolean("aiModeRecommendation.mixedModeThresholdWarningShown.work_a.1000"));
  EXPECT_TRUE(AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning("work.a", 1000, defaults));
  // Another threshold is another mark; the Set id is not lower-cased.
  EXPECT_FALSE(AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning("work.a", 500, defaults));
  EXPECT_FALSE(AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning("Work.a", 1000, defaults));
  // Without a key nothing is written and nothing counts as shown.
  AIModeRecommendationPolicy::markMixedModeThresholdWarningShown(" ", 1000, defaults);
  AIModeRecommendationPolicy::markMixedModeThresholdWarningShown("work.a", 0, defaults);
  EXPECT_FALSE(AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning(" ", 1000, defaults));
  EXPECT_FALSE(AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning("work.a", 0, defaults));
  // Reads the raw key that a zero threshold would have produced. hasShownMixedModeThresholdWarning
  // alone could answer false even if the mark had been written.
  EXPECT_FALSE(defaults.boolean("aiModeRecommendation.mixedModeThresholdWarningShown.work_a.0"));
}

// Covers both sides of the first comma, 999 and 1,000, and checks that the sign takes no part in
// the grouping: -1234 gives -1,234. INT64_MIN has no positive counterpart in 64 bits, so a
// formatter that simply negates its input would overflow on it.
TEST(AIModeRecommendationPolicy, ThresholdsAreGroupedByThreesWithCommas) {
  for (const auto& [value, text] :
       std::vector<std::pair<std::int64_t, std::string>>{{0, "0"},
                                                         {999, "999"},
                                                         {1000, "1,000"},
                                                         {995, "995"},
                                                         {1234567, "1,234,567"},
                                                         {-1234, "-1,234"},
                                                         {INT64_MIN, "-9,223,372,036,854,775,808"}}) {
    EXPECT_EQ(AIModeRecommendationPolicy::formattedThreshold(value), text) << value;
  }
}

TEST(AIModeRecommendationPolicy, GroupingIgnoresTheProcessLocaleAndCountsStartAtZero) {
  // A German locale groups with "."; the text stays English under it. Where the machine has no
  // German locale the global one is left as it is.
  const std::locale saved = std::locale::global(std::locale::classic());
  // Constructing a named locale throws runtime_error where the system lacks it. The checks then
  // run under the classic locale set above, and the test still passes.
  try {
    std::locale::global(std::locale("de_DE.UTF-8"));
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(AIModeRecommendationPolicy::formattedThreshold(1000), "1,000");
  EXPECT_EQ(AIModeRecommendationPolicy::formattedItemCount(1234567), "1,234,567");
  // The global locale belongs to the whole process, so it is put back for the tests that follow.
  // The checks above are EXPECTs, which carry on after a failure, so this line is reached even
  // when one of them fails.
  std::locale::global(saved);
  // A negative count is raised to 0, unlike formattedThreshold, which keeps the sign.
  EXPECT_EQ(AIModeRecommendationPolicy::formattedItemCount(-5), "0");
  EXPECT_EQ(AIModeRecommendationPolicy::formattedItemCount(0), "0");
}

TEST(AIModeRecommendationPolicy, TheAdditionWarningNamesTheExpectedTotalOrElseTheThreshold) {
  const std::string tail =
      " items. Mixed Mode can avoid OpenRouter cost for automatic item processing, but larger Sets can take "
      "hours "
      "or days locally and keep your computer busy. We recommend switching this Set to Online Mode.";
  // Expected total and threshold are both 1000 here, so this case can't tell which one is named.
  // The next one can: an expected total of -5 is shown as 0, not as the threshold 1000.
  EXPECT_EQ(
      AIModeRecommendationPolicy::sourceAdditionWarning(990, 1000, 1000),
      "This Set uses Mixed Mode. With this source added, it is expected to contain at least 1,000" + tail);
  EXPECT_EQ(AIModeRecommendationPolicy::sourceAdditionWarning(5, -5, 1000),
            "This Set uses Mixed Mode. With this source added, it is expected to contain at least 0" + tail);
  // Without an expected total the wording changes to "It now contains" and names the threshold,
  // 2,500. The first argument, 12, does not appear in the text.
  EXPECT_EQ(AIModeRecommendationPolicy::sourceAdditionWarning(12, std::nullopt, 2500),
            "This Set uses Mixed Mode. It now contains at least 2,500" + tail);
}

TEST(AIModeRecommendationPolicy, AlertsAreSuppressedByEitherVariableUnlessZeroOrByTheArgument) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    bool suppressed;
  };
  // Exactly "0" switches a variable off; "false" and even the empty text count as on. A "0" in one
  // variable does not overrule a "1" in the other. The argument has to match as a whole, so the
  // form with "=1" is not recognised.
  const std::vector<Case> cases = {
      {{}, {"quorvel"}, false},
      {{{"QUORVEL_UI_AUTOMATION", "0"}}, {"quorvel"}, false},
      {{{"QUORVEL_UI_AUTOMATION", "false"}}, {"quorvel"}, true},
      {{{"QUORVEL_UI_AUTOMATION", ""}}, {"quorvel"}, true},
      {{{"QUORVEL_UI_AUTOMATION", "0"}, {"QUORVEL_SUPPRESS_RECOMMENDATION_ALERTS", "1"}}, {"quorvel"}, true},
      {{{"QUORVEL_SUPPRESS_RECOMMENDATION_ALERTS", "0"}}, {"quorvel"}, false},
      {{}, {"quorvel", "--suppress-recommendation-alerts"}, true},
      {{}, {"quorvel", "--suppress-recommendation-alerts=1"}, false},
  };
  for (const Case& c : cases) {
    // A missing variable comes back as nullopt and an empty one as "", a difference the cases
    // depend on: the first leaves alerts on, the second suppresses them.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(AIModeRecommendationPolicy::shouldSuppressAutomationRecommendationAlerts(
                  LaunchArguments(c.arguments), lookup),
              c.suppressed)
        << c.arguments.back() << " / " << c.environment.size();
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
