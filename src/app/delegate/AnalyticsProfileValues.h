// The values of the usage-analytics profile that the analytics library cannot read itself: the
// month's and the last month's online spend and whether the web server and its remote access are on.
// The program hands analyticsProfileValues to the shared analytics service at launch.
#pragma once

#include <chrono>

#include "analytics/LiveAnalyticsService.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

// The spend in the tracker's UTC months around now, the web server's stored switches.
AnalyticsProfileValues analyticsProfileValues(const platform::UserDefaults& defaults,
                                              std::chrono::system_clock::time_point now);

}  // namespace quorvel
