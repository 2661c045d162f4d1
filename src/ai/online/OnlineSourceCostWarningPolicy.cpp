#include "ai/online/OnlineSourceCostWarningPolicy.h"

#include <cmath>

namespace quorvel {

asio::awaitable<double> OnlineSourceCostWarningPolicy::currentThresholdUSD() { co_return kThresholdUSD; }

bool OnlineSourceCostWarningPolicy::isEnabled(double thresholdUSD) {
  return std::isfinite(thresholdUSD) && thresholdUSD > 0;
}

bool OnlineSourceCostWarningPolicy::shouldRegisterSource(std::string_view sourceType,
                                                         std::int64_t totalItemCount, double thresholdUSD) {
  if (!isEnabled(thresholdUSD)) return false;
  if (sourceType != "folder" && sourceType != "obsidian") return false;
  return totalItemCount > kMinimumItemCountExclusive;
}

}  // namespace quorvel
