// The check that keeps an index session or reconcile run from deleting the items of a folder it
// cannot see: real folders in a temporary folder, the listing and the volume injected where the
// test stands in for what root or the machine cannot show (CI runs as root; no disk is unmounted).
#include "sources/coordinator/SourceRootCheck.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/identity/FilesystemIdentity.h"
#include "platform/Bookmark.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(SourceRootCheck, VolumeOfReadsOnlyVolumeStableIds) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2F6C4E1A-7B3D-4C8E-9A1F-5D2B7E0C3A64:12345", "2F6C4E1A-7B3D-4C8E-9A1F-5D2B7E0C3A64"},
      {"uuid:-7", "uuid"},
      // A file of an overlay's layer: its own device after the UUID of the volume it lies on.
      {"uuid+0.49:8", "uuid"},
      {"+0.49:8", std::nullopt},
      {"path:/notes/a.md", std::nullopt},
      {"path:/notes/a:1", std::nullopt},
      {"url:0123456789abcdef", std::nullopt},
      {":12", std::nullopt},
      {"uuid:", std::nullopt},
      {"uuid:12a", std::nullopt},
      {"a:b:12", std::nullopt},
      {"/folder:12", std::nullopt},
      {"no-colon", std::nullopt},
  };
  for (const auto& [stableId, volume] : cases) {
    const std::optional<std::string_view> found = SourceRootCheck::volumeOf(stableId);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, volume) << stableId;
  }
}

class SourceRootCheckTest : public ::testing::Test {
 protected:
  SourceRootCheckTest() { fs::create_directories(root()); }

  fs::path root() const { return files / "Notes"; }

  std::optional<std::string> check(const SourceRootCheck::Options& options, const fs::path& at,
                                   std::int64_t scanned, const Strings& stored) const {
    return SourceRootCheck(options).unreachableReason(at, scanned, stored);
  }

  testing_support::TempDir files;
};

TEST_F(SourceRootCheckTest, AFolderThatIsMissingIsAFileOrCannotBeListedIsUnreachable) {
  std::ofstream(files / "plain.txt") << "not a folder";
  SourceRootCheck::Options refusing;
  refusing.listingError = [](const fs::path&) { return std::optional<std::string>("Permission denied"); };
  const Strings none;
  EXPECT_EQ(check({}, files / "gone", 0, none), "does not exist");
  EXPECT_EQ(check({}, files / "plain.txt", 3, none), "not a directory");
  EXPECT_EQ(check(refusing, root(), 3, none), "cannot be listed: Permission denied");
  EXPECT_EQ(check({}, files / "plain.txt" / "inside", 0, none), "does not exist");
  EXPECT_EQ(check({}, root(), 0, none), std::nullopt);
}

TEST_F(SourceRootCheckTest, AnEmptyScanIsTrustedOnlyWhileAStoredItemLiesOnTheFoldersVolume) {
  SourceRootCheck::Options volume;
  volume.volumeUUID = [](const fs::path&) { return std::optional<std::string>("ROOT-VOLUME"); };
  SourceRootCheck::Options unknownVolume;
  unknownVolume.volumeUUID = [](const fs::path&) { return std::optional<std::string>(); };
  const std::string unmounted = "no files found and no stored item lies on the folder's volume";
  struct Case {
    const char* name;
    const SourceRootCheck::Options& options;
    std::int64_t scanned;
    Strings stored;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"items only on another volume: the disk's empty mount point",
       volume,
       0,
       {"OTHER:1", "OTHER:2"},
       unmounted},
      {"one item on the folder's own volume: really emptied",
       volume,
       0,
       {"OTHER:1", "ROOT-VOLUME:9"},
       std::nullopt},
      {"no item names a volume", volume, 0, {"path:/gone/a.md", "url:ab"}, std::nullopt},
      {"nothing stored", volume, 0, {}, std::nullopt},
      {"the scan found files", volume, 5, {"OTHER:1"}, std::nullopt},
      {"the folder's volume cannot be read", unknownVolume, 0, {"OTHER:1"}, unmounted},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.options, root(), c.scanned, c.stored), c.reason) << c.name;
}

// An empty folder put at the path of the one the source was added with (by its bookmark's identity)
// is not taken for it emptied, although it lies on the same volume; a folder with files is read.
TEST_F(SourceRootCheckTest, AnEmptyScanOfAnotherFolderThanTheOneAddedIsNotTrusted) {
  const std::optional<platform::Bookmark::Identity> added = platform::Bookmark::identityOf(root());
  ASSERT_TRUE(added);
  std::ofstream(root() / "a.md") << "text";
  const std::string stableId = FilesystemIdentity::stableId(root() / "a.md");
  const auto checkAdded = [&](std::int64_t scanned) {
    return SourceRootCheck(SourceRootCheck::Options{}).unreachableReason(root(), scanned, {stableId}, added);
  };
  fs::remove(root() / "a.md");
  EXPECT_EQ(checkAdded(0), std::nullopt) << "emptied in place";
  fs::rename(root(), files / "Notes.off");
  fs::create_directories(root());
  EXPECT_EQ(checkAdded(0), "no files found and the folder is not the one the source was added with");
  EXPECT_EQ(checkAdded(3), std::nullopt) << "a source without items loses nothing";
}

// Another folder with files at the root is trusted only when most of the paths of the source's
// items hold a file there: a copy put back, not a fresh vault's welcome note.
TEST_F(SourceRootCheckTest, AScanOfAnotherFolderIsTrustedOnlyWhenItHoldsTheSourcesFiles) {
  const std::optional<platform::Bookmark::Identity> added = platform::Bookmark::identityOf(root());
  ASSERT_TRUE(added);
  const std::vector<std::string> itemPaths = {(root() / "a.md").string(), (root() / "b.md").string(),
                                              (root() / "sub" / "c.md").string()};
  fs::rename(root(), files / "Notes.off");
  fs::create_directories(root() / "sub");
  std::ofstream(root() / "welcome.md") << "welcome";
  const auto checkAdded = [&] {
    return SourceRootCheck(SourceRootCheck::Options{}).unreachableReason(root(), 1, {}, added, itemPaths);
  };
  EXPECT_EQ(checkAdded(),
            "the folder is not the one the source was added with and does not hold the source's files");
  std::ofstream(root() / "a.md") << "a";
  EXPECT_TRUE(checkAdded().has_value()) << "one of three";
  std::ofstream(root() / "sub" / "c.md") << "c";
  EXPECT_EQ(checkAdded(), std::nullopt) << "a copy put back, short of one note";
}

// The folder added, known by its number alone (a bookmark older than birth times, or a file system
// that keeps none): as good as another folder until the source's files vouch for it, since a
// folder made again at the path may have been handed that number.
TEST_F(SourceRootCheckTest, AFolderKnownByItsNumberAloneIsJudgedByTheSourcesFiles) {
  std::optional<platform::Bookmark::Identity> added = platform::Bookmark::identityOf(root());
  ASSERT_TRUE(added);
  added->bornAtNanoseconds.reset();
  const std::vector<std::string> itemPaths = {(root() / "a.md").string(), (root() / "b.md").string(),
                                              (root() / "c.md").string()};
  std::ofstream(root() / "welcome.md") << "welcome";
  const auto checkAdded = [&] {
    return SourceRootCheck(SourceRootCheck::Options{}).unreachableReason(root(), 1, {}, added, itemPaths);
  };
  EXPECT_EQ(checkAdded(), std::string(SourceRootCheck::kNotTheFolderAdded));
  std::ofstream(root() / "a.md") << "a";
  std::ofstream(root() / "b.md") << "b";
  EXPECT_EQ(checkAdded(), std::nullopt);
}

TEST_F(SourceRootCheckTest, TheFoldersOwnVolumeIsSpelledAsItsFilesStableIdsSpellIt) {
  // A folder emptied by the user: its items were stored under the ids its files had.
  const fs::path note = root() / "a.md";
  std::ofstream(note) << "text";
  const std::string stableId = FilesystemIdentity::stableId(note);
  fs::remove(note);
  EXPECT_EQ(check({}, root(), 0, {stableId}), std::nullopt);
  // Through a link the folder is the one it leads to.
  fs::create_directory_symlink(root(), files / "link");
  EXPECT_EQ(check({}, files / "link", 0, {stableId}), std::nullopt);
  const std::string volume(*SourceRootCheck::volumeOf(stableId));
  EXPECT_TRUE(check({}, root(), 0, {"not-" + volume + ":1"}).has_value());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
