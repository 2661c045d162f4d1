/*
 * Pins the keys of the performance switches, their off-by-default state and the pairing of getter
 * and key. One test compares the whole table of defaults, one drives the getters against a store
 * in a temporary folder, and one calls them without an argument, against the standard store. Both
 * store tests register the defaults before they ask a getter.
 */
#include "core/settings/PerformanceFeatureFlags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(PerformanceFeatureFlags, SixPerfKeysAllDefaultToFalse) {
  const nlohmann::json defaults = PerformanceFeatureFlags::defaults();
  // The whole object is compared, so an added, missing or renamed key fails here; a new switch
  // also needs a row in the getter table of the next test.
  EXPECT_EQ(defaults, (nlohmann::json{{"perf.timeline.coalescer.enabled", false},
                                      {"perf.timeline.prewarm.enabled", false},
                                      {"perf.reconcile.planner.enabled", false},
                                      {"perf.index.scan_detached.enabled", false},
                                      {"perf.watcher.start_detached.enabled", false},
                                      {"perf.search.worker.enabled", false}}));
  for (const auto& [key, value] : defaults.items()) EXPECT_EQ(key.rfind("perf.", 0), 0u) << key;
}

TEST(PerformanceFeatureFlags, GettersReadTheirOwnKeyAfterRegistration) {
  testing_support::TempDir dir;
  platform::UserDefaults store(dir / "settings.json");
  PerformanceFeatureFlags::registerDefaults(store);
  EXPECT_EQ(store.object("perf.search.worker.enabled"), nlohmann::json(false));
  // A registered default answers a lookup, yet the stored values stay an empty object: registering
  // must not write anything as if it had been set.
  EXPECT_EQ(store.storedValues(), nlohmann::json::object());

  using Getter = std::function<bool(const platform::UserDefaults&)>;
  const std::vector<std::pair<std::string, Getter>> flags = {
      {"perf.timeline.coalescer.enabled",
       [](const auto& d) { return PerformanceFeatureFlags::timelineCoalescerEnabled(d); }},
      {"perf.timeline.prewarm.enabled",
       [](const auto& d) { return PerformanceFeatureFlags::timelinePrewarmEnabled(d); }},
      {"perf.reconcile.planner.enabled",
       [](const auto& d) { return PerformanceFeatureFlags::reconcilePlannerEnabled(d); }},
      {"perf.index.scan_detached.enabled",
       [](const auto& d) { return PerformanceFeatureFlags::indexScanDetachedEnabled(d); }},
      {"perf.watcher.start_detached.enabled",
       [](const auto& d) { return PerformanceFeatureFlags::watcherStartDetachedEnabled(d); }},
      {"perf.search.worker.enabled",
       [](const auto& d) { return PerformanceFeatureFlags::searchWorkerEnabled(d); }},
  };
  for (const auto& [key, getter] : flags) {
    EXPECT_FALSE(getter(store)) << key;
    store.setBool(key, true);
    // While one key is true, every getter is asked. With "perf.search.worker.enabled" on, only
    // searchWorkerEnabled may return true, so a getter that reads a neighbour's key fails.
    for (const auto& [otherKey, otherGetter] : flags) EXPECT_EQ(otherGetter(store), otherKey == key) << key;
    // Without switching the key off again, it would still read true in the next round, where only
    // the next key may.
    store.setBool(key, false);
  }
}

TEST(PerformanceFeatureFlags, StandardStoreGettersAreOffByDefault) {
  // No temporary folder here: the expectations hold only while the standard store has no true
  // value stored under these keys.
  PerformanceFeatureFlags::registerDefaults(platform::UserDefaults::standard());
  EXPECT_FALSE(PerformanceFeatureFlags::timelineCoalescerEnabled());
  EXPECT_FALSE(PerformanceFeatureFlags::timelinePrewarmEnabled());
  EXPECT_FALSE(PerformanceFeatureFlags::reconcilePlannerEnabled());
  EXPECT_FALSE(PerformanceFeatureFlags::indexScanDetachedEnabled());
  EXPECT_FALSE(PerformanceFeatureFlags::watcherStartDetachedEnabled());
  EXPECT_FALSE(PerformanceFeatureFlags::searchWorkerEnabled());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
