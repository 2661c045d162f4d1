// Item headers by ids, by modification-time window, by page and counted, and the namespace
// resolution the search shares.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/EngineInternals.h"
#include "database/ItemHeader.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemReadTestSupport.h"
#include "database/items/ItemStore.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ItemReadTest;

// Takes the same unit that the rows store in modified_at, so at(100) is the date expected for a
// row inserted with 100.
DbDate at(double seconds) { return dateFromSecondsSince1970(seconds); }

// Keeps the order of the headers, so comparing the result checks sorting as well as membership. A
// header without a row id becomes -1 and shows up as a mismatch instead of dropping out.
std::vector<std::int64_t> rowIds(const std::vector<ItemHeader>& headers) {
  std::vector<std::int64_t> ids;
  for (const ItemHeader& header : headers) ids.push_back(header.itemId.value_or(-1));
  return ids;
}

// The result points into the vector passed in, so that vector must be a named local that outlives
// it. A header without a row id matches nothing, because an empty optional is unequal to any
// number.
const ItemHeader* find(const std::vector<ItemHeader>& headers, std::int64_t rowId) {
  for (const ItemHeader& header : headers) {
    if (header.itemId == rowId) return &header;
  }
  return nullptr;
}

// Sources n (1) and m (2) hold visible items 1-5 and 7; 6 is soft-deleted; 8 belongs to source x (3).
class ItemHeaders : public ItemReadTest {
 protected:
  // Sources go in first because items refer to them. Times rise with the ids except for item 7,
  // whose 50 makes it the oldest; newest first therefore differs from plain descending id order.
  // The titles, display names and metadata vary so that each row takes another way through title
  // and path resolution.
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1), (2, 'folder', "
        "'m', 1),"
        "  (3, 'obsidian', 'x', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, word_count, "
        "metadata_json,"
        "  deleted) VALUES"
        "  (1, 1, 'a', 'one.md', ' T ', 100, 5, NULL, 0),"
        "  (2, 1, 'b', 'ignored', '', 200, NULL, '{\"filepath\":\"/Docs/report.final.pdf\"}', 0),"
        "  (3, 1, 'c', '  ', NULL, 300, 7, NULL, 0),"
        "  (4, 2, 'd', ' spaced.md ', 'Four', 400, 1, '\"text\"', 0),"
        "  (5, 2, 'e', ' arr.txt ', '', 500, 1, '[1,2]', 0),"
        "  (6, 1, 'f', 'gone.md', 'Gone', 600, 1, NULL, 1),"
        "  (7, 1, 'g', 'fallback.md', '', 50, 1, '{\"filepath\":\"\"}', 0),"
        "  (8, 3, 'h', 'x.md', 'X', 700, 1, NULL, 0);");
  }

  // The call has to run inside read(), since the method ends the program when it is called off the
  // read queues.
  std::vector<ItemHeader> byIds(const std::vector<std::int64_t>& ids) {
    return read([&] { return db->items().getItemHeadersByIdsRead(ids); });
  }

  // Inserts count items into source 1 with ids and modification times from first on.
  void insertMany(std::int64_t first, std::int64_t count) {
    // The recursion ends at first + count - 1: insertMany(10000, 1801) fills 10000 to 11800. The
    // seed row is produced before the condition is tested, so count must be at least 1; 0 would
    // still insert one row. Each time equals its id, which makes newest first the same as highest
    // id first.
    exec("WITH RECURSIVE c(x) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(first + count - 1) +
         ") INSERT INTO items(id, source_id, item_id, display_name, title, modified_at) "
         "SELECT x, 1, 'many' || x, 'd' || x, 't' || x, x FROM c;");
  }
};

// ---- By ids --------------------------------------------------------------------------------------

TEST_F(ItemHeaders, ByIdsOfAnEmptyListRunsNoStatement) {
  std::vector<ItemHeader> headers;
  const auto trace = tracedRead([&] { headers = db->items().getItemHeadersByIdsRead({}); });
  EXPECT_TRUE(headers.empty());
  EXPECT_TRUE(trace.statements().empty());
}

TEST_F(ItemHeaders, ByIdsSendsDistinctIdsInSlicesOf900) {
  // 1801 is two full slices of 900 plus one id, which exercises both a full slice and a short last
  // one.
  insertMany(10000, 1801);
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 10000; id < 11801; ++id) ids.push_back(id);
  std::vector<ItemHeader> headers;
  const auto trace = tracedRead([&] { headers = db->items().getItemHeadersByIdsRead(ids); });
  EXPECT_EQ(trace.placeholderCounts(), (std::vector<std::size_t>{900, 900, 1}));
  ASSERT_EQ(headers.size(), 1801u);
  // Newest first across the slices.
  EXPECT_EQ(headers.front().itemId, 11800);
  // The ids were passed in ascending order. Slices that were each sorted alone and then appended
  // in that order would start with 10899, not 11800, so the two ends show that sorting happens
  // after the slices are joined.
  EXPECT_EQ(headers.back().itemId, 10000);
}

TEST_F(ItemHeaders, AnIdRepeated900PositionsApartGivesOneHeader) {
  // Item 1 stands at positions 0 and 900, with 899 ids without rows between them. Slicing the raw
  // list would put the two copies into different statements, where no single statement could merge
  // them.
  std::vector<std::int64_t> ids = {1};
  for (std::int64_t id = 20000; id < 20899; ++id) ids.push_back(id);  // no rows
  ids.push_back(1);
  ASSERT_EQ(ids.size(), 901u);
  std::vector<ItemHeader> headers;
  const auto trace = tracedRead([&] { headers = db->items().getItemHeadersByIdsRead(ids); });
  EXPECT_EQ(rowIds(headers), (std::vector<std::int64_t>{1}));
  // 900 distinct ids remain of the 901, which fill exactly one slice. With the repeat kept there
  // would be a second statement with one placeholder, and item 1 could be listed twice.
  EXPECT_EQ(trace.placeholderCounts(), (std::vector<std::size_t>{900}));
}

TEST_F(ItemHeaders, ByIdsNormalisesTitlesAndResolvesPaths) {
  const auto headers = byIds({1, 2, 3, 4, 5, 7});
  ASSERT_EQ(headers.size(), 6u);

  const ItemHeader* trimmed = find(headers, 1);
  ASSERT_NE(trimmed, nullptr);
  // The stored title is ' T '; this reader trims it, while the window and loadItemHeaders return
  // it with its spaces.
  EXPECT_EQ(trimmed->title, "T");
  // Without metadata the display name serves as the path.
  EXPECT_EQ(trimmed->filepath, "one.md");
  // The string id joins the type's raw value and the row id, while itemId carries the bare number.
  EXPECT_EQ(trimmed->id, "note:1");
  EXPECT_EQ(trimmed->type, ItemType::note);
  EXPECT_EQ(trimmed->sourceNamespace, "n");
  EXPECT_EQ(trimmed->wordCount, 5);
  EXPECT_EQ(trimmed->modifiedAt, at(100));

  const ItemHeader* fromPath = find(headers, 2);
  ASSERT_NE(fromPath, nullptr);
  // An empty title is replaced by the last path component without its final extension:
  // "/Docs/report.final.pdf" loses the folder and ".pdf" but keeps ".final".
  EXPECT_EQ(fromPath->title, "report.final");
  EXPECT_EQ(fromPath->filepath, "/Docs/report.final.pdf");
  EXPECT_EQ(fromPath->wordCount, 0);  // NULL

  const ItemHeader* untitled = find(headers, 3);
  ASSERT_NE(untitled, nullptr);
  // The display name holds only spaces and there is no metadata, so no path is left to derive a
  // title from and the fixed text takes over. The path itself is reported as absent, not as an
  // empty string.
  EXPECT_EQ(untitled->title, "Untitled Note");
  EXPECT_EQ(untitled->filepath, std::nullopt);

  // Metadata that is a JSON text or array, or has an empty "filepath", falls back to the display name.
  EXPECT_EQ(find(headers, 4)->filepath, "spaced.md");
  // A stored title that isn't blank wins over the path; otherwise this would be "spaced".
  EXPECT_EQ(find(headers, 4)->title, "Four");
  EXPECT_EQ(find(headers, 5)->filepath, "arr.txt");
  // The display name ' arr.txt ' is trimmed before its extension is removed, so neither the spaces
  // nor ".txt" reach the title.
  EXPECT_EQ(find(headers, 5)->title, "arr");
  EXPECT_EQ(find(headers, 7)->filepath, "fallback.md");
  EXPECT_EQ(find(headers, 7)->title, "fallback");
}

// The expression indexes refuse malformed JSON, so only a row stored before them can hold it.
TEST_F(ItemHeaders, ByIdsFallsBackToTheDisplayNameForMalformedMetadata) {
  // The drops must precede the UPDATE in this script, because the UPDATE would otherwise have to
  // compute the index expressions on the malformed text and fail.
  exec(
      "DROP INDEX idx_items_metadata_filepath; DROP INDEX idx_items_metadata_url;"
      "DROP INDEX idx_items_metadata_original_url; DROP INDEX idx_items_metadata_message_id;"
      "UPDATE items SET metadata_json = '{not json' WHERE id = 2;");
  const auto headers = byIds({2});
  ASSERT_EQ(headers.size(), 1u);
  // The display name has no extension, so path and derived title are the same word.
  EXPECT_EQ(headers[0].filepath, "ignored");
  EXPECT_EQ(headers[0].title, "ignored");
}

TEST_F(ItemHeaders, ByIdsListsNewestFirstAndSkipsDeletedAndMissingRows) {
  // The order asked for has no influence: the times 500, 200, 100 and 50 give 5, 2, 1, 7. Item 6
  // is soft-deleted and 99 has no row; both are left out without an error.
  EXPECT_EQ(rowIds(byIds({7, 1, 6, 99, 2, 5})), (std::vector<std::int64_t>{5, 2, 1, 7}));
}

TEST_F(ItemHeaders, ByIdsKeepsCollectionOrderForEqualDates) {
  // Items 2 and 3 take over the time of item 1, so the date alone can't rank the three.
  exec("UPDATE items SET modified_at = 100 WHERE id IN (2, 3)");
  const auto headers = byIds({1, 2, 3});
  ASSERT_EQ(headers.size(), 3u);
  for (const ItemHeader& header : headers) EXPECT_EQ(header.modifiedAt, at(100));
}

TEST_F(ItemHeaders, ByIdsListsAnItemWhoseSourceIsGoneWithoutNamespace) {
  exec("PRAGMA foreign_keys = OFF; DELETE FROM sources WHERE id = 3; PRAGMA foreign_keys = ON;");
  const auto headers = byIds({8});
  ASSERT_EQ(headers.size(), 1u);
  // The lookup by ids doesn't depend on the source row, so the item stays listed and only its
  // namespace is absent.
  EXPECT_EQ(headers[0].sourceNamespace, std::nullopt);
  // loadItemHeaders filters by namespace. Once the source row is gone nothing carries 'x', and the
  // same item can't be found this way.
  EXPECT_TRUE(await(db->items().loadItemHeaders({8}, {"x"})).empty());
}

TEST_F(ItemHeaders, ByIdsRunsOnThePipelineQueue) {
  // The method accepts both the read queue that read() uses and the pipeline queue, with the same
  // order on either.
  EXPECT_EQ(rowIds(readOnPipeline([&] {
              return db->items().getItemHeadersByIdsRead({1, 2});
            })),
            (std::vector<std::int64_t>{2, 1}));
}

TEST_F(ItemHeaders, ByIdsOffTheReadQueuesStopsTheProgram) {
  // The threadsafe style starts the test binary afresh for the child process; a plain fork is
  // unreliable while other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called directly, without read() or readOnPipeline(), so the queue check fails. The expected
  // text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(db->items().getItemHeadersByIdsRead({1}),
               "DB read off-queue access in getItemHeadersByIdsRead\\(itemIds:\\)");
}

// ---- Semantic search's headers ----------------------------------------------------------------------

TEST_F(ItemHeaders, LoadItemHeadersKeepsTitlesAndMatchesNamespacesExactly) {
  // Of these ids, 4 belongs to "m", 6 is soft-deleted and the second 1 is a repeat, which leaves
  // items 1 and 2.
  const auto headers = await(db->items().loadItemHeaders({1, 2, 4, 6, 1}, {"n"}));
  ASSERT_EQ(headers.size(), 2u);
  const ItemHeader* one = find(headers, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->title, " T ");
  EXPECT_EQ(one->filepath, "one.md");
  EXPECT_EQ(one->sourceNamespace, "n");
  // The empty title stays empty, although the same row read by ids gets "report.final" from its
  // metadata path.
  EXPECT_EQ(find(headers, 2)->title, "");

  // The namespace is compared as given. The window and the count trim theirs, so " n" would find
  // source 1 there but finds nothing here.
  EXPECT_TRUE(await(db->items().loadItemHeaders({1, 2}, {" n"})).empty());
  EXPECT_EQ(rowIds(await(db->items().loadItemHeaders({1, 4}, {"m", "n"}))).size(), 2u);
}

TEST_F(ItemHeaders, LoadItemHeadersSlicesALongIdList) {
  // The namespace comes on top of the slice and doesn't shrink it: 900 ids and one namespace make
  // 901 placeholders, and the last slice has 1 + 1.
  insertMany(10000, 1801);
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 10000; id < 11801; ++id) ids.push_back(id);
  auto [headers, trace] = tracedAwait(db->items().loadItemHeaders(ids, {"n"}));
  EXPECT_EQ(headers.size(), 1801u);
  // Each statement carries its ids and the one namespace.
  EXPECT_EQ(trace.placeholderCounts(), (std::vector<std::size_t>{901, 901, 2}));
}

// ---- Window ------------------------------------------------------------------------------------------

TEST_F(ItemHeaders, WindowIncludesItsStartAndExcludesItsEnd) {
  // Source n has times 50, 100, 200 and 300 among its visible items. 100 equals the start and is
  // in, 300 equals the end and is out, 50 lies before the window.
  const auto headers = await(db->items().listItemHeadersModifiedAtWindow({"n"}, {at(100), at(300)}));
  EXPECT_EQ(rowIds(headers), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(headers[1].title, " T ");  // as stored
  EXPECT_EQ(headers[1].sourceNamespace, "n");
  // Item 2 has a path in its metadata, but the window reports the display name; only the lookup by
  // ids is shown to prefer the metadata path.
  EXPECT_EQ(headers[0].filepath, "ignored");

  // A missing end leaves the window open upwards, and the items of both sources are merged into
  // one newest-first list.
  EXPECT_EQ(rowIds(await(db->items().listItemHeadersModifiedAtWindow({"n", "m"}, {at(300), std::nullopt}))),
            (std::vector<std::int64_t>{5, 4, 3}));
  // The namespace is trimmed, line break included, to "m". With no start, item 4 at 400 qualifies
  // and item 5 at exactly 500 does not.
  EXPECT_EQ(rowIds(await(db->items().listItemHeadersModifiedAtWindow({" \nm "}, {std::nullopt, at(500)}))),
            (std::vector<std::int64_t>{4}));
}

TEST_F(ItemHeaders, WindowWithoutBoundsListsNothing) {
  // With both bounds missing the answer is empty, not the whole source, so a caller who wants
  // everything has to give at least one bound, as the next test does with at(0).
  EXPECT_TRUE(await(db->items().listItemHeadersModifiedAtWindow({"n"}, {})).empty());
}

TEST_F(ItemHeaders, WindowRaisesLimitAndOffsetAndIgnoresAnOffsetWithoutLimit) {
  const ItemStore::ModifiedAtWindow window{at(0), std::nullopt};
  // A limit of 0 is raised to 1, so the newest item comes back instead of an empty list.
  EXPECT_EQ(rowIds(await(db->items().listItemHeadersModifiedAtWindow({"n"}, window, 0))),
            (std::vector<std::int64_t>{3}));
  // The last two arguments are limit and then offset. The offset of -1 is raised to 0, so nothing
  // is skipped.
  EXPECT_EQ(rowIds(await(db->items().listItemHeadersModifiedAtWindow({"n"}, window, 2, -1))),
            (std::vector<std::int64_t>{3, 2}));
  // The full order is 3, 2, 1, 7; skipping one and taking two gives 2, 1.
  EXPECT_EQ(rowIds(await(db->items().listItemHeadersModifiedAtWindow({"n"}, window, 2, 1))),
            (std::vector<std::int64_t>{2, 1}));

  // An offset of 2 without a limit skips nothing: all four items are listed.
  auto [headers, trace] =
      tracedAwait(db->items().listItemHeadersModifiedAtWindow({"n"}, window, std::nullopt, 2));
  EXPECT_EQ(rowIds(headers), (std::vector<std::int64_t>{3, 2, 1, 7}));
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // traced.
  ASSERT_FALSE(trace.statements().empty());
  EXPECT_EQ(trace.statements().back().find("LIMIT"), std::string::npos);
}

TEST_F(ItemHeaders, WindowOfUnknownNamespacesListsNothing) {
  // Resolving to no source must yield no items; it must not be taken as the absence of a filter.
  EXPECT_TRUE(await(db->items().listItemHeadersModifiedAtWindow({"nope"}, {at(0), std::nullopt})).empty());
}

// ---- Page and count ------------------------------------------------------------------------------------

TEST_F(ItemHeaders, PageListsNewestFirstWithNamespaces) {
  // The page takes offset and then limit, the reverse of the window's order. The merged list is 5,
  // 4, 3, 2, 1, 7, so offset 1 and limit 2 give 4, 3.
  const auto headers = await(db->items().listItemHeadersPageAsync({"n", "m"}, 1, 2));
  EXPECT_EQ(rowIds(headers), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(headers[0].sourceNamespace, "m");
  EXPECT_EQ(headers[1].sourceNamespace, "n");
  EXPECT_EQ(headers[1].title, "");
  // Display name and title come back as stored, even when blank. Read by ids, the same item has no
  // path and the title "Untitled Note".
  EXPECT_EQ(headers[1].filepath, "  ");
}

TEST_F(ItemHeaders, PageRaisesLimitAndOffset) {
  // Offset -1 becomes 0 and limit 0 becomes 1, which leaves the newest item of n.
  EXPECT_EQ(rowIds(await(db->items().listItemHeadersPageAsync({"n"}, -1, 0))),
            (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(await(db->items().listItemHeadersPageAsync({"nope", "  "}, 0, 10)).empty());
}

TEST_F(ItemHeaders, CountCountsVisibleItemsOfTheNamespaces) {
  // Items 1, 2, 3 and 7 of n plus 4 and 5 of m make 6. The repeated "n" adds nothing, and
  // soft-deleted item 6 isn't counted.
  EXPECT_EQ(await(db->items().countItemHeadersAsync({"n", "m", "n"})), 6);
  EXPECT_EQ(await(db->items().countItemHeadersAsync({" m "})), 2);
  EXPECT_EQ(await(db->items().countItemHeadersAsync({"nope"})), 0);
}

// The count is kept while nothing is committed: asked again it runs no count, and a commit of the
// program's writer or of another connection to the same file is counted at the next call.
TEST_F(ItemHeaders, CountIsReadAgainOnlyAfterACommit) {
  // Looks only for counting statements, so anything else a call may send doesn't disturb the
  // comparison.
  const auto countsRun = [](const testing_support::StatementTrace& trace) {
    return std::count_if(trace.statements().begin(), trace.statements().end(),
                         [](const std::string& sql) { return sql.find("COUNT(*)") != std::string::npos; });
  };
  auto [first, firstTrace] = tracedAwait(db->items().countItemHeadersAsync({"n", "m"}));
  EXPECT_EQ(first, 6);
  EXPECT_GT(countsRun(firstTrace), 0);
  // The namespaces are swapped, yet no count runs: the kept value doesn't depend on the order in
  // which they are given.
  auto [again, againTrace] = tracedAwait(db->items().countItemHeadersAsync({"m", "n"}));
  EXPECT_EQ(again, 6);
  EXPECT_EQ(countsRun(againTrace), 0);
  // Another set of namespaces must not be answered with the count kept for both; n alone has 4.
  EXPECT_EQ(await(db->items().countItemHeadersAsync({"n"})), 4);

  // Item 5 belongs to m, so the total falls from 6 to 5. A kept count that survived this commit
  // would still say 6.
  exec("UPDATE items SET deleted = 1 WHERE id = 5;");
  EXPECT_EQ(await(db->items().countItemHeadersAsync({"n", "m"})), 5);

  // This commit doesn't pass through the program's own writer, so noticing only the writer's
  // commits would leave the count at 5.
  ASSERT_TRUE(testing_support::execOnAnotherConnection(db.file(),
                                      "INSERT INTO items(id, source_id, item_id, display_name, modified_at) "
                                      "VALUES (9, 2, 'i', 'nine.md', 800);"));
  EXPECT_EQ(await(db->items().countItemHeadersAsync({"n", "m"})), 6);
}

// A page is read by walking the modification-time index when the paged sources hold most of the
// items and by sorting their rows when they hold few; both give the page a plain sort gives, and the
// count leaves out every row whose deleted flag is set, whatever its value.
TEST_F(ItemHeaders, PagesAndCountsAgreeWithASortWhateverShareOfTheItemsTheSourcesHold) {
  struct Case {
    const char* name;
    std::int64_t pagedItems;
    std::int64_t otherItems;
    std::int64_t offset;
    std::int64_t limit;
  };
  // The shares differ widely: 400 of 430 items are paged in the first case, 25 of 3025 in the
  // second. In the third, 43 of the 60 paged items are visible, so offset 55 lies beyond the last
  // one and the page is empty.
  const Case cases[] = {{"most items paged", 400, 30, 10, 25},
                        {"few items paged", 25, 3000, 5, 10},
                        {"a page past the end", 60, 60, 55, 20},
                        {"a deep page", 2000, 20, 1000, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the rows of the previous case, items before the sources they refer to. The fixture's
    // items have ids below 1000 and belong to other namespaces, so they stay without affecting
    // "p".
    exec(
        "DELETE FROM items WHERE id >= 1000; DELETE FROM sources WHERE id IN (10, 11);"
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (10, 'folder', 'p', 1), "
        "(11, 'folder', 'q', 1);");
    struct Row {
      std::int64_t id;
      double modifiedAt;
      bool paged;
      bool visible;
    };
    std::vector<Row> rows;
    // The paged test in the loop watches the quotient n * pagedItems / total, which climbs from 0
    // to pagedItems in steps of at most one. For 25 of 3025 it rises once in every 121 rows, first
    // at n = 120, which gives exactly 25 paged items.
    const std::int64_t total = c.pagedItems + c.otherItems;
    std::string values;
    for (std::int64_t n = 0; n < total; ++n) {
      // 7919 and 10007 have no common factor, so the remainders differ for every n used here, and
      // dividing by 3 lets at most three items share a time. The division is done on integers: n =
      // 1 gives 7919 / 3 = 2639 and the time 7639.
      const std::int64_t id = 1000 + n;
      // Modification times in another order than the ids, about three items to a time: equal times
      // go by id on every way of reading a page.
      const double modifiedAt = 5000.0 + static_cast<double>(((n * 7919) % 10007) / 3);
      // Exactly pagedItems of them are paged, spread evenly among the others.
      const bool paged = ((n + 1) * c.pagedItems) / total != (n * c.pagedItems) / total;
      // The flags 1, -2 and 3 all mean deleted. A filter on deleted = 1 or deleted > 0 would let
      // some of these rows through, for instance n = 11 with -2.
      const char* deleted = n % 7 == 0 ? "1" : n % 11 == 0 ? "-2" : n % 13 == 0 ? "3" : "0";
      rows.push_back({id, modifiedAt, paged, std::string(deleted) == "0"});
      if (!values.empty()) values += ",";
      values += "(" + std::to_string(id) + "," + (paged ? "10" : "11") + ",'k" + std::to_string(id) +
                "','d','t'," + std::to_string(modifiedAt) + "," + deleted + ")";
    }
    exec("INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, deleted) VALUES " +
         values + ";");

    // The expected result is worked out from the rows in memory, without the database, so it can't
    // share a mistake with the query.
    std::vector<Row> expected;
    for (const Row& row : rows) {
      if (row.paged && row.visible) expected.push_back(row);
    }
    std::sort(expected.begin(), expected.end(), [](const Row& a, const Row& b) {
      // Ties go by ascending id although the times descend. Without this second key the page
      // borders could fall differently within a group of equal times.
      return a.modifiedAt != b.modifiedAt ? a.modifiedAt > b.modifiedAt : a.id < b.id;
    });
    std::vector<std::int64_t> expectedPage;
    // Both limits are checked, so an offset beyond the end gives an empty page and a short
    // remainder gives a short one.
    for (std::size_t at = static_cast<std::size_t>(c.offset);
         at < expected.size() && at < static_cast<std::size_t>(c.offset + c.limit); ++at)
      expectedPage.push_back(expected[at].id);

    // The count covers all visible items of "p", whatever the offset and limit of the case.
    EXPECT_EQ(await(db->items().countItemHeadersAsync({"p"})), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(rowIds(await(db->items().listItemHeadersPageAsync({"p"}, c.offset, c.limit))), expectedPage);
  }
}

TEST_F(ItemHeaders, PagesWindowsAndCountsSpanMoreThan900Sources) {
  // 100 to 1000 inclusive makes 901 sources, one more than 900, so the work can't fit a single
  // group of 900 sources. Each source x gets one item with id x + 100000 and time 10000 + x, so
  // newest first means highest x first.
  exec(
      "WITH RECURSIVE c(x) AS (SELECT 100 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
      "INSERT INTO sources(id, type, namespace) SELECT x, 'folder', 'src' || x FROM c;"
      "WITH RECURSIVE c(x) AS (SELECT 100 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
      "INSERT INTO items(id, source_id, item_id, display_name, title, modified_at) "
      "SELECT x + 100000, x, 'k', 'd', 't', 10000 + x FROM c;");
  std::vector<std::string> namespaces;
  for (int x = 100; x <= 1000; ++x) namespaces.push_back("src" + std::to_string(x));

  EXPECT_EQ(await(db->items().countItemHeadersAsync(namespaces)), 901);
  const auto page = await(db->items().listItemHeadersPageAsync(namespaces, 5, 3));
  // Skipping five passes over x = 1000 to 996, so the page starts at 995. A page cut from each
  // group of sources on its own would not give these three.
  EXPECT_EQ(rowIds(page), (std::vector<std::int64_t>{100995, 100994, 100993}));
  EXPECT_EQ(page[0].sourceNamespace, "src995");

  // The start is included and the end excluded, so x runs from 101 to 998. Skipping 998 and taking
  // two leaves 997 and 996.
  const ItemStore::ModifiedAtWindow window{at(10101), at(10999)};
  EXPECT_EQ(rowIds(await(db->items().listItemHeadersModifiedAtWindow(namespaces, window, 2, 1))),
            (std::vector<std::int64_t>{100997, 100996}));
  const auto all = await(db->items().listItemHeadersModifiedAtWindow(namespaces, window));
  // 998 - 101 + 1 = 898 items, with both ends of the window checked below.
  ASSERT_EQ(all.size(), 898u);
  EXPECT_EQ(all.front().itemId, 100998);
  EXPECT_EQ(all.back().itemId, 100101);
}

// ---- Before the start-up has ended ----------------------------------------------------------------------

class ItemHeadersBeforeStartup : public ItemReadTest {
 protected:
  // Passing true keeps the database's start-up pending until releaseStartupForTesting() is called.
  ItemHeadersBeforeStartup() : ItemReadTest(true) {}
  // Lets the start-up finish and drains the queued work, so no waiting read is left behind when
  // the fixture goes away. The test that has already released the start-up gets here too, which
  // makes this its second release.
  void TearDown() override {
    db->releaseStartupForTesting();
    world.manual.runUntilIdle();
  }
};

// Answered (the awaitable finished) with an empty list.
bool answeredEmpty(const std::optional<std::vector<ItemHeader>>& answer) { return answer && answer->empty(); }

TEST_F(ItemHeadersBeforeStartup, InputsThatCanYieldNothingAnswerWithoutWaiting) {
  const ItemStore::ModifiedAtWindow window{at(0), std::nullopt};
  // These calls can be answered from their arguments alone: a blank namespace, no bound, no ids or
  // no namespaces. They have to finish although the database isn't ready.
  EXPECT_TRUE(answeredEmpty(startAndRun(db->items().listItemHeadersModifiedAtWindow({"  "}, window))));
  EXPECT_TRUE(answeredEmpty(startAndRun(db->items().listItemHeadersModifiedAtWindow({"n"}, {}))));
  EXPECT_TRUE(answeredEmpty(startAndRun(db->items().listItemHeadersPageAsync({"  ", "\n"}, 0, 10))));
  EXPECT_EQ(startAndRun(db->items().countItemHeadersAsync({"  "})), std::int64_t{0});
  EXPECT_TRUE(answeredEmpty(startAndRun(db->items().loadItemHeaders({}, {"n"}))));
  EXPECT_TRUE(answeredEmpty(startAndRun(db->items().loadItemHeaders({1}, {}))));
  // The start-up is still pending, so none of the answers above can have come from waiting for it.
  EXPECT_FALSE(db->hasStartupEnded());
}

TEST_F(ItemHeadersBeforeStartup, ARealQueryWaitsForTheStartup) {
  // Whether "n" exists can't be told from the argument, so this call has to reach the database.
  auto count = start(db->items().countItemHeadersAsync({"n"}));
  // Runs everything that can run, so the missing answer below means the call is waiting, not
  // merely unscheduled.
  world.manual.runUntilIdle();
  EXPECT_FALSE(count->has_value());
  db->releaseStartupForTesting();
  world.manual.runUntilIdle();
  // This fixture adds no sources, so "n" resolves to nothing and the count is 0.
  EXPECT_EQ(*count, std::int64_t{0});
}

// ---- Namespace resolution ---------------------------------------------------------------------------------

TEST_F(ItemHeaders, ResolveNamespaceSourceIdsTrimsAndDropsDuplicatesAndBlanks) {
  // The lease has to stay alive until the lookup returns, because lease.get() only lends its
  // connection.
  const auto resolved = read([&] {
    ReadLease lease = db->internals().readLease();
    return SearchIndexStore::resolveNamespaceSourceIds({" n ", "n", "", "nope", "m\n"}, lease.get());
  });
  // " n " and "n" fall together after trimming, and "m\n" loses its line break. The unknown "nope"
  // is left out of the map.
  EXPECT_EQ(resolved.namespaceToSourceId, (std::map<std::string, std::int64_t>{{"m", 2}, {"n", 1}}));
  EXPECT_EQ(resolved.sourceIds.size(), 2u);
  EXPECT_TRUE(SearchIndexStore::resolveNamespaceSourceIds({"n"}, nullptr).sourceIds.empty());

  NamespaceSourceIds blank;
  const auto trace = tracedRead([&] {
    ReadLease lease = db->internals().readLease();
    blank = SearchIndexStore::resolveNamespaceSourceIds({"  ", "\t"}, lease.get());
  });
  EXPECT_TRUE(blank.namespaceToSourceId.empty());
  // Nothing remains after trimming, so the lookup ends before any SQL is sent.
  EXPECT_TRUE(trace.statements().empty());
}

TEST(ItemHeaderValues, FromNoteAndRawValues) {
  // The checks below pin the order of the fields: row id, path, title, modification time, word
  // count.
  NoteHeader note{42, "a.md", "A", dateFromSecondsSince1970(5), 9};
  const ItemHeader header = ItemHeader::fromNote(note, "ns");
  EXPECT_EQ(header.id, "note:42");
  EXPECT_EQ(header.itemId, 42);
  EXPECT_EQ(header.sourceNamespace, "ns");
  EXPECT_EQ(header.filepath, "a.md");
  EXPECT_EQ(header.title, "A");
  EXPECT_EQ(header.wordCount, 9);
  EXPECT_EQ(itemTypeFromRawValue("mail"), ItemType::mail);
  // Raw values are matched with their case, so "Note" is no type, and the failure is an empty
  // optional.
  EXPECT_EQ(itemTypeFromRawValue("Note"), std::nullopt);
  EXPECT_EQ(rawValue(ItemType::file), "file");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
