// The reads of item tags for whole pages and tag scopes, and the queue-checked orphan clean-up, on
// a real database file: the names of many items at once (in slices of 900 ids), the items of one
// source that carry a tag, and the removal of tags no item uses.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::ReadQueueStatementTrace;
using testing_support::TestDatabase;
using testing_support::WriteStatementTrace;
using TagMap = std::unordered_map<std::int64_t, std::vector<std::string>>;

// Source a holds items 3, 5, 9 and the tag-scope items 11 to 13, 15 and 16; source b holds 14.
// Item 5's tags were assigned out of name order and with every kind of source; item 9 has none.
// Tag 10 ("shared") is carried by 11 to 15: 12 is flagged deleted (and starred), 13 has NULL text
// and metadata that is not an object, 15 has object metadata. Tag 20 ("orphan") has no item.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'a', 1), (2, 'folder', 'b', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, created_at, modified_at, "
    "  word_count, metadata_json, deleted, is_starred) VALUES"
    "  (3, 1, 'i3', 'Three', 'T3', 'C3', 1, 10, 1, NULL, 0, 0),"
    "  (5, 1, 'i5', 'Five', 'T5', 'C5', 1, 20, 1, NULL, 0, 0),"
    "  (9, 1, 'i9', 'Nine', 'T9', 'C9', 1, 30, 1, NULL, 0, 0),"
    "  (11, 1, 'i11', 'Eleven', 'T11', 'C11', 1000, 100, 2, NULL, 0, 0),"
    "  (12, 1, 'i12', 'Twelve', 'T12', 'C12', 1000, 300, 2, NULL, 1, 1),"
    "  (13, 1, 'i13', 'Thirteen', NULL, NULL, 1000, 200, 0, '[]', 0, 0),"
    "  (14, 2, 'i14', 'Fourteen', 'T14', 'C14', 1000, 400, 2, NULL, 0, 0),"
    "  (15, 1, 'i15', 'Fifteen', 'T15', 'C15', 1500, 50, 7, '{\"k\":\"v\"}', 0, 0),"
    "  (16, 1, 'i16', 'Sixteen', 'T16', 'C16', 1000, 500, 2, NULL, 0, 0);"
    "INSERT INTO tags(id, name) VALUES (1, 'x'), (2, 'gamma'), (3, 'Beta'), (4, 'alpha'), (10, 'shared'),"
    "  (11, 'other'), (20, 'orphan');"
    "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
    "  (3, 1, 'llm', 0.5), (5, 2, 'llm', 0.9), (5, 3, 'explicit', 1.0), (5, 4, NULL, NULL),"
    "  (11, 10, 'llm', 0.8), (12, 10, 'explicit', NULL), (13, 10, NULL, NULL), (14, 10, 'llm', 0.8),"
    "  (15, 10, 'llm', 0.8), (16, 11, 'llm', 0.8);";

class TagReads : public ::testing::Test {
 protected:
  TagReads() { exec(kFixture); }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  TagMap tagsFor(const std::vector<std::int64_t>& ids) {
    return db.onReadQueue([&] { return db->knowledge().getTagsForItems(ids); });
  }
  std::vector<Item> itemsFor(const std::string& sourceNamespace, std::int64_t tagId, std::int64_t limit) {
    return db.onReadQueue([&] { return db->knowledge().getItemsForTag(sourceNamespace, tagId, limit); });
  }

  TestDatabase db;
};

std::vector<std::int64_t> idsOf(const std::vector<Item>& items) {
  std::vector<std::int64_t> ids;
  for (const Item& item : items) ids.push_back(item.id.value_or(-1));
  return ids;
}

// ---- Tags of many items ---------------------------------------------------------------------------

TEST_F(TagReads, TagsForItemsListEachTaggedItemOnceInCaseInsensitiveOrder) {
  ReadQueueStatementTrace trace(db);
  EXPECT_EQ(tagsFor({5, 3, 5, 9}), (TagMap{{3, {"x"}}, {5, {"alpha", "Beta", "gamma"}}}));
  EXPECT_EQ(trace.parameterCounts("JOIN tags t ON t.id = it.tag_id WHERE it.item_id IN ("),
            (std::vector<int>{3}));
}

TEST_F(TagReads, TagsForNoItemsRunNoStatement) {
  ReadQueueStatementTrace trace(db);
  EXPECT_EQ(tagsFor({}), TagMap{});
  EXPECT_EQ(tagsFor({9, 404}), TagMap{});
  EXPECT_EQ(trace.parameterCounts("FROM item_tags"), (std::vector<int>{2}));
}

// The whole list bound into one statement on a connection of its own, as a single read would answer.
TagMap oneStatementAnswer(const std::filesystem::path& file, const std::vector<std::int64_t>& ids) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const std::string sql =
      "SELECT it.item_id, t.name FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE it.item_id IN (" +
      detail::placeholders(ids.size()) + ") ORDER BY it.item_id ASC, t.name COLLATE NOCASE ASC";
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  for (std::size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(statement, static_cast<int>(i + 1), ids[i]);
  TagMap answer;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    answer[sqlite3_column_int64(statement, 0)].emplace_back(
        reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return answer;
}

TEST(TagReadsOverManyIds, TagsForItemsReadNineHundredDistinctIdsAStatement) {
  TestDatabase db;
  // 1,801 items, each with three tags written out of name order; one tag is shared by all.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace) VALUES (1, 'folder', 'a');"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1801) "
        "INSERT INTO items(id, source_id, item_id, display_name) SELECT x, 1, 'i' || x, 'name' FROM n;"
        "INSERT INTO tags(name) VALUES ('c');"
        "INSERT INTO tags(name) SELECT 'b' || id FROM items;"
        "INSERT INTO tags(name) SELECT 'A' || id FROM items;"
        "INSERT INTO item_tags(item_id, tag_id, source) SELECT i.id, t.id, 'llm' FROM items i "
        "JOIN tags t ON t.name IN ('c', 'b' || i.id, 'A' || i.id);",
        "test.setup");
  });
  // 1,801 distinct ids: newest first, then every one again.
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1801; id >= 1; --id) ids.push_back(id);
  for (std::int64_t id = 1; id <= 1801; ++id) ids.push_back(id);

  ReadQueueStatementTrace trace(db);
  const TagMap tags = db.onReadQueue([&] { return db->knowledge().getTagsForItems(ids); });
  EXPECT_EQ(trace.parameterCounts("WHERE it.item_id IN ("), (std::vector<int>{900, 900, 1}));
  ASSERT_EQ(tags.size(), 1801u);
  EXPECT_EQ(tags.at(7), (std::vector<std::string>{"A7", "b7", "c"}));
  EXPECT_EQ(tags.at(901), (std::vector<std::string>{"A901", "b901", "c"}));
  std::vector<std::int64_t> distinct;
  for (std::int64_t id = 1; id <= 1801; ++id) distinct.push_back(id);
  EXPECT_EQ(tags, oneStatementAnswer(db.file(), distinct));
}

// ---- Items carrying a tag --------------------------------------------------------------------------

TEST_F(TagReads, ItemsForTagListOneSourceNewestFirstUpToTheLimit) {
  struct Case {
    const char* name;
    std::string sourceNamespace;
    std::int64_t tagId;
    std::int64_t limit;
    std::vector<std::int64_t> expected;
  };
  // Neither the deletion flag (12) nor the tag source (12 explicit, 13 without) restricts the list.
  const std::vector<Case> cases = {
      {"whole source", "a", 10, 10, {12, 13, 11, 15}},
      {"limited", "a", 10, 2, {12, 13}},
      {"other source", "b", 10, 10, {14}},
      {"unknown namespace", "zz", 10, 10, {}},
      {"empty namespace", "", 10, 10, {}},
      {"unknown tag", "a", 404, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idsOf(itemsFor(c.sourceNamespace, c.tagId, c.limit)), c.expected) << c.name;
  }
}

TEST_F(TagReads, ItemsForTagCarryTheirColumnsButNoStarOrDeletionFacts) {
  const std::vector<Item> items = itemsFor("a", 10, 10);
  ASSERT_EQ(items.size(), 4u);

  const Item& deleted = items[0];
  EXPECT_EQ(deleted.id, 12);
  EXPECT_EQ(deleted.sourceId, 1);
  EXPECT_EQ(deleted.itemId, "i12");
  EXPECT_EQ(deleted.displayName, "Twelve");
  EXPECT_EQ(deleted.title, "T12");
  EXPECT_EQ(deleted.content, "C12");
  EXPECT_FALSE(deleted.isDeleted);
  EXPECT_FALSE(deleted.isStarred);
  EXPECT_EQ(deleted.deletedAt, std::nullopt);
  EXPECT_EQ(deleted.starredAt, std::nullopt);

  const Item& blank = items[1];
  EXPECT_EQ(blank.id, 13);
  EXPECT_EQ(blank.title, "");
  EXPECT_EQ(blank.content, "");
  EXPECT_EQ(blank.metadata, std::nullopt);

  const Item& withMetadata = items[3];
  EXPECT_EQ(withMetadata.id, 15);
  EXPECT_EQ(withMetadata.createdAt, dateFromSecondsSince1970(1500));
  EXPECT_EQ(withMetadata.modifiedAt, dateFromSecondsSince1970(50));
  EXPECT_EQ(withMetadata.wordCount, 7);
  EXPECT_EQ(withMetadata.metadata, nlohmann::json({{"k", "v"}}));
}

// ---- Orphan clean-up -------------------------------------------------------------------------------

TEST_F(TagReads, OrphanCleanUpWithoutOrphansRunsNoDelete) {
  exec("DELETE FROM tags WHERE id = 20;");
  WriteStatementTrace trace(db);
  EXPECT_EQ(db.onWriteQueue([&] { return db->knowledge().cleanupOrphanTags(); }), 0);
  EXPECT_EQ(trace.parameterCounts("SELECT COUNT(*) FROM tags"), (std::vector<int>{0}));
  EXPECT_EQ(trace.parameterCounts("DELETE"), std::vector<int>{});
}

TEST_F(TagReads, OrphanCleanUpRemovesUnusedTagsWithTheirSummaries) {
  // Item 16 goes, so tag 11 loses its only assignment; tag 20 never had one.
  exec(
      "DELETE FROM items WHERE id = 16;"
      "INSERT INTO tag_summaries(source_id, tag_id, lang, inputs_hash) VALUES (1, 20, 'en', 'h'), "
      "(1, 10, 'en', 'h');");
  EXPECT_EQ(db.onWriteQueue([&] { return db->knowledge().cleanupOrphanTags(); }), 2);
  EXPECT_EQ(testing_support::queryText(db.file(),
                                       "SELECT group_concat(id, ',') FROM (SELECT id FROM tags "
                                       "ORDER BY id)"),
            "1,2,3,4,10");
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT group_concat(tag_id) FROM tag_summaries"), "10");
  EXPECT_EQ(db.onWriteQueue([&] { return db->knowledge().cleanupOrphanTags(); }), 0);
}

// ---- Queue checks ------------------------------------------------------------------------------------

TEST(TagReadsDeathTest, EachOperationAssertsItsQueueUnderItsOwnName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::expectGuardDeaths(std::vector<testing_support::GuardCase<KnowledgeStore>>{
      {CallSite::mainThread, [](KnowledgeStore& k) { k.cleanupOrphanTags(); },
       "DB write access on main thread in cleanupOrphanTags()"},
      {CallSite::readQueue, [](KnowledgeStore& k) { k.cleanupOrphanTags(); },
       "DB write off-queue access in cleanupOrphanTags()"},
      // The check comes before the shortcut of an empty list.
      {CallSite::writeQueue, [](KnowledgeStore& k) { k.getTagsForItems({}); },
       "DB read off-queue access in getTagsForItems(itemIds:)"},
      {CallSite::mainThread, [](KnowledgeStore& k) { k.getTagsForItems({1}); },
       "DB read access on main thread in getTagsForItems(itemIds:)"},
      {CallSite::foreignThread, [](KnowledgeStore& k) { k.getItemsForTag("a", 1, 10); },
       "DB read off-queue access in getItemsForTag(sourceNamespace:tagId:limit:)"},
      {CallSite::mainThread, [](KnowledgeStore& k) { k.getItemsForTag("a", 1, 10); },
       "DB read access on main thread in getItemsForTag(sourceNamespace:tagId:limit:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
