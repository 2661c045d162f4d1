// The AI title of an item: the lenient and strict writes, clearing, the time stamp and its read, and
// how each keeps the item's full-text rows in step (the lenient forms touch only the AI-title
// column; the strict write rebuilds the whole row and rolls everything back on failure). Items are
// written with plain SQL into a real database file.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::TestDatabase;
using testing_support::writeErrorOf;

// Item 1 carries the tag "gamma" and an English summary; item 2 is bare. Both have index rows.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'ns1', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content) VALUES"
    "  (1, 1, 'a', 'A', 'Alpha note', 'alpha body'), (2, 1, 'b', 'B', 'Beta', 'beta body');"
    "INSERT INTO tags(id, name) VALUES (1, 'gamma');"
    "INSERT INTO item_tags(item_id, tag_id, source) VALUES (1, 1, 'llm');"
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'h', 'Sum');";

DbDate at(double seconds) { return dateFromSecondsSince1970(seconds); }

// Compares all four parts of the error without stopping at the first mismatch. The code is
// expected to be empty when the failure was not reported by SQLite itself, as with an update that
// matched no row.
void expectError(const DBWriteError& error, DBWriteErrorKind kind, const std::string& operation,
                 std::optional<std::int32_t> code, const std::string& message) {
  EXPECT_EQ(error.kind, kind) << toString(error.kind);
  EXPECT_EQ(error.operation, operation);
  EXPECT_EQ(error.sqliteCode, code);
  EXPECT_EQ(error.message, message);
}

// Each test gets a fresh fixture object, and with it a database of its own, so triggers and
// dropped tables do not leak into the next test.
class ModelTitles : public ::testing::Test {
 protected:
  // The rows have to be in place before the refresh, because the refresh builds the index rows
  // from them. The plain inserts do not fill the index by themselves.
  void SetUp() override {
    exec(kFixture);
    db.onWriteQueue([&] {
      db->searchIndex().refreshFTSRow(1, "en");
      db->searchIndex().refreshFTSRow(2, "en");
    });
  }

  // Runs on the write queue and throws on failure, so a broken setup statement ends the test
  // instead of leaving it to check the wrong state.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Reads through the database file and not through the stores, so the expectations do not lean on
  // the code being tested.
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }

  // "title_model|title_model_ts" as SQL literals, so NULL stays apart from text.
  std::string stored(std::int64_t id) {
    // Joining a bare NULL with || would make the whole result NULL. quote() turns it into the word
    // NULL and puts text in quotes, giving for example 'Old'|100.0 or NULL|NULL.
    return query("SELECT quote(title_model) || '|' || quote(title_model_ts) FROM items WHERE id = " +
                 std::to_string(id));
  }
  // "title|ai_title|tags|summary" of the item's search row; "" when it has none.
  std::string searchRow(std::int64_t id) {
    // The columns are joined without quote(), so a NULL in one of them would wipe out the whole
    // string. A result such as "Beta|||" therefore also shows that the empty columns hold empty
    // text. The index rows use the item's id as their rowid.
    return query(
        "SELECT title || '|' || ai_title || '|' || tags || '|' || summary FROM search_index "
        "WHERE rowid = " +
        std::to_string(id));
  }
  // The fuzzy index is a second table that holds the titles under the same rowid, and it has to
  // follow each title change along with the search row.
  std::string fuzzyRow(std::int64_t id) {
    return query("SELECT title || '|' || ai_title FROM title_fuzzy_index WHERE rowid = " +
                 std::to_string(id));
  }
  // The getter asserts that it is on the read queue, so calling it straight from the test would
  // end the process.
  std::optional<DbDate> titleTime(std::int64_t id) {
    return db.onReadQueue([&] { return db->knowledge().getModelTitleTS(id); });
  }

  TestDatabase db;
};

// ---- Writing the title -------------------------------------------------------------------------

TEST_F(ModelTitles, LenientWriteStoresTheTitleVerbatimAndChangesOnlyTheAITitleColumn) {
  // A tag added behind the index's back must not appear: the lenient write rewrites one column.
  exec(
      "INSERT INTO tags(id, name) VALUES (2, 'delta'); INSERT INTO item_tags(item_id, tag_id) VALUES (1, "
      "2);");
  // The outer blanks and the half second are there to show that the lenient write neither trims
  // the title nor rounds the time.
  db.onWriteQueue([&] { db->knowledge().setModelTitle(1, "  AI Alpha\n", at(1700000000.5)); });

  EXPECT_EQ(stored(1), "'  AI Alpha\n'|1700000000.5");
  // A rebuilt row would list "delta" as well. Finding "gamma" alone shows that the tags column was
  // left as it was.
  EXPECT_EQ(searchRow(1), "Alpha note|  AI Alpha\n|gamma|Sum");
  EXPECT_EQ(fuzzyRow(1), "Alpha note|  AI Alpha\n");
  EXPECT_EQ(searchRow(2), "Beta|||");
}

TEST_F(ModelTitles, StrictWriteRebuildsTheWholeSearchRow) {
  exec(
      "INSERT INTO tags(id, name) VALUES (2, 'delta'); INSERT INTO item_tags(item_id, tag_id) VALUES (1, "
      "2);");
  // The same late tag as in the lenient test is picked up this time, because the strict write
  // reads the item's tags again.
  db.onWriteQueue(
      [&] { db->knowledge().setModelTitleThrowing(1, "AI Alpha", at(1700000000), "test.title"); });

  EXPECT_EQ(stored(1), "'AI Alpha'|1700000000.0");
  EXPECT_EQ(query("SELECT ai_title FROM search_index WHERE rowid = 1"), "AI Alpha");
  const std::string tags = query("SELECT tags FROM search_index WHERE rowid = 1");
  // The tags are looked for one by one, so their order within the column is left open.
  EXPECT_NE(tags.find("delta"), std::string::npos) << tags;
  EXPECT_NE(tags.find("gamma"), std::string::npos) << tags;
  EXPECT_EQ(fuzzyRow(1), "Alpha note|AI Alpha");
}

TEST_F(ModelTitles, WritesForAMissingItemChangeNothing) {
  const DBWriteError error = writeErrorOf(
      db, [&] { db->knowledge().setModelTitleThrowing(99, "Ghost", at(1700000000), "test.title"); });
  // To SQLite, an update that matches no row is a success. The strict write has to notice the
  // missing row itself, which is why the error has no SQLite code.
  expectError(error, DBWriteErrorKind::noRowReturned, "test.title", std::nullopt,
              "item 99 model title was not updated");

  CaptureStdout();
  db.onWriteQueue([&] { db->knowledge().setModelTitle(99, "Ghost", at(1700000000)); });
  // The lenient form treats a missing item as nothing to do: it neither throws nor logs.
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE title_model IS NOT NULL"), "0");
  // An index row written for id 99 would belong to no item, so both indexes are checked as well as
  // the items table.
  EXPECT_EQ(query("SELECT COUNT(*) FROM title_fuzzy_index WHERE rowid = 99"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM search_index WHERE rowid = 99"), "0");
}

TEST_F(ModelTitles, StrictWriteFailuresRollBackTitleTimeAndIndexRows) {
  // Seeding an old title gives the rollback something to restore. Starting from NULL, a write that
  // wrongly cleared the title would look the same as one that was undone.
  db.onWriteQueue([&] { db->knowledge().setModelTitleThrowing(1, "Old", at(100), "test.seed"); });
  const std::string storedBefore = stored(1);
  const std::string rowBefore = searchRow(1);

  struct Case {
    const char* name;
    const char* breakSql;
    // Empty when the case cannot be repaired. The search row is then not compared, since its table
    // is gone.
    const char* repairSql;
    DBWriteErrorKind kind;
    // The failing step adds its own suffix to the caller's "test.title", so the error tells which
    // stage gave up.
    std::string operation;
    std::optional<std::int32_t> code;
    std::string message;
  };
  // The order matters: the trigger is dropped again after its case, but the second case removes
  // search_index for good and so has to come last. RAISE(ABORT) comes back as SQLITE_CONSTRAINT
  // with the trigger's own text as the message, while the schema refusal carries no SQLite code.
  const std::vector<Case> cases = {
      {"update step",
       "CREATE TRIGGER t BEFORE UPDATE OF title_model ON items BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "DROP TRIGGER t;", DBWriteErrorKind::stepFailed, "test.title.item.step", SQLITE_CONSTRAINT, "boom"},
      // An outdated index refuses the bounded refresh, after the title row was already updated.
      {"index refresh", "DROP TABLE search_index;", "", DBWriteErrorKind::stepFailed,
       "test.title.searchIndex.schema", std::nullopt,
       "search index schema is not ready for a bounded item mutation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.breakSql);
    const DBWriteError error =
        writeErrorOf(db, [&] { db->knowledge().setModelTitleThrowing(1, "New", at(200), "test.title"); });
    expectError(error, c.kind, c.operation, c.code, c.message);
    // In the index case the title had already been changed to "New" when the refresh failed, so
    // finding the old value here proves that the update was undone.
    EXPECT_EQ(stored(1), storedBefore);
    if (*c.repairSql != '\0') {
      exec(c.repairSql);
      EXPECT_EQ(searchRow(1), rowBefore);
    }
    // This table survives both cases, so it can be read even after search_index has been dropped.
    EXPECT_EQ(fuzzyRow(1), "Alpha note|Old");
  }
}

TEST_F(ModelTitles, StrictWriteNestsInTheCallersSavepoint) {
  // The inner write succeeds and the outer block throws afterwards. The inner savepoint must not
  // make its work permanent, or the title would outlive the failed outer operation. The exception
  // passes out through both the savepoint and the queue call.
  EXPECT_THROW(db.onWriteQueue([&] {
    db->withStrictMutationSavepoint("test.outer", [&] {
      db->knowledge().setModelTitleThrowing(1, "Inner", at(300), "test.title");
      throw makeWriteError(DBWriteErrorKind::invalidInput, "test.outer", std::nullopt, "later step failed");
    });
  }),
               DBWriteError);
  // Both the item and its search row are back in the state the fixture gave them, with no trace of
  // "Inner".
  EXPECT_EQ(stored(1), "NULL|NULL");
  EXPECT_EQ(searchRow(1), "Alpha note||gamma|Sum");
}

// The index must keep agreeing with items when the items update fails.
TEST_F(ModelTitles, FailedLenientWritesLogAndLeaveTheIndexAlone) {
  // The seed has to be written before the trigger exists, because the trigger would block it too.
  db.onWriteQueue([&] { db->knowledge().setModelTitle(1, "Old", at(100)); });
  exec("CREATE TRIGGER t BEFORE UPDATE OF title_model ON items BEGIN SELECT RAISE(ABORT, 'boom'); END;");

  CaptureStdout();
  db.onWriteQueue([&] { db->knowledge().setModelTitle(1, "New", at(200)); });
  const std::string setOutput = GetCapturedStdout();
  // The failure shows up as a line on standard output and the call returns normally, so a caller
  // of the lenient form is not told that the title was not stored.
  EXPECT_NE(setOutput.find("Error setting model title: boom"), std::string::npos) << setOutput;

  CaptureStdout();
  // Clearing also updates title_model, so the same trigger stops it.
  db.onWriteQueue([&] { db->knowledge().clearModelTitle(1); });
  const std::string clearOutput = GetCapturedStdout();
  EXPECT_NE(clearOutput.find("Error clearing model title: boom"), std::string::npos) << clearOutput;

  EXPECT_EQ(stored(1), "'Old'|100.0");
  // Had the index been changed in spite of the failed update, this would read "New" after the
  // first call or be empty after the second.
  EXPECT_EQ(searchRow(1), "Alpha note|Old|gamma|Sum");
  EXPECT_EQ(fuzzyRow(1), "Alpha note|Old");
}

// ---- Clearing ----------------------------------------------------------------------------------

TEST_F(ModelTitles, ClearingEmptiesBothColumnsAndTheIndexedTitle) {
  db.onWriteQueue(
      [&] { db->knowledge().setModelTitleThrowing(1, "AI Alpha", at(1700000000), "test.title"); });
  CaptureStdout();
  db.onWriteQueue([&] { db->knowledge().clearModelTitle(1); });
  EXPECT_EQ(GetCapturedStdout(), "");

  EXPECT_EQ(stored(1), "NULL|NULL");
  // The items columns become NULL, but the indexed title becomes empty text. typeof() tells the
  // two apart.
  EXPECT_EQ(query("SELECT typeof(ai_title) || ':' || ai_title FROM search_index WHERE rowid = 1"), "text:");
  EXPECT_EQ(searchRow(1), "Alpha note||gamma|Sum");
  EXPECT_EQ(fuzzyRow(1), "Alpha note|");
  EXPECT_EQ(titleTime(1), std::nullopt);
}

// ---- The time stamp ----------------------------------------------------------------------------

TEST_F(ModelTitles, TitleTimeReadsBackWhatWasStored) {
  // These items are inserted directly and get no index rows, since the test reads nothing but the
  // time column. The value -86400.5 lies a day and half a second before the epoch and checks that
  // negative times survive the read.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, title_model, title_model_ts) VALUES"
      "  (3, 1, 'c', 'C', 'Epoch', 0.0), (4, 1, 'd', 'D', 'Before', -86400.5),"
      "  (5, 1, 'e', 'E', 'Untimed', NULL);");
  db.onWriteQueue([&] { db->knowledge().setModelTitle(1, "AI", at(1700000000.5)); });

  struct Case {
    std::int64_t id;
    std::optional<DbDate> expected;
  };
  // Item 2 never had a title, item 3 was stamped at the epoch itself (a real time, not a missing
  // one), item 5 has a title without a time and item 99 does not exist.
  const std::vector<Case> cases = {
      {1, at(1700000000.5)}, {2, std::nullopt}, {3, DbDate{}},
      {4, at(-86400.5)},     {5, std::nullopt}, {99, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(titleTime(c.id), c.expected) << "item " << c.id;
}

TEST_F(ModelTitles, StampingTheTimeChangesOnlyTheTime) {
  db.onWriteQueue([&] { db->knowledge().setModelTitle(1, "AI Alpha", at(100)); });
  const std::string rowBefore = searchRow(1);
  // A default DbDate is the epoch, so it must be stored as 0.0 and not as NULL, and must read back
  // as a real time.
  db.onWriteQueue([&] { db->knowledge().setModelTitleTSThrowing(1, DbDate{}, "test.stamp"); });

  EXPECT_EQ(stored(1), "'AI Alpha'|0.0");
  EXPECT_EQ(titleTime(1), DbDate{});
  // The time is not part of either index, so stamping it has no reason to touch their rows.
  EXPECT_EQ(searchRow(1), rowBefore);
  EXPECT_EQ(fuzzyRow(1), "Alpha note|AI Alpha");
}

TEST_F(ModelTitles, StampingFailuresNameTheBareOperation) {
  // With no row to update, the error carries the caller's operation unchanged. When SQLite rejects
  // the statement, ".step" is added, without the ".item" part that the strict title write puts
  // before it.
  expectError(writeErrorOf(db, [&] { db->knowledge().setModelTitleTSThrowing(99, at(5), "test.stamp"); }),
              DBWriteErrorKind::noRowReturned, "test.stamp", std::nullopt,
              "item 99 model-title timestamp was not updated");

  exec("CREATE TRIGGER t BEFORE UPDATE OF title_model_ts ON items BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  expectError(writeErrorOf(db, [&] { db->knowledge().setModelTitleTSThrowing(1, at(5), "test.stamp"); }),
              DBWriteErrorKind::stepFailed, "test.stamp.step", SQLITE_CONSTRAINT, "boom");
  // The fixture item never had a title or a time, so NULL in both places shows that the rejected
  // stamp left nothing behind.
  EXPECT_EQ(stored(1), "NULL|NULL");
}

// ---- Queue checks ------------------------------------------------------------------------------

TEST(ModelTitlesDeathTest, EachOperationAssertsItsQueueUnderItsOwnName) {
  // The threadsafe style runs the test program anew for each death check instead of going on from
  // a plain fork, which is unreliable once a process has several threads, as one with database
  // queues does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry gives the place to call from, the call and the text expected when it dies. The main
  // thread has a message of its own, while a wrong queue or a foreign thread is reported as
  // off-queue. The write queue does not count as a place to read from: getModelTitleTS dies there
  // too.
  testing_support::expectGuardDeaths(std::vector<testing_support::GuardCase<KnowledgeStore>>{
      {CallSite::readQueue, [](KnowledgeStore& k) { k.setModelTitle(1, "t", DbDate{}); },
       "DB write off-queue access in setModelTitle(itemId:title:ts:)"},
      {CallSite::mainThread, [](KnowledgeStore& k) { k.setModelTitle(1, "t", DbDate{}); },
       "DB write access on main thread in setModelTitle(itemId:title:ts:)"},
      {CallSite::readQueue, [](KnowledgeStore& k) { k.setModelTitleThrowing(1, "t", DbDate{}, "op"); },
       "DB write off-queue access in setModelTitleThrowing(itemId:title:ts:operation:)"},
      {CallSite::foreignThread, [](KnowledgeStore& k) { k.clearModelTitle(1); },
       "DB write off-queue access in clearModelTitle(itemId:)"},
      {CallSite::pipelineQueue, [](KnowledgeStore& k) { k.setModelTitleTSThrowing(1, DbDate{}, "op"); },
       "DB write off-queue access in setModelTitleTSThrowing(itemId:ts:operation:)"},
      {CallSite::writeQueue, [](KnowledgeStore& k) { k.getModelTitleTS(1); },
       "DB read off-queue access in getModelTitleTS(itemId:)"},
      {CallSite::mainThread, [](KnowledgeStore& k) { k.getModelTitleTS(1); },
       "DB read access on main thread in getModelTitleTS(itemId:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
