// Costs of the day keys and time strings asked for once per timeline row: a date inside the cached
// years should cost an offset look-up and a table read, far cheaper than formatting; far dates and
// the one-time construction are measured for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/time/DateStringCache.h"
#include "core/time/DateTimeFormat.h"

namespace quorvel {
namespace {

using Date = std::chrono::system_clock::time_point;

DateStringCache& berlinCache() {
  static DateStringCache cache("Europe/Berlin", "en_US");
  return cache;
}

// Spread over several years so that look-ups touch different days and offsets.
std::vector<Date> datesFrom(int year) {
  std::vector<Date> dates;
  const Date start = std::chrono::sys_days{std::chrono::year{year} / 1 / 1};
  for (int i = 0; i < 4096; ++i) dates.push_back(start + std::chrono::minutes(i * 977));
  return dates;
}

void BM_DayKeyInCachedYears(benchmark::State& state) {
  const DateStringCache& cache = berlinCache();
  const std::vector<Date> dates = datesFrom(2020);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.dayKey(dates[i++ % dates.size()]));
}
BENCHMARK(BM_DayKeyInCachedYears);

void BM_DayKeyOutsideCachedYears(benchmark::State& state) {
  const DateStringCache& cache = berlinCache();
  const std::vector<Date> dates = datesFrom(1950);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.dayKey(dates[i++ % dates.size()]));
}
BENCHMARK(BM_DayKeyOutsideCachedYears);

void BM_TimeString(benchmark::State& state) {
  const DateStringCache& cache = berlinCache();
  const std::vector<Date> dates = datesFrom(2020);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.timeString(dates[i++ % dates.size()], TimeDisplayFormat::twelveHourUpper));
  }
}
BENCHMARK(BM_TimeString);

// What each row would cost without the cache.
void BM_DayKeyWithAFormatter(benchmark::State& state) {
  const DateFormatter formatter("yyyy-MM-dd", "en_US_POSIX", "Europe/Berlin");
  const std::vector<Date> dates = datesFrom(2020);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(formatter.string(dates[i++ % dates.size()]));
}
BENCHMARK(BM_DayKeyWithAFormatter);

void BM_CacheConstruction(benchmark::State& state) {
  for (auto _ : state) {
    DateStringCache cache("Europe/Berlin", "en_US");
    benchmark::DoNotOptimize(&cache);
  }
}
BENCHMARK(BM_CacheConstruction)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorvel
