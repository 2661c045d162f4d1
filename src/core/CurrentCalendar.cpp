/*
 * Builds a Gregorian calendar in ICU's default zone; if that fails, the status is cleared, since
 * ICU does no work on a failed one, and GMT is used.
 */
#include "core/CurrentCalendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace quorvel {

std::unique_ptr<icu::Calendar> makeCurrentCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    calendar = std::make_unique<icu::GregorianCalendar>(*icu::TimeZone::getGMT(), status);
  }
  return calendar;
}

}  // namespace quorvel
