// A UUID once given out names its item and no other, after the item is gone too: every way an item
// row goes keeps its UUID and its aliases as retired, a newcomer whose name-based UUID is retired
// (the file system handed the deleted file's number to a new file) gets another, and a retired UUID
// resolves to nothing. Over a real database file.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/StableItemIdentity.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

std::string uuidOf(const std::string& stableId) { return StableItemIdentity::uuidString(stableId, "n"); }

class RetiredStableUUID : public ::testing::Test {
 protected:
  void SetUp() override { addSource(); }

  void addSource() {
    exec(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES (1, 'folder', "
        "'n', "
        "'S', 'Notes', 1)");
  }
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string column(const std::string& sql) { return queryText(db.file(), sql); }

  std::int64_t store(const std::string& stableId) {
    Item item;
    item.sourceId = 1;
    item.itemId = stableId;
    item.displayName = stableId;
    item.content = "text of " + stableId;
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.upsert"); });
  }
  std::string uuidOfRow(std::int64_t row) {
    return column("SELECT stable_uuid FROM items WHERE id = " + std::to_string(row));
  }
  std::optional<std::int64_t> resolved(const std::string& uuid) {
    const std::optional<Item> item =
        db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(uuid); });
    return item ? item->id : std::nullopt;
  }
  bool retired(const std::string& uuid) {
    return db.onReadQueue([&] { return db->items().isStableUUIDRetired(uuid); });
  }

  TestDatabase db;
};

// Each way a row goes: the one file's deletion (by row id, by stable id, with its artefacts), the
// purge of a soft-deleted row, and the removal of its whole source (added again at once, under
// the same namespace).
TEST_F(RetiredStableUUID, EveryWayAnItemGoesRetiresItsUUIDAndItsAliasesAndANewcomerGetsAnother) {
  struct Way {
    const char* name;
    std::function<void(std::int64_t row)> remove;
  };
  const std::vector<Way> ways = {
      {"by row id", [&](std::int64_t row) { db.onWriteQueue([&] { db->items().deleteItem(row); }); }},
      {"by stable id", [&](std::int64_t) { db.onWriteQueue([&] { db->items().deleteItem(1, "vol:6"); }); }},
      {"with its artefacts",
       [&](std::int64_t row) {
         db.onWriteQueue([&] { db->items().deleteItemWithArtifactsThrowing(row, "watcher.delete"); });
       }},
      {"purged once soft-deleted",
       [&](std::int64_t row) {
         exec("UPDATE items SET deleted = 1 WHERE id = " + std::to_string(row));
         db.onWriteQueue([&] { return db->purgeDeletedItemsLocked(); });
       }},
      {"with its source",
       [&](std::int64_t) {
         const SourceDeletionOutcome outcome = db.onWriteQueue([&] {
           return db->sources().removeSourceAtomically({1, "n", "S", "folder"});
         });
         ASSERT_EQ(column("SELECT COUNT(*) FROM sources"), "0");
         (void)outcome;
         addSource();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    exec("DELETE FROM items; DELETE FROM retired_stable_uuids");
    // The note's file took another number once (a save by rename): its first UUID is its alias.
    const std::int64_t row = store("vol:5");
    ASSERT_TRUE(db.onWriteQueue([&] {
      return db->items().rebindFilesystemItemIdentitiesThrowing(1, {{row, "vol:5", "vol:6", "a.md"}}, "n",
                                                                "test.rebind");
    }));
    ASSERT_EQ(uuidOfRow(row), uuidOf("vol:6"));
    ASSERT_EQ(resolved(uuidOf("vol:5")), row);

    way.remove(row);
    for (const std::string& uuid : {uuidOf("vol:5"), uuidOf("vol:6")}) {
      EXPECT_TRUE(retired(uuid)) << uuid;
      EXPECT_EQ(resolved(uuid), std::nullopt) << uuid;
    }

    // New files on both freed numbers: neither takes a UUID the deleted note's links hold.
    const std::int64_t onFive = store("vol:5");
    const std::int64_t onSix = store("vol:6");
    EXPECT_EQ(uuidOfRow(onFive), uuidOf("vol:5#1"));
    EXPECT_EQ(uuidOfRow(onSix), uuidOf("vol:6#1"));
    EXPECT_EQ(resolved(uuidOf("vol:5")), std::nullopt);
    EXPECT_EQ(resolved(uuidOf("vol:6")), std::nullopt);
    EXPECT_EQ(resolved(uuidOf("vol:6#1")), onSix);
    // Stored again, the newcomer keeps the UUID it was given.
    EXPECT_EQ(store("vol:6"), onSix);
    EXPECT_EQ(uuidOfRow(onSix), uuidOf("vol:6#1"));
  }
}

// A merged duplicate goes, but its UUID keeps leading to the row it was folded into.
TEST_F(RetiredStableUUID, AMergedDuplicatesUUIDLeadsToItsCanonicalRowAndToNoNewcomer) {
  const std::int64_t canonical = store("vol:1");
  const std::int64_t duplicate = store("vol:2");
  ASSERT_TRUE(
      db.onWriteQueue([&] { return db->items().mergeDuplicateFilesystemItems(1, canonical, duplicate); }));
  EXPECT_EQ(resolved(uuidOf("vol:2")), canonical);
  const std::int64_t newcomer = store("vol:2");
  EXPECT_NE(uuidOfRow(newcomer), uuidOf("vol:2"));
  EXPECT_EQ(resolved(uuidOf("vol:2")), canonical);
}

// A UUID no item ever had is not retired, and one with blanks around it is read trimmed.
TEST_F(RetiredStableUUID, OnlyAUUIDOfAGoneItemIsRetired) {
  const std::int64_t row = store("vol:1");
  EXPECT_FALSE(retired(uuidOf("vol:1")));
  EXPECT_FALSE(retired(uuidOf("vol:9")));
  EXPECT_FALSE(retired(" "));
  db.onWriteQueue([&] { db->items().deleteItem(row); });
  EXPECT_TRUE(retired(" " + uuidOf("vol:1") + "\n"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
