// Six switches for performance work in progress, all off unless a developer sets them. Their
// defaults are registered at launch, before any reader runs; a change takes effect at the owner's
// next read.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace platform {
class UserDefaults;
}

class PerformanceFeatureFlags {
 public:
  static constexpr std::string_view kTimelineCoalescerKey = "perf.timeline.coalescer.enabled";
  static constexpr std::string_view kTimelinePrewarmKey = "perf.timeline.prewarm.enabled";
  static constexpr std::string_view kReconcilePlannerKey = "perf.reconcile.planner.enabled";
  static constexpr std::string_view kIndexScanDetachedKey = "perf.index.scan_detached.enabled";
  static constexpr std::string_view kWatcherStartDetachedKey = "perf.watcher.start_detached.enabled";
  static constexpr std::string_view kSearchWorkerKey = "perf.search.worker.enabled";

  static constexpr std::array<std::string_view, 6> kKeys = {kTimelineCoalescerKey,    kTimelinePrewarmKey,
                                                            kReconcilePlannerKey,     kIndexScanDetachedKey,
                                                            kWatcherStartDetachedKey, kSearchWorkerKey};

  PerformanceFeatureFlags() = delete;

  // Every key mapped to false.
  static nlohmann::json defaults();
  static void registerDefaults(platform::UserDefaults& defaults);

  // Each reads the given store, the standard one unless told.
  static bool timelineCoalescerEnabled(const platform::UserDefaults& defaults);
  static bool timelineCoalescerEnabled();
  static bool timelinePrewarmEnabled(const platform::UserDefaults& defaults);
  static bool timelinePrewarmEnabled();
  static bool reconcilePlannerEnabled(const platform::UserDefaults& defaults);
  static bool reconcilePlannerEnabled();
  static bool indexScanDetachedEnabled(const platform::UserDefaults& defaults);
  static bool indexScanDetachedEnabled();
  static bool watcherStartDetachedEnabled(const platform::UserDefaults& defaults);
  static bool watcherStartDetachedEnabled();
  static bool searchWorkerEnabled(const platform::UserDefaults& defaults);
  static bool searchWorkerEnabled();
};

}  // namespace quorvel
