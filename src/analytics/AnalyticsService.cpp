#include "analytics/AnalyticsService.h"

namespace quorvel {

AnalyticsService& AnalyticsService::shared() {
  static AnalyticsService* service = new AnalyticsService();
  return *service;
}

}  // namespace quorvel
