/*
 * Builds small folder trees in a temporary directory, lets the Obsidian, folder and browser-clip
 * indexers scan them, and compares the records, batches and log lines they give. Most tests go the
 * same way: writeFile lays down bytes with a fixed date, runScan collects the result, the
 * callback's batches and the captured output, and fileRecord or clipRecord builds the expected
 * value. The two tree walkers run through the same table of cases wherever they should behave
 * alike, and have their own tests where they differ. Log lines are compared as exact text, so
 * changing a message in an indexer means changing it here too.
 */
#include "sources/indexing/FileSourceIndexers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/QuorvelPathsTestSupport.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "database/DatabaseTestSupport.h"
#include "platform/Bookmark.h"
#include "platform/Crypto.h"
#include "platform/WholeFile.h"
#include "sources/extraction/MinimalPdf.h"
#include "support/FailingFileReads.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;
using testing_support::awaitResult;
using testing_support::ScopedLogLevel;
using testing_support::TempDir;

// The indexers store these texts as the content of a record whose real text is not there yet or
// cannot be had. They are compared whole, so they must match the indexers' own texts to the
// letter.
constexpr std::string_view kOCRPending = "[Image - OCR pending]";
constexpr std::string_view kHTMLPending = "[HTML - Extraction pending]";
constexpr std::string_view kPDFUnreadable = "[PDF - Unable to read]";

DbDate at(std::int64_t seconds) { return DbDate(std::chrono::seconds(seconds)); }

// Writes the bytes, creating folders on the way, and sets the modification date.
void writeFile(const fs::path& path, const std::string& bytes, std::int64_t modifiedAt = 1'700'000'000) {
  // An ofstream creates no folders and would fail without a word, so the parents must exist first.
  fs::create_directories(path.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement. A write that
  // came after utimensat would set the modification date back to now.
  std::ofstream(path, std::ios::binary) << bytes;
  // The first entry is the access time, the second the modification time. The ASSERT below leaves
  // only this helper when it fails; the calling test goes on.
  const timespec times[2] = {{modifiedAt, 0}, {modifiedAt, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A whole log line as the shared logger writes it in the indexing category.
std::string line(std::string_view mark, const std::string& text) {
  // The text starts in the middle of the log line, so whatever the logger writes before the
  // category is not compared. The closing line feed pins the end: "1 added" does not match a line
  // that goes on after it.
  return ".indexing - " + std::string(mark) + text + "\n";
}
std::string plain(const std::string& text) { return line("", text); }
// The info and warning marks are a symbol followed by a variation selector, the error mark is the
// symbol alone. The search goes byte by byte, so a missing selector makes a line count as not
// logged.
std::string info(const std::string& text) { return line("\u2139\uFE0F ", text); }
std::string warning(const std::string& text) { return line("\u26A0\uFE0F ", text); }
std::string error(const std::string& text) { return line("\u274C ", text); }
// The start of an error line whose end is the system's description.
std::string errorStart(const std::string& text) { return ".indexing - \u274C " + text; }

// Finds the text anywhere in the output, and says nothing about order or how often it occurs.
// Tests that need those compare positions themselves.
bool logged(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// What a tree indexer gives for a file: no metadata and no stable id, which only the clip records
// in these tests carry. The flag for a failed read stays at its default, and the test for failed
// reads sets it by hand.
IndexedFile fileRecord(const fs::path& path, DbDate date, std::string content) {
  return {path.string(), date, std::move(content), std::nullopt, std::nullopt};
}

// Keeps the order of the records, so comparing the result checks the sorting too.
std::vector<std::string> pathsOf(const std::vector<IndexedFile>& files) {
  std::vector<std::string> paths;
  for (const IndexedFile& file : files) paths.push_back(file.path);
  return paths;
}

// What one scan gave: the records it returned, the list of each callback call in the order of the
// calls, and all it wrote to standard output. Keeping the calls apart lets a test tell one empty
// batch from no batch.
struct ScanOutcome {
  std::vector<IndexedFile> files;
  std::vector<std::vector<IndexedFile>> batches;
  std::string log;
};

// Runs one scan with its output captured. A batch size is passed to show that only the Mail
// indexer batches: the others hand every file over in one call.
ScanOutcome runScan(SourceIndexer& indexer, const std::string& sourceNamespace,
                    std::optional<SourceIndexer::Bookmark> bookmark = std::nullopt,
                    LogLevel level = LogLevel::full) {
  // Set before the scan starts and put back when the helper returns, so one test's level does not
  // reach the next.
  ScopedLogLevel scopedLevel(level);
  ScanOutcome outcome;
  SourceIndexer::BatchHandler onBatch = [&](const std::vector<IndexedFile>& batch) {
    outcome.batches.push_back(batch);
  };
  ::testing::internal::CaptureStdout();
  // The capture has to be ended on the way out of a failed scan too: GoogleTest allows one capture
  // of standard output at a time, and the next one would abort the run.
  try {
    // The 1 is the batch size. An indexer that followed it would call back once for each file, so
    // a source with five files tells the two behaviours apart.
    outcome.files = awaitResult(indexer.scan(sourceNamespace, std::move(bookmark), 1, onBatch));
  } catch (...) {
    outcome.log = ::testing::internal::GetCapturedStdout();
    throw;
  }
  outcome.log = ::testing::internal::GetCapturedStdout();
  return outcome;
}

// The two indexers that walk a folder tree, for the behaviour they share.
struct TreeIndexer {
  // Goes into SCOPED_TRACE, so a failure inside the shared loops says which indexer it belongs to.
  const char* name;
  // Gives a new indexer for each scan, so nothing carries over between rows. In calls such as
  // runScan(*indexer.make(), ...) the temporary lives until the whole expression ends, and so
  // outlasts the awaited scan.
  std::function<std::unique_ptr<SourceIndexer>()> make;
  // The line a text file that cannot be read leaves.
  std::function<std::string(const std::string& fileName)> readFailureLine;
};

// The order matters: tests for one indexer take it by position, 0 for the vault and 1 for the
// folder. The two failure lines differ in that only the folder indexer's names the file.
const std::vector<TreeIndexer>& treeIndexers() {
  static const std::vector<TreeIndexer> indexers = {
      {"obsidian", [] { return std::make_unique<ObsidianSourceIndexer>(); },
       [](const std::string&) { return errorStart("  ERROR reading file: "); }},
      {"folder", [] { return std::make_unique<FolderSourceIndexer>(); },
       [](const std::string& name) { return errorStart("Error reading file " + name + ": "); }},
  };
  return indexers;
}

// Each test gets a temporary directory of its own. The scanned source is a folder inside it, so
// files can also be put beside the source to show that a scan does not reach them.
class FileIndexerTest : public ::testing::Test {
 protected:
  // Only names the folder. It comes into being with the first file or folder a test writes below
  // it.
  fs::path root() const { return dir / "Source"; }
  TempDir dir;
};

// --- What both tree indexers share ---

TEST_F(FileIndexerTest, ARootThatIsNoFolderEndsTheScanWithOneLineAndNoBatch) {
  writeFile(dir / "file.md", "text");
  struct Row {
    const char* name;
    std::string sourceNamespace;
    std::string expectedLine;
  };
  // The expected line ends right after the path, so the row with the empty namespace asks for a
  // message with nothing behind the colon.
  const std::vector<Row> rows = {
      {"missing", (dir / "missing").string(), error("Path does not exist: " + (dir / "missing").string())},
      {"a file", (dir / "file.md").string(), error("Path is not a directory: " + (dir / "file.md").string())},
      // Read against the working folder it could name anything.
      {"relative", "Source", error("Path does not exist: Source")},
      {"empty", "", error("Path does not exist: ")},
  };
  for (const TreeIndexer& indexer : treeIndexers()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(indexer.name) + ", " + row.name);
      const ScanOutcome outcome = runScan(*indexer.make(), row.sourceNamespace);
      EXPECT_TRUE(outcome.files.empty());
      // No callback at all, where an empty folder gives one call with an empty list. A caller can
      // tell a root that could not be scanned from one that holds nothing.
      EXPECT_TRUE(outcome.batches.empty());
      EXPECT_TRUE(logged(outcome.log, row.expectedLine)) << outcome.log;
    }
  }
}

// The sort by date must be stable. The walk meets a, b, c/y, c/z and new; by date new (200) comes
// first, then a, b and c/z (all 100) as they were met, and c/y (50) last.
TEST_F(FileIndexerTest, NewestFirstAndEqualDatesInTheOrderTheWalkMetThem) {
  // The walk meets a folder's entries in name order, a folder's contents right after the folder.
  writeFile(root() / "b.md", "b", 100);
  // Written after b.md on purpose: the expected order has a.md first, so it cannot come from the
  // order of creation.
  writeFile(root() / "a.md", "a", 100);
  writeFile(root() / "c/z.md", "z", 100);
  writeFile(root() / "c/y.md", "y", 50);
  writeFile(root() / "new.md", "new", 200);
  const std::vector<IndexedFile> expected = {
      fileRecord(root() / "new.md", at(200), "new"), fileRecord(root() / "a.md", at(100), "a"),
      fileRecord(root() / "b.md", at(100), "b"), fileRecord(root() / "c/z.md", at(100), "z"),
      fileRecord(root() / "c/y.md", at(50), "y")};
  for (const TreeIndexer& indexer : treeIndexers()) {
    SCOPED_TRACE(indexer.name);
    const ScanOutcome outcome = runScan(*indexer.make(), root().string());
    EXPECT_EQ(outcome.files, expected);
    // One batch with the whole sorted list, although runScan passed a batch size of 1.
    EXPECT_EQ(outcome.batches, std::vector<std::vector<IndexedFile>>{expected});
  }
}

// The source holds only a folder, so the walk meets an entry but finds nothing to index.
TEST_F(FileIndexerTest, AnEmptySourceHandsOverOneEmptyBatch) {
  fs::create_directories(root() / "empty folder");
  for (const TreeIndexer& indexer : treeIndexers()) {
    SCOPED_TRACE(indexer.name);
    const ScanOutcome outcome = runScan(*indexer.make(), root().string());
    EXPECT_TRUE(outcome.files.empty());
    // The inner braces stand for one batch without files, not for an empty list of batches.
    EXPECT_EQ(outcome.batches, std::vector<std::vector<IndexedFile>>{{}});
  }
}

// The last argument is an empty std::function. Calling one throws std::bad_function_call, so a
// scan has to check for it before handing over its files.
TEST_F(FileIndexerTest, AScanWithoutCallbackReturnsTheFiles) {
  writeFile(root() / "a.md", "a", 100);
  for (const TreeIndexer& indexer : treeIndexers()) {
    SCOPED_TRACE(indexer.name);
    EXPECT_EQ(awaitResult(indexer.make()->scan(root().string(), std::nullopt, std::nullopt, {})),
              std::vector<IndexedFile>{fileRecord(root() / "a.md", at(100), "a")});
  }
}

// A file whose bytes were read but are no valid text gives no record at all. That differs from a
// file the system refuses to read, which is listed with readFailed set.
TEST_F(FileIndexerTest, TextThatIsNotUtf8IsLeftOutWithAnErrorLine) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const std::vector<Row> invalid = {
      {"overlong slash", "a\xC0\xAF"},          {"surrogate", "a\xED\xA0\x80"},
      {"beyond U+10FFFF", "a\xF4\x90\x80\x80"}, {"cut short", "a\xE2\x82"},
      {"lone continuation byte", "a\x80z"},     {"Latin-1", "caf\xE9"},
  };
  // A NUL is text too, and must not end the read.
  const std::string valid = std::string("caf\u00E9 \U0001F600 ") + '\0' + "end";
  for (const TreeIndexer& indexer : treeIndexers()) {
    for (const Row& row : invalid) {
      SCOPED_TRACE(std::string(indexer.name) + ", " + row.name);
      // A new source for each row, so that exactly one bad and one good file are met each time.
      TempDir source;
      writeFile(source / "bad.md", row.bytes, 100);
      writeFile(source / "good.md", valid, 100);
      const ScanOutcome outcome = runScan(*indexer.make(), source.path().string());
      // The good file comes through with its NUL and all bytes after it, so one bad file neither
      // ends the scan nor changes what follows.
      EXPECT_EQ(outcome.files, std::vector<IndexedFile>{fileRecord(source / "good.md", at(100), valid)});
      EXPECT_TRUE(logged(outcome.log, indexer.readFailureLine("bad.md"))) << outcome.log;
    }
  }
}

TEST_F(FileIndexerTest, OnlyRegularFilesAreReadAndEveryEntryIsCounted) {
  // Folders with document names are only walked; a pipe would block the read forever; a link to
  // a file may lead out of the source (or to one of its files) and is not read; a name that is
  // not UTF-8 cannot be stored as a path and is passed over with a line naming it.
  fs::create_directories(root() / "album.png");
  fs::create_directories(root() / "folder.md");
  fs::create_directories(root() / "page.html");
  ASSERT_EQ(::mkfifo((root() / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root() / "pipe.txt").c_str(), 0600), 0);
  writeFile(dir / "elsewhere.md", "linked", 100);
  // The target exists and holds valid text, so following the link would put a second record into
  // the result.
  fs::create_symlink(dir / "elsewhere.md", root() / "link.md");
  fs::create_symlink(dir / "gone.md", root() / "dangling.md");
  // Linux takes any bytes but a slash and NUL in a file name, so such a name can really turn up in
  // a walk.
  writeFile(root() / "bad\xff.md", "bad", 100);
  writeFile(root() / "good.md", "good", 100);

  const std::vector<IndexedFile> expected = {fileRecord(root() / "good.md", at(100), "good")};
  const ScanOutcome vault = runScan(*treeIndexers()[0].make(), root().string());
  EXPECT_EQ(vault.files, expected);
  // The first number takes in folders, pipes and links. The count of .md files takes regular files
  // only: folder.md, pipe.md and link.md bear the ending and are left out of it.
  EXPECT_TRUE(logged(vault.log, info("Scan complete: 8 files found, 1 were .md, 1 added"))) << vault.log;

  const ScanOutcome folder = runScan(*treeIndexers()[1].make(), root().string());
  EXPECT_EQ(folder.files, expected);
  EXPECT_TRUE(logged(folder.log, plain("Folder scan complete: 8 files found, 1 files indexed (0 PDFs)")))
      << folder.log;
  // The log shows the odd byte as the four characters \xFF, so the line itself stays readable
  // text.
  const std::string skipped = "Skipping " + root().string() + "/bad\\xFF.md: its name is not valid UTF-8";
  EXPECT_TRUE(logged(folder.log, skipped)) << folder.log;
  for (const char* name : {"album.png", "folder.md", "page.html", "pipe", "dangling"}) {
    EXPECT_FALSE(logged(folder.log, name)) << name;
  }
  for (const char* name : {"pipe", "dangling"}) EXPECT_FALSE(logged(vault.log, name)) << name;
}

// The root comes from the bookmark if that resolves, and from the namespace path otherwise. A
// bookmark that fails to resolve does not fail the scan. Access to a bookmarked root is held while
// files are handed over and given back by the end.
TEST_F(FileIndexerTest, TheBookmarkedFolderIsScannedElseTheNamespaceFolder) {
  writeFile(root() / "here.md", "here", 100);
  writeFile(dir / "Other/other.md", "other", 100);
  writeFile(dir / "Old/moved.md", "moved", 100);
  fs::create_directories(dir / "Gone");
  // The bookmarks are made while all three folders still exist. Only then is one folder removed
  // and one renamed, which leaves one bookmark that cannot resolve and one that is stale.
  const SourceIndexer::Bookmark otherBookmark = platform::Bookmark::create(dir / "Other");
  const SourceIndexer::Bookmark oldBookmark = platform::Bookmark::create(dir / "Old");
  const SourceIndexer::Bookmark goneBookmark = platform::Bookmark::create(dir / "Gone");
  fs::remove(dir / "Gone");
  fs::rename(dir / "Old", dir / "Renamed");  // the bookmark of Old is stale now

  struct Row {
    const char* name;
    fs::path sourceNamespace;
    std::optional<SourceIndexer::Bookmark> bookmark;
    fs::path expectedRoot;
    std::string expectedFile;
    // Whether the root was resolved from the bookmark, so that the scan holds an access to it.
    bool scoped;
  };
  // Bytes that were never made by Bookmark::create, to show that a damaged stored value falls back
  // to the namespace folder.
  const std::string garbage = "not a bookmark";
  const std::vector<Row> rows = {
      {"no bookmark", root(), std::nullopt, root(), "here.md", false},
      {"a bookmark that is no bookmark", root(), SourceIndexer::Bookmark(garbage.begin(), garbage.end()),
       root(), "here.md", false},
      {"a bookmark of a folder that is gone", root(), goneBookmark, root(), "here.md", false},
      {"a bookmark that resolves", root(), otherBookmark, dir / "Other", "other.md", true},
      {"a stale bookmark", dir / "Old", oldBookmark, dir / "Renamed", "moved.md", true},
  };
  for (const TreeIndexer& indexer : treeIndexers()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(indexer.name) + ", " + row.name);
      // Starts at a value that neither expectation allows, so a callback that is never called
      // fails the test instead of passing as 0.
      std::int64_t accessesDuringScan = -1;
      // The scan is captured by hand here, as the callback has to look at the access count while
      // the scan is still running, which runScan's own callback does not do.
      ScopedLogLevel full(LogLevel::full);
      ::testing::internal::CaptureStdout();
      const std::vector<IndexedFile> files = awaitResult(indexer.make()->scan(
          row.sourceNamespace.string(), row.bookmark, std::nullopt, [&](const std::vector<IndexedFile>&) {
            // Counts accesses to the folder the scan should have chosen. A scan of the wrong root
            // would leave this at 0 in the rows that expect 1.
            accessesDuringScan = platform::Bookmark::accessCount(row.expectedRoot);
          }));
      const std::string log = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(pathsOf(files), std::vector<std::string>{(row.expectedRoot / row.expectedFile).string()});
      // The end shared by both indexers' opening lines, so one check covers both. In the stale row
      // it shows the folder's new place, not the path the bookmark was made for.
      EXPECT_TRUE(logged(log, " at URL: " + row.expectedRoot.string() + "\n")) << log;
      EXPECT_EQ(accessesDuringScan, row.scoped ? 1 : 0);
      // The count must return to 0 after each scan, or accesses would pile up with every row.
      EXPECT_EQ(platform::Bookmark::accessCount(row.expectedRoot), 0);
    }
  }
}

// The scan gives up early here, after access has begun, so ending the access must not depend on
// reaching the normal end.
TEST_F(FileIndexerTest, AccessIsEndedWhenTheBookmarkedRootIsNoFolder) {
  writeFile(dir / "note.md", "x");
  const SourceIndexer::Bookmark bookmark = platform::Bookmark::create(dir / "note.md");
  for (const TreeIndexer& indexer : treeIndexers()) {
    SCOPED_TRACE(indexer.name);
    const ScanOutcome outcome = runScan(*indexer.make(), root().string(), bookmark);
    EXPECT_TRUE(outcome.files.empty());
    // Shows that the bookmark was followed: the namespace folder was never created and would have
    // given "Path does not exist" instead.
    EXPECT_TRUE(logged(outcome.log, error("Path is not a directory: " + (dir / "note.md").string())));
    EXPECT_EQ(platform::Bookmark::accessCount(dir / "note.md"), 0);
  }
}

// --- Obsidian ---

TEST_F(FileIndexerTest, VaultTakesMarkdownOfAnyLetterCaseOnly) {
  // The upper-case ending is taken. The text file beside it is newer, so it would come first in
  // the result if it were let in.
  writeFile(root() / "Note.MD", "# Note", 100);
  writeFile(root() / "note.txt", "plain", 200);
  const ScanOutcome outcome = runScan(*treeIndexers()[0].make(), root().string());

  EXPECT_EQ(outcome.files, std::vector<IndexedFile>{fileRecord(root() / "Note.MD", at(100), "# Note")});
  // Gives the position instead of a yes or no, because the order of two lines is compared further
  // down.
  const auto found = [&](const std::string& text) { return outcome.log.find(text); };
  EXPECT_NE(found(info("Scanning source(obsidian) at URL: " + root().string())), std::string::npos);
  EXPECT_NE(found(plain("Root contains 2 visible items")), std::string::npos);
  EXPECT_NE(found(plain("Sample child: Note.MD, readable: true")), std::string::npos);
  const auto summary = found(info("Scan complete: 2 files found, 1 were .md, 1 added"));
  const auto sorted = found(info("Files sorted chronologically (newest first)"));
  // Both lines must be there before their positions are compared: npos is the largest value, so a
  // missing second line would pass as later than the first.
  ASSERT_NE(summary, std::string::npos) << outcome.log;
  ASSERT_NE(sorted, std::string::npos) << outcome.log;
  EXPECT_LT(summary, sorted);
}

// The two names differ only in letter case, so the test needs a file system that keeps them apart.
// The sum is 3 entries (the folder Sub and two files), 2 of them .md, 1 added: the file passed
// over still counts as .md.
TEST_F(FileIndexerTest, VaultLeavesOutTheTagExceptionsFileByItsExactName) {
  writeFile(root() / "Sub/Quorvel_Tag_Exceptions.md", "skip", 100);
  writeFile(root() / "Sub/quorvel_tag_exceptions.md", "keep", 100);
  const ScanOutcome outcome = runScan(*treeIndexers()[0].make(), root().string());
  EXPECT_EQ(outcome.files,
            std::vector<IndexedFile>{fileRecord(root() / "Sub/quorvel_tag_exceptions.md", at(100), "keep")});
  EXPECT_TRUE(logged(outcome.log, info("  Skipping (exceptions file): Quorvel_Tag_Exceptions.md")));
  EXPECT_TRUE(logged(outcome.log, info("Scan complete: 3 files found, 2 were .md, 1 added"))) << outcome.log;
}

// Hidden entries are not met at all, so they are missing even from the counts: four files are
// written and 1 is found. Being passed over inside .obsidian is another case, which counts the
// file and logs a line.
TEST_F(FileIndexerTest, VaultNeverMeetsHiddenEntriesAndSkipsFilesInsideObsidianFolders) {
  writeFile(root() / ".obsidian/workspace.md", "settings");
  writeFile(root() / ".trash/old.md", "old");
  writeFile(root() / ".hidden.md", "hidden");
  writeFile(root() / "seen.md", "seen", 100);
  const ScanOutcome outcome = runScan(*treeIndexers()[0].make(), root().string());
  EXPECT_EQ(outcome.files, std::vector<IndexedFile>{fileRecord(root() / "seen.md", at(100), "seen")});
  EXPECT_TRUE(logged(outcome.log, plain("Root contains 1 visible items")));
  EXPECT_TRUE(logged(outcome.log, info("Scan complete: 1 files found, 1 were .md, 1 added"))) << outcome.log;

  // A vault chosen inside an .obsidian folder: its notes are counted, then passed over.
  const fs::path inner = root() / ".obsidian/inner";
  writeFile(inner / "a.md", "a");
  // Below this root the note's path is just a.md. The skip can only come from the root's own path,
  // so the check has to look at the full path.
  const ScanOutcome nested = runScan(*treeIndexers()[0].make(), inner.string());
  EXPECT_TRUE(nested.files.empty());
  EXPECT_TRUE(logged(nested.log, info("  Skipping (in .obsidian): a.md")));
  EXPECT_TRUE(logged(nested.log, info("Scan complete: 1 files found, 1 were .md, 0 added"))) << nested.log;
}

// --- Folder ---

TEST_F(FileIndexerTest, FolderTakesItsExtensionsAndDefersImagesAndPages) {
  writeFile(root() / "a.docx", "binary", 100);
  // These bytes are no valid UTF-8. An indexer that tried to read the image as text would leave it
  // out instead of giving the placeholder.
  writeFile(root() / "b.JPG", "\xFF\xD8\xFF", 200);
  writeFile(root() / "c.html", "<p>later</p>", 300);
  // Kept as it stands, markup included. The log counts characters, not bytes: the two accented
  // letters take two bytes each, so the 19 characters are 21 bytes.
  const std::string rtf = "{\\rtf1\\ansi R\u00E9sum\u00E9}";
  writeFile(root() / "d.rtf", rtf, 400);
  // Detail lines are plain indexing lines, written at the focused level too.
  const ScanOutcome outcome =
      runScan(*treeIndexers()[1].make(), root().string(), std::nullopt, LogLevel::focused);

  EXPECT_EQ(outcome.files,
            (std::vector<IndexedFile>{fileRecord(root() / "d.rtf", at(400), rtf),
                                      fileRecord(root() / "c.html", at(300), std::string(kHTMLPending)),
                                      fileRecord(root() / "b.JPG", at(200), std::string(kOCRPending))}));
  for (const std::string& expected :
       {plain("Scanning folder source at URL: " + root().string()),
        plain("\u2713 Image queued for OCR: b.JPG"), plain("\u2713 HTML queued for extraction: c.html"),
        plain("\u2713 Text file: d.rtf (19 chars)"),
        plain("Folder scan complete: 4 files found, 3 files indexed (0 PDFs)")}) {
    EXPECT_TRUE(logged(outcome.log, expected)) << expected << "\n" << outcome.log;
  }
  // An ending the indexer does not take leaves no line of its own. It shows only in the sums, 4
  // found against 3 indexed.
  EXPECT_FALSE(logged(outcome.log, "a.docx"));
}

// Files below a tool folder are passed over at any depth but still counted. The 8 are four folders
// (node_modules, sub, sub/node_modules, node_modules_notes) and four files, of which two are
// indexed.
TEST_F(FileIndexerTest, FolderPassesOverToolFolders) {
  writeFile(root() / "keep.md", "keep", 100);
  writeFile(root() / "node_modules/x.md", "x", 100);
  writeFile(root() / "sub/node_modules/y.txt", "y", 100);
  // Only the whole folder name counts. A name that merely begins like a tool folder's is read as
  // usual.
  writeFile(root() / "node_modules_notes/z.md", "z", 50);
  const ScanOutcome outcome = runScan(*treeIndexers()[1].make(), root().string());
  EXPECT_EQ(pathsOf(outcome.files),
            (std::vector<std::string>{(root() / "keep.md").string(),
                                      (root() / "node_modules_notes/z.md").string()}));
  EXPECT_TRUE(logged(outcome.log, plain("Folder scan complete: 8 files found, 2 files indexed (0 PDFs)")))
      << outcome.log;
}

TEST_F(FileIndexerTest, FolderPdfsGiveTheirTextAPlaceholderForScansOrOneForUnreadableFiles) {
  // The joined text holds the line feed between pages: 50 + 49 + 49 letters and two line feeds
  // make 150 characters on three pages, the least that still counts as text.
  const std::string fifty(50, 'a');
  const std::string fortyNine(49, 'b');
  fs::create_directories(root());
  testing_support::writeMinimalPdf(root() / "text.pdf", {fifty, fortyNine, fortyNine});
  // One letter fewer on the first page: 49 + 49 + 49 and two line feeds make 149 characters, just
  // under the 150 that three pages need, so this file is taken for a scan.
  testing_support::writeMinimalPdf(root() / "scan.pdf", {fortyNine, fortyNine, fortyNine});
  writeFile(root() / "x.pdf", "plain text, not a PDF", 100);
  // Writes each PDF over itself to give it the date 100. The bytes are read as an argument, before
  // writeFile opens and empties the file. With equal dates the result follows the names.
  for (const char* name : {"text.pdf", "scan.pdf"})
    writeFile(root() / name, platform::readWholeFile(root() / name), 100);

  const ScanOutcome outcome = runScan(*treeIndexers()[1].make(), root().string());
  const std::string text = fifty + "\n" + fortyNine + "\n" + fortyNine;
  EXPECT_EQ(outcome.files, (std::vector<IndexedFile>{
                               fileRecord(root() / "scan.pdf", at(100), std::string(kOCRPending)),
                               fileRecord(root() / "text.pdf", at(100), text),
                               fileRecord(root() / "x.pdf", at(100), std::string(kPDFUnreadable)),
                           }));
  // The number of PDFs in the last line covers all three outcomes: text, scan and unreadable.
  for (const std::string& expected :
       {plain("\u2713 Scanned PDF queued for OCR: scan.pdf"),
        plain("\u2713 PDF processed: text.pdf (150 chars)"),
        warning("PDF unreadable (creating placeholder): x.pdf"),
        plain("Folder scan complete: 3 files found, 3 files indexed (3 PDFs)")}) {
    EXPECT_TRUE(logged(outcome.log, expected)) << expected << "\n" << outcome.log;
  }
}

// A failed read must stay apart from a file with nothing in it. The record keeps path and date,
// has empty content and is marked, and no placeholder is stored that could pass for content.
TEST_F(FileIndexerTest, AFileTheSystemWillNotReadIsListedAsFailedWithoutContentOrPlaceholder) {
  // Reads below "locked" fail with EIO; the files beside it read as usual.
  testing_support::FailingFileReads reads(root() / "locked");
  fs::create_directories(root() / "locked");
  writeFile(root() / "locked/note.md", "# Note", 100);
  writeFile(root() / "locked/plain.txt", "plain", 100);
  testing_support::writeMinimalPdf(root() / "locked/paper.pdf",
                                   {"A paper with enough words on its only page to count as text."});
  // Reads directly, not through the reader handed to the indexers, so the setup works although
  // reads below this folder are made to fail.
  writeFile(root() / "locked/paper.pdf", platform::readWholeFile(root() / "locked/paper.pdf"), 100);
  writeFile(root() / "open.md", "open", 100);

  struct Row {
    const char* name;
    std::unique_ptr<SourceIndexer> indexer;
    std::vector<std::string> unreadable;
    std::string failureLine;
  };
  // Filled with push_back because a row owns its indexer through a unique_ptr, and the elements of
  // an initializer list can only be copied.
  std::vector<Row> rows;
  rows.push_back({"vault",
                  std::make_unique<ObsidianSourceIndexer>(reads.reader()),
                  {"note.md"},
                  errorStart("  ERROR reading file: read " + (root() / "locked/note.md").string())});
  rows.push_back(
      {"folder",
       std::make_unique<FolderSourceIndexer>(reads.reader()),
       {"note.md", "paper.pdf", "plain.txt"},
       errorStart("Error reading file paper.pdf: read " + (root() / "locked/paper.pdf").string())});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ScanOutcome outcome = runScan(*row.indexer, root().string());
    std::vector<IndexedFile> expected = {fileRecord(root() / "open.md", at(100), "open")};
    for (const std::string& name : row.unreadable) {
      IndexedFile failed = fileRecord(root() / "locked" / name, at(100), "");
      failed.readFailed = true;
      expected.push_back(failed);
    }
    // All dates are equal, so the scan leaves the files in walk order, which for these names is
    // the order of their paths.
    const auto byPath = [](const IndexedFile& a, const IndexedFile& b) { return a.path < b.path; };
    std::sort(expected.begin(), expected.end(), byPath);
    EXPECT_EQ(outcome.files, expected);
    EXPECT_TRUE(logged(outcome.log, row.failureLine)) << outcome.log;
    EXPECT_TRUE(logged(outcome.log, "Input/output error")) << outcome.log;
    // That warning belongs to a file that was read and turned out to be no PDF. Here nothing was
    // read, so nothing can be said about the file.
    EXPECT_FALSE(logged(outcome.log, "PDF unreadable")) << outcome.log;
  }
  // The 5 are the folder, the three files in it and open.md. The unreadable PDF counts as a PDF
  // but not as an indexed file.
  EXPECT_TRUE(logged(runScan(*rows[1].indexer, root().string()).log,
                     plain("Folder scan complete: 5 files found, 1 files indexed (1 PDFs)")));

  // Readable again, the same scan reads them all.
  reads.failing->store(false);
  // The same indexer object scans again, so it must not remember the earlier failures.
  const ScanOutcome folder = runScan(*rows[1].indexer, root().string());
  ASSERT_EQ(folder.files.size(), 4u);
  for (const IndexedFile& file : folder.files) EXPECT_FALSE(file.readFailed) << file.path;
}

// --- Browser clips ---

class ChromeIndexerTest : public ::testing::Test {
 protected:
  // Points both variables into the temporary directory, so an indexer with default options looks
  // for its clip folders there and not in the home of whoever runs the tests.
  void SetUp() override {
    env_.set("HOME", (dir / "home").string());
    env_.set("XDG_DATA_HOME", (dir / "data").string());
  }

  fs::path currentFolder() const { return dir / "data/group.ch.halvenor.Quorvel/WebClips"; }
  fs::path olderFolder() const { return dir / "data/K7TQ2PLM9X.ch.halvenor.Quorvel/WebClips"; }

  // The fields of a clip file as JSON. The title is the same in all of them, as no test here
  // depends on it.
  static std::string clip(const std::string& url, const std::string& timestamp, const std::string& content) {
    return nlohmann::json{{"url", url}, {"title", "A page"}, {"content", content}, {"timestamp", timestamp}}
        .dump();
  }

  // The record a clip file becomes, from the clip reader itself.
  static IndexedFile clipRecord(const fs::path& file) {
    // Taking the expected record from the clip reader keeps these tests to what the indexer does
    // with a clip. The reader's own results are pinned with fixed values in the first test below.
    const ChromeClipEnvelope envelope = ChromeClipEnvelope::load(file);
    return {file.string(), envelope.timestamp, envelope.content, envelope.metadataDictionary(),
            envelope.stableId};
  }

  // Declared before the environment, so it is destroyed after it: the variables do not outlive the
  // folders they point to.
  TempDir dir;
  testing_support::ScopedEnvironment env_;
};

TEST_F(ChromeIndexerTest, ValidClipsBecomeRecordsAndOtherFilesAreLeftAlone) {
  const fs::path folder = dir / "Clips";
  const std::string clipText = clip("https://example.com/a?utm_source=x", "2024-05-01T12:00:00Z", "Hello");
  writeFile(folder / "clip.json", clipText);
  writeFile(folder / "bad.json", "{not json");
  writeFile(folder / "notes.txt", "text");
  // A valid clip, so only the hidden name can be the reason it is missing from the result.
  writeFile(folder / ".hidden.json", clip("https://example.com/h", "2024-05-01T12:00:00Z", "hidden"));
  fs::create_directories(folder / "sub.json");

  ChromeSourceIndexer indexer;
  const ScanOutcome outcome = runScan(indexer, folder.string());

  ASSERT_EQ(outcome.files.size(), 1u);
  const IndexedFile& record = outcome.files.front();
  EXPECT_EQ(record, clipRecord(folder / "clip.json"));
  // The date is the clip's own timestamp, 2024-05-01 12:00 UTC. The file itself was written with
  // the date 1,700,000,000, which must not show up here.
  EXPECT_EQ(record.modifiedDate, at(1'714'564'800));
  EXPECT_EQ(record.content, "Hello");
  // The id is a hash of the address without its utm_source parameter, so the same page reached
  // through differently tagged links gets one id.
  EXPECT_EQ(record.stableId, "url:" + platform::sha256Hex("https://example.com/a"));
  EXPECT_EQ(outcome.batches, std::vector<std::vector<IndexedFile>>{outcome.files});

  const std::string parseError = errorStart("ChromeSourceIndexer failed to parse bad.json: ");
  EXPECT_TRUE(logged(outcome.log, parseError)) << outcome.log;
  // First and last match are the same, so the failure is logged exactly once.
  EXPECT_EQ(outcome.log.find(parseError), outcome.log.rfind(parseError));
  EXPECT_FALSE(logged(outcome.log, "notes.txt"));
  EXPECT_FALSE(logged(outcome.log, "sub.json"));
  // The scan only reads.
  EXPECT_EQ(platform::readWholeFile(folder / "clip.json"), clipText);
  EXPECT_TRUE(fs::exists(folder / "bad.json"));
}

// The sort goes by the clips' timestamps, as all three files have the same file date. The clip
// found in both folders comes back twice, with the current folder's copy first, as equal dates
// keep the order in which the folders are read.
TEST_F(ChromeIndexerTest, EveryCompatibleFolderIsReadAndClipsSortNewestFirst) {
  const std::string same = clip("https://example.com/same", "2024-05-01T12:00:00Z", "same");
  writeFile(currentFolder() / "same.json", same);
  writeFile(olderFolder() / "same.json", same);
  writeFile(olderFolder() / "newer.json", clip("https://example.com/new", "2024-06-01T12:00:00Z", "new"));

  ChromeSourceIndexer indexer;
  // A namespace that is no path reads the current and the older folders.
  const ScanOutcome outcome = runScan(indexer, "browser-clips:set-1");
  EXPECT_EQ(outcome.files, (std::vector<IndexedFile>{clipRecord(olderFolder() / "newer.json"),
                                                     clipRecord(currentFolder() / "same.json"),
                                                     clipRecord(olderFolder() / "same.json")}));
}

// The namespace is offered as the preferred folder only if it is an absolute path to something
// that exists. It need not be a folder: the row with a file is passed on as well.
TEST_F(ChromeIndexerTest, OnlyAnAbsolutePathThatNamesSomethingIsThePreferredFolder) {
  writeFile(dir / "Clips/c.json", clip("https://example.com/c", "2024-05-01T12:00:00Z", "c"));
  writeFile(dir / "file.json", "{}");
  struct Row {
    const char* name;
    std::string sourceNamespace;
    std::optional<fs::path> expectedPreferred;
  };
  const std::vector<Row> rows = {
      {"a folder", (dir / "Clips").string(), dir / "Clips"},
      {"a file", (dir / "file.json").string(), dir / "file.json"},
      {"a missing path", (dir / "missing").string(), std::nullopt},
      {"no path", "browser-clips:set-1", std::nullopt},
      {"a relative path", "Clips", std::nullopt},
  };
  // Relative names would be found from here.
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process, so it is put back at the end. From here the
  // relative name "Clips" does exist, which shows that it is refused for being relative and not
  // for being missing.
  fs::current_path(dir.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::optional<fs::path>, bool>> asked;
    ChromeSourceIndexer::Options options;
    // Records what the indexer asks for and answers with the preferred path or with a folder that
    // does not exist. The scan has to get through both, and through a file in place of a folder.
    options.compatibleClipsDirectories = [&](const std::optional<fs::path>& preferred, bool legacy) {
      asked.emplace_back(preferred, legacy);
      return preferred ? std::vector<fs::path>{*preferred} : std::vector<fs::path>{dir / "Current"};
    };
    ChromeSourceIndexer indexer(options);
    runScan(indexer, row.sourceNamespace);
    // Asked exactly once for each scan, with the second argument true whether or not a folder is
    // preferred.
    EXPECT_EQ(asked, (std::vector<std::pair<std::optional<fs::path>, bool>>{{row.expectedPreferred, true}}));
  }
  fs::current_path(previous);
}

TEST_F(ChromeIndexerTest, WithoutAnyClipFolderTheCurrentFolderIsAskedForAndItsErrorThrown) {
  writeFile(dir / "Fallback/f.json", clip("https://example.com/f", "2024-05-01T12:00:00Z", "f"));
  auto noFolders = [](const std::optional<fs::path>&, bool) { return std::vector<fs::path>{}; };

  // The second function is the way out when the first one gives an empty list. Its folder is then
  // scanned like any other.
  ChromeSourceIndexer fallback({noFolders, [&] { return dir / "Fallback"; }});
  EXPECT_EQ(runScan(fallback, "browser-clips:set-1").files,
            std::vector<IndexedFile>{clipRecord(dir / "Fallback/f.json")});

  // The return type has to be written out: the body only throws, so it would be deduced as void.
  ChromeSourceIndexer unavailable({noFolders, []() -> fs::path {
                                     throw PlatformError("ChromeClipStorage", 1,
                                                         "Unable to resolve App Group container "
                                                         "group.ch.halvenor.Quorvel");
                                   }});
  bool batched = false;
  try {
    // Calls scan directly, because runScan drops its outcome when a scan throws and the test could
    // not see whether a batch was handed over.
    awaitResult(unavailable.scan("browser-clips:set-1", std::nullopt, std::nullopt,
                                 [&](const std::vector<IndexedFile>&) { batched = true; }));
    FAIL() << "expected the clip folder's error";
  } catch (const PlatformError& failure) {
    EXPECT_EQ(failure.domain, "ChromeClipStorage");
    EXPECT_EQ(failure.code, 1);
  }
  // The error must reach the caller without a batch before it, since an empty batch would look
  // like a source that has no clips.
  EXPECT_FALSE(batched);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
