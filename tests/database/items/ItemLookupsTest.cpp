// Lookups of one item by the identifiers callers hold, the namespace of a source id, and the
// strict ownership checks that fence writes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/DBWriteError.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using platform::MainQueue;
using platform::ManualExecutor;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

// The stable_uuid of item 1. SetUp writes the same text out again in its SQL, so a change here has
// to be made there too.
constexpr const char* kUuidA = "aaaaaaaa-0000-5000-8000-000000000001";
// The stable_uuid of item 5, which is soft-deleted. If this text drifted from the one in SetUp,
// the lookup that expects nothing for it would still pass, but for want of a row and not because
// the row is deleted.
constexpr const char* kUuidGone = "dddddddd-0000-5000-8000-000000000004";

// Source 1 (ns-one, Set S1), source 2 (ns-help, no Set), source 3 (ns-blank, Set of blanks).
// Items 1-3 are demo items (3 soft-deleted), 4 is not, 5 is a soft-deleted non-demo item, 6 lives
// in source 2, 7 in source 3.
class ItemLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The set id is stored with a leading blank and a trailing blank and newline, and source 1
    // refers to it in exactly that form, so a lookup that answers "S1" must have trimmed it. Items
    // 1 and 6 share the item_id 'a' in different sources, which lets the tests tell a lookup by
    // source from one by item_id alone. Several rows are built so that one property decides a
    // test: item 5 has a positive last_indexed and differs from a visible row just by its
    // deletion.
    exec(
        "INSERT INTO sets(id, name) VALUES(' S1 \n', 'One'), ('   ', 'Blank');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
        "  (1, 'folder', 'ns-one', ' S1 \n', 1, 0), (2, 'helpdocs', 'ns-help', NULL, 1, 1),"
        "  (3, 'folder', 'ns-blank', '   ', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, title, content, created_at,"
        "  modified_at, word_count, last_indexed, metadata_json, is_starred, starred_at, deleted, deleted_at)"
        " VALUES"
        "  (1, 1, 'a', 'aaaaaaaa-0000-5000-8000-000000000001', 'A.md', 'Title A', 'Body A', 10, 20, 5, 1000,"
        "   '{\"bundled_demo_item\":1,\"filepath\":\"/docs/a.md\",\"url\":\"https://a.example/x\"}', 1, 30, "
        "0,"
        "   NULL),"
        "  (2, 1, 'b', 'bbbbbbbb-0000-5000-8000-000000000002', 'https://b.example/page', 'Title B', 'Body "
        "B', 1,"
        "   2, 3, NULL, '{\"bundled_demo_item\":true,\"filepath\":\"/docs/b.md\"}', 0, NULL, 0, NULL),"
        "  (3, 1, 'c', 'cccccccc-0000-5000-8000-000000000003', 'C.md', 'C', 'C', 1, 2, 3, 0,"
        "   '{\"bundled_demo_item\":1,\"filepath\":\"/docs/c.md\"}', 0, NULL, 1, 40),"
        "  (4, 1, 'd', 'eeeeeeee-0000-5000-8000-000000000005', 'D', 'D', 'D', 1, 2, 3, NULL,"
        "   '{\"original_url\":\"https://d.example/orig\",\"message_id\":\"<m1@x>\"}', 0, NULL, 0, NULL),"
        "  (5, 1, 'e', 'dddddddd-0000-5000-8000-000000000004', 'E', 'E', 'E', 1, 2, 3, 500,"
        "   '{\"filepath\":\"/docs/gone.md\",\"message_id\":\"<gone@x>\"}', 0, NULL, 1, 50),"
        "  (6, 2, 'a', 'ffffffff-0000-5000-8000-000000000006', 'H', 'H', 'H', 1, 2, 3, NULL,"
        "   '{\"filepath\":\"/help/h.md\"}', 0, NULL, 0, NULL),"
        "  (7, 3, 'z', '77777777-0000-5000-8000-000000000007', 'Z', 'Z', 'Z', 1, 2, 3, NULL, NULL, 0, NULL, "
        "0,"
        "   NULL);");
  }

  // Fixture changes go through the write queue like the store's own writes, but as plain SQL. They
  // bypass the store's methods, which the namespace cache tests below rely on.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "lookups.test"); });
  }

  // Hands back what fn returns, so an expectation can compare a lookup's result directly. Use it
  // for the lookups that belong to a read queue; those of the write queue end the process when
  // called here, as the death tests at the end show.
  template <class F>
  auto read(F&& fn) {
    return db.onReadQueue(std::forward<F>(fn));
  }

  // Relies on onWriteQueue passing an exception from fn on to the calling thread. An exception of
  // another type is not caught here and fails the test by itself.
  template <class F>
  DBWriteError writeError(F&& fn) {
    try {
      db.onWriteQueue(std::forward<F>(fn));
    } catch (const DBWriteError& error) {
      return error;
    }
    // ADD_FAILURE marks the test as failed without leaving the function, so a value still has to
    // be returned. The placeholder lets the caller's comparisons run on.
    ADD_FAILURE() << "no DBWriteError";
    return makeWriteError(DBWriteErrorKind::invalidInput, "", std::nullopt, "");
  }

  // GoogleTest builds a new fixture object for every test, so rows changed, tables renamed or
  // namespaces cached by one test do not reach the next.
  TestDatabase db;
};

// ---- Demo items ----------------------------------------------------------------------------------

TEST_F(ItemLookups, BundledDemoItemCountsNumberOneAndTrueAndIgnoresDeletion) {
  EXPECT_TRUE(read([&] { return db->items().isBundledDemoItem(1); }));
  EXPECT_TRUE(read([&] { return db->items().isBundledDemoItem(2); }));  // JSON true
  EXPECT_TRUE(read([&] { return db->items().isBundledDemoItem(3); }));  // soft-deleted
  // Item 4 has metadata, but without the bundled_demo_item key; id 99 has no row at all. Both give
  // false and neither is an error.
  EXPECT_FALSE(read([&] { return db->items().isBundledDemoItem(4); }));
  EXPECT_FALSE(read([&] { return db->items().isBundledDemoItem(99); }));
}

TEST_F(ItemLookups, AreAllBundledDemoItems) {
  // The list is taken by value so that braced lists can be passed, and it lives until the read has
  // returned its result.
  auto all = [&](std::vector<std::int64_t> ids) {
    return read([&] { return db->items().areAllBundledDemoItems(ids); });
  };
  // An empty list and a list without a positive id are both false, so "all" is not granted when
  // there is nothing to ask about. Positive ids without rows differ from this: {98, 99} is true.
  EXPECT_FALSE(all({}));
  EXPECT_FALSE(all({0, -1}));
  EXPECT_TRUE(all({98, 99}));  // ids without rows do not count against it
  // Repeating 1, and mixing in 0 and the missing 99, does not spoil the answer, because the rows
  // that do exist (1, 2 and 3) are all demo items.
  EXPECT_TRUE(all({1, 2, 3, 1, 0, 99}));
  EXPECT_FALSE(all({1, 2, 4}));
  EXPECT_FALSE(all({1, 5}));  // a soft-deleted non-demo item counts too
}

TEST_F(ItemLookups, AreAllBundledDemoItemsChecksEverySliceOfALongList) {
  std::vector<std::int64_t> ids;
  // Adds the 2,500 ids from 1000 to 3499, none of which has a row yet. With item 1 the list holds
  // 2,501 ids, and the first answer is true because the one existing row is a demo item.
  for (std::int64_t id = 1000; id < 3500; ++id) ids.push_back(id);
  ids.push_back(1);
  EXPECT_TRUE(read([&] { return db->items().areAllBundledDemoItems(ids); }));
  // The only non-demo item sorts last, in the third slice.
  exec("INSERT INTO items(id, source_id, item_id, display_name) VALUES(3400, 1, 'late', 'Late')");
  // Item 3400 was inserted without metadata and so carries no demo flag. A check that stopped
  // after an earlier slice would still answer true here.
  EXPECT_FALSE(read([&] { return db->items().areAllBundledDemoItems(ids); }));
}

// ---- Sets and sources ------------------------------------------------------------------------------

TEST_F(ItemLookups, ItemSetIdIsTrimmedAndBlankOrMissingIsNothing) {
  // The stored set id has blanks and a newline around it, and the answer is the bare "S1". A
  // caller that looks the set up in the sets table by this result would not match the padded id
  // stored there.
  EXPECT_EQ(read([&] { return db->items().getItemDataSetId(1); }), "S1");
  EXPECT_EQ(read([&] { return db->items().getItemDataSetId(3); }), "S1");  // soft-deleted rows answer too
  EXPECT_EQ(read([&] { return db->items().getItemDataSetId(6); }), std::nullopt);  // global source
  EXPECT_EQ(read([&] { return db->items().getItemDataSetId(7); }), std::nullopt);  // blanks only
  EXPECT_EQ(read([&] { return db->items().getItemDataSetId(99); }), std::nullopt);
}

TEST_F(ItemLookups, SourceIdByNamespaceComparesExactly) {
  // The comparison respects case: 'ns-help' is source 2, while 'NS-help' is nothing.
  EXPECT_EQ(read([&] { return db->getSourceIdByNamespaceRead("ns-help"); }), 2);
  EXPECT_EQ(read([&] { return db->getSourceIdByNamespaceRead("NS-help"); }), std::nullopt);
  EXPECT_EQ(read([&] { return db->getSourceIdByNamespaceRead(""); }), std::nullopt);
}

// ---- Paths, URLs and message ids --------------------------------------------------------------------

TEST_F(ItemLookups, LastIndexedOnlyForVisibleRowsWithAPositiveTime) {
  // ASSERT_TRUE ends the test when there is no value, so the dereference that follows is reached
  // just with a time present.
  const auto indexed = read([&] { return db->items().getLastIndexed("/docs/a.md"); });
  ASSERT_TRUE(indexed);
  EXPECT_DOUBLE_EQ(secondsSince1970(*indexed), 1000);
  EXPECT_EQ(read([&] { return db->items().getLastIndexed("/docs/b.md"); }), std::nullopt);  // NULL
  // Item 3 already has a last_indexed of 0, but it is soft-deleted and would give nothing for that
  // reason alone. Setting 0 on the visible item 2 tests the zero by itself.
  exec("UPDATE items SET last_indexed = 0 WHERE id = 2");
  EXPECT_EQ(read([&] { return db->items().getLastIndexed("/docs/b.md"); }), std::nullopt);
  // Item 5 was indexed at 500, a positive time, so its deletion is the one reason for the empty
  // result.
  EXPECT_EQ(read([&] { return db->items().getLastIndexed("/docs/gone.md"); }), std::nullopt);  // soft-deleted
}

TEST_F(ItemLookups, ItemIdForFileMatchesTheExactVisiblePath) {
  EXPECT_EQ(read([&] { return db->items().itemIdForFile("/docs/a.md"); }), 1);
  // The path is not trimmed: one leading blank is enough to miss item 1.
  EXPECT_EQ(read([&] { return db->items().itemIdForFile(" /docs/a.md"); }), std::nullopt);
  // Item 3 does have this path, but it is soft-deleted.
  EXPECT_EQ(read([&] { return db->items().itemIdForFile("/docs/c.md"); }), std::nullopt);
}

TEST_F(ItemLookups, ItemIdForURLStringMatchesDisplayNameUrlOrOriginalUrlExactly) {
  // Three items cover the three places a URL can be found: item 1 through $.url, item 2 through
  // its display name, as its metadata holds no URL, and item 4 through $.original_url.
  EXPECT_EQ(read([&] { return db->items().itemIdForURLString("https://a.example/x"); }), 1);
  EXPECT_EQ(read([&] { return db->items().itemIdForURLString("https://b.example/page"); }),
            2);  // display name
  EXPECT_EQ(read([&] { return db->items().itemIdForURLString("https://d.example/orig"); }), 4);
  // The text is compared as it stands, with no URL normalisation. A capital in the host or a
  // trailing slash makes a different key, even where a browser would open the same page.
  EXPECT_EQ(read([&] { return db->items().itemIdForURLString("https://A.example/x"); }), std::nullopt);
  EXPECT_EQ(read([&] { return db->items().itemIdForURLString("https://a.example/x/"); }), std::nullopt);
}

TEST_F(ItemLookups, ItemIdForMailMessageIdSkipsSoftDeletedRows) {
  EXPECT_EQ(read([&] { return db->items().itemIdForMailMessageId("<m1@x>"); }), 4);
  // Item 5 holds this message id but is soft-deleted, so the caller gets the same answer as for an
  // unknown id.
  EXPECT_EQ(read([&] { return db->items().itemIdForMailMessageId("<gone@x>"); }), std::nullopt);
}

// The details of the query plan of sql, joined.
std::string queryPlan(const std::filesystem::path& file, const std::string& sql) {
  // Both pointers start as null because sqlite3_close_v2 and sqlite3_finalize accept null and do
  // nothing. The clean-up can then run on every path, including a failed open or prepare.
  sqlite3* connection = nullptr;
  std::string details;
  // Opens a read-only connection of its own on the database file, so the plan is read without
  // going through the store's queues.
  if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    // The ? in the statement stays unbound. EXPLAIN QUERY PLAN reports how SQLite would run the
    // query and does not run it, so no value is needed.
    if (sqlite3_prepare_v2(connection, explain.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // Column 3 of each plan row is the readable detail, which names the index when one is
        // used. If opening or preparing fails, the result stays empty, the caller finds no index
        // name in it, and the test fails instead of passing unnoticed.
        details += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        details += "; ";
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(connection);
  return details;
}

// The URL lookup ORs these with display_name, which has no index of its own, so that statement
// as a whole still scans; each extraction is checked on its own.
TEST_F(ItemLookups, MetadataExpressionsAreIndexLookups) {
  // SQLite uses an index on an expression when the query contains the same expression, so the
  // json_extract path has to agree with the index definition. The statements are written out here
  // and not taken from the store: when a lookup's SQL changes, its case has to be changed with it.
  // The last case checks that the join and the alias i do not prevent the use of the index.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT id FROM items WHERE json_extract(metadata_json, '$.filepath') = ? "
       "AND (deleted IS NULL OR deleted = 0) LIMIT 1",
       "idx_items_metadata_filepath"},
      {"SELECT id FROM items WHERE json_extract(metadata_json, '$.message_id') = ? "
       "AND (deleted IS NULL OR deleted = 0) LIMIT 1",
       "idx_items_metadata_message_id"},
      {"SELECT id FROM items WHERE json_extract(metadata_json, '$.url') = ? LIMIT 1",
       "idx_items_metadata_url"},
      {"SELECT id FROM items WHERE json_extract(metadata_json, '$.original_url') = ? LIMIT 1",
       "idx_items_metadata_original_url"},
      {"SELECT s.namespace FROM items i JOIN sources s ON i.source_id = s.id "
       "WHERE json_extract(i.metadata_json, '$.filepath') = ? AND (i.deleted IS NULL OR i.deleted = 0) LIMIT "
       "1",
       "idx_items_metadata_filepath"},
  };
  for (const auto& [sql, index] : cases) {
    const std::string plan = queryPlan(db.file(), sql);
    // A full scan would name the table but not the index. The statement and its plan are printed
    // on failure, which shows what SQLite chose instead.
    EXPECT_NE(plan.find(index), std::string::npos) << sql << "\n" << plan;
  }
}

TEST(ItemLookupsClock, ItemByFilepathIsANoteWithoutNamespaceCreatedNow) {
  // The executor and the clock are declared before the database, so they are destroyed after it.
  // The options hold a pointer to the clock, which must stay valid as long as the database may
  // read the time.
  ManualExecutor manual;
  platform::ManualClock clock(manual,
                              std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)));
  SourcesDatabase::Options options;
  options.clock = &clock;
  TestDatabase clocked(std::move(options));
  // Row 9 is inserted without a created_at, while its modified_at of 77.5 is given. Row 10 is
  // soft-deleted and serves the last expectation.
  clocked.onWriteQueue([&] {
    clocked->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace) VALUES(1, 'folder', 'ns');"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, word_count,"
        "  metadata_json, deleted) VALUES(9, 1, 'n', 'N.md', 'Title N', 'Body N', 77.5, 12,"
        "  '{\"filepath\":\"/n.md\"}', 0), (10, 1, 'g', 'G', 'G', 'G', 1, 1, '{\"filepath\":\"/g.md\"}', 1);",
        "lookups.test");
  });
  const auto note = clocked.onReadQueue([&] { return clocked->items().getItemByFilepath("/n.md"); });
  ASSERT_TRUE(note);
  EXPECT_EQ(note->id, 9);
  EXPECT_EQ(note->filepath, "/n.md");
  // The source's namespace is 'ns', yet the note's is empty: this lookup does not fill it in. A
  // caller that needs it can ask getSourceNamespaceForFile.
  EXPECT_EQ(note->sourceNamespace, "");
  EXPECT_EQ(note->title, "Title N");
  EXPECT_EQ(note->content, "Body N");
  // createdAt is the clock's present time and not a time read from the row. Nothing advances the
  // manual clock between the read and this line, so the two can be compared for exact equality.
  EXPECT_EQ(note->createdAt, clock.wallNow());
  EXPECT_DOUBLE_EQ(secondsSince1970(note->modifiedAt), 77.5);
  EXPECT_EQ(note->wordCount, 12);
  EXPECT_EQ(clocked.onReadQueue([&] { return clocked->items().getItemByFilepath("/g.md"); }), std::nullopt);
}

TEST_F(ItemLookups, SourceNamespaceForFile) {
  // The path leads to item 6, and its source 2 gives the namespace.
  EXPECT_EQ(read([&] { return db->items().getSourceNamespaceForFile("/help/h.md"); }), "ns-help");
  // Source 1 does have a namespace; the answer is empty because item 5, which holds this path, is
  // soft-deleted.
  EXPECT_EQ(read([&] { return db->items().getSourceNamespaceForFile("/docs/gone.md"); }), std::nullopt);
  EXPECT_EQ(read([&] { return db->items().getSourceNamespaceForFile("/nowhere"); }), std::nullopt);
}

// ---- Stable ids, UUIDs and aliases ------------------------------------------------------------------

TEST_F(ItemLookups, ItemByStableIdReadsStarAndMatchesItsSourceOnly) {
  const auto item = read([&] { return db->items().getItemByStableId("a", 1); });
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, 1);
  EXPECT_EQ(item->metadata->at("filepath"), "/docs/a.md");
  EXPECT_TRUE(item->isStarred);
  ASSERT_TRUE(item->starredAt);
  EXPECT_DOUBLE_EQ(secondsSince1970(*item->starredAt), 30);
  // The same stable id in source 2 is another item, so a stable id identifies a row just together
  // with its source.
  EXPECT_EQ(read([&] { return db->items().getItemByStableId("a", 2); })->id, 6);
  EXPECT_EQ(read([&] { return db->items().getItemByStableId(" a", 1); }), std::nullopt);  // bound unchanged
  EXPECT_EQ(read([&] { return db->items().getItemByStableId("c", 1); }), std::nullopt);   // soft-deleted
}

TEST_F(ItemLookups, ItemByStableUUIDIsExactAndVisibleOnly) {
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUID(kUuidA); })->id, 1);
  // The UUID is not trimmed either, so one leading blank misses item 1.
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUID(std::string(" ") + kUuidA); }), std::nullopt);
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUID(kUuidGone); }), std::nullopt);
}

TEST_F(ItemLookups, PaddedUUIDIsFoundOnlyThroughAnAliasRow) {
  // Blanks before and after, with a newline at the end: the trimmed text equals item 1's UUID, the
  // raw text equals no stable_uuid.
  const std::string padded = std::string(" ") + kUuidA + " \n";
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUIDOrAlias(kUuidA); })->id, 1);
  // The item's own stable_uuid is looked up unchanged, so the padded text misses it.
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUIDOrAlias(padded); }), std::nullopt);

  // The alias text is item 1's own UUID but points to item 2, so the result tells which way it was
  // found. The plain text matches item 1's stable_uuid and gives 1. The padded text misses that
  // column, is trimmed for the alias table and gives 2.
  exec(std::string("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES('") + kUuidA + "', 2)");
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUIDOrAlias(kUuidA); })->id, 1);  // own UUID first
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUIDOrAlias(padded); })->id, 2);
  // Nothing is left after trimming, so there is no alias to look for.
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUIDOrAlias(" \n "); }), std::nullopt);
}

TEST_F(ItemLookups, AliasOfASoftDeletedItemFindsNothing) {
  // One alias points to the soft-deleted item 3 and one to the visible item 4. An existing alias
  // row is therefore not enough; its item must be visible too.
  exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES('old-c', 3), ('old-d', 4)");
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUIDOrAlias("old-c"); }), std::nullopt);
  EXPECT_EQ(read([&] { return db->items().getItemByStableUUIDOrAlias("\told-d "); })->id, 4);
}

TEST_F(ItemLookups, RowIdByStableIdTrimsAndFindsSoftDeletedRows) {
  // This lookup trims the stable id and also finds soft-deleted rows, which getItemByStableId does
  // not. Swapping one for the other changes which rows a caller gets.
  EXPECT_EQ(read([&] { return db->items().itemRowIdRead(1, " a \n"); }), 1);
  EXPECT_EQ(read([&] { return db->items().itemRowIdRead(1, "c"); }), 3);
  EXPECT_EQ(read([&] { return db->items().itemRowIdRead(1, " \n"); }), std::nullopt);
  // Item 'b' exists, but in source 1.
  EXPECT_EQ(read([&] { return db->items().itemRowIdRead(2, "b"); }), std::nullopt);

  // itemRowId must give the same answers as itemRowIdRead, but runs on the write queue. Keep the
  // two sets of expectations in step.
  EXPECT_EQ(db.onWriteQueue([&] { return db->items().itemRowId(1, " a \n"); }), 1);
  EXPECT_EQ(db.onWriteQueue([&] { return db->items().itemRowId(1, "c"); }), 3);
  EXPECT_EQ(db.onWriteQueue([&] { return db->items().itemRowId(1, " \n"); }), std::nullopt);
}

TEST_F(ItemLookups, ExistingItemRowIdBindsTheStableIdUnchanged) {
  EXPECT_EQ(db.onWriteQueue([&] { return db->existingItemRowId(1, "a"); }), 1);
  // Unlike itemRowId, existingItemRowId does not trim, so a caller holding padded text gets
  // nothing.
  EXPECT_EQ(db.onWriteQueue([&] { return db->existingItemRowId(1, " a"); }), std::nullopt);
  EXPECT_EQ(db.onWriteQueue([&] { return db->existingItemRowId(1, "e"); }), 5);  // soft-deleted
  EXPECT_EQ(db.onWriteQueue([&] { return db->existingItemRowId(3, "a"); }), std::nullopt);
  // It sees the uncommitted rows of the write it runs in.
  const auto inserted = db.onWriteQueue([&] {
    std::optional<std::int64_t> found;
    // The lookup runs inside the open transaction, right after the insert. Done after the commit,
    // it would no longer show that uncommitted rows are seen.
    db->withTransaction(TransactionMode::immediate, "lookups.test.tx", [&] {
      db->executeSQLThrowing(
          "INSERT INTO items(id, source_id, item_id, display_name) VALUES(50, 3, 'new', 'N')",
          "lookups.test.insert");
      found = db->existingItemRowId(3, "new");
    });
    return found;
  });
  EXPECT_EQ(inserted, 50);
}

// ---- Ownership checks ------------------------------------------------------------------------------

TEST_F(ItemLookups, OwnershipChecks) {
  // Both helpers run on the write queue, as itemBelongsToSource stops the process on a read queue.
  auto belongs = [&](std::int64_t item, std::int64_t source) {
    return db.onWriteQueue([&] { return db->items().itemBelongsToSource(item, source, "own.test"); });
  };
  auto visibleBelongs = [&](std::int64_t item, std::int64_t source) {
    return db.onWriteQueue(
        [&] { return db->items().visibleItemBelongsToSourceForMutationThrowing(item, source, "own.test"); });
  };
  EXPECT_TRUE(belongs(1, 1));
  EXPECT_TRUE(visibleBelongs(1, 1));
  // Item 3 separates the two checks: it belongs to source 1, but as it is soft-deleted the check
  // for visible items refuses it.
  EXPECT_TRUE(belongs(3, 1));  // soft-deleted still belongs
  EXPECT_FALSE(visibleBelongs(3, 1));
  EXPECT_FALSE(belongs(6, 1));
  EXPECT_FALSE(visibleBelongs(6, 1));
  // A missing item is a plain false and not a DBWriteError, so a caller cannot tell it from an
  // item of another source.
  EXPECT_FALSE(belongs(99, 1));
  EXPECT_FALSE(visibleBelongs(99, 1));
}

TEST_F(ItemLookups, OwnershipChecksNameTheirFailingStep) {
  // With the table renamed, SQLite cannot prepare a statement on items, which forces the failure
  // path of both checks.
  exec("ALTER TABLE items RENAME TO items_moved");
  const DBWriteError fence = writeError([&] { db->items().itemBelongsToSource(1, 1, "own.op"); });
  EXPECT_EQ(fence.kind, DBWriteErrorKind::prepareFailed);
  // The two checks extend the caller's operation name differently. itemBelongsToSource turns
  // "own.op" into "own.op.itemFence.prepare", while the visible check below adds just ".prepare"
  // to the name it is given.
  EXPECT_EQ(fence.operation, "own.op.itemFence.prepare");
  EXPECT_EQ(fence.sqliteCode, SQLITE_ERROR);
  EXPECT_NE(fence.message.find("no such table: items"), std::string::npos) << fence.message;

  const DBWriteError visible = writeError([&] {
    db->items().visibleItemBelongsToSourceForMutationThrowing(1, 1, "mail-reconcile.delete-item.ownership");
  });
  EXPECT_EQ(visible.kind, DBWriteErrorKind::prepareFailed);
  EXPECT_EQ(visible.operation, "mail-reconcile.delete-item.ownership.prepare");
  EXPECT_EQ(visible.sqliteCode, SQLITE_ERROR);
}

// ---- Source namespaces --------------------------------------------------------------------------------

TEST_F(ItemLookups, SourceNamespaceIsCachedUntilTheCacheIsEmptied) {
  auto lookup = [&](std::int64_t sourceId) {
    return db.onWriteQueue([&] { return db->sources().lookupSourceNamespace(sourceId); });
  };
  // This first lookup fills the cache, which the following steps depend on.
  EXPECT_EQ(lookup(1), "ns-one");
  // The plain UPDATE does not tell the cache about the new name, so the next lookup still answers
  // 'ns-one'. Code that renames a source has to empty the cache for lookups to see the change.
  exec("UPDATE sources SET namespace = 'ns-renamed' WHERE id = 1");
  EXPECT_EQ(lookup(1), "ns-one");
  db.onWriteQueue([&] { db->sources().clearSourceNamespaceCache(); });
  EXPECT_EQ(lookup(1), "ns-renamed");
}

TEST_F(ItemLookups, SourceNamespaceMissIsRememberedAndEmptyNamespaceIsNothing) {
  auto lookup = [&](std::int64_t sourceId) {
    return db.onWriteQueue([&] { return db->sources().lookupSourceNamespace(sourceId); });
  };
  // Source 8 does not exist yet, and this miss goes into the cache. Source 9 is first asked for
  // after its row exists, so its empty answer comes from the empty namespace.
  EXPECT_EQ(lookup(8), std::nullopt);
  exec("INSERT INTO sources(id, type, namespace) VALUES(8, 'folder', 'ns-eight'), (9, 'folder', '')");
  EXPECT_EQ(lookup(8), std::nullopt);  // the remembered miss runs no query
  EXPECT_EQ(lookup(9), std::nullopt);
  db.onWriteQueue([&] { db->sources().clearSourceNamespaceCache(); });
  EXPECT_EQ(lookup(8), "ns-eight");
  // Asked again with an emptied cache, so this answer is read from the row and not remembered.
  EXPECT_EQ(lookup(9), std::nullopt);
}

TEST_F(ItemLookups, SourceNamespaceOnAReadQueueLeavesTheCacheToTheWriteQueue) {
  EXPECT_EQ(read([&] { return db->sources().lookupSourceNamespace(2); }), "ns-help");
  // The pipeline queue counts as a read queue here: its miss for source 8 must leave no trace in
  // the cache.
  EXPECT_EQ(db.onPipelineQueue([&] { return db->sources().lookupSourceNamespace(8); }), std::nullopt);
  // A miss seen from a read snapshot is not remembered, so the write queue finds the new row.
  exec("INSERT INTO sources(id, type, namespace) VALUES(8, 'folder', 'ns-eight')");
  EXPECT_EQ(db.onWriteQueue([&] { return db->sources().lookupSourceNamespace(8); }), "ns-eight");
  // What the write queue remembered answers the read queues too.
  exec("UPDATE sources SET namespace = 'ns-later' WHERE id = 8");
  // The table already says 'ns-later', so 'ns-eight' can come from the cache alone.
  EXPECT_EQ(read([&] { return db->sources().lookupSourceNamespace(8); }), "ns-eight");
}

TEST(ItemLookupsRefused, SourceNamespaceAfterARefusedStartupIsNothing) {
  SourcesDatabase::Options options;
  // Start-up is held back so that the test can prepare the file before the database looks at it.
  options.holdStartupForTesting = true;
  TestDatabase db(std::move(options));
  queryText(db.file(), "CREATE TABLE sources(id INTEGER PRIMARY KEY, namespace TEXT)");
  queryText(db.file(), "INSERT INTO sources VALUES(1, 'ns')");
  queryText(db.file(), "PRAGMA user_version = 99");
  // Keeps what start-up prints out of the test's output. The capture has to be ended before the
  // next one may begin, so it is closed ahead of the ASSERT, which can leave the test early.
  testing::internal::CaptureStdout();
  db->releaseStartupForTesting();
  // Waits for the work on the database queue, so that start-up has come to its decision before the
  // refusal is checked.
  db->dbQueue().drain();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db->startupRefusalState());
  // The file does hold source 1 with the namespace 'ns', so the empty answer is due to the refusal
  // and not to a missing row. The line after it shows that nothing was cached either.
  EXPECT_EQ(db.onWriteQueue([&] { return db->sources().lookupSourceNamespace(1); }), std::nullopt);
  EXPECT_EQ(db->sources().cachedSourceNamespace(1), std::nullopt);
}

// ---- Queue checks ------------------------------------------------------------------------------------

TEST(ItemLookupsDeathTest, ALookupOnTheMainThreadStops) {
  // This style starts the test program anew for the child process instead of just forking it. A
  // forked child would have the calling thread alone, without other threads that were running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything is built inside the statement and so exists in the child process. The posted lookup
  // waits in the manual executor until runUntilIdle runs it as main-queue work, and
  // options.mainQueue tells the database which queue that is.
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        MainQueue main(manual);
        SourcesDatabase::Options options;
        options.mainQueue = &main;
        TestDatabase db(std::move(options));
        main.post([&] { db->items().isBundledDemoItem(1); });
        manual.runUntilIdle();
      },
      fatalMessage("DB read access on main thread in isBundledDemoItem(itemId:)"));
}

TEST(ItemLookupsDeathTest, AReadLookupOnTheWriteQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The alias lookup is a read-queue method, and the write queue is refused like any other wrong
  // queue, even though the database is open and idle.
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onWriteQueue([&] { db->items().getItemByStableUUIDOrAlias("x"); });
      },
      fatalMessage("DB read off-queue access in getItemByStableUUIDOrAlias(_:)"));
}

TEST(ItemLookupsDeathTest, WriteQueueLookupsStopOnAReadQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The reverse rule for the two write-queue lookups. Each gets its own EXPECT_DEATH with its own
  // database, since the first violation ends the child process.
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onReadQueue([&] { db->items().itemRowId(1, "a"); });
      },
      fatalMessage("DB write off-queue access in itemRowId(sourceId:stableId:)"));
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onReadQueue([&] { db->items().itemBelongsToSource(1, 1, "x"); });
      },
      fatalMessage("DB write off-queue access in itemBelongsToSource(itemId:sourceId:operation:)"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
