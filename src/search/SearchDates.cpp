/*
 * Computes half-open day bounds in two independent ways. Comparisons are plain std::chrono
 * arithmetic on UTC days, while shortcuts go through ICU, because a day in a time zone may last 23
 * or 25 hours. Both work from the starts of days alone: an upper bound is the next day's start,
 * excluded, so nothing depends on a day's last second or its fractions. The two functions share no
 * state and neither reads the clock; the caller passes the reference instant.
 */
#include "search/SearchDates.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <cstdint>

namespace quorvel {

namespace {

using Op = DateComparisonOperator;

double seconds(std::chrono::sys_seconds instant) {
  return static_cast<double>(instant.time_since_epoch().count());
}

}  // namespace

std::vector<DatePredicate> utcDayPredicates(const DateComparison& comparison) {
  // The proleptic Gregorian calendar of std::chrono is the UTC calendar, so no day can fail to be
  // computed here.
  const auto start = std::chrono::floor<std::chrono::days>(comparison.date);
  const std::chrono::sys_seconds dayStart(start);
  const std::chrono::sys_seconds nextDay(start + std::chrono::days(1));
  // For 2 January 1970 the day starts at 86400 and the next at 172800: equal gives >= 86400 and <
  // 172800, greater gives >= 172800, lessOrEqual gives < 172800.
  switch (comparison.op) {
    case Op::equal:
      return {{Op::greaterOrEqual, seconds(dayStart)}, {Op::less, seconds(nextDay)}};
    case Op::greater:
      return {{Op::greaterOrEqual, seconds(nextDay)}};
    case Op::greaterOrEqual:
      return {{Op::greaterOrEqual, seconds(dayStart)}};
    case Op::less:
      return {{Op::less, seconds(dayStart)}};
    case Op::lessOrEqual:
      return {{Op::less, seconds(nextDay)}};
  }
  return {};
}

std::optional<DayRange> dayShortcutRange(DayShortcut shortcut, const icu::Calendar& calendar,
                                         std::chrono::system_clock::time_point reference) {
  std::unique_ptr<icu::Calendar> work(calendar.clone());
  if (!work) return std::nullopt;
  work->setLenient(true);
  work->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  work->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  const auto referenceMilliseconds =
      std::chrono::floor<std::chrono::milliseconds>(reference).time_since_epoch().count();

  UErrorCode status = U_ZERO_ERROR;
  work->setTime(static_cast<UDate>(referenceMilliseconds), status);
  // The extended year is one running number across eras, so it can be set again after clear()
  // without an era.
  const std::int32_t year = work->get(UCAL_EXTENDED_YEAR, status);
  const std::int32_t month = work->get(UCAL_MONTH, status);
  const std::int32_t day = work->get(UCAL_DATE, status);
  // ICU calls do nothing once status holds a failure, so one check covers the calls above it.
  if (U_FAILURE(status)) return std::nullopt;
  // Midnight of a day counted from the reference's; the lenient calendar carries days past a
  // month's ends into the neighbouring months.
  auto startOfDay = [&](std::int32_t offset) -> std::optional<std::chrono::sys_seconds> {
    // Drops the fields left by setTime or by the previous call, so the result rests only on those
    // set below.
    work->clear();
    work->set(UCAL_EXTENDED_YEAR, year);
    work->set(UCAL_MONTH, month);
    // From 3 March 2023 an offset of -6 sets day -3, which resolves to 25 February.
    work->set(UCAL_DATE, day + offset);
    work->set(UCAL_HOUR_OF_DAY, 0);
    work->set(UCAL_MINUTE, 0);
    work->set(UCAL_SECOND, 0);
    work->set(UCAL_MILLISECOND, 0);
    const UDate start = work->getTime(status);
    if (U_FAILURE(status) || !std::isfinite(start)) return std::nullopt;
    // A cast alone rounds toward zero; floor keeps instants before 1970 in order, so -1500 ms
    // gives -2, not -1.
    return std::chrono::sys_seconds(
        std::chrono::seconds(static_cast<std::int64_t>(std::floor(start / 1000.0))));
  };

  std::int32_t daysBack = 0;
  switch (shortcut) {
    case DayShortcut::today:
      daysBack = 0;
      break;
    case DayShortcut::week:
      daysBack = 6;
      break;
    case DayShortcut::month:
      daysBack = 29;
      break;
  }
  const auto start = startOfDay(-daysBack);
  const auto end = startOfDay(1);
  if (!start || !end) return std::nullopt;
  return DayRange{*start, *end};
}

}  // namespace quorvel
