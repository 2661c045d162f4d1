/*
 * Turns instants into text through ICU, using two constant tables that pair each display format
 * with its stored name and its pattern. The enum overloads look up a row, build a DateFormatter
 * from its pattern and ask that for the text; the settings readers go the other way, from a stored
 * name back to an enum value. A DateFormatter is set up in a fixed order: pattern and symbols
 * first, then a Gregorian calendar that brings in the time zone, then fixed morning and afternoon
 * markers where the row has them. The tables never change, so the only state that needs a lock is
 * the ICU object inside each formatter.
 */
#include "core/time/DateTimeFormat.h"

#include "core/text/IcuText.h"
#include "platform/UserDefaults.h"

#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <mutex>
#include <stdexcept>

namespace quorvel {

namespace {

// ICU counts milliseconds as a double; flooring keeps instants before 1970 in the right minute.
UDate toUDate(std::chrono::system_clock::time_point date) {
  // Half a millisecond before the epoch floors to -1, still 23:59 UTC of the previous day; a plain
  // cast would cut it to 0 and show 00:00 of the next.
  return static_cast<UDate>(std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

struct DateFormatEntry {
  DateDisplayFormat format;
  std::string_view name;
  std::string_view pattern;
};

// Rows must stay in the order of the enumerators, because entry() uses the enum value as the
// index. The name column is what the settings store, so renaming a row makes choices already saved
// under the old name fall back to the default.
constexpr std::array<DateFormatEntry, 5> kDateFormats = {{
    {DateDisplayFormat::weekdayDottedLong, "weekdayDottedLong", "EEEE, dd. MMMM yyyy"},
    {DateDisplayFormat::weekdayMonthDayYear, "weekdayMonthDayYear", "EEEE, MMMM d, yyyy"},
    {DateDisplayFormat::yearMonthDayWeekdayDashes, "yearMonthDayWeekdayDashes", "yyyy-MM-dd EEEE"},
    {DateDisplayFormat::yearMonthDayWeekdaySlashes, "yearMonthDayWeekdaySlashes", "yyyy/MM/dd EEEE"},
    {DateDisplayFormat::monthDayYearWeekday, "monthDayYearWeekday", "MMM d, yyyy (EEEE)"},
}};

struct TimeFormatEntry {
  TimeDisplayFormat format;
  std::string_view name;
  std::string_view pattern;
  std::string_view am;
  std::string_view pm;
};

// Same ordering rule as kDateFormats. A row's am and pm texts go together: the code tests am alone
// and then applies both.
constexpr std::array<TimeFormatEntry, 3> kTimeFormats = {{
    {TimeDisplayFormat::twentyFourHour, "twentyFourHour", "HH:mm", "", ""},
    {TimeDisplayFormat::twelveHourUpper, "twelveHourUpper", "h:mm a", "AM", "PM"},
    {TimeDisplayFormat::twelveHourDottedLower, "twelveHourDottedLower", "h:mm a", "a.m.", "p.m."},
}};

// The index is not range-checked, so format must be a declared enumerator. The returned reference
// is to a constant table and stays valid for the whole run.
const DateFormatEntry& entry(DateDisplayFormat format) {
  return kDateFormats[static_cast<std::size_t>(format)];
}

const TimeFormatEntry& entry(TimeDisplayFormat format) {
  return kTimeFormats[static_cast<std::size_t>(format)];
}

// ICU hands over a new zone that the caller must delete, hence the unique_ptr. An unknown id still
// yields a zone object rather than null, which is why the constructors can dereference the result
// directly.
std::unique_ptr<icu::TimeZone> makeTimeZone(std::string_view id) {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(toUnicode(id)));
}

}  // namespace

std::string currentLocaleId() { return icu::Locale::getDefault().getName(); }

// createDefault() returns a copy owned by the caller; getID() fills id and returns a reference to
// it, so id has to outlive the conversion.
std::string currentTimeZoneId() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  return toUtf8(zone->getID(id));
}

struct DateFormatter::Impl {
  std::unique_ptr<icu::SimpleDateFormat> format;
  // Formatting is serialised rather than trusting every ICU release to keep format() free of
  // shared scratch state; the formatters here are short-lived or serve rare dates.
  std::mutex mutex;
};

// The locale id is copied into a std::string because a string_view need not end in a zero byte,
// which ICU's constructor relies on. The temporary locale and zone live until the delegated
// constructor returns, and the ICU objects built there keep their own copies.
DateFormatter::DateFormatter(std::string_view pattern, std::string_view localeId, std::string_view timeZoneId)
    : DateFormatter(pattern, icu::Locale(std::string(localeId).c_str()), *makeTimeZone(timeZoneId)) {}

DateFormatter::DateFormatter(std::string_view pattern, const icu::Locale& locale,
                             const icu::TimeZone& timeZone)
    : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  // The keyword makes the symbols (month and era names) Gregorian too, not only the arithmetic,
  // for locales whose default calendar is another (th_TH, fa_IR, ar_SA).
  icu::Locale gregorianLocale(locale);
  gregorianLocale.setKeywordValue("calendar", "gregorian", status);
  // ICU calls do nothing when handed a status that already holds a failure. Clearing it means a
  // keyword that could not be set does not stop the formatter from being built.
  status = U_ZERO_ERROR;
  impl_->format = std::make_unique<icu::SimpleDateFormat>(toUnicode(pattern), gregorianLocale, status);
  // U_FAILURE is true for errors but not for warnings, so falling back to a parent or root locale
  // passes here.
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("Unable to create a date formatter: ") + u_errorName(status));
  }
  // The time zone enters the formatter only through this calendar; until it is adopted, the
  // formatter works in the process's default zone.
  auto calendar = std::make_unique<icu::GregorianCalendar>(timeZone, gregorianLocale, status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("Unable to create a Gregorian calendar: ") + u_errorName(status));
  }
  // The formatter takes ownership and deletes the calendar it held before, so the unique_ptr must
  // let go or the object would be deleted twice.
  impl_->format->adoptCalendar(calendar.release());
}

// The destructor and moves are defaulted here, after Impl is defined, because unique_ptr needs the
// complete type to delete it.
DateFormatter::~DateFormatter() = default;
// A move passes on the Impl pointer, mutex included, and leaves the source empty: it may then only
// be destroyed or assigned to. No other thread may be using either object meanwhile.
DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;

void DateFormatter::setAmPmSymbols(std::string_view am, std::string_view pm) {
  std::lock_guard lock(impl_->mutex);
  // ICU exposes the current symbols as const, so they are copied, changed and handed back. Month
  // and weekday names therefore stay those of the locale.
  auto symbols = std::make_unique<icu::DateFormatSymbols>(*impl_->format->getDateFormatSymbols());
  // ICU expects the morning text at index 0 and the afternoon text at index 1.
  const icu::UnicodeString strings[2] = {toUnicode(am), toUnicode(pm)};
  symbols->setAmPmStrings(strings, 2);
  impl_->format->adoptDateFormatSymbols(symbols.release());
}

std::string DateFormatter::string(std::chrono::system_clock::time_point date) const {
  icu::UnicodeString text;
  {
    // The lock covers just the ICU call; text is local, so its conversion to UTF-8 can run in
    // parallel with other callers.
    std::lock_guard lock(impl_->mutex);
    impl_->format->format(toUDate(date), text);
  }
  return toUtf8(text);
}

std::string_view toString(DateDisplayFormat format) { return entry(format).name; }

// The inverse of toString(): it scans the name column, and text that matches no row gives nullopt,
// leaving the choice of a default to the caller.
std::optional<DateDisplayFormat> dateDisplayFormatFromString(std::string_view raw) {
  for (const auto& candidate : kDateFormats) {
    if (candidate.name == raw) return candidate.format;
  }
  return std::nullopt;
}

std::string_view pattern(DateDisplayFormat format) { return entry(format).pattern; }

std::string string(DateDisplayFormat format, std::chrono::system_clock::time_point from,
                   std::string_view localeId, std::string_view timeZoneId) {
  return DateFormatter(pattern(format), localeId, timeZoneId).string(from);
}

std::string_view toString(TimeDisplayFormat format) { return entry(format).name; }

std::optional<TimeDisplayFormat> timeDisplayFormatFromString(std::string_view raw) {
  for (const auto& candidate : kTimeFormats) {
    if (candidate.name == raw) return candidate.format;
  }
  return std::nullopt;
}

std::string_view pattern(TimeDisplayFormat format) { return entry(format).pattern; }

DateFormatter makeFormatter(TimeDisplayFormat format, const icu::Locale& locale,
                            const icu::TimeZone& timeZone) {
  const TimeFormatEntry& e = entry(format);
  DateFormatter formatter(e.pattern, locale, timeZone);
  // Rows without their own markers keep the symbols of the locale. This runs before the formatter
  // is returned, so no other thread can see it half set up.
  if (!e.am.empty()) formatter.setAmPmSymbols(e.am, e.pm);
  return formatter;
}

DateFormatter makeFormatter(TimeDisplayFormat format, std::string_view localeId,
                            std::string_view timeZoneId) {
  return makeFormatter(format, icu::Locale(std::string(localeId).c_str()), *makeTimeZone(timeZoneId));
}

DateDisplayFormat DateTimeFormatSettings::currentDateFormat(const platform::UserDefaults& defaults) {
  const auto raw = defaults.string(kDateFormatKey);
  if (!raw) return DateDisplayFormat::weekdayDottedLong;
  // Stored text may name no known format; value_or then gives the same default as a missing value.
  // Nothing is kept between calls, so a changed choice is picked up at the next one.
  return dateDisplayFormatFromString(*raw).value_or(DateDisplayFormat::weekdayDottedLong);
}

DateDisplayFormat DateTimeFormatSettings::currentDateFormat() {
  return currentDateFormat(platform::UserDefaults::standard());
}

TimeDisplayFormat DateTimeFormatSettings::currentTimeFormat(const platform::UserDefaults& defaults) {
  const auto raw = defaults.string(kTimeFormatKey);
  if (!raw) return TimeDisplayFormat::twentyFourHour;
  return timeDisplayFormatFromString(*raw).value_or(TimeDisplayFormat::twentyFourHour);
}

TimeDisplayFormat DateTimeFormatSettings::currentTimeFormat() {
  return currentTimeFormat(platform::UserDefaults::standard());
}

// Both halves are made from the same instant, locale and zone, so the date and the time cannot
// fall on different sides of midnight.
std::string dateAndTimeString(DateDisplayFormat dateFormat, TimeDisplayFormat timeFormat,
                              std::chrono::system_clock::time_point from, std::string_view localeId,
                              std::string_view timeZoneId) {
  return string(dateFormat, from, localeId, timeZoneId) + " " +
         makeFormatter(timeFormat, localeId, timeZoneId).string(from);
}

std::string dateAndTimeStringWithSeconds(DateDisplayFormat dateFormat, TimeDisplayFormat timeFormat,
                                         std::chrono::system_clock::time_point from,
                                         std::string_view localeId, std::string_view timeZoneId) {
  const TimeFormatEntry& time = entry(timeFormat);
  std::string withSeconds(time.pattern);
  // Inserts right after the two minute letters: "h:mm a" has them at 2, so ":ss" goes in at 4 and
  // gives "h:mm:ss a"; "HH:mm" becomes "HH:mm:ss". The search is case-sensitive, as capital "MM"
  // means months in these patterns. A pattern without "mm" is left unchanged.
  if (const std::size_t minutes = withSeconds.find("mm"); minutes != std::string::npos)
    withSeconds.insert(minutes + 2, ":ss");
  DateFormatter formatter(withSeconds, localeId, timeZoneId);
  // makeFormatter() takes its pattern from the table, so the altered pattern needs its own
  // formatter and the markers are applied again here.
  if (!time.am.empty()) formatter.setAmPmSymbols(time.am, time.pm);
  return string(dateFormat, from, localeId, timeZoneId) + " " + formatter.string(from);
}

}  // namespace quorvel
