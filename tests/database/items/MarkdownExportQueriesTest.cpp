// The Markdown export's reads: counts, ids newest first, and rows with UUID and source address.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/items/ItemReadTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ItemReadTest;

// Checks the reads behind a Markdown export against four seeded items: how many there are, which
// ids in which order, and the full rows. Rows get their UUID from the stored one or derive it from
// stable id and namespace, and this constant is the derived value for "abc" in "n". Source
// addresses come from the item's metadata or from the adapter registered for the source type,
// which here records each item it is asked about.
constexpr const char* kAbcInN = "4386fcb0-cc0b-597b-900f-dadc5b05e487";

// Answers an address made of the item's path (or display name) and row id, and keeps the item it
// was asked about.
class RecordingAdapter final : public SourceAdapter {
 public:
  // The list belongs to the fixture, because the adapter itself is moved into the source store. It
  // must outlive each call to openURL.
  explicit RecordingAdapter(std::vector<Item>& asked) : asked_(asked) {}
  std::string_view sourceType() const override { return "folder"; }
  bool requiresReconciliation() const override { return false; }
  std::optional<std::string> openURL(const Item& item) const override {
    asked_.push_back(item);
    const auto path = item.metadataString("filepath");
    return "file://" + path.value_or(item.displayName) + "#" + std::to_string(item.id.value_or(-1));
  }

 private:
  std::vector<Item>& asked_;
};

// Looks a row up by id, so the tests do not depend on the order of the rows. The pointer leads
// into the given vector and is null if the id is missing.
const MarkdownExportRow* find(const std::vector<MarkdownExportRow>& rows, std::int64_t itemId) {
  for (const MarkdownExportRow& row : rows) {
    if (row.itemId == itemId) return &row;
  }
  return nullptr;
}

class MarkdownExportQueries : public ItemReadTest {
 protected:
  void SetUp() override {
    // Only "folder" gets an adapter; the other three source types are seeded without one.
    db->sources().registerSourceAdapter("folder", std::make_unique<RecordingAdapter>(asked));
    // Item 1 holds blanks where content, UUID and hash belong. Item 2 has NULL texts, an
    // upper-case UUID and a padded hash. Item 3 has neither a UUID nor a usable stable id. Item 4
    // is deleted but has the newest date, so it would come first if it leaked into a result.
    exec(
        "INSERT INTO sources(id, type, namespace) VALUES (1, 'folder', 'n'), (2, 'chrome', 'c'),"
        "  (3, 'unadapted', 'u'), (4, '', 'blank-type');"
        "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, title, title_model, content,"
        "  metadata_json, content_hash, modified_at, word_count, is_starred, deleted) VALUES"
        "  (1, 1, 'abc', '  ', 'a.md', 'A', 'AI A', '   ', '{\"filepath\":\"/x/a.md\"}', '  ', 100, 9, 1, 0),"
        "  (2, 1, 'def', 'AAAAAAAA-0000-5000-8000-000000000001', 'b.md', NULL, NULL, NULL, NULL, ' h2 ',"
        "   300, 1, 0, 0),"
        "  (3, 2, '  ', NULL, 'https://c.example/', 'C', 'AI C', 'text', '{\"url\":\"https://c.example/\"}', "
        "NULL,"
        "   200, 1, 0, 0),"
        "  (4, 1, 'gone', NULL, 'gone.md', 'G', NULL, 'x', NULL, NULL, 400, 1, 0, 1);");
  }

  // Runs the load inside read(), since the store stops the program when it is called off the read
  // queues.
  std::vector<MarkdownExportRow> rows(const std::vector<std::int64_t>& ids) {
    return read([&] { return db->items().loadMarkdownExportRows(ids); });
  }

  std::vector<Item> asked;
};

TEST_F(MarkdownExportQueries, CountsSkipDeletedItemsAndCountBlankContentAsEmpty) {
  // Three items are visible. Item 3 has content; item 1 (three blanks) and item 2 (NULL) count as
  // empty.
  EXPECT_EQ(read([&] { return db->items().getMarkdownExportCounts(); }), (MarkdownExportCounts{3, 1, 2}));
}

TEST_F(MarkdownExportQueries, ContentOfLineBreaksAloneIsExportable) {
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, content) VALUES (5, 1, 'lines', 'l', char(10, "
      "10))");
  // Two line feeds count as content, unlike the three blanks of item 1, so the new item raises the
  // total and the exportable count and leaves the empty count at 2.
  EXPECT_EQ(read([&] { return db->items().getMarkdownExportCounts(); }), (MarkdownExportCounts{4, 2, 2}));
}

TEST_F(MarkdownExportQueries, IdsAreVisibleNewestFirst) {
  // The dates are 300, 200 and 100 for items 2, 3 and 1.
  EXPECT_EQ(read([&] { return db->items().listAllItemIdsForMarkdownExport(); }),
            (std::vector<std::int64_t>{2, 3, 1}));
}

TEST_F(MarkdownExportQueries, AnEmptyListLoadsNothingWithoutAStatement) {
  std::vector<MarkdownExportRow> loaded;
  const auto trace = tracedRead([&] { loaded = db->items().loadMarkdownExportRows({}); });
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(trace.statements().empty());
}

TEST_F(MarkdownExportQueries, RowsOfVisibleItemsOnceEach) {
  // Item 4 is deleted, 99 has no row, and the second 1 must not give a second row, which leaves
  // three.
  const auto loaded = rows({1, 2, 3, 4, 99, 1});
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_NE(find(loaded, 1), nullptr);
  EXPECT_NE(find(loaded, 2), nullptr);
  EXPECT_NE(find(loaded, 3), nullptr);
}

TEST_F(MarkdownExportQueries, RowFieldsAndUUIDs) {
  const auto loaded = rows({1, 2, 3});
  const MarkdownExportRow* one = find(loaded, 1);
  // ASSERT leaves the test here, so the lines below do not follow a null pointer.
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->stableId, "abc");
  EXPECT_EQ(one->stableUUID, kAbcInN);  // blank stored UUID: derived from abc in n
  EXPECT_EQ(one->sourceNamespace, "n");
  EXPECT_EQ(one->sourceType, "folder");
  EXPECT_EQ(one->displayName, "a.md");
  EXPECT_EQ(one->title, "A");
  EXPECT_EQ(one->aiTitle, "AI A");
  // The content is handed out as stored, although the counts treat it as empty.
  EXPECT_EQ(one->content, "   ");
  EXPECT_EQ(one->metadataJSON, "{\"filepath\":\"/x/a.md\"}");
  EXPECT_EQ(one->contentHash, std::nullopt);  // blank
  EXPECT_EQ(one->modifiedAt, dateFromSecondsSince1970(100));

  const MarkdownExportRow* two = find(loaded, 2);
  ASSERT_NE(two, nullptr);
  // The stored UUID comes back in lower case.
  EXPECT_EQ(two->stableUUID, "aaaaaaaa-0000-5000-8000-000000000001");
  // A NULL text column reads as an empty string, whereas a missing hash or UUID stays nullopt.
  EXPECT_EQ(two->title, "");
  EXPECT_EQ(two->aiTitle, "");
  EXPECT_EQ(two->content, "");
  EXPECT_EQ(two->metadataJSON, "");
  // Stored as ' h2 ' and trimmed.
  EXPECT_EQ(two->contentHash, "h2");

  const MarkdownExportRow* three = find(loaded, 3);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->stableUUID, std::nullopt);  // neither UUID nor stable id
  EXPECT_EQ(three->sourceType, "chrome");
}

TEST_F(MarkdownExportQueries, OriginalURLComesFromTheAdapterOfTheRowsType) {
  // Item 6 belongs to the type without an adapter, item 7 to the source whose type is empty.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, content, modified_at) VALUES"
      "  (6, 3, 'u1', 'u.md', 'x', 1), (7, 4, 'b1', 'b.md', 'x', 1);");
  const auto loaded = rows({1, 2, 3, 6, 7});
  EXPECT_EQ(find(loaded, 1)->originalURL, "file:///x/a.md#1");
  EXPECT_EQ(find(loaded, 2)->originalURL, "file://b.md#2");
  EXPECT_EQ(find(loaded, 3)->originalURL, "https://c.example/");  // the clip's own "url"
  EXPECT_EQ(find(loaded, 6)->originalURL, std::nullopt);  // no adapter for the type
  EXPECT_EQ(find(loaded, 7)->originalURL, std::nullopt);  // empty type
  // Items 1 and 2 are the ones asked about. Item 3 takes the address from its metadata, and 6 and
  // 7 have no adapter to ask.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(MarkdownExportQueries, TheAdapterIsAskedAboutTheItemAsTheStoreHandsItOut) {
  // The rows are dropped; what matters is the item the adapter recorded.
  rows({1});
  ASSERT_EQ(asked.size(), 1u);
  const Item& item = asked[0];
  EXPECT_EQ(item.id, 1);
  EXPECT_EQ(item.sourceId, 1);
  EXPECT_EQ(item.itemId, "abc");
  EXPECT_EQ(item.displayName, "a.md");
  EXPECT_EQ(item.title, "A");
  EXPECT_EQ(item.content, "   ");
  // The seed gives no creation time, and the item then carries the present time of the test clock.
  EXPECT_EQ(item.createdAt, world.clock.wallNow());
  EXPECT_EQ(item.modifiedAt, dateFromSecondsSince1970(100));
  // The row stores a word count of 9 and a star, but the item handed to the adapter carries
  // neither, so an adapter cannot rely on them during an export.
  EXPECT_EQ(item.wordCount, 0);
  EXPECT_EQ(item.metadata, nlohmann::json({{"filepath", "/x/a.md"}}));
  EXPECT_FALSE(item.isStarred);
  EXPECT_FALSE(item.isDeleted);
}

TEST_F(MarkdownExportQueries, ALongIdListIsLoadedInSlicesOf900) {
  // Both ends are included, so this adds 1801 rows: two full slices and one id left over.
  exec(
      "WITH RECURSIVE c(x) AS (SELECT 10000 UNION ALL SELECT x + 1 FROM c WHERE x < 11800) "
      "INSERT INTO items(id, source_id, item_id, display_name, content, modified_at) "
      "SELECT x, 2, 'k' || x, 'd', 'body', x FROM c;");
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 10000; id <= 11800; ++id) ids.push_back(id);
  std::vector<MarkdownExportRow> loaded;
  const auto trace = tracedRead([&] { loaded = db->items().loadMarkdownExportRows(ids); });
  EXPECT_EQ(loaded.size(), 1801u);
  EXPECT_EQ(trace.placeholderCounts(), (std::vector<std::size_t>{900, 900, 1}));
}

TEST_F(MarkdownExportQueries, OffTheReadQueuesStopsTheProgram) {
  // This style runs the death test in a freshly started process, which matters because the
  // database has threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called straight from the test thread, without read(). The pattern is a regular expression, so
  // the parentheses are escaped.
  EXPECT_DEATH(db->items().getMarkdownExportCounts(),
               "DB read off-queue access in getMarkdownExportCounts\\(\\)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
