// The user's calendar for day and month arithmetic.
#pragma once

#include <memory>

#include <unicode/calendar.h>

namespace quorvel {

// Gregorian, in the process's time zone; UTC when ICU has no zone data, which still gives whole
// days and months. Never null.
std::unique_ptr<icu::Calendar> makeCurrentCalendar();

}  // namespace quorvel
