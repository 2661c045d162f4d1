// A watched folder that is not there, end to end: the coordinator's real watcher on a real folder in
// a temporary folder, a real database file, the real reconcile. Renamed for a while, swapped for an
// empty folder on another drive (the folder-identity seam: the disk here is one drive), removed and
// copied back: no item goes, the Sources row and one alert say so, and once the folder is back it is
// watched again without a restart, its files meeting their items.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/identity/FilesystemIdentity.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "sources/watchers/FileTreeSourceWatcher.h"
#include "sources/watchers/WatcherTestSupport.h"
#include "support/ForkedChild.h"
#include "support/StatxStandIn.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing_support::writeText;

// How the vault of a lookout test is made.
struct VaultShape {
  std::vector<std::string> names = {"a.md", "b.md", "sub/c.md"};
  // Added as `Vault -> drive/vault`, through the link.
  bool throughLink = false;
  // Its bookmark as one made before the folder behind a link and birth times were recorded.
  bool olderBookmark = false;
  // Called once the vault's folder is there, before its notes are written.
  std::function<void(const fs::path& vault)> beforeNotes;
};

// Runs a program by its argument vector and waits for it; its exit status, or -1.
int runProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An ext4 image of a few MiB, made here; false when it cannot be.
bool makeDriveImage(const fs::path& image) {
  std::ofstream(image).close();
  std::error_code error;
  fs::resize_file(image, 16 * 1024 * 1024, error);
  return !error && runProgram({"mkfs.ext4", "-q", "-F", image.string()}) == 0;
}

bool mountDrive(const fs::path& image, const fs::path& point) {
  return runProgram({"mount", "-o", "loop", image.string(), point.string()}) == 0;
}

class SourceFolderLookout : public testing_support::CoordinatorWatcherWorld {
 protected:
  SourceFolderLookout() {
    batchExecutor = manual.executor();
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      o.alertPresenter = &alerts;
      o.sourceRootCheck.folderIdentity = [this](const fs::path& folder) { return folderIdentity(folder); };
      o.watcherFactory = &lookoutFactory();
      o.sourceFileIdentity = [this](const std::string& path) {
        const auto given = identities.find(path);
        return given != identities.end() ? given->second : FilesystemIdentity::stableIdWithPathFallback(path);
      };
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

  fs::path linkedFolder() const { return files / "drive" / "vault"; }

  // A vault of three notes, stored, one starred and tagged by the user, watched.
  void watchVault(const VaultShape& shape = {}) {
    if (shape.throughLink) {
      fs::create_directories(linkedFolder());
      fs::create_directory_symlink(linkedFolder(), files / "Vault");
      vault = (files / "Vault").string();
    } else {
      fs::create_directories(files / "Vault");
      vault = (files / "Vault").string();
    }
    platform::Bookmark::Data bookmark = platform::Bookmark::create(vault);
    if (shape.olderBookmark) {
      nlohmann::json json = nlohmann::json::parse(bookmark.begin(), bookmark.end());
      json.erase("bornAt");
      json.erase("linkTarget");
      const std::string text = json.dump();
      bookmark.assign(text.begin(), text.end());
    }
    addRow("obsidian", vault, true, std::nullopt, std::move(bookmark));
    if (shape.beforeNotes) shape.beforeNotes(vault);
    for (const std::string& name : shape.names) writeText(fs::path(vault) / name, "note " + name);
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

  // The identities the source's bookmark records now.
  std::optional<platform::Bookmark::Recorded> bookmarked() {
    const std::optional<std::vector<std::uint8_t>> data =
        db.onReadQueue([&] { return db->sources().getSourceBookmark(vault); });
    return data ? platform::Bookmark::recorded(*data) : std::nullopt;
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

  // A reconcile of the source, as a start's catch-up makes it, run to its end.
  void reconcileNow(const std::string& reason = "startup catch-up") {
    (void)run(coordinator->requestFilesystemReconcile(
        vault, reason, /*force=*/false, /*requireActive=*/true,
        SourcesCoordinator::FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn));
    runUntilFinished([&] { return coordinator->filesystemReconcileRuns().empty(); }, "the reconcile");
  }
  // The watcher's events, the look-out's pauses and what the coordinator makes of them, until done.
  void runWatchedUntil(const std::function<bool()>& done, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      manual.runUntilIdle();
      clock.advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    manual.runUntilIdle();
    EXPECT_TRUE(done()) << what;
  }
  // The tag the user gave the starred note, and the note's text.
  std::string starredTagsAndText() {
    return query("SELECT count(*) FROM item_tags WHERE item_id = " + std::to_string(starred)) + "|" +
           query("SELECT content FROM items WHERE id = " + std::to_string(starred));
  }
  std::string paths() {
    return query(
        "SELECT group_concat(p, ',') FROM (SELECT json_extract(metadata_json, '$.filepath') AS p FROM items "
        "ORDER BY p)");
  }
  std::string expectedPaths() const {
    const fs::path folder(vault);
    return (folder / "a.md").string() + "," + (folder / "b.md").string() + "," +
           (folder / "sub" / "c.md").string();
  }
  // Another folder stands at the vault's path: every item kept with its star and tag, the row and
  // one alert say so.
  void expectKeptAsNotTheFolderAdded() {
    EXPECT_EQ(items(), "3");
    EXPECT_EQ(starredNote(), (fs::path(vault) / "a.md").string() + "|1|linked");
    EXPECT_EQ(starredTagsAndText(), "1|note a.md");
    EXPECT_EQ(coordinator->folderNotice(vault), std::string(kOtherFolderRow));
    EXPECT_EQ(alerts.titles(), Strings{"Not the folder that was added"});
  }
  static constexpr std::string_view kOtherFolderRow =
      "This is not the folder that was added (is its drive not mounted?). Its items are kept until it is "
      "back.";

  testing_support::ScriptedAlerts alerts;
  std::unique_ptr<SourceWatcherFactory> factory_;
  std::optional<fs::path> emptyMountPoint;
  // Identities the seam gives files in place of their own, by path.
  std::map<std::string, std::string> identities;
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

    EXPECT_EQ(alerts.noticesUp().size(), 1u) << "the alert stays while the folder is away";

    c.bringBack(folder);
    lookUntilWatchedAgain();
    EXPECT_EQ(coordinator->folderNotice(vault), std::nullopt);
    EXPECT_TRUE(alerts.noticesUp().empty()) << "the alert closed by itself once the folder was back";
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

// A world of the fixture's own for a forked child, built there as the user the child runs as.
class LookoutWorld : public SourceFolderLookout {
 public:
  void TestBody() override {}

  // Another folder at the vault's path, made by standIn after the vault was moved away: whatever it
  // holds besides, it holds at most one of the vault's three notes, so it is not the vault. Every
  // item is kept through the watcher, the look-out and a start's reconcile; the row and one alert
  // say why; the vault put back is watched again with its items, star and tag.
  void notTheVault(const std::function<void(const fs::path& folder)>& standIn) {
    watchVault();
    const fs::path folder(vault);
    fs::rename(folder, folder.string() + ".moved");
    fs::create_directory(folder);
    standIn(folder);
    keptWhileAnotherFolderStandsThere();

    std::error_code ignored;
    fs::permissions(folder / "lost+found", fs::perms::owner_all, ignored);
    fs::remove_all(folder);
    fs::rename(folder.string() + ".moved", folder);
    lookUntilWatchedAgain();
    expectBackWithItsItems();
    EXPECT_EQ(alerts.shown.size(), 1u);
  }

  // The running watcher, the look-out for 30 seconds and a reconcile, while another folder stands at
  // the vault's path: every item kept, told once.
  void keptWhileAnotherFolderStandsThere() {
    scanRunningWatcher();
    clock.advance(std::chrono::seconds(30));
    manual.runUntilIdle();
    reconcileNow();
    expectKeptAsNotTheFolderAdded();
    EXPECT_EQ(handle(vault), nullptr);
  }
  // Watched again: the items with the star and tag the user gave, the alert closed.
  void expectBackWithItsItems() {
    EXPECT_EQ(items(), "3");
    EXPECT_EQ(starredNote(), (fs::path(vault) / "a.md").string() + "|1|linked");
    EXPECT_EQ(starredTagsAndText(), "1|note a.md");
    EXPECT_TRUE(alerts.noticesUp().empty());
  }

  // Added as `Vault -> drive/vault`, the folder the link leads to is taken for the vault only as a
  // folder at a plain path would be: another folder there, or the link made again to another vault,
  // keeps every item through the watcher, the look-out and a start's reconcile, and the vault back
  // behind the link is watched again with them.
  void linkLeadingElsewhere(const std::function<void(const fs::path& files)>& leadElsewhere,
                            const std::function<void(const fs::path& files)>& leadBack) {
    watchVault({.throughLink = true});
    ASSERT_TRUE(bookmarked() && bookmarked()->linkTarget);
    leadElsewhere(files.path());
    keptWhileAnotherFolderStandsThere();
    // A start meanwhile finds it the same.
    EXPECT_EQ(start(vault), Result::started);
    manual.runUntilIdle();
    reconcileNow();
    expectKeptAsNotTheFolderAdded();

    leadBack(files.path());
    lookUntilWatchedAgain();
    expectBackWithItsItems();
    EXPECT_EQ(paths(), expectedPaths());
  }

  // A bookmark of the link made before the folder behind a link was recorded: the first start whose
  // reconcile finds the source's files behind the link records that folder, and from then on the
  // link made again to another vault is not the vault. Made again before that, to a vault that does
  // not hold the source's files, it is not the vault either.
  void olderBookmarkOfALink(bool leadElsewhereFirst) {
    watchVault({.throughLink = true});
    teardown(vault);
    nlohmann::json older = nlohmann::json::parse(platform::Bookmark::create(vault));
    older.erase("bornAt");
    older.erase("linkTarget");
    const std::string text = older.dump();
    db.onWriteQueue([&] {
      (void)db->sources().updateSourceBookmark(*db->sources().getSourceLifecycleIdentity(vault), "Source",
                                               std::vector<std::uint8_t>(text.begin(), text.end()));
    });
    ASSERT_EQ(bookmarked()->linkTarget, std::nullopt);
    const auto leadElsewhere = [&] {
      fs::remove(vault);
      for (const char* name : {"x.md", "y.md"}) writeText(files / "Other" / name, "other note");
      fs::create_directory_symlink(files / "Other", vault);
    };
    if (leadElsewhereFirst) leadElsewhere();
    ASSERT_EQ(start(vault), Result::started);
    manual.runUntilIdle();
    reconcileNow();
    if (leadElsewhereFirst) {
      expectKeptAsNotTheFolderAdded();
      EXPECT_EQ(bookmarked()->linkTarget, std::nullopt) << "nothing learnt from another folder";
      return;
    }
    ASSERT_TRUE(bookmarked());
    EXPECT_EQ(bookmarked()->linkTarget, platform::Bookmark::identityOf(linkedFolder()));
    EXPECT_TRUE(bookmarked()->entry.bornAtNanoseconds);
    EXPECT_EQ(coordinator->folderNotice(vault), std::nullopt);
    EXPECT_NE(handle(vault), nullptr);
    leadElsewhere();
    scanRunningWatcher();
    reconcileNow();
    expectKeptAsNotTheFolderAdded();
  }

  // `rm -rf Vault; mkdir Vault` while the program is stopped, on a file system that hands the new
  // folder the old one's number (the stand-in at the file layer's statx call): the fresh vault is not
  // the one added, by its birth time; where no birth time is kept, by its files. A copy put back on
  // such a file system is the vault, and its files meet their items.
  void vaultMadeAgainOnItsNumber(bool birthTimesKept, bool copyPutBack) {
    watchVault();
    const fs::path folder(vault);
    const std::uint64_t number = testing_support::fileNumberOf(folder);
    teardown(vault);
    fs::copy(folder, folder.string() + ".backup", fs::copy_options::recursive);
    fs::remove_all(folder);
    if (copyPutBack) {
      fs::copy(folder.string() + ".backup", folder, fs::copy_options::recursive);
    } else {
      writeText(folder / "welcome.md", "welcome");
    }
    testing_support::StatxStandIn statx;
    statx.giveNumber(folder, number);
    if (!birthTimesKept) statx.keepNoBirthTimes();
    ASSERT_EQ(start(vault), Result::started);
    manual.runUntilIdle();
    reconcileNow();
    if (!copyPutBack) {
      expectKeptAsNotTheFolderAdded();
      return;
    }
    // By its birth time another folder, it holds the source's files and is taken once unchanged;
    // without birth times its files vouch for it at once.
    if (birthTimesKept) {
      EXPECT_EQ(coordinator->folderNotice(vault), std::string(kOtherFolderRow));
      lookUntilWatchedAgain();
    }
    EXPECT_EQ(coordinator->folderNotice(vault), std::nullopt);
    EXPECT_EQ(items(), "3");
    EXPECT_EQ(starredNote(), (folder / "a.md").string() + "|1|linked");
    writeText(folder / "a.md", "note a.md, edited");
    scanRunningWatcher();
    EXPECT_EQ(rowOf(folder / "a.md", "id || '|' || content"), std::to_string(starred) + "|note a.md, edited");
  }

  // A backup copied back while the folder is away, a few files a look: the folder holding most of
  // the source's files is taken only once two looks find it unchanged, and the reconcile after it
  // deletes nothing while files may still arrive; the note that arrives after it keeps its item and
  // star, and one that never arrives goes only once the folder has stopped changing.
  void copyStillArriving() {
    watchVault({.names = {"a.md", "b.md", "c.md", "d.md", "e.md"}});
    const fs::path folder(vault);
    const std::string late = rowOf(folder / "d.md", "id");
    db.onWriteQueue(
        [&] { db->executeSQLThrowing("UPDATE items SET is_starred = 1 WHERE id = " + late, "test"); });
    fs::rename(folder, folder.string() + ".moved");
    scanRunningWatcher();
    ASSERT_EQ(coordinator->folderNotice(vault), "Folder not found. Its items are kept until it is back.");
    const auto arrive = [&](const char* name) {
      writeText(folder / name, std::string("note ") + name);
      manual.runUntilIdle();
      clock.advance(std::chrono::seconds(5));
      manual.runUntilIdle();
    };
    // Three of five have arrived, and the copy goes on at each look.
    for (const char* name : {"a.md", "b.md", "c.md"}) arrive(name);
    EXPECT_EQ(handle(vault), nullptr) << "not taken while it changes";
    EXPECT_NE(coordinator->folderNotice(vault), std::nullopt);
    EXPECT_EQ(items(), "5");
    // It pauses: two looks find it the same, and it is taken.
    runUntilFinished(
        [&] {
          clock.advance(std::chrono::seconds(5));
          return handle(vault) != nullptr && coordinator->filesystemReconcileRuns().empty();
        },
        "the folder taken once unchanged");
    EXPECT_EQ(coordinator->folderNotice(vault), std::nullopt);
    EXPECT_EQ(items(), "5") << "the reconcile after the adoption deletes nothing still arriving";
    // d.md arrives late, and meets its item.
    writeText(folder / "d.md", "note d.md");
    runWatchedUntil([&] { return rowOf(folder / "d.md", "content") == "note d.md"; }, "the late note stored");
    EXPECT_EQ(rowOf(folder / "d.md", "id || '|' || is_starred"), late + "|1");
    EXPECT_EQ(starredNote(), (folder / "a.md").string() + "|1|linked");
    // e.md never arrives: once the folder has stopped changing, its item goes.
    runWatchedUntil([&] { return items() == "4"; }, "the item of the note that never came goes");
    EXPECT_EQ(rowOf(folder / "e.md", "count(*)"), "0");
    EXPECT_EQ(starredTagsAndText(), "1|note a.md");
  }

  // Another folder at the root whose one readable file stands beside the source's other paths in a
  // folder this user cannot enter: most of them cannot be looked at, so it is judged neither way,
  // its items are kept and it is looked at again; opened, it holds them all and is taken.
  void folderMostlyUnseen() {
    watchVault({.names = {"a.md", "sub/b.md", "sub/c.md"}});
    const fs::path folder(vault);
    const std::string before = query("SELECT group_concat(id || '|' || is_starred) FROM items");
    fs::rename(folder, folder.string() + ".moved");
    scanRunningWatcher();
    for (const char* name : {"a.md", "sub/b.md", "sub/c.md"})
      writeText(folder / name, std::string("note ") + name);
    ASSERT_EQ(::chmod((folder / "sub").c_str(), 0644), 0);
    clock.advance(std::chrono::seconds(30));
    manual.runUntilIdle();
    EXPECT_EQ(handle(vault), nullptr) << "not taken on one file";
    EXPECT_NE(coordinator->folderNotice(vault), std::nullopt);
    EXPECT_EQ(bookmarked()->entry, platform::Bookmark::identityOf(folder.string() + ".moved"))
        << "its bookmark still names the vault";
    EXPECT_EQ(query("SELECT group_concat(id || '|' || is_starred) FROM items"), before);

    ASSERT_EQ(::chmod((folder / "sub").c_str(), 0755), 0);
    lookUntilWatchedAgain();
    EXPECT_EQ(bookmarked()->entry, platform::Bookmark::identityOf(folder));
    EXPECT_EQ(query("SELECT group_concat(id || '|' || is_starred) FROM items"), before);
    EXPECT_EQ(starredNote(), (folder / "a.md").string() + "|1|linked");
  }

  // A drive (a real loop-mounted ext4 image) mounted below the vault, at drive/, holding two of its
  // notes, one starred: unmounted while watched, its items are kept with their star through the
  // next change elsewhere in the vault and a restart, the Sources row says the drive is away, and
  // once it is mounted again its notes meet their items and their edits are taken in. A drive
  // mounted below the vault while it is watched is watched too.
  void driveBelowTheRoot(const fs::path& image) {
    const fs::path point = files / "Vault" / "drive";
    bool driveMounted = false;
    watchVault(
        {.names = {"a.md", "b.md", "drive/d1.md", "drive/d2.md"}, .beforeNotes = [&](const fs::path& at) {
           fs::create_directories(at / "drive");
           driveMounted = mountDrive(image, at / "drive");
         }});
    ASSERT_TRUE(driveMounted);
    const std::string d1 = rowOf(point / "d1.md", "id");
    db.onWriteQueue(
        [&] { db->executeSQLThrowing("UPDATE items SET is_starred = 1 WHERE id = " + d1, "test"); });
    const std::optional<nlohmann::json> config =
        db.onReadQueue([&] { return db->sources().getSourceConfig(vault); });
    ASSERT_TRUE(config && config->contains("drivesBelowRoot")) << "the drive is remembered at the start";
    EXPECT_EQ(config->at("drivesBelowRoot").at(0).at("path"), "drive");
    const std::string before = query("SELECT group_concat(id || '|' || is_starred) FROM items");
    const std::string awayRow =
        "The drive mounted at “drive” in this folder is not mounted. Its items are kept until it is back.";

    ASSERT_EQ(::umount2(point.c_str(), 0), 0);
    runWatchedUntil([&] { return coordinator->folderNotice(vault) == awayRow; }, "the drive told away");
    runWatchedUntil([&] { return coordinator->filesystemReconcileRuns().empty(); }, "the reconcile after it");
    EXPECT_EQ(query("SELECT group_concat(id || '|' || is_starred) FROM items"), before);
    // The next change anywhere in the vault deletes nothing of the drive.
    writeText(files / "Vault" / "a.md", "note a.md, edited while the drive is away");
    runWatchedUntil(
        [&] {
          return rowOf(files / "Vault" / "a.md", "content") == "note a.md, edited while the drive is away";
        },
        "the edit stored");
    EXPECT_EQ(items(), "4");
    EXPECT_EQ(rowOf(point / "d1.md", "id || '|' || is_starred"), d1 + "|1");
    // A note saved onto the empty mount point meanwhile is the root's own, not the drive's: its
    // item goes with it.
    writeText(point / "saved.md", "saved onto the empty mount point");
    runWatchedUntil([&] { return rowOf(point / "saved.md", "count(*)") == "1"; }, "the saved note stored");
    fs::remove(point / "saved.md");
    runWatchedUntil([&] { return rowOf(point / "saved.md", "count(*)") == "0"; },
                    "the saved note's item gone");
    EXPECT_EQ(items(), "4");
    // Nor does a start with it away.
    teardown(vault);
    ASSERT_EQ(start(vault), Result::started);
    reconcileNow();
    EXPECT_EQ(items(), "4");
    EXPECT_EQ(coordinator->folderNotice(vault), awayRow);
    EXPECT_TRUE(alerts.shown.empty()) << "the row tells it; no alert";

    // Mounted again, it is watched and read again.
    ASSERT_TRUE(mountDrive(image, point));
    runWatchedUntil(
        [&] { return !coordinator->folderNotice(vault) && coordinator->filesystemReconcileRuns().empty(); },
        "the drive back");
    EXPECT_EQ(query("SELECT group_concat(id || '|' || is_starred) FROM items"), before)
        << "its notes meet their items";
    writeText(point / "d2.md", "note d2.md, edited once back");
    runWatchedUntil([&] { return rowOf(point / "d2.md", "content") == "note d2.md, edited once back"; },
                    "the edit on the drive stored");

    // Another drive mounted below the vault while it is watched.
    const fs::path more = files / "Vault" / "more";
    fs::create_directories(more);
    ASSERT_EQ(::mount("tmpfs", more.c_str(), "tmpfs", 0, "size=1m"), 0);
    runWatchedUntil(
        [&] {
          const std::optional<nlohmann::json> now =
              db.onReadQueue([&] { return db->sources().getSourceConfig(vault); });
          return now && now->contains("drivesBelowRoot") && now->at("drivesBelowRoot").size() == 2;
        },
        "the new drive noticed");
    writeText(more / "m.md", "note m.md");
    runWatchedUntil([&] { return rowOf(more / "m.md", "content") == "note m.md"; },
                    "a note of the new drive stored");
    EXPECT_EQ(items(), "5");
    ::umount2(more.c_str(), 0);
    ::umount2(point.c_str(), 0);
  }

  // `chmod 644` on a subfolder of starred notes while watched, and on a folder below while the
  // program is stopped: the kernel refuses this user every look into them, and no item goes.
  void folderThatCannotBeEntered() {
    watchVault();
    const fs::path folder(vault);
    const std::string c = rowOf(folder / "sub" / "c.md", "id");
    db.onWriteQueue(
        [&] { db->executeSQLThrowing("UPDATE items SET is_starred = 1 WHERE id = " + c, "test"); });
    const std::string before = query("SELECT group_concat(id || stable_uuid || is_starred) FROM items");
    for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
      ASSERT_EQ(::chmod((folder / "sub").c_str(), mode), 0);
      scanRunningWatcher();
      EXPECT_EQ(query("SELECT group_concat(id || stable_uuid || is_starred) FROM items"), before) << mode;
      ASSERT_EQ(::chmod((folder / "sub").c_str(), 0755), 0);
      scanRunningWatcher();
      EXPECT_EQ(query("SELECT group_concat(id || stable_uuid || is_starred) FROM items"), before) << mode;
    }

    // Stopped, then started with the folder below closed to this user: the start's reconcile
    // deletes nothing.
    teardown(vault);
    writeText(folder / "sub" / "deep" / "d.md", "note d.md");
    ASSERT_EQ(start(vault), Result::started);
    scanRunningWatcher();
    reconcileNow();
    const std::string withDeep = query("SELECT count(*) FROM items");
    teardown(vault);
    ASSERT_EQ(::chmod((folder / "sub" / "deep").c_str(), 0644), 0);
    ASSERT_EQ(start(vault), Result::started);
    reconcileNow();
    EXPECT_EQ(query("SELECT count(*) FROM items"), withDeep);
    EXPECT_EQ(rowOf(folder / "sub" / "deep" / "d.md", "content"), "note d.md");
    ASSERT_EQ(::chmod((folder / "sub").c_str(), 0644), 0);
    teardown(vault);
    ASSERT_EQ(start(vault), Result::started);
    reconcileNow();
    EXPECT_EQ(query("SELECT count(*) FROM items"), withDeep);
    EXPECT_EQ(rowOf(folder / "sub" / "c.md", "is_starred"), "1");
    ::chmod((folder / "sub").c_str(), 0755);
    ::chmod((folder / "sub" / "deep").c_str(), 0755);
  }

  // A file that takes the identity a row whose file cannot be looked at holds (a file system that
  // hands numbers on, here the identity seam): the row follows its file there, unseen, instead of
  // being deleted with its star.
  void identityHeldByAnUnseenFile() {
    watchVault();
    const fs::path folder(vault);
    const std::string c = rowOf(folder / "sub" / "c.md", "id");
    const std::string held = rowOf(folder / "sub" / "c.md", "item_id");
    db.onWriteQueue(
        [&] { db->executeSQLThrowing("UPDATE items SET is_starred = 1 WHERE id = " + c, "test"); });
    ASSERT_EQ(::chmod((folder / "sub").c_str(), 0644), 0);
    identities[(folder / "b.md").string()] = held;
    writeText(folder / "b.md", "note b.md, edited");
    run([](SourcesCoordinator& co, std::vector<SourceChange> batch, std::string ns)
            -> asio::awaitable<bool> {
      co_await co.processFileChanges(std::move(batch), std::move(ns), std::nullopt);
      co_return true;
    }(*coordinator,
            {SourceChange{SourceChangeType::modified(), (folder / "b.md").string(), {}, std::nullopt}},
            vault));
    manual.runUntilIdle();
    EXPECT_EQ(items(), "3");
    EXPECT_EQ(query("SELECT is_starred || '|' || item_id FROM items WHERE id = " + c),
              "1|path:" + (folder / "sub" / "c.md").string());
    EXPECT_EQ(rowOf(folder / "b.md", "item_id || '|' || content"), held + "|note b.md, edited");
    ::chmod((folder / "sub").c_str(), 0755);
  }
};

TEST(SourceFolderLookoutAsAUser, AnotherFolderAtTheRootIsTheSourcesOnlyWhenItHoldsTheSourcesFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> standIn;
  };
  const std::vector<Case> cases = {
      {"a fresh vault holding only welcome.md",
       [](const fs::path& folder) { writeText(folder / "welcome.md", "welcome"); }},
      {"a fresh vault holding one of the vault's names",
       [](const fs::path& folder) { writeText(folder / "a.md", "another a.md"); }},
      {"another volume's root, whose lost+found this user cannot list",
       [](const fs::path& folder) {
         fs::create_directories(folder / "lost+found");
         ::chmod((folder / "lost+found").c_str(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::ChildRun run = testing_support::runAsUnprivilegedUser([&c] {
      LookoutWorld world;
      world.notTheVault(c.standIn);
      return 0;
    });
    testing_support::expectChildPassed(run);
  }
}

// The scenario in a world of its own, made in a child as a user without root's rights.
void runAsAUser(void (LookoutWorld::*scenario)()) {
  testing_support::expectChildPassed(testing_support::runAsUnprivilegedUser([scenario] {
    LookoutWorld world;
    (world.*scenario)();
    return 0;
  }));
}

TEST(SourceFolderLookoutAsAUser, AFolderThatCannotBeEnteredKeepsEveryItemWithItsStar) {
  runAsAUser(&LookoutWorld::folderThatCannotBeEntered);
}

TEST(SourceFolderLookoutAsAUser, ARowWhoseFileCannotBeLookedAtFollowsItInsteadOfGoing) {
  runAsAUser(&LookoutWorld::identityHeldByAnUnseenFile);
}

TEST(SourceFolderLookoutAsAUser, ASourceAddedThroughALinkTakesNoOtherFolderTheLinkLeadsTo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& files)> leadElsewhere;
    std::function<void(const fs::path& files)> leadBack;
  };
  const std::vector<Case> cases = {
      {"the folder behind the link renamed away and a fresh one with a stray note in its place",
       [](const fs::path& files) {
         fs::rename(files / "drive" / "vault", files / "drive" / "vault.away");
         writeText(files / "drive" / "vault" / "stray.md", "stray");
       },
       [](const fs::path& files) {
         fs::remove_all(files / "drive" / "vault");
         fs::rename(files / "drive" / "vault.away", files / "drive" / "vault");
       }},
      {"the link made again to another vault",
       [](const fs::path& files) {
         fs::remove(files / "Vault");
         for (const char* name : {"x.md", "y.md"}) writeText(files / "Other" / name, "other note");
         fs::create_directory_symlink(files / "Other", files / "Vault");
       },
       [](const fs::path& files) {
         fs::remove(files / "Vault");
         fs::create_directory_symlink(files / "drive" / "vault", files / "Vault");
       }},
      {"a share's bare mount point behind the link, one note saved into it",
       [](const fs::path& files) {
         fs::rename(files / "drive" / "vault", files / "drive" / "vault.share");
         fs::create_directory(files / "drive" / "vault");
         writeText(files / "drive" / "vault" / "a.md", "saved into the bare mount point");
       },
       [](const fs::path& files) {
         fs::remove_all(files / "drive" / "vault");
         fs::rename(files / "drive" / "vault.share", files / "drive" / "vault");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::expectChildPassed(testing_support::runAsUnprivilegedUser([&c] {
      LookoutWorld world;
      world.linkLeadingElsewhere(c.leadElsewhere, c.leadBack);
      return 0;
    }));
  }
}

TEST(SourceFolderLookoutAsAUser, AnOlderBookmarkOfALinkLearnsTheFolderBehindItOnceItsFilesVouchForIt) {
  for (const bool leadElsewhereFirst : {false, true}) {
    SCOPED_TRACE(leadElsewhereFirst ? "made again before the first start" : "made again after it");
    testing_support::expectChildPassed(testing_support::runAsUnprivilegedUser([leadElsewhereFirst] {
      LookoutWorld world;
      world.olderBookmarkOfALink(leadElsewhereFirst);
      return 0;
    }));
  }
}

TEST(SourceFolderLookoutAsAUser, AVaultMadeAgainOnTheOldNumberWhileStoppedIsNotTheVault) {
  struct Case {
    const char* name;
    bool birthTimesKept;
    bool copyPutBack;
  };
  for (const Case& c : {Case{"a fresh vault, birth times kept", true, false},
                        Case{"a fresh vault, no birth times", false, false},
                        Case{"a copy put back, no birth times", false, true},
                        Case{"a copy put back, birth times kept", true, true}}) {
    SCOPED_TRACE(c.name);
    testing_support::expectChildPassed(testing_support::runAsUnprivilegedUser([c] {
      LookoutWorld world;
      world.vaultMadeAgainOnItsNumber(c.birthTimesKept, c.copyPutBack);
      return 0;
    }));
  }
}

TEST(SourceFolderLookoutWithDrives, ADriveAwayBelowTheRootKeepsItsItemsAndIsWatchedAgainOnceBack) {
  constexpr int kCannotMount = 3;
  const testing_support::ChildRun run =
      testing_support::runInChild(testing_support::ChildSetting{false, true}, [] {
        testing_support::TempDir images;
        const fs::path image = images / "drive.img";
        if (!makeDriveImage(image)) return kCannotMount;
        {
          // Whether a loop device can be had here at all.
          const fs::path probe = images / "probe";
          fs::create_directories(probe);
          if (!mountDrive(image, probe)) return kCannotMount;
          ::umount2(probe.c_str(), 0);
        }
        LookoutWorld world;
        world.driveBelowTheRoot(image);
        return 0;
      });
  testing_support::expectChildPassed(run, kCannotMount, "no loop-mounted drive can be had here");
}

TEST(SourceFolderLookoutAsAUser, ACopyStillArrivingIsTakenOnceUnchangedAndLosesNoItem) {
  runAsAUser(&LookoutWorld::copyStillArriving);
}

TEST(SourceFolderLookoutAsAUser, AnotherFolderMostOfWhoseFilesCannotBeLookedAtIsNotJudged) {
  runAsAUser(&LookoutWorld::folderMostlyUnseen);
}

// `umount Mnt; rmdir Mnt; ln -s Other Mnt`, then a start: the link leads to another folder, which is
// not the one added. Every item is kept, the row and one alert say so; the vault back at its path
// is watched again.
TEST_F(SourceFolderLookout, ALinkAtTheRootToAnotherFolderIsNotTheFolderAdded) {
  watchVault();
  const fs::path folder(vault);
  teardown(vault);
  fs::rename(folder, folder.string() + ".unmounted");
  for (const char* name : {"x.md", "y.md"}) writeText(files / "Other" / name, "other note");
  fs::create_directory_symlink(files / "Other", folder);

  EXPECT_EQ(start(vault), Result::started);
  manual.runUntilIdle();
  reconcileNow();
  expectKeptAsNotTheFolderAdded();

  fs::remove(folder);
  fs::rename(folder.string() + ".unmounted", folder);
  lookUntilWatchedAgain();
  EXPECT_EQ(items(), "3");
  EXPECT_EQ(paths(), expectedPaths());
  EXPECT_TRUE(alerts.noticesUp().empty());
}

// `mv Vault Vault.real; ln -s Vault.real Vault`, while watched and across a restart: the link leads
// to the folder added, which is watched and read at the vault's own path.
TEST_F(SourceFolderLookout, AVaultMovedAndLinkedBackIsWatchedThroughTheLink) {
  watchVault();
  const fs::path folder(vault);
  const fs::path real = folder.string() + ".real";
  fs::rename(folder, real);
  fs::create_directory_symlink(real, folder);
  scanRunningWatcher();
  EXPECT_EQ(coordinator->folderNotice(vault), std::nullopt);
  writeText(real / "a.md", "note a.md, edited through the folder");
  scanRunningWatcher();
  EXPECT_EQ(rowOf(folder / "a.md", "id || '|' || content"),
            std::to_string(starred) + "|note a.md, edited through the folder");

  teardown(vault);
  ASSERT_EQ(start(vault), Result::started);
  ASSERT_NE(handle(vault), nullptr);
  EXPECT_EQ(handle(vault)->securedURL, folder) << "at the source's own path, not renamed beside it";
  reconcileNow();
  writeText(real / "b.md", "note b.md, edited after the restart");
  runWatchedUntil([&] { return rowOf(folder / "b.md", "content") == "note b.md, edited after the restart"; },
                  "the edit after the restart");
  EXPECT_EQ(items(), "3");
  EXPECT_EQ(paths(), expectedPaths());
  EXPECT_TRUE(alerts.shown.empty());
}

// A watcher that cannot start (the kernel refuses the watch of the folder): told on the row and in
// one alert; no reconcile deletes meanwhile; tried again until it starts, and then the alert closes.
TEST_F(SourceFolderLookout, AWatcherThatCannotStartIsToldAndNoReconcileDeletesMeanwhile) {
  watchVault();
  const fs::path folder(vault);
  teardown(vault);
  failingWatchFolders.insert(vault);
  EXPECT_EQ(start(vault), Result::failedToStart);
  manual.runUntilIdle();
  EXPECT_EQ(coordinator->folderNotice(vault),
            "Changes in this folder cannot be followed. Its items are kept, and watching it is tried again.");
  EXPECT_EQ(alerts.titles(), Strings{"Folder cannot be watched"});
  fs::remove(folder / "b.md");
  reconcileNow();
  EXPECT_EQ(items(), "3") << "no deletion while the folder is not watched";
  clock.advance(std::chrono::seconds(5));
  manual.runUntilIdle();
  EXPECT_EQ(alerts.shown.size(), 1u) << "one alert while it lasts";

  failingWatchFolders.clear();
  runWatchedUntil([&] { return handle(vault) != nullptr && coordinator->filesystemReconcileRuns().empty(); },
                  "the watcher started again");
  EXPECT_EQ(coordinator->folderNotice(vault), std::nullopt);
  EXPECT_TRUE(alerts.noticesUp().empty());
  EXPECT_EQ(items(), "2") << "once watched, the reconcile takes the deletion";
  EXPECT_EQ(starredNote(), (folder / "a.md").string() + "|1|linked");
}

// A drive unmounted under the running watcher (the kernel's unmount through the stream's seam; the
// identity seam stands for the empty mount point left behind): told, looked for, and watched again
// once the drive is mounted again, as after a rename.
TEST_F(SourceFolderLookout, AnUnmountedDriveIsToldAndWatchedAgainOnceMountedAgain) {
  watchVault();
  const fs::path folder(vault);
  fs::rename(folder, folder.string() + ".drive");
  fs::create_directory(folder);
  emptyMountPoint = folder;
  const std::shared_ptr<SourceWatcher> watcher = handle(vault)->watcher;
  std::dynamic_pointer_cast<FileTreeSourceWatcher>(watcher)->injectStreamUnmountForTesting();
  runWatchedUntil([&] { return coordinator->folderNotice(vault).has_value(); }, "the unmount told");
  EXPECT_EQ(coordinator->folderNotice(vault), std::string(kOtherFolderRow));
  EXPECT_EQ(alerts.titles(), Strings{"Not the folder that was added"});
  EXPECT_EQ(items(), "3");

  emptyMountPoint.reset();
  fs::remove(folder);
  fs::rename(folder.string() + ".drive", folder);
  lookUntilWatchedAgain();
  EXPECT_TRUE(alerts.noticesUp().empty());
  writeText(folder / "a.md", "note a.md, edited after the mount");
  runWatchedUntil([&] { return rowOf(folder / "a.md", "content") == "note a.md, edited after the mount"; },
                  "the edit after the mount");
  EXPECT_EQ(items(), "3");
}

// Renamed beside its path, a folder holding one note made at its path for a while, then removed and
// the original renamed back: the folder beside never takes the items, the note alone is not the
// vault, and the rows stand at the vault's own paths again, its edits stored.
TEST_F(SourceFolderLookout, AFolderRenamedBesideAndBackKeepsItsItemsAtItsOwnPaths) {
  watchVault();
  const fs::path folder(vault);
  const fs::path beside = folder.string() + " 2";
  fs::rename(folder, beside);
  scanRunningWatcher();
  writeText(folder / "new.md", "a new note");
  clock.advance(std::chrono::seconds(25));
  manual.runUntilIdle();
  EXPECT_EQ(items(), "3");
  EXPECT_EQ(paths(), expectedPaths());
  fs::remove_all(folder);
  fs::rename(beside, folder);
  lookUntilWatchedAgain();
  EXPECT_EQ(paths(), expectedPaths());
  writeText(folder / "b.md", "note b.md, edited once back");
  runWatchedUntil([&] { return rowOf(folder / "b.md", "content") == "note b.md, edited once back"; },
                  "the edit once back");
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_TRUE(alerts.noticesUp().empty());
}

// Found renamed beside its path at a start (the start follows it there), then renamed back while
// watched: the look-out finds it at the source's own path, and the rows re-bound to the name it had
// meanwhile follow their files back.
TEST_F(SourceFolderLookout, RowsReboundWhileAwayFollowTheFolderBackToItsOwnPath) {
  watchVault();
  const fs::path folder(vault);
  const fs::path beside = folder.string() + " 2";
  teardown(vault);
  fs::rename(folder, beside);
  ASSERT_EQ(start(vault), Result::started);
  reconcileNow();
  ASSERT_EQ(items(), "3");
  fs::rename(beside, folder);
  scanRunningWatcher();
  lookUntilWatchedAgain();
  EXPECT_EQ(paths(), expectedPaths());
  EXPECT_EQ(starredNote(), (folder / "a.md").string() + "|1|linked");
  writeText(folder / "b.md", "note b.md, edited once back");
  runWatchedUntil([&] { return rowOf(folder / "b.md", "content") == "note b.md, edited once back"; },
                  "the edit once back");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
