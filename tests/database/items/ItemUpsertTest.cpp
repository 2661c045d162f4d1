/*
 * Stores items through the lenient upsert, which returns a result, and the strict one, which
 * throws, then reads the rows back with plain SQL. Several tests store an item, alter its row or
 * the schema by SQL, and store it again to see which columns survive and what is rolled back. The
 * rest pin identity: how item ids are trimmed, how a UUID follows from id and source, and what
 * happens when that UUID or an alias is already taken. Store calls run inside onWriteQueue or
 * onReadQueue, and the sources come first because items refer to them by foreign key.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/diagnostics/LogManager.h"
#include "core/identity/StableItemIdentity.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

// The two sources differ in namespace, so one item id stored in both shows whether the source
// plays a part in the UUID.
class ItemUpsert : public ::testing::Test {
 protected:
  void SetUp() override {
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources (id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
          "INSERT INTO sources (id, type, namespace, is_active) VALUES (7, 'chrome', '', 1);",
          "test.sources");
    });
  }

  // Gives an item that passes the input checks unless a test passes a bad id or source. Metadata,
  // star and file birth time are left unset, and the tests on repeated upserts rely on that to see
  // what an absent value does.
  Item item(std::string itemId, std::int64_t sourceId = 1) {
    Item value;
    value.sourceId = sourceId;
    value.itemId = std::move(itemId);
    value.displayName = "doc";
    value.title = "Title";
    value.content = "content";
    value.createdAt = dateFromSecondsSince1970(10);
    value.modifiedAt = dateFromSecondsSince1970(20);
    value.wordCount = 1;
    return value;
  }

  std::string column(const std::string& sql) { return queryText(db.file(), sql); }

  TestDatabase db;
};

TEST_F(ItemUpsert, RefusesBadInputBeforeAnySql) {
  // A source id of 0 is turned down by the input check, before the foreign key could object. The
  // lenient form returns the error instead of throwing it.
  auto lenient = db.onWriteQueue([&] { return db->items().upsertItem(item("a", 0)); });
  ASSERT_FALSE(lenient.isSuccess());
  EXPECT_EQ(lenient.error()->kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(lenient.error()->operation, "upsertItem");
  EXPECT_EQ(lenient.error()->message, "sourceId must be > 0");
  // Trimming comes before the check for an empty id, so an id of only a space and a line break
  // counts as empty.
  EXPECT_EQ(db.onWriteQueue([&] { return db->items().upsertItem(item(" \n")); }).error()->message,
            "itemId must not be empty");

  // The strict form refuses the same two inputs, but its wording for the source id differs from
  // the lenient one, so the two messages can't be shared.
  for (const auto& [value, message] : {std::pair{item("a", 0), "sourceId must be greater than zero"},
                                       std::pair{item(" \n"), "itemId must not be empty"}}) {
    try {
      db.onWriteQueue([&] { return db->items().upsertItemThrowing(value, "ingestion.upsert.item"); });
      FAIL() << "expected a refusal";
    } catch (const DBWriteError& error) {
      EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
      EXPECT_EQ(error.operation, "ingestion.upsert.item");
      EXPECT_EQ(error.message, message);
      // No SQLite code is set, because the refusal doesn't come from a statement.
      EXPECT_FALSE(error.sqliteCode.has_value());
    }
  }
  EXPECT_EQ(column("SELECT COUNT(*) FROM items"), "0");
}

TEST_F(ItemUpsert, MissingSourceFailsWithConstraintAndTheForeignKeyLine) {
  // The capture has to be on before the upsert, since the log lines checked below are printed
  // during it, and it ends before the assertions so that their output isn't swallowed.
  testing::internal::CaptureStdout();
  // 99 passes the "greater than zero" check but names no source, so this failure comes from the
  // database.
  auto lenient = db.onWriteQueue([&] { return db->items().upsertItem(item("a", 99)); });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(lenient.isSuccess());
  EXPECT_EQ(lenient.error()->kind, DBWriteErrorKind::constraintFailed);
  EXPECT_EQ(lenient.error()->operation, "upsertItem.step");
  // 19 is SQLITE_CONSTRAINT.
  EXPECT_EQ(lenient.error()->sqliteCode, 19);
  EXPECT_NE(out.find("Error upserting item (source_id=99, item_id=a): code=19 "), std::string::npos) << out;
  // SQLite's constraint error doesn't say which key was missing, so the log adds the result of
  // looking up the source row.
  EXPECT_NE(out.find("FK check: source row exists? no for source_id=99"), std::string::npos) << out;

  try {
    db.onWriteQueue([&] { return db->items().upsertItemThrowing(item("a", 99), "ingestion.upsert.item"); });
    FAIL();
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::constraintFailed);
    // The strict form adds ".item.returning" to the caller's name. That name already ends in
    // ".item", hence the repeated word.
    EXPECT_EQ(error.operation, "ingestion.upsert.item.item.returning");
  }
}

TEST_F(ItemUpsert, StoresTrimmedIdWithNameBasedUuid) {
  // The id goes in with spaces and must be stored without them, or the same item could get a
  // second row.
  const std::int64_t first =
      db.onWriteQueue([&] { return db->items().upsertItemThrowing(item(" abc "), "t.upsert"); });
  // The UUID is written out in full so that a change in how it is derived fails here; rows stored
  // earlier would no longer match newly derived UUIDs.
  EXPECT_EQ(column("SELECT item_id || '|' || stable_uuid FROM items WHERE id = " + std::to_string(first)),
            "abc|4386fcb0-cc0b-597b-900f-dadc5b05e487");
  // The lenient form with the bare "abc" must meet the row stored from " abc " and return its id.
  const std::int64_t again = db.onWriteQueue([&] { return *db->items().upsertItem(item("abc")).rowId(); });
  EXPECT_EQ(again, first);

  // The same item id under source 7 makes a separate row with another UUID, so the source is part
  // of the identity.
  const std::int64_t clip =
      db.onWriteQueue([&] { return db->items().upsertItemThrowing(item("abc", 7), "t.upsert"); });
  EXPECT_EQ(column("SELECT stable_uuid FROM items WHERE id = " + std::to_string(clip)),
            "460e2749-c902-5762-8a06-5ea0a9e08903");
}

TEST_F(ItemUpsert, NormalisesDataUriImagesAndHashesTheStoredText) {
  Item value = item("img");
  // Holds one Markdown and one HTML image with inline data. Both are cut to "[image]" before
  // storing, and the hash is taken after that, so two texts that differ only in their image data
  // hash alike.
  value.content = "A ![x](data:image/png;base64,AAA) B <IMG src='data:image/gif;base64,R0l'>";
  db.onWriteQueue([&] { return db->items().upsertItemThrowing(value, "t.upsert"); });
  EXPECT_EQ(column("SELECT content FROM items WHERE item_id = 'img'"), "A [image] B [image]");
  EXPECT_EQ(column("SELECT content_hash FROM items WHERE item_id = 'img'"),
            "5d9c11e75da63fec7fdfaa5b03668bbefca85e282ec1bcf0a5dca489646cf011");
  // Empty text gets a digest like other text, not an empty hash.
  EXPECT_EQ(ItemStore::computeContentHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ItemUpsert, StrictUpsertRollsBackWhenTheSearchIndexIsNotReady) {
  // The replacement is a valid FTS5 table, so the refusal must come from the store's check of the
  // search schema, as the ".searchIndex.schema" suffix below says.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "DROP TABLE search_index; CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, "
        "ai_title, "
        "tags, tokenize = 'unicode61 remove_diacritics 2');",
        "test.schema");
  });
  try {
    db.onWriteQueue([&] { return db->items().upsertItemThrowing(item("a"), "ingestion.upsert.item"); });
    FAIL();
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
    EXPECT_EQ(error.operation, "ingestion.upsert.item.searchIndex.schema");
  }
  // The item row itself must be gone too: an item kept without its search row could not be found
  // by search.
  EXPECT_EQ(column("SELECT COUNT(*) FROM items"), "0");
}

TEST_F(ItemUpsert, ReupsertRevivesKeepsStarAndUuidAndReplacesTexts) {
  Item value = item("a");
  value.metadata = nlohmann::json{{"url", "https://a.example/x"}};
  const std::int64_t id = db.onWriteQueue([&] { return db->items().upsertItemThrowing(value, "t.upsert"); });
  const std::string uuid = column("SELECT stable_uuid FROM items WHERE id = " + std::to_string(id));
  // Slashes are escaped in the stored text. The next check shows that JSON functions still read
  // the plain URL, so only direct text comparison has to allow for the backslashes.
  EXPECT_EQ(column("SELECT metadata_json FROM items"), R"({"url":"https:\/\/a.example\/x"})");
  EXPECT_EQ(column("SELECT json_extract(metadata_json, '$.url') FROM items"), "https://a.example/x");

  db.onWriteQueue([&] {
    // No WHERE is needed, as the table holds one row. It now looks like an item that was starred
    // and then deleted.
    db->executeSQLThrowing("UPDATE items SET deleted = 1, deleted_at = 50, is_starred = 1, starred_at = 100",
                           "test.mark");
  });
  // This copy carries no metadata, and that matters: unlike the star, missing metadata is written
  // through, and the stored JSON becomes NULL.
  Item again = item("a");
  again.title = "New";
  // An incoming item that isn't starred must not clear the star, which belongs to the stored row.
  again.isStarred = false;
  again.createdAt = dateFromSecondsSince1970(30);
  // Getting the same id back shows that the deleted row was revived rather than replaced.
  EXPECT_EQ(db.onWriteQueue([&] { return db->items().upsertItemThrowing(again, "t.upsert"); }), id);
  EXPECT_EQ(
      column(
          "SELECT deleted || '|' || IFNULL(deleted_at, 'NULL') || '|' || is_starred || '|' || starred_at || "
          "'|' || title || '|' || created_at || '|' || IFNULL(metadata_json, 'NULL') FROM items"),
      "0|NULL|1|100.0|New|30|NULL");
  EXPECT_EQ(column("SELECT stable_uuid FROM items"), uuid);
}

TEST_F(ItemUpsert, AliasesBelongToOneItem) {
  const std::int64_t one =
      db.onWriteQueue([&] { return db->items().upsertItemThrowing(item("one"), "t.upsert"); });
  const std::int64_t two =
      db.onWriteQueue([&] { return db->items().upsertItemThrowing(item("two"), "t.upsert"); });
  // Three calls leave one alias. The second trims to the same text for the same owner and is
  // accepted as a repeat; the third is blank after trimming and is skipped.
  db.onWriteQueue([&] {
    db->items().insertStableUUIDAliasLocked("old-uuid", one);
    db->items().insertStableUUIDAliasLocked(" old-uuid ", one);
    db->items().insertStableUUIDAliasLocked("   ", one);
  });
  EXPECT_EQ(column("SELECT COUNT(*) FROM stable_uuid_aliases"), "1");
  try {
    // An alias leads to one item, so giving it to a second one is an error and not a silent move.
    // The message names the present owner.
    db.onWriteQueue([&] { db->items().insertStableUUIDAliasLocked("old-uuid", two); });
    FAIL();
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::constraintFailed);
    EXPECT_EQ(error.operation, "stableUUIDAlias.owner");
    EXPECT_EQ(error.sqliteCode, 19);
    EXPECT_EQ(error.message, "alias is already owned by item " + std::to_string(one));
  }
}

// A file system hands a freed file number to a new file: the UUID derived from it may name an item
// still (its own UUID, or one it kept as an alias when its file took another number). The newcomer
// gets a UUID of its own, the same one whenever the same conflict comes again, and the item named
// keeps its UUID; a row that is already stored keeps whatever it has.
TEST_F(ItemUpsert, ANewRowWhoseNameBasedUuidNamesAnotherItemGetsOneOfItsOwn) {
  // Uses "n", the namespace of source 1, so this is the UUID that "vol:7" would normally get. The
  // first alternative comes from the same id with "#1" added, which is why it comes out the same
  // each time.
  const std::string derived = StableItemIdentity::uuidString("vol:7", "n");
  const std::string firstAlternative = StableItemIdentity::uuidString("vol:7#1", "n");
  for (const bool asAlias : {false, true}) {
    SCOPED_TRACE(asAlias ? "an alias of the other item" : "the other item's own UUID");
    // Each round a library of its own: the last round's rows leave no retired UUIDs behind.
    db.onWriteQueue(
        [&] { db->executeSQLThrowing("DELETE FROM items; DELETE FROM retired_stable_uuids", "test.reset"); });
    // The holder has its own id, "vol:3". It takes the UUID of "vol:7" only through the SQL below,
    // either as its own or as an alias, and both must count as taken.
    const std::int64_t holder =
        db.onWriteQueue([&] { return db->items().upsertItemThrowing(item("vol:3"), "t.upsert"); });
    db.onWriteQueue([&] {
      db->executeSQLThrowing(asAlias ? "INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('" +
                                           derived + "', " + std::to_string(holder) + ")"
                                     : "UPDATE items SET stable_uuid = '" + derived + "'",
                             "test.holder");
    });
    const std::int64_t strict =
        db.onWriteQueue([&] { return db->items().upsertItemThrowing(item("vol:7"), "t.upsert"); });
    EXPECT_EQ(column("SELECT stable_uuid FROM items WHERE id = " + std::to_string(strict)), firstAlternative);
    // Stored again (by the lenient form this time), it keeps the UUID it was given.
    const std::optional<std::int64_t> lenient =
        db.onWriteQueue([&] { return db->items().upsertItem(item("vol:7")).rowId(); });
    // Comparing the optional also fails if the lenient form returned no row id at all.
    EXPECT_EQ(lenient, strict);
    EXPECT_EQ(column("SELECT stable_uuid FROM items WHERE id = " + std::to_string(strict)), firstAlternative);
    // Looking up the disputed UUID must still lead to the holder, or links made with it would open
    // the wrong item.
    const std::optional<Item> named =
        db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(derived); });
    ASSERT_TRUE(named);
    EXPECT_EQ(named->id, holder);
    EXPECT_EQ(column("SELECT COUNT(DISTINCT stable_uuid) FROM items"), "2");
  }
}

// A folder file's birth time stays with its row: the one given, or, when none is (a source that
// knows none, a file system that records none), the one the row had.
TEST_F(ItemUpsert, TheFilesBirthTimeIsStoredAndKeptWhenNoneIsGiven) {
  // Reads without a WHERE, so the test must keep to a single item row.
  const auto bornAt = [&] { return column("SELECT COALESCE(file_born_at, 'none') FROM items"); };
  Item born = item("vol:1");
  born.fileBornAt = dateFromSecondsSince1970(100.25);
  db.onWriteQueue([&] { return db->items().upsertItemThrowing(born, "t.upsert"); });
  EXPECT_EQ(bornAt(), "100.25");
  // This item has no birth time, and the upsert must take that as "unknown" and keep 100.25
  // instead of writing NULL.
  db.onWriteQueue([&] { return db->items().upsertItem(item("vol:1")); });
  EXPECT_EQ(bornAt(), "100.25");
  born.fileBornAt = dateFromSecondsSince1970(200);
  // A birth time that is given does replace the old one, also through the lenient form.
  db.onWriteQueue([&] { return db->items().upsertItem(born); });
  EXPECT_EQ(bornAt(), "200.0");
  EXPECT_EQ(db.onReadQueue([&] { return db->items().boundFileBornAt(1, "vol:1"); }),
            dateFromSecondsSince1970(200));
  // An item that isn't stored gives no value, not a zero date.
  EXPECT_EQ(db.onReadQueue([&] { return db->items().boundFileBornAt(1, "vol:2"); }), std::nullopt);
}

TEST_F(ItemUpsert, SyncFactsFindTheStoredRowByItsTrimmedId) {
  const std::int64_t id =
      db.onWriteQueue([&] { return db->items().upsertItemThrowing(item(" a "), "t.upsert"); });
  // Marking the row deleted shows that these lookups don't filter such rows out. They report the
  // state in isDeleted, so a sync can tell a deleted item from one it has never seen.
  db.onWriteQueue([&] { db->executeSQLThrowing("UPDATE items SET deleted = 1", "test.mark"); });
  // Both probes must be trimmed the way the upsert trims; otherwise a sync would take a stored
  // item for a new one.
  for (const std::string probe : {"a", " a\n"}) {
    auto info = db.onReadQueue([&] { return db->items().getItemSyncInfoBySourceAndId(1, probe); });
    ASSERT_TRUE(info.has_value()) << probe;
    EXPECT_EQ(info->id, id);
    EXPECT_TRUE(info->isDeleted);
    EXPECT_EQ(info->contentHash, ItemStore::computeContentHash("content"));
    // The strict lookup runs on the write queue, so it can be made together with the change that
    // depends on it.
    auto strict =
        db.onWriteQueue([&] { return db->items().getItemSyncInfoForMutationThrowing(1, probe, "t.sync"); });
    ASSERT_TRUE(strict.has_value());
    EXPECT_EQ(strict->id, id);
    EXPECT_EQ(db.onReadQueue([&] { return db->items().getItemContentHash(1, probe); }), info->contentHash);
  }
  // A blank id finds nothing and raises no error, while the upsert refuses it.
  EXPECT_FALSE(
      db.onReadQueue([&] { return db->items().getItemSyncInfoBySourceAndId(1, " \n"); }).has_value());
  // The overload by row id returns the hash of a deleted row as well.
  EXPECT_EQ(db.onWriteQueue([&] { return db->items().getItemContentHash(id); }),
            ItemStore::computeContentHash("content"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
