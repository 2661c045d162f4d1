/*
 * Counts searches by scope in a settings store and reads the results back through their raw keys,
 * so the key names themselves are checked. Each test has its own temporary directory and store,
 * and no counts carry over between tests. The increments are tried one after another, from values
 * already stored and from several threads at once.
 */
#include "analytics/AnalyticsCounters.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

TEST(AnalyticsCountersTest, SearchCountsAreKeptPerScope) {
  TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");

  AnalyticsCounters::incrementSearchCount("titles", defaults);
  AnalyticsCounters::incrementSearchCount("titles", defaults);
  AnalyticsCounters::incrementSearchCount("deep", defaults);

  EXPECT_EQ(defaults.integer("analytics_search_count_titles"), 2);
  EXPECT_EQ(defaults.integer("analytics_search_count_deep"), 1);
  // Counting one scope creates no key for another.
  EXPECT_FALSE(defaults.contains("analytics_search_count_full"));
  // The counts are in the settings file once written (as the program's quit writes them), so they
  // survive a restart.
  ASSERT_TRUE(defaults.synchronize());
  platform::UserDefaults reopened(dir / "settings.json");
  EXPECT_EQ(reopened.integer("analytics_search_count_titles"), 2);
}

// 41 goes on to 42 instead of restarting at 1. At INT64_MAX another increment leaves the value as
// it is.
TEST(AnalyticsCountersTest, SearchCountContinuesFromAStoredValueAndStopsAtTheTopOfTheRange) {
  TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  defaults.setInteger("analytics_search_count_full", 41);
  defaults.setInteger("analytics_search_count_semantic", INT64_MAX);

  AnalyticsCounters::incrementSearchCount("full", defaults);
  AnalyticsCounters::incrementSearchCount("semantic", defaults);

  EXPECT_EQ(defaults.integer("analytics_search_count_full"), 42);
  EXPECT_EQ(defaults.integer("analytics_search_count_semantic"), INT64_MAX);
}

// Reading, adding and writing must be one step. If two threads both read 7 and both wrote 8, a
// search would be lost and the totals would fall short of 100 and 50.
TEST(AnalyticsCountersTest, IncrementsFromSeveralThreadsAllCount) {
  TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&defaults, t] {
      for (int i = 0; i < kPerThread; ++i) {
        AnalyticsCounters::incrementSearchCount("titles", defaults);
        // Two threads also count another scope, so writes of different keys interleave too.
        if (t % 2 == 0) AnalyticsCounters::incrementSearchCount("full", defaults);
      }
    });
  }
  // The joins come before the reads so that all increments are done, and before the store and the
  // vector go away.
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(defaults.integer("analytics_search_count_titles"), kThreads * kPerThread);
  EXPECT_EQ(defaults.integer("analytics_search_count_full"), (kThreads / 2) * kPerThread);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
