#include "ai/AIModeRecommendationPolicy.h"

#include <cstdlib>

#include "core/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

std::optional<std::string> processVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool switchedOn(const std::optional<std::string>& value) { return value.has_value() && *value != "0"; }

}  // namespace

std::int64_t AIModeRecommendationPolicy::recommendedMixedModeItemThreshold(const platform::UserDefaults& defaults) {
  const std::int64_t stored = defaults.integer(kThresholdKey);
  return stored < 1 ? kDefaultMixedModeItemThreshold : stored;
}

std::optional<std::string> AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey(std::string_view setId,
                                                                                        std::int64_t threshold) {
  std::string sanitized = trimWhitespaceAndNewlines(setId);
  if (sanitized.empty() || threshold <= 0) return std::nullopt;
  for (char& c : sanitized) {
    if (c == '.' || c == ':' || c == '/') c = '_';
  }
  return std::string(kWarningShownKeyPrefix) + sanitized + "." + std::to_string(threshold);
}

bool AIModeRecommendationPolicy::shouldSuppressAutomationRecommendationAlerts() {
  return shouldSuppressAutomationRecommendationAlerts(LaunchArguments::shared(), processVariable);
}

bool AIModeRecommendationPolicy::shouldSuppressAutomationRecommendationAlerts(
    const LaunchArguments& arguments, const std::function<std::optional<std::string>(const char* name)>& environmentVariable) {
  if (switchedOn(environmentVariable(kUIAutomationVariable))) return true;
  if (switchedOn(environmentVariable(kSuppressAlertsVariable))) return true;
  return arguments.contains(kSuppressAlertsArgument);
}

}  // namespace quorvel
