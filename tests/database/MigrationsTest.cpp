/*
 * Runs the start-up migrations of SourcesDatabase on files in chosen states and checks the log
 * lines, the schema, the data and the stored version. HeldDatabase keeps the start-up waiting
 * while a test lays out an old file with execSql; start() and restart() then let it run and return
 * its migration lines. A file at version 5 skips the groups; an older one may run group B for the
 * schema and group C for the data, each in its own transaction, with the version written last. A
 * failed group is rolled back and the version stays, so the next start tries again.
 */
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/identity/StableItemIdentity.h"
#include "database/DatabaseTestSupport.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ScopedLogLevel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::queryText;
using testing_support::TestDatabase;

using Lines = std::vector<std::string>;

// Runs statements on a connection of the test's own, as an older program would have left the file.
void execSql(const fs::path& file, const std::string& sql) {
  // The file is created if it does not exist yet, since a held database may not have made one. A
  // failed ASSERT leaves only this helper, not the test that called it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // Stays null on success, so it is tested before being streamed; sqlite3_free accepts null.
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close_v2(db);
}

// Column 0 of every row, NULL as "<null>".
Lines queryColumn(const fs::path& file, const std::string& sql) {
  // A statement that does not compile is recorded as a test failure and gives an empty list; a
  // file that cannot be opened gives an empty list too.
  Lines rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite returns a null pointer for NULL, and the text is valid only until the next step,
        // so it is copied into the list.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        rows.push_back(text ? text : "<null>");
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    }
    // Does nothing when the statement did not compile and is still null. The connection is closed
    // after it, whether or not it opened, because a failed open can leave a handle too.
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return rows;
}

// Names come in the table's column order. Columns added by ALTER TABLE stand at the end, in the
// order they were added.
Lines itemColumns(const fs::path& file) {
  return queryColumn(file, "SELECT name FROM pragma_table_info('items')");
}

// Every table, index, view and trigger with its SQL, in a fixed order.
Lines schemaOf(const fs::path& file) {
  // The indexes SQLite makes for UNIQUE and PRIMARY KEY have no SQL text, and joining a NULL would
  // turn the whole line into NULL. Sorting makes the list independent of creation order, so
  // objects dropped and made again compare equal.
  return queryColumn(file,
                     "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY 1");
}

std::string userVersion(const fs::path& file) { return queryText(file, "PRAGMA user_version;"); }

// The start-up lines of the migrations, in the order written.
Lines migrationLines(const std::string& output) {
  // Other output of the start-up is dropped; the lines kept are whole, so tests can compare them
  // as text.
  Lines lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    if (line.find("[Migration]") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A database held before its start-up, so that the test can lay out the file first; virtual time
// makes every logged duration exact.
struct HeldDatabase {
  // The database is built in the body, once the options are complete; the optional allows for
  // that. The step, when given, is run by the start-up on the database it is migrating.
  explicit HeldDatabase(std::function<void(SourcesDatabase&)> migrationStep = {}) : clock(manual) {
    SourcesDatabase::Options options;
    options.clock = &clock;
    options.holdStartupForTesting = true;
    options.migrationStepForTesting = std::move(migrationStep);
    db.emplace(std::move(options));
  }

  // Lets the start-up run to its end and returns its migration lines.
  Lines start() {
    // Capturing begins before the release, so that no line is missed. The drain waits for the
    // start-up to finish on the write queue before the output is taken. This is for the first
    // start; later ones go through restart().
    testing::internal::CaptureStdout();
    (*db)->releaseStartupForTesting();
    (*db)->dbQueue().drain();
    return migrationLines(testing::internal::GetCapturedStdout());
  }

  // Closes the database and starts a new one on the same file.
  Lines restart(std::function<void(SourcesDatabase&)> migrationStep = {}) {
    // Options are made anew, so a step from an earlier start does not carry over. There is no hold
    // here: the output is taken as soon as reopen returns, which relies on the start-up being over
    // by then.
    SourcesDatabase::Options options;
    options.clock = &clock;
    options.migrationStepForTesting = std::move(migrationStep);
    testing::internal::CaptureStdout();
    db->reopen(std::move(options));
    return migrationLines(testing::internal::GetCapturedStdout());
  }

  fs::path file() const { return db->file(); }

  // db points to clock, and clock to manual, so they are declared in this order and destroyed in
  // reverse.
  platform::ManualExecutor manual;
  platform::ManualClock clock;
  std::optional<TestDatabase> db;
};

// Expected log lines, compared in full, so a change of wording in the program must be made here as
// well. The 0ms figures hold because the clock stands still during the migrations.
const std::string kRunningFrom0 =
    ".database - [Migration] Running transactional groups (user_version=0 -> 5)";
const std::string kRunningFrom2 =
    ".database - [Migration] Running transactional groups (user_version=2 -> 5)";
const std::string kGroupB = ".database - [Migration] Group B complete (0ms)";
const std::string kGroupC = ".database - [Migration] Group C complete (0ms)";
const std::string kVersionSet = ".database - [Migration] Set user_version=5 (total 0ms)";

// An items table from before the retry, star, deletion and title columns, without the CHECK on
// processing_state, so its rows can carry states a newer file refuses.
const std::string kVersion2Items = R"sql(
CREATE TABLE sources (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, namespace TEXT NOT NULL UNIQUE,
  display_name TEXT, config TEXT, bookmark BLOB, added_at REAL, last_active REAL);
CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER NOT NULL, item_id TEXT NOT NULL,
  stable_uuid TEXT, display_name TEXT NOT NULL, title TEXT, content TEXT, created_at DATETIME,
  modified_at DATETIME, word_count INTEGER, last_indexed REAL, metadata_json TEXT, processing_state INTEGER,
  UNIQUE(source_id, item_id));
PRAGMA user_version = 2;
)sql";

// Records the transaction, version and checkpoint statements of the write connection; installed
// by a migration step, so it sees the start-up from the version read on.
class StartupTrace {
 public:
  // The connection keeps the address of this object, so the trace must be declared before the
  // database and outlive it. A restart opens another connection, which this trace does not follow.
  void install(SourcesDatabase& db) {
    sqlite3_trace_v2(db.internals().writeConnection("StartupTrace"), SQLITE_TRACE_STMT,
                     &StartupTrace::onStatement, this);
  }
  const Lines& statements() const { return statements_; }

 private:
  static int onStatement(unsigned, void* context, void*, void* sql) {
    // Matches the start of each statement. The equals sign after user_version keeps the writing of
    // the version and leaves out the reading of it.
    const std::string text(static_cast<const char*>(sql));
    for (const char* prefix :
         {"BEGIN", "COMMIT", "ROLLBACK", "PRAGMA user_version =", "PRAGMA wal_checkpoint"}) {
      if (text.rfind(prefix, 0) == 0) static_cast<StartupTrace*>(context)->statements_.push_back(text);
    }
    return 0;
  }
  Lines statements_;
};

// The next start of a version 5 file that lost what later starts add: it only skips the groups
// and yet has it all again, at version 5.
void expectTheSkippingStartRestores(HeldDatabase& held, const Lines& schema) {
  // A single migration line is expected although objects come back: they are restored outside the
  // groups and without a migration line of their own. The size is checked first because front()
  // needs an element.
  const Lines lines = held.restart();
  ASSERT_EQ(lines.size(), 1u);
  // Compares only the beginning, since the rest of the line carries the elapsed time.
  EXPECT_NE(lines.front().find("Skipping transactional groups (user_version=5"), std::string::npos);
  EXPECT_EQ(schemaOf(held.file()), schema);
  EXPECT_EQ(userVersion(held.file()), "5");
}

TEST(Migrations, AFreshFileRunsBothGroupsAndTheNextStartOnlySkips) {
  ScopedLogLevel full(LogLevel::full);
  // Declared before held, so that it still exists when the traced connection closes.
  StartupTrace trace;
  HeldDatabase held([&](SourcesDatabase& db) { trace.install(db); });

  // A new SQLite file has user_version 0, so it goes through both groups like an old one.
  EXPECT_EQ(held.start(), (Lines{kRunningFrom0, kGroupB, kGroupC, kVersionSet}));
  EXPECT_EQ(userVersion(held.file()), "5");
  Lines columns = itemColumns(held.file());
  // Keeps end() - 5 within the list when columns are missing.
  ASSERT_GE(columns.size(), 5u);
  EXPECT_EQ(Lines(columns.end() - 5, columns.end()),
            (Lines{"title_model", "title_model_ts", "tags_llm_ts", "content_hash", "file_born_at"}));
  EXPECT_EQ(queryText(held.file(),
                      "SELECT \"unique\" FROM pragma_index_list('items') WHERE name = "
                      "'idx_items_stable_uuid'"),
            "1");
  // Each group is one write transaction; the version is written after both, then the log is truncated.
  EXPECT_EQ(trace.statements(),
            (Lines{"BEGIN IMMEDIATE TRANSACTION;", "COMMIT;", "BEGIN IMMEDIATE TRANSACTION;", "COMMIT;",
                   "PRAGMA user_version = 5;", "PRAGMA wal_checkpoint(TRUNCATE);"}));

  // The restart below spends 1234600 us, which is 1234.6 ms and appears as 1235; cutting off the
  // fraction would give 1234.
  const Lines schema = schemaOf(held.file());
  // Time spent before the version is read counts in the skip line, rounded to whole milliseconds.
  EXPECT_EQ(held.restart([&](SourcesDatabase&) { held.clock.sleepBlocking(1234600us); }),
            Lines{".database - [Migration] Skipping transactional groups (user_version=5, target=5, "
                  "elapsed=1235ms)"});
  EXPECT_EQ(schemaOf(held.file()), schema);
}

TEST(Migrations, TheStoredVersionDecidesWhichGroupsRun) {
  ScopedLogLevel full(LogLevel::full);
  struct Case {
    int version;
    Lines lines;
  };
  // From version 4 neither group runs and only the version is written. A negative version counts
  // as older than all others and runs both groups, as 2 does.
  const Case cases[] = {
      {4, {".database - [Migration] Running transactional groups (user_version=4 -> 5)", kVersionSet}},
      // Both groups again on a complete file: every step finds its effect already there.
      {2, {kRunningFrom2, kGroupB, kGroupC, kVersionSet}},
      {-1,
       {".database - [Migration] Running transactional groups (user_version=-1 -> 5)", kGroupB, kGroupC,
        kVersionSet}},
  };
  HeldDatabase held;
  held.start();
  const Lines schema = schemaOf(held.file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The file is closed before another connection changes its version, so the next start reads
    // the planted number.
    held.db->close();
    execSql(held.file(), "PRAGMA user_version = " + std::to_string(c.version) + ";");
    EXPECT_EQ(held.restart(), c.lines);
    EXPECT_EQ(userVersion(held.file()), "5");
    // Running the groups on a finished file must neither duplicate nor alter anything. This is
    // also what lets a start that ended halfway be repeated.
    EXPECT_EQ(schemaOf(held.file()), schema);
  }
}

TEST(Migrations, AVersionFiveFileWithoutTheStateIndexesGetsThemAndKeepsItsVersionAndRows) {
  ScopedLogLevel full(LogLevel::full);
  HeldDatabase held;
  held.start();
  const Lines schema = schemaOf(held.file());
  held.db->close();
  // The row is planted with state 4 to show that restoring the indexes leaves stored states alone.
  execSql(
      held.file(),
      "INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'a');"
      "INSERT INTO items (id, source_id, item_id, display_name, processing_state) VALUES (1, 1, 'one.md', "
      "'one', 4);"
      "DROP INDEX idx_items_state_modified; DROP INDEX idx_items_source_state;"
      "DROP INDEX idx_items_failed_stage; DROP INDEX idx_items_ocr_pending;"
      "DROP INDEX idx_items_source_coverage; DROP INDEX idx_item_tags_item_source;"
      "DROP INDEX idx_items_chunk_guard;");
  // Makes sure that the statements really changed the schema; otherwise the comparison after the
  // restart would prove nothing.
  ASSERT_NE(schemaOf(held.file()), schema);
  expectTheSkippingStartRestores(held, schema);
  EXPECT_EQ(queryText(held.file(), "SELECT processing_state FROM items WHERE id = 1"), "4");
}

// A file of version 5 from before deleted items' UUIDs were kept and rows knew their files' birth
// times gains both at its next start, and stays at version 5 so that an older program still opens it.
TEST(Migrations, AVersionFiveFileGainsTheRetiredUUIDsAndTheBirthTimesAndKeepsItsVersionAndRows) {
  ScopedLogLevel full(LogLevel::full);
  HeldDatabase held;
  held.start();
  const Lines schema = schemaOf(held.file());
  held.db->close();
  // The trigger is dropped along with the table that receives the UUIDs. The two rows stand for
  // items stored before birth times were known.
  execSql(held.file(),
          "INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'a');"
          "INSERT INTO items (id, source_id, item_id, stable_uuid, display_name) VALUES (1, 1, 'v:1', 'u-1', "
          "'one'), (2, 1, 'v:2', 'u-2', 'two');"
          "DROP TRIGGER trg_items_retire_stable_uuids; DROP TABLE retired_stable_uuids;"
          "ALTER TABLE items DROP COLUMN file_born_at;");
  ASSERT_NE(schemaOf(held.file()), schema);
  expectTheSkippingStartRestores(held, schema);
  // Rows from before the column have NULL in it, not a made-up time. group_concat leaves NULLs
  // out, so COALESCE turns them into words that can be counted.
  EXPECT_EQ(queryText(held.file(), "SELECT group_concat(COALESCE(file_born_at, 'none')) FROM items"),
            "none,none");
  // The row is deleted over the test's own connection, so the UUID can only have been kept by the
  // trigger in the file.
  execSql(held.file(), "DELETE FROM items WHERE id = 1");
  EXPECT_EQ(queryText(held.file(), "SELECT group_concat(uuid) FROM retired_stable_uuids"), "u-1");
}

TEST(Migrations, AVersionTwoFileGainsTheNewColumnsAndItsDataIsRepaired) {
  ScopedLogLevel full(LogLevel::full);
  HeldDatabase held;
  // Each row has its own defect or is a control that must stay as it is: states that are missing
  // or out of range, empty UUIDs, chunks with incomplete embedding data, and cached summaries
  // naming sources that may not exist. Item 4 belongs to source 7, which has no row.
  execSql(held.file(), kVersion2Items + R"sql(
CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, item_id INTEGER NOT NULL, chunk_index INTEGER NOT NULL,
  content TEXT NOT NULL, embedding_model_id TEXT, embedding_dimensions INTEGER, embedding BLOB);
CREATE TABLE hour_summaries (source_id INTEGER, hour TEXT, summary TEXT);
CREATE TABLE multi_source_daily_summaries (source_namespaces_hash TEXT NOT NULL, source_namespaces TEXT NOT NULL,
  day DATE NOT NULL, lang TEXT NOT NULL, inputs_hash TEXT NOT NULL, summary TEXT NOT NULL, confidence REAL,
  updated_at REAL, PRIMARY KEY(source_namespaces_hash, day, lang));
CREATE TABLE multi_source_daypart_summaries (source_namespaces_hash TEXT NOT NULL, source_namespaces TEXT NOT NULL,
  day DATE NOT NULL, part TEXT NOT NULL, lang TEXT NOT NULL, inputs_hash TEXT NOT NULL, summary TEXT NOT NULL,
  confidence REAL, updated_at REAL, PRIMARY KEY(source_namespaces_hash, day, part, lang));
INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'a');
INSERT INTO items (id, source_id, item_id, stable_uuid, display_name, processing_state) VALUES
  (1, 1, 'one.md', NULL, 'one', NULL),
  (2, 1, 'two.md', 'kept-uuid', 'two', -1),
  (3, 1, 'three.md', NULL, 'three', 9),
  (4, 7, 'a.md', '', 'a', 3);
INSERT INTO chunks (id, item_id, chunk_index, content, embedding_model_id, embedding_dimensions, embedding) VALUES
  (1, 1, 0, 'x', NULL, NULL, zeroblob(12)),
  (2, 1, 1, 'x', 'other-model', 3, zeroblob(8)),
  (3, 1, 2, 'x', NULL, NULL, NULL),
  (4, 1, 3, 'x', '', -1, zeroblob(16));
INSERT INTO multi_source_daily_summaries (source_namespaces_hash, source_namespaces, day, lang, inputs_hash, summary)
  VALUES ('h1', '|a|b|', '2024-01-01', 'en', 'i', 's'), ('h2', '|a|', '2024-01-01', 'en', 'i', 's'),
         ('h3', '||', '2024-01-01', 'en', 'i', 's');
INSERT INTO multi_source_daypart_summaries
  (source_namespaces_hash, source_namespaces, day, part, lang, inputs_hash, summary)
  VALUES ('h1', '|a|', '2024-01-01', 'morning', 'en', 'i', 's');
)sql");

  // The pruning line stands between the two group lines because it is part of group C, which
  // reports only when it is complete. Of the three daily rows one is pruned, of the single daypart
  // row none.
  EXPECT_EQ(
      held.start(),
      (Lines{
          kRunningFrom2, kGroupB,
          ".database - \u2139\uFE0F [Migration] Pruned orphaned multi-source cache rows (daily=1, daypart=0)",
          kGroupC, kVersionSet}));
  const fs::path file = held.file();
  EXPECT_EQ(userVersion(file), "5");

  // Each line reads star, state, time of the state. The states NULL, -1 and 9 become 0, while the
  // valid 3 is kept; the new columns start at 0.
  EXPECT_EQ(queryColumn(file,
                        "SELECT is_starred || ',' || processing_state || ',' || processing_state_updated_at "
                        "FROM items ORDER BY id"),
            (Lines{"0,0,0.0", "0,0,0.0", "0,0,0.0", "0,3,0.0"}));
  EXPECT_EQ(
      queryText(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_items_starred'"),
      "idx_items_starred");
  // The pipeline's state indexes come with the columns they index.
  EXPECT_EQ(queryColumn(file,
                        "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                        "('idx_items_state_modified', 'idx_items_source_state', 'idx_items_failed_stage', "
                        "'idx_items_ocr_pending', 'idx_items_source_coverage', 'idx_item_tags_item_source', "
                        "'idx_items_chunk_guard') ORDER BY name"),
            (Lines{"idx_item_tags_item_source", "idx_items_chunk_guard", "idx_items_failed_stage",
                   "idx_items_ocr_pending", "idx_items_source_coverage", "idx_items_source_state",
                   "idx_items_state_modified"}));
  // The upgraded table keeps its old definition: no CHECK is added to processing_state.
  EXPECT_EQ(queryText(file, "SELECT instr(sql, 'CHECK') FROM sqlite_master WHERE name = 'items'"), "0");

  // Both NULL and the empty string count as missing, and an existing UUID is kept. The value is
  // computed from the item's id and its source's namespace, so it is the same at each run. Item 4
  // has no source to take a namespace from and still gets one, given here as a literal.
  EXPECT_EQ(queryColumn(file, "SELECT stable_uuid FROM items ORDER BY id"),
            (Lines{StableItemIdentity::uuidString("one.md", "a"), "kept-uuid",
                   StableItemIdentity::uuidString("three.md", "a"), "936a1bda-2a32-5284-a389-aa30cc74696d"}));

  // Missing dimensions are worked out from the blob at 4 bytes a number: 12 bytes give 3, and 16
  // bytes give 4 in place of the -1. Chunk 2 keeps its stored 3 although its 8 bytes would give 2.
  // Chunk 3 has no embedding, so neither dimensions nor model are filled in.
  EXPECT_EQ(
      queryColumn(file,
                  "SELECT COALESCE(embedding_dimensions, '<null>') || ',' || "
                  "COALESCE(embedding_model_id, '<null>') || ',' || embedding_normalized "
                  "FROM chunks ORDER BY id"),
      (Lines{"3,mxbai-embed-large-v1,0", "3,other-model,0", "<null>,<null>,0", "4,mxbai-embed-large-v1,0"}));

  // The row for '|a|b|' goes because no source has the namespace b. '||' names no source, so none
  // is missing and it stays.
  EXPECT_EQ(queryColumn(file, "SELECT source_namespaces FROM multi_source_daily_summaries ORDER BY 1"),
            (Lines{"|a|", "||"}));
  EXPECT_EQ(queryColumn(file, "SELECT source_namespaces FROM multi_source_daypart_summaries"), Lines{"|a|"});
  // The migration removes the old hour_summaries table altogether.
  EXPECT_EQ(queryText(file, "SELECT count(*) FROM sqlite_master WHERE name = 'hour_summaries'"), "0");
  EXPECT_TRUE(held.db->db().hasReadConnections());
}

TEST(Migrations, AFailingSchemaStepRollsTheWholeGroupBackAndKeepsTheVersion) {
  ScopedLogLevel full(LogLevel::full);
  HeldDatabase held;
  // A view takes the name of the chunks table. SQLite cannot add a column to a view, so the schema
  // group fails at that step.
  execSql(held.file(), kVersion2Items + "CREATE VIEW chunks AS SELECT 1 AS id, 1 AS item_id;");

  // Code 1 is SQLite's general error. No group is reported complete and no version set: the
  // failure ends the run.
  EXPECT_EQ(held.start(),
            (Lines{kRunningFrom2,
                   ".database - \u274C [Migration] Failed (migrations.addColumn.chunks."
                   "embedding_normalized, kind=stepFailed, code=1): Cannot add a column to a view"}));
  // SQLite's schema changes belong to the transaction, so the rollback also takes back columns
  // added to items. Neither name may be found in the list.
  const Lines columns = itemColumns(held.file());
  EXPECT_EQ(std::find(columns.begin(), columns.end(), "title_model"), columns.end());
  EXPECT_EQ(std::find(columns.begin(), columns.end(), "is_starred"), columns.end());
  EXPECT_EQ(userVersion(held.file()), "2");

  // The start-up ended before the read connections: reads take the write connection.
  TestDatabase& db = *held.db;
  // A failed migration does not leave the database unusable: there are no read connections, but a
  // lease still provides one to read with.
  EXPECT_FALSE(db->hasReadConnections());
  EXPECT_TRUE(db.onReadQueue([&] { return db->internals().readLease().isWriteConnectionFallback(); }));
}

TEST(Migrations, AFailingDataStepKeepsTheSchemaGroupAndTheNextStartRunsBothAgain) {
  ScopedLogLevel full(LogLevel::full);
  HeldDatabase held;
  // Computed with the function whose result the backfill must match, so the clash is certain.
  const std::string takenUuid = StableItemIdentity::uuidString("one.md", "a");
  // Item 2 already holds the UUID that the backfill computes for item 1.
  execSql(held.file(), kVersion2Items +
                           "INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'a');"
                           "INSERT INTO items (id, source_id, item_id, stable_uuid, display_name) "
                           "VALUES (1, 1, 'one.md', NULL, 'one'), (2, 1, 'two.md', '" +
                           takenUuid + "', 'two');");

  // Code 19 is SQLite's constraint error, raised by the unique index on stable_uuid. Group B had
  // already committed its own transaction, so its line appears.
  EXPECT_EQ(held.start(),
            (Lines{kRunningFrom2, kGroupB,
                   ".database - \u274C [Migration] Failed (migrations.backfillStableUUIDs.step, "
                   "kind=stepFailed, code=19): UNIQUE constraint failed: items.stable_uuid"}));
  // The schema group's work remains, yet the version is still 2, because it is written only after
  // both groups.
  const Lines columns = itemColumns(held.file());
  EXPECT_NE(std::find(columns.begin(), columns.end(), "title_model"), columns.end());
  EXPECT_EQ(userVersion(held.file()), "2");
  // The backfill's work was rolled back with the rest of its group, so item 1 still has no UUID.
  EXPECT_EQ(queryText(held.file(), "SELECT COALESCE(stable_uuid, '<null>') FROM items WHERE id = 1"),
            "<null>");

  held.db->close();
  // Removing the row that holds the UUID clears the clash, and the next start needs no other help.
  execSql(held.file(), "DELETE FROM items WHERE id = 2;");
  // Group B runs a second time and completes, as its columns are already there.
  EXPECT_EQ(held.restart(), (Lines{kRunningFrom2, kGroupB, kGroupC, kVersionSet}));
  EXPECT_EQ(userVersion(held.file()), "5");
  EXPECT_EQ(queryText(held.file(), "SELECT stable_uuid FROM items WHERE id = 1"), takenUuid);
}

TEST(Migrations, ColumnExistsMatchesExactNamesOfTheStoresOwnTables) {
  TestDatabase db;
  struct Case {
    const char* table;
    const char* column;
    bool exists;
  };
  // SQLite ignores case in column names, but this check does not: Title_Model is not title_model.
  // The pair title and title_model shows that whole names are compared. A table outside the known
  // ones gives false even when it exists, as sqlite_master does.
  const Case cases[] = {
      {"items", "title_model", true},
      {"chunks", "embedding_dimensions", true},
      {"chat_messages", "citations_json", true},
      {"items", "Title_Model", false},
      {"items", "title", true},
      {"items", "no_such_column", false},
      // Only known table names reach the PRAGMA text.
      {"sqlite_master", "name", false},
      {"items); DROP TABLE items; --", "id", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db.onWriteQueue([&] { return db->columnExists(c.table, c.column); }), c.exists)
        << c.table << "." << c.column;
  }
  // The last case carried a DROP TABLE in its table name; the items table still being there shows
  // that it was not run.
  EXPECT_EQ(queryText(db.file(), "SELECT count(*) FROM sqlite_master WHERE name = 'items'"), "1");
}

TEST(MigrationsDeathTest, WriteQueueStepsStopOffTheQueueWithTheirOwnNames) {
  // The child process starts the test program afresh instead of continuing from a fork, so it does
  // not depend on threads that a fork would not copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  struct Case {
    std::function<void()> call;
    const char* name;
  };
  // These steps write to the file and belong on the write queue; here they are called straight
  // from the test's thread. The names are regular expressions, hence the escaped parentheses.
  const std::vector<Case> cases = {
      {[&] { db->setMigrationUserVersion(5); }, "setMigrationUserVersion\\(_:\\)"},
      {[&] { db->backfillStableUUIDs(); }, "backfillStableUUIDs\\(\\)"},
      {[&] { db->pruneOrphanedMultiSourceSummaryCaches(); }, "pruneOrphanedMultiSourceSummaryCaches\\(\\)"},
  };
  for (const Case& c : cases) {
    // The message must name the method called, so that a stray call can be found from the output.
    // Each call ends a child process only, and the loop goes on.
    EXPECT_DEATH(c.call(), std::string("DB write off-queue access in ") + c.name);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
