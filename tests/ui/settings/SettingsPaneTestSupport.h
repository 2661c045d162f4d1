// What the settings pane tests share: the panes' services over a settings file in a temp folder,
// a main queue on a manual executor, and recorders of analytics hand-overs, opened pages and the
// format notice.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/AnalyticsService.h"
#include "database/ItemNotifications.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"
#include "ui/settings/SettingsPaneServices.h"

namespace quorvel::testing_support {

struct RecordingSettingsAnalytics : AnalyticsService {
  explicit RecordingSettingsAnalytics(platform::UserDefaults& defaults) : AnalyticsService(&defaults) {}
  void syncOptOutPreferenceFromDefaults() override {
    syncedOptOuts.push_back(defaults().boolean(kOptedOutKey));
  }
  // The opt-out the store held at each hand-over.
  std::vector<bool> syncedOptOuts;
};

struct SettingsPaneFixture {
  SettingsPaneFixture() {
    services.defaults = &defaults;
    services.notificationCenter = &center;
    services.mainQueue = &mainQueue;
    services.analytics = &analytics;
    services.versionInfo = AppVersionInfo("1.4", "212");
    services.openPage = [this](SettingsPageLink page, std::string_view trigger) {
      opened.emplace_back(page, std::string(trigger));
    };
    services.localeId = "en_US";
    services.timeZoneId = "Europe/Berlin";
    formatNotices = center.addObserver(std::string(quorvelAppearanceDateTimeFormatChanged),
                                       [this](const platform::Notification&) { ++formatNoticeCount; });
  }

  TempDir temp;
  platform::UserDefaults defaults{temp / "settings.json"};
  platform::NotificationCenter center;
  platform::ManualExecutor executor;
  platform::MainQueue mainQueue{executor};
  RecordingSettingsAnalytics analytics{defaults};
  SettingsPaneServices services;
  std::vector<std::pair<SettingsPageLink, std::string>> opened;
  int formatNoticeCount = 0;
  platform::NotificationCenter::Observation formatNotices;
};

}  // namespace quorvel::testing_support
