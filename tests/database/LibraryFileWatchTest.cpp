// The library's files under another program's doing, on a real SQLite library opened through the
// engine's file layer and watched by the library's file watch, with cp, touch and truncate run as
// processes of their own, as a user without root's rights. The layer's own writes never count as
// another program's (whether the kernel names the writers or the layer's count of its own tells
// them apart), a copy written over a file in place is noticed and left exactly as it was put, and a
// file cut short under SQLite's memory maps of it ends the writes instead of the process.
#include "database/LibraryFileWatch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/LibraryFileSystem.h"
#include "platform/WholeFile.h"
#include "support/Eventually.h"
#include "support/ForkedChild.h"
#include "support/OutsideProgram.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::expectChildPassed;
using testing_support::runAsUnprivilegedUser;
using testing_support::runOutsideProgram;
using testing_support::sideOf;
using testing_support::TempDir;

std::string bytesOf(const fs::path& file) {
  return platform::readWholeFileIfPresent(file).value_or("<none>");
}

bool exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string single(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  std::string value = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(statement);
  return value;
}

// A library of one table, written through the file layer as the engine's connections write it (the
// log, a memory map of the file), and the watch of its files.
class WatchedLibrary {
 public:
  explicit WatchedLibrary(bool namedWriters)
      : files_([](StorageFault) {}, nullptr),
        watch_(files_, {[this](const LibraryFileChange& change) { told(change); },
                        [this](const LibraryFileChange& change) { told(change); }}) {
    files_.setLibraryFile(file());
    EXPECT_EQ(
        sqlite3_open_v2(file().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, files_.name()),
        SQLITE_OK);
    exec(db_, "PRAGMA journal_mode = WAL; PRAGMA mmap_size = 536870912; PRAGMA wal_autocheckpoint = 0;");
    exec(db_, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    watch_.start(file(), {namedWriters});
  }
  ~WatchedLibrary() {
    watch_.stop();
    sqlite3_close_v2(db_);
  }

  fs::path file() const { return folder_.path() / "sources.db"; }
  fs::path other(const std::string& name) const { return folder_.path() / name; }
  sqlite3* db() { return db_; }
  LibraryFileSystem& files() { return files_; }
  LibraryFileWatch& watch() { return watch_; }

  // Rows of size bytes each, one transaction.
  bool insert(int rows, int size = 100) {
    return exec(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(rows) + ") INSERT INTO t(body) SELECT randomblob(" +
                         std::to_string(size) + ") FROM n");
  }
  std::optional<LibraryFileChange> change() {
    std::lock_guard lock(mutex_);
    return change_;
  }
  // Waits until the watch has taken a look at what was done before: another program touches the
  // log, a change of its attributes only, which the watch looks at after everything before it.
  bool watchHasLooked() {
    const std::uint64_t seen = watch_.looksTaken();
    if (runOutsideProgram({"touch", sideOf(file(), "-wal").string()}) != 0) return false;
    return eventually([&] { return watch_.looksTaken() > seen; });
  }

 private:
  void told(const LibraryFileChange& change) {
    std::lock_guard lock(mutex_);
    if (!change_) change_ = change;
  }

  TempDir folder_;
  LibraryFileSystem files_;
  LibraryFileWatch watch_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::optional<LibraryFileChange> change_;
};

// The layer's own writes of every kind (commits into the log, checkpoints into the file, the log cut
// back, the file rewritten by VACUUM) are no other program's, on both roads; a copy another program
// writes over the file in place, and one over the log, is noticed, and the file is left exactly as
// it was put: nothing more of the layer's reaches it and the log of the file that was there leaves
// its name. Without the kernel naming the writers a write made while one of the layer's own is under
// way may pass unseen; these are made while the library is idle, as a user's copy usually is.
TEST(LibraryFileWatch, AnotherProgramsWriteIsToldApartFromTheLayersOwnAndLeftAsItWasPut) {
  struct Case {
    const char* road;
    bool namedWriters;
    const char* written;  // the suffix of the file the other program writes
  };
  for (const Case c : {Case{"named writers", true, ""}, Case{"own writes counted", false, ""},
                       Case{"named writers", true, "-wal"}, Case{"own writes counted", false, "-wal"}}) {
    SCOPED_TRACE(std::string(c.road) + " " + c.written);
    expectChildPassed(runAsUnprivilegedUser([&] {
      WatchedLibrary library(c.namedWriters);
      if (c.namedWriters && !library.watch().namesWriters()) {
        std::printf("The kernel does not name the writers here; the road is not taken\n");
        return 0;
      }
      EXPECT_TRUE(library.insert(500));
      EXPECT_TRUE(exec(library.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
      EXPECT_TRUE(exec(library.db(), "DELETE FROM t WHERE id % 2 = 0"));
      EXPECT_TRUE(exec(library.db(), "VACUUM"));
      EXPECT_TRUE(library.insert(300));
      EXPECT_TRUE(library.watchHasLooked());
      EXPECT_EQ(library.change(), std::nullopt);

      // What another program puts there: a copy of this library as it is now, with a row of its own.
      const fs::path copy = library.other("copy.db");
      EXPECT_TRUE(exec(library.db(), "VACUUM INTO '" + copy.string() + "'"));
      sqlite3* other = nullptr;
      EXPECT_EQ(sqlite3_open(copy.c_str(), &other), SQLITE_OK);
      EXPECT_TRUE(exec(other, "PRAGMA journal_mode = WAL; INSERT INTO t(body) VALUES ('theirs')"));
      // Its log stays beside it as written (no checkpoint at its close).
      EXPECT_EQ(sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
      sqlite3_close(other);
      const fs::path put = std::string(c.written).empty() ? copy : sideOf(copy, "-wal");
      const fs::path target = sideOf(library.file(), c.written);
      const fs::path oldLog = library.other("old.db-wal");
      EXPECT_NO_THROW(fs::create_hard_link(sideOf(library.file(), "-wal"), oldLog));

      EXPECT_EQ(runOutsideProgram({"cp", put.string(), target.string()}), 0);
      EXPECT_TRUE(eventually([&] { return library.change().has_value(); }));
      EXPECT_EQ(library.change(),
                (LibraryFileChange{target.filename().string(), LibraryFileChange::Kind::written}));
      EXPECT_TRUE(library.files().libraryWritesEnded());
      EXPECT_FALSE(library.insert(1));
      (void)exec(library.db(), "PRAGMA wal_checkpoint(TRUNCATE)");
      EXPECT_EQ(bytesOf(target), bytesOf(put));
      if (std::string(c.written).empty()) {
        // The old log would be applied to the copy at the next start.
        EXPECT_FALSE(fs::exists(sideOf(library.file(), "-wal")));
        EXPECT_FALSE(fs::exists(sideOf(library.file(), "-shm")));
      } else {
        // The database file is the library's as it was: its shared memory stays beside it.
        EXPECT_TRUE(fs::exists(sideOf(library.file(), "-shm")));
      }
      // The log the layer had open took none of its writes after the copy.
      const std::string keptLog = bytesOf(oldLog);
      EXPECT_FALSE(library.insert(1));
      EXPECT_EQ(bytesOf(oldLog), keptLog);
      return 0;
    }));
  }
}

// A file cut short by another program under SQLite's memory map of it (the database file read
// through its map, the shared memory SQLite always maps): the next access past its new end, which
// would end the process with SIGBUS, finds zeros instead, the writes end, and the file stays as the
// other program left it. The process going on is the test's own survival.
TEST(LibraryFileWatch, AFileCutShortUnderItsMemoryMapEndsTheWritesNotTheProcess) {
  struct Case {
    const char* suffix;
    const char* size;
    std::size_t mapped;  // the layer's index of the map that faults
  };
  for (const Case c : {Case{"", "8192", 0}, Case{"-shm", "0", 2}}) {
    SCOPED_TRACE(std::string("sources.db") + c.suffix);
    expectChildPassed(runAsUnprivilegedUser([&] {
      WatchedLibrary library(true);
      EXPECT_EQ(single(library.db(), "PRAGMA mmap_size"), "536870912");
      EXPECT_TRUE(library.insert(3000, 1000));
      EXPECT_TRUE(exec(library.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
      // Read through the map, which now spans the whole file.
      EXPECT_EQ(single(library.db(), "SELECT count(*) FROM t WHERE length(body) = 1000"), "3000");
      const fs::path cut = sideOf(library.file(), c.suffix);
      EXPECT_EQ(runOutsideProgram({"truncate", "-s", c.size, cut.string()}), 0);
      // The same pages again, from the same map: what the answer is does not matter, only that
      // there is one.
      (void)single(library.db(), "SELECT count(*) FROM t WHERE length(body) = 1000");
      EXPECT_TRUE(library.files().mappingFaulted(c.mapped));
      EXPECT_TRUE(library.files().libraryWritesEnded());
      EXPECT_FALSE(library.insert(1));
      EXPECT_EQ(fs::file_size(cut), std::stoull(c.size));
      EXPECT_TRUE(eventually([&] { return library.change().has_value(); }));
      EXPECT_EQ(library.change()->kind, LibraryFileChange::Kind::written);
      return 0;
    }));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
