/*
 * Checks that deleting a Set takes everything belonging to it or, on failure, nothing. A fresh
 * database is filled through the write queue, the deletion runs on that same queue, and the tables
 * are then read back through plain SQL on the database file. Beside the rows, the tests follow two
 * pieces of state held by the database object: an estimate of deleted rows since the last
 * full-text optimisation and a cached source namespace. Both may change only when a deletion
 * succeeds, so refused and failed calls compare them with readings taken beforehand. The death
 * tests cover calls from a wrong thread or queue.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

// Every table a Set deletion may touch; a failed deletion must leave each count as it was.
const std::vector<std::string> kTables = {"sets",
                                          "sources",
                                          "items",
                                          "search_index",
                                          "title_fuzzy_index",
                                          "content_index",
                                          "chunks",
                                          "item_tags",
                                          "item_summaries",
                                          "daily_summaries",
                                          "orchestrator_kv",
                                          "tags",
                                          "chat_sessions",
                                          "chat_messages",
                                          "chat_context_payloads",
                                          "demo_sets",
                                          "multi_source_daily_summaries",
                                          "multi_source_daypart_summaries",
                                          "recent_searches"};

// No seeded source has this id, so the entry can vanish only because the namespace cache was
// cleared, not because its own source was deleted.
constexpr std::int64_t kCacheMarkerId = 999;

// The query must yield a number: std::stoll throws on text that does not start with one, which
// would fail the test with an exception.
std::int64_t count(TestDatabase& db, const std::string& sql) { return std::stoll(queryText(db.file(), sql)); }

std::map<std::string, std::int64_t> tableCounts(TestDatabase& db) {
  return testing_support::tableCounts(db.file(), kTables);
}

// Read on the write queue, like the deletion itself, so the value is not taken while a write is
// still running there.
std::int64_t deletedEstimate(TestDatabase& db) {
  return db.onWriteQueue([&] { return db->deletedEstimateSinceFTSOptimize(); });
}

bool cacheMarkerKept(TestDatabase& db) {
  return db->sources().cachedSourceNamespace(kCacheMarkerId).has_value();
}

// Set D (to delete) holds the folder 30 with items 301, 302 and the soft-deleted 303, the vault 31
// without items, its Browser Clips row 32 with item 321, and the documentation row 33 (internal,
// still carrying D) with item 331. Set K (kept) holds 40 ("folder:/dx", a namespace that begins
// with 30's) with item 401. Chats, digests and demo rows of both Sets.
void seedLibrary(TestDatabase& db) {
  // Seeding and caching the marker share one write-queue block, so a test never starts with only
  // half of this state.
  db.onWriteQueue([&] {
    // The full-text tables take the item id as their rowid, so later checks can compare rowids
    // with item ids directly. For example, item 331 is rowid 331 in all three tables.
    db->executeSQL(R"sql(
INSERT INTO sets (id, name, created_at) VALUES ('D', 'Doomed', 1), ('K', 'Kept', 2), ('E', 'Empty', 3);
INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES
  (30, 'folder', 'folder:/d', 'D', 'Docs', 1, 0),
  (31, 'obsidian', 'vault:/d', 'D', 'Vault', 0, 0),
  (32, 'chrome', 'browser-clips:D', 'D', 'Browser Clips', 1, 0),
  (33, 'helpdocs', 'helpdocs://docs', 'D', 'Documentation', 1, 1),
  (40, 'folder', 'folder:/dx', 'K', 'Docs X', 1, 0);
INSERT INTO items (id, source_id, item_id, display_name, deleted) VALUES
  (301, 30, 'a', 'a', 0), (302, 30, 'b', 'b', 0), (303, 30, 'c', 'c', 1),
  (321, 32, 'clip', 'clip', 0), (331, 33, 'doc', 'doc', 0), (401, 40, 'x', 'x', 0);
INSERT INTO search_index (rowid, item_id, title) SELECT id, id, display_name FROM items;
INSERT INTO title_fuzzy_index (rowid, item_id, title) SELECT id, id, display_name FROM items;
INSERT INTO content_index (rowid, item_id, content) SELECT id, id, display_name FROM items;
INSERT INTO chunks (item_id, chunk_index, content, embedding) SELECT id, 0, 'c', x'00' FROM items;
INSERT INTO tags (id, name) VALUES (1, 'alpha');
INSERT INTO item_tags (item_id, tag_id) SELECT id, 1 FROM items;
INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) SELECT id, 'en', 'h', 's' FROM items;
INSERT INTO daily_summaries (source_id, day, lang, inputs_hash, summary) VALUES
  (30, '2024-01-01', 'en', 'h', 's'), (40, '2024-01-01', 'en', 'h', 's');
INSERT INTO orchestrator_kv (source_id, k, v) VALUES (30, 'k', 'v'), (33, 'k', 'v'), (40, 'k', 'v');
INSERT INTO recent_searches (query, scope) VALUES ('docs', 'all');
INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id) VALUES
  (1, 'D', '[30]', 'sig', 'm'), (2, 'K', '[30,40]', 'sig', 'm'), (3, NULL, '[33]', 'sig', 'm');
INSERT INTO chat_context_payloads (id, session_id, hash, content) VALUES (1, 1, 'h', 'c'), (2, 2, 'h', 'c');
INSERT INTO chat_messages (session_id, role, content, context_payload_id) VALUES
  (1, 'user', 'q', 1), (2, 'user', 'q', 2), (3, 'user', 'q', NULL);
INSERT INTO multi_source_daily_summaries (source_namespaces_hash, source_namespaces, day, lang, inputs_hash, summary)
VALUES ('h1', '|folder:/d|folder:/dx|', '2024-01-01', 'en', 'h', 's'),
       ('h2', '|folder:/dx|', '2024-01-01', 'en', 'h', 's'),
       ('h3', '|browser-clips:D|', '2024-01-01', 'en', 'h', 's');
INSERT INTO multi_source_daypart_summaries
  (source_namespaces_hash, source_namespaces, day, part, lang, inputs_hash, summary)
VALUES ('h1', '|vault:/d|', '2024-01-01', 'morning', 'en', 'h', 's'),
       ('h2', '|helpdocs://docs|', '2024-01-01', 'morning', 'en', 'h', 's');
INSERT INTO demo_sets (set_id, kind, content_version) VALUES ('D', 'public', 1), ('K', 'public', 1);
)sql");
    // This goes into the object's cache and not into a table, so tableCounts cannot see it and
    // cacheMarkerKept has to ask for it.
    db->sources().cacheSourceNamespace(kCacheMarkerId, "marker");
  });
}

// Serves the calls that are expected to return an outcome. Tests that expect an error go through
// writeErrorOf, which hands back the DBWriteError.
SetDeletionOutcome deleteSet(TestDatabase& db, std::string_view id) {
  return db.onWriteQueue([&] { return db->sources().deleteSetAtomically(id); });
}

std::string column(TestDatabase& db, const std::string& sql) { return queryText(db.file(), sql); }

TEST(SetDeletion, RemovesTheSetWithItsOrdinarySourcesItemsChatsDigestsAndDemoRecord) {
  TestDatabase db;
  seedLibrary(db);
  // Taken after seeding, so the later check measures the change made by the deletion alone,
  // whatever the estimate was before.
  const std::int64_t estimateBefore = deletedEstimate(db);

  // The id is trimmed, so " D\n" finds Set D and the outcome carries the trimmed form. Four items
  // are counted: 301, 302 and the soft-deleted 303 of source 30, and 321 of source 32. Source 31
  // is listed though it has no items, while 33 and its item 331 are left out.
  EXPECT_EQ(deleteSet(db, " D\n"), SetDeletionOutcome::deleted({"D", {30, 31, 32}, 4}));

  EXPECT_EQ(column(db, "SELECT group_concat(id) FROM (SELECT id FROM sets ORDER BY id)"), "E,K");
  // The documentation row survives without a Set, with its item and that item's full-text rows.
  EXPECT_EQ(column(db, "SELECT group_concat(id || ':' || COALESCE(set_id, 'NULL')) FROM sources ORDER BY id"),
            "33:NULL,40:K");
  EXPECT_EQ(column(db, "SELECT group_concat(id) FROM items ORDER BY id"), "331,401");
  // Each seeded item has one row in every index, so a leftover 301, 302, 303 or 321 would show an
  // index that was not cleaned along with items.
  for (const std::string table : {"search_index", "title_fuzzy_index", "content_index"}) {
    EXPECT_EQ(column(db, "SELECT group_concat(rowid) FROM " + table + " ORDER BY rowid"), "331,401") << table;
  }
  for (const std::string table : {"chunks", "item_tags", "item_summaries"}) {
    EXPECT_EQ(column(db, "SELECT group_concat(item_id) FROM " + table + " ORDER BY item_id"), "331,401")
        << table;
  }
  EXPECT_EQ(column(db, "SELECT group_concat(source_id) FROM daily_summaries"), "40");
  // Source 33 keeps its stored value because its row is only detached from the Set; the value of
  // source 30 goes with its source.
  EXPECT_EQ(column(db, "SELECT group_concat(source_id) FROM orchestrator_kv ORDER BY source_id"), "33,40");
  // The tag outlives its links to the deleted items, and recent searches belong to no Set, so both
  // rows stay.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM recent_searches"), 1);
  // Only the Set's own session goes, with its messages and payloads; one of another Set that names
  // a deleted source stays.
  EXPECT_EQ(column(db, "SELECT group_concat(id) FROM chat_sessions ORDER BY id"), "2,3");
  EXPECT_EQ(column(db, "SELECT group_concat(session_id) FROM chat_messages ORDER BY session_id"), "2,3");
  EXPECT_EQ(column(db, "SELECT group_concat(id) FROM chat_context_payloads"), "2");
  // A digest naming a deleted source goes even when it names other Sets' sources; "|folder:/dx|"
  // and the documentation's stay.
  EXPECT_EQ(column(db, "SELECT group_concat(source_namespaces_hash) FROM multi_source_daily_summaries"),
            "h2");
  EXPECT_EQ(column(db, "SELECT group_concat(source_namespaces_hash) FROM multi_source_daypart_summaries"),
            "h2");
  EXPECT_EQ(column(db, "SELECT group_concat(set_id) FROM demo_sets"), "K");

  // The estimate grows by the number of deleted items, not by the number of rows removed from all
  // tables.
  EXPECT_EQ(deletedEstimate(db), estimateBefore + 4);
  EXPECT_FALSE(cacheMarkerKept(db));
  // Asked through the store as well as through SQL, so an answer that still called D a demo Set
  // after its record is gone would be noticed.
  EXPECT_FALSE(db.onReadQueue([&] { return db->sources().isDemoSet("D", std::nullopt); }));
}

TEST(SetDeletion, ASetWithoutSourcesLosesOnlyItsChatsDemoRecordAndRow) {
  TestDatabase db;
  seedLibrary(db);
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id) VALUES "
        "(9, 'E', '[]', 'sig', 'm');"
        "INSERT INTO demo_sets (set_id, kind) VALUES ('E', 'tour');");
  });
  const std::int64_t estimateBefore = deletedEstimate(db);
  // The expected counts start from the real ones and are lowered by one in three tables. Comparing
  // the whole map also shows that no other table lost a row.
  std::map<std::string, std::int64_t> expected = tableCounts(db);
  expected["sets"] -= 1;
  expected["chat_sessions"] -= 1;
  expected["demo_sets"] -= 1;

  // An existing Set without sources still counts as deleted, with an empty source list and zero
  // items; alreadyAbsent is kept for ids that no Set has.
  EXPECT_EQ(deleteSet(db, "E"), SetDeletionOutcome::deleted({"E", {}, 0}));
  EXPECT_EQ(tableCounts(db), expected);
  EXPECT_EQ(deletedEstimate(db), estimateBefore);
  // The cache is cleared after this deletion too, although no source was removed.
  EXPECT_FALSE(cacheMarkerKept(db));
}

TEST(SetDeletion, ABlankIdIsRefusedAndAnUnknownOneIsAlreadyAbsentWithoutATransaction) {
  TestDatabase db;
  seedLibrary(db);
  const std::map<std::string, std::int64_t> before = tableCounts(db);
  const std::int64_t estimateBefore = deletedEstimate(db);

  // Whitespace alone is blank after trimming, so all three inputs must give the same error as an
  // empty id.
  for (const std::string_view blank : {"", "  ", " \n\t"}) {
    const DBWriteError error =
        testing_support::writeErrorOf(db, [&] { db->sources().deleteSetAtomically(blank); });
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
    EXPECT_EQ(error.operation, "set.delete");
    // No SQLite code is set because the refusal comes from checking the input, not from a failed
    // statement.
    EXPECT_FALSE(error.sqliteCode);
    EXPECT_EQ(error.message, "Set id is required");
  }
  // Inside an open transaction a BEGIN would fail, so an answer proves none was attempted. Ids are
  // matched exactly after trimming: another case is another Set.
  db.onWriteQueue([&] {
    // SQLite does not nest BEGIN, so this open transaction turns any attempt to start another into
    // an error.
    db->executeSQL("BEGIN;");
    EXPECT_EQ(db->sources().deleteSetAtomically("nowhere"), SetDeletionOutcome::alreadyAbsent());
    EXPECT_EQ(db->sources().deleteSetAtomically("d"), SetDeletionOutcome::alreadyAbsent());
    db->executeSQL("ROLLBACK;");
  });
  EXPECT_EQ(tableCounts(db), before);
  EXPECT_EQ(deletedEstimate(db), estimateBefore);
  EXPECT_TRUE(cacheMarkerKept(db));
}

// A Set id that could never name a folder is still an ordinary key here and can be deleted.
TEST(SetDeletion, AnIdThatIsNoSafeFolderNameIsDeletedAsAnyOther) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sets (id, name) VALUES ('../x', 'Odd');"
        "INSERT INTO sources (id, type, namespace, set_id, display_name) VALUES "
        "(1, 'folder', 'folder:/odd', '../x', 'Odd');");
  });
  // The id comes back unchanged, and the source without items gives one source id and an item
  // count of zero.
  EXPECT_EQ(deleteSet(db, "../x"), SetDeletionOutcome::deleted({"../x", {1}, 0}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sets"), 0);
}

TEST(SetDeletion, AFailureInsideTheTransactionLeavesTheSetIntact) {
  // One way to make the deletion fail, together with the exact error expected from it.
  struct Case {
    // The text after the trigger's name; the test puts CREATE TEMP TRIGGER in front of it.
    std::string trigger;
    DBWriteErrorKind kind;
    std::string operation;
    std::optional<std::int32_t> code;
    std::string message;
  };
  // RAISE(IGNORE) skips the row without an error, so only a comparison of row counts can notice
  // it: with item 302 kept, three of four deletions are seen, and no SQLite code exists.
  // RAISE(ABORT) makes the statement itself fail, so the error carries SQLITE_CONSTRAINT and the
  // trigger's own message.
  const std::vector<Case> cases = {
      {"BEFORE DELETE ON items WHEN old.id = 302 BEGIN SELECT RAISE(IGNORE); END",
       DBWriteErrorKind::transactionFailed, "set.delete.items.count", std::nullopt,
       "Expected 4 item deletions, observed 3"},
      {"BEFORE DELETE ON sources WHEN old.id = 31 BEGIN SELECT RAISE(IGNORE); END",
       DBWriteErrorKind::transactionFailed, "set.delete.sources.count", std::nullopt,
       "Expected 3 source deletions, observed 2"},
      {"BEFORE DELETE ON sets BEGIN SELECT RAISE(IGNORE); END", DBWriteErrorKind::noRowReturned,
       "set.delete.row.count", std::nullopt, "The exact Set row was not deleted"},
      {"BEFORE UPDATE ON sources BEGIN SELECT RAISE(ABORT, 'detach refused'); END",
       DBWriteErrorKind::stepFailed, "set.delete.help.detach.step", SQLITE_CONSTRAINT, "detach refused"},
      {"BEFORE DELETE ON demo_sets BEGIN SELECT RAISE(ABORT, 'demo refused'); END",
       DBWriteErrorKind::stepFailed, "set.delete.demoRecord.step", SQLITE_CONSTRAINT, "demo refused"},
  };
  for (const Case& c : cases) {
    TestDatabase db;
    seedLibrary(db);
    const std::map<std::string, std::int64_t> before = tableCounts(db);
    const std::int64_t estimateBefore = deletedEstimate(db);
    // A temporary trigger exists only on the connection that created it, so it has to be made on
    // the write queue, where the deletion will run.
    db.onWriteQueue([&] { db->executeSQL("CREATE TEMP TRIGGER refuse " + c.trigger + ";"); });

    const DBWriteError error =
        testing_support::writeErrorOf(db, [&] { db->sources().deleteSetAtomically("D"); });
    EXPECT_EQ(error.kind, c.kind) << c.trigger;
    EXPECT_EQ(error.operation, c.operation) << c.trigger;
    EXPECT_EQ(error.sqliteCode, c.code) << c.trigger;
    EXPECT_EQ(error.message, c.message) << c.trigger;

    EXPECT_EQ(tableCounts(db), before) << c.trigger;
    // Detaching the documentation row changes a column and no row count, so the comparison of
    // counts could not show that this step was rolled back.
    EXPECT_EQ(column(db, "SELECT set_id FROM sources WHERE id = 33"), "D") << c.trigger;
    EXPECT_EQ(deletedEstimate(db), estimateBefore) << c.trigger;
    EXPECT_TRUE(cacheMarkerKept(db)) << c.trigger;
    // The write connection is back in autocommit: once the trigger is gone the deletion succeeds.
    db.onWriteQueue([&] { db->executeSQL("DROP TRIGGER refuse;"); });
    EXPECT_EQ(deleteSet(db, "D"), SetDeletionOutcome::deleted({"D", {30, 31, 32}, 4})) << c.trigger;
  }
}

TEST(SetDeletionDeathTest, RunsOnlyOnTheWriteQueue) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // after a bare fork, which matters because the database works with threads and queues.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto call = [](SourcesDatabase& d) { d.sources().deleteSetAtomically("D"); };
  // The two wrong places give different messages: the main thread has its own, and the read queue
  // is reported as off-queue access.
  EXPECT_DEATH(testing_support::callOnFreshDatabase(CallSite::mainThread, call),
               fatalMessage("DB write access on main thread in deleteSetAtomically(id:)"));
  EXPECT_DEATH(testing_support::callOnFreshDatabase(CallSite::readQueue, call),
               fatalMessage("DB write off-queue access in deleteSetAtomically(id:)"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
