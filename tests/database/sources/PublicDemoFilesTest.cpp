// The demo Set's files below the database folder: where the root lies, the manifest's files
// written below its "Originals" folder (trimmed paths, sub-folders, replacement, refused and failed
// paths) and the removal of the whole root.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/DatabaseTestSupport.h"
#include "database/sources/PublicDemoManager.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::ScopedLogLevel;
using testing_support::TempDir;
using testing_support::TestDatabase;

// Builds one complete log entry with its line break. The tests compare the entire captured output
// with such entries, so an additional message fails them too.
std::string errorLine(const std::string& text) { return ".startup - \u274C " + text + "\n"; }

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string contentOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every path below the folder, relative to it.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> paths;
  // Throws if the folder does not exist. By default it lists links to directories without entering
  // them.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.insert(entry.path().lexically_relative(folder).string());
  }
  return paths;
}

// Builds the expected paths from the database folder itself, without asking the manager, so the
// tests check the layout independently.
class PublicDemoFiles : public testing::Test {
 protected:
  fs::path root(const std::string& setId) const { return db.folder() / "PublicDemo" / setId; }
  fs::path originals(const std::string& setId) const { return root(setId) / "Originals"; }

  std::map<std::string, std::string> write(const std::vector<PublicDemoFile>& files, const std::string& setId,
                                           std::string* log = nullptr) {
    PublicDemoManifest manifest;
    manifest.files = files;
    // GoogleTest allows one stdout capture at a time, so the capture spans just the call and is
    // always ended here, even when the caller does not want the log.
    CaptureStdout();
    auto written = manager.writeBundledFiles(manifest, setId);
    const std::string output = GetCapturedStdout();
    if (log) *log = output;
    return written;
  }

  ScopedLogLevel logLevel{LogLevel::full};
  // Declared before the manager, which is built from it; members are destroyed in reverse order,
  // so the manager goes first.
  TestDatabase db;
  PublicDemoManager manager{db.db()};
};

TEST_F(PublicDemoFiles, RootLiesInTheDatabaseFolderUnderTheSetId) {
  EXPECT_EQ(manager.bundledSetRoot("set-1"), root("set-1"));
  EXPECT_EQ(manager.bundledOriginalsRoot("set-1"), originals("set-1"));
}

TEST_F(PublicDemoFiles, ASetIdThatCannotNameAFolderHasNoRootAndTouchesNothing) {
  fs::create_directories(db.folder() / "PublicDemo");
  // A neighbour directly below the common folder; it would disappear if an unusable id were
  // resolved to that folder and then removed.
  std::ofstream(db.folder() / "PublicDemo" / "keep.txt") << "keep";
  // An empty id would mean the common folder itself and ".." the database folder. The last id is
  // built with an explicit length of 3, since a plain literal would end at the NUL.
  for (const std::string& setId :
       std::vector<std::string>{"", "..", ".", ".hidden", "a/b", "/abs", std::string("a\0b", 3)}) {
    EXPECT_EQ(manager.bundledSetRoot(setId), std::nullopt) << setId;
    EXPECT_EQ(manager.bundledOriginalsRoot(setId), std::nullopt) << setId;
    std::string log;
    EXPECT_TRUE(write({{"a.md", "x"}}, setId, &log).empty()) << setId;
    // An unusable id is passed over silently, unlike an unusable file path, which is logged.
    EXPECT_EQ(log, "") << setId;
    // The risky call of this loop: had ".." been accepted, the removal would reach the database
    // file, whose existence is checked at the end.
    manager.removeBundledFiles(setId);
  }
  EXPECT_EQ(tree(db.folder() / "PublicDemo"), (std::set<std::string>{"keep.txt"}));
  EXPECT_TRUE(fs::exists(db.file()));
}

TEST_F(PublicDemoFiles, WritesTrimmedPathsWithTheirFoldersAndTheLaterOfTwoEqualPaths) {
  std::string log;
  // Five entries give two files: " a.md " is trimmed to "a.md" and then overwritten by the last
  // entry, and the two blank paths are dropped without a message.
  const auto written = write(
      {
          {" a.md ", "first"},
          {"notes/deep/b.md", "deep"},
          {" \n", "skipped"},
          {"", "skipped"},
          {"a.md", "second"},
      },
      "set-1", &log);

  const fs::path a = originals("set-1") / "a.md";
  const fs::path b = originals("set-1") / "notes" / "deep" / "b.md";
  // The keys are the trimmed manifest paths, the values the full paths of the files on disk.
  EXPECT_EQ(written,
            (std::map<std::string, std::string>{{"a.md", a.string()}, {"notes/deep/b.md", b.string()}}));
  EXPECT_TRUE(fs::path(written.at("a.md")).is_absolute());
  EXPECT_EQ(contentOf(a), "second");
  EXPECT_EQ(contentOf(b), "deep");
  // Nothing but the files: no temporary files left beside them, nothing for the blank paths.
  EXPECT_EQ(tree(root("set-1")),
            (std::set<std::string>{"Originals", "Originals/a.md", "Originals/notes", "Originals/notes/deep",
                                   "Originals/notes/deep/b.md"}));
  EXPECT_EQ(log, "");
}

TEST_F(PublicDemoFiles, WritingAgainReplacesTheFilesOfAnEarlierInstallation) {
  write({{"a.md", "old"}}, "set-1");
  const auto written = write({{"a.md", "new \u00e9"}}, "set-1");
  // The map has one entry per path written by this call, whether or not a file was there before.
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(contentOf(originals("set-1") / "a.md"), "new \u00e9");
}

TEST_F(PublicDemoFiles, PathsThatWouldLeaveOriginalsAreRefusedAndLogged) {
  std::string log;
  // The third path first enters "a" and then climbs two levels, so it ends one level above
  // "Originals" although it does not start with "..". The fourth has an explicit length of 6 to
  // keep its NUL byte.
  const auto written = write(
      {
          {"/tmp/escape.md", "x"},
          {"../escape.md", "x"},
          {" a/../../escape.md ", "x"},
          {std::string("a\0b.md", 6), "x"},
          {"kept.md", "kept"},
      },
      "set-1", &log);
  EXPECT_EQ(written,
            (std::map<std::string, std::string>{{"kept.md", (originals("set-1") / "kept.md").string()}}));
  // The entries follow the manifest's order and show the trimmed path; the raw NUL byte is part of
  // the expected output.
  EXPECT_EQ(log,
            errorLine("PublicDemo: failed writing bundled file /tmp/escape.md: the path is absolute") +
                errorLine("PublicDemo: failed writing bundled file ../escape.md: the path leaves the "
                          "Originals folder") +
                errorLine("PublicDemo: failed writing bundled file a/../../escape.md: the path leaves the "
                          "Originals folder") +
                errorLine("PublicDemo: failed writing bundled file " + std::string("a\0b.md", 6) +
                          ": the path holds a NUL byte"));
  // "../escape.md" would land here, beside "Originals"; the next check looks one level higher.
  EXPECT_FALSE(fs::exists(root("set-1") / "escape.md"));
  EXPECT_FALSE(fs::exists(db.folder() / "PublicDemo" / "escape.md"));
  // No folder "a" either: the refused path was turned down before any part of it was created.
  EXPECT_EQ(tree(originals("set-1")), (std::set<std::string>{"kept.md"}));
}

TEST_F(PublicDemoFiles, AFailedWriteIsLoggedAndLeftOutWhileTheOthersAreWritten) {
  // A file where a folder is needed makes both the folder and the write fail.
  fs::create_directories(originals("set-1"));
  // A regular file in the place of a folder fails for privileged users too, which a folder without
  // write permission would not.
  std::ofstream(originals("set-1") / "blocked") << "a file";
  std::string log;
  const auto written = write({{"blocked/x.md", "x"}, {"b.md", "b"}}, "set-1", &log);
  EXPECT_EQ(written, (std::map<std::string, std::string>{{"b.md", (originals("set-1") / "b.md").string()}}));
  // Only one entry for the path, although creating its folder and writing the file both fail.
  EXPECT_EQ(log, errorLine("PublicDemo: failed writing bundled file blocked/x.md: Not a directory"));
  EXPECT_EQ(contentOf(originals("set-1") / "blocked"), "a file");
}

TEST_F(PublicDemoFiles, RemovalDeletesTheWholeRootOfThatSetOnly) {
  write({{"a.md", "a"}, {"x/y/z.md", "z"}}, "set-1");
  write({{"a.md", "a"}}, "set-2");
  CaptureStdout();
  manager.removeBundledFiles("set-1");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(root("set-1")));
  // The neighbouring set has a file of the same name, so only the set id separates what goes from
  // what stays.
  EXPECT_TRUE(fs::exists(originals("set-2") / "a.md"));
}

TEST_F(PublicDemoFiles, RemovalIsQuietWhenTheRootIsMissing) {
  CaptureStdout();
  manager.removeBundledFiles("never-installed");
  // The second call shows that the first one left nothing behind that would change the outcome.
  manager.removeBundledFiles("never-installed");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(root("never-installed")));
}

TEST_F(PublicDemoFiles, RemovalDeletesALinkAtTheRootWithoutFollowingIt) {
  TempDir outside;
  std::ofstream(outside / "precious.md") << "keep";
  fs::create_directories(db.folder() / "PublicDemo");
  // The root itself is the link here. A removal that followed it would empty a folder outside the
  // database folder.
  fs::create_directory_symlink(outside.path(), root("set-1"));
  manager.removeBundledFiles("set-1");
  // symlink_status looks at the link itself. A plain exists follows the link and would also report
  // false for one left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root("set-1"))));
  EXPECT_EQ(contentOf(outside / "precious.md"), "keep");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
