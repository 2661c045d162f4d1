/*
 * Checks how web access requests and authentication failures raise integer counters in a
 * UserDefaults store, and when those counters reach the settings file. The first test reads the
 * counters straight back from the store. The second gives the store a manual clock and executor,
 * so that a delayed write happens when the test advances time, and it looks at the file's inode
 * and its parsed JSON to tell whether a write took place.
 */
#include "analytics/AnalyticsCounters.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(AnalyticsWebAccessCountersTest, RequestsAreCountedByModeAndAuthFailuresApart) {
  testing_support::TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  // Starting at 7 shows that a request adds to a stored value: "local" and "Tailscale" add one
  // each, which makes the 9 expected below.
  defaults.setInteger("analytics_web_access_local_requests_total", 7);
  AnalyticsCounters::recordWebAccessRequest("local", defaults);
  AnalyticsCounters::recordWebAccessRequest("tailscale", defaults);
  AnalyticsCounters::recordWebAccessRequest("tailscale", defaults);
  // Any mode but "tailscale" is a local request.
  AnalyticsCounters::recordWebAccessRequest("Tailscale", defaults);
  AnalyticsCounters::recordWebAccessAuthFailure(defaults);
  EXPECT_EQ(defaults.integer("analytics_web_access_local_requests_total"), 9);
  EXPECT_EQ(defaults.integer("analytics_web_access_tailscale_requests_total"), 2);
  EXPECT_EQ(defaults.integer("analytics_web_access_auth_failures_total"), 1);
}

// With exceptions off, text that does not parse comes back as a discarded value instead of
// throwing from the parser.
nlohmann::json settingsFileOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// The counters of every web request reach the settings file by the store's counter write, at most
// once in its delay, or at once through synchronize(); a request raising them replaces no file
// itself.
TEST(AnalyticsWebAccessCountersTest, CountsOfManyRequestsReachTheSettingsFileWithoutAWriteEach) {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir / "settings.json";
  platform::ManualExecutor executor;
  platform::ManualClock clock(executor);
  platform::UserDefaults defaults(file, clock, executor.executor());
  defaults.setInteger("analytics_web_access_local_requests_total", 0);
  // The file has to exist before the requests, or there would be no inode to compare with.
  ASSERT_TRUE(defaults.synchronize());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  for (int request = 0; request < 500; ++request)
    AnalyticsCounters::recordWebAccessRequest("local", defaults);
  // The clock stands still during the loop, so the delay counts from the requests; one millisecond
  // short of it the write must still be waiting.
  clock.advance(platform::UserDefaults::kCounterWriteDelay - std::chrono::milliseconds(1));
  struct stat during {};
  ASSERT_EQ(::stat(file.c_str(), &during), 0);
  EXPECT_EQ(during.st_ino, before.st_ino) << "the requests' counts replaced the settings file early";

  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(settingsFileOf(file)["analytics_web_access_local_requests_total"], 500);

  AnalyticsCounters::recordWebAccessAuthFailure(defaults);
  // Here the clock does not move at all: synchronize() alone brings the failure count to disk.
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(settingsFileOf(file)["analytics_web_access_auth_failures_total"], 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
