/*
 * Decides when the mixed-mode warning applies and builds its text. The threshold and the marks of
 * warnings shown live in the caller's UserDefaults; reading and setting a mark go through the same
 * key builder, so they cannot disagree. The suppression check reads the environment and launch
 * arguments through parameters, and the overload without parameters supplies the real ones.
 */
#include "ai/AIModeRecommendationPolicy.h"

#include <algorithm>
#include <cstdlib>

#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// Keeps an unset variable (nothing) apart from one set to empty text, which switchedOn counts as
// on. The value is copied because a later change to the environment may invalidate getenv's
// pointer.
std::optional<std::string> processVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool switchedOn(const std::optional<std::string>& value) { return value.has_value() && *value != "0"; }

}  // namespace

std::int64_t AIModeRecommendationPolicy::recommendedMixedModeItemThreshold(
    const platform::UserDefaults& defaults) {
  const std::int64_t stored = defaults.integer(kThresholdKey);
  return stored < 1 ? kDefaultMixedModeItemThreshold : stored;
}

// For example " a.b/c " with 1000 gives the prefix followed by "a_b_c.1000". As the threshold is
// part of the key, a changed threshold starts with no mark and the warning can be shown again.
std::optional<std::string> AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey(
    std::string_view setId, std::int64_t threshold) {
  std::string sanitized = trimWhitespaceAndNewlines(setId);
  if (sanitized.empty() || threshold <= 0) return std::nullopt;
  for (char& c : sanitized) {
    if (c == '.' || c == ':' || c == '/') c = '_';
  }
  return std::string(kWarningShownKeyPrefix) + sanitized + "." + std::to_string(threshold);
}

bool AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning(std::string_view setId,
                                                                   std::int64_t threshold,
                                                                   const platform::UserDefaults& defaults) {
  const std::optional<std::string> key = mixedModeThresholdWarningShownKey(setId, threshold);
  return key && defaults.boolean(*key);
}

void AIModeRecommendationPolicy::markMixedModeThresholdWarningShown(std::string_view setId,
                                                                    std::int64_t threshold,
                                                                    platform::UserDefaults& defaults) {
  if (const std::optional<std::string> key = mixedModeThresholdWarningShownKey(setId, threshold)) {
    defaults.setBool(*key, true);
  }
}

std::string AIModeRecommendationPolicy::formattedThreshold(std::int64_t value) {
  // Digits of the magnitude, computed unsigned so that the most negative value has one too.
  const bool negative = value < 0;
  // Negating the value as signed would overflow for the minimum; in unsigned arithmetic it gives
  // 9223372036854775808. An ordinary -1234 gives 1234.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left form whole groups of three: "1234567" gets one before
    // the 2 (six left) and the 5 (three left). The i > 0 test stops "123" becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return negative ? "-" + grouped : grouped;
}

std::string AIModeRecommendationPolicy::formattedItemCount(std::int64_t count) {
  return formattedThreshold(std::max<std::int64_t>(count, 0));
}

std::string AIModeRecommendationPolicy::sourceAdditionWarning(
    std::int64_t /*currentItemCount*/, std::optional<std::int64_t> estimatedFinalItemCount,
    std::int64_t threshold) {
  std::string text = "This Set uses Mixed Mode. ";
  // An estimate wins whenever present, even 0, and the threshold then stays out of the text.
  if (estimatedFinalItemCount) {
    text += "With this source added, it is expected to contain at least " +
            formattedItemCount(*estimatedFinalItemCount);
  } else {
    text += "It now contains at least " + formattedThreshold(threshold);
  }
  text += " items.";
  text +=
      " Mixed Mode can avoid OpenRouter cost for automatic item processing, but larger Sets can take hours "
      "or "
      "days locally and keep your computer busy. We recommend switching this Set to Online Mode.";
  return text;
}

bool AIModeRecommendationPolicy::shouldSuppressAutomationRecommendationAlerts() {
  return shouldSuppressAutomationRecommendationAlerts(LaunchArguments::shared(), processVariable);
}

bool AIModeRecommendationPolicy::shouldSuppressAutomationRecommendationAlerts(
    const LaunchArguments& arguments,
    const std::function<std::optional<std::string>(const char* name)>& environmentVariable) {
  // A "0" here does not veto: it only falls through to the other variable and then the argument,
  // either of which can still suppress.
  if (switchedOn(environmentVariable(kUIAutomationVariable))) return true;
  if (switchedOn(environmentVariable(kSuppressAlertsVariable))) return true;
  return arguments.contains(kSuppressAlertsArgument);
}

}  // namespace quorvel
