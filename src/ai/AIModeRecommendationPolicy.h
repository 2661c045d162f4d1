// When the system recommends moving a Set from mixed to online mode: the item threshold, the
// remembered marks of warnings already shown, and the switches that keep such alerts away from
// automated runs. Stateless apart from those marks; every function is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/LaunchArguments.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

class AIModeRecommendationPolicy {
 public:
  static constexpr std::string_view kThresholdKey = "aiModeRecommendation.mixedModeItemThreshold";
  static constexpr std::string_view kWarningShownKeyPrefix =
      "aiModeRecommendation.mixedModeThresholdWarningShown.";
  static constexpr std::int64_t kDefaultMixedModeItemThreshold = 1000;
  static constexpr const char* kUIAutomationVariable = "QUORVEL_UI_AUTOMATION";
  static constexpr const char* kSuppressAlertsVariable = "QUORVEL_SUPPRESS_RECOMMENDATION_ALERTS";
  static constexpr std::string_view kSuppressAlertsArgument = "--suppress-recommendation-alerts";

  AIModeRecommendationPolicy() = delete;

  // The stored threshold; absent or below 1 gives 1000.
  static std::int64_t recommendedMixedModeItemThreshold(const platform::UserDefaults& defaults);
  // Nothing for a blank Set id or a threshold of 0 or less; otherwise the prefix, the trimmed Set
  // id with ".", ":" and "/" made "_", ".", and the threshold in decimal.
  static std::optional<std::string> mixedModeThresholdWarningShownKey(std::string_view setId,
                                                                      std::int64_t threshold);
  // The stored mark under that key; false when there is no key.
  static bool hasShownMixedModeThresholdWarning(std::string_view setId, std::int64_t threshold,
                                                const platform::UserDefaults& defaults);
  // Stores the mark; nothing when there is no key.
  static void markMixedModeThresholdWarningShown(std::string_view setId, std::int64_t threshold,
                                                 platform::UserDefaults& defaults);
  // The number with a comma between groups of three digits, as English readers in the US write it
  // (1000 as "1,000", -1234 as "-1,234").
  static std::string formattedThreshold(std::int64_t value);
  // The same of a count, a negative one as 0.
  static std::string formattedItemCount(std::int64_t count);
  // The text of the recommendation shown while a source is being added to a mixed-mode Set: the
  // expected total when one is known (a negative one as 0), else the threshold reached. The
  // current count does not enter the text.
  static std::string sourceAdditionWarning(std::int64_t currentItemCount,
                                           std::optional<std::int64_t> estimatedFinalItemCount,
                                           std::int64_t threshold);
  // Read afresh on every call: either variable present with any value but "0", or the argument.
  static bool shouldSuppressAutomationRecommendationAlerts();
  // The same over the given arguments and environment lookup.
  static bool shouldSuppressAutomationRecommendationAlerts(
      const LaunchArguments& arguments,
      const std::function<std::optional<std::string>(const char* name)>& environmentVariable);
};

}  // namespace quorvel
