// The library's disk refusing writes and taking them again, on a real SQLite file whose writes the
// engine's file layer fails below its folder (the test seam) as a full, failing or read-only disk
// fails them: the fault is known from the first refused write however its statement handles it,
// told once, probed on the clock with growing delays, and ended by the first probe that commits.
// A library file replaced under the engine, or a lock lost, ends the writes for the run.
#include "database/LibraryStorageHealth.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/WholeFile.h"
#include "support/Eventually.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::ManualSetQueues;
using testing_support::queryText;
using testing_support::sideOf;
using testing_support::TestDatabase;

// The bytes of each file that exists, by name.
std::map<std::string, std::string> bytesOf(const std::vector<fs::path>& files) {
  std::map<std::string, std::string> bytes;
  for (const fs::path& file : files) {
    if (auto content = platform::readWholeFileIfPresent(file)) bytes[file.string()] = *content;
  }
  return bytes;
}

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
  for (const Case c :
       {Case{StorageFault::diskFull}, Case{StorageFault::ioError}, Case{StorageFault::readOnly}}) {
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
  EXPECT_EQ(itemCount(), "3");
}

// A flush the disk fails once (the commits themselves went through): a fault, told once, that the
// next probe ends, so the words that storing stopped do not stay while it goes on.
TEST_F(LibraryStorageHealthTest, AFlushThatFailsOnceIsAFaultTheNextProbeEnds) {
  EXPECT_TRUE(storeItem());
  db->failSyncsBelowForTesting(db.folder(), 1);
  db.onWriteQueue([&] { db->executeSQL("PRAGMA wal_checkpoint(TRUNCATE)"); });
  manual.runUntilIdle();
  EXPECT_EQ(db->storageHealth().fault(), StorageFault::ioError);
  EXPECT_TRUE(storeItem());
  clock.advance(LibraryStorageHealth::kFirstProbeDelay);
  EXPECT_EQ(db->storageHealth().fault(), std::nullopt);
  EXPECT_EQ(told, (std::vector<std::optional<StorageFault>>{StorageFault::ioError, std::nullopt}));
  EXPECT_EQ(itemCount(), "2");
}

// A library that SQLite keeps read-only: its log could only be opened for reading when the start
// opened it (a folder or a file that refused writes then). The start reads it as it is and tells it
// as read-only; once the log can be written, the probe opens the connections again and the writes
// go on without a restart, the start's migrations with them.
TEST_F(LibraryStorageHealthTest, ALibraryKeptReadOnlyTakesWritesAgainWithoutARestart) {
  EXPECT_TRUE(storeItem());
  db.close();
  // A log left beside the file, as a program that ended without its checkpoint leaves it.
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.file().c_str(), &handle), SQLITE_OK);
    int persist = 1;
    sqlite3_file_control(handle, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    ASSERT_EQ(sqlite3_exec(handle, "UPDATE sources SET display_name = 'kept' WHERE id = 1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
  }
  ASSERT_TRUE(fs::exists(db.file().string() + "-wal"));
  int migrations = 0;
  SourcesDatabase::Options options = databaseOptions();
  options.holdStartupForTesting = true;
  options.migrationStepForTesting = [&](SourcesDatabase& database) {
    ++migrations;
    database.executeSQLThrowing("UPDATE sources SET namespace = 'migrated' WHERE id = 1", "test.migration");
  };
  db.reopen(options);
  observation = db->storageHealth().observe(
      main.executor(), [this](std::optional<StorageFault> fault) { told.push_back(fault); });
  db->treatAsReadOnlyBelowForTesting(db.file().string() + "-wal");
  db->releaseStartupForTesting();
  manual.runUntilIdle();
  EXPECT_EQ(db->storageHealth().fault(), StorageFault::readOnly);
  EXPECT_EQ(told, (std::vector<std::optional<StorageFault>>{StorageFault::readOnly}));
  EXPECT_FALSE(storeItem());
  // Read as it is, with what its log holds.
  EXPECT_EQ(run(db->performRead([](SourcesDatabase& database) {
              std::optional<std::string> name;
              database.withReadConnection([&](sqlite3* connection) {
                name = SourcesDatabase::querySingleTrimmedText(
                    connection, "SELECT display_name FROM sources WHERE id = 1");
              });
              return name;
            })),
            "kept");
  // Still read-only: the probes change nothing, and leave the connections as they are.
  clock.advance(1s + 2s);
  EXPECT_EQ(db->storageHealth().fault(), StorageFault::readOnly);

  db->treatAsReadOnlyBelowForTesting({});
  clock.advance(4s);
  EXPECT_EQ(db->storageHealth().fault(), std::nullopt);
  EXPECT_EQ(told, (std::vector<std::optional<StorageFault>>{StorageFault::readOnly, std::nullopt}));
  EXPECT_TRUE(storeItem());
  EXPECT_EQ(migrations, 2);
  EXPECT_EQ(queryText(db.file(), "SELECT display_name || ',' || namespace FROM sources WHERE id = 1"),
            "kept,migrated");
  EXPECT_EQ(itemCount(), "2");
  EXPECT_EQ(queryText(db.file(), "PRAGMA integrity_check"), "ok");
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

// Another library renamed over the one open, or the file removed: the watch of the library's
// folder finds it at once. Nothing the program does afterwards reaches the file it had open or the
// one now in its place, the old log and shared memory are gone from the library's names (a kill now
// would leave nothing for the next start to apply to the new file), no probe ends the fault, and
// once the program is gone the new file opens whole with its own rows.
TEST_F(LibraryStorageHealthTest, ALibraryFileReplacedOrRemovedUnderTheProgramIsNeverWrittenAgain) {
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "renamed over" : "removed");
    const std::string suffix = replaced ? "1" : "2";
    if (!replaced) {
      // The library the first round left in the place: the other one.
      db.reopen(databaseOptions());
      told.clear();
      observation = db->storageHealth().observe(
          main.executor(), [this](std::optional<StorageFault> fault) { told.push_back(fault); });
    }
    ASSERT_TRUE(storeItem());
    const std::string itemsBefore = itemCount();
    // The other library: this one as it is now, with a row of its own.
    const fs::path other = db.dir().path() / "other.db";
    fs::remove(other);
    db.onWriteQueue([&] { db->executeSQLThrowing("VACUUM INTO '" + other.string() + "'", "test.copy"); });
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &handle), SQLITE_OK);
    const std::string insert =
        "INSERT INTO items(source_id, item_id, display_name) VALUES (1, 'other" + suffix + "', 'O')";
    ASSERT_EQ(sqlite3_exec(handle, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    // Names that still lead to the files the program has open once the library's names do not.
    const fs::path keptFile = db.dir().path() / "open.db";
    const fs::path keptLog = db.dir().path() / "open.db-wal";
    fs::remove(keptFile);
    fs::remove(keptLog);
    fs::create_hard_link(db.file(), keptFile);
    fs::create_hard_link(sideOf(db.file(), "-wal"), keptLog);

    if (replaced) {
      fs::rename(other, db.file());
    } else {
      fs::remove(db.file());
    }
    ASSERT_TRUE(eventually([&] { return db->storageHealth().fault().has_value(); }));
    EXPECT_EQ(db->storageHealth().fault(), StorageFault::replaced);
    EXPECT_FALSE(fs::exists(sideOf(db.file(), "-wal")));
    EXPECT_FALSE(fs::exists(sideOf(db.file(), "-shm")));
    const auto before = bytesOf({keptFile, keptLog, db.file()});

    EXPECT_FALSE(storeItem());
    db.onWriteQueue([&] { db->executeSQL("PRAGMA wal_checkpoint(TRUNCATE)"); });
    // The quit tries no checkpoint either: none fails.
    std::shared_future<bool> quit = db->optimizeAndCheckpointForQuit();
    manual.runUntilIdle();
    EXPECT_TRUE(quit.get());
    clock.advance(1min);
    EXPECT_EQ(db->storageHealth().fault(), StorageFault::replaced);
    manual.runUntilIdle();
    EXPECT_EQ(told, (std::vector<std::optional<StorageFault>>{StorageFault::replaced}));
    // What the program has open is still read as it was.
    EXPECT_EQ(run(db->performRead([](SourcesDatabase& database) {
                std::optional<std::string> count;
                database.withReadConnection([&](sqlite3* connection) {
                  count = SourcesDatabase::querySingleTrimmedText(connection, "SELECT COUNT(*) FROM items");
                });
                return count;
              })),
              itemsBefore);
    EXPECT_EQ(bytesOf({keptFile, keptLog, db.file()}), before);

    // The connections' end changes nothing at the names either.
    db.close();
    EXPECT_EQ(bytesOf({keptFile, keptLog, db.file()}), before);
    EXPECT_FALSE(fs::exists(sideOf(db.file(), "-wal")));
    if (replaced) {
      EXPECT_EQ(queryText(db.file(), "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(queryText(db.file(), "SELECT group_concat(item_id) FROM items ORDER BY id"), "i1,other1");
    }
  }
}

// The library's lock lost to another copy: from that moment nothing reaches the library, the work
// waits as under a full disk, and no probe ends it.
TEST_F(LibraryStorageHealthTest, ALibraryWhoseLockWasLostTakesNoMoreWrites) {
  ASSERT_TRUE(storeItem());
  db.onWriteQueue([&] { db->executeSQL("PRAGMA wal_checkpoint(TRUNCATE)"); });
  const auto before = bytesOf({db.file(), sideOf(db.file(), "-wal")});
  db->storageHealth().noteRefusedWrite(StorageFault::lockLost);
  EXPECT_FALSE(storeItem());
  clock.advance(1min);
  manual.runUntilIdle();
  EXPECT_EQ(db->storageHealth().fault(), StorageFault::lockLost);
  EXPECT_EQ(told, (std::vector<std::optional<StorageFault>>{StorageFault::lockLost}));
  EXPECT_EQ(bytesOf({db.file(), sideOf(db.file(), "-wal")}), before);
  // A fault of the disk met afterwards does not take its place.
  db->storageHealth().noteRefusedWrite(StorageFault::diskFull);
  EXPECT_EQ(db->storageHealth().fault(), StorageFault::lockLost);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
