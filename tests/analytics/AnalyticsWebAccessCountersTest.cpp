#include "analytics/AnalyticsCounters.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(AnalyticsWebAccessCountersTest, RequestsAreCountedByModeAndAuthFailuresApart) {
  testing_support::TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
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

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
