// Folder core/time/: dates and times: the calendar in use, the formats the user picks, their cache, the
// throttle of repeated main-queue work and the user's idle time. It includes only platform/ and core/.
//
// How dates and times of day are shown: the five date formats and three time formats the user picks
// in the Appearance settings, reading that choice from the settings store, and the date formatter they
// build on. Every formatter uses the Gregorian calendar whatever the locale's own calendar is.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Locale;
class TimeZone;
U_NAMESPACE_END

namespace quorvel {
namespace platform {
class UserDefaults;
}

// ICU locale id ("en_US", "de_DE") and time-zone id ("Europe/Berlin") in effect for this process.
// The time zone is the host's (TZ, else /etc/localtime); ICU reads both once.
std::string currentLocaleId();
std::string currentTimeZoneId();

// One Unicode date-format pattern bound to a locale and a time zone, on the Gregorian calendar.
// string() may be called from several threads at once.
class DateFormatter {
 public:
  // An unknown time-zone id behaves as GMT ("Etc/Unknown"); an unknown locale uses ICU's root data.
  // Throws std::runtime_error only when ICU cannot build a formatter at all (its data is missing).
  DateFormatter(std::string_view pattern, std::string_view localeId, std::string_view timeZoneId);
  DateFormatter(std::string_view pattern, const icu::Locale& locale, const icu::TimeZone& timeZone);
  ~DateFormatter();
  DateFormatter(DateFormatter&&) noexcept;
  DateFormatter& operator=(DateFormatter&&) noexcept;

  // Replaces the locale's morning and afternoon symbols (the "a" field). Call before sharing.
  void setAmPmSymbols(std::string_view am, std::string_view pm);

  std::string string(std::chrono::system_clock::time_point date) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class DateDisplayFormat {
  weekdayDottedLong,
  weekdayMonthDayYear,
  yearMonthDayWeekdayDashes,
  yearMonthDayWeekdaySlashes,
  monthDayYearWeekday,
};

// In the order the Appearance pane lists them.
inline constexpr std::array<DateDisplayFormat, 5> kAllDateDisplayFormats = {
    DateDisplayFormat::weekdayDottedLong,         DateDisplayFormat::weekdayMonthDayYear,
    DateDisplayFormat::yearMonthDayWeekdayDashes, DateDisplayFormat::yearMonthDayWeekdaySlashes,
    DateDisplayFormat::monthDayYearWeekday,
};

// The case name, which is also the raw value stored in the settings.
std::string_view toString(DateDisplayFormat format);
// Exact, case-sensitive match of a raw value.
std::optional<DateDisplayFormat> dateDisplayFormatFromString(std::string_view raw);
std::string_view pattern(DateDisplayFormat format);
// Formats with a new formatter for this locale and time zone.
std::string string(DateDisplayFormat format, std::chrono::system_clock::time_point from,
                   std::string_view localeId, std::string_view timeZoneId);

enum class TimeDisplayFormat {
  twentyFourHour,
  twelveHourUpper,
  twelveHourDottedLower,
};

inline constexpr std::array<TimeDisplayFormat, 3> kAllTimeDisplayFormats = {
    TimeDisplayFormat::twentyFourHour,
    TimeDisplayFormat::twelveHourUpper,
    TimeDisplayFormat::twelveHourDottedLower,
};

std::string_view toString(TimeDisplayFormat format);
std::optional<TimeDisplayFormat> timeDisplayFormatFromString(std::string_view raw);
std::string_view pattern(TimeDisplayFormat format);
// A new formatter with the case's pattern and, for the twelve-hour cases, fixed morning and
// afternoon symbols ("AM"/"PM", "a.m."/"p.m.") in every locale.
DateFormatter makeFormatter(TimeDisplayFormat format, std::string_view localeId, std::string_view timeZoneId);
DateFormatter makeFormatter(TimeDisplayFormat format, const icu::Locale& locale,
                            const icu::TimeZone& timeZone);

// The moment as the lists show it: the date in the date format, a space, the time in the time
// format.
std::string dateAndTimeString(DateDisplayFormat dateFormat, TimeDisplayFormat timeFormat,
                              std::chrono::system_clock::time_point from, std::string_view localeId,
                              std::string_view timeZoneId);

// As dateAndTimeString, with the seconds after the minutes: for two moments of one minute that must be
// told apart.
std::string dateAndTimeStringWithSeconds(DateDisplayFormat dateFormat, TimeDisplayFormat timeFormat,
                                         std::chrono::system_clock::time_point from,
                                         std::string_view localeId, std::string_view timeZoneId);

// The user's choices, written by the Appearance pane.
struct DateTimeFormatSettings {
  static constexpr std::string_view kDateFormatKey = "appearance.dateFormat";
  static constexpr std::string_view kTimeFormatKey = "appearance.timeFormat";

  // A missing value, a value that is not text or text that is not a raw value gives
  // weekdayDottedLong and twentyFourHour.
  static DateDisplayFormat currentDateFormat(const platform::UserDefaults& defaults);
  static DateDisplayFormat currentDateFormat();
  static TimeDisplayFormat currentTimeFormat(const platform::UserDefaults& defaults);
  static TimeDisplayFormat currentTimeFormat();
};

}  // namespace quorvel
