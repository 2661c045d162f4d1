/*
 * Drives database start-up through its outcomes: connections opened, a file or folder refused, or
 * a migration failed with just the write connection left. Where a file must be prepared first, a
 * test builds the database with start-up held, changes the disk, then releases it and drains the
 * write queue before looking at state and log output. Other tests choose the file through
 * QUORVEL_DB_PATH and let start-up run at once. Environment variables and captured stdout belong
 * to the whole process, so these tests must not overlap within one process. The last test covers
 * the wording that alerts show for the errors raised here.
 */
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/UserDefaults.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ScopedLogLevel;
namespace fs = std::filesystem;
using testing_support::queryText;
using testing_support::TempDir;
using testing_support::TestDatabase;

// Expected lines are searched for from this point on, so whatever the logger prints ahead of it
// does not matter. The escapes are the cross mark and the information sign.
const std::string kErrorPrefix = ".database - \u274C ";
const std::string kInfoPrefix = ".database - \u2139\uFE0F ";

// Sets (or unsets) one environment variable for the test's duration.
class ScopedEnv {
 public:
  // An empty optional unsets the variable, which differs from setting it to an empty string. The
  // name is kept as a pointer, so pass a literal or something else that outlives the guard.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, since the pointer from getenv may become invalid once the variable is
    // changed below.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind as empty. Nested guards
  // for one name unwind correctly because locals are destroyed in reverse order.
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, possibly while the other guard is still
  // meant to be in force.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Start-up waits for releaseStartupForTesting, which gives a test time to put files in place
// before anything is opened.
SourcesDatabase::Options heldStartup() {
  SourcesDatabase::Options options;
  options.holdStartupForTesting = true;
  return options;
}

// The options hold a pointer to the settings, so the callers declare the settings before the
// database and thereby destroy them after it.
SourcesDatabase::Options withDefaults(platform::UserDefaults& defaults) {
  SourcesDatabase::Options options;
  options.defaults = &defaults;
  return options;
}

// Lets a held start-up run to its end and returns what it printed.
std::string runHeldStartup(TestDatabase& db) {
  // Capture begins before the release, as start-up may print from the write queue's thread as soon
  // as it is let go.
  testing::internal::CaptureStdout();
  db->releaseStartupForTesting();
  // Start-up runs on the write queue, so draining that queue waits for it to end and for its last
  // line to be printed.
  db->dbQueue().drain();
  return testing::internal::GetCapturedStdout();
}

// A database started on QUORVEL_DB_PATH=value with its own settings; returns the file it chose.
std::optional<fs::path> startedDatabaseFile(const TempDir& dir, const std::string& value) {
  // The variable stays set until the database is gone: locals go in reverse order, database first,
  // then settings, then the variable. The file is closed when the caller gets its path.
  ScopedEnv path("QUORVEL_DB_PATH", value);
  platform::UserDefaults defaults(dir / "settings.json");
  SourcesDatabase database(withDefaults(defaults));
  database.dbQueue().drain();
  EXPECT_TRUE(database.hasReadConnections()) << value;
  return database.databaseFileURL();
}

// The connection is asked for on the write queue. It is null after a refused start-up, but present
// after a failed migration.
bool hasWriteConnection(TestDatabase& db) {
  return db.onWriteQueue([&] { return db->internals().writeConnection("test") != nullptr; });
}

TEST(SourcesDatabaseStartup, OpensAllThreeConnectionsWithTheirPragmas) {
  TestDatabase db;
  EXPECT_EQ(db->databaseFileURL(), db.file());
  const auto writePragmas = db.onWriteQueue([&] {
    sqlite3* conn = db->internals().writeConnection("test");
    auto text = [&](const char* sql) {
      return SourcesDatabase::querySingleTrimmedText(conn, sql).value_or("?");
    };
    return text("PRAGMA journal_mode;") + "," + text("PRAGMA foreign_keys;") + "," +
           text("PRAGMA busy_timeout;");
  });
  // Read in the order asked: write-ahead log journal, foreign keys enforced, and a wait of 250 ms
  // on a locked database.
  EXPECT_EQ(writePragmas, "wal,1,250");
  EXPECT_TRUE(db->hasReadConnections());
  for (auto* queue : {&db->dbReadQueue(), &db->dbReadPipelineQueue()}) {
    const auto queryOnly = queue->sync([&] {
      ReadLease lease = db->internals().readLease();
      EXPECT_FALSE(lease.isWriteConnectionFallback());
      return SourcesDatabase::querySingleTrimmedText(lease.get(), "PRAGMA query_only;");
    });
    // With query_only set, SQLite rejects changes made through this connection, so a read cannot
    // write by accident.
    EXPECT_EQ(queryOnly, "1");
  }
}

TEST(SourcesDatabaseStartup, DeletesLeftoverLegacyFileBesideTheDatabase) {
  ScopedLogLevel full(LogLevel::full);
  TestDatabase db(heldStartup());
  const fs::path legacy = db.folder() / "quorvel.db";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // start-up is released.
  std::ofstream(legacy) << "old";

  const std::string output = runHeldStartup(db);

  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(output.find(kInfoPrefix + "[SourcesDatabase] Removed leftover " + legacy.string() + "\n"),
            std::string::npos)
      << output;
  EXPECT_TRUE(db->hasReadConnections());
}

// Clean-up removes a "quorvel.db" beside the database, so it has to leave the file alone when that
// is the database itself.
TEST(SourcesDatabaseStartup, DatabaseFileNamedLikeTheLeftoverIsKept) {
  TempDir dir;
  const fs::path file = dir / "quorvel.db";
  queryText(file, "CREATE TABLE keep(x)");
  EXPECT_EQ(startedDatabaseFile(dir, file.string()), file);
  // Finding the table proves that the original file survived. Checking that a file exists would
  // not, since start-up would have created a new, empty one after a deletion.
  EXPECT_EQ(queryText(file, "SELECT name FROM sqlite_master WHERE name = 'keep'"), "keep");
}

TEST(SourcesDatabaseStartup, OverridePathNamesFolderOrFile) {
  TempDir dir;
  const std::string tmp = dir.path().string();
  // Of the folders named below, just this one exists beforehand. It has no trailing slash in its
  // case, so its presence on disk is what makes it a folder; "q" and "missing" have to be created
  // by start-up.
  fs::create_directories(dir / "existing");
  struct Case {
    std::string value;
    fs::path expected;
  };
  const Case cases[] = {
      {" " + tmp + "/q/ ", dir / "q" / "sources.db"},                       // trimmed; "/" names a folder
      {tmp + "/existing", dir / "existing" / "sources.db"},                 // an existing folder
      {tmp + "/missing/custom.sqlite", dir / "missing" / "custom.sqlite"},  // a missing file is the file
      {"\t" + tmp + "/nl.db\n", dir / "nl.db"},                             // line breaks trimmed too
  };
  for (const Case& c : cases) {
    const auto file = startedDatabaseFile(dir, c.value);
    // Stops here when no file was chosen, because the next line dereferences the optional.
    ASSERT_TRUE(file.has_value()) << c.value;
    EXPECT_EQ(file->string(), c.expected.string()) << c.value;
    EXPECT_TRUE(fs::is_regular_file(c.expected)) << c.value;
  }
}

TEST(SourcesDatabaseStartup, BlankOverrideFallsBackToTheDataFolder) {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // Without a private data folder this would open the user's real database.
  if (dataHome == nullptr || *dataHome == '\0') GTEST_SKIP() << "needs a private XDG_DATA_HOME";
  TempDir dir;
  // Trimming leaves nothing of this value, and an override with nothing in it counts as none, so
  // the default location applies.
  const auto file = startedDatabaseFile(dir, " \n\t ");
  EXPECT_EQ(file, fs::path(dataHome) / "tessaro" / "sources.db");
}

TEST(SourcesDatabaseStartup, TestHostFileNameCarriesConfigurationProcessAndInstance) {
  // The file name uses the last path component with its space and dot turned into hyphens: "My
  // Suite.xctestconfiguration" becomes "My-Suite-xctestconfiguration". The variable is set before
  // the databases are built because they pick their file names from it.
  ScopedEnv host("XCTestConfigurationFilePath", "/runs/Quorvel Tests/My Suite.xctestconfiguration");
  TestDatabase first;
  TestDatabase second;
  const std::string token = first->testDatabaseInstanceToken();

  // A fresh lower-case UUID per instance.
  ASSERT_EQ(token.size(), 36u);
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 characters put the hyphens at 8, 13, 18 and 23, which together
    // with 32 hex digits makes 36.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(token[i], '-') << token;
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(token[i])) || (token[i] >= 'a' && token[i] <= 'f'))
          << token;
    }
  }
  EXPECT_NE(second->testDatabaseInstanceToken(), token);

  const fs::path expected = first.folder() / ("sources-My-Suite-xctestconfiguration-" +
                                              std::to_string(::getpid()) + "-" + token + ".db");
  EXPECT_EQ(first->databaseFileURL(), expected);
  EXPECT_TRUE(fs::is_regular_file(expected));
  // Configuration and process id are equal for both databases, so the token alone keeps the names
  // apart. Comparing file names rather than full paths means that different folders cannot make
  // this pass.
  EXPECT_NE(first->databaseFileURL()->filename(), second->databaseFileURL()->filename());
}

TEST(SourcesDatabaseStartup, RefusesFileWrittenByNewerSchema) {
  TestDatabase db(heldStartup());
  // Creates the file at the path the held database will open. Version 6 is one above the supported
  // 5, the smallest value that must be refused.
  queryText(db.file(), "PRAGMA user_version = 6");

  const std::string output = runHeldStartup(db);

  const auto refusal = DatabaseStartupRefusal::futureSchema(6, 5);
  EXPECT_EQ(db->startupRefusalState(), refusal);
  EXPECT_NE(output.find(kErrorPrefix +
                        "[Migration] Refusing startup: database user_version=6 is newer than supported "
                        "version 5\n"),
            std::string::npos)
      << output;
  EXPECT_TRUE(db->hasStartupEnded());
  EXPECT_FALSE(hasWriteConnection(db));
  EXPECT_FALSE(db->hasReadConnections());
  // With neither a read connection nor a write connection to fall back to, the lease is empty and
  // converts to false. Callers have to test for that before using its handle.
  EXPECT_FALSE(db.onReadQueue([&] { return static_cast<bool>(db->internals().readLease()); }));

  // The asynchronous question gives the same answer.
  asio::io_context io;
  std::optional<DatabaseStartupRefusal> awaited;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { awaited = co_await db->startupRefusal(); }, asio::detached);
  // Runs until the coroutine has finished, so the result captured by reference is set before it is
  // compared.
  io.run();
  EXPECT_EQ(awaited, refusal);

  // Lenient SQL is skipped without a word; strict SQL reports the refusal.
  testing::internal::CaptureStdout();
  db.onWriteQueue([&] { db->executeSQL("CREATE TABLE lenient(x)"); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  try {
    db.onWriteQueue([&] { db->executeSQLThrowing("CREATE TABLE strict(x)", "t.op"); });
    // Reached when the strict call returns normally, which would otherwise let the test pass
    // without any exception.
    ADD_FAILURE() << "executeSQLThrowing ran after a refusal";
  } catch (const DatabaseStartupRefusedError& error) {
    EXPECT_EQ(error, DatabaseStartupRefusedError(refusal));
  }

  // Nothing was created in, or migrated on, the refused file.
  db.close();
  // The file is read again after the database has closed. The version is still 6 and the schema
  // table is empty, so the refusal came before any table was made.
  EXPECT_EQ(queryText(db.file(), "PRAGMA user_version"), "6");
  EXPECT_EQ(queryText(db.file(), "SELECT count(*) FROM sqlite_master"), "0");
}

TEST(SourcesDatabaseStartup, OpensFilesAtSupportedOrLowerVersions) {
  // 0 is what a new SQLite file carries, 5 is the supported version itself, and -3 shows that a
  // negative version counts as lower and is not refused.
  for (int version : {0, 5, -3}) {
    TestDatabase db(heldStartup());
    queryText(db.file(), "PRAGMA user_version = " + std::to_string(version));
    runHeldStartup(db);
    EXPECT_EQ(db->startupRefusalState(), std::nullopt) << version;
    EXPECT_TRUE(hasWriteConnection(db)) << version;
    EXPECT_TRUE(db->hasReadConnections()) << version;
  }
}

// One way for the migration step to fail, with the log line it must produce. The line is given
// without the error prefix and the line break, which the test adds.
struct MigrationFailureCase {
  const char* name;
  std::function<void(SourcesDatabase&)> step;
  std::string line;
};

// The cases differ in what is thrown. An error without an SQLite code is logged as code=-1, one
// with a code shows it, and a thrown value that is no exception has no message and becomes
// "unknown error". The state afterwards must be the same for each.
TEST(SourcesDatabaseStartup, FailedMigrationLeavesWriteConnectionOnly) {
  const MigrationFailureCase cases[] = {
      {"DBWriteError",
       [](SourcesDatabase&) {
         throw makeWriteError(DBWriteErrorKind::stepFailed, "migrations.test", std::nullopt, "boom");
       },
       "[Migration] Failed (migrations.test, kind=stepFailed, code=-1): boom"},
      {"DBWriteError with code",
       [](SourcesDatabase&) {
         throw makeWriteError(DBWriteErrorKind::constraintFailed, "migrations.unique", 19, "UNIQUE failed");
       },
       "[Migration] Failed (migrations.unique, kind=constraintFailed, code=19): UNIQUE failed"},
      {"other exception", [](SourcesDatabase&) { throw std::runtime_error("disk on fire"); },
       "[Migration] Failed with unexpected error: disk on fire"},
      {"not an exception", [](SourcesDatabase&) { throw 42; },
       "[Migration] Failed with unexpected error: unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourcesDatabase::Options options = heldStartup();
    options.migrationStepForTesting = c.step;
    TestDatabase db(std::move(options));
    const std::string output = runHeldStartup(db);

    EXPECT_NE(output.find(kErrorPrefix + c.line + "\n"), std::string::npos) << output;
    EXPECT_TRUE(db->hasStartupEnded());
    // A failed migration is not a refusal: the write connection stays open, so statements still
    // run.
    EXPECT_EQ(db->startupRefusalState(), std::nullopt);
    EXPECT_TRUE(hasWriteConnection(db));
    EXPECT_FALSE(db->hasReadConnections());

    // Reads fall back to the write connection and see what it wrote.
    db.onWriteQueue(
        [&] { db->executeSQLThrowing("CREATE TABLE probe(x); INSERT INTO probe VALUES ('seen');", "t"); });
    for (auto* queue : {&db->dbReadQueue(), &db->dbReadPipelineQueue()}) {
      const auto read = queue->sync([&] {
        ReadLease lease = db->internals().readLease();
        EXPECT_TRUE(lease.isWriteConnectionFallback());
        return SourcesDatabase::querySingleTrimmedText(lease.get(), "SELECT x FROM probe");
      });
      // The row was inserted through the write connection, so reading "seen" on either read queue
      // shows that the fallback uses the same database.
      EXPECT_EQ(read, "seen") << queue->label();
    }
  }
}

// A data folder that cannot be made (here a file stands in its place; a folder without write
// permission is the same to the program) refuses the start-up with the folder and the reason, so
// the program can say so once instead of failing every statement while it seems to work.
TEST(SourcesDatabaseStartup, AFileThatCannotBeOpenedForWritingRefusesStartupNamingItsFolderAndWhy) {
  TempDir dir;
  // A plain file where a folder is needed makes creating or entering that folder fail with "Not a
  // directory", whatever rights the user running the test has.
  std::ofstream(dir / "blocker") << "a file where the database folder should be";
  const fs::path file = dir / "blocker" / "sources.db";
  ScopedEnv path("QUORVEL_DB_PATH", file.string());
  platform::UserDefaults defaults(dir / "settings.json");

  // Start-up is not held in this test, so the capture has to begin before the database is
  // constructed.
  testing::internal::CaptureStdout();
  SourcesDatabase database(withDefaults(defaults));
  database.dbQueue().drain();
  const std::string output = testing::internal::GetCapturedStdout();

  const std::string folder = (dir / "blocker").string();
  EXPECT_NE(output.find(kErrorPrefix + "Unable to open WRITE database at: " + file.string() + "\n"),
            std::string::npos)
      << output;
  EXPECT_NE(
      output.find(kErrorPrefix + "[SourcesDatabase] Refusing startup: the library cannot be written in " +
                  folder + ": Not a directory\n"),
      std::string::npos)
      << output;
  EXPECT_TRUE(database.hasStartupEnded());
  const auto refusal = DatabaseStartupRefusal::unwritable(folder, "Not a directory");
  EXPECT_EQ(database.startupRefusalState(), refusal);
  EXPECT_FALSE(database.hasReadConnections());

  // No later write seems to succeed: lenient SQL is skipped without a line each, strict SQL and a
  // source's registration report the refusal.
  testing::internal::CaptureStdout();
  database.dbQueue().sync([&] { database.executeSQL("CREATE TABLE t(x)"); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Runs a closure on the write queue and returns the refusal it threw, or nothing when it went
  // through. An exception of another type is not caught here and fails the test.
  auto strictFailure = [&](auto run) -> std::optional<DatabaseStartupRefusedError> {
    try {
      database.dbQueue().sync(run);
    } catch (const DatabaseStartupRefusedError& error) {
      return error;
    }
    return std::nullopt;
  };
  const auto exec = strictFailure([&] { database.executeSQLThrowing("CREATE TABLE t(x)", "t.op"); });
  // Guards the two checks below, which read through the optional.
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->refusal, refusal);
  EXPECT_EQ(std::string(exec->what()), "DatabaseStartupRefusedError(refusal: unwritable(folder: " + folder +
                                           ", reason: Not a directory))");
  SourceRegistrationRequest folderSource;
  folderSource.type = "folder";
  folderSource.sourceNamespace = (dir / "notes").string();
  folderSource.setId = "s1";
  folderSource.displayName = "notes";
  // Registration and updates are checked for std::runtime_error alone; the exact refusal is
  // compared for executeSQLThrowing above.
  EXPECT_THROW(database.dbQueue().sync([&] { return database.sources().registerSource(folderSource); }),
               std::runtime_error);
  EXPECT_THROW(database.dbQueue().sync([&] { database.executeUpdateThrowing("DELETE FROM t", "t.op"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(file));
}

// The launch asks before it opens a window: the same refusal, found at once without opening the
// database; a usable folder is made and passes.
TEST(SourcesDatabaseStartup, TheLibraryFolderIsCheckedWithoutOpeningTheDatabase) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file where the database folder should be";
  platform::UserDefaults defaults(dir / "settings.json");
  {
    // The guard lives inside the block so that the second block can point the same variable at a
    // different path.
    ScopedEnv path("QUORVEL_DB_PATH", (dir / "blocker" / "sources.db").string());
    SourcesDatabase database(withDefaults(defaults));
    testing::internal::CaptureStdout();
    const std::optional<DatabaseStartupRefusal> refusal = database.libraryFolderRefusal();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(refusal, DatabaseStartupRefusal::unwritable((dir / "blocker").string(), "Not a directory"));
    // The capital "The" sets this line apart from the one start-up prints for the same folder,
    // which reads "Refusing startup: the library cannot be written". Start-up is not held, so both
    // may land in the captured output.
    EXPECT_NE(output.find("[SourcesDatabase] The library cannot be written in " + (dir / "blocker").string() +
                          ": Not a directory\n"),
              std::string::npos)
        << output;
    database.dbQueue().drain();
  }
  {
    ScopedEnv path("QUORVEL_DB_PATH", (dir / "new" / "library" / "sources.db").string());
    SourcesDatabase database(withDefaults(defaults));
    EXPECT_EQ(database.libraryFolderRefusal(), std::nullopt);
    // The check itself creates the missing folders, both "new" and "library", so asking has an
    // effect on disk.
    EXPECT_TRUE(fs::is_directory(dir / "new" / "library"));
    database.dbQueue().drain();
    EXPECT_EQ(database.startupRefusalState(), std::nullopt);
  }
}

// A library file the process may not write (its folder writable) is refused at the launch's check
// and by the start-up alike, as an unwritable folder is; the file layer's seam stands for the file
// mode, which would not stop root.
TEST(SourcesDatabaseStartup, ALibraryFileThatCannotBeWrittenIsRefusedAsAnUnwritableFolderIs) {
  TempDir dir;
  const fs::path file = dir / "library" / "sources.db";
  platform::UserDefaults defaults(dir / "settings.json");
  ScopedEnv path("QUORVEL_DB_PATH", file.string());
  {
    // A first database creates the file and stores one row, then closes at the end of the block.
    // The row shows later whether the refused DELETE had any effect.
    SourcesDatabase database(withDefaults(defaults));
    database.dbQueue().drain();
    database.dbQueue().sync([&] {
      database.executeSQLThrowing("INSERT INTO sets(id, name) VALUES ('s1', 'One')", "test.setup");
    });
  }
  SourcesDatabase::Options options = withDefaults(defaults);
  // Held so that the folder can be marked read-only before start-up opens the file.
  options.holdStartupForTesting = true;
  SourcesDatabase database(std::move(options));
  database.treatAsReadOnlyBelowForTesting(file.parent_path());
  // The folder comes first even though the file is at fault; the reason names the file, and the
  // third argument carries its name separately.
  const auto refusal = DatabaseStartupRefusal::unwritable(
      file.parent_path().string(), "its file \"sources.db\" cannot be written (Permission denied)",
      "sources.db");
  EXPECT_EQ(database.libraryFolderRefusal(), refusal);

  database.releaseStartupForTesting();
  database.dbQueue().drain();
  // The launch's check and start-up must arrive at equal values, so that the user is told the same
  // thing whichever finds the problem.
  EXPECT_EQ(database.startupRefusalState(), refusal);
  EXPECT_FALSE(database.hasReadConnections());
  try {
    database.dbQueue().sync([&] { database.executeSQLThrowing("DELETE FROM sets", "t.op"); });
    ADD_FAILURE() << "no refusal";
  } catch (const DatabaseStartupRefusedError&) {
    // current_exception is valid here because the handler is still running. The alert text is
    // built from the folder and the reason in the refusal.
    EXPECT_EQ(describeForAlert(std::current_exception()),
              "tessaro cannot write to its library in the folder \"" + file.parent_path().string() +
                  "\": its file \"sources.db\" cannot be written (Permission denied)");
  }
  // The row from the first database is still there, so the refused DELETE did not reach the file.
  EXPECT_EQ(queryText(file, "SELECT COUNT(*) FROM sets"), "1");
}

TEST(DBWriteErrorAlertText, AnAlertShowsSQLitesWordsNeverTheDebugForm) {
  // Takes the error by value with its own type, because make_exception_ptr stores the static type
  // and a base-class parameter would cut off the refusal or the SQLite message.
  const auto textOf = [](auto error) { return describeForAlert(std::make_exception_ptr(error)); };
  // The operation name "source.register.step" and code 8 must stay out of the alert; the SQLite
  // message is the part that is kept.
  EXPECT_EQ(textOf(makeWriteError(DBWriteErrorKind::stepFailed, "source.register.step", 8,
                                  "attempt to write a readonly database")),
            "tessaro could not save this change to your library: attempt to write a readonly database");
  EXPECT_EQ(textOf(DatabaseStartupRefusedError(DatabaseStartupRefusal::futureSchema(7, 5))),
            "Your library was last opened by a newer version of tessaro (database version 7; this version "
            "supports up to 5).");
  EXPECT_EQ(textOf(std::runtime_error("plain words")), "plain words");
  // A null exception pointer holds nothing to rethrow, and rethrowing it is undefined, so it needs
  // a text of its own.
  EXPECT_EQ(describeForAlert(nullptr), "unknown error");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
