// The profile values the program reads for usage analytics: the spend of the tracker's UTC months
// and the web server's stored switches.
#include "app/delegate/AnalyticsProfileValues.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

TEST(AnalyticsProfileValuesTest, SpendOfThisAndLastUtcMonthAndTheWebServerSwitches) {
  testing_support::TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  // 10 March 2025, 12:00 UTC.
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1741608000)};

  AnalyticsProfileValues values = analyticsProfileValues(defaults, now);
  EXPECT_EQ(values.openRouterCostCurrentMonthMicros, 0);
  EXPECT_FALSE(values.webAccessInternalEnabled);
  EXPECT_FALSE(values.webAccessTailscaleEnabled);

  defaults.setDouble("openrouterCostV1:2025-03", 1.5);
  defaults.setDouble("openrouterCostV1:2025-02", 0.25);
  defaults.setDouble("openrouterCostV1:2025-01", 9.0);
  defaults.setBool("webServerEnabled", true);
  values = analyticsProfileValues(defaults, now);
  EXPECT_EQ(values.openRouterCostCurrentMonthMicros, 1500000);
  EXPECT_EQ(values.openRouterCostLastMonthMicros, 250000);
  EXPECT_TRUE(values.webAccessInternalEnabled);
  EXPECT_FALSE(values.webAccessTailscaleEnabled);

  defaults.setBool("webServerRemoteAccessEnabled", true);
  EXPECT_TRUE(analyticsProfileValues(defaults, now).webAccessTailscaleEnabled);
  // One second before 1 April UTC is still March.
  const std::chrono::system_clock::time_point endOfMarch{std::chrono::seconds(1743465599)};
  EXPECT_EQ(analyticsProfileValues(defaults, endOfMarch).openRouterCostCurrentMonthMicros, 1500000);
  EXPECT_EQ(analyticsProfileValues(defaults, endOfMarch + 1s).openRouterCostLastMonthMicros, 1500000);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
