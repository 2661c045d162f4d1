/*
 * Gathers two spend figures and two web server switches from the given settings store, keeping
 * nothing between calls.
 */
#include "app/delegate/AnalyticsProfileValues.h"

#include "ai/online/OpenRouterCostTracker.h"
#include "platform/UserDefaults.h"
#include "web/server/WebServerConfig.h"

namespace quorvel {

AnalyticsProfileValues analyticsProfileValues(const platform::UserDefaults& defaults,
                                              std::chrono::system_clock::time_point now) {
  // The month follows the tracker's calendar, not local time: at 20:00 on 31 January in UTC-5 it
  // is already February, so January's spend is last month's.
  const OpenRouterCostTracker::MonthlyCostSnapshot spend = OpenRouterCostTracker::monthlyCostSnapshot(
      defaults, now, OpenRouterCostTracker::openRouterMonthCalendar());
  const WebServerConfig config = WebServerConfig::load(defaults);
  AnalyticsProfileValues values;
  values.openRouterCostCurrentMonthMicros = spend.currentMonthMicros;
  values.openRouterCostLastMonthMicros = spend.lastMonthMicros;
  values.webAccessInternalEnabled = config.enabled;
  values.webAccessTailscaleEnabled = config.remoteAccessEnabled;
  return values;
}

}  // namespace quorvel
