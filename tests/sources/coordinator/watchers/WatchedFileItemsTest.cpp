// Files that keep their items, end to end: the real folder and vault watchers scanning real files
// in a temporary folder, their batches taken in by the coordinator (manual mode, a real database
// file, the real normaliser and applier) and the first index run by the real indexers. An editor's
// save by rename keeps the item, a new file on a deleted file's identity is a new item, and a
// note's title follows one rule on every road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/identity/FilesystemIdentity.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/FileIdentity.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/watchers/FileTreeSourceWatcher.h"
#include "sources/watchers/MovedFileOwnership.h"
#include "sources/watchers/WatcherBatchTestSupport.h"
#include "sources/watchers/WatcherTestSupport.h"
#include "support/DriveManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using Source = testing_support::RegisteredSource;

using testing_support::writeText;

class WatchedFileItems : public testing_support::CoordinatorWatcherWorld {
 protected:
  WatchedFileItems() {
    batchExecutor = manual.executor();
    deletedObservation =
        center.addObserver(std::string(quorvelItemDeleted), [this](const platform::Notification& notice) {
          const Json* info = notice.payloadAs<Json>();
          deletedNotices.push_back(info != nullptr ? info->value("filepath", "?") : "?");
        });
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      o.sourceFileIdentity = [this](const std::string& path) { return identityOf(path); };
    });
  }
  ~WatchedFileItems() override {
    for (const auto& watcher : watchers) watcher->stopWatching();
    manual.runUntilIdle();
    watchers.clear();
  }

  Source addSource(const std::string& type, const std::string& folder) {
    fs::create_directories(files / folder);
    return testing_support::registerActiveSource(db, registry, type, (files / folder).string(), "S",
                                                 "Source");
  }

  // The identity a file is known by, to the watchers and the batches alike: the test's seam when it
  // names one, else the file's own.
  std::string identityOf(const std::string& path) const {
    if (identitySeam) {
      if (std::optional<std::string> identity = identitySeam(path)) return *identity;
    }
    return FilesystemIdentity::stableIdWithPathFallback(path);
  }

  // The watcher of the source, started on its folder: its first scan is its snapshot.
  FileTreeSourceWatcher& watch(const Source& source,
                               std::function<std::string(const std::string&)> fileIdentity = nullptr,
                               std::function<int(const std::string&)> listErrno = nullptr,
                               std::function<int(const std::string&)> statusErrno = nullptr) {
    SourceWatcherOptions options = watcherFactoryOptions().watcher;
    options.fileIdentity = fileIdentity ? std::move(fileIdentity)
                                        : std::function<std::string(const std::string&)>(
                                              [this](const std::string& path) { return identityOf(path); });
    options.listErrno = std::move(listErrno);
    options.statusErrno = std::move(statusErrno);
    const std::string& ns = source.identity.sourceNamespace;
    std::shared_ptr<FileTreeSourceWatcher> watcher;
    if (source.identity.type == "folder") {
      watcher = FolderSourceWatcher::make(ns, ns, std::move(options));
    } else {
      watcher = ObsidianSourceWatcher::make(ns, ns, std::move(options));
    }
    watcher->startWatching();
    manual.runUntilIdle();
    watchers.push_back(watcher);
    return *watcher;
  }
  std::vector<SourceChange> scan(FileTreeSourceWatcher& watcher) {
    return testing_support::scanNow(manual, main, watcher);
  }
  // The listing the watcher makes on its own once the pause after an unlisted folder or unseen file
  // has passed (or the check a late file event brings first): its one batch, taken in. The watcher's
  // queue is a strand the file event stream's thread posts to as well, so the listing may wait a
  // moment with nothing ready on the executor: the wait goes on until its batch comes.
  void processTheRelisting(FileTreeSourceWatcher& watcher, const Source& source) {
    testing_support::RecordingWatcherDelegate delegate;
    std::shared_ptr<testing_support::RecordingWatcherDelegate> recording(&delegate, [](auto*) {});
    watcher.setDelegate(recording);
    clock.advance(FileTreeSourceWatcher::kRelistDelay);
    EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return !delegate.batches.empty(); }));
    watcher.setDelegate({});
    ASSERT_EQ(delegate.batches.size(), 1u);
    process(delegate.batches[0], source);
  }

  // The batch as the coordinator takes a watcher's batch in; what it printed.
  Strings process(std::vector<SourceChange> changes, const Source& source) {
    captureOutput();
    StepOutcome<bool> outcome;
    startOnMain(
        [](SourcesCoordinator& c, std::vector<SourceChange> batch, std::string ns) -> asio::awaitable<bool> {
          co_await c.processFileChanges(std::move(batch), std::move(ns), std::nullopt);
          co_return true;
        }(*coordinator, std::move(changes), source.identity.sourceNamespace),
        outcome);
    runUntilFinished(outcome.finished, "the batch");
    (void)outcome.take();
    return output();
  }
  std::int64_t added(const fs::path& path, const Source& source) {
    process({SourceChange{SourceChangeType::added(), path.string(), {}, std::nullopt}}, source);
    return rowIdOf(path);
  }

  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  std::string rowOf(const fs::path& path, const std::string& columns) {
    return query("SELECT " + columns + " FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                 path.string() + "'");
  }
  std::int64_t rowIdOf(const fs::path& path) {
    const std::string id = rowOf(path, "id");
    return id.empty() ? 0 : std::stoll(id);
  }
  std::string column(std::int64_t rowId, const std::string& columns) {
    return query("SELECT " + columns + " FROM items WHERE id = " + std::to_string(rowId));
  }
  void starAndTag(std::int64_t rowId, const std::string& tag) {
    db.onWriteQueue([&] {
      // Starred, through the pipeline, and tagged by the user (the model's tags are made again with the
      // summary after every edit).
      db->executeSQLThrowing(
          "UPDATE items SET is_starred = 1, processing_state = 8 WHERE id = " + std::to_string(rowId),
          "test");
      (void)db->knowledge().setNoteTagsWithSource(rowId, {{tag, std::string("explicit"), std::nullopt}});
    });
  }
  std::string tagCount(std::int64_t rowId) {
    return query("SELECT count(*) FROM item_tags WHERE item_id = " + std::to_string(rowId));
  }
  bool called(const std::string& call) const {
    return std::find(pipeline.calls.begin(), pipeline.calls.end(), call) != pipeline.calls.end();
  }

  std::string itemCount(const Source& source) {
    return query("SELECT count(*) FROM items WHERE source_id = " + std::to_string(source.identity.sourceId));
  }
  std::optional<std::int64_t> rowOfUUID(const std::string& uuid) {
    const std::optional<Item> linked =
        db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(uuid); });
    return linked ? linked->id : std::nullopt;
  }

  std::function<std::optional<std::string>(const std::string& path)> identitySeam;
  std::vector<std::shared_ptr<FileTreeSourceWatcher>> watchers;
  Strings deletedNotices;
  platform::NotificationCenter::Observation deletedObservation;
};

// The orders in which editors save by putting a new file in the old one's place.
struct EditorSave {
  const char* name;
  std::function<void(const fs::path& file, const std::string& text)> save;
};
const std::vector<EditorSave>& editorSaves() {
  static const std::vector<EditorSave> saves = {
      {"write a temporary file beside it, then rename it over",
       [](const fs::path& file, const std::string& text) {
         writeText(file.string() + ".tmp", text);
         fs::rename(file.string() + ".tmp", file);
       }},
      {"rename the old one away, then rename the new one in",
       [](const fs::path& file, const std::string& text) {
         fs::rename(file, file.string() + "~");
         writeText(file.string() + ".new", text);
         fs::rename(file.string() + ".new", file);
       }},
      {"write the temporary file in a subfolder, then rename it over",
       [](const fs::path& file, const std::string& text) {
         writeText(file.parent_path() / "drafts" / file.filename(), text);
         fs::rename(file.parent_path() / "drafts" / file.filename(), file);
       }},
  };
  return saves;
}

TEST_F(WatchedFileItems, AnEditorsSaveKeepsTheItemWithItsStarTagsAndUUIDAndReadsItsNewText) {
  int round = 0;
  for (const std::string type : {"obsidian", "folder"}) {
    for (const EditorSave& save : editorSaves()) {
      SCOPED_TRACE(type + ": " + save.name);
      const Source source = addSource(type, "source-" + std::to_string(++round));
      const fs::path note = fs::path(source.identity.sourceNamespace) / "note.md";
      writeText(note, "the words before");
      const std::int64_t row = added(note, source);
      ASSERT_GT(row, 0);
      const std::string uuid = column(row, "stable_uuid");
      starAndTag(row, "harbour");
      FileTreeSourceWatcher& watcher = watch(source);
      pipeline.calls.clear();

      save.save(note, "the words after the save");
      const Strings lines = process(scan(watcher), source);

      EXPECT_EQ(
          count(lines, info("fileWatcher", "[WatcherNormalize] namespace=" + source.identity.sourceNamespace +
                                               " input=1 output=1 upsert=1 rename=0 delete=0")),
          1);
      EXPECT_TRUE(deletedNotices.empty());
      EXPECT_EQ(
          query("SELECT count(*) FROM items WHERE source_id = " + std::to_string(source.identity.sourceId)),
          "1");
      EXPECT_EQ(rowIdOf(note), row);
      EXPECT_EQ(column(row, "item_id"), FilesystemIdentity::stableId(note));
      EXPECT_EQ(column(row, "content || '|' || is_starred"), "the words after the save|1");
      EXPECT_EQ(tagCount(row), "1");
      // Links and citations carry the UUID the item had: it still leads to the item.
      const std::optional<Item> linked =
          db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(uuid); });
      ASSERT_TRUE(linked);
      EXPECT_EQ(linked->id, row);
      // Its summary and the rest are made again, as after an edit.
      EXPECT_EQ(column(row, "processing_state"), "0");
      EXPECT_TRUE(called("enqueue " + std::to_string(row) + " force front"));
    }
  }
}

TEST_F(WatchedFileItems, ASaveHalfDoneWhenTheWatcherLookedStillKeepsTheItem) {
  const Source source = addSource("obsidian", "vault");
  const fs::path note = fs::path(source.identity.sourceNamespace) / "note.md";
  writeText(note, "the words before");
  const std::int64_t row = added(note, source);
  starAndTag(row, "harbour");
  FileTreeSourceWatcher& watcher = watch(source);

  // The scan comes between the two renames: the note is gone when it looks...
  fs::rename(note, note.string() + "~");
  const std::vector<SourceChange> gone = scan(watcher);
  ASSERT_EQ(gone.size(), 1u);
  ASSERT_EQ(gone[0].type, SourceChangeType::deleted());
  // ...and back, a new file, by the time its batch is taken in.
  writeText(note.string() + ".new", "the words after the save");
  fs::rename(note.string() + ".new", note);
  process(gone, source);
  EXPECT_TRUE(deletedNotices.empty());
  EXPECT_EQ(rowIdOf(note), row);

  process(scan(watcher), source);
  EXPECT_EQ(rowIdOf(note), row);
  EXPECT_EQ(column(row, "item_id || '|' || content || '|' || is_starred"),
            FilesystemIdentity::stableId(note) + "|the words after the save|1");
  EXPECT_EQ(tagCount(row), "1");
}

TEST_F(WatchedFileItems, ANewFileOnADeletedFilesIdentityIsANewItemAndTheOldItemGoes) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  const fs::path harbour = folder / "doc-harbour.txt";
  const fs::path newFile = folder / "doc-newfile.txt";
  writeText(harbour, "harbour text");
  const std::int64_t harbourRow = added(harbour, source);
  starAndTag(harbourRow, "harbour");
  const std::string harbourIdentity = column(harbourRow, "item_id");
  // As a file system that reuses file numbers does: the new file gets the deleted one's number.
  FileTreeSourceWatcher& watcher = watch(source, [&](const std::string& path) {
    return path == newFile.string() ? harbourIdentity : FilesystemIdentity::stableIdWithPathFallback(path);
  });

  fs::remove(harbour);
  writeText(newFile, "a new file");
  const Strings lines = process(scan(watcher), source);

  EXPECT_EQ(deletedNotices, Strings{harbour.string()});
  EXPECT_EQ(column(harbourRow, "count(*)"), "0");
  EXPECT_EQ(tagCount(harbourRow), "0");
  const std::int64_t newRow = rowIdOf(newFile);
  ASSERT_GT(newRow, 0);
  EXPECT_NE(newRow, harbourRow);
  EXPECT_EQ(column(newRow, "title || '|' || content || '|' || is_starred"), "doc-newfile|a new file|0");
  EXPECT_EQ(tagCount(newRow), "0");
  EXPECT_EQ(query("SELECT count(*) FROM items"), "1");
  for (const std::string& line : lines) EXPECT_EQ(line.find("Preserved item"), std::string::npos) << line;
}

TEST_F(WatchedFileItems, ANotesTitleIsItsFrontMatterTitleOnEveryRoad) {
  const Source source = addSource("obsidian", "vault");
  const fs::path vault(source.identity.sourceNamespace);
  const fs::path titled = vault / "2024-06-01 notes.md";
  const fs::path plain = vault / "plain.md";
  writeText(titled, "---\ntitle: Harbour visit\n---\nFirst draft.");
  writeText(plain, "No front matter.");

  // The first index of the vault.
  StepOutcome<IndexSessionPreparationResult> indexed;
  startOnMain(coordinator->prepareIndexSession(source.identity.sourceNamespace), indexed);
  runUntilFinished(indexed.finished, "the first index");
  ASSERT_EQ(indexed.take().kind, IndexSessionPreparationResult::Kind::prepared);
  EXPECT_EQ(rowOf(titled, "title"), "Harbour visit");
  EXPECT_EQ(rowOf(plain, "title"), "plain");
  const std::int64_t titledRow = rowIdOf(titled);
  const std::int64_t plainRow = rowIdOf(plain);

  // An edit, a rename and a new note, as the watcher reports them.
  FileTreeSourceWatcher& watcher = watch(source);
  writeText(titled, "---\ntitle: Harbour visit\n---\nSecond draft.");
  process(scan(watcher), source);
  EXPECT_EQ(column(titledRow, "title || '|' || content"),
            "Harbour visit|---\ntitle: Harbour visit\n---\nSecond draft.");
  fs::rename(titled, vault / "harbour.md");
  fs::rename(plain, vault / "renamed.md");
  writeText(vault / "new.md", "---\ntitle: 'A new note'\n---\n");
  process(scan(watcher), source);
  EXPECT_EQ(column(titledRow, "title"), "Harbour visit");
  EXPECT_EQ(column(plainRow, "title"), "renamed");
  EXPECT_EQ(rowOf(vault / "new.md", "title"), "A new note");
}

TEST_F(WatchedFileItems, ANoteMovedOverAnotherKeepsItsOwnItemAndTheReplacedOneGoes) {
  for (const std::string type : {"obsidian", "folder"}) {
    SCOPED_TRACE(type);
    const Source source = addSource(type, type + "-moved-over");
    const fs::path folder(source.identity.sourceNamespace);
    const fs::path a = folder / "a.md";
    const fs::path b = folder / "b.md";
    writeText(a, "the text of a");
    writeText(b, "the text of b");
    const std::int64_t rowA = added(a, source);
    const std::int64_t rowB = added(b, source);
    starAndTag(rowB, "harbour");
    const std::string uuidA = column(rowA, "stable_uuid");
    const std::string uuidB = column(rowB, "stable_uuid");
    FileTreeSourceWatcher& watcher = watch(source);
    pipeline.calls.clear();
    // A file manager's Replace, and the same by hand within one scan.
    fs::rename(b, a);
    process(scan(watcher), source);

    EXPECT_EQ(itemCount(source), "1");
    EXPECT_EQ(rowIdOf(a), rowB);
    EXPECT_EQ(column(rowB, "content || '|' || is_starred || '|' || stable_uuid"), "the text of b|1|" + uuidB);
    EXPECT_EQ(tagCount(rowB), "1");
    EXPECT_EQ(rowOfUUID(uuidB), rowB);
    EXPECT_EQ(rowOfUUID(uuidA), std::nullopt) << "a's item went, as for a deletion";
    EXPECT_EQ(deletedNotices, Strings{a.string()});
    EXPECT_FALSE(called("enqueue " + std::to_string(rowB) + " force front")) << "its text is unchanged";
    deletedNotices.clear();
  }
}

TEST_F(WatchedFileItems, ATemporaryFileAScanSawThatIsRenamedOverItsNoteLeavesTheNoteItsItem) {
  const Source source = addSource("obsidian", "vault");
  const fs::path note = fs::path(source.identity.sourceNamespace) / "note.md";
  const fs::path draft = fs::path(source.identity.sourceNamespace) / "drafts" / "note.md";
  writeText(note, "the words before");
  const std::int64_t row = added(note, source);
  starAndTag(row, "harbour");
  const std::string uuid = column(row, "stable_uuid");
  FileTreeSourceWatcher& watcher = watch(source);
  writeText(draft, "the words after the save");
  process(scan(watcher), source);
  ASSERT_GT(rowIdOf(draft), 0) << "the scan saw the draft";

  clock.advance(MovedFileOwnership::kSettledAge / 2);
  fs::rename(draft, note);
  process(scan(watcher), source);
  EXPECT_EQ(itemCount(source), "1");
  EXPECT_EQ(rowIdOf(note), row);
  EXPECT_EQ(column(row, "content || '|' || is_starred"), "the words after the save|1");
  EXPECT_EQ(tagCount(row), "1");
  EXPECT_EQ(rowOfUUID(uuid), row);
  EXPECT_EQ(deletedNotices, Strings{draft.string()});
}

TEST_F(WatchedFileItems, ANoteMovedOverAnotherAndEditedKeepsItsItemWithTheNewText) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  writeText(folder / "a.txt", "a");
  writeText(folder / "b.txt", "b");
  (void)added(folder / "a.txt", source);
  const std::int64_t rowB = added(folder / "b.txt", source);
  starAndTag(rowB, "harbour");
  FileTreeSourceWatcher& watcher = watch(source);
  fs::rename(folder / "b.txt", folder / "a.txt");
  std::ofstream(folder / "a.txt", std::ios::app) << " and more";
  process(scan(watcher), source);

  EXPECT_EQ(itemCount(source), "1");
  EXPECT_EQ(rowIdOf(folder / "a.txt"), rowB);
  EXPECT_EQ(column(rowB, "content || '|' || is_starred"), "b and more|1");
  EXPECT_TRUE(called("enqueue " + std::to_string(rowB) + " force front"));
}

TEST_F(WatchedFileItems, ARenamedFileEditedBeforeTheScanIsReadAgainInItsOwnItem) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  writeText(folder / "f027.txt", "before");
  const std::int64_t row = added(folder / "f027.txt", source);
  starAndTag(row, "harbour");
  FileTreeSourceWatcher& watcher = watch(source);
  fs::rename(folder / "f027.txt", folder / "f027-moved.txt");
  std::ofstream(folder / "f027-moved.txt", std::ios::app) << " x";
  process(scan(watcher), source);

  EXPECT_EQ(rowIdOf(folder / "f027-moved.txt"), row);
  EXPECT_EQ(column(row, "title || '|' || content || '|' || is_starred"), "f027-moved|before x|1");
  EXPECT_EQ(tagCount(row), "1");
  EXPECT_TRUE(deletedNotices.empty());
}

// Files deleted and written again in another order: on ext4 each path gets another one's freed
// number. Done for real (a file system that keeps numbers to itself changes none) and through the
// identity seam, as ext4 would number them.
TEST_F(WatchedFileItems, FilesRecreatedInReverseOrderKeepTheirItemsWithStarsAndTags) {
  for (const bool reusedNumbers : {false, true}) {
    SCOPED_TRACE(reusedNumbers ? "numbers handed back in reverse" : "new numbers");
    const Source source = addSource("folder", reusedNumbers ? "restored-reused" : "restored");
    const fs::path folder(source.identity.sourceNamespace);
    constexpr int kFiles = 20;
    std::vector<fs::path> paths;
    std::vector<std::int64_t> rows;
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back(folder / ("f0" + std::to_string(40 + i) + ".txt"));
      writeText(paths.back(), "text " + std::to_string(i));
    }
    std::vector<std::string> numbers;
    for (const fs::path& path : paths) {
      rows.push_back(added(path, source));
      starAndTag(rows.back(), "kept");
      numbers.push_back(column(rows.back(), "item_id"));
    }
    FileTreeSourceWatcher& watcher = watch(source);

    // Deleted, and restored from a backup in reverse order.
    for (const fs::path& path : paths) fs::remove(path);
    for (int i = kFiles - 1; i >= 0; --i) writeText(paths[i], "text " + std::to_string(i));
    if (reusedNumbers) {
      // The first file written again got the number freed last, and so on.
      identitySeam = [&, kFiles](const std::string& path) -> std::optional<std::string> {
        for (int i = 0; i < kFiles; ++i) {
          if (paths[i].string() == path) return numbers[kFiles - 1 - i];
        }
        return std::nullopt;
      };
    }
    process(scan(watcher), source);
    identitySeam = nullptr;

    int kept = 0;
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(paths[i].string());
      if (rowIdOf(paths[i]) == rows[i] && column(rows[i], "is_starred") == "1" && tagCount(rows[i]) == "1")
        ++kept;
      EXPECT_EQ(column(rows[i], "content"), "text " + std::to_string(i));
    }
    EXPECT_EQ(kept, kFiles);
    EXPECT_EQ(itemCount(source), std::to_string(kFiles));
    EXPECT_TRUE(deletedNotices.empty());
  }
}

TEST_F(WatchedFileItems, ANewFileOnTheNumberOfARecreatedFileLeavesThatPathItsItem) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  const fs::path recreated = folder / "z-recreated.txt";
  const fs::path newFile = folder / "a-new.txt";
  writeText(recreated, "kept");
  const std::int64_t row = added(recreated, source);
  starAndTag(row, "kept");
  const std::string freedNumber = column(row, "item_id");
  FileTreeSourceWatcher& watcher = watch(source);

  // Written again under a new number, and a new file (listed first) handed the freed one.
  fs::remove(recreated);
  writeText(newFile, "new");
  writeText(recreated, "kept, again");
  identitySeam = [&](const std::string& path) -> std::optional<std::string> {
    if (path == newFile.string()) return freedNumber;
    return std::nullopt;
  };
  process(scan(watcher), source);
  identitySeam = nullptr;

  EXPECT_EQ(rowIdOf(recreated), row);
  EXPECT_EQ(column(row, "content || '|' || is_starred"), "kept, again|1");
  EXPECT_EQ(tagCount(row), "1");
  const std::int64_t newRow = rowIdOf(newFile);
  ASSERT_GT(newRow, 0);
  EXPECT_NE(newRow, row);
  EXPECT_EQ(column(newRow, "content || '|' || is_starred"), "new|0");
  EXPECT_TRUE(deletedNotices.empty());
}

TEST_F(WatchedFileItems, AFolderThatCannotBeListedKeepsItsItemsAndIsListedAgainLater) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  const fs::path locked = folder / "locked";
  writeText(locked / "inside.txt", "inside");
  writeText(folder / "z-after.txt", "after");
  const std::int64_t inside = added(locked / "inside.txt", source);
  const std::int64_t after = added(folder / "z-after.txt", source);
  starAndTag(inside, "kept");
  bool refused = false;
  FileTreeSourceWatcher& watcher = watch(source, nullptr, [&](const std::string& path) {
    return refused && path == locked.string() ? EACCES : 0;
  });

  refused = true;
  writeText(folder / "z-after.txt", "after, edited");
  process(scan(watcher), source);
  EXPECT_TRUE(deletedNotices.empty());
  EXPECT_EQ(column(inside, "content || '|' || is_starred"), "inside|1");
  EXPECT_EQ(column(after, "content"), "after, edited") << "a file listed after it is still seen";

  // Listed again once its rights are back, on the watcher's own.
  writeText(locked / "inside.txt", "inside, edited");
  refused = false;
  processTheRelisting(watcher, source);
  EXPECT_EQ(rowIdOf(locked / "inside.txt"), inside);
  EXPECT_EQ(column(inside, "content || '|' || is_starred"), "inside, edited|1");
}

TEST_F(WatchedFileItems, AFileWhoseNameIsNotUtf8IsSkippedAndTakesNoOtherFileDown) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  FileTreeSourceWatcher& watcher = watch(source);
  writeText(folder / "bad\xff.txt", "bad");
  for (int i = 0; i < 9; ++i) writeText(folder / ("good" + std::to_string(i) + ".txt"), "good");
  captureOutput();
  const std::vector<SourceChange> changes = scan(watcher);
  const Strings lines = output();
  EXPECT_EQ(changes.size(), 9u);
  process(changes, source);
  EXPECT_EQ(itemCount(source), "9");
  EXPECT_EQ(count(lines, warning("fileWatcher", "FolderSourceWatcher: Skipping " + folder.string() +
                                                    "/bad\\xFF.txt: its name is not valid UTF-8")),
            1);
  captureOutput();
  EXPECT_TRUE(scan(watcher).empty());
  for (const std::string& line : output()) EXPECT_EQ(line.find("not valid UTF-8"), std::string::npos) << line;
}

TEST_F(WatchedFileItems, AFolderMovedWithinTheSourceKeepsItsItemsAndOneMovedOutTakesThemAlong) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  std::vector<std::int64_t> rows;
  for (int i = 0; i < 5; ++i) {
    writeText(folder / "before" / ("n" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
    rows.push_back(added(folder / "before" / ("n" + std::to_string(i) + ".txt"), source));
  }
  FileTreeSourceWatcher& watcher = watch(source);
  fs::rename(folder / "before", folder / "after");
  process(scan(watcher), source);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(rowIdOf(folder / "after" / ("n" + std::to_string(i) + ".txt")), rows[i]);
  EXPECT_TRUE(deletedNotices.empty());

  fs::rename(folder / "after", files / "outside");
  process(scan(watcher), source);
  EXPECT_EQ(itemCount(source), "0");
  EXPECT_EQ(deletedNotices.size(), 5u);
}

TEST_F(WatchedFileItems, AFileReplacedByAFolderOfItsNameGoes) {
  const Source source = addSource("folder", "docs");
  const fs::path file = fs::path(source.identity.sourceNamespace) / "f044.txt";
  writeText(file, "text");
  const std::int64_t row = added(file, source);
  FileTreeSourceWatcher& watcher = watch(source);
  fs::remove(file);
  fs::create_directory(file);
  process(scan(watcher), source);
  EXPECT_EQ(column(row, "count(*)"), "0");
  EXPECT_EQ(deletedNotices, Strings{file.string()});
}

TEST_F(WatchedFileItems, LinksAddNoItemsOfFilesOutsideOrInsideTheSource) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  writeText(files / "secret.txt", "outside the source");
  writeText(folder / "inside.txt", "inside");
  const std::int64_t inside = added(folder / "inside.txt", source);
  FileTreeSourceWatcher& watcher = watch(source);
  fs::create_symlink(files / "secret.txt", folder / "to-outside.txt");
  fs::create_symlink(folder / "inside.txt", folder / "to-inside.txt");
  EXPECT_TRUE(scan(watcher).empty());
  // A link named in a batch by another road is not followed either.
  process({SourceChange{SourceChangeType::added(), (folder / "to-outside.txt").string(), {}, std::nullopt}},
          source);
  EXPECT_EQ(itemCount(source), "1");
  EXPECT_EQ(rowIdOf(folder / "inside.txt"), inside);
}

// A folder that can be listed but not entered: the names of its files are there, their status is
// not (EACCES for each). They are unseen, not gone: their items stay while edits elsewhere are
// stored, and once they can be read again they are looked at on the watcher's own.
TEST_F(WatchedFileItems, FilesWhoseStatusCannotBeReadKeepTheirItemsAndAreLookedAtAgain) {
  for (const int refusal : {EACCES, EIO, ELOOP}) {
    SCOPED_TRACE(std::strerror(refusal));
    const Source source = addSource("obsidian", "vault-" + std::to_string(refusal));
    const fs::path vault(source.identity.sourceNamespace);
    const fs::path locked = vault / "locked";
    std::vector<std::int64_t> inside;
    for (int i = 0; i < 3; ++i) {
      writeText(locked / ("n" + std::to_string(i) + ".md"), "inside " + std::to_string(i));
      inside.push_back(added(locked / ("n" + std::to_string(i) + ".md"), source));
      starAndTag(inside.back(), "kept");
    }
    writeText(vault / "outside.md", "outside");
    const std::int64_t outside = added(vault / "outside.md", source);
    bool refused = false;
    FileTreeSourceWatcher& watcher = watch(source, nullptr, nullptr, [&](const std::string& path) {
      return refused && fs::path(path).parent_path() == locked ? refusal : 0;
    });

    refused = true;
    writeText(vault / "outside.md", "outside, edited");
    process(scan(watcher), source);
    EXPECT_TRUE(deletedNotices.empty());
    for (const std::int64_t row : inside) EXPECT_EQ(column(row, "is_starred || '|' || count(*)"), "1|1");
    EXPECT_EQ(column(outside, "content"), "outside, edited");

    writeText(locked / "n1.md", "inside, edited");
    refused = false;
    processTheRelisting(watcher, source);
    EXPECT_EQ(column(inside[1], "content || '|' || is_starred"), "inside, edited|1");
    EXPECT_EQ(tagCount(inside[1]), "1");
    EXPECT_EQ(itemCount(source), "4");
    deletedNotices.clear();
  }
}

// The row of a file that is gone can still hold the file number a file of this batch has now (its
// deletion reached another batch, or a batch that failed before this one ran): the batch is applied
// whole all the same, the row of the gone file goes, and nothing is left for another time.
TEST_F(WatchedFileItems, ARebindOntoANumberTheRowOfAGoneFileStillHoldsAppliesTheWholeBatch) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  const fs::path note = folder / "note.txt";
  const fs::path gone = folder / "gone.txt";
  const fs::path edited = folder / "edited.txt";
  const fs::path removed = folder / "removed.txt";
  for (const fs::path& path : {note, gone, edited, removed}) writeText(path, "text of " + path.string());
  const std::int64_t noteRow = added(note, source);
  const std::int64_t goneRow = added(gone, source);
  const std::int64_t editedRow = added(edited, source);
  const std::int64_t removedRow = added(removed, source);
  starAndTag(noteRow, "kept");
  const std::string freed = column(goneRow, "item_id");
  fs::remove(gone);
  FileTreeSourceWatcher& watcher = watch(source);

  // note.txt saved by an editor whose new file got the number gone.txt had.
  fs::remove(note);
  writeText(note, "the note, saved");
  identitySeam = [&](const std::string& path) -> std::optional<std::string> {
    if (path == note.string()) return freed;
    return std::nullopt;
  };
  writeText(edited, "edited");
  fs::remove(removed);
  const Strings lines = process(scan(watcher), source);
  identitySeam = nullptr;

  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("persistence failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("already owned"), std::string::npos) << line;
  }
  EXPECT_EQ(rowIdOf(note), noteRow);
  EXPECT_EQ(column(noteRow, "item_id || '|' || content || '|' || is_starred"), freed + "|the note, saved|1");
  EXPECT_EQ(tagCount(noteRow), "1");
  EXPECT_EQ(column(goneRow, "count(*)"), "0");
  EXPECT_EQ(column(editedRow, "content"), "edited");
  EXPECT_EQ(column(removedRow, "count(*)"), "0");
  EXPECT_EQ(itemCount(source), "2");
  EXPECT_TRUE(coordinator->unreadableFiles().waiting().empty());
}

// File numbers handed from one file to another must not hand UUIDs along: links, citations and the
// web API hold them. Two files recreated in swapped order trade numbers; a note saved by its editor
// gets a new number and its old one goes to a new note.
TEST_F(WatchedFileItems, EveryUUIDGivenOutKeepsLeadingToItsItemWhenFileNumbersChangeHands) {
  const Source source = addSource("obsidian", "vault");
  const fs::path vault(source.identity.sourceNamespace);
  const fs::path a = vault / "a.md";
  const fs::path b = vault / "b.md";
  writeText(a, "a");
  writeText(b, "b");
  const std::int64_t rowA = added(a, source);
  const std::int64_t rowB = added(b, source);
  const std::string uuidA = column(rowA, "stable_uuid");
  const std::string uuidB = column(rowB, "stable_uuid");
  const std::string numberA = column(rowA, "item_id");
  const std::string numberB = column(rowB, "item_id");
  FileTreeSourceWatcher& watcher = watch(source);

  fs::remove(a);
  fs::remove(b);
  writeText(b, "b again");
  writeText(a, "a again");
  identitySeam = [&](const std::string& path) -> std::optional<std::string> {
    if (path == a.string()) return numberB;
    if (path == b.string()) return numberA;
    return std::nullopt;
  };
  process(scan(watcher), source);
  EXPECT_EQ(column(rowA, "item_id || '|' || content"), numberB + "|a again");
  EXPECT_EQ(column(rowB, "item_id || '|' || content"), numberA + "|b again");
  EXPECT_EQ(rowOfUUID(uuidA), rowA);
  EXPECT_EQ(rowOfUUID(uuidB), rowB);

  // b.md saved by its editor: a new number; the one it had goes to a new note.
  const fs::path c = vault / "c.md";
  writeText(b.string() + ".new", "b saved");
  fs::rename(b.string() + ".new", b);
  writeText(c, "c");
  identitySeam = [&](const std::string& path) -> std::optional<std::string> {
    if (path == a.string()) return numberB;
    if (path == c.string()) return numberA;
    return std::nullopt;
  };
  process(scan(watcher), source);
  identitySeam = nullptr;
  const std::int64_t rowC = rowIdOf(c);
  ASSERT_GT(rowC, 0);
  EXPECT_EQ(rowIdOf(b), rowB);
  EXPECT_EQ(rowOfUUID(uuidA), rowA);
  EXPECT_EQ(rowOfUUID(uuidB), rowB);
  const std::string uuidC = column(rowC, "stable_uuid");
  EXPECT_NE(uuidC, uuidA);
  EXPECT_NE(uuidC, uuidB);
  EXPECT_EQ(rowOfUUID(uuidC), rowC);
  EXPECT_EQ(rowOfUUID(column(rowB, "stable_uuid")), rowB);
}

// A file moved away and a new file made at its old path, seen in one scan: the moved file keeps its
// item at its new path, the new file is an item of its own, in either order of the two names, with or
// without a file at the new path before, and with or without an edit of the moved file.
TEST_F(WatchedFileItems, ARenameBesideANewFileAtTheOldNameKeepsBothItems) {
  struct Case {
    const char* from;
    const char* to;
    bool overExisting;
    bool edited;
  };
  int round = 0;
  for (const Case& c : {Case{"a.md", "b.md", false, false}, Case{"b.md", "a.md", false, false},
                        Case{"a.md", "b.md", true, false}, Case{"b.md", "a.md", true, false},
                        Case{"a.md", "b.md", false, true}, Case{"b.md", "a.md", true, true}}) {
    SCOPED_TRACE(std::string(c.from) + " → " + c.to + (c.overExisting ? " over a file" : "") +
                 (c.edited ? ", edited" : ""));
    const Source source = addSource("obsidian", "vault-" + std::to_string(++round));
    const fs::path vault(source.identity.sourceNamespace);
    const fs::path from = vault / c.from;
    const fs::path to = vault / c.to;
    writeText(from, "the moved note");
    const std::int64_t moved = added(from, source);
    starAndTag(moved, "kept");
    const std::string uuid = column(moved, "stable_uuid");
    std::int64_t replaced = 0;
    if (c.overExisting) {
      writeText(to, "the replaced note");
      replaced = added(to, source);
    }
    FileTreeSourceWatcher& watcher = watch(source);
    // Known for longer than an editor's temporary file: it keeps its own item where it goes.
    clock.advance(MovedFileOwnership::kSettledAge);

    fs::rename(from, to);
    if (c.edited) std::ofstream(to, std::ios::app) << ", edited";
    writeText(from, "a new note");
    process(scan(watcher), source);

    EXPECT_EQ(rowIdOf(to), moved);
    EXPECT_EQ(column(moved, "content || '|' || is_starred"),
              std::string(c.edited ? "the moved note, edited" : "the moved note") + "|1");
    EXPECT_EQ(tagCount(moved), "1");
    EXPECT_EQ(rowOfUUID(uuid), moved);
    const std::int64_t newRow = rowIdOf(from);
    ASSERT_GT(newRow, 0);
    EXPECT_NE(newRow, moved);
    EXPECT_EQ(column(newRow, "content || '|' || is_starred"), "a new note|0");
    if (c.overExisting) {
      EXPECT_EQ(column(replaced, "count(*)"), "0");
    }
    EXPECT_EQ(itemCount(source), "2");
    EXPECT_EQ(query("SELECT count(*) FROM items WHERE source_id = " +
                    std::to_string(source.identity.sourceId) + " AND content LIKE '%moved note%'"),
              "1");
    deletedNotices.clear();
  }
}

// A file system that records no birth times, as the file layer's statx call tells it (ext4 made
// with 128-byte inodes, many network and FUSE file systems).
platform::StatxCallForTesting::Call withoutBirthTimes() {
  return [](int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
    const int result = ::statx(directory, path, flags, mask, status);
    status->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
    return result;
  };
}

// A note deleted while nothing watched (another Set current) keeps its row until a reconcile takes
// it away. A new file that the file system hands that note's number (the identity seam, as ext4 does)
// is no file of that row unless more than the number says so: its birth time, or where there are
// none, its text. Otherwise it is a new item, with a UUID of its own, and the row goes with its file;
// the UUID that named the note never names the new file.
TEST_F(WatchedFileItems, ANewFileOnTheNumberOfAFileDeletedWhileNothingWatchedIsANewItem) {
  const struct {
    const char* name;
    bool birthTimes;
    const char* newText;
    bool followsTheRow;
  } cases[] = {
      {"with birth times", true, "a new file", false},
      {"with birth times and the note's text", true, "the note", false},
      {"without birth times", false, "a new file", false},
      // The note moved while nothing watched: its own file, by its text.
      {"without birth times and the note's text", false, "the note", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::StatxCallForTesting> statusCall;
    if (!c.birthTimes) statusCall.emplace(withoutBirthTimes());
    const Source source = addSource("folder", "docs-" + std::to_string(++round));
    const fs::path folder(source.identity.sourceNamespace);
    const fs::path note = folder / "nb-note-007.txt";
    const fs::path other = folder / "zz-other-9.txt";
    writeText(note, "the note");
    const std::int64_t row = added(note, source);
    starAndTag(row, "harbour");
    const std::string uuid = column(row, "stable_uuid");
    const std::string freedNumber = column(row, "item_id");
    fs::remove(note);
    identitySeam = [&](const std::string& path) -> std::optional<std::string> {
      if (path == other.string()) return freedNumber;
      return std::nullopt;
    };
    FileTreeSourceWatcher& watcher = watch(source);

    writeText(other, c.newText);
    process(scan(watcher), source);
    identitySeam = nullptr;

    const std::int64_t otherRow = rowIdOf(other);
    ASSERT_GT(otherRow, 0);
    EXPECT_EQ(itemCount(source), "1");
    if (c.followsTheRow) {
      EXPECT_EQ(otherRow, row);
      EXPECT_EQ(column(row, "content || '|' || is_starred"), std::string(c.newText) + "|1");
      EXPECT_EQ(rowOfUUID(uuid), row);
      EXPECT_TRUE(deletedNotices.empty());
    } else {
      EXPECT_NE(otherRow, row);
      EXPECT_EQ(column(otherRow, "content || '|' || is_starred || '|' || item_id"),
                std::string(c.newText) + "|0|" + freedNumber);
      EXPECT_EQ(tagCount(otherRow), "0");
      EXPECT_NE(column(otherRow, "stable_uuid"), uuid);
      EXPECT_EQ(rowOfUUID(uuid), std::nullopt);
      EXPECT_EQ(deletedNotices, Strings{note.string()});
    }
    deletedNotices.clear();
  }
}

// The row of a note whose path now holds another file (replaced while nothing watched), its old
// number handed to a new file elsewhere: the row follows the file at its path and takes its text,
// and the new file is a new item.
TEST_F(WatchedFileItems, ARowWhosePathHoldsAnotherFileFollowsItWhenANewFileTakesItsNumber) {
  const Source source = addSource("folder", "docs");
  const fs::path folder(source.identity.sourceNamespace);
  const fs::path note = folder / "note.txt";
  const fs::path other = folder / "other.txt";
  writeText(note, "the note");
  const std::int64_t row = added(note, source);
  starAndTag(row, "harbour");
  const std::string uuid = column(row, "stable_uuid");
  const std::string freedNumber = column(row, "item_id");
  // Saved by writing a new file: a new number under its path.
  writeText(folder / "note.txt.tmp", "the note, saved");
  fs::rename(folder / "note.txt.tmp", note);
  writeText(other, "a new file");
  identitySeam = [&](const std::string& path) -> std::optional<std::string> {
    if (path == other.string()) return freedNumber;
    return std::nullopt;
  };
  FileTreeSourceWatcher& watcher = watch(source);

  std::ofstream(other, std::ios::app) << ", edited";
  process(scan(watcher), source);
  identitySeam = nullptr;

  EXPECT_EQ(rowIdOf(note), row);
  EXPECT_EQ(column(row, "content || '|' || is_starred || '|' || item_id"),
            "the note, saved|1|" + FilesystemIdentity::stableId(note));
  EXPECT_EQ(tagCount(row), "1");
  EXPECT_EQ(rowOfUUID(uuid), row);
  const std::int64_t otherRow = rowIdOf(other);
  ASSERT_GT(otherRow, 0);
  EXPECT_NE(otherRow, row);
  EXPECT_EQ(column(otherRow, "content || '|' || is_starred"), "a new file, edited|0");
  EXPECT_TRUE(deletedNotices.empty());
  EXPECT_EQ(itemCount(source), "2");
}

// An overlay copies a file of its lower layer up when it is renamed: the same device and number,
// a birth time of its own (here through the file layer's statx call). The watcher was told of the
// rename by the stream, so the note keeps its item, which records the new birth time.
TEST_F(WatchedFileItems, ANoteRenamedOnAnOverlayKeepsItsItemThoughItsBirthTimeChanged) {
  const Source source = addSource("obsidian", "vault");
  const fs::path vault(source.identity.sourceNamespace);
  const fs::path note = vault / "note.md";
  const fs::path renamed = vault / "sub" / "renamed.md";
  fs::create_directories(renamed.parent_path());
  writeText(note, "the note");
  const std::int64_t row = added(note, source);
  starAndTag(row, "harbour");
  const std::string uuid = column(row, "stable_uuid");
  FileTreeSourceWatcher& watcher = watch(source);
  testing_support::RecordingWatcherDelegate delegate;
  std::shared_ptr<testing_support::RecordingWatcherDelegate> recording(&delegate, [](auto*) {});
  watcher.setDelegate(recording);

  const platform::StatxCallForTesting copiedUp(
      [&](int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
        const int result = ::statx(directory, path, flags, mask, status);
        if (path == renamed.string()) status->stx_btime.tv_sec += 3600;
        return result;
      });
  fs::rename(note, renamed);
  // The stream's events come on its own thread; the watcher's listing follows its pause.
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] {
    clock.advance(FileTreeSourceWatcher::kDebounce);
    return !delegate.batches.empty();
  }));
  watcher.setDelegate({});
  ASSERT_EQ(delegate.batches.size(), 1u);
  process(delegate.batches[0], source);

  EXPECT_EQ(rowIdOf(renamed), row);
  EXPECT_EQ(column(row, "content || '|' || is_starred"), "the note|1");
  EXPECT_EQ(tagCount(row), "1");
  EXPECT_EQ(rowOfUUID(uuid), row);
  EXPECT_TRUE(deletedNotices.empty());
  EXPECT_EQ(itemCount(source), "1");
  const std::optional<platform::FileStatus> status = platform::fileStatus(renamed);
  ASSERT_TRUE(status && status->bornAt);
  EXPECT_NEAR(std::stod(column(row, "file_born_at")),
              std::chrono::duration<double>(status->bornAt->time_since_epoch()).count(), 1e-3);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
