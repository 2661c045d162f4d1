#include "app/composition/ProgramMemoryRelease.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/ItemNotifications.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The free pages go back after the large builds: the timeline's first snapshot and the pipeline's
// return to idle, and after nothing else the pipeline's gate says.
TEST(ProgramMemoryRelease, TheFirstSnapshotAndAnIdlePipelineEachReleaseOnceAndARequestMeanwhileFolds) {
  struct Case {
    std::string name;
    std::string_view notice;
    std::any payload;
    int releases;
  };
  const std::vector<Case> cases = {
      {"first snapshot", quorvelTimelineFirstSnapshotRendered, {}, 1},
      {"gate idle", quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Idle"}}, 1},
      {"gate running", quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Running"}}, 0},
      {"gate paused", quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Paused (scrolling)"}}, 0},
      {"gate without payload", quorvelPipelineGateReasonChanged, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::NotificationCenter center;
    platform::ManualExecutor pool;
    int releases = 0;
    ProgramMemoryRelease release(center, pool.executor(), [&] { ++releases; });
    center.post(c.notice, c.payload);
    // A second request before the first ran is answered by it.
    center.post(c.notice, c.payload);
    pool.runUntilIdle();
    EXPECT_EQ(releases, c.releases);
    // Once it has run, the next request releases again.
    center.post(c.notice, c.payload);
    pool.runUntilIdle();
    EXPECT_EQ(releases, 2 * c.releases);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
