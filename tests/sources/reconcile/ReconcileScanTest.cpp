// The reconcile walk over real folders in a temporary folder: which files a vault and a folder
// source take, the progress reports of both passes on a still clock, folders that cannot be listed,
// links, duplicate stable ids and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/identity/FilesystemIdentity.h"
#include "platform/Clock.h"
#include "platform/FileIdentity.h"
#include "platform/ManualExecutor.h"
#include "platform/WholeFile.h"
#include "sources/reconcile/ReconcileScan.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class ReconcileScanTest : public ::testing::Test {
 protected:
  // Parent folders are made first, so a test can name a nested file directly. The default text is
  // a placeholder for tests that look at names and counts, and the returned path is the one the
  // scan should report.
  fs::path write(const std::string& relative, const std::string& text = "x") {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    platform::writeFileAtomically(path, text);
    return path;
  }
  fs::path root() const { return files / "root"; }

  // The root is made here, so a scan with no files still has a folder to list. The callbacks
  // capture the fixture, and reports and fractions keep growing over several runs in one test; the
  // request must not outlive the fixture.
  ReconcileScanRequest request(bool isObsidian, std::set<std::string> extensions = {"md", "txt"}) {
    fs::create_directories(root());
    ReconcileScanRequest r;
    r.root = root();
    r.isObsidian = isObsidian;
    r.supportedExtensions = std::move(extensions);
    r.clock = &clock;
    // Both passes write to the one list, so a test can check that counting reports come before
    // scanning reports.
    r.onCounted = [this](std::int64_t counted) { reports.push_back("counted " + std::to_string(counted)); };
    r.onScanned = [this](std::int64_t scanned, std::int64_t denominator, double fraction) {
      reports.push_back("scanned " + std::to_string(scanned) + "/" + std::to_string(denominator));
      fractions.push_back(fraction);
    };
    return r;
  }
  // The result is a map keyed by stable id, which gives no useful order for paths. Making them
  // relative and sorting them lets a test compare with a plain list.
  Strings relativePaths(const ReconcileScanResult& result) const {
    Strings paths;
    for (const auto& [id, file] : result.files)
      paths.push_back(fs::path(file.path).lexically_relative(root()));
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  testing_support::TempDir files;
  // Declared before the clock, which is built on it and must be destroyed first.
  platform::ManualExecutor executor;
  platform::ManualClock clock{executor};
  Strings reports;
  std::vector<double> fractions;
};

TEST_F(ReconcileScanTest, AVaultTakesMarkdownOnlyOutsideHiddenFoldersAndTheTagExceptionsFile) {
  // The capital extension shows that case does not matter. The request also supports txt, yet
  // c.txt is left out below because a vault takes Markdown alone.
  write("a.MD");
  write("sub/b.md");
  write(".obsidian/x.md");
  write(".hidden/y.md");
  write(".z.md");
  write("Quorvel_Tag_Exceptions.md");
  write("c.txt");
  const ReconcileScanResult result = ReconcileScan::run(request(true));
  EXPECT_EQ(relativePaths(result), (Strings{"a.MD", "sub/b.md"}));
  EXPECT_EQ(result.total, 2);
  EXPECT_EQ(result.scanned, 2);
  EXPECT_EQ(result.unreadableFolders, 0);
}

TEST_F(ReconcileScanTest, AFolderTakesItsExtensionsOutsideGitAndNodeModulesAndNoLinks) {
  write("a.md");
  write("b.TXT");
  write("c.pdf");
  write("git/.git/d.md");
  write("pkg/node_modules/e.md");
  write("elsewhere/f.md");
  fs::create_directory_symlink(root() / "elsewhere", root() / "linked");
  fs::create_symlink(root() / "a.md", root() / "alias.md");
  // File names on Linux are plain bytes, so this name can exist on disk although the byte 0xff
  // never occurs in UTF-8.
  write("bad\xff.md");
  const ReconcileScanResult result = ReconcileScan::run(request(false));
  // A link to a file may lead out of the source, or to one of its files: it is none of its own. A
  // name that is not UTF-8 cannot be stored as a path.
  EXPECT_EQ(relativePaths(result), (Strings{"a.md", "b.TXT", "elsewhere/f.md"}));
  EXPECT_EQ(result.files.size(), 3u);
  EXPECT_EQ(result.scanned, 3);

  // With no supported extensions a folder source takes nothing, and the files do not count towards
  // the total either.
  const ReconcileScanResult none = ReconcileScan::run(request(false, {}));
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.scanned, 0);
  EXPECT_EQ(none.total, 0);
}

TEST_F(ReconcileScanTest, TheSecondPassReportsTheFirstFileAndEveryFiftiethOnAStillClock) {
  // 120 stays below the 200 at which the first pass reports, so the list holds second-pass reports
  // alone: 1, 50 and 100. The end at 120 gets no report, being no multiple of 50.
  for (int i = 0; i < 120; ++i) write("n" + std::to_string(1000 + i) + ".md");
  (void)ReconcileScan::run(request(false));
  EXPECT_EQ(reports, (Strings{"scanned 1/120", "scanned 50/120", "scanned 100/120"}));
  ASSERT_EQ(fractions.size(), 3u);
  // The second pass fills the bar up to 0.85, so 50 of 120 files gives about 0.354.
  EXPECT_DOUBLE_EQ(fractions[1], 50.0 / 120.0 * 0.85);
}

TEST_F(ReconcileScanTest, TheFirstPassReportsEvery200thCountedFile) {
  for (int i = 0; i < 400; ++i) write("n" + std::to_string(1000 + i) + ".md");
  const ReconcileScanResult result = ReconcileScan::run(request(false));
  EXPECT_EQ(result.total, 400);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], "counted 200");
  EXPECT_EQ(reports[1], "counted 400");
  // 400 is a multiple of 50, which is why the last file is reported here and the final fraction is
  // the full 0.85.
  EXPECT_EQ(reports.back(), "scanned 400/400");
  EXPECT_DOUBLE_EQ(fractions.back(), 0.85);
}

TEST_F(ReconcileScanTest, HalfASecondBetweenFilesReportsAgain) {
  for (int i = 0; i < 3; ++i) write("n" + std::to_string(i) + ".md");
  ReconcileScanRequest r = request(false);
  auto onScanned = r.onScanned;
  // The clock moves 501 ms right after the first report, so file 2 is reported for the time
  // passed. No time passes before file 3, and 3 is no multiple of 50, so it stays silent.
  r.onScanned = [&](std::int64_t scanned, std::int64_t denominator, double fraction) {
    onScanned(scanned, denominator, fraction);
    if (scanned == 1) clock.advance(std::chrono::milliseconds(501));
  };
  (void)ReconcileScan::run(r);
  EXPECT_EQ(reports, (Strings{"scanned 1/3", "scanned 2/3"}));
}

TEST_F(ReconcileScanTest, FoldersThatCannotBeListedAreCountedAndTheRootIsTold) {
  write("a.md");
  write("locked/b.md");
  write("locked/c.md");
  ReconcileScanRequest r = request(false);
  // Refusing through the hook works for any user; real permission bits would not stop a test run
  // as root.
  r.listingError = [this](const fs::path& folder) -> std::optional<std::string> {
    if (folder == root() / "locked") return "Permission denied";
    return std::nullopt;
  };
  const ReconcileScanResult result = ReconcileScan::run(r);
  EXPECT_EQ(relativePaths(result), (Strings{"a.md"}));
  // Two files lie in the locked folder, but it is the folder that is counted, once.
  EXPECT_EQ(result.unreadableFolders, 1);
  EXPECT_FALSE(result.rootUnlistable);

  // Now the root itself is refused too, which must be told apart from a root that is merely empty.
  r.listingError = [](const fs::path&) { return std::optional<std::string>("Permission denied"); };
  const ReconcileScanResult refused = ReconcileScan::run(r);
  EXPECT_TRUE(refused.rootUnlistable);
  EXPECT_TRUE(refused.files.empty());
  EXPECT_EQ(refused.total, 0);
}

TEST_F(ReconcileScanTest, AFileIsListedUnderItsStableIdWithItsNanosecondDate) {
  const fs::path note = write("a.md");
  const ReconcileScanResult result = ReconcileScan::run(request(false));
  const std::string id = FilesystemIdentity::stableIdWithPathFallback(note);
  ASSERT_TRUE(result.files.contains(id));
  EXPECT_EQ(result.files.at(id).path, note.string());
  EXPECT_EQ(result.files.at(id).modified, *platform::contentModificationTime(note));
}

TEST_F(ReconcileScanTest, ACancelledScanEndsWithNoFiles) {
  for (int i = 0; i < 5; ++i) write("n" + std::to_string(i) + ".md");
  std::atomic<bool> cancelled{false};
  ReconcileScanRequest r = request(false);
  r.cancelled = &cancelled;
  // Raised from the report of the first file, so the second pass stops at 1 while the first pass
  // has already counted all 5. What was collected is dropped, as a partial list would make the
  // other files look gone.
  r.onScanned = [&](std::int64_t, std::int64_t, double) { cancelled = true; };
  const ReconcileScanResult result = ReconcileScan::run(r);
  EXPECT_TRUE(result.files.empty());
  EXPECT_EQ(result.scanned, 1);
  EXPECT_EQ(result.total, 5);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
