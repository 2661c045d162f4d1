/*
 * Reads the performance switches from a settings store, each through one overload for a given
 * store and one for the standard store. Nothing is cached here: every call asks the store again,
 * so a changed setting shows at the next read.
 */
#include "core/settings/PerformanceFeatureFlags.h"

#include <string>

#include "platform/UserDefaults.h"

namespace quorvel {

nlohmann::json PerformanceFeatureFlags::defaults() {
  nlohmann::json values = nlohmann::json::object();
  // The fallbacks come from kKeys alone; a flag whose key is not listed there gets no registered
  // default.
  for (auto key : kKeys) values[std::string(key)] = false;
  return values;
}

void PerformanceFeatureFlags::registerDefaults(platform::UserDefaults& defaults) {
  // The class name is needed because the parameter defaults hides the static method of the same
  // name.
  defaults.registerDefaults(PerformanceFeatureFlags::defaults());
}

bool PerformanceFeatureFlags::timelineCoalescerEnabled(const platform::UserDefaults& defaults) {
  return defaults.boolean(kTimelineCoalescerKey);
}
// Only picks the store; the key is named in the other overload alone, so the two cannot drift
// apart.
bool PerformanceFeatureFlags::timelineCoalescerEnabled() {
  return timelineCoalescerEnabled(platform::UserDefaults::standard());
}

bool PerformanceFeatureFlags::timelinePrewarmEnabled(const platform::UserDefaults& defaults) {
  return defaults.boolean(kTimelinePrewarmKey);
}
bool PerformanceFeatureFlags::timelinePrewarmEnabled() {
  return timelinePrewarmEnabled(platform::UserDefaults::standard());
}

bool PerformanceFeatureFlags::reconcilePlannerEnabled(const platform::UserDefaults& defaults) {
  return defaults.boolean(kReconcilePlannerKey);
}
bool PerformanceFeatureFlags::reconcilePlannerEnabled() {
  return reconcilePlannerEnabled(platform::UserDefaults::standard());
}

bool PerformanceFeatureFlags::indexScanDetachedEnabled(const platform::UserDefaults& defaults) {
  return defaults.boolean(kIndexScanDetachedKey);
}
bool PerformanceFeatureFlags::indexScanDetachedEnabled() {
  return indexScanDetachedEnabled(platform::UserDefaults::standard());
}

bool PerformanceFeatureFlags::watcherStartDetachedEnabled(const platform::UserDefaults& defaults) {
  return defaults.boolean(kWatcherStartDetachedKey);
}
bool PerformanceFeatureFlags::watcherStartDetachedEnabled() {
  return watcherStartDetachedEnabled(platform::UserDefaults::standard());
}

// Two calls may differ when the setting changes between them, so work that depends on one answer
// throughout has to keep the first result.
bool PerformanceFeatureFlags::searchWorkerEnabled(const platform::UserDefaults& defaults) {
  return defaults.boolean(kSearchWorkerKey);
}
bool PerformanceFeatureFlags::searchWorkerEnabled() {
  return searchWorkerEnabled(platform::UserDefaults::standard());
}

}  // namespace quorvel
