// What the settings panes work with, handed to them in one piece by the application shell that
// creates the settings window: the settings store, notices, the main queue, usage analytics, the
// program's version and the opener of the product's web pages. The shell fills it; the panes never
// reach for the shell themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/AppVersionInfo.h"

namespace quorvel {

class AnalyticsService;
namespace platform {
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

// The product web site's pages the panes link to.
enum class SettingsPageLink { homepage, releaseNotes, documentation, credits, privacyFaq };

struct SettingsPaneServices {
  platform::UserDefaults* defaults = nullptr;
  platform::NotificationCenter* notificationCenter = nullptr;
  platform::MainQueue* mainQueue = nullptr;
  AnalyticsService* analytics = nullptr;
  AppVersionInfo versionInfo{AppVersionInfo::kMissingVersion, AppVersionInfo::kMissingBuild};
  // Opens the page in the default browser and reports the opening with the trigger (the shell
  // wires it to its external-link opener, which knows each page's address and link id).
  std::function<void(SettingsPageLink page, std::string_view trigger)> openPage;
  // ICU locale and time-zone ids the panes format dates with; empty means the process's own.
  std::string localeId;
  std::string timeZoneId;
};

}  // namespace quorvel
