// The engine's library under what other programs and users do to its files, as a user without
// root's rights, with cp and rm run as processes of their own: a copy written over the open library
// is left exactly as it was put and opens whole; a removed log or shared memory loses no committed
// star, its log folded into the library through the engine's own connection before its writes end;
// a quit's last checkpoint that a reader kept from finishing is no fold; and the library is its
// user's alone. On one manual executor with a manual clock; the watch's own thread is waited for
// with a bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "database/DatabaseTestSupport.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetTestSupport.h"
#include "platform/AtomicFile.h"
#include "platform/WholeFile.h"
#include "support/Eventually.h"
#include "support/ForkedChild.h"
#include "support/OutsideProgram.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::expectChildPassed;
using testing_support::ManualSetQueues;
using testing_support::queryText;
using testing_support::runAsUnprivilegedUser;
using testing_support::runOutsideProgram;
using testing_support::sideOf;
using testing_support::TestDatabase;

// What the database file itself holds, its log left out (SQLite reads it as a file nothing writes).
std::string inTheFileAlone(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "<unreadable>";
  const std::string uri = "file:" + file.string() + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return value;
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A library of starred items, made in the child that runs the test's body.
struct StarredLibrary : ManualSetQueues {
  StarredLibrary() : db(databaseOptions()) {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO sources(id, type, namespace) VALUES (1, 'folder', 'ns')",
                             "test.setup");
    });
    manual.runUntilIdle();
  }
  // One starred item, committed on its own; false when the library refused it.
  bool star() {
    const int id = ++stars;
    return db.onWriteQueue([&] {
      try {
        db->executeSQLThrowing(
            "INSERT INTO items(source_id, item_id, display_name, is_starred) VALUES (1, 's" +
                std::to_string(id) + "', 'S', 1)",
            "test.star");
        return true;
      } catch (const DBWriteError&) {
        return false;
      }
    });
  }
  std::optional<StorageFault> fault() {
    manual.runUntilIdle();
    return db->storageHealth().fault();
  }
  std::string countThroughTheEngine() {
    return run(db->performRead([](SourcesDatabase& database) {
      std::optional<std::string> count;
      database.withReadConnection([&](sqlite3* connection) {
        count = SourcesDatabase::querySingleTrimmedText(connection, "SELECT count(*) FROM items");
      });
      return count.value_or("<none>");
    }));
  }

  TestDatabase db;
  int stars = 0;
};

constexpr const char* kStarred = "SELECT count(*) FROM items WHERE is_starred = 1";

// `cp backup.db sources.db` over the open library writes into the file the engine has open: from the
// moment it is seen nothing more of the engine's reaches the file, and nothing of the old log is
// applied to it. The copy is the library as it was before more work was done, shorter than the file
// the engine reads through its memory map, whose pages past the copy's end the engine's reads then
// meet. Afterwards the file is byte for byte the copy, and opens whole with the copy's rows.
TEST(LibraryFileChanges, ACopyWrittenOverTheOpenLibraryIsLeftExactlyAsItWasPut) {
  expectChildPassed(runAsUnprivilegedUser([] {
    StarredLibrary library;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(library.star());
    const fs::path backup = library.db.dir().path() / "backup.db";
    library.db.onWriteQueue(
        [&] { library.db->executeSQLThrowing("VACUUM INTO '" + backup.string() + "'", "test"); });
    // Work done since, some of it folded into the file, which grows past the copy's size.
    library.db.onWriteQueue([&] {
      library.db->executeSQLThrowing(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO items(source_id, item_id, display_name) SELECT 1, 'w' || i, hex(randomblob(400)) FROM "
          "n",
          "test.work");
      library.db->executeSQL("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(library.star());
    EXPECT_EQ(library.countThroughTheEngine(), "2010");
    const std::string put = platform::readWholeFile(backup);
    EXPECT_LT(put.size(), fs::file_size(library.db.file()));

    EXPECT_EQ(runOutsideProgram({"cp", backup.string(), library.db.file().string()}), 0);
    EXPECT_TRUE(eventually([&] { return library.fault().has_value(); }));
    EXPECT_EQ(library.fault(), StorageFault::replaced);
    EXPECT_EQ(library.db->storageHealth().libraryFileChange(),
              (LibraryFileChange{"sources.db", LibraryFileChange::Kind::written}));
    // Reads through the old map past the copy's end answer something; the process goes on.
    (void)library.countThroughTheEngine();
    EXPECT_FALSE(library.star());
    // The quit tries no checkpoint: none fails.
    std::shared_future<bool> quit = library.db->optimizeAndCheckpointForQuit();
    library.manual.runUntilIdle();
    EXPECT_TRUE(quit.get());
    library.db.close();

    EXPECT_EQ(platform::readWholeFile(library.db.file()), put);
    EXPECT_FALSE(fs::exists(sideOf(library.db.file(), "-wal")));
    EXPECT_FALSE(fs::exists(sideOf(library.db.file(), "-shm")));
    EXPECT_EQ(queryText(library.db.file(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(queryText(library.db.file(), kStarred), "5");
    return 0;
  }));
}

// `rm sources.db-shm` (the index of the log) or `rm sources.db-wal` (the log, which the engine still
// has open), or another file renamed over the log: stars committed into the log and not yet in the
// library's file are folded into it through the engine's own connection before its writes end, so
// every committed star is in the file at the path, and the change told names the file.
TEST(LibraryFileChanges, ARemovedLogOrSharedMemoryLosesNoCommittedStar) {
  struct Case {
    const char* suffix;
    bool renamedOver;
  };
  for (const Case c : {Case{"-shm", false}, Case{"-wal", false}, Case{"-wal", true}}) {
    SCOPED_TRACE(std::string(c.suffix) + (c.renamedOver ? " renamed over" : " removed"));
    expectChildPassed(runAsUnprivilegedUser([&] {
      StarredLibrary library;
      for (int i = 0; i < 31; ++i) EXPECT_TRUE(library.star());
      // In the log only: the file alone holds none of them.
      EXPECT_EQ(inTheFileAlone(library.db.file(), "SELECT count(*) FROM sqlite_master WHERE name = 'items'"),
                "1");
      EXPECT_EQ(inTheFileAlone(library.db.file(), kStarred), "0");

      const fs::path gone = sideOf(library.db.file(), c.suffix);
      if (c.renamedOver) {
        const fs::path stranger = library.db.dir().path() / "stranger";
        platform::writeFileAtomically(stranger, "not a log");
        EXPECT_EQ(runOutsideProgram({"mv", stranger.string(), gone.string()}), 0);
      } else {
        EXPECT_EQ(runOutsideProgram({"rm", gone.string()}), 0);
      }
      EXPECT_TRUE(eventually([&] { return library.fault().has_value(); }));
      EXPECT_EQ(library.fault(), StorageFault::replaced);
      const LibraryFileChange change{
          gone.filename().string(),
          c.renamedOver ? LibraryFileChange::Kind::replaced : LibraryFileChange::Kind::removed, true};
      EXPECT_EQ(library.db->storageHealth().libraryFileChange(), change);
      EXPECT_EQ(inTheFileAlone(library.db.file(), kStarred), "31");
      EXPECT_FALSE(library.star());
      library.db.close();
      EXPECT_EQ(inTheFileAlone(library.db.file(), kStarred), "31");
      if (!c.renamedOver) {
        EXPECT_EQ(queryText(library.db.file(), "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(queryText(library.db.file(), kStarred), "31");
      }
      return 0;
    }));
  }
}

// Another process writes the library's file through SQLite while it has the library open: a
// checkpoint of the engine's log by a program such as the sqlite3 tool, or by another copy of the
// program, which holds the library's lock then. The engine writes nothing more, but the log and
// shared memory at the names are that process's too and stay; another copy's doing is told as the
// library taken over (lockLost), not replaced.
TEST(LibraryFileChanges, AWriteByAProcessThatHasTheLibraryOpenLeavesItsLogInPlace) {
  for (const bool anotherCopy : {false, true}) {
    SCOPED_TRACE(anotherCopy ? "another copy, holding the lock" : "a program through SQLite");
    expectChildPassed(runAsUnprivilegedUser([&] {
      // The other process, forked before the engine makes threads: it opens the library once told,
      // folds the engine's log into the file and keeps the library open until told to end.
      int go[2];
      int done[2];
      EXPECT_EQ(::pipe(go), 0);
      EXPECT_EQ(::pipe(done), 0);
      char byte = 0;
      const fs::path folder = fs::path(std::getenv("TMPDIR")) / "peer";
      fs::create_directories(folder);
      const fs::path file = folder / "sources.db";
      const pid_t peer = ::fork();
      if (peer == 0) {
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        if (anotherCopy) {
          const int lock = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
        }
        sqlite3* other = nullptr;
        if (sqlite3_open(file.c_str(), &other) != SQLITE_OK ||
            sqlite3_exec(other, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr) != SQLITE_OK) {
          ::_exit(4);
        }
        (void)::write(done[1], "d", 1);
        (void)::read(go[0], &byte, 1);
        sqlite3_close(other);
        ::_exit(0);
      }
      ::setenv("QUORVEL_DB_PATH", file.c_str(), 1);
      {
        ManualSetQueues queues;
        SourcesDatabase engine(queues.databaseOptions());
        engine.dbQueue().drain();
        engine.dbQueue().sync([&] {
          engine.executeSQLThrowing("INSERT INTO sources(id, type, namespace) VALUES (1, 'folder', 'ns')",
                                    "test");
        });
        const fs::path log = sideOf(file, "-wal");
        const fs::path index = sideOf(file, "-shm");
        EXPECT_GT(fs::file_size(log), 0u);
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        EXPECT_EQ(::read(done[0], &byte, 1), 1);
        EXPECT_TRUE(eventually([&] {
          queues.manual.runUntilIdle();
          return engine.storageHealth().fault().has_value();
        }));
        EXPECT_EQ(engine.storageHealth().fault(),
                  anotherCopy ? StorageFault::lockLost : StorageFault::replaced);
        if (anotherCopy) {
          EXPECT_EQ(engine.storageHealth().libraryFileChange(), std::nullopt);
        } else {
          EXPECT_EQ(engine.storageHealth().libraryFileChange(),
                    (LibraryFileChange{"sources.db", LibraryFileChange::Kind::written}));
        }
        EXPECT_TRUE(fs::exists(log));
        EXPECT_TRUE(fs::exists(index));
      }
      EXPECT_EQ(::write(go[1], "e", 1), 1);
      int status = -1;
      EXPECT_EQ(::waitpid(peer, &status, 0), peer);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(queryText(file, "SELECT namespace FROM sources"), "ns");
      return 0;
    }));
  }
}

// A reader of another connection holds a snapshot of the library while the quit's last checkpoint
// runs: SQLite answers the checkpoint OK, with its busy column set, and the log is not folded; the
// quit says so. Without that reader the same quit folds the log.
TEST(LibraryFileChanges, AQuitWhoseLastCheckpointAReaderKeptFromFinishingIsNoFold) {
  expectChildPassed(runAsUnprivilegedUser([] {
    for (const bool readerHolds : {true, false}) {
      SCOPED_TRACE(readerHolds ? "a reader holds a snapshot" : "no reader");
      StarredLibrary library;
      EXPECT_TRUE(library.star());
      sqlite3* reader = nullptr;
      EXPECT_EQ(sqlite3_open_v2(library.db.file().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
                SQLITE_OK);
      if (readerHolds) {
        EXPECT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM items;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
      }
      EXPECT_TRUE(library.star());
      std::shared_future<bool> quit = library.db->optimizeAndCheckpointForQuit();
      library.manual.runUntilIdle();
      EXPECT_EQ(quit.get(), !readerHolds);
      EXPECT_EQ(fs::file_size(sideOf(library.db.file(), "-wal")) == 0, !readerHolds);
      sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_close_v2(reader);
    }
    return 0;
  }));
}

// The library's folder and its files can be read by no other local user: a library an earlier
// build left open to them (folder 0755, files 0644) is closed at the start, the log and shared memory
// SQLite makes later take the file's mode, and a new library is made closed. A folder a database file
// was named in by QUORVEL_DB_PATH may hold other things: only the files change there.
TEST(LibraryFileChanges, TheLibraryIsItsUsersAlone) {
  expectChildPassed(runAsUnprivilegedUser([] {
    ::umask(022);
    {
      ManualSetQueues queues;
      TestDatabase first(queues.databaseOptions());
      first.close();
      for (const char* suffix : {"", "-wal", "-shm"}) {
        if (fs::exists(sideOf(first.file(), suffix))) ::chmod(sideOf(first.file(), suffix).c_str(), 0644);
      }
      // An earlier build's library, with a log left by an unfinished end.
      {
        sqlite3* earlier = nullptr;
        EXPECT_EQ(sqlite3_open(first.file().c_str(), &earlier), SQLITE_OK);
        sqlite3_db_config(earlier, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_exec(earlier,
                     "PRAGMA journal_mode = WAL; INSERT INTO sources(type, namespace) VALUES ('x', 'y')",
                     nullptr, nullptr, nullptr);
        sqlite3_close(earlier);
      }
      ::chmod(first.folder().c_str(), 0755);
      for (const char* suffix : {"", "-wal", "-shm"}) ::chmod(sideOf(first.file(), suffix).c_str(), 0644);
      EXPECT_EQ(modeOf(sideOf(first.file(), "-wal")), 0644u);

      first.reopen(queues.databaseOptions());
      EXPECT_EQ(modeOf(first.folder()), 0700u);
      for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(std::string("sources.db") + suffix);
        EXPECT_EQ(modeOf(sideOf(first.file(), suffix)), 0600u);
      }
      EXPECT_EQ(queryText(first.file(), "SELECT namespace FROM sources"), "y");
    }
    {
      // A new library in a folder made for it; its log and shared memory made by SQLite.
      ManualSetQueues queues;
      TestDatabase fresh(queues.databaseOptions());
      fresh.onWriteQueue(
          [&] { fresh->executeSQL("INSERT INTO sources(type, namespace) VALUES ('x', 'z')"); });
      for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(std::string("new sources.db") + suffix);
        EXPECT_EQ(modeOf(sideOf(fresh.file(), suffix)), 0600u);
      }
      // QUORVEL_DB_PATH naming a file in a folder of other things.
      const fs::path shared = fresh.dir().path() / "Documents";
      fs::create_directories(shared);
      ::chmod(shared.c_str(), 0755);
      fresh.close();
      ::setenv("QUORVEL_DB_PATH", (shared / "mine.db").c_str(), 1);
      {
        SourcesDatabase named(queues.databaseOptions());
        named.dbQueue().drain();
        EXPECT_EQ(modeOf(shared / "mine.db"), 0600u);
      }
      EXPECT_EQ(modeOf(shared), 0755u);
    }
    return 0;
  }));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
