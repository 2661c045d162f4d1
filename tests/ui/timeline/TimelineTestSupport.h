// What the timeline tests share: one date cache for Berlin in American English (built once per
// test program, as it precomputes every day key) and Berlin wall-clock times.
#pragma once

#include <chrono>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "core/time/DateStringCache.h"

namespace quorvel::testing_support {

inline const DateStringCache& berlinCache() {
  static const DateStringCache cache("Europe/Berlin", "en_US");
  return cache;
}

// The instant the Berlin clock shows the day and time of day.
inline std::chrono::system_clock::time_point berlinTime(std::chrono::year_month_day day,
                                                        std::chrono::minutes timeOfDay) {
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone("Europe/Berlin"), status);
  calendar.clear();
  calendar.set(static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())) - 1,
               static_cast<int>(static_cast<unsigned>(day.day())), 0, 0, 0);
  const UDate midnight = calendar.getTime(status);
  return std::chrono::system_clock::time_point{} +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::milliseconds(static_cast<std::int64_t>(midnight)) + timeOfDay);
}

}  // namespace quorvel::testing_support
