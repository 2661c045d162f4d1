// A Gregorian calendar in a fixed zone with daylight saving, and local times in it, for the tests
// that count days since the first launch.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace quorvel::testing_support {

inline std::unique_ptr<icu::Calendar> zurichCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8("Europe/Zurich")), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

// The moment of that wall-clock time in Zurich.
inline std::chrono::system_clock::time_point zurichTime(int year, int month, int day, int hour, int minute) {
  std::unique_ptr<icu::Calendar> calendar = zurichCalendar();
  calendar->clear();
  calendar->set(year, month - 1, day, hour, minute, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate millis = calendar->getTime(status);
  EXPECT_TRUE(U_SUCCESS(status));
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<long long>(millis)));
}

}  // namespace quorvel::testing_support
