/*
 * Answers day and time-of-day questions from tables filled in the constructor. A date is first
 * turned into a local day number and a millisecond of that day through the zone's offset; the day
 * number then picks a ready day key and the minute picks a ready time string. A date outside the
 * key table, or one whose offset ICU cannot give, goes to a formatter instead. The tables, zone
 * and locale do not change after construction, and the one formatter made later is built under a
 * once flag.
 */
#include "core/time/DateStringCache.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>

#include "core/diagnostics/LogManager.h"

namespace quorvel {

namespace {

constexpr std::int64_t kMillisecondsPerDay = 86'400'000;
constexpr std::int64_t kMillisecondsPerMinute = 60'000;
constexpr std::size_t kMinutesPerDay = 1440;

using std::chrono::sys_days;

// The key table's first and last civil days, free of any zone; an index into the table is a
// distance from the first.
constexpr sys_days kFirstCachedDay = std::chrono::year{DateStringCache::startYear} / std::chrono::January / 1;
constexpr sys_days kLastCachedDay = std::chrono::year{DateStringCache::endYear} / std::chrono::December / 31;

// Any day serves as the base of the time strings: they are formatted in UTC.
constexpr std::int64_t kTimeStringBaseMilliseconds = 961'027'200'000;  // 2000-06-15 00:00:00 UTC

// Takes ownership of the zone passed in. ICU keeps ownership of the object getGMT() returns, so a
// clone is stored instead; deleting the original would break ICU.
std::unique_ptr<icu::TimeZone> timeZoneOrGmt(icu::TimeZone* zone) {
  if (zone == nullptr) zone = icu::TimeZone::getGMT()->clone();
  return std::unique_ptr<icu::TimeZone>(zone);
}

// Division rounding toward minus infinity, where C++ rounds toward zero. One millisecond before
// 1970, -1 / 86400000, must be day -1 and not day 0.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Floors so that a date before 1970 with a sub-millisecond part stays in the millisecond that
// contains it.
std::int64_t millisecondsSinceEpoch(DateStringCache::Date date) {
  return std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

DateStringCache::Date fromMilliseconds(double milliseconds) {
  return DateStringCache::Date(std::chrono::duration_cast<DateStringCache::Date::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds))));
}

// The wall-clock instant on the given day in the calendar's zone.
DateStringCache::Date instantOf(icu::Calendar& calendar, int year, int month, int day, int hour, int minute) {
  UErrorCode status = U_ZERO_ERROR;
  // A new calendar holds the current time; without clearing, its milliseconds would stay in the
  // result, since the set below stops at seconds. The month counts from 0, as ICU's UCAL_
  // constants do.
  calendar.clear();
  calendar.set(year, month, day, hour, minute, 0);
  const UDate millis = calendar.getTime(status);
  // A failed conversion yields the 1970 epoch.
  return fromMilliseconds(U_SUCCESS(status) ? millis : 0);
}

// "yyyy-MM-dd" for the cached years, written digit by digit so that no locale can change it.
std::string dayKeyText(sys_days day) {
  const std::chrono::year_month_day date(day);
  std::array<char, 10> text{};
  // Fills the field from its last digit backwards, padding with zeros: month 3 at position 5 with
  // width 2 writes '3' at 6, then '0' at 5.
  auto put = [&text](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
      text[at + i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  text[4] = '-';
  put(5, static_cast<unsigned>(date.month()), 2);
  text[7] = '-';
  put(8, static_cast<unsigned>(date.day()), 2);
  return std::string(text.data(), text.size());
}

}  // namespace

DateStringCache& DateStringCache::shared() {
  // A local static is initialised once even when several threads make the first call together; the
  // others wait until the tables are full.
  static DateStringCache cache(timeZoneOrGmt(icu::TimeZone::createDefault()), icu::Locale::getDefault());
  return cache;
}

// The zone id is passed with its length, but the locale constructor wants a terminated string,
// which a view need not be, hence the temporary copy.
DateStringCache::DateStringCache(std::string_view timeZoneId, std::string_view localeId)
    : DateStringCache(
          timeZoneOrGmt(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
              icu::StringPiece(timeZoneId.data(), static_cast<std::int32_t>(timeZoneId.size()))))),
          icu::Locale(std::string(localeId).c_str())) {}

// Takes over the zone and copies the locale. Both are set before the body runs, because the
// calendar and the time-string formatters read them.
DateStringCache::DateStringCache(std::unique_ptr<icu::TimeZone> timeZone, const icu::Locale& locale)
    : timeZone_(std::move(timeZone)), locale_(std::make_unique<icu::Locale>(locale)) {
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(*timeZone_, *locale_, status);
  cacheStartDate_ = instantOf(calendar, startYear, UCAL_JANUARY, 1, 0, 0);
  cacheEndDate_ = instantOf(calendar, endYear, UCAL_DECEMBER, 31, 23, 59);
  precomputeTimeStrings();
  precomputeDayKeys();
}

DateStringCache::~DateStringCache() = default;

std::string DateStringCache::timeZoneId() const {
  icu::UnicodeString id;
  std::string out;
  timeZone_->getID(id).toUTF8String(out);
  return out;
}

std::string DateStringCache::localeId() const { return locale_->getName(); }

void DateStringCache::precomputeTimeStrings() {
  // Times of day are taken in UTC, where every day has each of its 1440 minutes exactly once.
  const std::unique_ptr<icu::TimeZone> utc = timeZoneOrGmt(icu::TimeZone::getGMT()->clone());
  // The base is a midnight, so adding m minutes gives the time that belongs at entry m: entry 810
  // is 13:30.
  const Date base{std::chrono::milliseconds(kTimeStringBaseMilliseconds)};
  auto build = [&](TimeDisplayFormat format) {
    const DateFormatter formatter = makeFormatter(format, *locale_, *utc);
    std::vector<std::string> strings;
    strings.reserve(kMinutesPerDay);
    for (std::size_t minute = 0; minute < kMinutesPerDay; ++minute) {
      strings.push_back(formatter.string(base + std::chrono::minutes(minute)));
    }
    return strings;
  };
  timeStringCache24h_ = build(TimeDisplayFormat::twentyFourHour);
  timeStringCache12hUpper_ = build(TimeDisplayFormat::twelveHourUpper);
  timeStringCache12hDottedLower_ = build(TimeDisplayFormat::twelveHourDottedLower);
  printLine("[DateStringCache] Pre-computed " + std::to_string(timeStringCache24h_.size()) +
            " time strings × 3 formats");
}

void DateStringCache::precomputeDayKeys() {
  // Keys follow the civil calendar day by day rather than stepping an instant forward one day at a
  // time: a zone that skipped a whole day (Pacific/Apia at the end of 2011) would otherwise shift
  // every later key by one against the day numbers dayKey() computes.
  const auto count = static_cast<std::size_t>((kLastCachedDay - kFirstCachedDay).count() + 1);
  dayKeyCache_.reserve(count);
  // Entry i must be the key of day i after the first, because dayKey() finds it by subtraction
  // alone.
  for (sys_days day = kFirstCachedDay; day <= kLastCachedDay; day += std::chrono::days(1)) {
    dayKeyCache_.push_back(dayKeyText(day));
  }
  printLine("[DateStringCache] Pre-computed " + std::to_string(dayKeyCache_.size()) + " day keys (" +
            std::to_string(startYear) + "-" + std::to_string(endYear) + ")");
}

// On failure the two outputs are left untouched, so callers must test the result before using
// them.
bool DateStringCache::localDayAndTime(Date date, std::int64_t& day, std::int64_t& millisecondOfDay) const {
  const std::int64_t utcMillis = millisecondsSinceEpoch(date);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t rawOffset = 0;
  std::int32_t dstOffset = 0;
  // TimeZone's const offset look-up is safe from several threads, unlike a shared Calendar.
  timeZone_->getOffset(static_cast<UDate>(utcMillis), false, rawOffset, dstOffset, status);
  if (U_FAILURE(status)) return false;
  // Both offsets are in milliseconds. For 23:30 UTC in a Berlin summer, one hour raw plus one hour
  // of daylight saving gives 01:30 on the next day.
  const std::int64_t localMillis = utcMillis + rawOffset + dstOffset;
  day = floorDiv(localMillis, kMillisecondsPerDay);
  // Since the day was floored, the remainder is never negative: -1 gives day -1 and 86399999, the
  // last millisecond of that day.
  millisecondOfDay = localMillis - day * kMillisecondsPerDay;
  return true;
}

// Built at the first date the key table cannot serve. The once flag makes simultaneous first
// callers share one construction, and the fixed locale keeps these keys in the same form as the
// table's.
const DateFormatter& DateStringCache::dayKeyFormatter() const {
  std::call_once(dayKeyFormatterOnce_, [this] {
    dayKeyFormatter_ = std::make_unique<DateFormatter>("yyyy-MM-dd", icu::Locale("en_US_POSIX"), *timeZone_);
  });
  return *dayKeyFormatter_;
}

std::string DateStringCache::dayKey(Date date) const {
  if (date >= cacheStartDate_ && date <= cacheEndDate_) {
    std::int64_t day = 0;
    std::int64_t millisecondOfDay = 0;
    if (localDayAndTime(date, day, millisecondOfDay)) {
      // 1975-01-01 is day 1826 counted from 1970, so it gets index 0.
      const std::int64_t index = day - kFirstCachedDay.time_since_epoch().count();
      // The bounds above compare instants while the index comes from the zone's offset, so it is
      // checked on its own before the look-up.
      if (index >= 0 && index < static_cast<std::int64_t>(dayKeyCache_.size())) {
        return dayKeyCache_[static_cast<std::size_t>(index)];
      }
    }
  }
  return dayKeyFormatter().string(date);
}

std::string DateStringCache::timeString(Date date, TimeDisplayFormat format) const {
  std::int64_t day = 0;
  std::int64_t millisecondOfDay = 0;
  if (localDayAndTime(date, day, millisecondOfDay)) {
    const std::vector<std::string>& strings = timeStringCache(format);
    // Seconds are cut off, not rounded: 13:30:59.999 is 48659999 ms and still entry 810.
    const auto minute = static_cast<std::size_t>(millisecondOfDay / kMillisecondsPerMinute);
    if (minute < strings.size()) return strings[minute];
  }
  // Without an offset there is no minute to look up, so a formatter is built for this one call,
  // this time in the cache's own zone.
  return makeFormatter(format, *locale_, *timeZone_).string(date);
}

// Divides as timeString() does, so the result is also the index of that date's entry in
// timeStringCache().
std::optional<std::int64_t> DateStringCache::minuteOfDay(Date date) const {
  std::int64_t day = 0;
  std::int64_t millisecondOfDay = 0;
  if (!localDayAndTime(date, day, millisecondOfDay)) return std::nullopt;
  return millisecondOfDay / kMillisecondsPerMinute;
}

// The reference points into this object and lives as long as it does. The 24-hour table also
// serves a value matching no case.
const std::vector<std::string>& DateStringCache::timeStringCache(TimeDisplayFormat format) const {
  switch (format) {
    case TimeDisplayFormat::twelveHourUpper:
      return timeStringCache12hUpper_;
    case TimeDisplayFormat::twelveHourDottedLower:
      return timeStringCache12hDottedLower_;
    case TimeDisplayFormat::twentyFourHour:
      break;
  }
  return timeStringCache24h_;
}

}  // namespace quorvel
