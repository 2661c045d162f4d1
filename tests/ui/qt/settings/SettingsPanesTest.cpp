// The Appearance, Privacy and About panes as widgets under the offscreen platform: what they show
// when loaded and what their controls store, post, hand over and open.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include "app/qt/QtLoopTestSupport.h"
#include "core/time/DateTimeFormat.h"
#include "ui/qt/settings/AboutSettingsViewController.h"
#include "ui/qt/settings/AppearanceSettingsViewController.h"
#include "ui/qt/settings/PrivacySettingsViewController.h"
#include "ui/qt/settings/SettingsStackView.h"
#include "ui/settings/SettingsPaneTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

QStringList itemTexts(const QComboBox* popup) {
  QStringList texts;
  for (int i = 0; i < popup->count(); ++i) texts << popup->itemText(i);
  return texts;
}

// The user choosing an item, as a click in the open menu reports it.
void choose(QComboBox* popup, int index) {
  // setCurrentIndex called from code does not emit activated, so that signal is sent by hand. It
  // goes out even when the index is unchanged, which the repeated choice in the first test relies
  // on.
  popup->setCurrentIndex(index);
  Q_EMIT popup->activated(index);
}

class SettingsPanesTest : public testing::Test {
 protected:
  void SetUp() override { testing_support::qtApplication(); }
  // A fresh one for each test, built before SetUp runs. It outlives the panes, which are locals of
  // the test bodies and work on its services.
  testing_support::SettingsPaneFixture fixture;
};

TEST_F(SettingsPanesTest, AppearanceShowsTheFormatsOfTheSampleDateAndStoresTheChoice) {
  AppearanceSettingsViewController pane(fixture.services);
  EXPECT_EQ(pane.windowTitle(), "Appearance");
  EXPECT_EQ(pane.stackSpacing(), 16);
  // Title and spacing can be read before anything is built; the popups are read only after the
  // load.
  EXPECT_FALSE(pane.isViewLoaded());
  pane.loadViewIfNeeded();

  // The texts come from one fixed sample, 4 March 2025 at 16:02, so they do not change with the
  // clock.
  EXPECT_EQ(itemTexts(pane.dateFormatPopup()),
            (QStringList{"Tuesday, 04. March 2025", "Tuesday, March 4, 2025", "2025-03-04 Tuesday",
                         "2025/03/04 Tuesday", "Mar 4, 2025 (Tuesday)"}));
  EXPECT_EQ(itemTexts(pane.timeFormatPopup()),
            (QStringList{"24-hour (16:02)", "12-hour (4:02 PM)", "12-hour (4:02 p.m.)"}));
  EXPECT_EQ(pane.dateFormatPopup()->currentIndex(), 0);
  EXPECT_EQ(pane.timeFormatPopup()->currentIndex(), 0);
  EXPECT_EQ(pane.previewLabel()->text(), QString::fromUtf8("Tuesday, 04. March 2025 \u2022 16:02"));

  // Index 2 is the dotted 12-hour entry. It is stored by name and not by index or shown text, one
  // notice is posted, and the preview changes only in its time part.
  choose(pane.timeFormatPopup(), 2);
  EXPECT_EQ(fixture.defaults.string(DateTimeFormatSettings::kTimeFormatKey), "twelveHourDottedLower");
  EXPECT_EQ(fixture.formatNoticeCount, 1);
  EXPECT_EQ(pane.previewLabel()->text(), QString::fromUtf8("Tuesday, 04. March 2025 \u2022 4:02 p.m."));
  // Choosing the item that is already current posts a notice again, so the count goes from 1 to 2.
  choose(pane.timeFormatPopup(), 2);
  EXPECT_EQ(fixture.formatNoticeCount, 2);
}

TEST_F(SettingsPanesTest, AppearanceSelectsTheStoredFormatsAndLeavesUnknownOnesAlone) {
  // An unknown stored name falls back to index 0 in the popup and the preview, yet stays in the
  // defaults as it was, and loading posts no notice.
  fixture.defaults.setString(DateTimeFormatSettings::kDateFormatKey, "bogus");
  fixture.defaults.setString(DateTimeFormatSettings::kTimeFormatKey, "twelveHourUpper");
  AppearanceSettingsViewController pane(fixture.services);
  pane.loadViewIfNeeded();
  EXPECT_EQ(pane.dateFormatPopup()->currentIndex(), 0);
  EXPECT_EQ(pane.timeFormatPopup()->currentIndex(), 1);
  EXPECT_EQ(pane.previewLabel()->text(), QString::fromUtf8("Tuesday, 04. March 2025 \u2022 4:02 PM"));
  EXPECT_EQ(fixture.defaults.string(DateTimeFormatSettings::kDateFormatKey), "bogus");
  EXPECT_EQ(fixture.formatNoticeCount, 0);
}

TEST_F(SettingsPanesTest, PrivacyCheckboxStoresTheOptOutAndHandsItOverOnce) {
  // The key holds the opt-out and the checkbox offers the opposite: true stored means unchecked,
  // and the click that checks it stores false.
  fixture.defaults.setBool(AnalyticsService::kOptedOutKey, true);
  PrivacySettingsViewController pane(fixture.services);
  EXPECT_EQ(pane.stackSpacing(), 12);
  pane.loadViewIfNeeded();
  EXPECT_EQ(pane.analyticsCheckbox()->text(), "Send anonymous usage analytics");
  EXPECT_FALSE(pane.analyticsCheckbox()->isChecked());

  pane.analyticsCheckbox()->click();
  EXPECT_TRUE(pane.analyticsCheckbox()->isChecked());
  EXPECT_TRUE(pane.analyticsCheckbox()->isEnabled());
  // Comparing the raw stored value tells an explicit false from a key that is missing.
  EXPECT_EQ(fixture.defaults.object(AnalyticsService::kOptedOutKey), nlohmann::json(false));
  // Drains the executor so that queued work has reached the analytics before the check; a list
  // with a single false shows that one click hands over once.
  fixture.executor.runUntilIdle();
  EXPECT_EQ(fixture.analytics.syncedOptOuts, std::vector<bool>{false});

  pane.learnMoreButton()->click();
  ASSERT_EQ(fixture.opened.size(), 1u);
  EXPECT_EQ(fixture.opened[0].first, SettingsPageLink::privacyFaq);
  EXPECT_EQ(fixture.opened[0].second, "settings_privacy_faq");
  EXPECT_EQ(pane.learnMoreButton()->text(), QString::fromUtf8("Learn more\u2026"));

  QStringList texts;
  for (const QLabel* label : pane.findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("Crash reports"));
  EXPECT_TRUE(texts.contains("This build of tessaro does not send crash reports."));
}

TEST_F(SettingsPanesTest, AboutShowsTheVersionAndOpensEachLink) {
  AboutSettingsViewController pane(fixture.services);
  pane.loadViewIfNeeded();
  EXPECT_EQ(pane.versionLabel()->text(), "v1.4 - 212");
  ASSERT_EQ(pane.linkButtons().size(), 4u);
  QStringList titles;
  for (QPushButton* button : pane.linkButtons()) {
    titles << button->text();
    button->click();
  }
  EXPECT_EQ(titles, (QStringList{"Homepage", "Release Notes", "Documentation", "Credits"}));
  using Opened = std::vector<std::pair<SettingsPageLink, std::string>>;
  // Compares the whole list, so a missing, doubled or swapped link fails. The entries follow the
  // order of the clicks, each link with its own string.
  EXPECT_EQ(fixture.opened, (Opened{{SettingsPageLink::homepage, "settings_about_homepage"},
                                    {SettingsPageLink::releaseNotes, "settings_about_release_notes"},
                                    {SettingsPageLink::documentation, "settings_about_documentation"},
                                    {SettingsPageLink::credits, "settings_about_credits"}}));
}

TEST_F(SettingsPanesTest, ContentIsBuiltOnceWhenFirstShown) {
  AboutSettingsViewController pane(fixture.services);
  pane.resize(700, 500);
  pane.show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(pane.isViewLoaded());
  // The count after the first show is the reference: neither showing again nor an explicit load
  // may add views or link buttons.
  const std::size_t views = pane.contentStack()->arrangedSubviews().size();
  pane.hide();
  pane.show();
  pane.loadViewIfNeeded();
  EXPECT_EQ(pane.contentStack()->arrangedSubviews().size(), views);
  EXPECT_EQ(pane.linkButtons().size(), 4u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
