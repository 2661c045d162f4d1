// The library's disk refusing writes and taking them again, on a real SQLite file whose writes the
// engine's file layer fails below its folder (the test seam) as a full or failing disk fails them:
// the fault is known from the first refused write however its statement handles it, told once,
// probed on the clock with growing delays, and ended by the first probe that commits.
#include "database/LibraryStorageHealth.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::ManualSetQueues;
using testing_support::queryText;
using testing_support::TestDatabase;

class LibraryStorageHealthTest : public ::testing::Test, protected ManualSetQueues {
 protected:
  LibraryStorageHealthTest() : db(databaseOptions()) {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO sources(id, type, namespace) VALUES (1, 'folder', 'ns')",
                             "test.setup");
    });
    observation = db->storageHealth().observe(
        main.executor(), [this](std::optional<StorageFault> fault) { told.push_back(fault); });
    manual.runUntilIdle();
    told.clear();
  }

  // One item written as the stores write: strictly, the failure thrown and caught by the caller;
  // true when it was stored.
  bool storeItem() {
    const int id = ++lastItem;
    return db.onWriteQueue([&] {
      try {
        db->executeSQLThrowing("INSERT INTO items(source_id, item_id, display_name) VALUES (1, 'i" +
                                   std::to_string(id) + "', 'I')",
                               "test.store");
        return true;
      } catch (const DBWriteError&) {
        return false;
      }
    });
  }
  std::string itemCount() { return queryText(db.file(), "SELECT COUNT(*) FROM items"); }

  TestDatabase db;
  int lastItem = 0;
  LibraryStorageHealth::Observation observation;
  std::vector<std::optional<StorageFault>> told;
};

TEST_F(LibraryStorageHealthTest, ARefusedWriteIsAFaultToldOnceUntilAProbeCommitsAgain) {
  struct Case {
    StorageFault fault;
  };
  for (const Case c : {Case{StorageFault::diskFull}, Case{StorageFault::ioError}}) {
    SCOPED_TRACE(std::string(toString(c.fault)));
    told.clear();
    db->failWritesBelowForTesting(db.folder(), c.fault);
    EXPECT_FALSE(storeItem());
    EXPECT_FALSE(storeItem());
    // A lenient write that only logs its failure counts the same.
    db.onWriteQueue(
        [&] { db->executeSQL("INSERT INTO items(source_id, item_id, display_name) VALUES (1, 'x', 'X')"); });
    manual.runUntilIdle();
    EXPECT_EQ(db->storageHealth().fault(), c.fault);
    EXPECT_EQ(told, (std::vector<std::optional<StorageFault>>{c.fault}));

    // Probes while the disk still refuses change nothing.
    clock.advance(1s);
    clock.advance(2s);
    EXPECT_EQ(db->storageHealth().fault(), c.fault);

    db->stopFailingWritesForTesting();
    clock.advance(4s);
    EXPECT_EQ(db->storageHealth().fault(), std::nullopt);
    EXPECT_EQ(told, (std::vector<std::optional<StorageFault>>{c.fault, std::nullopt}));
    EXPECT_TRUE(storeItem());
    EXPECT_EQ(queryText(db.file(), "PRAGMA integrity_check"), "ok");
    // Beyond the window in which a fault counts as the last one coming back.
    clock.advance(LibraryStorageHealth::kRecurrenceWindow);
  }
  EXPECT_EQ(itemCount(), "2");
}

// SQLite rolls back by itself a transaction whose commit the disk refused: the scope reports that
// failure in SQLite's words, not a rollback that found nothing to roll back.
TEST_F(LibraryStorageHealthTest, ACommitTheDiskRefusesIsReportedAsItselfWithTheLibraryAsItWas) {
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  const DBWriteError error = testing_support::writeErrorOf(db, [&] {
    db->withTransaction(TransactionMode::immediate, "test.store", [&] {
      db->executeSQLThrowing("INSERT INTO items(source_id, item_id, display_name) VALUES (1, 'a', 'A')",
                             "test.store.insert");
    });
  });
  EXPECT_EQ(error.operation, "test.store.commit");
  EXPECT_EQ(error.sqliteCode, SQLITE_FULL);
  EXPECT_EQ(error.message, "database or disk is full");
  EXPECT_EQ(describeForAlert(std::make_exception_ptr(error)),
            "tessaro could not save this change to your library: database or disk is full");
  db->stopFailingWritesForTesting();
  EXPECT_EQ(itemCount(), "0");
  EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));
  EXPECT_TRUE(storeItem());
}

TEST_F(LibraryStorageHealthTest, ProbesWaitTwiceAsLongEachTimeUpToTenSeconds) {
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  EXPECT_FALSE(storeItem());
  manual.runUntilIdle();
  // The delays after the refusal: 1, 2, 4, 8, 10, 10 s, so probes at 1, 3, 7, 15, 25 and 35 s. The
  // disk takes writes from 26 s on, which the probe at 35 s is the first to find.
  clock.advance(26s);
  db->stopFailingWritesForTesting();
  clock.advance(8s);
  EXPECT_TRUE(db->storageHealth().fault().has_value());
  clock.advance(1s);
  EXPECT_FALSE(db->storageHealth().fault().has_value());
}

TEST_F(LibraryStorageHealthTest, AFaultThatComesBackSoonGoesOnWithTheLongerDelays) {
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  EXPECT_FALSE(storeItem());
  manual.runUntilIdle();
  clock.advance(1s + 2s);  // two failed probes: the next delay is 4 s
  db->stopFailingWritesForTesting();
  clock.advance(4s);
  ASSERT_FALSE(db->storageHealth().fault().has_value());

  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  EXPECT_FALSE(storeItem());
  manual.runUntilIdle();
  db->stopFailingWritesForTesting();
  // Not after one second but after eight.
  clock.advance(7s);
  EXPECT_TRUE(db->storageHealth().fault().has_value());
  clock.advance(1s);
  EXPECT_FALSE(db->storageHealth().fault().has_value());
}

TEST_F(LibraryStorageHealthTest, WaitersResumeWhenWritesSucceedAndStopWhenCancelled) {
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  EXPECT_FALSE(storeItem());
  manual.runUntilIdle();

  std::optional<bool> waited;
  std::optional<bool> cancelledWait;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    auto waiting = db->storageHealth().waitUntilWritable();
    waited = co_await std::move(waiting);
  });
  platform::TaskHandle cancelled = platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    auto waiting = db->storageHealth().waitUntilWritable();
    cancelledWait = co_await std::move(waiting);
  });
  clock.advance(3s);
  EXPECT_FALSE(waited.has_value());
  cancelled.cancel();
  clock.advance(LibraryStorageHealth::kWaitPollInterval);
  EXPECT_EQ(cancelledWait, false);

  db->stopFailingWritesForTesting();
  clock.advance(4s + LibraryStorageHealth::kWaitPollInterval);
  EXPECT_EQ(waited, true);
}

TEST_F(LibraryStorageHealthTest, ARefusedWriteOfAnotherFileIsNoFaultOfTheLibrary) {
  // A copy the engine writes beside the library through the same file layer, as a backup does.
  const auto copy = db.dir().path() / "Backups" / "copy";
  std::filesystem::create_directories(copy);
  db->failWritesBelowForTesting(copy, StorageFault::diskFull);
  EXPECT_THROW(run(db->exportDatabase(copy / "sources.db")), DatabaseBackupError);
  EXPECT_FALSE(db->storageHealth().fault().has_value());
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(storeItem());
}

// A start on a library whose disk refuses writes (a full home disk): its migration cannot be
// written, but the library is read and shown as it stands, its Sets and items, nothing is added to
// it, and the start is finished once the disk takes writes again.
TEST_F(LibraryStorageHealthTest, AStartOnAFullDiskReadsTheLibraryAndFinishesOnceTheDiskTakesWrites) {
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sets(id, name) VALUES ('main-set', 'Main');"
        "INSERT INTO items(source_id, item_id, display_name) VALUES (1, 'a', 'A'), (1, 'b', 'B');",
        "test.setup");
  });
  int migrations = 0;
  SourcesDatabase::Options options = databaseOptions();
  options.holdStartupForTesting = true;
  options.migrationStepForTesting = [&](SourcesDatabase& database) {
    ++migrations;
    database.executeSQLThrowing("UPDATE sources SET display_name = 'migrated' WHERE id = 1",
                                "test.migration");
  };
  db.reopen(options);
  observation = db->storageHealth().observe(
      main.executor(), [this](std::optional<StorageFault> fault) { told.push_back(fault); });
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  db->releaseStartupForTesting();
  manual.runUntilIdle();
  EXPECT_EQ(migrations, 1);
  EXPECT_EQ(told, (std::vector<std::optional<StorageFault>>{StorageFault::diskFull}));

  const std::vector<SourceStore::DataSetInfo> sets =
      run(db->performRead([](SourcesDatabase& database) { return database.sources().listDataSets(); }));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].id, "main-set");
  const std::vector<ItemHeader> items = run(db->performRead([](SourcesDatabase& database) {
    return database.items().getItemHeadersByIdsRead({1, 2});
  }));
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM sets"), "1");

  db->stopFailingWritesForTesting();
  clock.advance(LibraryStorageHealth::kFirstProbeDelay);
  manual.runUntilIdle();
  EXPECT_EQ(db->storageHealth().fault(), std::nullopt);
  EXPECT_EQ(migrations, 2);
  EXPECT_EQ(queryText(db.file(), "SELECT display_name FROM sources WHERE id = 1"), "migrated");
  EXPECT_EQ(queryText(db.file(), "PRAGMA integrity_check"), "ok");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
