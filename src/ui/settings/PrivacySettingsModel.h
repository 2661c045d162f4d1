// The Privacy pane without its widgets: the analytics opt-out checkbox, the link to the privacy
// questions and the note on crash reports. Main queue only.
#pragma once

#include <string_view>

#include "ui/settings/SettingsPaneServices.h"

namespace quorvel {

class PrivacySettingsModel {
 public:
  static constexpr std::string_view kTitle = "Privacy";
  static constexpr std::string_view kCaption =
      "Control what anonymous diagnostics and analytics are sent from tessaro.";
  static constexpr std::string_view kAnalyticsGroupHeader = "Analytics";
  static constexpr std::string_view kAnalyticsCheckboxTitle = "Send anonymous usage analytics";
  static constexpr std::string_view kAnalyticsCaption =
      "Helps us understand which features and workflows are used so we can improve tessaro. Never "
      "includes your content, filenames, searches, or chat messages.";
  static constexpr std::string_view kLearnMoreTitle = "Learn more\u2026";
  static constexpr std::string_view kCrashReportsHeader = "Crash reports";
  // This build starts no crash reporter, so the note says so rather than naming a service that is
  // not there.
  static constexpr std::string_view kCrashReportsCaption =
      "This build of tessaro does not send crash reports.";
  static constexpr std::string_view kPrivacyFAQTrigger = "settings_privacy_faq";
  static constexpr int kStackSpacing = 12;

  explicit PrivacySettingsModel(const SettingsPaneServices& services) : services_(services) {}

  // On unless the user opted out.
  bool isAnalyticsCheckboxOn() const;
  // Stores the opt-out (yes exactly when the checkbox is off), then hands it to the analytics
  // service in a later main-queue job.
  void toggleAnalytics(bool checkboxOn);
  void openPrivacyFAQ();

 private:
  const SettingsPaneServices& services_;
};

}  // namespace quorvel
