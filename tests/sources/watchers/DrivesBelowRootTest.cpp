// The drives a source remembers below its root: the list as its configuration holds it, and when a
// drive is away, on real folders in a temporary folder (a drive remembered with another volume than
// the one its folder shows now, as an empty mount point shows its parent's).
#include "sources/watchers/DrivesBelowRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/FileIdentity.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

TEST(DrivesBelowRootTest, TheConfigurationsListKeepsOnlyDrivesBelowTheRoot) {
  // The first two entries are kept. The rest repeat the first, are absolute, climb out of the
  // root, lack a path or a volume, hold a number for a path, or are no object at all. "a/../../b"
  // climbs out only once its steps are resolved: it comes to "../b".
  const nlohmann::json config = {
      {"path", "/home/u/Notes"},
      {"drivesBelowRoot", nlohmann::json::array({{{"path", "drive"}, {"volumeUUID", "V1"}},
                                                 {{"path", "Archive/old"}, {"volumeUUID", "V2"}},
                                                 {{"path", "drive"}, {"volumeUUID", "V1"}},
                                                 {{"path", "/etc"}, {"volumeUUID", "V3"}},
                                                 {{"path", "../elsewhere"}, {"volumeUUID", "V4"}},
                                                 {{"path", "a/../../b"}, {"volumeUUID", "V5"}},
                                                 {{"path", ""}, {"volumeUUID", "V6"}},
                                                 {{"path", "empty-volume"}, {"volumeUUID", ""}},
                                                 {{"path", 12}, {"volumeUUID", "V7"}},
                                                 "drive"})}};
  // Malformed entries are skipped one by one; they neither throw nor cost the good entries beside
  // them.
  const std::vector<DriveBelowRoot> drives = DrivesBelowRoot::fromConfig(config);
  EXPECT_EQ(drives, (std::vector<DriveBelowRoot>{{"drive", "V1"}, {"Archive/old", "V2"}}));
  // Writing the list and reading it back must give the same drives in the same order.
  EXPECT_EQ(DrivesBelowRoot::fromConfig(nlohmann::json{{"drivesBelowRoot", DrivesBelowRoot::toJson(drives)}}),
            drives);
  // A configuration without the key, and one that is an array and no object, both mean that no
  // drives are remembered.
  EXPECT_TRUE(DrivesBelowRoot::fromConfig(nlohmann::json{{"path", "/x"}}).empty());
  EXPECT_TRUE(DrivesBelowRoot::fromConfig(nlohmann::json::array()).empty());
}

TEST(DrivesBelowRootTest, ADriveIsAwayWhileItsFolderShowsAnotherVolumeOrIsGone) {
  testing_support::TempDir files;
  fs::create_directories(files / "Notes" / "drive");
  // Nothing is mounted on the drive folder, so it lies on the same volume as its parent. That
  // makes this id the right one for a drive that is present and any other text the id of one that
  // is away.
  const std::string here = platform::volumeUuidString(platform::fileIdentityAttributes(files / "Notes"));
  const fs::path root = files / "Notes";
  struct Case {
    const char* name;
    DriveBelowRoot drive;
    bool away;
  };
  const std::vector<Case> cases = {
      {"an empty mount point on its parent's volume", {"drive", "another-volume"}, true},
      {"the drive's folder removed with it", {"gone", "another-volume"}, true},
      {"the volume it held is the one there", {"drive", here}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(DrivesBelowRoot::isAway(root, c.drive), c.away) << c.name;
  // Both drives name the same folder and differ in the remembered volume, so the single result
  // shows that the volume decides.
  EXPECT_EQ(DrivesBelowRoot::awayFolders(root, {cases[0].drive, cases[2].drive}),
            std::vector<fs::path>{root / "drive"});
  EXPECT_TRUE(DrivesBelowRoot::mountedBelow(root).empty()) << "nothing is mounted in a fresh folder";
}

TEST(DrivesBelowRootTest, OnlyTheDrivesOwnFilesWereOnIt) {
  const std::vector<DrivesBelowRoot::Away> away = {{"/home/u/Notes/drive", "V1"}};
  struct Case {
    const char* name;
    const char* path;
    const char* stableId;
    bool wasOn;
  };
  // Path and identity must both fit. "V1+0.49:12" still belongs to V1, while "V10:3" does not
  // although it begins with the same characters, so the id has to be compared up to its separator.
  // Likewise drive.md shares the drive's leading text without lying below it. An identity that is
  // a path names no volume, and there the path alone decides.
  const std::vector<Case> cases = {
      {"a file of the drive", "/home/u/Notes/drive/a.md", "V1:12", true},
      {"a file of a layer of an overlay on the drive", "/home/u/Notes/drive/a.md", "V1+0.49:12", true},
      {"a file whose identity could not be read", "/home/u/Notes/drive/a.md", "path:/home/u/Notes/drive/a.md",
       true},
      {"a file saved onto the empty mount point", "/home/u/Notes/drive/b.md", "ROOT:40", false},
      {"a volume whose UUID only begins the same", "/home/u/Notes/drive/c.md", "V10:3", false},
      {"a file beside the drive", "/home/u/Notes/drive.md", "V1:12", false},
      {"the mount point itself", "/home/u/Notes/drive", "V1:2", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DrivesBelowRoot::wasOnAwayDrive(c.path, c.stableId, away), c.wasOn) << c.name;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
