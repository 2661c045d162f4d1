// The user's calendar for day and month arithmetic.
#pragma once

#include <chrono>
#include <memory>

#include <unicode/calendar.h>

namespace quorvel {

// Gregorian, in the process's time zone; UTC when ICU has no zone data, which still gives whole
// days and months. Never null.
std::unique_ptr<icu::Calendar> makeCurrentCalendar();

// Midnight of the date's day in the calendar's zone (the calendar is moved to it); the date itself
// when the calendar fails.
std::chrono::system_clock::time_point startOfLocalDay(icu::Calendar& calendar,
                                                      std::chrono::system_clock::time_point date);

}  // namespace quorvel
