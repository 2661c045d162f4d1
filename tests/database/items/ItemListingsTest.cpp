// The items of one source by calendar day and hour, in full, as row ids, stable ids and note
// headers, and the stable ids of legacy-truncated content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/DBWriteError.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemReadTestSupport.h"
#include "database/items/ItemStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ItemReadTest;

// Uses the unit stored in modified_at, so the boundary seconds in the tests can be compared
// directly with the rows.
DbDate at(double seconds) { return dateFromSecondsSince1970(seconds); }

// 2024-03-31 in Berlin: clocks jump from 02:00 to 03:00, so the day runs from 00:00 CET
// (1711839600) to 00:00 CEST (1711922400), 23 hours.
constexpr double kBerlinSpringStart = 1711839600;
constexpr double kBerlinSpringEnd = 1711922400;
constexpr const char* kBerlin = "Europe/Berlin";

// Keeps the order of the items, so the comparisons also check sorting.
std::vector<std::string> stableIdsOf(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const Item& item : items) ids.push_back(item.itemId);
  return ids;
}

std::vector<std::int64_t> idsOf(const std::vector<NoteHeader>& headers) {
  std::vector<std::int64_t> ids;
  for (const NoteHeader& header : headers) ids.push_back(header.id);
  return ids;
}

class ItemListings : public ItemReadTest {
 protected:
  // The items of source 1 sit on the borders: 'before' half a second ahead of the day, 'start' on
  // its first second, 'last' one second before its end and 'nextday' on the end itself. 1711850400
  // is 10800 seconds, three hours, after the start, and 'hour4' follows 'hour3end' by one second.
  // Items 9 and 10 fall in the same day but belong to other sources.
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace) VALUES (1, 'folder', 'n'), (2, 'folder', 'm'), (-3, "
        "'folder', "
        "'neg');"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, created_at, modified_at,"
        "  word_count, metadata_json, is_starred, starred_at, deleted, deleted_at) VALUES"
        "  (1, 1, 'before', 'a.md', 'A', 'x', 1, 1711839599.5, 1, NULL, 0, NULL, 0, NULL),"
        "  (2, 1, 'start', 'b.md', 'B', 'body', 5, 1711839600, 3, '{\"k\":\"v\"}', 1, 77, 0, NULL),"
        "  (3, 1, 'hour3', 'c.md', 'C', 'x', 1, 1711850400, NULL, '[1]', 2, NULL, 0, NULL),"
        "  (4, 1, 'hour3end', 'd.md', 'D', 'x', 1, 1711853999, 1, NULL, 0, NULL, 0, NULL),"
        "  (5, 1, 'hour4', 'e.md', 'E', 'x', 1, 1711854000, 1, NULL, 0, NULL, 0, NULL),"
        "  (6, 1, 'deleted', 'h.md', 'H', 'x', 1, 1711860000, 1, NULL, 1, 9, 1, 1711870000),"
        "  (7, 1, 'last', 'f.md', 'F', 'x', 1, 1711922399, 1, NULL, 0, NULL, 0, NULL),"
        "  (8, 1, 'nextday', 'g.md', 'G', 'x', 1, 1711922400, 1, NULL, 0, NULL, 0, NULL),"
        "  (9, 2, 'other', 'o.md', 'O', 'x', 1, 1711850500, 1, NULL, 0, NULL, 0, NULL),"
        "  (10, -3, 'negative', 'n.md', 'N', 'x', 1, 1711850500, 1, NULL, 0, NULL, 0, NULL);");
  }
};

// ---- Day and hour windows -------------------------------------------------------------------------

TEST_F(ItemListings, DayOfAClocksForwardChangeCovers23Hours) {
  // Any moment within the day selects it; this one is 13 hours after its start. The result is
  // oldest first and includes the soft-deleted item, unlike getAllItems, which lists newest first
  // and leaves it out.
  const auto items = read([&] { return db->items().getItemsForDay("n", at(1711886400), kBerlin); });
  EXPECT_EQ(stableIdsOf(items),
            (std::vector<std::string>{"start", "hour3", "hour3end", "hour4", "deleted", "last"}));
  EXPECT_DOUBLE_EQ(kBerlinSpringEnd - kBerlinSpringStart, 23 * 3600);
}

TEST_F(ItemListings, AnItemAtMidnightBelongsToTheDayThatStartsThere) {
  // The end of one day is the start of the next, so the boundary second counts for the later day
  // only.
  EXPECT_EQ(stableIdsOf(read([&] { return db->items().getItemsForDay("n", at(kBerlinSpringEnd), kBerlin); })),
            (std::vector<std::string>{"nextday"}));
  // The moment given only picks the day. One second before midnight picks the 30th, and 'before',
  // half a second later than that moment, is in it.
  EXPECT_EQ(
      stableIdsOf(read([&] { return db->items().getItemsForDay("n", at(kBerlinSpringStart - 1), kBerlin); })),
      (std::vector<std::string>{"before"}));
}

TEST_F(ItemListings, HoursAreElapsedHoursFromTheStartOfTheDay) {
  // Three elapsed hours after midnight is 04:00 on the wall clock that day.
  EXPECT_EQ(stableIdsOf(read([&] { return db->items().getItemsForHour("n", at(1711886400), 3, kBerlin); })),
            (std::vector<std::string>{"hour3", "hour3end"}));
  // Hour h covers h * 3600 to (h + 1) * 3600 seconds after the start of the day, end excluded.
  // 'hour4' lies exactly 14400 seconds in, so it belongs here and not to hour 3.
  EXPECT_EQ(stableIdsOf(read([&] { return db->items().getItemsForHour("n", at(1711886400), 4, kBerlin); })),
            (std::vector<std::string>{"hour4"}));
  // The day has 23 hours, so elapsed hour 23 is already the next day's first hour.
  EXPECT_EQ(stableIdsOf(read([&] { return db->items().getItemsForHour("n", at(1711886400), 23, kBerlin); })),
            (std::vector<std::string>{"nextday"}));
  // Hour 24 starts at 1711926000, after the last item. The number isn't confined to the day: -1
  // below reaches back to the hour before midnight and finds 'before'.
  EXPECT_TRUE(read([&] { return db->items().getItemsForHour("n", at(1711886400), 24, kBerlin); }).empty());
  EXPECT_EQ(stableIdsOf(read([&] { return db->items().getItemsForHour("n", at(1711886400), -1, kBerlin); })),
            (std::vector<std::string>{"before"}));
}

TEST_F(ItemListings, DayOfAClocksBackChangeCovers25Hours) {
  // 2024-10-27 in Berlin: from 00:00 CEST (1729980000) to 00:00 CET (1730070000).
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, modified_at) VALUES"
      "  (20, 2, 'autumnStart', 'x', 1729980000), (21, 2, 'autumnLast', 'x', 1730069999),"
      "  (22, 2, 'autumnNext', 'x', 1730070000), (23, 2, 'autumnBefore', 'x', 1729979999);");
  // 1730070000 - 1729980000 is 90000 seconds, 25 hours. A fixed day of 86400 seconds would end at
  // 1730066400 and lose 'autumnLast'.
  EXPECT_EQ(stableIdsOf(read([&] { return db->items().getItemsForDay("m", at(1730030000), kBerlin); })),
            (std::vector<std::string>{"autumnStart", "autumnLast"}));
}

// The same instant gives another set of items than in Berlin. 'start' lies an hour before the UTC
// day begins and drops out, while 'nextday' still falls before its end at 1711929600.
TEST_F(ItemListings, TheTimeZoneDecidesTheDay) {
  // 1711850500 is 2024-03-31 02:01 UTC: the UTC day runs from 1711843200.
  EXPECT_EQ(stableIdsOf(read([&] { return db->items().getItemsForDay("n", at(1711850500), "UTC"); })),
            (std::vector<std::string>{"hour3", "hour3end", "hour4", "deleted", "last", "nextday"}));
}

TEST_F(ItemListings, DayItemsCarryTheirStarAndAreNeverReportedDeleted) {
  const auto items = read([&] { return db->items().getItemsForDay("n", at(1711886400), kBerlin); });
  // The items are read by position below, so the test must stop if any is missing.
  ASSERT_EQ(items.size(), 6u);
  const Item& start = items[0];
  EXPECT_EQ(start.id, 2);
  EXPECT_EQ(start.sourceId, 1);
  EXPECT_EQ(start.displayName, "b.md");
  EXPECT_EQ(start.title, "B");
  EXPECT_EQ(start.content, "body");
  EXPECT_EQ(start.createdAt, at(5));
  EXPECT_EQ(start.modifiedAt, at(kBerlinSpringStart));
  EXPECT_EQ(start.wordCount, 3);
  EXPECT_EQ(start.metadata, nlohmann::json({{"k", "v"}}));
  EXPECT_TRUE(start.isStarred);
  EXPECT_EQ(start.starredAt, at(77));

  const Item& hour3 = items[1];
  // Only the value 1 counts as a star; 2 does not.
  EXPECT_FALSE(hour3.isStarred);  // is_starred 2
  EXPECT_EQ(hour3.starredAt, std::nullopt);
  EXPECT_EQ(hour3.metadata, std::nullopt);  // an array is not an object
  // A NULL word count is read as 0.
  EXPECT_EQ(hour3.wordCount, 0);

  const Item& deleted = items[4];
  EXPECT_EQ(deleted.itemId, "deleted");
  // The row has its deleted flag and deletion time set, but the day listing reports neither. A
  // caller can't tell from the item that it is deleted.
  EXPECT_FALSE(deleted.isDeleted);
  EXPECT_EQ(deleted.deletedAt, std::nullopt);
}

TEST_F(ItemListings, UnknownEmptyAndNegativeSourcesListNothing) {
  EXPECT_TRUE(read([&] { return db->items().getItemsForDay("nope", at(1711886400), kBerlin); }).empty());
  EXPECT_TRUE(read([&] { return db->items().getItemsForDay("", at(1711886400), kBerlin); }).empty());
  // Item 10 belongs to "neg" and lies within this day, so the empty answer comes from the source's
  // negative id and not from a lack of items.
  EXPECT_TRUE(read([&] { return db->items().getItemsForDay("neg", at(1711886400), kBerlin); }).empty());
  EXPECT_TRUE(read([&] { return db->items().getAllItems("neg"); }).empty());
  EXPECT_TRUE(read([&] { return db->items().getAllItems("nope"); }).empty());
}

// ---- All items and ids ----------------------------------------------------------------------------------

TEST_F(ItemListings, AllItemsAreVisibleNewestFirstAndUnstarred) {
  const auto items = read([&] { return db->items().getAllItems("n"); });
  EXPECT_EQ(stableIdsOf(items),
            (std::vector<std::string>{"nextday", "last", "hour4", "hour3end", "hour3", "start", "before"}));
  for (const Item& item : items) {
    // Item 2 is starred in the table, yet this listing shows no star. Code that needs the star
    // can't rely on getAllItems.
    EXPECT_FALSE(item.isStarred);
    EXPECT_EQ(item.starredAt, std::nullopt);
    EXPECT_EQ(item.sourceId, 1);
  }
}

TEST_F(ItemListings, TheThrowingFullListThrowsWhereTheLenientOneListsNothing) {
  // As long as nothing fails, both variants give the same items in the same order.
  EXPECT_EQ(stableIdsOf(read([&] { return db->items().getAllItemsThrowing("n"); })),
            stableIdsOf(read([&] { return db->items().getAllItems("n"); })));
  // A source that is not there, or a negative one, is no failure.
  EXPECT_TRUE(read([&] { return db->items().getAllItemsThrowing("nope"); }).empty());
  EXPECT_TRUE(read([&] { return db->items().getAllItemsThrowing("neg"); }).empty());

  // The operation names the step that failed. With sources damaged the listing is never reached,
  // so the first case names the lookup and the second the listing itself.
  struct Case {
    const char* table;
    const char* column;
    const char* operation;  // of the error thrown
  };
  // The namespace lookup fails, then the listing itself.
  for (const Case& c : {Case{"sources", "namespace", "getAllItems.source.prepare"},
                        Case{"items", "word_count", "getAllItems.prepare"}}) {
    SCOPED_TRACE(c.table);
    // Renaming a column the query uses makes its SQL fail when it is prepared, without touching
    // any rows.
    exec(std::string("ALTER TABLE ") + c.table + " RENAME COLUMN " + c.column + " TO gone");
    EXPECT_TRUE(read([&] { return db->items().getAllItems("n"); }).empty());
    // The error is caught inside the read and only its operation name is handed out. If nothing is
    // thrown the result is empty and fails the comparison with the expected name.
    const std::optional<std::string> thrown = read([&]() -> std::optional<std::string> {
      try {
        (void)db->items().getAllItemsThrowing("n");
      } catch (const DBWriteError& error) {
        return error.operation;
      }
      return std::nullopt;
    });
    EXPECT_EQ(thrown, c.operation);
    // The name has to be put back before the next case, which needs a working namespace lookup to
    // get as far as the listing.
    exec(std::string("ALTER TABLE ") + c.table + " RENAME COLUMN gone TO " + c.column);
  }
}

TEST_F(ItemListings, RowIdsAreVisibleNewestFirst) {
  EXPECT_EQ(read([&] { return db->items().listItemRowIds("n"); }),
            (std::vector<std::int64_t>{8, 7, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(read([&] { return db->items().listItemRowIds("nope"); }).empty());
}

TEST_F(ItemListings, AllStableIdsIncludeDeletedRows) {
  // Takes the source's row id, not its namespace, and an id without a source gives an empty list.
  // The ids are sorted before comparing, so the test doesn't depend on the order returned.
  auto ids = read([&] { return db->items().getAllItemIdsForSource(1); });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"before", "deleted", "hour3", "hour3end", "hour4", "last",
                                           "nextday", "start"}));
  EXPECT_TRUE(read([&] { return db->items().getAllItemIdsForSource(99); }).empty());
}

TEST_F(ItemListings, LegacyTruncatedContentIsExactly100000Characters) {
  // hex(zeroblob(n)) is 2n zeros; 'é' takes two bytes but counts as one character.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, content, deleted) VALUES"
      "  (30, 2, 'short', 'x', substr(hex(zeroblob(50000)), 2), 0),"
      "  (31, 2, 'exact', 'x', hex(zeroblob(50000)), 0),"
      "  (32, 2, 'long', 'x', hex(zeroblob(50000)) || 'a', 0),"
      "  (33, 2, 'exactDeleted', 'x', hex(zeroblob(50000)), 1),"
      "  (34, 2, 'exactWide', 'x', replace(hex(zeroblob(50000)), '0', 'é'), 0);");
  // The rows hold 99999, 100000 and 100001 characters, and only the middle length matches.
  // 'exactDeleted' has the right length but is soft-deleted. 'exactWide' takes 200000 bytes, so a
  // length measured in bytes would miss it.
  auto ids = read([&] { return db->items().getStableIdsWithLegacyTruncatedContentSignature(2); });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"exact", "exactWide"}));
}

// ---- Note headers ---------------------------------------------------------------------------------------

TEST_F(ItemListings, AllNoteHeadersAreVisibleNewestFirst) {
  const auto headers = await(db->items().getAllNoteHeadersAsync("n"));
  EXPECT_EQ(idsOf(headers), (std::vector<std::int64_t>{8, 7, 5, 4, 3, 2, 1}));
  // Position 5 in the newest-first list is item 2, 'start'.
  const NoteHeader& start = headers[5];
  EXPECT_EQ(start.filepath, "b.md");
  EXPECT_EQ(start.title, "B");
  EXPECT_EQ(start.modifiedAt, at(kBerlinSpringStart));
  EXPECT_EQ(start.wordCount, 3);
  EXPECT_TRUE(await(db->items().getAllNoteHeadersAsync("nope")).empty());
}

TEST_F(ItemListings, RecentNoteHeadersListOnlyItemsAfterTheCutOff) {
  // The rows are placed relative to the fixture's clock, not the real time, so they can sit
  // exactly on the cut-off.
  const double now = secondsSince1970(world.clock.wallNow());
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, deleted) VALUES"
      "  (40, 1, 'now', 'x', 'Now', " +
      std::to_string(now) +
      ", 0),"
      "  (41, 1, 'later', 'x', 'Later', " +
      std::to_string(now + 1) +
      ", 0),"
      "  (42, 2, 'otherLater', 'x', 'Other', " +
      std::to_string(now + 2) +
      ", 0),"
      "  (43, 1, 'laterDeleted', 'x', 'Gone', " +
      std::to_string(now + 3) +
      ", 1),"
      "  (44, 1, 'yesterday', 'x', 'Y', " +
      std::to_string(now - 86399) +
      ", 0),"
      "  (45, 1, 'dayAgo', 'x', 'D', " +
      std::to_string(now - 86400) + ", 0);");
  // Zero days put the cut-off at now, and an item must be later than it: 40 at exactly now is out,
  // 41 one second later is in. Item 43 is later too but soft-deleted.
  EXPECT_EQ(idsOf(await(db->items().getRecentNoteHeadersAsync(0, std::string("n")))),
            (std::vector<std::int64_t>{41}));
  // One day moves the cut-off back 86400 seconds. Item 44 at 86399 seconds ago is in; item 45 lies
  // exactly on the cut-off and is out.
  EXPECT_EQ(idsOf(await(db->items().getRecentNoteHeadersAsync(1, std::string("n")))),
            (std::vector<std::int64_t>{41, 40, 44}));
  // Without a namespace all sources are searched, so item 42 of source 2 joins the list.
  EXPECT_EQ(idsOf(await(db->items().getRecentNoteHeadersAsync(0))), (std::vector<std::int64_t>{42, 41}));
  // A namespace without a source lists nothing rather than every source.
  EXPECT_TRUE(await(db->items().getRecentNoteHeadersAsync(3650, std::string("nope"))).empty());
}

TEST_F(ItemListings, ListingsRunOnThePipelineQueue) {
  // The listings may run on the pipeline queue as well as on the queue read() uses; off both, the
  // program stops, as the next test shows.
  EXPECT_EQ(readOnPipeline([&] { return db->items().listItemRowIds("m"); }), (std::vector<std::int64_t>{9}));
}

TEST_F(ItemListings, ADayListingOffTheReadQueuesStopsTheProgram) {
  // Starts the child process from a fresh run of the test binary, since a plain fork is unreliable
  // while other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(db->items().getItemsForDay("n", at(0), kBerlin),
               "DB read off-queue access in getItemsForDay\\(sourceNamespace:day:\\)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
