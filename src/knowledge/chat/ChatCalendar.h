// The calendar the chat's day lines and date ranges are counted in: Gregorian, in the user's zone
// (lenient, as calendars are by default), and the instant ICU reads for a time point.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <unicode/gregocal.h>

namespace quorvel {

// None when ICU cannot make it.
std::unique_ptr<icu::GregorianCalendar> chatCalendar(std::string_view timeZoneId);

// Milliseconds since 1970, rounded down (also before 1970).
UDate chatCalendarMillis(std::chrono::system_clock::time_point date);

}  // namespace quorvel
