// Date terms of the search language as bounds on an item's modified time. The SQL builders and the
// semantic planning both turn date terms into bounds here, so the two agree on every day: date
// comparisons name whole days in UTC, day shortcuts whole days of the user's calendar.
#pragma once

#include <unicode/calendar.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/time/CurrentCalendar.h"
#include "search/SearchExpression.h"

namespace quorvel {

// The item's modified time must stand in the relation op to value (seconds since 1970).
struct DatePredicate {
  DateComparisonOperator op = DateComparisonOperator::equal;
  double value = 0;

  bool operator==(const DatePredicate&) const = default;
};

// The predicates that hold for exactly the instants of the UTC day the comparison names, in its
// relation: equal gives [start, next), greater [next, ...), greaterOrEqual [start, ...), less
// (..., start) and lessOrEqual (..., next).
std::vector<DatePredicate> utcDayPredicates(const DateComparison& comparison);

// Whole days of a calendar, start inclusive, end exclusive.
struct DayRange {
  std::chrono::sys_seconds start{};
  std::chrono::sys_seconds endExclusive{};

  bool operator==(const DayRange&) const = default;
};

// The shortcut's days in the calendar's zone, ending at the start of the day after the reference's:
// today, the last 7 days or the last 30 days, today included. A midnight the clocks skip starts the
// day at the first instant that exists. Nothing when the calendar's arithmetic fails. The calendar
// itself is not changed.
std::optional<DayRange> dayShortcutRange(DayShortcut shortcut, const icu::Calendar& calendar,
                                         std::chrono::system_clock::time_point reference);


}  // namespace quorvel
