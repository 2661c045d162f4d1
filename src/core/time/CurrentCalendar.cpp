/*
 * Builds the Gregorian calendar used for date arithmetic and, on a calendar the caller lends,
 * winds a date back to its local midnight.
 */
#include "core/time/CurrentCalendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace quorvel {

std::unique_ptr<icu::Calendar> makeCurrentCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(status);
  if (U_FAILURE(status)) {
    // ICU calls return at once when handed a failed status, so it is cleared before the GMT
    // attempt.
    status = U_ZERO_ERROR;
    calendar = std::make_unique<icu::GregorianCalendar>(*icu::TimeZone::getGMT(), status);
  }
  return calendar;
}

std::chrono::system_clock::time_point startOfLocalDay(icu::Calendar& calendar,
                                                      std::chrono::system_clock::time_point date) {
  using Clock = std::chrono::system_clock;
  // Floor rather than truncation: half a millisecond before 1970 becomes -1, still on the old day,
  // where truncation would give 0.
  const double milliseconds =
      static_cast<double>(std::chrono::floor<std::chrono::milliseconds>(date).time_since_epoch().count());
  UErrorCode status = U_ZERO_ERROR;
  calendar.setTime(milliseconds, status);
  calendar.set(UCAL_HOUR_OF_DAY, 0);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
  const UDate start = calendar.getTime(status);
  if (U_FAILURE(status)) return date;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(start)));
}

}  // namespace quorvel
