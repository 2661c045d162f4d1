/*
 * Treats a missing answer as opted out, so sending needs a stored false.
 */
#include "analytics/AnalyticsConsent.h"

#include "platform/UserDefaults.h"

namespace quorvel {

bool AnalyticsConsent::isOptedOut(const platform::UserDefaults& defaults) {
  if (!defaults.contains(kOptedOutKey)) return true;
  return defaults.boolean(kOptedOutKey);
}

}  // namespace quorvel
