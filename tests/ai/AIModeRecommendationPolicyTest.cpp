// The mixed-mode recommendation's threshold, the key of its shown mark and the automation switches.
#include "ai/AIModeRecommendationPolicy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {

using testing_support::TempDir;

TEST(AIModeRecommendationPolicy, ThresholdBelowOneOrAbsentIsAThousand) {
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  EXPECT_EQ(AIModeRecommendationPolicy::recommendedMixedModeItemThreshold(defaults), 1000);
  for (const auto& [stored, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 1000}, {-5, 1000}, {1, 1}, {250, 250}}) {
    defaults.setInteger(AIModeRecommendationPolicy::kThresholdKey, stored);
    EXPECT_EQ(AIModeRecommendationPolicy::recommendedMixedModeItemThreshold(defaults), expected) << stored;
  }
}

TEST(AIModeRecommendationPolicy, WarningShownKeySanitisesTheSetIdAndNeedsAPositiveThreshold) {
  EXPECT_EQ(AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey(" a.b:c/d \n", 1000),
            std::optional<std::string>("aiModeRecommendation.mixedModeThresholdWarningShown.a_b_c_d.1000"));
  EXPECT_EQ(AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey("a.b:c/d", 0), std::nullopt);
  EXPECT_EQ(AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey("set", -1), std::nullopt);
  EXPECT_EQ(AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey(" \t", 1000), std::nullopt);
}

TEST(AIModeRecommendationPolicy, AlertsAreSuppressedByEitherVariableUnlessZeroOrByTheArgument) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    bool suppressed;
  };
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

}  // namespace
}  // namespace quorvel
