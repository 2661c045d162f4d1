/*
 * Runs the folder and vault watchers over real files and checks which changes they report, with
 * what metadata, and when the source folder counts as unavailable. A scan is reached in two ways:
 * scanNow asks for one and returns its changes, while waitForBatch lets kernel events pass through
 * latency and debounce to the delegate. Starting takes a snapshot that later scans compare
 * against, so files already there are not reported. Queues and clock are driven by hand on one
 * executor, but the kernel's events come from a thread in real time, hence the polling loops.
 * Option hooks imitate file identities, listing errors and watch errors, and tests needing a mount
 * or fewer rights run in a child process.
 */
#include "sources/watchers/FileTreeSourceWatcher.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics/PlatformError.h"
#include "core/identity/FilesystemIdentity.h"
#include "database/ItemNotifications.h"
#include "platform/Bookmark.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "sources/clips/BrowserClipsRuntime.h"
#include "sources/watchers/FSEventStreamDriver.h"
#include "sources/watchers/MovedFileOwnership.h"
#include "sources/watchers/WatcherLifecycleToken.h"
#include "sources/watchers/WatcherTestSupport.h"
#include "support/ForkedChild.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::TempDir;

// Writing to an existing path empties and refills the same file, so its identity stays and only
// size and date change. Tests that need a new file at an old path rename one over it or remove the
// old one first.
void writeFile(const fs::path& path, const std::string& text = "text") {
  std::ofstream out(path);
  out << text;
}

// Sets access and modification time to the same whole second, which lets a test hold the date
// still while the size changes.
void setModified(const fs::path& path, std::time_t seconds) {
  struct utimbuf times {
    seconds, seconds
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(WatcherLifecycleTokenTest, AValueIsNeverCurrentAgainOnceInvalidatedOrReplaced) {
  WatcherLifecycleToken token;
  // Before the first activation no value is current, not even 0, so a default-initialised token
  // cannot pass for a live one.
  EXPECT_FALSE(token.isCurrent(0));
  auto first = token.activate();
  EXPECT_TRUE(token.isCurrent(first));
  token.invalidate();
  EXPECT_FALSE(token.isCurrent(first));
  auto second = token.activate();
  // A new activation does not bring an older value back, so a job left from an earlier start stays
  // outdated.
  EXPECT_FALSE(token.isCurrent(first));
  EXPECT_TRUE(token.isCurrent(second));
  EXPECT_EQ(token.currentToken(), second);
}

using testing_support::countOccurrences;
using testing_support::RecordingWatcherDelegate;
using RecordingDelegate = RecordingWatcherDelegate;

// The watcher keeps pointers to the members here and its hooks capture the fixture. Destruction
// runs in reverse order of declaration, so the watcher goes first and the folder on disk last.
class FileTreeWatcherTest : public ::testing::Test {
 protected:
  FileTreeWatcherTest() : mainQueue(executor), clock(executor) {}
  // The stop comes before the executor runs, so jobs still queued find a stopped watcher and
  // finish while the fixture's members exist.
  ~FileTreeWatcherTest() override {
    if (watcher) watcher->stopWatching();
    executor.runUntilIdle();
  }

  FileTreeSourceWatcher::Options options() {
    FileTreeSourceWatcher::Options result;
    result.notificationCenter = &center;
    result.mainQueue = &mainQueue;
    result.clock = &clock;
    result.manualExecutor = &executor;
    // Counts the pipeline kicks of every watcher made from these options, also when a test makes
    // two.
    result.kickPipeline = [this] { ++kicks; };
    return result;
  }

  // Running the executor to idle completes the initial snapshot. Whatever a test writes after this
  // call is a change; whatever it wrote before is known.
  void startFolder(FileTreeSourceWatcher::Options opts) {
    watcher = FolderSourceWatcher::make("folder:test", root.path().string(), std::move(opts));
    watcher->setDelegate(delegate);
    watcher->startWatching();
    executor.runUntilIdle();
  }
  void startFolder() { startFolder(options()); }

  void startVault() {
    watcher = ObsidianSourceWatcher::make("obsidian:test", root.path().string(), options());
    watcher->setDelegate(delegate);
    watcher->startWatching();
    executor.runUntilIdle();
  }

  // The kernel's events arrive on their own thread: run the queues, and the clock through latency
  // and debounce, until a batch arrives or a generous real-time bound passes.
  bool waitForBatch(std::size_t count = 1) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      executor.runUntilIdle();
      // Each round moves the manual clock 400 ms, and repeated rounds carry an event through both
      // waits. The real sleep gives the kernel's thread time to hand the event over.
      clock.advance(400ms);
      if (delegate->batches.size() >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Lets the kernel's events for a marker (and everything before it) run through a scan.
  std::vector<SourceChange> changesUpTo(const fs::path& marker) {
    writeFile(marker);
    std::size_t before = delegate->batches.size();
    EXPECT_TRUE(waitForBatch(before + 1));
    std::vector<SourceChange> all;
    for (std::size_t i = before; i < delegate->batches.size(); ++i) {
      all.insert(all.end(), delegate->batches[i].begin(), delegate->batches[i].end());
    }
    return all;
  }

  // The changes come back to the caller and do not go to the delegate as a batch. The snapshot
  // moves on with them, so a second call with nothing changed returns nothing.
  std::vector<SourceChange> scanNow() { return testing_support::scanNow(executor, mainQueue, *watcher); }

  // The stream's reports reach the watcher from the kernel's thread: until the delegate hears of an
  // error, or a generous real-time bound passes.
  void waitForError() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (delegate->errors.empty() && std::chrono::steady_clock::now() < deadline) {
      executor.runUntilIdle();
      clock.advance(400ms);
      std::this_thread::sleep_for(2ms);
    }
  }

  TempDir root;
  platform::ManualExecutor executor;
  platform::MainQueue mainQueue;
  platform::ManualClock clock;
  platform::NotificationCenter center;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  // Held by the common base, so one set of helpers serves both folder and vault watchers.
  std::shared_ptr<FileTreeSourceWatcher> watcher;
  int kicks = 0;
};

TEST_F(FileTreeWatcherTest, FolderStartLogsExtensionsAndSnapshotAndReportsNothing) {
  for (auto name : {"a.md", "b.txt", "c.pdf"}) writeFile(root / name);
  CaptureStdout();
  startFolder();
  std::string out = GetCapturedStdout();
  EXPECT_NE(
      out.find("Supported extensions: bmp, gif, heic, heif, htm, html, jpeg, jpg, md, pdf, png, rtf, tif, "
               "tiff, txt, webp"),
      std::string::npos);
  EXPECT_NE(out.find("FolderSourceWatcher: Initial snapshot complete with 3 files"), std::string::npos)
      << out;
  // Gives a late scan time to appear; the three files belong to the snapshot and must not come up
  // as added.
  clock.advance(2s);
  EXPECT_TRUE(delegate->batches.empty());
  EXPECT_EQ(kicks, 1) << "the initial snapshot kicks the pipeline";
}

TEST_F(FileTreeWatcherTest, NewFileThenRenameAreReportedWithIdentity) {
  startFolder();
  writeFile(root / "n.md");
  ASSERT_TRUE(waitForBatch());
  ASSERT_EQ(delegate->batches[0].size(), 1u);
  const SourceChange& added = delegate->batches[0][0];
  EXPECT_EQ(added.type, SourceChangeType::added());
  EXPECT_EQ(added.path, (root / "n.md").string());
  // The identity comes from the file system and not from the path, which is what lets the next
  // step be recognised as a rename.
  EXPECT_EQ((*added.metadata)["itemId"], FilesystemIdentity::stableId(root / "n.md"));
  struct stat info {};
  ::stat((root / "n.md").c_str(), &info);
  // Compared in whole seconds, since a time_t drops the fraction of the file's date.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(added.timestamp), info.st_mtim.tv_sec);

  // A rename keeps the file's identity. The watcher finds the known id at another path and reports
  // one rename, not a deletion and an addition.
  fs::rename(root / "n.md", root / "m.md");
  ASSERT_TRUE(waitForBatch(2));
  ASSERT_EQ(delegate->batches[1].size(), 1u);
  const SourceChange& renamed = delegate->batches[1][0];
  EXPECT_EQ(renamed.type, SourceChangeType::renamed((root / "n.md").string(), (root / "m.md").string()));
  EXPECT_EQ(renamed.path, renamed.type.to);
  EXPECT_EQ((*renamed.metadata)["previousPath"], renamed.type.from);
}

TEST_F(FileTreeWatcherTest, ScanComparesDateSizeAndIdentity) {
  writeFile(root / "same.md", "abc");
  writeFile(root / "older.md", "abc");
  writeFile(root / "moved.md", "abc");
  setModified(root / "same.md", 1'700'000'000);
  setModified(root / "older.md", 1'700'000'000);
  startFolder();

  // The size goes from 3 to 4 bytes while the date is put back, so size alone must reveal the
  // change.
  writeFile(root / "same.md", "abcd");
  setModified(root / "same.md", 1'700'000'000);
  // An older date at the same size is not taken for an edit, and so older.md is missing from the
  // result.
  setModified(root / "older.md", 1'600'000'000);
  // Moved and edited between two scans. One change has to carry both: the type says modified, and
  // previousPath says where the file was.
  fs::rename(root / "moved.md", root / "moved2.md");
  writeFile(root / "moved2.md", "edited");
  // A second name for same.md with the same identity. The snapshot is keyed by identity, so the
  // two names must not become two items.
  fs::create_hard_link(root / "same.md", root / "zz-link.md");
  auto changes = scanNow();

  std::map<std::string, SourceChange> byPath;
  for (const auto& change : changes) byPath[change.path] = change;
  ASSERT_TRUE(byPath.contains((root / "moved2.md").string()));
  const SourceChange& movedAndEdited = byPath[(root / "moved2.md").string()];
  EXPECT_EQ(movedAndEdited.type, SourceChangeType::modified()) << "a moved and edited file is read again";
  EXPECT_EQ((*movedAndEdited.metadata)["previousPath"], (root / "moved.md").string());
  EXPECT_FALSE(byPath.contains((root / "older.md").string()));
  // The two links share one identity: one entry, one change.
  std::size_t sameIdentity = 0;
  for (const auto& change : changes) {
    if ((*change.metadata)["itemId"] == FilesystemIdentity::stableId(root / "same.md")) ++sameIdentity;
  }
  EXPECT_EQ(sameIdentity, 1u);
  // One for moved2.md and one for the identity shared by same.md and its link.
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_TRUE(scanNow().empty()) << "hard links report nothing on a later scan";
}

TEST_F(FileTreeWatcherTest, SameDateNewSizeIsModifiedWithPreviousDate) {
  writeFile(root / "same.md", "abc");
  setModified(root / "same.md", 1'700'000'000);
  startFolder();
  writeFile(root / "same.md", "abcd");
  setModified(root / "same.md", 1'700'000'000);
  auto changes = scanNow();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, SourceChangeType::modified());
  // The date before the change comes from the snapshot, as seconds in floating point.
  EXPECT_EQ((*changes[0].metadata)["previousModified"], 1'700'000'000.0);
}

// The ways editors save a file by putting a new one in its place. Each ends with the new file at
// the path; the old one is gone or kept under a name no source counts.
struct EditorSave {
  const char* name;
  std::function<void(const fs::path& file)> save;
};
// Built on first use and kept for the whole process, so the returned reference stays valid.
const std::vector<EditorSave>& editorSaves() {
  static const std::vector<EditorSave> saves = {
      {"write a temporary file beside it, then rename it over",
       [](const fs::path& file) {
         // The name ends in .tmp, which neither kind of source counts, so a scan in between would
         // not take it up.
         writeFile(file.string() + ".tmp", "saved by rename");
         fs::rename(file.string() + ".tmp", file);
       }},
      {"rename the old one away, then rename the new one in",
       [](const fs::path& file) {
         // For a moment no file stands at the note's path, and the old one lives on under the name
         // ending in "~".
         fs::rename(file, file.string() + "~");
         writeFile(file.string() + ".new", "saved by rename");
         fs::rename(file.string() + ".new", file);
       }},
      {"write the temporary file in a subfolder, then rename it over",
       [](const fs::path& file) {
         // Here the temporary file has a name the source does count. It is gone from the subfolder
         // before the next scan, so the watcher never learns of it.
         fs::create_directories(file.parent_path() / "drafts");
         writeFile(file.parent_path() / "drafts" / file.filename(), "saved by rename");
         fs::rename(file.parent_path() / "drafts" / file.filename(), file);
       }},
  };
  return saves;
}

TEST_F(FileTreeWatcherTest, AnEditorsSaveByRenameIsAChangeOfThePathsFileNeverADeletion) {
  for (const bool vault : {true, false}) {
    for (const EditorSave& save : editorSaves()) {
      SCOPED_TRACE(std::string(vault ? "vault: " : "folder: ") + save.name);
      const fs::path note = root / "note.md";
      // The note is left over from the round before; it is refilled here, ahead of the start, so
      // the new snapshot holds it as it now stands.
      writeFile(note, "before");
      if (vault) {
        startVault();
      } else {
        startFolder();
      }
      const std::string before = FilesystemIdentity::stableId(note);
      save.save(note);
      const std::string after = FilesystemIdentity::stableId(note);
      // If the identity had stayed the same, the case would be an ordinary edit and prove nothing
      // about saving by rename.
      ASSERT_NE(before, after) << "the save put a new file in place";

      const std::vector<SourceChange> changes = scanNow();
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].type, SourceChangeType::modified());
      EXPECT_EQ(changes[0].path, note.string());
      // The item follows the path: the change is the note's, and it carries the identity of the
      // file that is there now.
      EXPECT_EQ((*changes[0].metadata)["itemId"], after);
      // The temporary file was never reported under a path of its own, so there is none to give
      // up.
      EXPECT_FALSE(changes[0].metadata->contains("abandonedPath"));
      EXPECT_TRUE(scanNow().empty());
      // Stopped and run to idle before the clean-up, so removing the leftovers is not seen as a
      // change, and the next round starts with no drafts folder and no backup.
      watcher->stopWatching();
      executor.runUntilIdle();
      fs::remove_all(root / "drafts");
      fs::remove(root / "note.md~");
    }
  }
}

TEST_F(FileTreeWatcherTest, ATemporaryFileAScanSawThatIsRenamedOverANoteLeavesItsOwnPath) {
  const fs::path note = root / "note.md";
  const fs::path draft = root / "drafts" / "note.md";
  writeFile(note, "before");
  startVault();
  fs::create_directories(draft.parent_path());
  writeFile(draft, "saved by rename");
  // Unlike in the save cases, a scan sees the draft first, so an item already exists at the
  // draft's path when it moves.
  ASSERT_EQ(scanNow().size(), 1u) << "the draft, added";
  const std::string draftIdentity = FilesystemIdentity::stableId(draft);
  fs::rename(draft, note);

  const std::vector<SourceChange> changes = scanNow();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, SourceChangeType::modified());
  EXPECT_EQ(changes[0].path, note.string());
  EXPECT_EQ((*changes[0].metadata)["itemId"], draftIdentity);
  // The draft's path is named so that its item can be dropped; no separate deletion is reported
  // for it.
  EXPECT_EQ((*changes[0].metadata)["abandonedPath"], draft.string());
}

TEST_F(FileTreeWatcherTest, ANewFileHandedADeletedFilesIdentityIsANewFileNotItsRename) {
  const fs::path harbour = root / "doc-harbour.txt";
  const fs::path newFile = root / "doc-newfile.txt";
  const fs::path moved = root / "doc-moved.txt";
  writeFile(harbour, "harbour text");
  writeFile(root / "doc-other.txt", "other text");
  // Read while the file still exists; after the removal there would be nothing to ask.
  const std::string harbourIdentity = FilesystemIdentity::stableId(harbour);
  // As a file system that reuses file numbers would: the new file gets the deleted one's number.
  FileTreeSourceWatcher::Options opts = options();
  opts.fileIdentity = [&](const std::string& path) {
    return path == newFile.string() ? harbourIdentity : FilesystemIdentity::stableIdWithPathFallback(path);
  };
  startFolder(std::move(opts));

  fs::remove(harbour);
  writeFile(newFile, "a new file");
  // A true rename in the same scan, to show that ruling out the reused number does not turn real
  // moves into additions.
  fs::rename(root / "doc-other.txt", moved);
  std::map<std::string, SourceChange> byPath;
  for (const SourceChange& change : scanNow()) byPath[change.path] = change;

  ASSERT_EQ(byPath.size(), 2u);
  const SourceChange& added = byPath[newFile.string()];
  EXPECT_EQ(added.type, SourceChangeType::added());
  // The whole object is compared, so a previousPath would fail the check. The old path is given as
  // abandoned because its file is gone and its id is now in use elsewhere.
  EXPECT_EQ(*added.metadata,
            (nlohmann::json{{"itemId", harbourIdentity}, {"abandonedPath", harbour.string()}}));
  EXPECT_TRUE(byPath[moved.string()].type.isRenamed()) << "the same file moved is still a rename";
  EXPECT_TRUE(scanNow().empty());
}

// One row of the table: which kind of source, a path below its root, and whether a file there
// belongs to it.
struct CountCase {
  bool vault;
  std::string relativePath;
  bool counts;
};

// Takes the fixture as it is and adds the table row, so each row runs with a folder and a watcher
// of its own.
class FileTreeCountTest : public FileTreeWatcherTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(FileTreeCountTest, ScanCountsOnlyFilesOfTheSource) {
  const auto& param = GetParam();
  if (param.vault) {
    startVault();
  } else {
    startFolder();
  }
  fs::path path = root / param.relativePath;
  // Folders made on the way report nothing themselves; sub/a.md must give exactly one change.
  fs::create_directories(path.parent_path());
  writeFile(path);
  auto changes = scanNow();
  EXPECT_EQ(changes.size(), param.counts ? 1u : 0u) << param.relativePath;
}

// Some rows belong together: a capital extension counts in both kinds, while a.txt is refused by a
// vault although txt is among a folder's extensions.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileTreeCountTest,
    ::testing::Values(CountCase{false, "~x.md", false}, CountCase{false, ".h.md", false},
                      CountCase{false, "node_modules/a.md", false}, CountCase{false, ".git/a.md", false},
                      CountCase{false, "a.docx", false}, CountCase{false, "Report.PDF", true},
                      CountCase{false, "sub/a.md", true}, CountCase{true, "Note.MD", true},
                      CountCase{true, ".obsidian/x.md", false},
                      CountCase{true, "Quorvel_Tag_Exceptions.md", false}, CountCase{true, "a.txt", false}));

TEST_F(FileTreeWatcherTest, AVaultNoteWithACapitalExtensionIsWatchedLikeAnyOther) {
  writeFile(root / "N080.MD", "before");
  startVault();
  // The longer text changes the size, so the edit is noticed even if both writes carry the same
  // date.
  writeFile(root / "N080.MD", "after, and longer");
  ASSERT_TRUE(waitForBatch()) << "its own event arms the scan";
  ASSERT_EQ(delegate->batches[0].size(), 1u);
  EXPECT_EQ(delegate->batches[0][0].path, (root / "N080.MD").string());
}

// What the live events of folders set off: a folder moved or renamed within the source, moved
// out of it, and a file replaced by a folder of its name.
TEST_F(FileTreeWatcherTest, FolderMovesAndAFolderInAFilesPlaceAreSeenFromTheirOwnEvents) {
  for (const bool vault : {false, true}) {
    SCOPED_TRACE(vault ? "vault" : "folder");
    // Beside the watched tree and under the same parent, so the later rename is a plain move out
    // of the source. The flag in the name keeps the two rounds apart.
    const fs::path outside = root.path().parent_path() / ("outside-" + std::to_string(vault));
    const fs::path watched = root / (vault ? "vault" : "folder");
    fs::create_directories(watched / "before");
    for (const char* name : {"a.md", "b.md"}) writeFile(watched / "before" / name);
    writeFile(watched / "f044.md");
    // A fresh delegate for each round, so the batch numbers below begin at 0 again.
    delegate = std::make_shared<RecordingDelegate>();
    // The two branches make different types, so both are converted to the base pointer that the
    // conditional expression needs.
    watcher = vault ? std::shared_ptr<FileTreeSourceWatcher>(
                          ObsidianSourceWatcher::make("obsidian:test", watched.string(), options()))
                    : std::shared_ptr<FileTreeSourceWatcher>(
                          FolderSourceWatcher::make("folder:test", watched.string(), options()));
    watcher->setDelegate(delegate);
    watcher->startWatching();
    executor.runUntilIdle();

    // The folder itself moves and its files get no events of their own. The two renames must come
    // from the scan that the folder's event sets off.
    fs::rename(watched / "before", watched / "after");
    ASSERT_TRUE(waitForBatch(1));
    ASSERT_EQ(delegate->batches[0].size(), 2u);
    for (const SourceChange& change : delegate->batches[0]) EXPECT_TRUE(change.type.isRenamed());

    // The files still exist, but outside the source, and for the watcher that is a deletion of
    // both.
    fs::rename(watched / "after", outside);
    ASSERT_TRUE(waitForBatch(2));
    ASSERT_EQ(delegate->batches[1].size(), 2u);
    for (const SourceChange& change : delegate->batches[1])
      EXPECT_EQ(change.type, SourceChangeType::deleted());

    fs::remove(watched / "f044.md");
    // The folder has a note's name and extension and still is no file of the source, so what
    // remains is the deletion of the file.
    fs::create_directory(watched / "f044.md");
    ASSERT_TRUE(waitForBatch(3));
    ASSERT_EQ(delegate->batches[2].size(), 1u);
    EXPECT_EQ(delegate->batches[2][0].type, SourceChangeType::deleted());
    EXPECT_EQ(delegate->batches[2][0].path, (watched / "f044.md").string());
    watcher->stopWatching();
    executor.runUntilIdle();
    // This folder lies outside the fixture's temporary folder and would not be removed with it.
    fs::remove_all(outside);
  }
}

TEST_F(FileTreeWatcherTest, ANoteMovedOverAnotherKeepsItsItemOnceSettledAndATemporaryFileDoesNot) {
  const fs::path a = root / "a.md";
  const fs::path b = root / "b.md";
  const fs::path c = root / "c.md";
  writeFile(a, "a");
  writeFile(b, "b");
  startVault();
  // Both identities are read before the move, as a's file is gone once b has taken its place.
  const std::string aIdentity = FilesystemIdentity::stableId(a);
  const std::string bIdentity = FilesystemIdentity::stableId(b);

  // Known since the start: it keeps its own item, and a's goes.
  fs::rename(b, a);
  std::map<std::string, SourceChange> byType;
  // Two changes share the path of a, so a map by path would lose one; the kind tells them apart.
  for (const SourceChange& change : scanNow()) byType[std::string(toString(change.type.kind))] = change;
  ASSERT_EQ(byType.size(), 2u);
  EXPECT_EQ(*byType["modified"].metadata,
            (nlohmann::json{{"itemId", bIdentity}, {"previousPath", b.string()}}));
  EXPECT_EQ(byType["modified"].path, a.string());
  // The deletion names a's old identity at a path that holds a file again. Whoever handles it must
  // go by the id and not delete by path.
  EXPECT_EQ(*byType["deleted"].metadata, (nlohmann::json{{"itemId", aIdentity}}));
  EXPECT_EQ(byType["deleted"].path, a.string());

  // New to the watcher: the path's item takes it, until it has been known for a while.
  writeFile(c, "c");
  // This scan makes c known to the watcher, but no time passes on the clock before the next move.
  ASSERT_EQ(scanNow().size(), 1u);
  fs::rename(c, a);
  std::vector<SourceChange> changes = scanNow();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, SourceChangeType::modified());
  EXPECT_EQ((*changes[0].metadata)["abandonedPath"], c.string());

  writeFile(c, "c again");
  ASSERT_EQ(scanNow().size(), 1u);
  // Age is measured on the manual clock, so this one step makes c an established note and the same
  // move now keeps its item.
  clock.advance(MovedFileOwnership::kSettledAge);
  fs::rename(c, a);
  changes = scanNow();
  ASSERT_EQ(changes.size(), 2u);
  // The moved file is reported first and the file it replaced second. This time the move is told
  // with previousPath and not abandonedPath, since c's item goes on.
  EXPECT_TRUE(changes[0].metadata->contains("previousPath"));
  EXPECT_EQ(changes[1].type, SourceChangeType::deleted());
}

TEST_F(FileTreeWatcherTest, FilesThatExchangedNumbersEachChangeTheirOwnPath) {
  const fs::path first = root / "f041.txt";
  const fs::path second = root / "f042.txt";
  writeFile(first, "a");
  writeFile(second, "b");
  const std::string firstIdentity = FilesystemIdentity::stableId(first);
  const std::string secondIdentity = FilesystemIdentity::stableId(second);
  // Off during the start, so the snapshot holds the real identities; switched on after the files
  // are made again.
  bool exchanged = false;
  FileTreeSourceWatcher::Options opts = options();
  // Imitates a file system that gives two new files each other's former numbers. Other paths keep
  // their real identity.
  opts.fileIdentity = [&](const std::string& path) {
    if (exchanged && path == first.string()) return secondIdentity;
    if (exchanged && path == second.string()) return firstIdentity;
    return FilesystemIdentity::stableIdWithPathFallback(path);
  };
  startFolder(std::move(opts));

  fs::remove(first);
  fs::remove(second);
  writeFile(second, "b");
  writeFile(first, "a");
  exchanged = true;
  const std::vector<SourceChange> changes = scanNow();
  ASSERT_EQ(changes.size(), 2u);
  for (const SourceChange& change : changes) {
    // Going by identity alone would look like two renames crossing over. Since each path was known
    // before and holds a file again, each is an edit of its own path.
    EXPECT_EQ(change.type, SourceChangeType::modified()) << change.path;
    EXPECT_FALSE(change.metadata->contains("abandonedPath")) << "both paths hold a file again";
  }
}

TEST_F(FileTreeWatcherTest, AFolderThatCannotBeListedKeepsItsFilesAndIsListedAgain) {
  fs::create_directories(root / "locked");
  writeFile(root / "locked" / "inside.md", "inside");
  writeFile(root / "z.md", "z");
  bool refused = false;
  FileTreeSourceWatcher::Options opts = options();
  // Consulted for each folder about to be listed. Returning an errno imitates the refusal without
  // touching real permissions, which would not hold back root.
  opts.listErrno = [&](const std::string& folder) {
    return refused && folder == (root / "locked").string() ? EACCES : 0;
  };
  startFolder(std::move(opts));

  refused = true;
  // Named so that it sorts after the locked folder; a walk that stopped at the error would miss
  // it.
  writeFile(root / "z.md", "z, edited");
  CaptureStdout();
  std::vector<SourceChange> changes = scanNow();
  ASSERT_EQ(changes.size(), 1u) << "nothing below it looks deleted, and a file after it is still seen";
  EXPECT_EQ(changes[0].path, (root / "z.md").string());
  EXPECT_TRUE(scanNow().empty());
  const std::string out = GetCapturedStdout();
  // Two scans met the refusal and one line was written.
  EXPECT_EQ(countOccurrences(out, "FolderSourceWatcher: Could not list " + (root / "locked").string()), 1u)
      << out;

  // Listed again on its own, later each time it still cannot be.
  EXPECT_EQ(FileTreeSourceWatcher::relistDelay(1), 30s);
  // The wait doubles from 30 s: 30, 60, 120, 240, 480 and 960 s. The seventh would be 1920 s and
  // is held at 30 minutes, as is the hundredth.
  EXPECT_EQ(FileTreeSourceWatcher::relistDelay(2), 60s);
  EXPECT_EQ(FileTreeSourceWatcher::relistDelay(7), 30min);
  EXPECT_EQ(FileTreeSourceWatcher::relistDelay(100), 30min);
  // Two scans have failed by now, so this is the wait before the next try.
  clock.advance(FileTreeSourceWatcher::relistDelay(2));
  executor.runUntilIdle();
  EXPECT_TRUE(delegate->batches.empty()) << "still unlisted, and nothing else changed";

  refused = false;
  writeFile(root / "locked" / "inside.md", "inside, edited");
  // No scan is requested here; the watcher finds the edit by itself. The file is reported as
  // modified and not added, because its entry outlived the time it could not be listed.
  ASSERT_TRUE(waitForBatch());
  ASSERT_EQ(delegate->batches[0].size(), 1u);
  EXPECT_EQ(delegate->batches[0][0].path, (root / "locked" / "inside.md").string());
  EXPECT_EQ(delegate->batches[0][0].type, SourceChangeType::modified());
}

TEST_F(FileTreeWatcherTest, LinksAndNamesThatAreNotUtf8AreNoFilesOfTheSource) {
  TempDir outside;
  writeFile(outside / "secret.md", "secret");
  writeFile(root / "inside.md", "inside");
  startFolder();
  // With the two notes below, five new entries appear: a link out of the source, a link to one of
  // its own files, a link to a folder, a name with a byte that is not UTF-8, and a regular file.
  // The last alone is a change.
  fs::create_symlink(outside / "secret.md", root / "to-outside.md");
  fs::create_symlink(root / "inside.md", root / "to-inside.md");
  fs::create_directory_symlink(outside.path(), root / "linked-folder");
  writeFile(root / "bad\xff.md", "bad");
  writeFile(root / "good.md", "good");
  const std::vector<SourceChange> changes = scanNow();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, (root / "good.md").string());
}

TEST_F(FileTreeWatcherTest, StartFailuresThrowTheWatchersErrors) {
  struct Case {
    bool vault;
    fs::path rootPath;
    std::int64_t code;
    std::string description;
  };
  writeFile(root / "file.md");
  std::string missing = (root / "missing").string();
  std::string file = (root / "file.md").string();
  for (const auto& c : {Case{false, missing, 2, "Directory does not exist: " + missing},
                        Case{false, file, 3, "Path is not a directory: " + file},
                        Case{true, missing, 2, "Directory does not exist: " + missing}}) {
    // Kept apart from the fixture's watcher, which the destructor would otherwise stop although it
    // never started.
    std::shared_ptr<FileTreeSourceWatcher> failing;
    if (c.vault) {
      failing = ObsidianSourceWatcher::make("obsidian:x", c.rootPath.string(), options());
    } else {
      failing = FolderSourceWatcher::make("folder:x", c.rootPath.string(), options());
    }
    CaptureStdout();
    try {
      failing->startWatching();
      // Reached if no exception came.
      ADD_FAILURE() << "no error for " << c.rootPath;
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, c.vault ? "ObsidianSourceWatcher" : "FolderSourceWatcher");
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(std::string(error.what()), c.description);
    }
    std::string out = GetCapturedStdout();
    // The same description goes to the log behind the name of the watcher's kind, so a failed
    // start can be found there as well.
    EXPECT_NE(out.find((c.vault ? "ObsidianSourceWatcher: " : "FolderSourceWatcher: ") + c.description),
              std::string::npos)
        << out;
  }
}

TEST_F(FileTreeWatcherTest, RestartAtOnceKeepsOldSnapshotAndReportsNothing) {
  writeFile(root / "a.md");
  startFolder();
  watcher->stopWatching();
  // Written while nothing watches. The new start takes it into its snapshot, so it is never
  // reported as added; picking up such files is not the watcher's part.
  writeFile(root / "b.md");
  watcher->startWatching();
  executor.runUntilIdle();
  clock.advance(2s);
  EXPECT_TRUE(delegate->batches.empty());
  EXPECT_TRUE(scanNow().empty()) << "b.md went into the snapshot of the new start";
}

TEST_F(FileTreeWatcherTest, AnUnlistableRootKeepsTheSnapshot) {
  writeFile(root / "a.md");
  int listErrno = 0;
  auto opts = options();
  // Refers to the variable, so the test can switch the refusal on and off while the watcher runs.
  // Every folder is refused, the root included.
  opts.listErrno = [&listErrno](const std::string&) { return listErrno; };
  startFolder(opts);

  listErrno = EACCES;
  // Without this rule an unreadable root would look like an empty one and a.md would be reported
  // deleted.
  EXPECT_TRUE(scanNow().empty());
  listErrno = 0;
  EXPECT_TRUE(scanNow().empty()) << "the snapshot survived the failed listing";
}

// A root that is not there, or is not the folder the watcher started on, reports no change: the
// delegate hears once that the folder is unavailable, and every item is kept. A root emptied in
// place is the deletion of each file; whether another folder, even one holding the source's files
// or an unlistable folder only, is the source's is not the watcher's to judge: it is reported.
TEST_F(FileTreeWatcherTest, ARootThatIsNotTheFolderAddedReportsItselfUnavailableAndNoChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    // Empty where the root is still the same folder; then no error may be reported and the
    // deletions are counted instead.
    std::optional<SourceRootPresence> unavailable;
    std::size_t deletions;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& folder) { fs::remove_all(folder); }, SourceRootPresence::missing, 0},
      {"renamed away", [](const fs::path& folder) { fs::rename(folder, folder.string() + ".off"); },
       SourceRootPresence::missing, 0},
      {"a file in its place",
       [](const fs::path& folder) {
         fs::remove_all(folder);
         std::ofstream(folder) << "not a folder";
       },
       SourceRootPresence::notAFolder, 0},
      {"an empty folder in its place",
       [](const fs::path& folder) {
         // Moving the old folder away and making a new one gives the path another identity, and it
         // is this that the watcher notices, not the missing files.
         fs::rename(folder, folder.string() + ".off");
         fs::create_directory(folder);
       },
       SourceRootPresence::otherFolder, 0},
      {"another volume's root in its place",
       [](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".off");
         fs::create_directories(folder / "lost+found");
         ::chmod((folder / "lost+found").c_str(), 0);
       },
       SourceRootPresence::otherFolder, 0},
      {"a copy in its place",
       [](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".off");
         // Names and texts are the same as before. Only the folder's own identity differs, and
         // that is enough to hold back every change.
         fs::copy(folder.string() + ".off", folder, fs::copy_options::recursive);
       },
       SourceRootPresence::otherFolder, 0},
      {"a link to another folder in its place",
       [](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".off");
         fs::create_directories(folder.string() + ".other");
         writeFile(folder.string() + ".other/a.md");
         fs::create_directory_symlink(folder.string() + ".other", folder);
       },
       SourceRootPresence::otherFolder, 0},
      {"emptied in place",
       [](const fs::path& folder) {
         // Removes the contents and keeps the folder, so its identity stays. Both a.md and
         // sub/b.md are then truly gone, which gives the 2 deletions.
         for (const fs::directory_entry& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
       },
       std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works in a folder named after it, so what one leaves behind, such as the .off
    // folders, does not disturb the next.
    const fs::path folder = root / c.name;
    fs::create_directories(folder / "sub");
    writeFile(folder / "a.md");
    writeFile(folder / "sub" / "b.md");
    delegate = std::make_shared<RecordingDelegate>();
    watcher = FolderSourceWatcher::make("folder:test", folder.string(), options());
    watcher->setDelegate(delegate);
    watcher->startWatching();
    executor.runUntilIdle();

    c.change(folder);
    const std::vector<SourceChange> changes = scanNow();
    // A second look at the same state must add neither a change nor a second error.
    const std::vector<SourceChange> next = scanNow();
    // The error travels to the delegate over a queue, so that queue has to run before the counts
    // are read.
    executor.runUntilIdle();
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(
        std::count_if(changes.begin(), changes.end(),
                      [](const SourceChange& change) { return change.type == SourceChangeType::deleted(); }),
        static_cast<std::ptrdiff_t>(c.deletions));
    if (!c.unavailable) {
      EXPECT_TRUE(delegate->errors.empty());
    } else {
      ASSERT_EQ(delegate->errors.size(), 1u) << "told once";
      EXPECT_TRUE(changes.empty());
      try {
        // Errors are stored as exception pointers; throwing one again is how its type and fields
        // are reached.
        std::rethrow_exception(delegate->errors[0]);
      } catch (const SourceFolderUnavailable& error) {
        EXPECT_EQ(error.presence, *c.unavailable);
        EXPECT_EQ(error.root, folder.string());
      } catch (...) {
        ADD_FAILURE() << "another error";
      }
    }
    watcher->stopWatching();
    executor.runUntilIdle();
  }
}

// The presence an unavailability report gives; nothing for another error or none.
std::optional<SourceRootPresence> reportedPresence(const RecordingDelegate& delegate) {
  // Demands exactly one error, so a test comparing this result also checks that the delegate was
  // not told twice.
  if (delegate.errors.size() != 1) return std::nullopt;
  try {
    std::rethrow_exception(delegate.errors[0]);
  } catch (const SourceFolderUnavailable& error) {
    return error.presence;
  } catch (...) {
  }
  return std::nullopt;
}

// `chmod 644` on a watched subfolder, as a user without root's rights does it: the files in it are
// listed but cannot be looked at, and are reported neither deleted nor, once the folder is 755
// again, new.
class FolderThatCannotBeEnteredWorld : public FileTreeWatcherTest {
 public:
  // A fixture has a pure virtual test body. Giving it an empty one lets the class be created as an
  // ordinary object, outside the test runner.
  void TestBody() override {}
  void run() {
    fs::create_directories(root / "sub" / "deep");
    for (const char* name : {"sub/a.md", "sub/b.md", "sub/deep/c.md", "open.md"}) writeFile(root / name);
    startFolder();
    // Both modes let the owner read the folder but not enter it: names can be listed, while
    // looking at a file fails. They differ in what other users may do.
    for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(::chmod((root / "sub").c_str(), mode), 0);
      EXPECT_TRUE(scanNow().empty()) << "nothing is taken for gone";
      // Full rights come back before the second scan, which must match every file to its old entry
      // and not take it for new.
      ASSERT_EQ(::chmod((root / "sub").c_str(), 0755), 0);
      EXPECT_TRUE(scanNow().empty()) << "nothing is taken for new";
    }
    // Shows that the entry kept through all this is still compared properly: an edit deep in the
    // tree is one modification.
    writeFile(root / "sub" / "deep" / "c.md", "edited");
    const std::vector<SourceChange> edited = scanNow();
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0].type, SourceChangeType::modified());
    EXPECT_TRUE(delegate->errors.empty());
  }
};

// Root may enter any folder whatever its mode, so the check has to run as an ordinary user, in a
// child process that can give up its rights. The world is built inside that child, so its files
// are made there as well.
TEST(FileTreeWatcherAsAUser, FilesOfAFolderThatCannotBeEnteredAreNeitherGoneNorNew) {
  const testing_support::ChildRun run = testing_support::runAsUnprivilegedUser([] {
    FolderThatCannotBeEnteredWorld world;
    world.run();
    return 0;
  });
  testing_support::expectChildPassed(run);
}

// `mv Vault Vault.real; ln -s Vault.real Vault`: the link is resolved once, and the folder it leads
// to, the one added, is watched and walked at the source's path.
TEST_F(FileTreeWatcherTest, ARootThatIsALinkToTheFolderAddedIsWatchedThroughIt) {
  const fs::path real = root / "Vault.real";
  const fs::path vault = root / "Vault";
  fs::create_directories(vault);
  writeFile(vault / "a.md");
  // Recorded while the folder still stands at the source's path; the move afterwards does not
  // change it.
  const std::optional<platform::Bookmark::Identity> added = platform::Bookmark::identityOf(vault);
  ASSERT_TRUE(added);
  fs::rename(vault, real);
  fs::create_directory_symlink(real, vault);

  watcher = ObsidianSourceWatcher::make("obsidian:test", vault.string(), options());
  watcher->setDelegate(delegate);
  // Must come before the start, which would otherwise have no earlier identity to hold the link's
  // target against.
  watcher->expectRoot(*added);
  watcher->startWatching();
  executor.runUntilIdle();
  EXPECT_TRUE(scanNow().empty());
  // Written through the real folder, yet reported below the link: paths are given as the source
  // knows them.
  writeFile(real / "b.md");
  ASSERT_TRUE(waitForBatch());
  ASSERT_EQ(delegate->allChanges().size(), 1u);
  EXPECT_EQ(delegate->allChanges()[0].type, SourceChangeType::added());
  EXPECT_EQ(delegate->allChanges()[0].path, (vault / "b.md").string());
  EXPECT_TRUE(delegate->errors.empty());
}

// The kernel ends every watch of a file system that is unmounted: the root is gone with it, and
// the delegate hears so once; nothing is deleted.
TEST_F(FileTreeWatcherTest, AnUnmountOfTheRootsFileSystemReportsTheFolderGone) {
  writeFile(root / "a.md");
  startFolder();
  // The folder itself is untouched on disk, so the report can come from the unmount event alone.
  watcher->injectStreamUnmountForTesting();
  waitForError();
  EXPECT_EQ(reportedPresence(*delegate), SourceRootPresence::missing);
  EXPECT_TRUE(delegate->allBatchesEmpty());
  EXPECT_TRUE(scanNow().empty()) << "its files are kept while it is not watched";
}

// The same with a real file system, where the test may mount one (root, in a mount namespace of
// its own): a tmpfs mounted at the source's path, unmounted under the watcher.
class UnmountedRootWorld : public FileTreeWatcherTest {
 public:
  void TestBody() override {}
  // Returns 125 where mounting is refused, which the caller hands to the check of the child
  // together with a reason. Other failures are recorded by the expectations.
  int run() {
    const fs::path point = root / "Drive";
    fs::create_directory(point);
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) return 125;
    writeFile(point / "a.md");
    watcher = FolderSourceWatcher::make("folder:test", point.string(), options());
    watcher->setDelegate(delegate);
    watcher->startWatching();
    executor.runUntilIdle();
    EXPECT_TRUE(scanNow().empty());
    // Called without flags, so it fails as busy if anything still holds the file system open. The
    // watcher must therefore keep no open handle in the folder while it watches.
    EXPECT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    waitForError();
    // The empty mount point stands at the path now: not the folder the watcher started on.
    EXPECT_EQ(reportedPresence(*delegate), SourceRootPresence::otherFolder);
    EXPECT_TRUE(delegate->allBatchesEmpty());
    return 0;
  }
};

TEST(FileTreeWatcherWithMounts, ARootWhoseFileSystemIsUnmountedIsReportedUnavailable) {
  const testing_support::ChildRun run = testing_support::runInChild({false, true}, [] {
    UnmountedRootWorld world;
    return world.run();
  });
  testing_support::expectChildPassed(run, 125, "a tmpfs cannot be mounted here");
}

TEST_F(FileTreeWatcherTest, OverflowMakesTheFolderWatcherRescanOnce) {
  startFolder();
  writeFile(root / "unseen.md");
  // Without the kernel's own event for the file, only the overflow can reveal it.
  std::this_thread::sleep_for(1ms);
  watcher->injectStreamOverflowForTesting();
  ASSERT_TRUE(waitForBatch());
  // Time for a second scan to report, which would show that the overflow was handled twice.
  clock.advance(2s);
  EXPECT_EQ(delegate->batches.size(), 1u);
}

TEST_F(FileTreeWatcherTest, WatchLimitLogsOneWarningWhileOtherFoldersReport) {
  fs::create_directories(root / "full" / "below");
  fs::create_directories(root / "fine");
  std::string full = (root / "full").string();
  auto opts = options();
  // ENOSPC is what the kernel answers when the user's watch limit is used up. Here a single folder
  // is refused and the others get their watches.
  opts.addWatchErrno = [full](const std::string& folder) { return folder == full ? ENOSPC : 0; };
  CaptureStdout();
  startFolder(opts);
  writeFile(root / "fine" / "seen.md");
  bool reported = waitForBatch();
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(reported);
  std::string warning = "while watching " + root.path().string() + ": " + full +
                        " and the folders below it are not watched; raise the limit to see their changes";
  // Found once, and not again after that place. The folder below "full" is covered by the same
  // line and not warned about separately.
  auto first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos);
  // Stops at the equals sign, because the limit differs from machine to machine.
  EXPECT_NE(out.find("File watch limit reached (fs.inotify.max_user_watches="), std::string::npos);
}

TEST_F(FileTreeWatcherTest, NoticesKickOncePerFolderWatcherAndFilterByNamespace) {
  startFolder();
  // Made but never started, and still it hears notices: this is why the next count rises by two.
  // It shares the kick counter through the options.
  auto other = FolderSourceWatcher::make("folder:other", root.path().string(), options());
  // Drops the kick that the initial snapshot gave.
  kicks = 0;
  center.post(quorvelSourceIndexingEnded, nlohmann::json{{"namespace", "folder:nobody"}});
  executor.runUntilIdle();
  EXPECT_EQ(kicks, 0);
  center.post(quorvelItemsMutated);
  executor.runUntilIdle();
  // A change of items concerns every folder watcher, so both kick once.
  EXPECT_EQ(kicks, 2);
  center.post(quorvelSourceIndexingEnded, nlohmann::json{{"namespace", "folder:test"}});
  executor.runUntilIdle();
  // The notice names one namespace, so one of the two watchers kicks and the count goes from 2 to
  // 3.
  EXPECT_EQ(kicks, 3);
}

TEST(BrowserClipsRuntimeTest, HostedTestProcessWithEmptyVariable) {
  ::unsetenv(BrowserClipsRuntime::kHostedTestVariable);
  // The environment belongs to the whole process. The variable is cleared before the first check
  // and again at the end, or tests run later in the same process would see it.
  EXPECT_FALSE(BrowserClipsRuntime::isHostedTestProcess());
  ::setenv(BrowserClipsRuntime::kHostedTestVariable, "", 1);
  EXPECT_TRUE(BrowserClipsRuntime::isHostedTestProcess());
  ::unsetenv(BrowserClipsRuntime::kHostedTestVariable);
}

// Tests the stream driver without a watcher around it, with a serial queue of its own on the
// manual executor. Callbacks run when the test runs that executor, so the counter needs no lock.
class FSEventStreamDriverTest : public ::testing::Test {
 protected:
  FSEventStreamDriverTest() : queue("driver.test", executor), clock(executor) {}
  TempDir root;
  platform::ManualExecutor executor;
  platform::SerialQueue queue;
  platform::ManualClock clock;
  int callbacks = 0;
};

TEST_F(FSEventStreamDriverTest, StopBeforeStartOnlyRaisesGenerationAndStoppedStreamsAreDropped) {
  FSEventStreamDriver driver({root.path().string()}, 500ms, queue, clock,
                             [this](std::vector<platform::FileEvent>) { ++callbacks; });
  // A stop with nothing running must do no harm; it still counts as a new generation.
  driver.stop();
  EXPECT_EQ(driver.generationForTesting(), 1u);
  driver.start();
  driver.injectOverflowForTesting();
  // The overflow comes through the stream's own thread, so the test polls in real time. The manual
  // clock stands still here, which shows that an overflow is passed on without waiting for the
  // latency of 500 ms.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (callbacks == 0 && std::chrono::steady_clock::now() < deadline) {
    executor.runUntilIdle();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(callbacks, 1);
  driver.start();  // replaces the stream
  driver.stop();
  // Made after the stop. Neither this event nor one left from the replaced stream may reach the
  // callback, even once the clock is well past the latency.
  writeFile(root / "late.md");
  executor.runUntilIdle();
  clock.advance(2s);
  EXPECT_EQ(callbacks, 1);
}

TEST_F(FSEventStreamDriverTest, StartFailuresAreTheDriversErrors) {
  FSEventStreamDriver driver({(root / "missing").string()}, 500ms, queue, clock,
                             [](std::vector<platform::FileEvent>) {});
  // The root does not exist, so there is nothing to put a watch on and the start throws.
  try {
    driver.start();
    FAIL();
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain, "FSEventStreamDriver");
    EXPECT_EQ(error.code, 1);
    EXPECT_STREQ(error.what(), "Failed to create FSEventStream");
  }
  // One failed start leaves the generation at 2, so work tied to the attempt no longer counts as
  // current.
  EXPECT_EQ(driver.generationForTesting(), 2u);
}

TEST_F(FileTreeWatcherTest, EventsBeforeTheInitialSnapshotArmExactlyOneScan) {
  // The stream starts before the initial snapshot is queued, so the kernel's first events can reach
  // the watcher before the snapshot exists. To make that order certain rather than a race, the
  // add-watch seam (it runs while the stream adds its watches) makes a folder the running stream
  // will report, and queues a job that holds the test thread, inside the start, until the reader
  // has handed those events to the watcher's queue: the snapshot job is queued behind them.
  fs::create_directories(root / "sub");
  // Shared between the test thread and the stream's reader thread, so the flags both touch are
  // atomic.
  struct Seam {
    std::string sub, early, probe;
    std::atomic<bool> earlyParsed{false};
    std::atomic<bool> probeParsed{false};
    std::atomic<bool> held{false};
    bool reachedReader = false;  // test thread only
  };
  // Shared ownership, because the hook and the posted job each hold it and may outlast a local
  // variable.
  auto seam = std::make_shared<Seam>();
  seam->sub = (root / "sub").string();
  seam->early = (root / "early").string();
  seam->probe = (root / "probe").string();

  // Waits in real time with a bound, so a reader that never answers leads to a failed check and
  // not to a test that hangs.
  auto waitFor = [](const std::atomic<bool>& flag) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return flag.load();
  };
  auto opts = options();
  // Called from two threads: by the test thread for folders found during the start, and by the
  // reader for folders that appear later. It always returns 0, so no watch is refused.
  opts.addWatchErrno = [this, seam, waitFor](const std::string& folder) {
    // The reader thread watches the folders that appear while it runs.
    if (folder == seam->early) seam->earlyParsed = true;
    if (folder == seam->probe) seam->probeParsed = true;
    // The test thread, during the start, once the root is watched.
    if (folder == seam->sub && !seam->held.exchange(true)) {
      // Made while the stream is already watching the root, so its appearance is an event from the
      // kernel and not part of the first walk.
      fs::create_directory(seam->early);
      writeFile(fs::path(seam->early) / "x.md");
      // Posted from inside the start, so the job runs before the snapshot is taken and holds the
      // thread that would take it.
      mainQueue.post([seam, waitFor] {
        // Gives up without setting reachedReader, and the assertion after the start then names the
        // cause.
        if (!waitFor(seam->earlyParsed)) return;
        // The reader has read the events for early: a later folder comes in a later read, so once
        // the reader watches it, the events for early were handed to the watcher's queue.
        fs::create_directory(seam->probe);
        seam->reachedReader = waitFor(seam->probeParsed);
      });
    }
    return 0;
  };

  // The lines on deferring and checking are looked for below, so the log has to be at its fullest
  // before the start.
  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  startFolder(opts);
  // Through the debounce, and on: what the kernel still sends (the probe folder) is not relevant
  // and arms nothing.
  for (int step = 0; step < 10; ++step) {
    clock.advance(400ms);
    executor.runUntilIdle();
  }
  std::string out = GetCapturedStdout();

  ASSERT_TRUE(seam->reachedReader) << "the stream never reported the folders made during its start";
  // Several events may come in early, but the deferral is logged once.
  EXPECT_EQ(countOccurrences(out, "FolderSourceWatcher: Deferring events until initial snapshot is ready"),
            1u)
      << out;
  // The one file is early/x.md, made during the start and before the snapshot.
  EXPECT_NE(out.find("FolderSourceWatcher: Initial snapshot complete with 1 files"), std::string::npos)
      << out;
  // The deferred events are not lost: they lead to one check after the snapshot, and the check
  // finds nothing new.
  EXPECT_EQ(countOccurrences(out, "FolderSourceWatcher: Checking for changes in folder:test"), 1u) << out;
  EXPECT_TRUE(delegate->batches.empty()) << "early/x.md was already in the snapshot";
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
