// The strict search over a real database file whose items, stars, deletions, failure marks, tags
// and AI titles are written through the stores, so the full-text rows are the ones the writers
// keep; plus the planning and the statement assembly on their own.
#include "search/StrictSearch.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/Item.h"
#include "database/ItemHeader.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"
#include "search/SearchDates.h"
#include "search/SearchParser.h"
#include "search/SearchQuery.h"
#include "search/SearchSQLBuilder.h"
#include "support/ParsedSearchQuery.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::awaitResult;
using testing_support::parsedSearchQuery;
using testing_support::ReadQueueStatementTrace;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;

using Ids = std::vector<std::int64_t>;

// Namespace of source 1 in SetUp and the default of the search and count helpers, so a test that
// names no namespace never reaches source 2.
constexpr const char* kNamespace = "ns";
constexpr const char* kLanguage = "en";

// A header without an item id becomes -1, which no expected list holds, so a missing id shows up
// as a mismatch instead of shortening the list.
Ids rowIds(const std::vector<ItemHeader>& headers) {
  Ids ids;
  for (const ItemHeader& header : headers) ids.push_back(header.itemId.value_or(-1));
  return ids;
}

// One source "ns"; item n modified at n * 100:
// 1 "E-mail tips", content "how to write e-mail";
// 2 "Release v1.2 notes", AI title "Version notes", starred, content "c++ code here";
// 3 "Budget plan", tags "machine learning" and "ai", content "money AND time", OCR failure;
// 4 "Travel notes", AI title "Trip", content "rome, paris";
// 5 "Deleted budget", deleted.
class StrictSearch : public ::testing::Test {
 protected:
  // Builds the shared rows in a fixed order: sources first, because the items refer to source 1,
  // then the items, then titles, stars, tags and the failure mark, which are written by item id.
  void SetUp() override {
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'ns', 1), "
          "(2, 'folder', 'other', 1)",
          "test.setup");
    });
    // The tests name rows by the literal ids 1 to 5, so SetUp stops here if the database hands out
    // other ids than the insertion order suggests.
    ASSERT_EQ(addItem(1, "E-mail tips", "how to write e-mail"), 1);
    ASSERT_EQ(addItem(2, "Release v1.2 notes", "c++ code here"), 2);
    ASSERT_EQ(addItem(3, "Budget plan", "money AND time"), 3);
    ASSERT_EQ(addItem(4, "Travel notes", "rome, paris"), 4);
    ASSERT_EQ(addItem(5, "Deleted budget", "budget leftovers", /*deleted=*/true), 5);
    db.onWriteQueue([&] {
      db->knowledge().setModelTitle(2, "Version notes", at(2));
      db->knowledge().setModelTitle(4, "Trip", at(4));
      db->items().setItemStarred(2, true, at(2));
      db->knowledge().setNoteTagsWithSource(
          3, {{"machine learning", "explicit", std::nullopt}, {"ai", "llm", 0.9}});
      // This mark is what "failed:ocr" looks for. The search compares the stage with -1 and the
      // failure kind with 1, and item 3 is the one fixture row that has both.
      db->processing().markOCRFailure(3, "unreadable", FailureKind::failed);
    });
  }

  // Dates lie 100 seconds apart, so at(2) is 200 and at(4) is 400. A higher n is therefore newer,
  // which is why expected lists usually run from high ids to low ones.
  static DbDate at(std::int64_t n) { return dateFromSecondsSince1970(static_cast<double>(n * 100)); }

  // Here n sets the item key, file name, dates and word count, but not the row id, which the
  // database assigns. With five fixture rows present, addItem(10, ...) does not yield row 10, so
  // callers either assert that the id equals n or keep the returned value.
  std::int64_t addItem(std::int64_t n, const std::string& title, const std::string& content,
                       bool deleted = false, bool starred = false) {
    Item item;
    item.sourceId = 1;
    item.itemId = "item" + std::to_string(n);
    item.displayName = "item" + std::to_string(n) + ".md";
    item.title = title;
    item.content = content;
    item.createdAt = at(n);
    item.modifiedAt = at(n);
    item.wordCount = n * 10;
    item.isStarred = starred;
    if (starred) item.starredAt = at(n);
    item.isDeleted = deleted;
    if (deleted) item.deletedAt = at(n);
    // An upsert that gives no row id returns -1, which fails both the equality checks and the
    // ASSERT_GT checks of the callers.
    return db.onWriteQueue([&] { return db->items().upsertItem(item).rowId().value_or(-1); });
  }

  // Raw SQL on the write queue, for states set up without the stores: NULL titles and dates,
  // removed index rows, or an item flagged as deleted while its index rows stay.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // Blocks until the asynchronous search has answered. Without a limit all matches come back, so
  // most tests can compare whole lists.
  std::vector<ItemHeader> search(const SearchQuery& query, std::vector<std::string> namespaces = {kNamespace},
                                 std::optional<std::int64_t> limit = std::nullopt,
                                 std::optional<std::int64_t> offset = std::nullopt) {
    return awaitResult(searchItems(db.db(), query, std::move(namespaces), kLanguage, limit, offset));
  }
  Ids find(const std::string& text, SearchScope scope, std::optional<std::int64_t> limit = std::nullopt,
           std::optional<std::int64_t> offset = std::nullopt) {
    return rowIds(search(parsedSearchQuery(text, scope), {kNamespace}, limit, offset));
  }
  // Parses the text just as find does, so a test can hold the count against the length of the
  // found list for the same text and scope.
  std::int64_t count(const std::string& text, SearchScope scope,
                     std::vector<std::string> namespaces = {kNamespace}) {
    return awaitResult(
        countSearchItems(db.db(), parsedSearchQuery(text, scope), std::move(namespaces), kLanguage));
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // database and may change rows freely.
  TestDatabase db;
};

// ---- Results on the fixture --------------------------------------------------------------------

struct QueryCase {
  const char* text;
  SearchScope scope;
  Ids expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as QueryCase. Without it PrintToString would show the raw bytes of the struct in the
// traces.
void PrintTo(const QueryCase& c, std::ostream* out) { *out << toString(c.scope) << " " << c.text; }

// "notes" gives 4 before 2 because item 4 is dated 400 and item 2 is dated 200. "budget" leaves
// out item 5, which is deleted. "money" stands only in the content of item 3, so the full scope
// misses it and the deep scope finds it. "trip" and "version" match AI titles.
TEST_F(StrictSearch, FindsWhatEachQueryNamesNewestFirstAndCountsTheSame) {
  const std::vector<QueryCase> cases = {
      {"notes", SearchScope::full, {4, 2}},   {"budget", SearchScope::full, {3}},
      {"budget", SearchScope::deep, {3}},     {"is:starred", SearchScope::full, {2}},
      {"failed:ocr", SearchScope::full, {3}}, {"money", SearchScope::full, {}},
      {"money", SearchScope::deep, {3}},      {"\"machine learning\"", SearchScope::tags, {3}},
      {"trip", SearchScope::titles, {4}},     {"version", SearchScope::titles, {2}},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(find(c.text, c.scope), c.expected);
    EXPECT_EQ(count(c.text, c.scope), static_cast<std::int64_t>(c.expected.size()));
  }
}

// "version" occurs only in the AI title of item 2, yet the header must show the item's own title:
// the AI title helps to match but is not what is returned. The word count of 20 comes from n * 10
// in addItem.
TEST_F(StrictSearch, HeadersCarryTheRowsValuesAndTheirNamespace) {
  const std::vector<ItemHeader> headers = search(parsedSearchQuery("version", SearchScope::full));
  ASSERT_EQ(headers.size(), 1u);
  const ItemHeader& header = headers[0];
  EXPECT_EQ(header.id, "note:2");
  EXPECT_EQ(header.type, ItemType::note);
  EXPECT_EQ(header.itemId, 2);
  EXPECT_EQ(header.sourceNamespace, kNamespace);
  EXPECT_EQ(header.filepath, "item2.md");
  EXPECT_EQ(header.title, "Release v1.2 notes");
  EXPECT_EQ(header.modifiedAt, at(2));
  EXPECT_EQ(header.wordCount, 20);
}

// Item 4 is still found through its AI title "Trip", so the query reaches the row whose own title
// is NULL. The statement turns that NULL into an empty string with COALESCE.
TEST_F(StrictSearch, NullTitleReadsAsEmpty) {
  exec("UPDATE items SET title = NULL WHERE id = 4");
  const std::vector<ItemHeader> headers = search(parsedSearchQuery("trip", SearchScope::full));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].title, "");
  EXPECT_EQ(headers[0].filepath, "item4.md");
}

// A query of flags alone has no match to run, but outside the deep scope the statement still joins
// search_index, so a row without an index entry drops out. Item 6 is starred and loses its entry,
// hence deep gives 6 and 2 while full gives only 2.
TEST_F(StrictSearch, FlagOnlyQueryNeedsAnIndexRowOutsideDeepScopeOnly) {
  ASSERT_EQ(addItem(6, "Unindexed star", "", false, /*starred=*/true), 6);
  exec("DELETE FROM search_index WHERE rowid = 6");
  EXPECT_EQ(find("is:starred", SearchScope::deep), (Ids{6, 2}));
  EXPECT_EQ(find("is:starred", SearchScope::full), (Ids{2}));
  EXPECT_EQ(count("is:starred", SearchScope::deep), 2);
}

// The raw update sets the flag without going through the store, so the index rows still match
// "notes". The deleted predicate on items is what keeps item 4 out.
TEST_F(StrictSearch, DeletedItemIsNotFoundEvenWhenItsIndexRowsRemain) {
  exec("UPDATE items SET deleted = 1 WHERE id = 4");
  for (SearchScope scope : {SearchScope::full, SearchScope::deep}) {
    SCOPED_TRACE(toString(scope));
    EXPECT_EQ(find("notes", scope), (Ids{2}));
  }
}

// The item is written to source 1 and then moved to source 2. Dated 700, it comes first when both
// namespaces are searched, which shows that one date order spans the sources rather than one list
// following another.
TEST_F(StrictSearch, OnlyTheNamespacesSourcesAreSearched) {
  const std::int64_t other = addItem(7, "Other notes", "");
  exec("UPDATE items SET source_id = 2 WHERE id = " + std::to_string(other));
  EXPECT_EQ(rowIds(search(parsedSearchQuery("notes", SearchScope::full), {"other"})), (Ids{other}));
  const std::vector<ItemHeader> both = search(parsedSearchQuery("notes", SearchScope::full), {"ns", "other"});
  EXPECT_EQ(rowIds(both), (Ids{other, 4, 2}));
  EXPECT_EQ(both[0].sourceNamespace, "other");
  EXPECT_EQ(both[1].sourceNamespace, "ns");
}

// ---- The statement on the read queue -----------------------------------------------------------

TEST_F(StrictSearch, RunsOneStatementOnTheReadQueueWithEveryValueBound) {
  {
    // Each of the two searches gets its own trace, so both can expect exactly one run. This one
    // looks at the number of bound parameters, the next one at the text with the values filled in.
    ReadQueueStatementTrace trace(db);
    EXPECT_EQ(find("failed:ocr", SearchScope::full), (Ids{3}));
    // The source id and the one failure code.
    EXPECT_EQ(trace.parameterCounts("FROM items i"), (std::vector<int>{2}));
  }
  ReadQueueStatementTrace trace(db);
  EXPECT_EQ(find("failed:ocr", SearchScope::full), (Ids{3}));
  const std::vector<std::string> runs = trace.expandedContaining("FROM items i");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find("i.source_id IN (1)"), std::string::npos) << runs[0];
  // The stage code is a bound value, while the failure kind 1 is written into the SQL itself. That
  // is why the parameter count above is 2 and not 3.
  EXPECT_NE(runs[0].find("i.failed_at_stage IN (-1) AND i.failure_kind = 1"), std::string::npos) << runs[0];
}

// Items 2 and 4 both hold "notes", but the AI title "Trip" rules out item 4. The search index is
// already used inside the subquery, so joining it again outside would be needless and would drop
// items that lack an index row.
TEST_F(StrictSearch, DeepScopeReadsTheItemsOfTheSubquerysIdsWithoutAJoin) {
  ReadQueueStatementTrace trace(db);
  EXPECT_EQ(find("notes NOT trip", SearchScope::deep), (Ids{2}));
  const std::vector<std::string> runs = trace.expandedContaining("CROSS JOIN items i");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].find("JOIN search_index"), std::string::npos) << runs[0];
  // The subquery's texts are bound first, as their placeholders come first.
  EXPECT_NE(runs[0].find("    FROM (SELECT id FROM ("), std::string::npos) << runs[0];
  // In SQLite, CROSS JOIN fixes the loop order, so the matched ids drive the lookup of items. NOT
  // INDEXED keeps the secondary indexes out of it, while the lookup by row id remains possible.
  EXPECT_NE(runs[0].find(") m\n    CROSS JOIN items i NOT INDEXED ON i.id = m.id\n"
                         "    WHERE i.source_id IN (1) AND (i.deleted IS NULL OR i.deleted = 0)\n"),
            std::string::npos)
      << runs[0];
}

// ---- Paging and namespaces ---------------------------------------------------------------------

struct PageCase {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  Ids expected;
};

// The limit has a floor of 1 and the offset a floor of 0: limit 0 or -2 still gives the newest
// row, and limit 1 with offset -3 reads from the start. An offset without a limit is dropped, so
// offset 1 alone returns both rows.
TEST_F(StrictSearch, PagingRaisesLimitAndOffsetToTheirFloorsAndIgnoresALoneOffset) {
  const std::vector<PageCase> cases = {
      {0, std::nullopt, {4}}, {-2, std::nullopt, {4}},   {1, 1, {2}},
      {1, -3, {4}},           {std::nullopt, 1, {4, 2}}, {5, 0, {4, 2}},
  };
  for (const PageCase& c : cases) {
    // Here -99 stands for an absent value in the failure message; it is never passed to the
    // search.
    SCOPED_TRACE(testing::Message() << "limit " << c.limit.value_or(-99) << " offset "
                                    << c.offset.value_or(-99));
    EXPECT_EQ(find("notes", SearchScope::full, c.limit, c.offset), c.expected);
  }
  EXPECT_EQ(count("notes", SearchScope::full), 2);
}

// Both ways of reading a page, run on the fixture with many matches, equal dates and missing
// dates: the same rows in the same order for every page.
TEST_F(StrictSearch, TheWalkReadsTheRowsTheSortReadsInTheSameOrder) {
  // Rows 6 to 45 follow the five fixture rows, so n and the row id agree and the raw updates below
  // can address the rows by id.
  for (std::int64_t n = 6; n <= 45; ++n) ASSERT_EQ(addItem(n, "More notes " + std::to_string(n), "notes"), n);
  // Eleven rows share one date, so their order rests on the second sort key, the ascending id.
  // Both ways of reading must break such ties alike, or pages would repeat or skip rows.
  exec("UPDATE items SET modified_at = 1000 WHERE id BETWEEN 10 AND 20");
  // SQLite treats NULL as smaller than any number, so in descending order these rows come last.
  // The walk has to reach them there too.
  exec("UPDATE items SET modified_at = NULL WHERE id IN (25, 26, 2)");
  exec("UPDATE items SET modified_at = 500 WHERE id IN (30, 4, 31)");
  // Starred rows are now spread thinly among the matches: of the 39 rows that "notes" finds after
  // all the changes here, 13 are starred. The walk then has to pass over many rows to fill a page.
  exec("UPDATE items SET is_starred = 1 WHERE id % 3 = 0");
  // The items added last among the oldest, newest first in reverse id order: the walk's ids then jump
  // down and up the match list.
  exec("UPDATE items SET modified_at = 100 - id WHERE id BETWEEN 38 AND 45");
  // A deleted item and one without its index row are read by the walk and must not be kept.
  exec("UPDATE items SET deleted = 1 WHERE id IN (8, 33)");
  // Row 12 and the deleted row 33 are multiples of 3, so the starred query meets both kinds of
  // unwanted row as well.
  exec("DELETE FROM search_index WHERE rowid = 12");
  const auto calendar = makeCurrentCalendar();
  for (const auto& [text, scope] :
       std::vector<std::pair<const char*, SearchScope>>{{"notes", SearchScope::full},
                                                        {"notes is:starred", SearchScope::full},
                                                        {"more", SearchScope::titles}}) {
    // One plan serves both orders and all the pages of a text, so a difference in the rows can
    // only come from the way they are read.
    const std::optional<StrictSearchPlan> plan = planStrictSearch(
        parsedSearchQuery(text, scope), StrictSearchKind::items, platform::Clock::system(), *calendar);
    ASSERT_TRUE(plan.has_value());
    // "more" has 37 matches, so offset 36 leaves one row for a page of two, and offset 40 lies
    // past the end for every text. The pairs {0, 0} and {3, -2} check that both readings apply the
    // same floors.
    for (const auto& [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1, 0}, {3, 0}, {5, 7}, {10, 10}, {100, 0}, {4, 40}, {2, 36}, {0, 0}, {3, -2}}) {
      SCOPED_TRACE(testing::Message() << text << " limit " << limit << " offset " << offset);
      // Prepares a statement and binds its values by type. SQLite numbers parameters from 1, so
      // value i goes to index i + 1, and the parameter list must stand in the order of the
      // placeholders.
      const auto bound = [](sqlite3* connection, const SearchStatement& statement) {
        auto prepared = std::make_unique<Statement>(connection, statement.sql);
        EXPECT_TRUE(prepared->ok()) << sqlite3_errmsg(connection);
        for (std::size_t i = 0; i < statement.parameters.size(); ++i) {
          const int index = static_cast<int>(i + 1);
          if (const auto* integer = std::get_if<std::int64_t>(&statement.parameters[i])) {
            sqlite3_bind_int64(*prepared, index, *integer);
          } else if (const auto* real = std::get_if<double>(&statement.parameters[i])) {
            sqlite3_bind_double(*prepared, index, *real);
          } else {
            // SQLITE_TRANSIENT makes SQLite copy the text. The copy is needed because the matches
            // statement is passed in below as a temporary, which is gone before the prepared
            // statement is stepped.
            sqlite3_bind_text(*prepared, index, std::get<std::string>(statement.parameters[i]).c_str(), -1,
                              SQLITE_TRANSIENT);
          }
        }
        return prepared;
      };
      const auto rowsOf = [&](StrictSearchOrder order) {
        const SearchStatement statement =
            assembleStrictSearchStatement(*plan, {1}, StrictSearchKind::items, limit, offset, order);
        return db.onReadQueue([&] {
          // Declared before the prepared statements and so destroyed after them: they are
          // finalized while the connection is still leased.
          ReadLease lease = db->internals().readLease();
          const auto prepared = bound(lease.get(), statement);
          Ids ids;
          // The sorted form carries its match and its LIMIT and OFFSET in the SQL, so stepping it
          // to the end gives the page directly.
          if (order == StrictSearchOrder::sortMatches) {
            while (prepared->step() == SQLITE_ROW) ids.push_back(sqlite3_column_int64(*prepared, 0));
            return ids;
          }
          // The walked SQL has neither the match nor the paging. This second statement lists the
          // matching row ids, and stepWalkedPage uses it to decide which of the walked rows belong
          // to the page, passing those to the callback in order.
          const auto matches = bound(lease.get(), strictSearchMatchesStatement(*plan));
          const int code = stepWalkedPage(*prepared, *matches, limit, offset, [&](sqlite3_stmt* row) {
            ids.push_back(sqlite3_column_int64(row, 0));
          });
          // SQLITE_ROW means a row was read and SQLITE_DONE that none is left. Any other code is
          // an error, which might otherwise pass for a short page.
          EXPECT_TRUE(code == SQLITE_ROW || code == SQLITE_DONE) << code;
          return ids;
        });
      };
      const Ids sorted = rowsOf(StrictSearchOrder::sortMatches);
      EXPECT_EQ(rowsOf(StrictSearchOrder::walkNewestFirst), sorted);
      // Two empty lists are equal, so the comparison alone could pass without reading anything. At
      // offset 0 all three texts have matches, and the page must hold some.
      if (offset == 0) {
        EXPECT_FALSE(sorted.empty());
      }
    }
  }
}

// The page and its count read together give what the two operations give apart, page by page,
// the page asked for lowered to the last one the count leaves.
TEST_F(StrictSearch, APageWithItsCountMatchesTheCountAndTheItemsReadApart) {
  const std::vector<std::pair<const char*, SearchScope>> queries = {
      {"notes", SearchScope::full}, {"budget", SearchScope::deep}, {"is:starred", SearchScope::full},
      {"money", SearchScope::full}, {"money", SearchScope::deep},  {"trip", SearchScope::titles},
      {"item*", SearchScope::full}, {"", SearchScope::full},
  };
  // Enough matches of "notes" for the first pages to be walked, with equal dates among them.
  for (std::int64_t n = 6; n <= 45; ++n) ASSERT_EQ(addItem(n, "More notes " + std::to_string(n), "notes"), n);
  exec("UPDATE items SET modified_at = 1000 WHERE id BETWEEN 10 AND 20");
  for (const auto& [text, scope] : queries) {
    for (const std::int64_t pageSize : {1, 2, 3, 100}) {
      for (const std::int64_t requested : {1, 2, 3, 7}) {
        SCOPED_TRACE(testing::Message()
                     << toString(scope) << " " << text << " size " << pageSize << " page " << requested);
        // The total is read from the count operation instead of being written down, so the
        // expected page follows from whatever each text matches, including zero for the empty
        // text.
        const std::int64_t total = count(text, scope);
        // Rounds up to whole pages, with at least one. The 42 matches of "notes" at size 100 give
        // (42 + 99) / 100 = 1, so a request for page 7 is lowered to page 1; at size 3 they give
        // 14 pages and page 7 stands. A total of 0 also leads to page 1.
        const std::int64_t lastPage = std::max<std::int64_t>(1, (total + pageSize - 1) / pageSize);
        const std::int64_t page = std::min(requested, lastPage);
        const std::vector<ItemHeader> apart =
            search(parsedSearchQuery(text, scope), {kNamespace}, pageSize, (page - 1) * pageSize);
        const StrictSearchPage together = awaitResult(searchItemsPage(
            db.db(), parsedSearchQuery(text, scope), {kNamespace}, kLanguage, pageSize, requested));
        EXPECT_EQ(together.totalItems, total);
        EXPECT_EQ(together.page, page);
        EXPECT_EQ(rowIds(together.headers), rowIds(apart));
        // An assertion rather than an expectation, because the loop below indexes both lists up to
        // the length of one of them.
        ASSERT_EQ(together.headers.size(), apart.size());
        for (std::size_t i = 0; i < apart.size(); ++i) {
          EXPECT_EQ(together.headers[i].title, apart[i].title);
          EXPECT_EQ(together.headers[i].sourceNamespace, apart[i].sourceNamespace);
          EXPECT_EQ(together.headers[i].modifiedAt, apart[i].modifiedAt);
        }
      }
    }
  }
  // With no namespaces there is nothing to count, and the page number still comes back as 1 rather
  // than 0.
  const StrictSearchPage none = awaitResult(
      searchItemsPage(db.db(), parsedSearchQuery("notes", SearchScope::full), {}, kLanguage, 10, 1));
  EXPECT_EQ(none.totalItems, 0);
  EXPECT_EQ(none.page, 1);
  EXPECT_TRUE(none.headers.empty());
}

// A count asked again while nothing was committed is the one read last; a commit of the program's
// writer or of another connection to the same file is counted at the next call.
TEST_F(StrictSearch, ACountAskedAgainFollowsEveryCommit) {
  EXPECT_EQ(count("notes", SearchScope::full), 2);
  // Nothing was committed since the call before, so this is the case in which the last count may
  // be reused. The different text that follows must get its own count of 1 and not the remembered
  // 2.
  EXPECT_EQ(count("notes", SearchScope::full), 2);
  EXPECT_EQ(count("budget", SearchScope::full), 1);
  ASSERT_EQ(addItem(6, "More notes", "kept"), 6);
  EXPECT_EQ(count("notes", SearchScope::full), 3);
  // A write by plain SQL, not by an item store call, must also make the remembered count stale.
  exec("UPDATE items SET deleted = 1 WHERE id = 6;");
  EXPECT_EQ(count("notes", SearchScope::full), 2);

  // This commit comes from a connection of its own, so a check that watched only the program's
  // writer would keep answering 2.
  ASSERT_TRUE(
      testing_support::execOnAnotherConnection(db.file(), "UPDATE items SET deleted = 1 WHERE id = 4;"));
  EXPECT_EQ(count("notes", SearchScope::full), 1);
}

// Names are trimmed before they are looked up, so "ns", " ns " and "ns\n" are one namespace and
// must not double the rows or the count. A blank or unknown name yields no source and therefore no
// rows, not a search over all sources.
TEST_F(StrictSearch, BlankNamespacesFindNothingAndRepeatedOnesCountOnce) {
  EXPECT_EQ(rowIds(search(parsedSearchQuery("notes", SearchScope::full), {"  "})), Ids{});
  EXPECT_EQ(count("notes", SearchScope::full, {"  ", "\n"}), 0);
  EXPECT_EQ(rowIds(search(parsedSearchQuery("notes", SearchScope::full), {"ns", " ns ", "ns\n"})),
            (Ids{4, 2}));
  EXPECT_EQ(count("notes", SearchScope::full, {"ns", " ns "}), 2);
  EXPECT_EQ(rowIds(search(parsedSearchQuery("notes", SearchScope::full), {"missing"})), Ids{});
}

TEST(StrictSearchStartup, EmptyNamespaceListAnswersWithoutAwaitingTheStartup) {
  SourcesDatabase::Options options;
  // Startup stays held until the release at the end of the test. An operation that waited for it
  // would block in awaitResult, so reaching the release at all is part of what is checked.
  options.holdStartupForTesting = true;
  TestDatabase held(std::move(options), /*waitForStartup=*/false);
  const SearchQuery query = parsedSearchQuery("notes", SearchScope::deep);
  EXPECT_TRUE(awaitResult(searchItems(held.db(), query, {}, kLanguage, std::nullopt, std::nullopt)).empty());
  EXPECT_EQ(awaitResult(countSearchItems(held.db(), query, {}, kLanguage)), 0);
  // Lets the startup go on once the answers are in, so the database is not torn down with its
  // startup still held.
  held->releaseStartupForTesting();
}

// ---- Texts the query language and FTS5 read differently ------------------------------------------

TEST_F(StrictSearch, NegationsAndPunctuationWorkAlikeInTitlesFullAndDeep) {
  // FTS5 has NOT only between two operands, so a leading NOT cannot be handed to it as it stands.
  // "NOT trip notes" negates "trip" alone and requires "notes", which leaves item 2; negating both
  // words together would also bring in items 1 and 3. "budget OR NOT notes" joins {3} with {3, 1}.
  const std::vector<std::pair<const char*, Ids>> cases = {
      {"NOT notes", {3, 1}},
      {"notes NOT trip", {2}},
      {"NOT trip notes", {2}},
      {"budget OR NOT notes", {3, 1}},
  };
  for (SearchScope scope : {SearchScope::titles, SearchScope::full, SearchScope::deep}) {
    for (const auto& [text, expected] : cases) {
      SCOPED_TRACE(testing::Message() << toString(scope) << " " << text);
      EXPECT_EQ(find(text, scope), expected);
      EXPECT_EQ(count(text, scope), static_cast<std::int64_t>(expected.size()));
    }
  }
}

TEST_F(StrictSearch, PunctuationInAValueIsSearchedAsText) {
  const std::vector<QueryCase> cases = {
      {"title:e-mail", SearchScope::titles, {1}}, {"v1.2", SearchScope::full, {2}},
      {"e-ma*", SearchScope::full, {1}},          {"c++", SearchScope::deep, {2}},
      {"\"AND\"", SearchScope::deep, {3}},
  };
  // The level is raised before the capture starts, so that a statement failure would be written to
  // the output inspected at the end.
  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(find(c.text, c.scope), c.expected);
  }
  // Texts FTS5 would refuse as syntax: the statement must run, whatever it finds.
  for (const char* text : {"-foo", "10.5", "tag:foo,AND"}) {
    for (SearchScope scope : {SearchScope::titles, SearchScope::full, SearchScope::deep}) {
      SCOPED_TRACE(testing::Message() << toString(scope) << " " << text);
      // What these texts find is left open; the search and the count just have to agree. Two empty
      // results would agree as well, which is why the log is also checked for failures.
      EXPECT_EQ(static_cast<std::int64_t>(find(text, scope).size()), count(text, scope));
    }
  }
  const std::string output = GetCapturedStdout();
  EXPECT_EQ(output.find("Failed"), std::string::npos) << output;
}

TEST_F(StrictSearch, AWordHoldingNothingTheIndexKeepsAsksForNothingInEveryScope) {
  // The returned ids are kept because n is 10 and 11 here while the table holds five rows, so the
  // row ids differ from n.
  const std::int64_t salt = addItem(10, "Salt & Pepper_notes", "seasoning for two");
  const std::int64_t rock = addItem(11, "Rock + Roll / Blues", "the 2020\u20132021 tour \U0001F3B8");
  // Found only by a search for the keyword of "title:&".
  ASSERT_GT(addItem(12, "A title of its own", "title words"), 0);
  const std::vector<SearchScope> textScopes = {SearchScope::titles, SearchScope::full, SearchScope::deep,
                                               SearchScope::semantic};
  // The scopes belong to each case because "tour" with an emoji differs by scope: the word stands
  // only in the content of the second item, so deep finds it and full does not.
  struct Case {
    std::vector<SearchScope> scopes;
    const char* text;
    Ids expected;
  };
  // A word without any indexable character neither demands nor excludes anything. "Salt &
  // Pepper_notes" needs just its real words, "OR &" adds no rows and "NOT &" removes none. When
  // nothing but such words is left, the result is empty, not the whole table.
  const std::vector<Case> cases = {
      {textScopes, "Salt & Pepper_notes", {salt}},
      {textScopes, "Salt&Pepper_notes", {salt}},
      {textScopes, "& Pepper_notes", {salt}},
      {textScopes, "\"&\" Pepper_notes &*", {salt}},
      {textScopes, "Pepper_notes OR &", {salt}},
      {textScopes, "Pepper_notes NOT &", {salt}},
      {textScopes, "title:\"Salt & Pepper_notes\"", {salt}},
      {textScopes, "Rock + Roll", {rock}},
      {textScopes, "Rock / Blues", {rock}},
      {textScopes, "Roll \u2013 Blues \u2014", {rock}},
      {{SearchScope::deep}, "tour \U0001F3B8", {rock}},
      {{SearchScope::full}, "tour \U0001F3B8", {}},
      {textScopes, "&", {}},
      {textScopes, "& + / \u2013 \U0001F389", {}},
      {textScopes, "title:&", {}},
      {textScopes, "tag:&", {}},
  };
  for (const Case& c : cases) {
    for (SearchScope scope : c.scopes) {
      SCOPED_TRACE(testing::Message() << toString(scope) << " " << c.text);
      EXPECT_EQ(find(c.text, scope), c.expected);
      EXPECT_EQ(count(c.text, scope), static_cast<std::int64_t>(c.expected.size()));
    }
  }
}

// The indexes split words at spaces and punctuation, as the README says: a run of Chinese or
// Japanese characters is one word, found whole and not by a word inside it.
TEST_F(StrictSearch, AWordInsideARunOfChineseOrJapaneseCharactersIsFoundOnlyAsTheWholeRun) {
  // Title and content hold the same run of characters, so all three scopes have it to find. The
  // two shorter texts are the start and an inner part of that run, and neither is a word of the
  // index.
  const std::int64_t forecast =
      addItem(30, "\u6771\u4eac\u306e\u5929\u6c17\u4e88\u5831", "\u6771\u4eac\u306e\u5929\u6c17\u4e88\u5831");
  for (SearchScope scope : {SearchScope::titles, SearchScope::full, SearchScope::deep}) {
    SCOPED_TRACE(toString(scope));
    EXPECT_EQ(find("\u6771\u4eac\u306e\u5929\u6c17\u4e88\u5831", scope), Ids{forecast});
    EXPECT_EQ(find("\u6771\u4eac", scope), Ids{});
    EXPECT_EQ(find("\u5929\u6c17", scope), Ids{});
  }
}

// ---- Planning ------------------------------------------------------------------------------------

TEST_F(StrictSearch, ParseIssuesAreLoggedAndTheWholeTextIsSearchedAsOnePhrase) {
  // The unknown filter cannot be applied, so the typed text becomes a phrase. Its punctuation
  // carries no words, which leaves "is" followed by "bogus", and the title of this item has them
  // side by side.
  const std::int64_t bogus = addItem(8, "What is bogus here", "");
  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  const Ids found = find("(is:bogus)", SearchScope::full);
  const std::string output = GetCapturedStdout();
  EXPECT_EQ(found, (Ids{bogus}));
  EXPECT_NE(output.find("Search query reported parse issues: "), std::string::npos) << output;
  EXPECT_NE(output.find("is:bogus"), std::string::npos) << output;
}

TEST_F(StrictSearch, EmptyTextFindsNothingAndLogsNothing) {
  // The content index is filled on its first use, which logs its rebuild.
  awaitResult(db->searchIndex().ensureContentIndexReady());
  // Raised only after the content index is ready, so the empty output shows that the blank
  // searches themselves are silent even at this level.
  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  for (SearchScope scope : {SearchScope::full, SearchScope::deep}) {
    EXPECT_EQ(find("  \n", scope), Ids{});
    EXPECT_EQ(count("", scope), 0);
  }
  EXPECT_EQ(GetCapturedStdout(), "");
}

// ---- The index checks before a search ----------------------------------------------------------

TEST_F(StrictSearch, OnceTheIndexIsFoundReadyASearchDoesNotQueueBehindTheWrites) {
  // The first search lets the index checks run and be remembered. Without it the second search
  // might need the write queue, which the task posted below keeps busy.
  ASSERT_EQ(find("travel", SearchScope::full), (Ids{4}));
  std::promise<void> release;
  // A shared future can be copied, so the posted task holds its own copy. The other locals are
  // captured by reference, which holds because the test waits for the task's answer before it
  // ends.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> searchDone = false;
  std::promise<bool> doneWhileWritesWaited;
  db->dbQueue().post([&, released] {
    // Bounded, so a search that does queue here fails the test rather than hanging it.
    released.wait_for(std::chrono::seconds(30));
    doneWhileWritesWaited.set_value(searchDone.load());
  });
  EXPECT_EQ(find("travel", SearchScope::full), (Ids{4}));
  // Must be set before the release, since the task reads it as soon as it wakes. Had the search
  // queued behind the task, the task would time out after 30 seconds, read false, and fail the
  // last expectation.
  searchDone = true;
  release.set_value();
  EXPECT_TRUE(doneWhileWritesWaited.get_future().get());
}

TEST_F(StrictSearch, AnotherLanguageOrAWriteSinceTheLastCheckChecksAgain) {
  ASSERT_EQ(find("paris", SearchScope::deep), (Ids{4}));
  ASSERT_EQ(find("paris", SearchScope::deep), (Ids{4}));
  // Empties the index behind the back of the earlier checks. The commit must make the next deep
  // search look again and rebuild, otherwise "paris" would find nothing.
  exec("DELETE FROM content_index");
  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  EXPECT_EQ(find("paris", SearchScope::deep), (Ids{4}));
  // The same database is now searched with language "de" after "en", so the remembered check no
  // longer applies. The row must still be found once the index has been rebuilt for the new
  // language.
  EXPECT_EQ(rowIds(awaitResult(searchItems(db.db(), parsedSearchQuery("travel", SearchScope::full),
                                           {kNamespace}, "de", std::nullopt, std::nullopt))),
            (Ids{4}));
  const std::string output = GetCapturedStdout();
  EXPECT_NE(output.find("Content FTS index empty; rebuilding"), std::string::npos) << output;
  EXPECT_NE(output.find("FTS language changed; rebuilding for language=de"), std::string::npos) << output;
}

// The same text is searched before and after a rebuild and again after an insert, so a statement
// kept from the first call must read the current index rows and not those it saw when it was
// prepared.
TEST_F(StrictSearch, AKeptStatementFindsTheRowsOfARebuiltIndexAndOfNewItems) {
  EXPECT_EQ(find("notes", SearchScope::full), (Ids{4, 2}));
  awaitResult(db->searchIndex().rebuildSearchIndex(kLanguage));
  EXPECT_EQ(find("notes", SearchScope::full), (Ids{4, 2}));
  ASSERT_EQ(addItem(6, "Late notes", "written last"), 6);
  EXPECT_EQ(find("notes", SearchScope::full), (Ids{6, 4, 2}));
  EXPECT_EQ(count("notes", SearchScope::full), 3);
}

// Plans are made from the query, the clock and the calendar alone, so these tests need no
// database.
class StrictSearchPlanning : public ::testing::Test {
 protected:
  std::optional<StrictSearchPlan> plan(const SearchQuery& query) {
    return planStrictSearch(query, StrictSearchKind::items, platform::Clock::system(), *calendar);
  }
  std::unique_ptr<icu::Calendar> calendar = makeCurrentCalendar();
};

// The query is filled by hand and has no parsed tree. The text is trimmed and taken as a single
// term for any field, so "loose words" stays together.
TEST_F(StrictSearchPlanning, DeepScopeWithoutATreeSearchesTheTextAsOneTerm) {
  SearchQuery query;
  query.text = "  loose words ";
  query.scope = SearchScope::deep;
  const std::optional<StrictSearchPlan> planned = plan(query);
  ASSERT_TRUE(planned.has_value());
  const SearchExpression term = SearchExpression::term(SearchField::any, "loose words");
  // Compared with what the builders give for the same term instead of with literal SQL, so a
  // change in the builders' wording does not break this test.
  EXPECT_EQ(planned->deepMatch, DeepSearchSQLBuilder(term).build());
  EXPECT_EQ(planned->components, SearchSQLBuilder(SearchScope::deep, term).build());
}

// The deep scope searches through a subquery of ids, while the scopes listed here match the search
// index directly. Their plans must therefore carry an FTS clause and no deep match.
TEST_F(StrictSearchPlanning, OnlyTheDeepScopeHasADeepMatch) {
  for (SearchScope scope :
       {SearchScope::semantic, SearchScope::titles, SearchScope::tags, SearchScope::full}) {
    SCOPED_TRACE(toString(scope));
    const std::optional<StrictSearchPlan> planned = plan(parsedSearchQuery("foo", scope));
    ASSERT_TRUE(planned.has_value());
    EXPECT_FALSE(planned->deepMatch.has_value());
    EXPECT_TRUE(planned->components.ftsClause.has_value());
  }
}

// Even in the deep scope there is no text to look for here, so the plan has neither kind of match.
// It must still exist, since having no plan would mean finding nothing.
TEST_F(StrictSearchPlanning, FiltersAloneNeedNoTextPart) {
  const std::optional<StrictSearchPlan> planned =
      plan(parsedSearchQuery("is:starred day:week", SearchScope::deep));
  ASSERT_TRUE(planned.has_value());
  EXPECT_FALSE(planned->deepMatch.has_value());
  EXPECT_FALSE(planned->components.ftsClause.has_value());
  EXPECT_TRUE(planned->components.requireStarred);
}

// What the search field says beside the results of a query the search could not run as typed: the
// parser's first problem (what is left is still searched), or that there is nothing to search for
// (and nothing is found); nothing for a query read whole, whatever it finds. Asking logs nothing.
TEST_F(StrictSearch, AQueryThatCannotRunAsTypedIsToldWhyAndOneReadWholeIsNot) {
  // A row that the word "memo" does find, so the empty results expected below cannot be put down
  // to a table without matches.
  const std::int64_t memo = addItem(20, "Memo about the launch", "a memo");
  const std::string nothing(kSearchQueryNothingToSearchMessage);
  struct Case {
    const char* text;
    std::optional<std::string> notice;
  };
  // A notice depends on how the text was read, not on what it finds: "nowhere-to-be-found" matches
  // nothing but gets no notice, and neither does blank text. For "title:(memo" and "memo title:"
  // the parser's own message is expected, as a word is left to search.
  const std::vector<Case> cases = {
      {"&", nothing},
      {"\U0001F33B", nothing},
      {"& + / \u2013", nothing},
      {"title:&", nothing},
      {"tag:&", nothing},
      {"title:(memo", std::string("Expected value after title:")},
      {"memo title:", std::string("Expected value after title:")},
      {"(is:bogus)", std::string("Unknown filter: is:bogus")},
      {"memo", std::nullopt},
      {"title:memo", std::nullopt},
      {"nowhere-to-be-found", std::nullopt},
      {"is:starred", std::nullopt},
      {"   ", std::nullopt},
  };
  for (SearchScope scope : {SearchScope::titles, SearchScope::full, SearchScope::deep}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << toString(scope) << " " << c.text);
      const SearchQuery query = parsedSearchQuery(c.text, scope);
      // The capture surrounds the notice call alone, because the search further down may write log
      // lines of its own.
      CaptureStdout();
      const std::optional<std::string> notice = strictSearchNotice(query, platform::Clock::system());
      EXPECT_EQ(GetCapturedStdout(), "");
      EXPECT_EQ(notice, c.notice);
      // The message claims that there is nothing to search for, so the search for the same text
      // has to come back empty in that scope.
      if (notice == nothing) {
        EXPECT_EQ(find(c.text, scope), Ids{});
      }
    }
  }
  EXPECT_EQ(find("memo", SearchScope::titles), Ids{memo});
}

// ---- Statement assembly ----------------------------------------------------------------------------

// The columns every items statement reads, in the lines the statement writes them.
constexpr const char* kItemsStatementColumns =
    "    SELECT i.id,\n"
    "           i.display_name AS filepath,\n"
    "           COALESCE(i.title, '') AS title,\n"
    "           i.modified_at,\n"
    "           i.word_count,\n"
    "           i.source_id\n";

// Turns on flags, dates, a match and failure stages at once, because the placeholders are
// positional: a predicate moved in the SQL without its value would bind the wrong one. Limit 0 and
// offset -5 appear as the bound values 1 and 0.
TEST(StrictSearchStatement, ItemsStatementHoldsEveryPredicateInOrderAndPagesLast) {
  StrictSearchPlan plan;
  plan.scope = SearchScope::full;
  plan.components.ftsClause = "x";
  plan.components.requireStarred = true;
  plan.components.requireYouTube = true;
  plan.components.datePredicates = {{DateComparisonOperator::greaterOrEqual, 10},
                                    {DateComparisonOperator::less, 20.5}};
  plan.components.failureStages = {SearchFailureStage::ocr, SearchFailureStage::titles};
  const SearchStatement statement =
      assembleStrictSearchStatement(plan, {7, 9}, StrictSearchKind::items, 0, -5);
  // The deleted test needs its parentheses, as AND binds tighter than OR in SQL. The id after the
  // date in ORDER BY settles the order of rows with equal dates, without which neighbouring pages
  // could overlap.
  EXPECT_EQ(
      statement.sql,
      std::string(kItemsStatementColumns) +
          "    FROM search_index\n"
          "    CROSS JOIN items i NOT INDEXED ON i.id = search_index.rowid\n"
          "    WHERE i.source_id IN (?,?) AND (i.deleted IS NULL OR i.deleted = 0) AND "
          "COALESCE(i.is_starred, 0) = 1 AND (COALESCE(json_extract(i.metadata_json, '$.isYouTubeVideo'), "
          "json_extract(i.metadata_json, '$.source_metadata.isYouTubeVideo')) = 1) AND search_index MATCH ? "
          "AND i.modified_at >= ? AND i.modified_at < ? AND i.failed_at_stage IN (?,?) AND "
          "i.failure_kind = 1\n"
          "    ORDER BY i.modified_at DESC, i.id\n"
          "    LIMIT ? OFFSET ?");
  // Reads in placeholder order: two sources, the match text, two dates as doubles, the stage codes
  // -1 for OCR and 4 for titles, then limit and offset.
  EXPECT_EQ(statement.parameters, (std::vector<SearchParameter>{
                                      std::int64_t{7}, std::int64_t{9}, std::string("x"), 10.0, 20.5,
                                      std::int64_t{-1}, std::int64_t{4}, std::int64_t{1}, std::int64_t{0}}));
}

// The walk keeps every filter of the sorted form but the match, which it reads as a list of ids,
// and applies the paging itself; only the source of the rows changes.
TEST(StrictSearchStatement, TheWalkReadsTheDateIndexAndMatchesThroughTheIndexRows) {
  StrictSearchPlan plan;
  plan.scope = SearchScope::full;
  plan.components.ftsClause = "x";
  plan.components.requireStarred = true;
  plan.components.datePredicates = {{DateComparisonOperator::greaterOrEqual, 10}};
  // Limit 5 and offset 10 are passed in but must show up neither in the SQL nor in the parameters.
  // A LIMIT here would cut rows off before the match had been applied to them.
  const SearchStatement walked = assembleStrictSearchStatement(plan, {7, 9}, StrictSearchKind::items, 5, 10,
                                                               StrictSearchOrder::walkNewestFirst);
  // INDEXED BY makes SQLite refuse the statement if that index cannot be used, so a walk cannot
  // silently turn into a full sort. The empty line is where the sorted form would have a join.
  EXPECT_EQ(walked.sql, std::string(kItemsStatementColumns) +
                            "    FROM items i INDEXED BY idx_items_modified\n"
                            "\n"
                            "    WHERE i.source_id IN (?,?) AND (i.deleted IS NULL OR i.deleted = 0) AND "
                            "COALESCE(i.is_starred, 0) = 1 AND i.modified_at >= ?\n"
                            "    ORDER BY i.modified_at DESC, i.id\n");
  // The match and the paging are the walk's, applied to its rows as they are read.
  EXPECT_EQ(walked.parameters, (std::vector<SearchParameter>{std::int64_t{7}, std::int64_t{9}, 10.0}));
  EXPECT_EQ(strictSearchMatchesStatement(plan),
            (SearchStatement{"SELECT rowid FROM search_index WHERE search_index MATCH ? ORDER BY rowid DESC",
                             {std::string("x")}}));
  EXPECT_TRUE(strictSearchCanWalk(plan));

  // Counts, the deep scope, a set of row ids and a plan without a match are never walked.
  EXPECT_EQ(assembleStrictSearchStatement(plan, {7}, StrictSearchKind::count, 5, 0,
                                          StrictSearchOrder::walkNewestFirst),
            assembleStrictSearchStatement(plan, {7}, StrictSearchKind::count, 5, 0));
  // Three variations of a plan that can be walked, each with one thing changed: a deep match, an
  // id match, or no match text at all. For these the requested order must have no effect on the
  // statement.
  StrictSearchPlan deep = plan;
  deep.scope = SearchScope::deep;
  deep.deepMatch = DeepSearchSQLMatch{"SELECT 1 AS id", {}};
  StrictSearchPlan ids = plan;
  ids.components.idMatch = DeepSearchSQLMatch{"SELECT 2 AS id", {}};
  StrictSearchPlan flags = plan;
  flags.components.ftsClause.reset();
  for (const StrictSearchPlan* other : {&deep, &ids, &flags}) {
    EXPECT_FALSE(strictSearchCanWalk(*other));
    EXPECT_EQ(assembleStrictSearchStatement(*other, {7}, StrictSearchKind::items, 5, 0,
                                            StrictSearchOrder::walkNewestFirst),
              assembleStrictSearchStatement(*other, {7}, StrictSearchKind::items, 5, 0));
  }
}

// For a page of 100 the line lies at 800 matches, eight times the rows up to the end of the page;
// 799 is too few. With 2006 matches the page ending at row 200 pays, at about ten times, and the
// one ending at row 300 does not, at less than seven. Limit 0 and offset -1 do not pay either.
TEST(StrictSearchStatement, TheWalkPaysOnlyForAPageAmongTheFirstOfManyMatches) {
  struct Case {
    std::int64_t count, limit, offset;
    bool pays;
  };
  for (const Case& c : std::vector<Case>{{2006, 100, 0, true},
                                         {2006, 100, 100, true},
                                         {2006, 100, 200, false},
                                         {800, 100, 0, true},
                                         {799, 100, 0, false},
                                         {5, 100, 0, false},
                                         {0, 100, 0, false},
                                         {2006, 0, 0, false},
                                         {2006, 100, -1, false}}) {
    EXPECT_EQ(strictSearchWalkPays(c.count, c.limit, c.offset), c.pays)
        << c.count << " " << c.limit << " " << c.offset;
  }
}

// Limit 10 and offset 2 are given on purpose and must be ignored: an offset of 2 would skip the
// single row a COUNT returns.
TEST(StrictSearchStatement, CountHasNoOrderAndNoPaging) {
  StrictSearchPlan plan;
  plan.scope = SearchScope::titles;
  plan.components.ftsClause = "x";
  const SearchStatement statement = assembleStrictSearchStatement(plan, {3}, StrictSearchKind::count, 10, 2);
  EXPECT_EQ(statement.sql,
            "    SELECT COUNT(*)\n"
            "    FROM search_index\n"
            "    CROSS JOIN items i NOT INDEXED ON i.id = search_index.rowid\n"
            "    WHERE i.source_id IN (?) AND (i.deleted IS NULL OR i.deleted = 0) AND search_index MATCH ?");
  EXPECT_EQ(statement.parameters, (std::vector<SearchParameter>{std::int64_t{3}, std::string("x")}));
}

// The starred flag is written into the SQL without a placeholder, so just the source id and the
// limit are bound. The statement must end at LIMIT, since an OFFSET placeholder without a value
// would shift the binding.
TEST(StrictSearchStatement, LimitWithoutOffsetBindsOnlyTheLimit) {
  StrictSearchPlan plan;
  plan.components.requireStarred = true;
  const SearchStatement statement =
      assembleStrictSearchStatement(plan, {1}, StrictSearchKind::items, 3, std::nullopt);
  EXPECT_TRUE(statement.sql.ends_with("\n    LIMIT ?")) << statement.sql;
  EXPECT_EQ(statement.parameters, (std::vector<SearchParameter>{std::int64_t{1}, std::int64_t{3}}));
}

TEST(StrictSearchStatement, DeepMatchReplacesTheIndexMatchWithoutAJoin) {
  StrictSearchPlan plan;
  plan.scope = SearchScope::deep;
  // Present to show that the deep match takes precedence: this text must reach neither the SQL nor
  // the bound values.
  plan.components.ftsClause = "unused";
  plan.deepMatch = DeepSearchSQLMatch{"SELECT 1 AS id WHERE ? <> ?", {"a", "b"}};
  const SearchStatement statement =
      assembleStrictSearchStatement(plan, {4, 5}, StrictSearchKind::count, {}, {});
  EXPECT_EQ(statement.sql,
            "    SELECT COUNT(*)\n"
            "    FROM (SELECT 1 AS id WHERE ? <> ?) m\n"
            "    CROSS JOIN items i NOT INDEXED ON i.id = m.id\n"
            "    WHERE i.source_id IN (?,?) AND (i.deleted IS NULL OR i.deleted = 0)");
  // The subquery's texts come first, as their placeholders do.
  EXPECT_EQ(statement.parameters, (std::vector<SearchParameter>{std::string("a"), std::string("b"),
                                                                std::int64_t{4}, std::int64_t{5}}));
}

// The id subquery drives the statement as a deep match does, but outside the deep scope
// search_index is still joined, so items without an index row stay out just as they do for queries
// of flags alone.
TEST(StrictSearchStatement, IdMatchStandsForTheTextPartAndKeepsTheJoinOutsideDeep) {
  StrictSearchPlan plan;
  plan.scope = SearchScope::full;
  plan.components.idMatch =
      DeepSearchSQLMatch{"SELECT rowid FROM search_index WHERE search_index MATCH ?", {"q"}};
  const SearchStatement statement = assembleStrictSearchStatement(plan, {1}, StrictSearchKind::count, {}, {});
  EXPECT_EQ(statement.sql,
            "    SELECT COUNT(*)\n"
            "    FROM (SELECT rowid FROM search_index WHERE search_index MATCH ?) m\n"
            "    CROSS JOIN items i NOT INDEXED ON i.id = m.id\n"
            "    JOIN search_index ON search_index.rowid = i.id\n"
            "    WHERE i.source_id IN (?) AND (i.deleted IS NULL OR i.deleted = 0)");
  EXPECT_EQ(statement.parameters, (std::vector<SearchParameter>{std::string("q"), std::int64_t{1}}));

  // In the deep scope without a deep match it still stands for the text part, with no join.
  plan.scope = SearchScope::deep;
  const SearchStatement deep = assembleStrictSearchStatement(plan, {1}, StrictSearchKind::count, {}, {});
  EXPECT_EQ(deep.sql.find("JOIN search_index"), std::string::npos);
  EXPECT_NE(deep.sql.find("FROM (SELECT rowid"), std::string::npos);
}

// These codes are what the search compares with failed_at_stage, so they must agree with the
// values stored there. A changed code would not cause an error; the "failed:" filters would just
// stop finding their rows.
TEST(StrictSearchStatement, FailureStagesBindTheStateTheStageStartsFrom) {
  const std::vector<std::pair<SearchFailureStage, std::int64_t>> cases = {
      {SearchFailureStage::ocr, -1},      {SearchFailureStage::embeddings, 0},
      {SearchFailureStage::summaries, 2}, {SearchFailureStage::titles, 4},
      {SearchFailureStage::tags, 6},
  };
  for (const auto& [stage, code] : cases) EXPECT_EQ(failureStageRaw(stage), code) << toString(stage);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
