// Hard deletion of items with their full-text rows and cascaded artefacts, strict and lenient, and
// how each deletion reaches the deleted-rows estimate.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

// Each test seeds a database file, deletes on the write queue and then reads the tables back to
// see which rows are gone. Strict deletions report a DBWriteError that names the failed step, and
// the lenient ones swallow the failure; in both, a refused item delete leaves the item and its
// index rows in place. The estimate stored under this key grows by one per deleted item row, and
// only once the outermost savepoint has committed. The content index takes part only in tests that
// switch it on first.
constexpr const char* kEstimateKey = "dbMaintenance.deletedEstimateSinceFTSOptimize";

// Item 1 with one of everything that hangs off an item; item 2 a plain neighbour; item 3
// soft-deleted; stray full-text rows under 42, which has no item.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, deleted) VALUES"
    "  (1, 1, 'one', '/one', 'One', 'first', 0), (2, 1, 'two', '/two', 'Two', 'second', 0),"
    "  (3, 1, 'three', '/three', 'Three', 'third', 1);"
    "INSERT INTO chunks(item_id, chunk_index, content) VALUES (1, 0, 'c0'), (1, 1, 'c1'), (2, 0, 'c');"
    "INSERT INTO tags(id, name) VALUES (1, 'shared'), (2, 'only-one');"
    "INSERT INTO item_tags(item_id, tag_id) VALUES (1, 1), (1, 2), (2, 1);"
    "INSERT INTO item_types(item_id, type) VALUES (1, 'note');"
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'h', 's');"
    "INSERT INTO item_full_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'h', 'f');"
    "INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('alias-1', 1);"
    "INSERT INTO pipeline_transitions(item_id, from_state, to_state, actor, reason, ts) VALUES"
    "  (1, 8, 0, 'unknown', 'r', 1);"
    "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES"
    "  (1, 1, 'One', '', '', ''), (2, 2, 'Two', '', '', ''), (3, 3, 'Three', '', '', ''), (42, 42, 'Stray', "
    "'', '', '');"
    "INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES"
    "  (1, 1, 'One', ''), (2, 2, 'Two', ''), (3, 3, 'Three', ''), (42, 42, 'Stray', '');"
    "INSERT INTO content_index(rowid, item_id, content) VALUES"
    "  (1, 1, 'first'), (2, 2, 'second'), (3, 3, 'third'), (42, 42, 'stray');";

// GoogleTest builds a new fixture object for each test, so every test starts from its own
// TestDatabase holding the rows of kFixture. Dropped tables and triggers therefore do not carry
// over to the next test.
class ItemDeletion : public ::testing::Test {
 protected:
  void SetUp() override { exec(kFixture); }

  // Setup statements run on the write queue like the deletions under test. This matters for the
  // TEMP triggers below, since SQLite shows a TEMP trigger only to the connection that created it.
  // The throwing variant is used so that a broken setup statement fails the test instead of going
  // unnoticed.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // The inner SELECT fixes the order before group_concat joins the ids, giving for example
  // "1,2,3,42". group_concat over no rows is NULL, and COALESCE turns that into an empty string,
  // which is what an emptied table compares equal to.
  std::string rowids(const std::string& table) {
    return query("SELECT COALESCE(group_concat(rowid, ','), '') FROM (SELECT rowid FROM " + table +
                 " ORDER BY rowid)");
  }
  // The rows of every table that hangs off item 1, in one line.
  std::string artefactsOfItemOne() {
    std::string line;
    for (const char* table : {"chunks", "item_tags", "item_types", "item_summaries", "item_full_summaries",
                              "stable_uuid_aliases", "pipeline_transitions"}) {
      // Each entry ends with a space, the last one too, so the expected constants below must end
      // with a space and list the tables in this order.
      line += std::string(table) + "=" +
              query("SELECT COUNT(*) FROM " + std::string(table) + " WHERE item_id = 1") + " ";
    }
    return line;
  }
  // Reads the stored value only; deletions that are still pending inside an open savepoint do not
  // show up here.
  std::int64_t estimate() { return db.defaults().integer(kEstimateKey); }

  TestDatabase db;
};

// Follows from kFixture: item 1 has chunks c0 and c1, two tag links and one row in each of the
// other tables. Item 2's chunk and tag link are not counted.
constexpr const char* kAllArtefactsOfOne =
    "chunks=2 item_tags=2 item_types=1 item_summaries=1 item_full_summaries=1 stable_uuid_aliases=1 "
    "pipeline_transitions=1 ";
constexpr const char* kNoArtefacts =
    "chunks=0 item_tags=0 item_types=0 item_summaries=0 item_full_summaries=0 stable_uuid_aliases=0 "
    "pipeline_transitions=0 ";

// ---- Strict deletion ------------------------------------------------------------------------------------

TEST_F(ItemDeletion, StrictDeletionOfAMissingRowThrowsAndRestoresTheIndexRows) {
  // With the content index on, all three index tables take part, so the restore is checked for
  // each of them.
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  try {
    // Id 42 has rows in the index tables but none in items, so the failure comes from the item row
    // and not from the index removal.
    db.onWriteQueue([&] { db->items().deleteItemWithArtifactsThrowing(42, "ingestion.delete"); });
    // FAIL records the failure and returns; it does not throw, so the handler below cannot swallow
    // it.
    FAIL() << "expected noRowReturned";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
    EXPECT_EQ(error.operation, "ingestion.delete");
    // A DELETE that matches no row is a success for SQLite, so there is no result code to report;
    // the store itself turns the missing row into an error.
    EXPECT_FALSE(error.sqliteCode.has_value());
    EXPECT_EQ(error.message, "item 42 was not deleted");
  }
  EXPECT_EQ(rowids("search_index"), "1,2,3,42");
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,2,3,42");
  EXPECT_EQ(rowids("content_index"), "1,2,3,42");
  EXPECT_EQ(estimate(), 0);
}

TEST_F(ItemDeletion, StrictDeletionRemovesRowsArtefactsAndCountsOnce) {
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  EXPECT_EQ(artefactsOfItemOne(), kAllArtefactsOfOne);
  db.onWriteQueue([&] { db->items().deleteItemWithArtifactsThrowing(1, "ingestion.delete"); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 1"), "0");
  EXPECT_EQ(artefactsOfItemOne(), kNoArtefacts);
  // The cascade removes the links in item_tags, not the tags. 'only-one' stays although no item
  // uses it any more.
  EXPECT_EQ(query("SELECT group_concat(name, ',') FROM (SELECT name FROM tags ORDER BY id)"),
            "shared,only-one");
  EXPECT_EQ(rowids("search_index"), "2,3,42");
  EXPECT_EQ(rowids("title_fuzzy_index"), "2,3,42");
  EXPECT_EQ(rowids("content_index"), "2,3,42");
  // The estimate counts items, not rows: one deletion removed rows from several tables and adds 1.
  EXPECT_EQ(estimate(), 1);

  // No visible filter: a soft-deleted row is deleted all the same.
  db.onWriteQueue([&] { db->items().deleteItemWithArtifactsThrowing(3, "ingestion.delete"); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 3"), "0");
  EXPECT_EQ(estimate(), 2);
}

TEST_F(ItemDeletion, StrictDeletionFailuresNameTheirStepAndRollEverythingBack) {
  // RAISE(ABORT) makes the DELETE on items fail while it is being stepped, after it was prepared
  // successfully. The trigger's text 'kept' is what arrives as the error message.
  exec("CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  try {
    db.onWriteQueue([&] { db->items().deleteItemWithArtifactsThrowing(1, "ingestion.delete"); });
    FAIL() << "expected the item step to fail";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
    // The failing step is appended to the operation name given by the caller, so a log line shows
    // where a larger mutation stopped.
    EXPECT_EQ(error.operation, "ingestion.delete.item.step");
    EXPECT_EQ(error.message, "kept");
  }
  EXPECT_EQ(rowids("search_index"), "1,2,3,42");
  EXPECT_EQ(artefactsOfItemOne(), kAllArtefactsOfOne);

  // The trigger has to go first, or the item step could still be the one that fails. With the
  // fuzzy table missing, its statement cannot even be prepared, which gives a different error kind
  // from the step failure above.
  exec("DROP TRIGGER refuse_delete; DROP TABLE title_fuzzy_index;");
  try {
    db.onWriteQueue([&] { db->items().deleteItemWithArtifactsThrowing(1, "ingestion.delete"); });
    FAIL() << "expected the fuzzy step to fail";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::prepareFailed);
    EXPECT_EQ(error.operation, "ingestion.delete.searchIndices.fuzzy.prepare");
  }
  // The full-text table is handled before the fuzzy one, so its row for item 1 must still be
  // present after the failure.
  EXPECT_EQ(rowids("search_index"), "1,2,3,42");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 1"), "1");
  EXPECT_EQ(estimate(), 0);
}

TEST_F(ItemDeletion, WithTheContentIndexOffContentIndexIsNeverTouched) {
  db.onWriteQueue([&] { db->items().deleteItemWithArtifactsThrowing(1, "d"); });
  db.onWriteQueue([&] { db->items().deleteItem(2); });
  // Item 3 is soft-deleted, and deletion by stable id still finds it; otherwise its row would
  // remain in search_index and the last check would fail.
  db.onWriteQueue([&] { db->items().deleteItem(1, "three"); });
  // Row 42 has no item, so it is removed from the indices directly. After the four calls
  // search_index is empty, while content_index still has all its rows.
  db.onWriteQueue([&] { db->searchIndex().removeFromSearchIndicesLocked({42}); });
  EXPECT_EQ(rowids("content_index"), "1,2,3,42");
  EXPECT_EQ(rowids("search_index"), "");
}

TEST_F(ItemDeletion, NestedDeletionCountsOnlyWhenTheOutermostMutationCommits) {
  try {
    db.onWriteQueue([&] {
      db->withStrictMutationSavepoint("outer", [&] {
        db->items().deleteItemWithArtifactsThrowing(1, "outer.delete");
        // The inner deletion has already succeeded at this point. The throw makes the outer
        // savepoint roll back, which must undo the deletion and also drop its pending count.
        throw makeWriteError(DBWriteErrorKind::stepFailed, "outer.later", std::nullopt, "later step failed");
      });
    });
    FAIL() << "expected the outer failure";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.operation, "outer.later");
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 1"), "1");
  EXPECT_EQ(artefactsOfItemOne(), kAllArtefactsOfOne);
  EXPECT_EQ(rowids("search_index"), "1,2,3,42");
  EXPECT_EQ(estimate(), 0);

  db.onWriteQueue([&] {
    db->withStrictMutationSavepoint("outer", [&] {
      // Item 1 can be deleted again because the first attempt was rolled back. The final estimate
      // is 0 + 1 + 1 = 2; a count left over from that attempt would make it 3.
      db->items().deleteItemWithArtifactsThrowing(1, "outer.delete");
      db->items().deleteItemWithArtifactsThrowing(2, "outer.delete");
      // Still pending while the outer mutation is open.
      EXPECT_EQ(estimate(), 0);
    });
  });
  EXPECT_EQ(estimate(), 2);
}

TEST_F(ItemDeletion, StrictIndexRemovalNamesEachTableAndStopsAtTheFirstFailure) {
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  // Runs a removal that is expected to fail and hands back its error for inspection. No savepoint
  // is opened around it, so rows removed before the failure remain removed.
  auto removalError = [&](std::vector<std::int64_t> ids) {
    try {
      db.onWriteQueue([&] { db->items().removeFromSearchIndicesThrowing(ids, "merge.searchIndices"); });
    } catch (const DBWriteError& error) {
      return error;
    }
    // FAIL contains a bare return and would not compile in a lambda that returns a value, so the
    // failure is recorded with ADD_FAILURE. The placeholder error then lets the remaining checks
    // run.
    ADD_FAILURE() << "the removal did not fail";
    return makeWriteError(DBWriteErrorKind::transactionFailed, "", std::nullopt, "");
  };

  // A content table whose rows refuse to go: the step of the first id fails.
  exec(
      "DROP TABLE content_index; CREATE TABLE content_index(x);"
      "INSERT INTO content_index(rowid, x) VALUES (1, 'a'), (2, 'b');"
      "CREATE TEMP TRIGGER refuse_content BEFORE DELETE ON content_index BEGIN SELECT RAISE(ABORT, 'no'); "
      "END;");
  // The plain table made above can carry a trigger, which SQLite does not allow on a virtual
  // table. Id 1 loses its full-text and fuzzy rows, then its content row is refused and the loop
  // ends before id 2.
  const DBWriteError step = removalError({1, 2});
  EXPECT_EQ(step.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(step.operation, "merge.searchIndices.content.step");
  // The first id's rows already removed stay removed (the caller's savepoint would undo them); the
  // second id was not visited.
  EXPECT_EQ(rowids("search_index"), "2,3,42");
  EXPECT_EQ(rowids("title_fuzzy_index"), "2,3,42");

  // Without the table the failure moves from stepping the statement to preparing it, and the name
  // changes from content.step to content.prepare.
  exec("DROP TABLE content_index;");
  const DBWriteError prepare = removalError({2});
  EXPECT_EQ(prepare.kind, DBWriteErrorKind::prepareFailed);
  EXPECT_EQ(prepare.operation, "merge.searchIndices.content.prepare");

  exec("DROP TABLE title_fuzzy_index;");
  // Both the fuzzy and the content table are missing now, and the fuzzy one is reported. Together
  // with the next check, where all three are gone and fts is named, this fixes the order: full
  // text, fuzzy, content.
  EXPECT_EQ(removalError({3}).operation, "merge.searchIndices.fuzzy.prepare");
  exec("DROP TABLE search_index;");
  EXPECT_EQ(removalError({3}).operation, "merge.searchIndices.fts.prepare");
}

TEST_F(ItemDeletion, StrictIndexRemovalVisitsIdsInOrderAndIgnoresMissingRows) {
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  // Id 1000 has no index rows and does not stop the run, since 42 after it is still removed.
  // Unlike the strict item deletion, this method does not require an item row to exist.
  db.onWriteQueue([&] { db->items().removeFromSearchIndicesThrowing({2, 1000, 42}, "merge.searchIndices"); });
  EXPECT_EQ(rowids("search_index"), "1,3");
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,3");
  EXPECT_EQ(rowids("content_index"), "1,3");
  // An empty list is accepted and does nothing. Item 2 lost its index rows above, yet its items
  // row is still there, so the count stays 3.
  db.onWriteQueue([&] { db->items().removeFromSearchIndicesThrowing({}, "merge.searchIndices"); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "3");
}

// ---- Lenient deletion ------------------------------------------------------------------------------------

TEST_F(ItemDeletion, LenientDeletionByIdRemovesEverythingAndCounts) {
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  // Leaves the same rows behind as the strict form for item 1 and counts the same; the two differ
  // in how they treat missing rows and failures.
  db.onWriteQueue([&] { db->items().deleteItem(1); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 1"), "0");
  EXPECT_EQ(artefactsOfItemOne(), kNoArtefacts);
  EXPECT_EQ(rowids("search_index"), "2,3,42");
  EXPECT_EQ(rowids("content_index"), "2,3,42");
  EXPECT_EQ(estimate(), 1);
}

TEST_F(ItemDeletion, LenientDeletionOfAMissingIdRemovesStrayRowsWithoutCounting) {
  // The strict form throws for this id and puts the index rows back. Here the missing item is
  // accepted, the stray rows go, and the estimate stays at 0 because no item row was deleted.
  db.onWriteQueue([&] { db->items().deleteItem(42); });
  EXPECT_EQ(rowids("search_index"), "1,2,3");
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,2,3");
  EXPECT_EQ(estimate(), 0);
}

TEST_F(ItemDeletion, LenientDeletionThatCannotDeleteTheRowKeepsItFindable) {
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  exec("CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // Neither lenient call lets the refused delete reach the caller, so the tables are the only
  // evidence. An item that stays must keep its index rows, or it would exist without being found
  // by search.
  db.onWriteQueue([&] { db->items().deleteItem(1); });
  db.onWriteQueue([&] { db->items().deleteItem(1, "two"); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "3");
  EXPECT_EQ(rowids("search_index"), "1,2,3,42");
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,2,3,42");
  EXPECT_EQ(rowids("content_index"), "1,2,3,42");
  EXPECT_EQ(estimate(), 0);
  // The write connection is back in autocommit: nothing is left open.
  EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));
}

TEST_F(ItemDeletion, LenientDeletionByStableIdTrimsAndIgnoresUnknownIds) {
  // Three ways to match nothing: an unknown id, a known id under another source, and an id that is
  // blank once trimmed. Each is ignored without an error or a count.
  db.onWriteQueue([&] { db->items().deleteItem(1, "missing"); });
  db.onWriteQueue([&] { db->items().deleteItem(2, "one"); });
  db.onWriteQueue([&] { db->items().deleteItem(1, "  "); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "3");
  EXPECT_EQ(rowids("search_index"), "1,2,3,42");
  EXPECT_EQ(estimate(), 0);

  // The space and the newline are trimmed before the lookup, so this finds 'two', which is item 2.
  db.onWriteQueue([&] { db->items().deleteItem(1, " two\n"); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 2"), "0");
  EXPECT_EQ(rowids("search_index"), "1,3,42");
  EXPECT_EQ(estimate(), 1);
}

TEST_F(ItemDeletion, DeletedIdsAreNeverHandedOutAgain) {
  // Item 3 has the highest id. After its deletion the largest id left is 2, and SQLite's default
  // choice for a new rowid, the largest plus one, would be 3 again.
  db.onWriteQueue([&] { db->items().deleteItem(3); });
  Item item;
  item.sourceId = 1;
  item.itemId = "three";
  item.displayName = "/three";
  const std::int64_t id = db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "t.upsert"); });
  // The new row reuses the source and stable id of the deleted one but must get a fresh row id, so
  // that anything still holding id 3 does not point at the new item.
  EXPECT_GT(id, 3);
}

// Uses a plain TEST with its own database and none of the fixture rows, so the queue check is
// shown not to depend on the item existing.
TEST(ItemDeletionDeathTest, LenientDeletionsStopOffTheWriteQueueWithTheirNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  // The two overloads report different names, so the message tells which one was called from the
  // wrong place.
  EXPECT_DEATH(db->items().deleteItem(1), "DB write off-queue access in deleteItem\\(itemId:\\)");
  EXPECT_DEATH(db->items().deleteItem(1, "x"),
               "DB write off-queue access in deleteItem\\(sourceId:itemId:\\)");
  EXPECT_DEATH(db->searchIndex().removeFromSearchIndicesLocked({1}),
               "DB write off-queue access in removeFromSearchIndicesLocked\\(itemIds:\\)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
