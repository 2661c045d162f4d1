/*
 * Builds an ICU Gregorian calendar for a named zone and gives time points as the milliseconds it
 * reads.
 */
#include "knowledge/chat/ChatCalendar.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace quorvel {

std::unique_ptr<icu::GregorianCalendar> chatCalendar(std::string_view timeZoneId) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString zoneId = icu::UnicodeString::fromUTF8(
      icu::StringPiece(timeZoneId.data(), static_cast<int32_t>(timeZoneId.size())));
  // The calendar adopts the zone object, so nothing here deletes it; an unknown name gives ICU's
  // unknown zone, which behaves as GMT.
  auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createTimeZone(zoneId), status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

UDate chatCalendarMillis(std::chrono::system_clock::time_point date) {
  // One microsecond before 1970 gives -1, where a plain cast would give 0.
  return static_cast<UDate>(std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

}  // namespace quorvel
