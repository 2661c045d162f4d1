// A search index rebuild ended at a chosen moment, by kill -9 of the process doing it or by a step
// that fails: the tables afterwards hold either the whole old index or the whole new one, and the
// next readiness check finishes a rebuild that never committed. The rebuild runs in a forked child
// on a real SQLite file and settings file; the test reopens both as a new start would.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/AtomicFile.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/KilledChild.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::awaitResult;
using testing_support::killSelf;
using testing_support::queryText;
using testing_support::runInChild;
using testing_support::TempDir;

// Three live items with an English and a German summary each, and one deleted item.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'ns1', 'S1', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, deleted) VALUES"
    "  (1, 1, 'a', 'A', 'Alpha', 'a', 0), (2, 1, 'b', 'B', 'Beta', 'b', 0), (3, 1, 'c', 'C', 'Gamma', 'c', "
    "0),"
    "  (4, 1, 'd', 'D', 'Gone', 'd', 1);"
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES"
    "  (1, 'en', 'h', 'one'), (1, 'de', 'h', 'eins'), (2, 'en', 'h', 'two'), (2, 'de', 'h', 'zwei'),"
    "  (3, 'en', 'h', 'three'), (3, 'de', 'h', 'drei');";

constexpr std::string_view kEnglishIndex = "one,two,three";
constexpr std::string_view kGermanIndex = "eins,zwei,drei";

// One start of the program on the library: its settings read from the file as a new process reads
// them, and the database opened on the same file.
struct Start {
  explicit Start(const fs::path& settingsFile) : settings(settingsFile) {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    database = std::make_unique<SourcesDatabase>(std::move(options));
    database->dbQueue().drain();
  }
  ~Start() {
    database.reset();
    defaults.synchronize();
  }
  testing_support::SettingsFile settings;
  platform::UserDefaults& defaults = settings.defaults;
  std::unique_ptr<SourcesDatabase> database;
};

class SearchIndexRebuildInterruption : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    ::setenv("QUORVEL_DB_PATH", (folder().string() + "/").c_str(), 1);
    Start start(settings());
    start.database->dbQueue().sync([&] {
      start.database->executeSQLThrowing(kFixture, "test.setup");
      start.database->searchIndex().storeSearchIndexLanguage("en");
      start.database->searchIndex().rebuildSearchIndexLocked("en");
    });
  }
  void TearDown() override { ::unsetenv("QUORVEL_DB_PATH"); }

  fs::path folder() const { return dir.path() / "db"; }
  fs::path file() const { return folder() / "sources.db"; }
  fs::path settings() const { return dir.path() / "settings.json"; }
  std::string query(const std::string& sql) const { return queryText(file(), sql); }

  // The summaries of the search rows by item, and the items of the fuzzy rows: the whole of what the
  // two indexes hold.
  std::string summaries() const {
    return query("SELECT group_concat(summary, ',') FROM (SELECT summary FROM search_index ORDER BY rowid)");
  }
  std::string fuzzyRows() const {
    return query("SELECT group_concat(rowid, ',') FROM (SELECT rowid FROM title_fuzzy_index ORDER BY rowid)");
  }
  bool markedPending() const {
    return testing_support::SettingsFile(settings()).defaults.contains(kPendingKey);
  }

  static constexpr std::string_view kPendingKey = SearchIndexStore::kSearchIndexRebuildPendingKey;
  TempDir dir;
};

TEST_F(SearchIndexRebuildInterruption, AKillAnywhereInsideLeavesTheOldIndexWholeAndTheNextStartRebuilds) {
  struct Moment {
    std::string_view table;
    std::string_view point;
    std::int64_t rows;
  };
  const Moment moments[] = {
      {"search_index", "dropped", 0}, {"search_index", "created", 0},      {"search_index", "row", 1},
      {"search_index", "row", 3},     {"title_fuzzy_index", "dropped", 0}, {"title_fuzzy_index", "row", 2},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(std::string(moment.table) + " " + std::string(moment.point) + " " +
                 std::to_string(moment.rows));
    const auto end = runInChild([&] {
      Start start(settings());
      start.database->searchIndex().rebuildStepForTesting = [&](std::string_view table,
                                                                std::string_view point, std::int64_t rows) {
        if (table == moment.table && point == moment.point && rows == moment.rows) killSelf();
      };
      auto rebuild = start.database->searchIndex().rebuildSearchIndex("de");
      awaitResult(std::move(rebuild));
    });
    ASSERT_TRUE(end.killedByKill9());

    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(summaries(), kEnglishIndex);
    EXPECT_EQ(fuzzyRows(), "1,2,3");
    EXPECT_TRUE(markedPending());

    {
      // The next start's readiness check (the launch's, or a search's) makes the rebuild again.
      Start start(settings());
      auto ready = start.database->searchIndex().ensureSearchIndexReady("de");
      awaitResult(std::move(ready));
    }
    EXPECT_EQ(summaries(), kGermanIndex);
    EXPECT_EQ(fuzzyRows(), "1,2,3");
    EXPECT_FALSE(markedPending());

    // Back to the English index for the next moment.
    Start start(settings());
    auto back = start.database->searchIndex().rebuildSearchIndex("en");
    awaitResult(std::move(back));
    ASSERT_EQ(summaries(), kEnglishIndex);
  }
}

TEST_F(SearchIndexRebuildInterruption, ARebuildThatCommitsBeforeTheKillIsKeptWithoutAnother) {
  const auto end = runInChild([&] {
    Start start(settings());
    auto rebuild = start.database->searchIndex().rebuildSearchIndex("de");
    awaitResult(std::move(rebuild));
    // The settings were written through as the rebuild ended; the kill loses nothing of it.
    killSelf();
  });
  ASSERT_TRUE(end.killedByKill9());
  EXPECT_EQ(summaries(), kGermanIndex);
  EXPECT_FALSE(markedPending());
}

TEST_F(SearchIndexRebuildInterruption, AFailingStepRollsBothIndexesBackAndKeepsTheMarker) {
  Start start(settings());
  // The fuzzy fill fails after every search row was replaced, in the same savepoint.
  start.database->searchIndex().rebuildStepForTesting = [](std::string_view table, std::string_view point,
                                                           std::int64_t rows) {
    if (table == "title_fuzzy_index" && point == "row" && rows == 2) {
      throw std::runtime_error("database or disk is full");
    }
  };
  auto rebuild = start.database->searchIndex().rebuildSearchIndex("de");
  awaitResult(std::move(rebuild));
  EXPECT_EQ(summaries(), kEnglishIndex);
  EXPECT_EQ(fuzzyRows(), "1,2,3");
  EXPECT_TRUE(start.defaults.contains(kPendingKey));
}

// ---- Room, refused rows and an unwritable marker ------------------------------------------------

TEST_F(SearchIndexRebuildInterruption, ARebuildTheDiskHasNoRoomForWaitsIsToldOnceAndRunsOnceThereIsRoom) {
  platform::ManualExecutor observers;
  std::vector<LibraryStorageHealth::RoomShortage> told;
  {
    Start start(settings());
    LibraryStorageHealth& health = start.database->storageHealth();
    const auto observation = health.observeRoomShortages(
        observers.executor(),
        [&](const LibraryStorageHealth::RoomShortage& shortage) { told.push_back(shortage); });
    health.setFreeBytesForTesting(std::uintmax_t{1024 * 1024});
    const std::uintmax_t needed = start.database->dbQueue().sync(
        [&] { return start.database->searchIndex().searchIndexRebuildRoomLocked("de"); });
    EXPECT_GT(needed, std::uintmax_t{1024 * 1024});

    for (int check = 0; check < 2; ++check) {
      auto rebuild = start.database->searchIndex().rebuildSearchIndex("de");
      awaitResult(std::move(rebuild));
      observers.runUntilIdle();
    }
    // Not tried: the old index stands, the disk was never made to refuse a write, and the user was
    // told once what is needed.
    EXPECT_EQ(summaries(), kEnglishIndex);
    EXPECT_EQ(health.fault(), std::nullopt);
    EXPECT_EQ(told, (std::vector<LibraryStorageHealth::RoomShortage>{
                        {std::string(SearchIndexStore::kSearchIndexRebuildWork), needed, 1024 * 1024}}));
    EXPECT_TRUE(start.defaults.contains(kPendingKey));
    EXPECT_EQ(start.defaults.optionalInteger(SearchIndexStore::kSearchIndexRebuildRoomKey),
              static_cast<std::int64_t>(needed));
  }
  EXPECT_TRUE(markedPending());

  // A later start with room to spare makes it.
  Start start(settings());
  start.database->storageHealth().setFreeBytesForTesting(std::uintmax_t{1} << 40);
  auto ready = start.database->searchIndex().ensureSearchIndexReady("de");
  awaitResult(std::move(ready));
  EXPECT_EQ(summaries(), kGermanIndex);
  EXPECT_FALSE(start.defaults.contains(kPendingKey));
  EXPECT_FALSE(start.defaults.contains(SearchIndexStore::kSearchIndexRebuildRoomKey));
}

TEST_F(SearchIndexRebuildInterruption, ARowSQLiteRefusesIsLeftOutAndTheOtherRowsAreRebuilt) {
  Start start(settings());
  start.database->searchIndex().refuseRowForTesting = [](std::string_view table, std::int64_t itemId) {
    return table == "search_index" && itemId == 2;
  };
  auto rebuild = start.database->searchIndex().rebuildSearchIndex("de");
  awaitResult(std::move(rebuild));
  EXPECT_EQ(summaries(), "eins,drei");
  EXPECT_EQ(fuzzyRows(), "1,2,3");
  EXPECT_FALSE(start.defaults.contains(kPendingKey));
}

TEST_F(SearchIndexRebuildInterruption, ARebuildWhoseMarkerCannotBeWrittenWaitsForTheSettings) {
  Start start(settings());
  bool refusing = true;
  start.defaults.setFileWriterForTesting([&](const fs::path& file, const std::string& text) {
    if (refusing) throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "write");
    platform::writeFileAtomically(file, text);
  });
  auto rebuild = start.database->searchIndex().rebuildSearchIndex("de");
  awaitResult(std::move(rebuild));
  EXPECT_EQ(summaries(), kEnglishIndex);
  EXPECT_FALSE(markedPending());

  refusing = false;
  auto ready = start.database->searchIndex().ensureSearchIndexReady("de");
  awaitResult(std::move(ready));
  EXPECT_EQ(summaries(), kGermanIndex);
  EXPECT_FALSE(start.defaults.contains(kPendingKey));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
