// The Appearance pane's menus, selection, preview and stored choices, without widgets.
#include "ui/settings/AppearanceSettingsModel.h"

#include <gtest/gtest.h>

#include "core/time/DateTimeFormat.h"
#include "ui/settings/SettingsPaneTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Items = std::vector<SettingsMenuItem>;

// Holds no model, because each test builds its own after it has set up the stored values or the
// time zone that the model is to start from.
class AppearanceSettingsModelTest : public testing::Test {
 protected:
  testing_support::SettingsPaneFixture fixture;
};

// With neither key stored, both menus fall back to index 0 and the preview joins the two selected
// titles' formats. The last check shows that filling the menus and reading the selection does not
// store that fallback.
TEST_F(AppearanceSettingsModelTest, NothingStoredOffersEveryFormatOfTheSampleDateWithTheFirstSelected) {
  AppearanceSettingsModel model(fixture.services);
  EXPECT_EQ(model.dateItems(), (Items{
                                   {"Tuesday, 04. March 2025", "weekdayDottedLong"},
                                   {"Tuesday, March 4, 2025", "weekdayMonthDayYear"},
                                   {"2025-03-04 Tuesday", "yearMonthDayWeekdayDashes"},
                                   {"2025/03/04 Tuesday", "yearMonthDayWeekdaySlashes"},
                                   {"Mar 4, 2025 (Tuesday)", "monthDayYearWeekday"},
                               }));
  EXPECT_EQ(model.timeItems(), (Items{
                                   {"24-hour (16:02)", "twentyFourHour"},
                                   {"12-hour (4:02 PM)", "twelveHourUpper"},
                                   {"12-hour (4:02 p.m.)", "twelveHourDottedLower"},
                               }));
  EXPECT_EQ(model.selectedDateIndex(), 0u);
  EXPECT_EQ(model.selectedTimeIndex(), 0u);
  EXPECT_EQ(model.previewText(), "Tuesday, 04. March 2025 \u2022 16:02");
  EXPECT_FALSE(fixture.defaults.contains(DateTimeFormatSettings::kDateFormatKey));
}

// The sample is 16:02 on the wall clock of whatever zone the pane formats in.
TEST_F(AppearanceSettingsModelTest, SampleDateIsFormedInThePanesTimeZone) {
  // The zones lie at, behind and ahead of UTC. A sample fixed as one UTC instant would pass for
  // the first but read 08:02 in Los Angeles and 21:32 in Kolkata.
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    fixture.services.timeZoneId = zone;
    AppearanceSettingsModel model(fixture.services);
    EXPECT_EQ(model.timeItems()[0].title, "24-hour (16:02)") << zone;
    EXPECT_EQ(model.dateItems()[2].title, "2025-03-04 Tuesday") << zone;
  }
}

TEST_F(AppearanceSettingsModelTest, ChoosingAnItemStoresItPostsOnceAndChangesThePreview) {
  AppearanceSettingsModel model(fixture.services);
  // Indexes follow the order of the menu items, so 2 is the third time format, whose identifier,
  // not its title, is what gets stored.
  model.timeFormatChanged(2);
  EXPECT_EQ(fixture.defaults.string(DateTimeFormatSettings::kTimeFormatKey), "twelveHourDottedLower");
  EXPECT_EQ(fixture.formatNoticeCount, 1);
  EXPECT_EQ(model.selectedTimeIndex(), 2u);
  EXPECT_EQ(model.previewText(), "Tuesday, 04. March 2025 \u2022 4:02 p.m.");

  // The item already selected is stored and announced again.
  model.timeFormatChanged(2);
  EXPECT_EQ(fixture.formatNoticeCount, 2);

  // The date change keeps the time format chosen above, so the preview shows both choices
  // together.
  model.dateFormatChanged(4);
  EXPECT_EQ(fixture.defaults.string(DateTimeFormatSettings::kDateFormatKey), "monthDayYearWeekday");
  EXPECT_EQ(fixture.formatNoticeCount, 3);
  EXPECT_EQ(model.previewText(), "Mar 4, 2025 (Tuesday) \u2022 4:02 p.m.");
}

TEST_F(AppearanceSettingsModelTest, NoSelectedItemOrAnIndexWithoutItemChangesNothing) {
  AppearanceSettingsModel model(fixture.services);
  model.dateFormatChanged(std::nullopt);
  // The date menu has five items, 0 to 4, and the time menu three, 0 to 2. So 5 and 3 are the
  // first indexes past each end.
  model.dateFormatChanged(5);
  model.timeFormatChanged(3);
  EXPECT_FALSE(fixture.defaults.contains(DateTimeFormatSettings::kDateFormatKey));
  EXPECT_FALSE(fixture.defaults.contains(DateTimeFormatSettings::kTimeFormatKey));
  EXPECT_EQ(fixture.formatNoticeCount, 0);
}

// Both values are written straight to the defaults before the model exists, so it meets them as
// choices from an earlier run. The known date identifier is the fourth item, index 3. The unknown
// time identifier matches no item and selects index 0.
TEST_F(AppearanceSettingsModelTest, StoredChoicesAreSelectedAndUnknownOnesFallBackWithoutWriting) {
  fixture.defaults.setString(DateTimeFormatSettings::kDateFormatKey, "yearMonthDayWeekdaySlashes");
  fixture.defaults.setString(DateTimeFormatSettings::kTimeFormatKey, "bogus");
  AppearanceSettingsModel model(fixture.services);
  EXPECT_EQ(model.selectedDateIndex(), 3u);
  EXPECT_EQ(model.selectedTimeIndex(), 0u);
  EXPECT_EQ(model.previewText(), "2025/03/04 Tuesday \u2022 16:02");
  // The unknown value stays in the defaults as it was; replacing it takes a choice by the user.
  EXPECT_EQ(fixture.defaults.string(DateTimeFormatSettings::kTimeFormatKey), "bogus");
  EXPECT_EQ(fixture.formatNoticeCount, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
