// Date terms as bounds: whole UTC days for comparisons, whole days of the given calendar for the
// shortcuts, across daylight-saving changes, a skipped midnight, month and year ends.
#include "search/SearchDates.h"

#include <gtest/gtest.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Op = DateComparisonOperator;

std::chrono::sys_seconds at(std::int64_t secondsSince1970) {
  return std::chrono::sys_seconds(std::chrono::seconds(secondsSince1970));
}

std::unique_ptr<icu::Calendar> calendarIn(const char* zone) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

constexpr std::int64_t kMarch5th2024 = 1709596800;
constexpr std::int64_t kMarch6th2024 = 1709683200;

TEST(SearchDatesTest, ComparisonsCoverWholeUtcDays) {
  struct Case {
    Op op;
    std::vector<DatePredicate> expected;
  };
  const std::vector<Case> cases = {
      {Op::equal, {{Op::greaterOrEqual, kMarch5th2024}, {Op::less, kMarch6th2024}}},
      {Op::greater, {{Op::greaterOrEqual, kMarch6th2024}}},
      {Op::greaterOrEqual, {{Op::greaterOrEqual, kMarch5th2024}}},
      {Op::less, {{Op::less, kMarch5th2024}}},
      {Op::lessOrEqual, {{Op::less, kMarch6th2024}}},
  };
  for (const Case& c : cases) {
    // A date inside the day, not at its start, still names the whole day.
    for (std::int64_t offset : {0, 13 * 3600 + 7}) {
      EXPECT_EQ(utcDayPredicates({DateComparison::Field::modified, c.op, at(kMarch5th2024 + offset)}),
                c.expected)
          << static_cast<int>(c.op) << " +" << offset;
    }
  }
  // Before 1970 the day still starts at its midnight, not at the one after it.
  EXPECT_EQ(utcDayPredicates({DateComparison::Field::modified, Op::greaterOrEqual, at(-86400 - 5)}),
            (std::vector<DatePredicate>{{Op::greaterOrEqual, -2 * 86400.0}}));
}

TEST(SearchDatesTest, ShortcutsFollowTheCalendarsZone) {
  struct Case {
    const char* zone;
    std::int64_t reference;
    DayShortcut shortcut;
    DayRange expected;
  };
  const std::vector<Case> cases = {
      // Los Angeles on the day clocks spring forward: today is 23 hours long.
      {"America/Los_Angeles", 1710100800, DayShortcut::today, {at(1710057600), at(1710140400)}},
      {"America/Los_Angeles", 1710100800, DayShortcut::week, {at(1709539200), at(1710140400)}},
      {"America/Los_Angeles", 1710100800, DayShortcut::month, {at(1707552000), at(1710140400)}},
      // Four in the morning UTC is still the day before in Los Angeles.
      {"America/Los_Angeles", 1710043200, DayShortcut::today, {at(1709971200), at(1710057600)}},
      // Sao Paulo's midnight of 4 November 2018 did not exist: the day began at 01:00.
      {"America/Sao_Paulo", 1541332800, DayShortcut::today, {at(1541300400), at(1541383200)}},
      // Auckland's New Year's morning: thirty days reach back into December.
      {"Pacific/Auckland", 1704024000, DayShortcut::today, {at(1704020400), at(1704106800)}},
      {"Pacific/Auckland", 1704024000, DayShortcut::month, {at(1701514800), at(1704106800)}},
      {"UTC", kMarch5th2024 + 3600, DayShortcut::today, {at(kMarch5th2024), at(kMarch6th2024)}},
  };
  for (const Case& c : cases) {
    const auto calendar = calendarIn(c.zone);
    const std::chrono::system_clock::time_point reference = at(c.reference);
    EXPECT_EQ(dayShortcutRange(c.shortcut, *calendar, reference), c.expected)
        << c.zone << " " << c.reference << " " << rawValue(c.shortcut);
  }
}

TEST(SearchDatesTest, ShortcutLeavesTheGivenCalendarAlone) {
  const auto calendar = calendarIn("Europe/Berlin");
  UErrorCode status = U_ZERO_ERROR;
  calendar->setTime(12345000.0, status);
  ASSERT_TRUE(dayShortcutRange(DayShortcut::week, *calendar, at(kMarch5th2024)));
  EXPECT_EQ(calendar->getTime(status), 12345000.0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
