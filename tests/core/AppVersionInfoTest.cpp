/*
 * Checks how AppVersionInfo takes version and build from a BuildInfo and formats them for display
 * and for identifying a release, first with made-up value maps and finally with the program's own
 * build values.
 */
#include "core/shell/AppVersionInfo.h"

#include <gtest/gtest.h>

#include "core/shell/BuildInfo.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(AppVersionInfo, ReadsVersionAndBuildFromTheBuildValues) {
  const AppVersionInfo info(
      BuildInfo(BuildInfo::Values{{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "317"}}));
  EXPECT_EQ(info.version, "1.4.2");
  EXPECT_EQ(info.build, "317");
  EXPECT_EQ(info.aboutDisplayVersion(), "v1.4.2 - 317");
  EXPECT_EQ(info.releaseIdentifier(), "1.4.2 (317)");
}

// Each value falls back by itself: build 42 is kept beside the version 0.0.0, and only an empty
// map gives zeros for both.
TEST(AppVersionInfo, MissingValuesFallBackToZero) {
  const AppVersionInfo noVersion(BuildInfo(BuildInfo::Values{{"CFBundleVersion", "42"}}));
  EXPECT_EQ(noVersion.aboutDisplayVersion(), "v0.0.0 - 42");
  EXPECT_EQ(noVersion.releaseIdentifier(), "0.0.0 (42)");

  const AppVersionInfo nothing(BuildInfo(BuildInfo::Values{}));
  EXPECT_EQ(nothing.version, "0.0.0");
  EXPECT_EQ(nothing.build, "0");
}

TEST(AppVersion, CurrentIsTheProgramsOwnBuild) {
  const AppVersionInfo current = AppVersion::current();
  EXPECT_EQ(current.version, BuildInfo::main().string(BuildInfo::kVersionKey));
  EXPECT_EQ(current.build, BuildInfo::main().string(BuildInfo::kBuildKey));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
