// A watched folder that is not there, end to end: the coordinator's real watcher on a real folder in
// a temporary folder, a real database file, the real reconcile. Renamed for a while, swapped for an
// empty folder on another drive (the folder-identity seam: the disk here is one drive), removed and
// copied back: no item goes, the Sources row and one alert say so, and once the folder is back it is
// watched again without a restart, its files meeting their items.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/Bookmark.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "sources/watchers/FileTreeSourceWatcher.h"
#include "sources/watchers/WatcherTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing_support::writeText;

class SourceFolderLookout : public testing_support::CoordinatorWatcherWorld {
 protected:
  SourceFolderLookout() {
    batchExecutor = manual.executor();
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      o.alertPresenter = &alerts;
      o.sourceRootCheck.folderIdentity = [this](const fs::path& folder) { return folderIdentity(folder); };
      o.watcherFactory = &lookoutFactory();
    });
  }
  ~SourceFolderLookout() override { releaseCoordinator(); }

  // The real watchers, asking the folder's identity through the seam.
  SourceWatcherFactory& lookoutFactory() {
    if (!factory_) {
      SourceWatcherFactory::Options o = factoryOptions();
      o.watcher.folderIdentity = [this](const fs::path& folder) { return folderIdentity(folder); };
      factory_ = std::make_unique<SourceWatcherFactory>(std::move(o));
    }
    return *factory_;
  }

  // The disk's answer, unless a drive is not mounted and its mount point stands in its place.
  std::optional<platform::Bookmark::Identity> folderIdentity(const fs::path& folder) const {
    if (emptyMountPoint && folder == *emptyMountPoint)
      return platform::Bookmark::Identity{"another-drive", 2};
    return platform::Bookmark::identityOf(folder);
  }

  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  std::string rowOf(const fs::path& path, const std::string& columns) {
    return query("SELECT " + columns + " FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                 path.string() + "'");
  }

  // A vault of three notes, stored, one starred and tagged by the user, watched.
  void watchVault() {
    vault = addBookmarkedFolder("Vault", "obsidian");
    for (const char* name : {"a.md", "b.md", "sub/c.md"})
      writeText(fs::path(vault) / name, std::string("note ") + name);
    activate({vault});
    StepOutcome<IndexSessionPreparationResult> indexed;
    startOnMain(coordinator->prepareIndexSession(vault), indexed);
    runUntilFinished(indexed.finished, "the first index");
    starred = std::stoll(rowOf(fs::path(vault) / "a.md", "id"));
    db.onWriteQueue([&] {
      db->executeSQLThrowing("UPDATE items SET is_starred = 1 WHERE id = " + std::to_string(starred), "test");
      (void)db->knowledge().setNoteTagsWithSource(starred,
                                                  {{"harbour", std::string("explicit"), std::nullopt}});
    });
    uuid = query("SELECT stable_uuid FROM items WHERE id = " + std::to_string(starred));
    ASSERT_EQ(start(vault), Result::started);
  }

  // The running watcher's scan, as its events would start one, and what the coordinator makes of it.
  void scanRunningWatcher() {
    const SourcesCoordinator::SourceWatcherHandle* running = handle(vault);
    ASSERT_NE(running, nullptr);
    const std::shared_ptr<SourceWatcher> watcher = running->watcher;
    const std::vector<SourceChange> changes = testing_support::scanNow(manual, main, *watcher);
    if (!changes.empty()) {
      run([](SourcesCoordinator& c, std::vector<SourceChange> batch,
             std::string ns) -> asio::awaitable<bool> {
        co_await c.processFileChanges(std::move(batch), std::move(ns), std::nullopt);
        co_return true;
      }(*coordinator, changes, vault));
    }
    manual.runUntilIdle();
  }

  // The look-out's pauses on the clock, until the watcher runs again.
  void lookUntilWatchedAgain() {
    runUntilFinished(
        [&] {
          clock.advance(std::chrono::seconds(5));
          return handle(vault) != nullptr && !coordinator->folderNotice(vault) &&
                 coordinator->filesystemReconcileRuns().empty();
        },
        "the folder watched again");
  }

  std::string items() { return query("SELECT count(*) FROM items"); }
  // Where the starred note stands, its star, and whether the UUID it had still leads to it.
  std::string starredNote() {
    const std::optional<Item> linked =
        db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(uuid); });
    return query(
               "SELECT json_extract(metadata_json, '$.filepath') || '|' || is_starred FROM items WHERE id "
               "= " +
               std::to_string(starred)) +
           (linked && linked->id == starred ? "|linked" : "|lost");
  }

  testing_support::ScriptedAlerts alerts;
  std::unique_ptr<SourceWatcherFactory> factory_;
  std::optional<fs::path> emptyMountPoint;
  std::string vault;
  std::int64_t starred = 0;
  std::string uuid;
};

TEST_F(SourceFolderLookout, AFolderThatIsNotThereKeepsItsItemsAndIsWatchedAgainOnceBack) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> takeAway;
    std::function<void(const fs::path& folder)> bringBack;
    std::string title;
    std::string row;
  };
  const std::string missingRow = "Folder not found. Its items are kept until it is back.";
  const std::vector<Case> cases = {
      {"renamed for a while, then back",
       [](const fs::path& folder) { fs::rename(folder, folder.string() + ".off"); },
       [](const fs::path& folder) { fs::rename(folder.string() + ".off", folder); }, "Folder not found",
       missingRow},
      {"its drive not mounted, an empty mount point in its place",
       [this](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".drive");
         fs::create_directory(folder);
         emptyMountPoint = folder;
       },
       [this](const fs::path& folder) {
         emptyMountPoint.reset();
         fs::remove(folder);
         fs::rename(folder.string() + ".drive", folder);
       },
       "Not the folder that was added",
       "This is not the folder that was added (is its drive not mounted?). Its items are kept until it is "
       "back."},
      {"deleted, then copied back from a backup",
       [](const fs::path& folder) {
         fs::copy(folder, folder.string() + ".backup", fs::copy_options::recursive);
         fs::remove_all(folder);
       },
       [](const fs::path& folder) {
         fs::copy(folder.string() + ".backup", folder, fs::copy_options::recursive);
       },
       "Folder not found", missingRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watchVault();
    const fs::path folder(vault);
    alerts.shown.clear();

    c.takeAway(folder);
    scanRunningWatcher();
    // Nothing is deleted; the row and one alert say why, and the watcher is gone with the folder.
    EXPECT_EQ(items(), "3");
    EXPECT_EQ(starredNote(), (folder / "a.md").string() + "|1|linked");
    EXPECT_EQ(coordinator->folderNotice(vault), c.row);
    ASSERT_EQ(alerts.titles(), Strings{c.title});
    EXPECT_NE(alerts.shown[0].message.find("Its items are kept"), std::string::npos)
        << alerts.shown[0].message;
    EXPECT_EQ(handle(vault), nullptr);
    // While it stays away, the look-out tells nothing more.
    clock.advance(std::chrono::seconds(30));
    manual.runUntilIdle();
    EXPECT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(items(), "3");

    c.bringBack(folder);
    lookUntilWatchedAgain();
    EXPECT_EQ(coordinator->folderNotice(vault), std::nullopt);
    EXPECT_EQ(items(), "3");
    EXPECT_EQ(starredNote(), (folder / "a.md").string() + "|1|linked");
    EXPECT_EQ(query("SELECT count(*) FROM item_tags WHERE item_id = " + std::to_string(starred)), "1");
    // Its files meet their items: an edit of one is the edit of its item.
    writeText(folder / "a.md", "note a.md, edited");
    scanRunningWatcher();
    EXPECT_EQ(rowOf(folder / "a.md", "id || '|' || content"), std::to_string(starred) + "|note a.md, edited");
    EXPECT_EQ(items(), "3");

    // The next case starts from a vault of its own.
    teardown(vault);
    db.onWriteQueue([&] { db->executeSQLThrowing("DELETE FROM items; DELETE FROM sources", "test.reset"); });
    fs::remove_all(folder);
    fs::remove_all(folder.string() + ".backup");
  }
}

// Emptied in place, the folder is still the one added: each file's deletion is a deletion.
TEST_F(SourceFolderLookout, AFolderEmptiedInPlaceDeletesItsItems) {
  watchVault();
  for (const char* name : {"a.md", "b.md", "sub/c.md"}) fs::remove(fs::path(vault) / name);
  scanRunningWatcher();
  EXPECT_EQ(items(), "0");
  EXPECT_EQ(coordinator->folderNotice(vault), std::nullopt);
  EXPECT_TRUE(alerts.shown.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
