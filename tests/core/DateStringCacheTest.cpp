/*
 * Checks a cache that turns instants into local day keys, clock strings and minutes of the day,
 * against hand-computed values and against a date formatter. Most tests borrow a cache from a
 * shared map with one entry per time zone and locale, and name their instants in UTC so that the
 * expected local values show the offset at work. The cases gather where a table could go wrong:
 * daylight saving changes, skipped days, the ends of the cached years and times before 1970. Tests
 * that look at construction output, or need a cache nobody has used yet, build their own.
 */
#include "core/time/DateStringCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/time/DateTimeFormat.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Date = std::chrono::system_clock::time_point;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// An instant written as UTC wall-clock time, computed without ICU.
Date utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
  return std::chrono::sys_days{std::chrono::year{year} / month / day} + hours(hour) + minutes(minute) +
         seconds(second);
}

// Construction prints two lines; keep them out of the test log and build each cache once.
DateStringCache& cacheFor(const std::string& timeZoneId, const std::string& localeId) {
  // The lock is held through construction, so two callers cannot build the same entry. Returned
  // references stay valid because the map owns each cache through a pointer and nothing is erased.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<DateStringCache>> caches;
  std::lock_guard lock(mutex);
  // A new pair of zone and locale inserts a null pointer here, which marks the cache as still to
  // be built.
  auto& slot = caches[{timeZoneId, localeId}];
  if (!slot) {
    // GoogleTest allows one stdout capture at a time, so a caller must not be capturing already
    // when it asks for a zone and locale for the first time.
    testing::internal::CaptureStdout();
    slot = std::make_unique<DateStringCache>(timeZoneId, localeId);
    testing::internal::GetCapturedStdout();
  }
  return *slot;
}

DateStringCache& berlin() { return cacheFor("Europe/Berlin", "en_US"); }

TEST(DateStringCache, ConstructionPrintsTimeStringsThenDayKeysWithAsciiNumbers) {
  // The counts are 24 × 60 = 1440 minutes, and 151 years × 365 + 37 leap days = 55152 days; 2100
  // is not a leap year. An Egyptian locale would show its own digits if it reached these lines.
  testing::internal::CaptureStdout();
  DateStringCache cache("Europe/Berlin", "ar_EG");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[DateStringCache] Pre-computed 1440 time strings × 3 formats\n"
            "[DateStringCache] Pre-computed 55152 day keys (1975-2125)\n");
}

// The date is an instant, while both texts are what a wall clock in the cache's own time zone
// shows then.
struct InstantCase {
  Date date;
  std::string dayKey;
  std::string time24;
};

void expectCases(const DateStringCache& cache, const std::vector<InstantCase>& cases) {
  for (const auto& c : cases) {
    // Used for the failure message. Flooring keeps instants before 1970 in their own second, where
    // a plain cast would round them towards zero.
    const auto since = std::chrono::floor<seconds>(c.date).time_since_epoch().count();
    EXPECT_EQ(cache.dayKey(c.date), c.dayKey) << cache.timeZoneId() << " at " << since;
    EXPECT_EQ(cache.timeString(c.date, TimeDisplayFormat::twentyFourHour), c.time24)
        << cache.timeZoneId() << " at " << since;
  }
}

// Local midnight moves from 23:00 UTC to 22:00 UTC in spring and back in autumn. So 31 March lasts
// 23 hours and 27 October 25, and a fixed offset or steps of 24 hours would put keys on the wrong
// day. In autumn 00:30 and 01:30 UTC both read 02:30.
TEST(DateStringCache, DayKeysFollowBerlinMidnightsAcrossBothDaylightSavingChanges) {
  expectCases(berlin(), {
                            // Spring: 02:00 CET jumps to 03:00 CEST on 2024-03-31.
                            {utc(2024, 3, 30, 22, 30), "2024-03-30", "23:30"},
                            {utc(2024, 3, 30, 22, 59, 59) + milliseconds(999), "2024-03-30", "23:59"},
                            {utc(2024, 3, 30, 23, 0), "2024-03-31", "00:00"},
                            {utc(2024, 3, 31, 0, 59), "2024-03-31", "01:59"},
                            {utc(2024, 3, 31, 1, 0), "2024-03-31", "03:00"},
                            {utc(2024, 3, 31, 21, 59), "2024-03-31", "23:59"},
                            {utc(2024, 3, 31, 22, 0), "2024-04-01", "00:00"},
                            // Autumn: 03:00 CEST falls back to 02:00 CET on 2024-10-27.
                            {utc(2024, 10, 26, 21, 59), "2024-10-26", "23:59"},
                            {utc(2024, 10, 26, 22, 0), "2024-10-27", "00:00"},
                            {utc(2024, 10, 27, 0, 30), "2024-10-27", "02:30"},
                            {utc(2024, 10, 27, 1, 30), "2024-10-27", "02:30"},
                            {utc(2024, 10, 27, 22, 59), "2024-10-27", "23:59"},
                            {utc(2024, 10, 27, 23, 0), "2024-10-28", "00:00"},
                        });
}

TEST(DateStringCache, DatesAtAndBeyondTheCachedYearsGetKeysInTheCacheTimeZone) {
  const DateStringCache& cache = berlin();
  // Berlin is an hour ahead of UTC in winter, so 1975 begins at 23:00 UTC the evening before.
  EXPECT_EQ(cache.cacheStartDate(), utc(1974, 12, 31, 23, 0));
  // The end is the start of the last cached minute, not the following midnight. The row at
  // 22:59:30 below lies after it and must still get the key of 2125-12-31.
  EXPECT_EQ(cache.cacheEndDate(), utc(2125, 12, 31, 22, 59));
  expectCases(cache, {
                         {utc(1960, 7, 1, 10, 0), "1960-07-01", "11:00"},
                         {utc(1960, 12, 31, 23, 30), "1961-01-01", "00:30"},
                         {utc(1974, 12, 31, 22, 59), "1974-12-31", "23:59"},
                         {utc(1974, 12, 31, 23, 0), "1975-01-01", "00:00"},
                         {utc(2125, 12, 31, 22, 59), "2125-12-31", "23:59"},
                         {utc(2125, 12, 31, 22, 59, 30), "2125-12-31", "23:59"},
                         {utc(2125, 12, 31, 23, 0), "2126-01-01", "00:00"},
                         {utc(2199, 12, 31, 23, 30), "2200-01-01", "00:30"},
                         {utc(2200, 7, 1, 12, 0), "2200-07-01", "14:00"},
                     });
}

TEST(DateStringCache, InstantsJustBeforeNineteenSeventyStayInTheirMinute) {
  const DateStringCache& cache = cacheFor("UTC", "en_US");
  // Rounding has to go down, not towards zero. One nanosecond before 1970 belongs to minute -1,
  // which is 23:59, and 60.001 seconds before it to minute -2, which is 23:58.
  expectCases(cache, {
                         {Date{} - std::chrono::nanoseconds(1), "1969-12-31", "23:59"},
                         {Date{} - milliseconds(60'001), "1969-12-31", "23:58"},
                         {Date{}, "1970-01-01", "00:00"},
                     });
}

// The minute is what the wall clock shows, not the time since midnight. At 01:00 UTC on 2024-03-31
// just 120 minutes of Berlin's day have passed, yet 03:00 gives 180.
TEST(DateStringCache, MinutesOfTheDayGoWithTheDayKeyOfTheCacheTimeZone) {
  struct Case {
    Date date;
    std::string dayKey;
    std::int64_t minuteOfDay;
  };
  const Case cases[] = {
      {utc(2025, 3, 14, 8, 30), "2025-03-14", 9 * 60 + 30},
      {utc(2024, 3, 30, 22, 59, 59), "2024-03-30", 23 * 60 + 59},
      {utc(2024, 3, 30, 23, 0), "2024-03-31", 0},
      // The hour after the spring change: 03:00 follows 01:59.
      {utc(2024, 3, 31, 1, 0), "2024-03-31", 3 * 60},
      {utc(1960, 7, 1, 10, 0), "1960-07-01", 11 * 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(berlin().dayKey(c.date), c.dayKey);
    EXPECT_EQ(berlin().minuteOfDay(c.date), c.minuteOfDay) << c.dayKey;
  }
  // Kathmandu is 5:45 ahead of UTC, so 18:14 becomes 23:59, the last minute, 1439.
  EXPECT_EQ(cacheFor("Asia/Kathmandu", "en_US").minuteOfDay(utc(2024, 3, 4, 18, 14)), 23 * 60 + 59);
}

// Samoa went from ten hours behind UTC to fourteen ahead, so 09:59 UTC is 23:59 on the 29th and a
// minute later it is 00:00 on the 31st. Days counted in 24-hour steps would be one off from then
// on.
TEST(DateStringCache, OddOffsetsAndSkippedLocalTimes) {
  // Quarter- and half-hour offsets.
  expectCases(cacheFor("Asia/Kathmandu", "en_US"), {
                                                       {utc(2024, 3, 4, 18, 14), "2024-03-04", "23:59"},
                                                       {utc(2024, 3, 4, 18, 15), "2024-03-05", "00:00"},
                                                   });
  // Newfoundland is 3:30 behind UTC in winter, so its day begins at 03:30 UTC.
  expectCases(cacheFor("America/St_Johns", "en_US"), {
                                                         {utc(2024, 1, 15, 3, 29), "2024-01-14", "23:59"},
                                                         {utc(2024, 1, 15, 3, 30), "2024-01-15", "00:00"},
                                                     });
  // Summer time that began at midnight: 00:00 never happened on 2018-11-04.
  expectCases(cacheFor("America/Sao_Paulo", "en_US"), {
                                                          {utc(2018, 11, 4, 2, 59), "2018-11-03", "23:59"},
                                                          {utc(2018, 11, 4, 3, 0), "2018-11-04", "01:00"},
                                                          {utc(2018, 11, 5, 2, 0), "2018-11-05", "00:00"},
                                                      });
  // Samoa skipped 2011-12-30 entirely; later days must not shift by one.
  expectCases(cacheFor("Pacific/Apia", "en_US"), {
                                                     {utc(2011, 12, 30, 9, 59), "2011-12-29", "23:59"},
                                                     {utc(2011, 12, 30, 10, 0), "2011-12-31", "00:00"},
                                                     {utc(2012, 5, 31, 23, 0), "2012-06-01", "12:00"},
                                                     {utc(2100, 3, 1, 0, 0), "2100-03-01", "13:00"},
                                                 });
}

// The tables must say what a formatter in the same zone says, for any instant of the cached years.
TEST(DateStringCache, TablesAgreeWithAFormatterThroughoutTheCachedYears) {
  // These zones include half-hour and quarter-hour offsets, a daylight saving shift of half an
  // hour on Lord Howe, clock changes at midnight, and islands that skipped a whole day.
  for (const std::string zone : {"Europe/Berlin", "America/Sao_Paulo", "Pacific/Apia", "Australia/Lord_Howe",
                                 "Asia/Kathmandu", "America/Havana", "Pacific/Kiritimati"}) {
    const DateStringCache& cache = cacheFor(zone, "en_US");
    // The POSIX locale gives the plain digits that day keys are made of, whatever locale the cache
    // has.
    const DateFormatter dayFormatter("yyyy-MM-dd", "en_US_POSIX", zone);
    const DateFormatter timeFormatter = makeFormatter(TimeDisplayFormat::twelveHourUpper, "en_US", zone);
    // Stopping at five mismatches keeps a wrong table from flooding the log. The step is 4 days, 5
    // hours, 7 minutes and 13 seconds, which gives about 13,000 instants for each zone.
    int mismatches = 0;
    // An irregular step visits every hour and minute of the day over the years.
    for (Date date = cache.cacheStartDate(); date <= cache.cacheEndDate() && mismatches < 5;
         date += hours(101) + minutes(7) + seconds(13)) {
      const std::string expectedDay = dayFormatter.string(date);
      const std::string expectedTime = timeFormatter.string(date);
      if (cache.dayKey(date) != expectedDay ||
          cache.timeString(date, TimeDisplayFormat::twelveHourUpper) != expectedTime) {
        ++mismatches;
        ADD_FAILURE() << zone << " at " << std::chrono::floor<seconds>(date).time_since_epoch().count()
                      << ": " << cache.dayKey(date) << " "
                      << cache.timeString(date, TimeDisplayFormat::twelveHourUpper) << " vs " << expectedDay
                      << " " << expectedTime;
      }
    }
  }
}

// Hour and minute are Berlin wall-clock time; the test converts them to UTC before asking the
// cache.
struct ClockCase {
  int hour;
  int minute;
  std::string twentyFour;
  std::string twelveUpper;
  std::string twelveDottedLower;
};

TEST(DateStringCache, TimeStringsInEachFormatIncludingMidnightAndNoon) {
  const std::vector<ClockCase> cases = {
      {0, 0, "00:00", "12:00 AM", "12:00 a.m."},  {0, 59, "00:59", "12:59 AM", "12:59 a.m."},
      {1, 0, "01:00", "1:00 AM", "1:00 a.m."},    {11, 59, "11:59", "11:59 AM", "11:59 a.m."},
      {12, 0, "12:00", "12:00 PM", "12:00 p.m."}, {12, 30, "12:30", "12:30 PM", "12:30 p.m."},
      {13, 5, "13:05", "1:05 PM", "1:05 p.m."},   {23, 59, "23:59", "11:59 PM", "11:59 p.m."},
  };
  const DateStringCache& cache = berlin();
  // The 42 seconds must not show in the result. For hour 0 the subtraction gives -1, which lands
  // on 23:00 UTC the day before, as it should.
  for (const auto& c : cases) {
    // January: Berlin is one hour ahead of UTC.
    const Date date = utc(2024, 1, 10) + hours(c.hour - 1) + minutes(c.minute) + seconds(42);
    EXPECT_EQ(cache.timeString(date, TimeDisplayFormat::twentyFourHour), c.twentyFour);
    EXPECT_EQ(cache.timeString(date, TimeDisplayFormat::twelveHourUpper), c.twelveUpper);
    EXPECT_EQ(cache.timeString(date, TimeDisplayFormat::twelveHourDottedLower), c.twelveDottedLower);
  }
}

TEST(DateStringCache, EachTimeTableHoldsEveryMinuteOfTheDay) {
  const DateStringCache& cache = berlin();
  for (TimeDisplayFormat format : kAllTimeDisplayFormats) {
    const auto& table = cache.timeStringCache(format);
    // Has to be fatal, because the checks after it index into the table up to minute 785.
    ASSERT_EQ(table.size(), 1440u) << toString(format);
    // Compares neighbours, so it finds a stuck or repeated minute; it does not prove that every
    // entry is unique.
    for (std::size_t m = 1; m < table.size(); ++m) EXPECT_NE(table[m], table[m - 1]) << m;
  }
  const auto& table24 = cache.timeStringCache(TimeDisplayFormat::twentyFourHour);
  EXPECT_EQ(table24.front(), "00:00");
  // The index is hour × 60 + minute, so 13:05 sits at 785 and noon at 720.
  EXPECT_EQ(table24[13 * 60 + 5], "13:05");
  EXPECT_EQ(table24.back(), "23:59");
  EXPECT_EQ(cache.timeStringCache(TimeDisplayFormat::twelveHourUpper)[720], "12:00 PM");
}

// Day keys must match keys already stored, so they never take the locale's digits or calendar;
// the times shown to the user do.
TEST(DateStringCache, DayKeysUseAsciiDigitsWhileTimesKeepTheLocaleDigits) {
  // The first two dates lie in the cached years and the next two outside them, so both ways of
  // making a key have to keep to ASCII digits.
  const DateStringCache& arabic = cacheFor("Europe/Berlin", "ar_EG");
  EXPECT_EQ(arabic.dayKey(utc(2024, 3, 30, 22, 30)), "2024-03-30");
  EXPECT_EQ(arabic.dayKey(utc(2024, 3, 30, 23, 0)), "2024-03-31");
  EXPECT_EQ(arabic.dayKey(utc(1960, 7, 1, 10, 0)), "1960-07-01");
  EXPECT_EQ(arabic.dayKey(utc(2200, 7, 1, 12, 0)), "2200-07-01");
  // 12:05 UTC is 13:05 in Berlin, written in Arabic-Indic digits. The PM expected below stays
  // Latin, since the half-day symbols are fixed.
  EXPECT_EQ(arabic.timeString(utc(2024, 1, 10, 12, 5), TimeDisplayFormat::twentyFourHour),
            "\u0661\u0663:\u0660\u0665");
  EXPECT_EQ(arabic.timeString(utc(2024, 1, 10, 12, 5), TimeDisplayFormat::twelveHourUpper),
            "\u0661:\u0660\u0665 PM");

  // Thailand's own calendar is Buddhist and would turn 2024 into 2567. Both the cached year and
  // the far one must stay Gregorian.
  const DateStringCache& thai = cacheFor("Asia/Bangkok", "th_TH");
  EXPECT_EQ(thai.dayKey(utc(2024, 3, 5, 12, 0)), "2024-03-05");
  EXPECT_EQ(thai.dayKey(utc(2200, 3, 5, 12, 0)), "2200-03-05");
  EXPECT_EQ(thai.timeString(utc(2024, 3, 5, 12, 0), TimeDisplayFormat::twelveHourDottedLower), "7:00 p.m.");
}

TEST(DateStringCache, UnknownTimeZoneBehavesAsGmt) {
  // In Berlin this instant would already be 00:30 on the 31st, so the result tells GMT apart from
  // the zone used by most tests here.
  const DateStringCache& cache = cacheFor("Not/A_Zone", "en_US");
  EXPECT_EQ(cache.dayKey(utc(2024, 3, 30, 23, 30)), "2024-03-30");
  EXPECT_EQ(cache.timeString(utc(2024, 3, 30, 23, 30), TimeDisplayFormat::twentyFourHour), "23:30");
}

TEST(DateStringCache, ConcurrentReadersShareOneLazyFormatterSafely) {
  testing::internal::CaptureStdout();
  // Built here and not taken from the shared map, where an earlier test may have made the
  // formatter already and left nothing to race for.
  const DateStringCache cache("Europe/Berlin", "en_US");
  testing::internal::GetCapturedStdout();

  // Far dates go through the formatter made on first need; all threads ask for it at once.
  std::vector<Date> dates;
  std::vector<std::string> expectedKeys;
  // The steps keep every date outside 1975-2125: 199 × 113 days from 1900 ends in 1961, and the
  // second series starts in 2150 and ends around 2202.
  for (int i = 0; i < 200; ++i) {
    dates.push_back(utc(1900, 1, 1, 12, 0) + hours(24 * 113 * i));
    dates.push_back(utc(2150, 1, 1, 12, 0) + hours(24 * 97 * i));
  }
  // Expected keys come from a separate formatter and are finished before a thread starts, so the
  // threads just read them.
  const DateFormatter reference("yyyy-MM-dd", "en_US_POSIX", "Europe/Berlin");
  for (Date date : dates) expectedKeys.push_back(reference.string(date));

  constexpr int kThreads = 8;
  // The count must equal the number of threads; with a larger one they would wait for good.
  std::latch start(kThreads);
  // Each thread counts in its own element and the vector is not resized, so no lock is needed. The
  // totals are read after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < dates.size(); ++i) {
          if (cache.dayKey(dates[i]) != expectedKeys[i]) ++failures[t];
          // Mixes lookups inside the cached years with the far dates, so both paths run at the
          // same time.
          if (cache.dayKey(utc(2024, 3, 31, 1, 0)) != "2024-03-31") ++failures[t];
          if (cache.timeString(dates[i], TimeDisplayFormat::twentyFourHour).size() != 5) ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(DateStringCache, SharedCacheUsesTheCurrentTimeZone) {
  // The first use of the shared cache in the process may construct it and print, so its output is
  // swallowed here.
  testing::internal::CaptureStdout();
  DateStringCache& shared = DateStringCache::shared();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(&shared, &DateStringCache::shared());
  EXPECT_EQ(shared.timeZoneId(), currentTimeZoneId());
  EXPECT_EQ(shared.localeId(), currentLocaleId());
  // Late in the UTC evening the local date differs between zones. The expected key uses the
  // machine's current zone, so the test holds wherever it runs.
  const Date date = utc(2024, 3, 30, 23, 30);
  EXPECT_EQ(shared.dayKey(date),
            DateFormatter("yyyy-MM-dd", "en_US_POSIX", currentTimeZoneId()).string(date));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
