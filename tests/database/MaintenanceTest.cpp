/*
 * Exercises the maintenance work of SourcesDatabase: checkpoints, the optimize runs for the
 * planner and the full-text indexes, incremental and full vacuum, the metrics, and the checkpoint
 * at quit. Most tests build a MaintenanceDatabase, whose manual clock the database shares, so due
 * times are reached by moving the clock and durations can be checked exactly. Results are checked
 * against the returned record, the user defaults holding run times and estimates, and the file
 * itself. StatementTrace adds the SQL that the write connection really starts. Direct use of that
 * connection goes through the write queue, because the locked forms abort elsewhere, as the death
 * test checks.
 */
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "database/DatabaseMaintenance.h"
#include "database/DatabaseTestSupport.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::queryText;
using testing_support::TestDatabase;

using Lines = std::vector<std::string>;

// Keys in the database's user defaults, where the tests plant state and read it back. They must
// match the engine's own keys, or planted values would go unseen. Times are doubles in seconds
// since 1970, the estimate is an integer and the pending mark a boolean.
constexpr const char* kLastPragmaOptimizeAt = "dbMaintenance.lastPragmaOptimizeAt";
constexpr const char* kLastFTSOptimizeAt = "dbMaintenance.lastFTSOptimizeAt";
constexpr const char* kLastIncrementalVacuumAt = "dbMaintenance.lastIncrementalVacuumAt";
constexpr const char* kPendingAutoVacuum = "dbMaintenance.pendingAutoVacuumActivation";
constexpr const char* kDeletedEstimate = "dbMaintenance.deletedEstimateSinceFTSOptimize";

// A database on virtual time: the wall clock stands still unless the test moves it.
struct MaintenanceDatabase {
  MaintenanceDatabase() : clock(manual), db(options()) {}

  // Runs while db is still being constructed and hands out the address of clock, so it may use
  // only members declared before db.
  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.clock = &clock;
    return options;
  }
  // Wall time in the form the defaults store it. While the clock stands still, a stored run time
  // and this value come from the same instant, so the tests compare them for exact equality.
  double now() const { return secondsSince1970(clock.wallNow()); }
  platform::UserDefaults& defaults() { return db.defaults(); }

  // The order of these members matters: clock is built on manual, and db keeps a pointer to clock.
  // Destruction runs in reverse, so db closes while its clock still exists.
  platform::ManualExecutor manual;
  platform::ManualClock clock;
  TestDatabase db;
};

// Records every statement the write connection starts while it lives (write queue only).
class StatementTrace {
 public:
  // SQLite holds one trace callback per connection, so a second trace on the same database would
  // displace this one. It is installed on the write queue, where the connection may be used.
  explicit StatementTrace(TestDatabase& db) : db_(db) {
    db_.onWriteQueue([&] {
      sqlite3_trace_v2(db_->internals().writeConnection("StatementTrace"), SQLITE_TRACE_STMT,
                       &StatementTrace::onStatement, this);
    });
  }
  // Unregisters before statements_ is destroyed, as the connection holds a bare pointer to this
  // object. The trace must therefore be declared after its database, so that it goes first.
  ~StatementTrace() {
    db_.onWriteQueue(
        [&] { sqlite3_trace_v2(db_->internals().writeConnection("StatementTrace"), 0, nullptr, nullptr); });
  }
  // The connection knows the address of one object. A copy would record nothing, and its
  // destructor would switch off the trace of the original.
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // Hands over what has gathered since the last call and leaves an empty list, so each check sees
  // only its own statements. The exchange runs on the write queue so as not to race with the
  // callback.
  Lines take() {
    return db_.onWriteQueue([&] { return std::exchange(statements_, {}); });
  }

 private:
  // For this event SQLite passes the SQL text as the last argument. The text belongs to SQLite, so
  // it is copied into a string before the callback returns.
  static int onStatement(unsigned, void* context, void*, void* sql) {
    static_cast<StatementTrace*>(context)->statements_.push_back(static_cast<const char*>(sql));
    return 0;
  }
  TestDatabase& db_;
  Lines statements_;
};

// A table of about 1 MB, so that deleting it leaves free pages.
void fillScratchTable(TestDatabase& db) {
  // Writes 500 rows of 2000 bytes, 1,000,000 bytes of content. With pages of 4096 bytes at most
  // two rows fit on one, which gives about 250 pages, well above the 100 free pages the tests ask
  // for. The full vacuum test also relies on the row count of 500.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "CREATE TABLE scratch (x BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO scratch SELECT randomblob(2000) FROM n;",
        "test.scratch");
  });
}

std::int64_t writePragma(TestDatabase& db, const char* sql) {
  return db.onWriteQueue([&] {
    return std::stoll(
        SourcesDatabase::querySingleTrimmedText(db->internals().writeConnection("test"), sql).value());
  });
}

TEST(Maintenance, EachActionRunsItsStatementAndReportsOnVirtualTime) {
  MaintenanceDatabase m;
  StatementTrace trace(m.db);
  // run creates a new awaitable at each call, as one can be awaited only once. statement is the
  // exact text expected first in the trace.
  struct Case {
    std::function<asio::awaitable<DatabaseMaintenanceActionResult>()> run;
    std::string action;
    std::string statement;
  };
  SourcesDatabase& db = m.db.db();
  const std::vector<Case> cases = {
      {[&] { return db.runCheckpoint(SQLiteCheckpointMode::passive); }, "checkpoint_passive",
       "PRAGMA wal_checkpoint(PASSIVE);"},
      {[&] { return db.runCheckpoint(SQLiteCheckpointMode::restart); }, "checkpoint_restart",
       "PRAGMA wal_checkpoint(RESTART);"},
      {[&] { return db.runCheckpoint(SQLiteCheckpointMode::truncate); }, "checkpoint_truncate",
       "PRAGMA wal_checkpoint(TRUNCATE);"},
      {[&] { return db.runPragmaOptimizeIfDue(); }, "pragma_optimize", "PRAGMA optimize;"},
      // Fewer than one page is raised to one.
      {[&] { return db.runIncrementalVacuum(0); }, "incremental_vacuum", "PRAGMA incremental_vacuum(1);"},
      {[&] { return db.runIncrementalVacuum(-3); }, "incremental_vacuum", "PRAGMA incremental_vacuum(1);"},
      {[&] { return db.runIncrementalVacuum(7); }, "incremental_vacuum", "PRAGMA incremental_vacuum(7);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // Moving the clock before the action gives each case a start time of its own. Nothing moves it
    // during the action, hence the duration of 0 ms.
    m.clock.sleepBlocking(1h);
    const DatabaseMaintenanceActionResult result = awaitResult(c.run());
    EXPECT_EQ(result.action, c.action);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.details, "ok");
    EXPECT_EQ(result.startedAt, m.clock.wallNow());
    EXPECT_EQ(result.durationMs, 0);
    const Lines statements = trace.take();
    // Stops here when nothing was traced, since front() on an empty list is undefined. Only the
    // first statement is compared; whatever else the action starts is left open.
    ASSERT_FALSE(statements.empty());
    EXPECT_EQ(statements.front(), c.statement);
  }
  // The optimize is the fourth of seven cases, one hour apart: it ran at hour 4 and the clock now
  // shows hour 7, three hours later. The vacuum stores its time at each run, so its key holds that
  // of the last case.
  EXPECT_EQ(m.defaults().doubleValue(kLastPragmaOptimizeAt), m.now() - 3 * 3600);
  EXPECT_EQ(m.defaults().doubleValue(kLastIncrementalVacuumAt), m.now());

  // The last case emptied the trace, so the list shows the sleep checkpoint alone. It uses the
  // passive mode, which does not wait for readers or writers.
  awaitResult(db.checkpointWALForSleep());
  EXPECT_EQ(trace.take(), Lines{"PRAGMA wal_checkpoint(PASSIVE);"});
}

TEST(Maintenance, PragmaOptimizeRunsAtMostOnceADay) {
  MaintenanceDatabase m;
  StatementTrace trace(m.db);
  SourcesDatabase& db = m.db.db();

  // No run time is stored yet, and that counts as due.
  EXPECT_EQ(awaitResult(db.runPragmaOptimizeIfDue()).details, "ok");
  const double ranAt = m.now();
  EXPECT_EQ(m.defaults().doubleValue(kLastPragmaOptimizeAt), ranAt);
  // Discards the statements of the first run, so that the empty list expected below speaks for the
  // skip alone.
  trace.take();

  // One second short of the 86400 s in a day.
  m.clock.sleepBlocking(86399s);
  // A skip is reported as a success that starts no statement. It must also leave the stored time
  // alone, or frequent early requests would keep putting off the next run.
  const auto skipped = awaitResult(db.runPragmaOptimizeIfDue());
  EXPECT_TRUE(skipped.success);
  EXPECT_EQ(skipped.details, "skipped_not_due");
  EXPECT_EQ(skipped.action, "pragma_optimize");
  EXPECT_EQ(trace.take(), Lines{});
  EXPECT_EQ(m.defaults().doubleValue(kLastPragmaOptimizeAt), ranAt);

  // Now exactly 86400 s have passed since the run: the limit itself is already due, and the new
  // time replaces the old one.
  m.clock.sleepBlocking(1s);
  EXPECT_EQ(awaitResult(db.runPragmaOptimizeIfDue()).details, "ok");
  EXPECT_EQ(m.defaults().doubleValue(kLastPragmaOptimizeAt), m.now());
}

// The planner's statistics of the items as the reads use them: the stat1 row of the source index,
// whose first number is the rows it was gathered over; empty while there is none.
std::string sourceIndexStatistics(TestDatabase& db) {
  // SQLite creates sqlite_stat1 only when statistics are first gathered, and a query on a missing
  // table is an error, so the schema is asked first.
  if (queryText(db.file(), "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'") == "0")
    return "";
  return queryText(db.file(), "SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_items_source'");
}

// Items first to last of one source, in one write job.
void addItemRows(TestDatabase& db, int first, int last) {
  // Both ends are included: 1 to 3 gives the ids 1, 2 and 3. The ids are primary keys, so ranges
  // of separate calls must not overlap. Using performWrite matters, because the changed rows are
  // judged after a write job.
  awaitResult(db->performWrite([&] {
    db->executeSQLThrowing("WITH RECURSIVE n(k) AS (SELECT " + std::to_string(first) +
                               " UNION ALL SELECT k + 1 FROM n WHERE k < " + std::to_string(last) +
                               ") INSERT INTO items (id, source_id, item_id, display_name) SELECT k, 1, "
                               "'item' || k, 'item' || k FROM n;",
                           "test.items");
  }));
}

// PRAGMA optimize judges the items' statistics although the write connection, which runs it, finds
// its rows by key: once a write job has brought the changed rows past the mark, once a day in the
// maintenance run, and at quit when rows changed since; a quit after nothing does not run it.
TEST(Maintenance, TheStatisticsTheReadsUseAreGatheredAfterLargeChangesDailyAndAtQuit) {
  MaintenanceDatabase m;
  SourcesDatabase& db = m.db.db();
  m.db.onWriteQueue([&] {
    db.executeSQLThrowing("INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'f');",
                          "test.source");
  });
  // Integer division: the two batches add up to the mark itself when it is even, and to one row
  // less when it is odd. The first batch alone must stay below it.
  constexpr int kHalf = static_cast<int>(SourcesDatabase::kStatisticsRefreshChangedRows) / 2;
  addItemRows(m.db, 1, kHalf);
  EXPECT_EQ(sourceIndexStatistics(m.db), "");
  addItemRows(m.db, kHalf + 1, 2 * kHalf);
  // Sampled statistics (the connection's analysis limit): their figures are estimates.
  EXPECT_NE(sourceIndexStatistics(m.db), "");

  // The daily run, with the statistics gone and the library grown since.
  addItemRows(m.db, 2 * kHalf + 1, 2 * kHalf + 100);
  // With the rows deleted, a non-empty answer afterwards can only come from a new gathering, not
  // from the old figures.
  m.db.onWriteQueue([&] { db.executeSQLThrowing("DELETE FROM sqlite_stat1;", "test.statistics"); });
  EXPECT_EQ(awaitResult(db.runPragmaOptimizeIfDue()).details, "ok");
  EXPECT_NE(sourceIndexStatistics(m.db), "");

  // A few rows changed since: the quit gathers them; nothing changed since: it does not.
  m.db.onWriteQueue([&] { db.executeSQLThrowing("DELETE FROM sqlite_stat1;", "test.statistics"); });
  // Unlike the other actions this one returns a future. Waiting blocks the test until the quit
  // work is over, so the statistics can be read right after it.
  db.optimizeAndCheckpointForQuit().wait();
  EXPECT_NE(sourceIndexStatistics(m.db), "");
  StatementTrace trace(m.db);
  db.optimizeAndCheckpointForQuit().wait();
  EXPECT_EQ(trace.take(), Lines{"PRAGMA wal_checkpoint(TRUNCATE);"});
}

TEST(Maintenance, FTSOptimizeIsDueWhenNeverRunAfterHeavyDeletionOrAfterAWeek) {
  MaintenanceDatabase m;
  struct Case {
    std::optional<double> lastRunSecondsAgo;  // none: the key is absent
    std::int64_t estimate;
    bool due;
  };
  // An absent time is due even with nothing deleted. At 60 s the age is no reason to run, so the
  // estimate decides: 4999 is too few and 5000 enough. With an estimate of 0 the age decides:
  // 604800 s is 7 * 86400, and one second less is not due.
  const Case cases[] = {
      {std::nullopt, 0, true}, {60, 4999, false}, {60, 5000, true}, {604799, 0, false}, {604800, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ago=" << c.lastRunSecondsAgo.value_or(-1)
                                    << " estimate=" << c.estimate);
    // The 0 for an absent key is never compared: that case is due, so the last check expects
    // m.now() instead.
    const double last = c.lastRunSecondsAgo ? m.now() - *c.lastRunSecondsAgo : 0;
    if (c.lastRunSecondsAgo) {
      m.defaults().setDouble(kLastFTSOptimizeAt, last);
    } else {
      // The cases share one database, and a due case stores its run time. Removing the key makes
      // this case independent of its place in the list.
      m.defaults().remove(kLastFTSOptimizeAt);
    }
    m.defaults().setInteger(kDeletedEstimate, c.estimate);

    const auto result = awaitResult(m.db->runFTSOptimizeIfDue());
    EXPECT_EQ(result.action, "fts_optimize");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.details, c.due ? "ok" : "skipped_not_due");
    // A run clears the estimate and stores its time. A skip must change neither, or the deletions
    // counted so far would no longer add up to the limit.
    EXPECT_EQ(m.defaults().integer(kDeletedEstimate), c.due ? 0 : c.estimate);
    EXPECT_EQ(m.defaults().doubleValue(kLastFTSOptimizeAt), c.due ? m.now() : last);
  }
}

TEST(Maintenance, FTSOptimizeTouchesTheContentIndexOnlyWhenItIsOn) {
  MaintenanceDatabase m;
  StatementTrace trace(m.db);
  struct Case {
    bool contentIndexEnabled;
    Lines statements;
  };
  // In SQLite's full-text tables, an insert into the column named after the table is a command;
  // 'optimize' merges the index's pieces. The lists are compared in order, so the sequence of the
  // indexes is checked too.
  const Case cases[] = {
      {false,
       {"INSERT INTO search_index(search_index) VALUES('optimize');",
        "INSERT INTO title_fuzzy_index(title_fuzzy_index) VALUES('optimize');"}},
      {true,
       {"INSERT INTO search_index(search_index) VALUES('optimize');",
        "INSERT INTO title_fuzzy_index(title_fuzzy_index) VALUES('optimize');",
        "INSERT INTO content_index(content_index) VALUES('optimize');"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentIndexEnabled);
    // The clock stands still, so the time stored by the first case would make the second one skip
    // as not due.
    m.defaults().remove(kLastFTSOptimizeAt);
    // The switch only ever turns on; the cases run off before on.
    if (c.contentIndexEnabled) m.db.onWriteQueue([&] { m.db->setContentIndexEnabled(true); });
    EXPECT_EQ(awaitResult(m.db->runFTSOptimizeIfDue()).details, "ok");
    // Picks out the index commands, so that other statements the run starts do not affect the
    // comparison.
    Lines optimizeStatements;
    for (const std::string& statement : trace.take()) {
      if (statement.find("'optimize'") != std::string::npos) optimizeStatements.push_back(statement);
    }
    EXPECT_EQ(optimizeStatements, c.statements);
  }
}

TEST(Maintenance, AFailedFTSOptimizeKeepsTheEstimateAndStaysDue) {
  MaintenanceDatabase m;
  // The run takes search_index first and then meets the missing table, so it fails partway
  // through.
  m.db.onWriteQueue([&] { m.db->executeSQLThrowing("DROP TABLE title_fuzzy_index;", "test.drop"); });
  // The run is due because no time is stored, not because of this estimate. Finding the 7 again
  // shows that a failed run does not clear it.
  m.defaults().setInteger(kDeletedEstimate, 7);

  const auto result = awaitResult(m.db->runFTSOptimizeIfDue());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.details, "no such table: title_fuzzy_index");
  EXPECT_EQ(m.defaults().integer(kDeletedEstimate), 7);
  // Asks whether the key exists at all. An absent time means due, so the next request tries again
  // at once.
  EXPECT_FALSE(m.defaults().object(kLastFTSOptimizeAt).has_value());
}

TEST(Maintenance, WithoutAConnectionActionsReportTheDatabaseUnavailable) {
  MaintenanceDatabase m;
  // A file from a newer program: the start-up refuses it and closes the write connection, but
  // the write bridge still runs maintenance.
  m.db.close();
  // Version 5 is the newest this program writes, so 6 marks a file from a later one. It is written
  // while the database is closed, before the new start-up reads it.
  testing_support::queryText(m.db.file(), "PRAGMA user_version = 6;");
  m.db.reopen(m.options());
  // Without the refusal the cases below would run against a working connection, so the test ends
  // here if it is missing.
  ASSERT_TRUE(m.db->startupRefusalState().has_value());
  // Taken after the reopening, so that it refers to the database that refused the file.
  SourcesDatabase& db = m.db.db();

  struct Case {
    std::function<asio::awaitable<DatabaseMaintenanceActionResult>()> run;
    std::string action;
  };
  const std::vector<Case> cases = {
      {[&] { return db.runCheckpoint(SQLiteCheckpointMode::truncate); }, "checkpoint_truncate"},
      {[&] { return db.runPragmaOptimizeIfDue(); }, "pragma_optimize"},
      {[&] { return db.runFTSOptimizeIfDue(); }, "fts_optimize"},
      {[&] { return db.runIncrementalVacuum(5); }, "incremental_vacuum"},
      {[&] { return db.runFullVacuumExclusive(); }, "full_vacuum"},
  };
  for (const Case& c : cases) {
    const auto result = awaitResult(c.run());
    EXPECT_EQ(result.action, c.action);
    EXPECT_FALSE(result.success) << c.action;
    EXPECT_EQ(result.details, "database_unavailable") << c.action;
    EXPECT_EQ(result.durationMs, 0) << c.action;
  }
  // An unavailable vacuum must not leave a run time, which would make it look done.
  EXPECT_FALSE(m.defaults().object(kLastIncrementalVacuumAt).has_value());

  // The once-a-day rule is asked before the connection.
  m.defaults().setDouble(kLastPragmaOptimizeAt, m.now() - 10);
  const auto skipped = awaitResult(db.runPragmaOptimizeIfDue());
  EXPECT_TRUE(skipped.success);
  EXPECT_EQ(skipped.details, "skipped_not_due");

  // Starts from false, so that the true below must come from the call: the setting could not be
  // applied and stays pending.
  m.defaults().setBool(kPendingAutoVacuum, false);
  EXPECT_FALSE(awaitResult(db.ensureAutoVacuumConfiguredForIncremental()));
  EXPECT_TRUE(m.defaults().boolean(kPendingAutoVacuum));

  const DatabaseMaintenanceMetrics metrics = awaitResult(db.databaseMaintenanceMetrics());
  // Without a connection the page figures take fixed values: a page size of 1 and 0 for the
  // others. The ratio is 0.0 even though there are no pages to divide by.
  EXPECT_EQ(metrics.pageSize, 1);
  EXPECT_EQ(metrics.pageCount, 0);
  EXPECT_EQ(metrics.freelistCount, 0);
  EXPECT_EQ(metrics.reclaimableBytes, 0);
  EXPECT_EQ(metrics.freelistRatio, 0.0);
  EXPECT_EQ(metrics.autoVacuumMode, 0);
  EXPECT_EQ(metrics.dbBytes, static_cast<std::int64_t>(fs::file_size(m.db.file())));
  // Confirms that there is no log file, so that the 0 below is the figure for a missing log.
  ASSERT_FALSE(fs::exists(m.db.file().string() + "-wal"));
  EXPECT_EQ(metrics.walBytes, 0);
}

TEST(Maintenance, MetricsDescribeTheFileItsFreeListAndItsLog) {
  MaintenanceDatabase m;
  fillScratchTable(m.db);
  // Without auto-vacuum the pages of a dropped table go to the free list and the file keeps its
  // size.
  m.db.onWriteQueue([&] { m.db->executeSQLThrowing("DROP TABLE scratch;", "test.drop"); });

  const DatabaseMaintenanceMetrics metrics = awaitResult(m.db->databaseMaintenanceMetrics());
  EXPECT_EQ(metrics.pageSize, writePragma(m.db, "PRAGMA page_size;"));
  EXPECT_EQ(metrics.pageCount, writePragma(m.db, "PRAGMA page_count;"));
  EXPECT_EQ(metrics.freelistCount, writePragma(m.db, "PRAGMA freelist_count;"));
  EXPECT_GT(metrics.freelistCount, 100);
  EXPECT_EQ(metrics.reclaimableBytes, metrics.freelistCount * metrics.pageSize);
  // Free pages as a share of all pages: 250 free out of 1000 would give 0.25. The casts avoid an
  // integer division, which would give 0.
  EXPECT_DOUBLE_EQ(metrics.freelistRatio,
                   static_cast<double>(metrics.freelistCount) / static_cast<double>(metrics.pageCount));
  // Mode 0 means no auto-vacuum: the start-up has asked for the incremental mode, but no full
  // vacuum has yet put it into force.
  EXPECT_EQ(metrics.autoVacuumMode, 0);
  EXPECT_EQ(metrics.dbBytes, static_cast<std::int64_t>(fs::file_size(m.db.file())));
  const auto walBytes = static_cast<std::int64_t>(fs::file_size(m.db.file().string() + "-wal"));
  EXPECT_GT(walBytes, 0);
  EXPECT_EQ(metrics.walBytes, walBytes);
}

// What the file system says of the database's write-ahead log, in bytes; 0 when there is none.
std::uintmax_t walBytes(const TestDatabase& db) {
  // With an error code file_size does not throw but returns the largest possible value. The error
  // must be tested, or a missing log would look enormous.
  std::error_code missing;
  const std::uintmax_t size = fs::file_size(db.file().string() + "-wal", missing);
  return missing ? 0 : size;
}

TEST(Maintenance, ALargeLogIsEmptiedByTheWriteThatFindsItAndTheQuitEmptiesWhatIsLeft) {
  MaintenanceDatabase m;
  m.db.onWriteQueue([&] { m.db->executeSQLThrowing("CREATE TABLE scratch (x BLOB);", "test.scratch"); });
  // Each megabyte is 256 rows of 4000 bytes, so write(8) adds 8 * 256 = 2048 rows, about 8 MB, in
  // one write job.
  const auto write = [&](int megabytes) {
    awaitResult(m.db->performWrite([&] {
      m.db->executeSQLThrowing("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                   std::to_string(megabytes * 256) +
                                   ") INSERT INTO scratch SELECT randomblob(4000) FROM n;",
                               "test.fill");
    }));
  };
  // Another program's reader holds its snapshot: no checkpoint gets past it, the log only grows.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(m.db.file().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // BEGIN alone takes no snapshot; the read that follows does. Without the SELECT the checkpoints
  // would find nothing in their way.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM scratch;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Nine writes of about 8 MB each leave some 72 MB in the log, which the next line checks against
  // the size that counts as large.
  for (int i = 0; i < 9; ++i) write(8);
  EXPECT_GT(walBytes(m.db), SourcesDatabase::kLargeWALBytes);
  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  // The write that found it large tried to empty it and met the reader; another tries only after
  // the retry time, and, the reader gone, folds the log in and empties it.
  write(1);
  EXPECT_GT(walBytes(m.db), SourcesDatabase::kLargeWALBytes);
  // Moves the clock by exactly the retry time since the failed attempt; the limit itself already
  // allows another.
  m.clock.advance(SourcesDatabase::kLargeWALCheckpointRetry);
  write(1);
  EXPECT_EQ(walBytes(m.db), 0u);
  // The loop wrote 18432 rows and the two single writes 512, 18944 in all: emptying the log lost
  // none.
  EXPECT_EQ(queryText(m.db.file(), "SELECT count(*) FROM scratch"), std::to_string(9 * 8 * 256 + 2 * 256));

  // Smaller logs are left to the passive checkpoints; the quit empties them.
  write(2);
  EXPECT_GT(walBytes(m.db), 0u);
  EXPECT_TRUE(m.db->optimizeAndCheckpointForQuit().get());
  EXPECT_EQ(walBytes(m.db), 0u);

  // A quit whose checkpoint the disk refuses says so, and the log stays for the next start.
  write(2);
  // Set only after the write, which needs a working disk; from here on writes in the database's
  // folder fail with an I/O error.
  m.db->failWritesBelowForTesting(m.db.folder(), StorageFault::ioError);
  testing::internal::CaptureStdout();
  const bool folded = m.db->optimizeAndCheckpointForQuit().get();
  const std::string log = testing::internal::GetCapturedStdout();
  // Lifted before the checks, so that the database can write again when it closes.
  m.db->stopFailingWritesForTesting();
  EXPECT_FALSE(folded);
  EXPECT_NE(log.find("The last checkpoint before the quit failed (disk I/O error)"), std::string::npos)
      << log;
  EXPECT_GT(walBytes(m.db), 0u);
}

// Posts one read to the user-interface read queue when the vacuum statement starts, so that the
// read is queued while the read connections are closed.
struct ReadDuringVacuum {
  static int onStatement(unsigned, void* context, void*, void* sql) {
    auto* self = static_cast<ReadDuringVacuum*>(context);
    // Matches on the start of the text. The posted flag keeps it to one read, whose answers are
    // then not overwritten by a second.
    if (std::string(static_cast<const char*>(sql)).rfind("VACUUM", 0) == 0 && !self->posted) {
      self->posted = true;
      // The callback runs inside the vacuum, on the write queue, so it only posts the read.
      // Waiting for it here would block the vacuum that the read itself may be waiting for.
      self->db->dbReadQueue().post([self] {
        ReadLease lease = self->db->internals().readLease();
        self->usedWriteConnection = lease.isWriteConnectionFallback();
        self->rows = SourcesDatabase::querySingleTrimmedText(lease.get(), "SELECT count(*) FROM scratch");
      });
    }
    return 0;
  }

  SourcesDatabase* db = nullptr;
  bool posted = false;
  // Empty until the read has run, so a read that was never served differs from one that got a read
  // connection. The read queue fills both fields and the test reads them without a lock, relying
  // on the vacuum to end after the read.
  std::optional<bool> usedWriteConnection;
  std::optional<std::string> rows;
};

TEST(Maintenance, AFullVacuumActivatesIncrementalAutoVacuumWhileReadsGoOn) {
  MaintenanceDatabase m;
  // The first start asks for incremental auto-vacuum, which an existing file takes only at a vacuum.
  EXPECT_TRUE(m.defaults().boolean(kPendingAutoVacuum));
  fillScratchTable(m.db);

  ReadDuringVacuum read;
  read.db = &m.db.db();
  m.db.onWriteQueue([&] {
    sqlite3_trace_v2(m.db->internals().writeConnection("test"), SQLITE_TRACE_STMT,
                     &ReadDuringVacuum::onStatement, &read);
  });
  const auto result = awaitResult(m.db->runFullVacuumExclusive());
  // The connection holds the address of read, a local variable, so the trace is removed before the
  // test goes on.
  m.db.onWriteQueue(
      [&] { sqlite3_trace_v2(m.db->internals().writeConnection("test"), 0, nullptr, nullptr); });

  EXPECT_EQ(result.action, "full_vacuum");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.details, "ok");
  EXPECT_FALSE(m.defaults().boolean(kPendingAutoVacuum));
  EXPECT_TRUE(m.db->hasReadConnections());
  // The reopening waited for the read, which took the write connection meanwhile.
  EXPECT_TRUE(read.posted);
  EXPECT_EQ(read.usedWriteConnection, true);
  EXPECT_EQ(read.rows, "500");
  // A new lease after the vacuum gets a read connection again, so the fallback lasted no longer
  // than the closing.
  EXPECT_EQ(m.db.onReadQueue([&] { return m.db->internals().readLease().isWriteConnectionFallback(); }),
            false);

  // Incremental auto-vacuum is now in force: deleted pages can be given back on request.
  m.db.onWriteQueue([&] { m.db->executeSQLThrowing("DELETE FROM scratch;", "test.delete"); });
  auto metrics = awaitResult(m.db->databaseMaintenanceMetrics());
  // Mode 2 is SQLite's incremental auto-vacuum: freed pages stay on the free list until they are
  // asked for, hence the count on the next line.
  EXPECT_EQ(metrics.autoVacuumMode, 2);
  EXPECT_GT(metrics.freelistCount, 100);
  EXPECT_TRUE(awaitResult(m.db->runIncrementalVacuum(1000000)).success);
  metrics = awaitResult(m.db->databaseMaintenanceMetrics());
  EXPECT_EQ(metrics.freelistCount, 0);
  // True now that the file is in the incremental mode; without a connection the same call gave
  // false.
  EXPECT_TRUE(awaitResult(m.db->ensureAutoVacuumConfiguredForIncremental()));
}

TEST(MaintenanceDeathTest, LockedFormsStopOffTheWriteQueueWithTheirOwnNames) {
  // This style starts the test program afresh for the child process instead of continuing from a
  // fork, which matters when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  struct Case {
    std::function<void()> call;
    const char* name;
  };
  // The names are parts of a regular expression, so their parentheses are escaped, with the
  // backslash doubled for the string literal.
  const std::vector<Case> cases = {
      {[&] { db->runCheckpointLocked(SQLiteCheckpointMode::passive); }, "runCheckpointLocked\\(mode:\\)"},
      {[&] { db->checkpointWALOnDBQueue(true); }, "checkpointWALOnDBQueue\\(truncate:\\)"},
      {[&] { db->runPragmaOptimizeIfDueLocked(); }, "runPragmaOptimizeIfDueLocked\\(\\)"},
      {[&] { db->runFTSOptimizeIfDueLocked(); }, "runFTSOptimizeIfDueLocked\\(\\)"},
      {[&] { db->runIncrementalVacuumLocked(1); }, "runIncrementalVacuumLocked\\(pages:\\)"},
      {[&] { db->runFullVacuumExclusiveLocked(); }, "runFullVacuumExclusiveLocked\\(\\)"},
      {[&] { db->ensureAutoVacuumConfiguredForIncrementalLocked(); },
       "ensureAutoVacuumConfiguredForIncrementalLocked\\(\\)"},
      {[&] { db->collectDatabaseMaintenanceMetricsLocked(); },
       "collectDatabaseMaintenanceMetricsLocked\\(\\)"},
      {[&] { db->pragmaIntLocked(MaintenancePragma::pageSize); }, "pragmaIntLocked\\(name:\\)"},
      {[&] { db->drainReadQueuesLocked(); }, "drainReadQueuesLocked\\(\\)"},
      {[&] { db->closeReadHandlesLocked(); }, "closeReadHandlesLocked\\(\\)"},
      {[&] { db->reopenReadHandlesLocked(); }, "reopenReadHandlesLocked\\(\\)"},
      {[&] { db->deletedEstimateSinceFTSOptimize(); }, "deletedEstimateSinceFTSOptimize\\(\\)"},
      {[&] { db->resetDeletedEstimateAfterFTSOptimizeLocked(); },
       "resetDeletedEstimateAfterFTSOptimizeLocked\\(\\)"},
  };
  for (const Case& c : cases) {
    // The call is made on the test's own thread, not on the write queue. It dies in a child
    // process, so this process and its database go on to the next case.
    EXPECT_DEATH(c.call(), std::string("DB write off-queue access in ") + c.name);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
