/*
 * Captures standard output around the launch logging and checks that the database, backup and clip
 * folder locations are written under the folder XDG_DATA_HOME names.
 */
#include "app/composition/Launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(Launch, LogsStorageLocationsInStartupCategory) {
  // The variable must be set for this test: getenv gives null otherwise, which a std::string
  // cannot be built from.
  const std::string dataHome = std::getenv("XDG_DATA_HOME");
  testing::internal::CaptureStdout();
  logLaunchLocations();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(".startup - \u2139\uFE0F [Launch] database=" + dataHome + "/tessaro/sources.db\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Launch] backups=" + dataHome + "/tessaro/Backups\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Launch] clipFolders=" + dataHome + "/group.ch.halvenor.Quorvel/WebClips"),
            std::string::npos)
      << out;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
