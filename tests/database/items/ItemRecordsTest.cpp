// Item records and the reads of one visible item by row id: the metadata JSON round trip, the row
// decoders, the queue each read runs on, and the equality of timeline rows.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/items/ItemStore.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using platform::MainQueue;
using platform::ManualExecutor;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

// ---- Metadata JSON ---------------------------------------------------------------------------------

TEST(ItemMetadata, DecodesOnlyObjects) {
  // An empty object is still metadata and is kept apart from nullopt, which stands for no usable
  // metadata.
  EXPECT_EQ(Item::decodeMetadata(std::string("{}")), json::object());
  EXPECT_EQ(Item::decodeMetadata(std::string(R"({"a":[1,"x"]})")), json::parse(R"({"a":[1,"x"]})"));
  // Arrays and numbers are valid JSON but not objects, so they decode to nothing. Broken JSON,
  // empty text and a missing value end the same way, without an exception, so a caller cannot tell
  // the cases apart.
  EXPECT_EQ(Item::decodeMetadata(std::string("[1,2]")), std::nullopt);
  EXPECT_EQ(Item::decodeMetadata(std::string("5")), std::nullopt);
  EXPECT_EQ(Item::decodeMetadata(std::string("{\"a\":")), std::nullopt);
  EXPECT_EQ(Item::decodeMetadata(std::string("")), std::nullopt);
  EXPECT_EQ(Item::decodeMetadata(std::nullopt), std::nullopt);
}

TEST(ItemMetadata, SerialisesCompactlyWithEscapedSlashes) {
  Item item;
  // No metadata serialises to nothing, while an empty object, further down, serialises to "{}".
  // The two must stay distinct.
  EXPECT_EQ(item.metadataJSON(), std::nullopt);
  item.metadata = json{{"url", "https://a.example/x"}};
  // Each slash is written as \/, which JSON reads back as a plain slash. Code that compares the
  // stored text, and not the decoded value, has to expect the escaped form.
  EXPECT_EQ(item.metadataJSON(), R"({"url":"https:\/\/a.example\/x"})");
  item.metadata = json::object();
  EXPECT_EQ(item.metadataJSON(), "{}");
  // Text that is not UTF-8 cannot be written as JSON.
  item.metadata = json{{"bad", std::string("\xff")}};
  // The byte 0xff cannot occur in UTF-8, and nlohmann::json throws by default when asked to write
  // such a string. The result here is nullopt, so no exception reaches the caller.
  EXPECT_EQ(item.metadataJSON(), std::nullopt);
}

// ---- Reads of one item -------------------------------------------------------------------------------

class ItemRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // Row 1 has every value filled in. Its filepath is stored as \/p\/a.md, since the doubled
    // backslash is C++ escaping, and decodes to /p/a.md. Rows 2 and 3 hold the odd values:
    // metadata that is an array or a string, NULL texts and counts, a star without a date and a
    // star flag of 2. Row 4 is soft-deleted.
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES(1, 'folder', 'ns', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, created_at, modified_at,"
        "  word_count, metadata_json, is_starred, starred_at, deleted, deleted_at) VALUES"
        "  (1, 1, 'a', 'A.md', 'Title A', 'Body A', 100.5, 200.25, 42, '{\"filepath\":\"\\/p\\/a.md\"}', 1,"
        "   300, 0, NULL),"
        "  (2, 1, 'b', 'B.md', 'Title B', 'Body B', 1, 2, NULL, '[1,2]', 1, NULL, 0, NULL),"
        "  (3, 1, 'c', 'C.md', NULL, NULL, 1, 2, 3, '\"just text\"', 2, NULL, 0, NULL),"
        "  (4, 1, 'd', 'D.md', 'Gone', 'x', 1, 2, 3, '{}', 0, NULL, 1, 500);");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "records.test"); });
  }

  TestDatabase db;
};

TEST_F(ItemRecords, ReadsAllFourteenColumnsOfAVisibleRow) {
  const auto item = db.onReadQueue([&] { return db->items().getItemById(1); });
  // Stops the test when the row was not found, as all the lines below dereference the optional.
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, 1);
  EXPECT_EQ(item->sourceId, 1);
  EXPECT_EQ(item->itemId, "a");
  EXPECT_EQ(item->displayName, "A.md");
  EXPECT_EQ(item->title, "Title A");
  EXPECT_EQ(item->content, "Body A");
  // The fractions .5 and .25 show that times keep parts of a second in both columns.
  EXPECT_DOUBLE_EQ(secondsSince1970(item->createdAt), 100.5);
  EXPECT_DOUBLE_EQ(secondsSince1970(item->modifiedAt), 200.25);
  EXPECT_EQ(item->wordCount, 42);
  EXPECT_EQ(item->metadata, json({{"filepath", "/p/a.md"}}));
  EXPECT_TRUE(item->isStarred);
  ASSERT_TRUE(item->starredAt);
  EXPECT_DOUBLE_EQ(secondsSince1970(*item->starredAt), 300);
  // Row 4 shows that a soft-deleted row is not returned at all, so an item that is returned here
  // has no deletion date.
  EXPECT_FALSE(item->isDeleted);
  EXPECT_EQ(item->deletedAt, std::nullopt);
}

TEST_F(ItemRecords, StarFlagIsTrueOnlyForOneAndOddColumnsDecodeLeniently) {
  const auto starredWithoutDate = db.onReadQueue([&] { return db->items().getItemById(2); });
  ASSERT_TRUE(starredWithoutDate);
  // The flag and the date are read independently: row 2 is starred although its starred_at is
  // NULL. Code that uses starredAt must check it even when isStarred is true.
  EXPECT_TRUE(starredWithoutDate->isStarred);
  EXPECT_EQ(starredWithoutDate->starredAt, std::nullopt);
  EXPECT_EQ(starredWithoutDate->wordCount, 0);            // NULL
  EXPECT_EQ(starredWithoutDate->metadata, std::nullopt);  // an array is not metadata

  const auto oddRow = db.onReadQueue([&] { return db->items().getItemById(3); });
  ASSERT_TRUE(oddRow);
  EXPECT_FALSE(oddRow->isStarred);            // 2 is not 1
  EXPECT_EQ(oddRow->metadata, std::nullopt);  // a JSON string is not metadata
  EXPECT_EQ(oddRow->title, "");               // NULL reads as empty text
  EXPECT_EQ(oddRow->content, "");
}

TEST_F(ItemRecords, SoftDeletedAndMissingRowsReadAsNothing) {
  // A soft-deleted row and a missing one give the same empty answer, in the read for display as
  // well as in the one for mutation.
  EXPECT_EQ(db.onReadQueue([&] { return db->items().getItemById(4); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return db->items().getItemById(99); }), std::nullopt);
  EXPECT_EQ(db.onWriteQueue([&] { return db->items().getItemByIdForMutation(4); }), std::nullopt);
  EXPECT_EQ(db.onWriteQueue([&] { return db->items().getItemByIdForMutation(99); }), std::nullopt);
}

TEST_F(ItemRecords, MutationReadSeesTheWriteConnectionsUncommittedChanges) {
  const auto titles = db.onWriteQueue([&] {
    std::pair<std::string, std::string> seen;
    // The transaction stays open while both titles are read, so the change is visible to the write
    // connection and not yet committed.
    db->withTransaction(TransactionMode::immediate, "records.test.tx", [&] {
      db->executeSQLThrowing("UPDATE items SET title = 'Changed' WHERE id = 1", "records.test.update");
      seen.first = db->items().getItemByIdForMutation(1)->title;
      // The read connection keeps the committed snapshot until the write commits.
      seen.second = db->dbReadQueue().sync([&] { return db->items().getItemById(1)->title; });
    });
    return seen;
  });
  EXPECT_EQ(titles.first, "Changed");
  EXPECT_EQ(titles.second, "Title A");
}

TEST_F(ItemRecords, PipelineQueueReadsAndFallsBackWhenItsConnectionIsClosed) {
  EXPECT_EQ(db.onPipelineQueue([&] { return db->items().getItemById(1); })->title, "Title A");
  // With the pipeline queue's own connection closed, the same read on the same queue must still
  // find the row, so it has to be served by another connection.
  db->closePipelineReadHandleForTesting();
  EXPECT_EQ(db.onPipelineQueue([&] { return db->items().getItemById(1); })->title, "Title A");
}

TEST_F(ItemRecords, DecodeItemReadsTenColumnsAndIgnoresTheRest) {
  const auto item = db.onWriteQueue([&] {
    // The first ten columns are in the order decodeItem expects, as it reads them by position. The
    // three after them are extra and must leave the item untouched.
    Statement statement(
        db->internals().writeConnection("test"),
        "SELECT id, source_id, item_id, display_name, title, content, created_at, modified_at, "
        "word_count, metadata_json, is_starred, starred_at, processing_state FROM items WHERE id = 1");
    // The statement has to stand on a row before it is decoded, and the decoding happens while the
    // statement is still in scope.
    EXPECT_EQ(statement.step(), SQLITE_ROW);
    return ItemStore::decodeItem(statement);
  });
  EXPECT_EQ(item.id, 1);
  EXPECT_EQ(item.itemId, "a");
  EXPECT_EQ(item.wordCount, 42);
  EXPECT_EQ(item.metadata, json({{"filepath", "/p/a.md"}}));
  // The row is starred, but the ten columns carry no star.
  EXPECT_FALSE(item.isStarred);
  // An item from decodeItem reports no star even when its row has one. Take the star from a read
  // such as getItemById.
  EXPECT_EQ(item.starredAt, std::nullopt);
  EXPECT_FALSE(item.isDeleted);
  EXPECT_EQ(item.deletedAt, std::nullopt);
}

TEST_F(ItemRecords, StoredMetadataKeepsEscapedSlashesAndJsonExtractReadsThemPlain) {
  Item item;
  item.metadata = json{{"url", "https://a.example/x"}};
  const std::string text = *item.metadataJSON();
  db.onWriteQueue([&] {
    Statement statement(db->internals().writeConnection("test"),
                        "UPDATE items SET metadata_json = ? WHERE id = 1");
    // Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite take its own copy of the text
    // during the call.
    sqlite3_bind_text(statement, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(statement.step(), SQLITE_DONE);
  });
  // The column keeps the escaped slashes as written, while json_extract and metadataString both
  // return the plain URL. A lookup through json_extract can therefore be given unescaped text.
  EXPECT_EQ(queryText(db.file(), "SELECT metadata_json FROM items WHERE id = 1"),
            R"({"url":"https:\/\/a.example\/x"})");
  EXPECT_EQ(queryText(db.file(), "SELECT json_extract(metadata_json, '$.url') FROM items WHERE id = 1"),
            "https://a.example/x");
  EXPECT_EQ(db.onReadQueue([&] { return db->items().getItemById(1); })->metadataString("url"),
            "https://a.example/x");
}

// ---- Queue checks ------------------------------------------------------------------------------------

TEST(ItemRecordsDeathTest, GetItemByIdOnTheMainThreadStops) {
  // The child process is started afresh and not just forked, so it does not depend on threads that
  // a fork would leave behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The read is posted to the main queue and runs inside runUntilIdle. The message must carry the
  // method's own name, so renaming the method changes the expected text.
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        MainQueue main(manual);
        SourcesDatabase::Options options;
        options.mainQueue = &main;
        TestDatabase db(std::move(options));
        main.post([&] { db->items().getItemById(1); });
        manual.runUntilIdle();
      },
      fatalMessage("DB read access on main thread in getItemById(itemId:)"));
}

TEST(ItemRecordsDeathTest, GetItemByIdOnTheWriteQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // getItemById is refused on the write queue, where getItemByIdForMutation takes its place; the
  // next test checks the opposite mix-up.
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onWriteQueue([&] { db->items().getItemById(1); });
      },
      fatalMessage("DB read off-queue access in getItemById(itemId:)"));
}

TEST(ItemRecordsDeathTest, MutationReadOnAReadQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onReadQueue([&] { db->items().getItemByIdForMutation(1); });
      },
      fatalMessage("DB write off-queue access in getItemByIdForMutation(itemId:)"));
}

// ---- Timeline rows -----------------------------------------------------------------------------------

TimelineItem sampleRow() {
  // Returns a new row on every call, so a test can change one copy and compare it with an
  // untouched one. The second tag leaves both optional fields empty, which brings absent values
  // into the comparison as well.
  TimelineItem row;
  row.id = "note:7";
  row.itemId = 7;
  row.title = "Seven";
  row.tags = {{"alpha", "llm", 0.8}, {"beta", std::nullopt, std::nullopt}};
  row.icon = "doc.text";
  row.color = TimelineColor{0.5, 0.5, 0.5, 1};
  row.hasLLMTags = true;
  row.processingState = 8;
  return row;
}

TEST(TimelineItemEquality, ComparesEveryFieldIncludingTagsAndColour) {
  EXPECT_EQ(sampleRow(), sampleRow());

  // From here one field at a time is changed, at different depths: a value inside a tag, one
  // channel of the colour and a plain number. A comparison that skipped one of them would call the
  // rows equal.
  TimelineItem otherConfidence = sampleRow();
  otherConfidence.tags[0].confidence = 0.7;
  EXPECT_NE(otherConfidence, sampleRow());

  TimelineItem otherColour = sampleRow();
  otherColour.color.blue = 0.6;
  EXPECT_NE(otherColour, sampleRow());

  TimelineItem otherState = sampleRow();
  otherState.processingState = 7;
  EXPECT_NE(otherState, sampleRow());
}

TEST(TimelineItemEquality, TagChipsHashByAllThreeFields) {
  const TimelineItem::TagChip chip{"alpha", "llm", 0.8};
  EXPECT_EQ(std::hash<TimelineItem::TagChip>{}(chip), std::hash<TimelineItem::TagChip>{}(chip));
  // Of the four chips, two are identical, one differs in the confidence and one in the missing
  // second field, which leaves three in the set.
  std::unordered_set<TimelineItem::TagChip> chips{
      chip, chip, {"alpha", "llm", 0.9}, {"alpha", std::nullopt, 0.8}};
  EXPECT_EQ(chips.size(), 3u);
  EXPECT_TRUE(chips.contains(TimelineItem::TagChip{"alpha", "llm", 0.8}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
