// The About pane without its widgets: the version line and the four links to the product's web
// site. Main queue only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "ui/settings/SettingsPaneServices.h"

namespace quorvel {

class AboutSettingsModel {
 public:
  static constexpr std::string_view kTitle = "About";
  static constexpr std::string_view kVersionGroupHeader = "tessaro";
  static constexpr std::string_view kLinksGroupHeader = "Links";
  static constexpr int kStackSpacing = 12;

  struct Link {
    std::string_view title;
    SettingsPageLink page;
    std::string_view trigger;
  };
  // In the order the pane lists them.
  static constexpr std::array<Link, 4> kLinks = {{
      {"Homepage", SettingsPageLink::homepage, "settings_about_homepage"},
      {"Release Notes", SettingsPageLink::releaseNotes, "settings_about_release_notes"},
      {"Documentation", SettingsPageLink::documentation, "settings_about_documentation"},
      {"Credits", SettingsPageLink::credits, "settings_about_credits"},
  }};

  explicit AboutSettingsModel(const SettingsPaneServices& services) : services_(services) {}

  // "v1.4 - 212"
  std::string versionText() const { return services_.versionInfo.aboutDisplayVersion(); }

  void openHomepage() { open(kLinks[0]); }
  void openReleaseNotes() { open(kLinks[1]); }
  void openDocumentation() { open(kLinks[2]); }
  void openCredits() { open(kLinks[3]); }
  void open(const Link& link) {
    if (services_.openPage) services_.openPage(link.page, link.trigger);
  }

 private:
  const SettingsPaneServices& services_;
};

}  // namespace quorvel
