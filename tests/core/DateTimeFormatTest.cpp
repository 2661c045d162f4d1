/*
 * Fixes the texts under which date and time formats are stored, and what each format prints for a
 * given locale and time zone. Settings tests write raw values to a fresh settings file and read
 * back a format, with a default for anything unrecognised. Formatting tests pass zone and locale
 * explicitly, so the machine's own settings play no part. Calendar and half-day symbols must not
 * follow the locale, while month and weekday names do.
 */
#include "core/time/DateTimeFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Date = std::chrono::system_clock::time_point;

Date utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
  return std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

// The Appearance pane stores these exact texts; a renamed case would silently reset every user.
TEST(DateTimeFormat, RawValuesAreTheCaseNamesInPaneOrder) {
  // The loop proves that each text reads back to its format, but that alone would still pass if a
  // name changed in both directions. The literal list below is what pins the spelling and the
  // order.
  std::vector<std::string> dateNames;
  for (DateDisplayFormat format : kAllDateDisplayFormats) {
    dateNames.emplace_back(toString(format));
    EXPECT_EQ(dateDisplayFormatFromString(toString(format)), format);
  }
  EXPECT_EQ(dateNames,
            (std::vector<std::string>{"weekdayDottedLong", "weekdayMonthDayYear", "yearMonthDayWeekdayDashes",
                                      "yearMonthDayWeekdaySlashes", "monthDayYearWeekday"}));
  std::vector<std::string> timeNames;
  for (TimeDisplayFormat format : kAllTimeDisplayFormats) {
    timeNames.emplace_back(toString(format));
    EXPECT_EQ(timeDisplayFormatFromString(toString(format)), format);
  }
  EXPECT_EQ(timeNames,
            (std::vector<std::string>{"twentyFourHour", "twelveHourUpper", "twelveHourDottedLower"}));
}

// The stored value is JSON, not text, so that numbers, booleans and arrays can be tried as well.
// Without a value the keys stay unset.
struct StoredCase {
  std::optional<nlohmann::json> stored;
  DateDisplayFormat date;
  TimeDisplayFormat time;
};

TEST(DateTimeFormatSettings, ReadsRawValuesAndFallsBackOnAnythingElse) {
  // Every value goes under both keys, so a name valid for one kind is also a wrong name for the
  // other. "monthDayYearWeekday" selects that date format and leaves the time at its default,
  // twentyFourHour.
  const std::vector<StoredCase> cases = {
      {std::nullopt, DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twentyFourHour},
      {"monthDayYearWeekday", DateDisplayFormat::monthDayYearWeekday, TimeDisplayFormat::twentyFourHour},
      {"twelveHourUpper", DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twelveHourUpper},
      {"twelveHourDottedLower", DateDisplayFormat::weekdayDottedLong,
       TimeDisplayFormat::twelveHourDottedLower},
      {"yearMonthDayWeekdaySlashes", DateDisplayFormat::yearMonthDayWeekdaySlashes,
       TimeDisplayFormat::twentyFourHour},
      // Not raw values: numbers, misspellings, other case, padding, other types.
      {5, DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twentyFourHour},
      {"twentyfourHour", DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twentyFourHour},
      {"MonthDayYearWeekday", DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twentyFourHour},
      {" twelveHourUpper", DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twentyFourHour},
      {"", DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twentyFourHour},
      {true, DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twentyFourHour},
      {nlohmann::json::array({"twelveHourUpper"}), DateDisplayFormat::weekdayDottedLong,
       TimeDisplayFormat::twentyFourHour},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the previous row's values from being read, which matters
    // most for the absent case.
    testing_support::TempDir dir;
    platform::UserDefaults defaults(dir / "settings.json");
    if (c.stored) {
      defaults.setObject(DateTimeFormatSettings::kDateFormatKey, *c.stored);
      defaults.setObject(DateTimeFormatSettings::kTimeFormatKey, *c.stored);
    }
    // The dump keeps the quotes around text, so a failure shows whether a number or a string was
    // stored.
    const std::string label = c.stored ? c.stored->dump() : "absent";
    EXPECT_EQ(DateTimeFormatSettings::currentDateFormat(defaults), c.date) << label;
    EXPECT_EQ(DateTimeFormatSettings::currentTimeFormat(defaults), c.time) << label;
  }
}

struct DateCase {
  DateDisplayFormat format;
  std::string localeId;
  std::string expected;
};

TEST(DateDisplayFormat, FormatsEachPatternInTheGivenLocale) {
  // The day is padded to two digits in the dotted, dashed and slashed forms but not in the other
  // two. The last form also shortens the month name.
  const std::vector<DateCase> cases = {
      {DateDisplayFormat::weekdayDottedLong, "en_US", "Tuesday, 05. March 2024"},
      {DateDisplayFormat::weekdayMonthDayYear, "en_US", "Tuesday, March 5, 2024"},
      {DateDisplayFormat::yearMonthDayWeekdayDashes, "en_US", "2024-03-05 Tuesday"},
      {DateDisplayFormat::yearMonthDayWeekdaySlashes, "en_US", "2024/03/05 Tuesday"},
      {DateDisplayFormat::monthDayYearWeekday, "en_US", "Mar 5, 2024 (Tuesday)"},
      {DateDisplayFormat::weekdayDottedLong, "de_DE", "Dienstag, 05. M\u00E4rz 2024"},
      // Display formats keep the locale's digits.
      {DateDisplayFormat::yearMonthDayWeekdayDashes, "ar_EG",
       "\u0662\u0660\u0662\u0664-\u0660\u0663-\u0660\u0665 \u0627\u0644\u062B\u0644\u0627\u062B\u0627\u0621"},
  };
  // Midday in Berlin.
  const Date date = utc(2024, 3, 5, 11, 0);
  for (const auto& c : cases) {
    // The name string here is the project's formatting function, not std::string, which this file
    // writes with its namespace.
    EXPECT_EQ(string(c.format, date, c.localeId, "Europe/Berlin"), c.expected)
        << toString(c.format) << " " << c.localeId;
  }
}

TEST(DateDisplayFormat, StoredChoiceFormatsInEnglish) {
  testing_support::TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  defaults.setString(DateTimeFormatSettings::kDateFormatKey, "monthDayYearWeekday");
  // Joins the two halves: the stored text selects the format, and that format prints the date.
  EXPECT_EQ(string(DateTimeFormatSettings::currentDateFormat(defaults), utc(2024, 3, 5, 11, 0), "en_US",
                   "Europe/Berlin"),
            "Mar 5, 2024 (Tuesday)");
}

TEST(DateDisplayFormat, TheTimeZoneDecidesTheDay) {
  // 23:30 UTC is 00:30 on the 6th in Berlin but 18:30 on the 5th in New York, so one instant gives
  // two dates and two weekdays.
  const Date lateEvening = utc(2024, 3, 5, 23, 30);
  EXPECT_EQ(string(DateDisplayFormat::monthDayYearWeekday, lateEvening, "en_US", "Europe/Berlin"),
            "Mar 6, 2024 (Wednesday)");
  EXPECT_EQ(string(DateDisplayFormat::monthDayYearWeekday, lateEvening, "en_US", "America/New_York"),
            "Mar 5, 2024 (Tuesday)");
}

// Locales whose own calendar is Buddhist, Persian, Islamic or Japanese still show Gregorian years.
TEST(DateDisplayFormat, AlwaysUsesTheGregorianCalendar) {
  const Date date = utc(2024, 3, 5, 11, 0);
  // The numbers=latn suffix asks for ASCII digits in locales that would otherwise use their own,
  // so one expected text fits every row. With its own calendar, th_TH would show 2567.
  for (const std::string locale : {"th_TH", "fa_IR@numbers=latn", "ar_SA@numbers=latn",
                                   "ja_JP@calendar=japanese", "en_US@calendar=buddhist"}) {
    // Ten characters cover the date and cut off the weekday, whose name differs by locale. The cut
    // counts bytes, which works because the digits are ASCII.
    EXPECT_EQ(
        string(DateDisplayFormat::yearMonthDayWeekdaySlashes, date, locale, "Europe/Berlin").substr(0, 10),
        "2024/03/05")
        << locale;
  }
  // A Japanese calendar would count years within an era, so 2024 would appear as 6.
  EXPECT_EQ(string(DateDisplayFormat::weekdayMonthDayYear, date, "en_US@calendar=japanese", "Europe/Berlin"),
            "Tuesday, March 5, 2024");
  // Time formatters must cope with such a locale too: 11:00 UTC is 18:00 in Bangkok.
  EXPECT_EQ(makeFormatter(TimeDisplayFormat::twentyFourHour, "th_TH", "Asia/Bangkok").string(date), "18:00");
}

TEST(TimeDisplayFormat, TwelveHourSymbolsAreFixedInEveryLocale) {
  const Date afternoon = utc(2024, 3, 5, 12, 5);  // 13:05 in Berlin
  const Date morning = utc(2024, 3, 5, 8, 5);     // 09:05
  // Left to themselves these locales differ: Korean has its own words for the halves of the day,
  // and British English writes them in lower case.
  for (const std::string locale : {"en_US", "de_DE", "ko_KR", "en_GB"}) {
    EXPECT_EQ(makeFormatter(TimeDisplayFormat::twentyFourHour, locale, "Europe/Berlin").string(afternoon),
              "13:05")
        << locale;
    EXPECT_EQ(makeFormatter(TimeDisplayFormat::twelveHourUpper, locale, "Europe/Berlin").string(afternoon),
              "1:05 PM")
        << locale;
    // The morning instant covers the other half-day symbol, and shows that the hour has no leading
    // zero: 9:05, not 09:05.
    EXPECT_EQ(
        makeFormatter(TimeDisplayFormat::twelveHourDottedLower, locale, "Europe/Berlin").string(morning),
        "9:05 a.m.")
        << locale;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
