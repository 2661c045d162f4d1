/*
 * Keeps the analytics choice in the settings store as an opt-out flag, the inverse of what the
 * checkbox shows, and has the analytics service pick up each change afterwards on the main queue.
 */
#include "ui/settings/PrivacySettingsModel.h"

#include "analytics/AnalyticsService.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

bool PrivacySettingsModel::isAnalyticsCheckboxOn() const {
  return !services_.defaults->boolean(AnalyticsService::kOptedOutKey);
}

void PrivacySettingsModel::toggleAnalytics(bool checkboxOn) {
  // Written before the post, since the queued job carries no value of its own.
  services_.defaults->setBool(AnalyticsService::kOptedOutKey, !checkboxOn);
  // The service reads the store itself; the checkbox stays usable meanwhile.
  services_.mainQueue->post(
      [analytics = services_.analytics] { analytics->syncOptOutPreferenceFromDefaults(); });
}

void PrivacySettingsModel::openPrivacyFAQ() {
  if (services_.openPage) services_.openPage(SettingsPageLink::privacyFaq, kPrivacyFAQTrigger);
}

}  // namespace quorvel
