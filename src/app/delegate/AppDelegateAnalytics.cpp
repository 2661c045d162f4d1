// The launch's report to usage analytics: queued once the application is active, after the
// telemetry client was started.
#include <chrono>

#include "analytics/AnalyticsService.h"
#include "analytics/LiveAnalyticsService.h"
#include "app/delegate/AnalyticsProfileValues.h"
#include "app/delegate/AppDelegate.h"
#include "platform/UserDefaults.h"

namespace quorvel {

void AppDelegate::recordAppLaunchForAnalytics() {
  // The program's own service cannot read the spend or the web server's switches itself; they come
  // from the store it counts in. Posted before the launch, so the launch profile carries them.
  if (options_.analytics == nullptr) {
    LiveAnalyticsService::shared().setProfileValuesProvider([](std::chrono::system_clock::time_point now) {
      return analyticsProfileValues(platform::UserDefaults::standard(), now);
    });
  }
  analytics().onAppLaunch(database());
}

}  // namespace quorvel
