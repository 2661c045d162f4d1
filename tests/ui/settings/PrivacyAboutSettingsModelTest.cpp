// The Privacy pane's opt-out and link, and the About pane's version line and links, without
// widgets.
#include <gtest/gtest.h>

#include "ui/settings/AboutSettingsModel.h"
#include "ui/settings/PrivacySettingsModel.h"
#include "ui/settings/SettingsPaneTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Opened = std::vector<std::pair<SettingsPageLink, std::string>>;

// GoogleTest builds a new object of this class for each test, so each one starts with its own
// settings store, empty hand-over and page recorders and an idle executor.
class PrivacyAboutSettingsModelTest : public testing::Test {
 protected:
  testing_support::SettingsPaneFixture fixture;
};

TEST_F(PrivacyAboutSettingsModelTest, CheckboxIsOnUnlessOptedOut) {
  // Nothing has been stored under the key yet, and a missing value must count as not opted out.
  // The checkbox is the inverse of the stored flag: false gives on, true gives off.
  EXPECT_TRUE(PrivacySettingsModel(fixture.services).isAnalyticsCheckboxOn());
  fixture.defaults.setBool(AnalyticsService::kOptedOutKey, false);
  EXPECT_TRUE(PrivacySettingsModel(fixture.services).isAnalyticsCheckboxOn());
  fixture.defaults.setBool(AnalyticsService::kOptedOutKey, true);
  EXPECT_FALSE(PrivacySettingsModel(fixture.services).isAnalyticsCheckboxOn());
}

TEST_F(PrivacyAboutSettingsModelTest, TogglingStoresTheOptOutAndHandsItOverOnceInALaterMainQueueJob) {
  // Starting from true makes the write visible, since toggling on must replace it with an explicit
  // false and not merely leave the key absent.
  fixture.defaults.setBool(AnalyticsService::kOptedOutKey, true);
  PrivacySettingsModel model(fixture.services);
  model.toggleAnalytics(true);
  EXPECT_EQ(fixture.defaults.object(AnalyticsService::kOptedOutKey), nlohmann::json(false));
  // The flag is stored at once, but the hand-over waits in the main queue until the executor runs.
  // The recorder reads the store when it is called, so the write has to come first.
  EXPECT_TRUE(fixture.analytics.syncedOptOuts.empty());
  fixture.executor.runUntilIdle();
  EXPECT_EQ(fixture.analytics.syncedOptOuts, std::vector<bool>{false});

  model.toggleAnalytics(false);
  fixture.executor.runUntilIdle();
  // The recorder accumulates, so exactly one new entry per toggle is allowed: false from switching
  // on, then true from switching off.
  EXPECT_EQ(fixture.analytics.syncedOptOuts, (std::vector<bool>{false, true}));
  EXPECT_FALSE(model.isAnalyticsCheckboxOn());
}

TEST_F(PrivacyAboutSettingsModelTest, LinksOpenTheirPagesWithTheirTriggers) {
  PrivacySettingsModel privacy(fixture.services);
  AboutSettingsModel about(fixture.services);
  privacy.openPrivacyFAQ();
  about.openHomepage();
  about.openReleaseNotes();
  about.openDocumentation();
  about.openCredits();
  EXPECT_EQ(fixture.opened, (Opened{
                                {SettingsPageLink::privacyFaq, "settings_privacy_faq"},
                                {SettingsPageLink::homepage, "settings_about_homepage"},
                                {SettingsPageLink::releaseNotes, "settings_about_release_notes"},
                                {SettingsPageLink::documentation, "settings_about_documentation"},
                                {SettingsPageLink::credits, "settings_about_credits"},
                            }));

  // Without an opener a link does nothing.
  fixture.services.openPage = nullptr;
  // Both models were built before the opener was cleared. The count can stay at 5 only if they
  // consult the fixture's services at the time of the call and check the opener before using it.
  about.openCredits();
  privacy.openPrivacyFAQ();
  EXPECT_EQ(fixture.opened.size(), 5u);
}

TEST_F(PrivacyAboutSettingsModelTest, VersionLineShowsVersionAndBuild) {
  EXPECT_EQ(AboutSettingsModel(fixture.services).versionText(), "v1.4 - 212");
  fixture.services.versionInfo =
      AppVersionInfo(AppVersionInfo::kMissingVersion, AppVersionInfo::kMissingBuild);
  EXPECT_EQ(AboutSettingsModel(fixture.services).versionText(), "v0.0.0 - 0");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
