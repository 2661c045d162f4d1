/*
 * Exports a live SQLite library to a backup file and checks the copy, the errors and what is left
 * on disk. An export writes to a ".tmp" file beside the destination, copies pages in steps and
 * moves the finished file into place, and the tests stop it at each of these stages.
 * BackupDatabase runs on a manual clock, so retry waits pass in virtual time.
 * backupStepForTesting_ stands in for the SQLite step call, which lets a test count steps, answer
 * busy or read in the middle of a copy.
 */
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "database/DatabaseMaintenance.h"
#include "database/DatabaseTestSupport.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::queryText;
using testing_support::TestDatabase;

// Whether this process holds a descriptor on the file: a connection to it is still open.
bool isOpenInThisProcess(const fs::path& file) {
  // The links under /proc/self/fd hold resolved absolute paths, so the wanted path must be
  // resolved as well. The weak form also accepts a file that does not exist.
  const fs::path wanted = fs::weakly_canonical(file);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and the reading of its link; the error code
    // turns that into a skipped entry instead of an exception.
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target == wanted) return true;
  }
  return false;
}

// Opening the stream truncates an existing file, and its destructor flushes and closes it before
// the caller goes on.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A database on virtual time holding a few rows worth copying.
struct BackupDatabase {
  // Fills one source and 300 items of 800 hex characters each, so that the copy has real pages to
  // move. The insert goes through the write queue, like other writes to the library.
  BackupDatabase() : clock(manual), db(options()) {
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'folder:notes');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
          "INSERT INTO items (source_id, item_id, display_name, content) "
          "SELECT 1, 'note-' || i || '.md', 'Note ' || i, hex(randomblob(400)) FROM n;",
          "test.fill");
    });
  }

  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.clock = &clock;
    return options;
  }

  // Export through the throwing write bridge, as the backup writer calls it.
  void exportTo(const fs::path& destination) { awaitResult(db->exportDatabase(destination)); }

  // The order of these members matters: clock is built from manual, and db takes the address of
  // clock through options(). They are destroyed in reverse, so the clock outlives the database
  // that uses it.
  platform::ManualExecutor manual;
  platform::ManualClock clock;
  TestDatabase db;
};

// What a copy must show: a whole database with the rows of the original.
void expectWholeCopy(const fs::path& copy, const fs::path& original) {
  EXPECT_EQ(queryText(copy, "PRAGMA integrity_check;"), "ok");
  for (const char* table : {"sources", "items", "chunks"}) {
    const std::string count = std::string("SELECT count(*) FROM ") + table;
    EXPECT_EQ(queryText(copy, count), queryText(original, count)) << table;
  }
  // Equal counts would also hold for two empty tables, so the number of items is checked against
  // the 300 rows inserted.
  EXPECT_EQ(queryText(copy, "SELECT count(*) FROM items"), "300");
}

TEST(BackupExport, WritesAWholeCopyIntoANewFolderAndReplacesLeftovers) {
  BackupDatabase b;
  // Neither folder exists yet, so the export has to create both.
  const fs::path destination = b.db.dir().path() / "backups" / "2025-01-01" / "sources.db";
  const fs::path temporary = destination.parent_path() / "sources.db.tmp";

  // Reads keep being answered while the export holds the write queue.
  std::optional<std::string> readDuringCopy;
  // The hook replaces the step call, so it must pass on to sqlite3_backup_step or no page is
  // copied.
  b.db->backupStepForTesting_ = [&](sqlite3_backup* backup, int pages) {
    EXPECT_EQ(pages, 250);
    // One read during the first step is enough. It has to finish inside the step, so a read that
    // waited for the write queue would never return.
    if (!readDuringCopy) {
      readDuringCopy = b.db.onReadQueue([&] {
        return SourcesDatabase::querySingleTrimmedText(b.db->internals().readLease().get(),
                                                       "SELECT count(*) FROM items");
      });
    }
    return sqlite3_backup_step(backup, pages);
  };
  b.exportTo(destination);
  EXPECT_EQ(readDuringCopy, "300");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(isOpenInThisProcess(destination));
  EXPECT_TRUE(isOpenInThisProcess(b.db.file())) << "the check itself sees open files";
  expectWholeCopy(destination, b.db.file());

  // A second export into the same folder replaces a stale temporary file and the old copy.
  b.db.onWriteQueue([&] { b.db->executeSQLThrowing("DELETE FROM items WHERE id > 100;", "test.delete"); });
  // The checks above opened the copy, which can leave these side files. They belong to the old
  // database and must not lie beside the new one; removing a file that is absent is no error.
  fs::remove(destination.string() + "-wal");
  fs::remove(destination.string() + "-shm");
  writeFile(temporary, "not a database");
  writeFile(destination, "an old copy");
  b.exportTo(destination);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(queryText(destination, "PRAGMA integrity_check;"), "ok");
  // With 200 rows deleted since the first export, a count of 100 shows that this is the new copy.
  EXPECT_EQ(queryText(destination, "SELECT count(*) FROM items"), "100");
}

TEST(BackupExport, AnExportOfALibraryThatCannotBeWrittenFailsWithTheRefusalAndWritesNothing) {
  // Start-up is held back so that the folder can be put in place before the database is first
  // opened.
  TestDatabase db(SourcesDatabase::Options{.holdStartupForTesting = true});
  // A folder where the database file should be: the write connection cannot open, so the start-up
  // refuses the library.
  fs::create_directories(db.file());
  // The queue must be drained before the refusal is read, since start-up runs on it after the
  // release.
  db->releaseStartupForTesting();
  db->dbQueue().drain();
  ASSERT_TRUE(db->startupRefusalState().has_value());
  ASSERT_EQ(db->startupRefusalState()->kind, DatabaseStartupRefusal::Kind::unwritable);

  const fs::path destination = db.dir().path() / "backups" / "sources.db";
  try {
    awaitResult(db->exportDatabase(destination));
    ADD_FAILURE() << "no error";
  } catch (const DatabaseStartupRefusedError& error) {
    EXPECT_EQ(error.refusal, *db->startupRefusalState());
  }
  // Not even the backup folder is made, so the refusal comes before any work on the destination.
  EXPECT_FALSE(fs::exists(destination.parent_path()));
}

TEST(BackupExport, BusyAndLockedAnswersAreRetriedFiftyTimesFiftyMillisecondsApart) {
  struct Case {
    int refusals;
    int answer;
    bool succeeds;
  };
  // Fifty refusals are the most that an export survives: call 51 then does the real step. With 51
  // refusals, call 51 is refused too and its answer becomes the error.
  const Case cases[] = {
      {50, SQLITE_BUSY, true},
      {50, SQLITE_LOCKED, true},
      {51, SQLITE_BUSY, false},
      {51, SQLITE_LOCKED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.refusals << " x " << c.answer);
    BackupDatabase b;
    const fs::path destination = b.db.dir().path() / "copy" / "sources.db";
    int calls = 0;
    b.db->backupStepForTesting_ = [&](sqlite3_backup* backup, int pages) {
      return ++calls <= c.refusals ? c.answer : sqlite3_backup_step(backup, pages);
    };
    // Read after the database is set up, so the difference below covers the export alone.
    const auto started = b.clock.steadyNow();
    try {
      b.exportTo(destination);
      EXPECT_TRUE(c.succeeds);
      expectWholeCopy(destination, b.db.file());
    } catch (const DatabaseBackupError& error) {
      EXPECT_FALSE(c.succeeds);
      EXPECT_EQ(error.kind(), DatabaseBackupError::Kind::backupStepFailed);
      EXPECT_EQ(error.code(), c.answer);
      EXPECT_EQ(error.what(),
                "SQLite backup failed (step): code=" + std::to_string(c.answer) + " " + error.message());
      EXPECT_FALSE(fs::exists(destination));
      // The unfinished copy stays for the next export to remove, closed.
      EXPECT_TRUE(fs::exists(destination.string() + ".tmp"));
      EXPECT_FALSE(isOpenInThisProcess(destination.string() + ".tmp"));
    }
    if (c.succeeds) {
      EXPECT_GT(calls, c.refusals);
    } else {
      // The last refusal is the last call, so the export does not try again after giving up.
      EXPECT_EQ(calls, c.refusals);
    }
    // Fifty waits in every case: the answer that ends the copy is not waited on.
    EXPECT_EQ(b.clock.steadyNow() - started, 50 * 50ms);
  }
}

TEST(BackupExport, ACopyTheDiskRefusesFailsWithSQLitesOwnWordsForIt) {
  struct Case {
    StorageFault fault;
    int code;
    const char* words;
  };
  // The write fault is reported by its extended code, SQLITE_IOERR_WRITE, which is 10 + 3 * 256 =
  // 778, while the words are those of the general I/O error.
  for (const Case c : {Case{StorageFault::diskFull, SQLITE_FULL, "database or disk is full"},
                       Case{StorageFault::ioError, SQLITE_IOERR_WRITE, "disk I/O error"}}) {
    SCOPED_TRACE(c.words);
    BackupDatabase b;
    const fs::path destination = b.db.dir().path() / "Backups" / "copy" / "sources.db";
    // The folder is made before the fault is set, so creating it is not part of what fails.
    fs::create_directories(destination.parent_path());
    // The disk of the Backups folder refuses every write, as a full or failing one does.
    b.db->failWritesBelowForTesting(destination.parent_path(), c.fault);
    try {
      b.exportTo(destination);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseBackupError& error) {
      EXPECT_EQ(error.kind(), DatabaseBackupError::Kind::backupStepFailed);
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(std::string(error.what()),
                "SQLite backup failed (step): code=" + std::to_string(c.code) + " " + c.words);
    }
    EXPECT_FALSE(fs::exists(destination));
    // Only the copy's disk refused: the library's own writes go on.
    EXPECT_FALSE(b.db->storageHealth().fault().has_value());
  }
}

TEST(BackupExport, AFailedMoveReportsTheFileSystemErrorAndLeavesTheClosedCopy) {
  BackupDatabase b;
  // A folder that is not empty stands at the destination, so it can be neither removed nor replaced.
  const fs::path destination = b.db.dir().path() / "copy" / "sources.db";
  // The inner folder keeps the destination from being empty, as a plain remove would delete an
  // empty one.
  fs::create_directories(destination / "inside");
  try {
    b.exportTo(destination);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseBackupError& error) {
    EXPECT_EQ(error.kind(), DatabaseBackupError::Kind::moveFailed);
    // Renaming a file onto a folder gives EISDIR, and its system message must reach the caller
    // unchanged.
    EXPECT_EQ(error.what(), "Unable to finalize backup file: " + std::system_category().message(EISDIR));
  }
  const fs::path temporary = destination.string() + ".tmp";
  EXPECT_FALSE(isOpenInThisProcess(temporary));
  // The move comes after the copy is complete and closed, so the temporary file already holds the
  // whole library.
  expectWholeCopy(temporary, b.db.file());
}

TEST(BackupExport, AnUnopenableTemporaryFileFailsBeforeTheCopy) {
  BackupDatabase b;
  const fs::path destination = b.db.dir().path() / "copy" / "sources.db";
  // A folder with contents at the temporary path can neither be removed as a leftover nor opened
  // as a database.
  fs::create_directories(destination.string() + ".tmp/inside");
  bool stepped = false;
  b.db->backupStepForTesting_ = [&](sqlite3_backup* backup, int pages) {
    stepped = true;
    return sqlite3_backup_step(backup, pages);
  };
  try {
    b.exportTo(destination);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseBackupError& error) {
    EXPECT_EQ(error.kind(), DatabaseBackupError::Kind::openDestinationFailed);
    EXPECT_EQ(std::string(error.what()),
              "Unable to open destination database for backup: unable to open database file");
  }
  // No page may be copied once opening the destination has failed.
  EXPECT_FALSE(stepped);
}

TEST(BackupExport, ErrorDescriptionsFollowTheirCase) {
  struct Case {
    DatabaseBackupError error;
    DatabaseBackupError::Kind kind;
    std::string description;
  };
  // These are the kinds that the exports above do not raise, so they are built directly. Only the
  // finish error carries a code, and it appears in the text before the message.
  const Case cases[] = {
      {DatabaseBackupError::checkpointFailed("busy"), DatabaseBackupError::Kind::checkpointFailed,
       "Unable to checkpoint WAL before backup: busy"},
      {DatabaseBackupError::backupInitFailed("m"), DatabaseBackupError::Kind::backupInitFailed,
       "Unable to start SQLite backup: m"},
      {DatabaseBackupError::backupFinishFailed(11, "malformed"),
       DatabaseBackupError::Kind::backupFinishFailed, "SQLite backup failed (finish): code=11 malformed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.what(), c.description);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
