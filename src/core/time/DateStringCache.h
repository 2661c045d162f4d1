// Day keys ("yyyy-MM-dd", the key by which the timeline, daily summaries and the web API group items)
// and time-of-day strings, computed once per process so that no row builds a formatter. Day keys are
// always written with ASCII digits, whatever the locale, because they must match stored keys; the
// time strings follow the cache's locale. Immutable after construction and safe to read from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/DateTimeFormat.h"

namespace quorvel {

class DateStringCache {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr int startYear = 1975;
  static constexpr int endYear = 2125;

  // Built on first use for the time zone and locale of that moment; never rebuilt afterwards.
  static DateStringCache& shared();

  // Ids as ICU takes them ("Europe/Berlin", "en_US"); an unknown time zone behaves as GMT.
  // Construction prints two lines on standard output that report the work done.
  DateStringCache(std::string_view timeZoneId, std::string_view localeId);
  ~DateStringCache();
  DateStringCache(const DateStringCache&) = delete;
  DateStringCache& operator=(const DateStringCache&) = delete;

  std::string timeZoneId() const;
  std::string localeId() const;
  // 1975-01-01 00:00 and 2125-12-31 23:59 in the cache's time zone.
  Date cacheStartDate() const { return cacheStartDate_; }
  Date cacheEndDate() const { return cacheEndDate_; }

  // The day of the date in the cache's time zone.
  std::string dayKey(Date date) const;
  // The time of day of the date in the cache's time zone.
  std::string timeString(Date date, TimeDisplayFormat format) const;
  // Minutes since the local midnight of the date in the cache's time zone (0 to 1439), the clock
  // time that goes with dayKey(); nothing when the zone cannot give the date's offset.
  std::optional<std::int64_t> minuteOfDay(Date date) const;
  // 1440 entries, entry m being the time m minutes after midnight.
  const std::vector<std::string>& timeStringCache(TimeDisplayFormat format) const;

 private:
  DateStringCache(std::unique_ptr<icu::TimeZone> timeZone, const icu::Locale& locale);

  void precomputeTimeStrings();
  void precomputeDayKeys();
  // Days since 1970-01-01 and milliseconds into that day, as the wall clock of the cache's time zone
  // shows the date; false when the zone cannot give the date's offset.
  bool localDayAndTime(Date date, std::int64_t& day, std::int64_t& millisecondOfDay) const;
  const DateFormatter& dayKeyFormatter() const;

  std::unique_ptr<icu::TimeZone> timeZone_;
  std::unique_ptr<icu::Locale> locale_;
  Date cacheStartDate_;
  Date cacheEndDate_;
  std::vector<std::string> timeStringCache24h_;
  std::vector<std::string> timeStringCache12hUpper_;
  std::vector<std::string> timeStringCache12hDottedLower_;
  // Indexed by the day's number counted from 1975-01-01.
  std::vector<std::string> dayKeyCache_;
  mutable std::once_flag dayKeyFormatterOnce_;
  mutable std::unique_ptr<DateFormatter> dayKeyFormatter_;
};

}  // namespace quorvel
