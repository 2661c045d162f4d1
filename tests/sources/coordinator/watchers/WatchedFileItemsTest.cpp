// Files that keep their items, end to end: the real folder and vault watchers scanning real files
// in a temporary folder, their batches taken in by the coordinator (manual mode, a real database
// file, the real normaliser and applier) and the first index run by the real indexers. An editor's
// save by rename keeps the item, a new file on a deleted file's identity is a new item, and a
// note's title follows one rule on every road.
#include <gtest/gtest.h>

#include <algorithm>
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

#include "core/identity/FilesystemIdentity.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/watchers/FileTreeSourceWatcher.h"
#include "sources/watchers/WatcherBatchTestSupport.h"
#include "sources/watchers/WatcherTestSupport.h"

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
    makeCoordinator();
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

  // The watcher of the source, started on its folder: its first scan is its snapshot.
  FileTreeSourceWatcher& watch(const Source& source,
                               std::function<std::string(const std::string&)> fileIdentity = nullptr) {
    SourceWatcherOptions options = watcherFactoryOptions().watcher;
    options.fileIdentity = std::move(fileIdentity);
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

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
