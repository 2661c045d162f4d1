// The statements the strict search, the fuzzy title pass and the web's item pages build, as they
// ran, planned by SQLite over a real database file shaped like a real library: one source holding
// 20,000 items and a small second one. A statement with a full-text match reaches the items from
// the match, by row id, never by walking every item of the searched sources (or the date index)
// and testing each against the match: without statistics, with those the library left when it held
// a few items, and with fresh ones. The walked pages keep to the date index.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "search/FuzzyTitleSearch.h"
#include "search/SearchQuery.h"
#include "search/StrictSearch.h"
#include "support/ParsedSearchQuery.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::parsedSearchQuery;
using testing_support::queryPlanLines;
using testing_support::ReadQueueStatementTrace;
using testing_support::TestDatabase;

constexpr const char* kLanguage = "en";
constexpr const char* kLibrary = "folder:library";
constexpr const char* kInbox = "folder:inbox";
constexpr int kLibraryItems = 20'000;
constexpr int kInboxItems = 40;

// A pass over the items ("SCAN i", "SCAN i USING ... INDEX ...") or a search of them that starts from
// their source, without a row id: every item of the searched sources visited. The statements name
// the items "i"; a negation's own subquery over every live item ("SELECT id FROM items ...") is what
// it means.
bool reachesItemsBySource(std::string_view line) {
  if (line == "SCAN i" || line.starts_with("SCAN i ")) return true;
  return line.starts_with("SEARCH i ") && line.find("(source_id=") != std::string_view::npos &&
         line.find("rowid=") == std::string_view::npos;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// One read as the program makes it, and which of its statements to plan.
struct PlannedSearch {
  std::string name;
  std::function<void(SourcesDatabase&)> read;
  // A fragment of the statements whose plans are looked at: every one that holds it.
  std::string fragment = "i.source_id IN (";
};

enum class Statistics { none, ofASmallLibrary, fresh };

class SearchQueryPlans : public ::testing::Test {
 protected:
  static SourcesDatabase::Options oneReader() {
    SourcesDatabase::Options options;
    options.readConnectionCount = 1;
    return options;
  }

  // The library is built once for the suite: its tests only read it and set its statistics.
  static void SetUpTestSuite() {
    library = new TestDatabase(oneReader());
    exec(
        "INSERT INTO sources (id, type, namespace, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'folder:library', 'Library', 1, 0), (2, 'folder', 'folder:inbox', 'Inbox', 1, 0);");
    // The statistics a library of a few items left behind, kept to be put back later.
    addItems(1, 3, 1);
    addItems(kLibraryItems + 1, kLibraryItems + 2, 2);
    exec("ANALYZE;");
    smallLibraryStatistics = query(
        "SELECT group_concat('(''' || tbl || ''', ' || quote(idx) || ', ''' || stat || ''')', ', ') "
        "FROM sqlite_stat1");
    addItems(4, kLibraryItems, 1);
    addItems(kLibraryItems + 3, kLibraryItems + kInboxItems, 2);
    // The full-text rows, made by the indexes' own rebuilds, as at the first searches.
    awaitResult((*library)->searchIndex().ensureSearchIndexReady(kLanguage));
    awaitResult((*library)->searchIndex().ensureContentIndexReady());
    awaitResult((*library)->searchIndex().ensureTitleFuzzyIndexReady());
    EXPECT_EQ(query("SELECT COUNT(*) FROM content_index"),
              query("SELECT COUNT(*) FROM items WHERE deleted = 0"));
  }
  static void TearDownTestSuite() {
    delete library;
    library = nullptr;
  }

  static void exec(const std::string& sql) {
    library->onWriteQueue([&] { (*library)->executeSQLThrowing(sql, "test.setup"); });
  }
  static std::string query(const std::string& sql) {
    return testing_support::queryText(library->file(), sql);
  }

  // Items first to last of a source: every item the word "note" and one of 500 others, "harbour"
  // in one of 1,000, a star on one in 50, a failed OCR on one in 997, a deletion in one in 301;
  // item n modified n minutes after a fixed day.
  static void addItems(int first, int last, int sourceId) {
    exec(
        "WITH RECURSIVE n(k) AS (SELECT " + std::to_string(first) +
        " UNION ALL SELECT k + 1 FROM n WHERE k < " + std::to_string(last) +
        ") INSERT INTO items (id, source_id, item_id, display_name, title, content, modified_at, word_count, "
        "is_starred, deleted, failed_at_stage, failure_kind, processing_state) SELECT k, " +
        std::to_string(sourceId) +
        ", 'item' || k, 'item' || k || '.md', "
        "'note w' || (k % 500) || CASE WHEN k % 1000 = 0 THEN ' harbour' ELSE '' END, "
        "'body of note ' || k || ' about w' || (k % 700), 1.7e9 + 60 * k, 10, k % 50 = 0, "
        "k % 301 = 0, CASE WHEN k % 997 = 0 THEN -1 END, CASE WHEN k % 997 = 0 THEN 1 END, 8 FROM n;");
  }

  static void setStatistics(Statistics statistics) {
    exec("ANALYZE;");
    if (statistics == Statistics::fresh) return;
    exec("DELETE FROM sqlite_stat1;");
    if (statistics == Statistics::ofASmallLibrary)
      exec("INSERT INTO sqlite_stat1 VALUES " + smallLibraryStatistics);
  }

  std::vector<PlannedSearch> searches() {
    struct Case {
      SearchScope scope;
      std::string text;
    };
    // Each scope with a selective match, and the full and deep scopes with dates (a range, a day,
    // the last week), starred, one and two failure stages, a negation FTS5 expresses and one it
    // cannot; "note", in every item, has pages that walk.
    std::vector<Case> cases = {
        {SearchScope::titles, "harbour"}, {SearchScope::tags, "w7"}, {SearchScope::full, "note"}};
    for (const SearchScope scope : {SearchScope::full, SearchScope::deep}) {
      for (const char* text : {"harbour", "harbour date>2023-01-01", "harbour date==2023-11-15",
                               "harbour day:week", "harbour is:starred", "harbour failed:ocr",
                               "harbour failed:ocr failed:tags", "harbour NOT w7", "harbour (w0 OR NOT w1)"})
        cases.push_back({scope, text});
    }
    std::vector<PlannedSearch> planned;
    for (const Case& c : cases) {
      for (const std::vector<std::string>& namespaces :
           {std::vector<std::string>{kLibrary}, std::vector<std::string>{kLibrary, kInbox}}) {
        const SearchQuery searched = parsedSearchQuery(c.text, c.scope);
        const std::string name =
            std::string(toString(c.scope)) + " \"" + c.text + "\" over " + std::to_string(namespaces.size());
        planned.push_back({name + ": items", [=](SourcesDatabase& d) {
                             awaitResult(
                                 searchItems(d, searched, namespaces, kLanguage, std::nullopt, std::nullopt));
                           }});
        planned.push_back({name + ": count", [=](SourcesDatabase& d) {
                             awaitResult(countSearchItems(d, searched, namespaces, kLanguage));
                           }});
        // The web's pages: the count, then the page, walked while it lies among the first of many
        // matches and sorted further down.
        for (const std::int64_t page : {1, 60}) {
          planned.push_back({name + ": page " + std::to_string(page), [=](SourcesDatabase& d) {
                               awaitResult(searchItemsPage(d, searched, namespaces, kLanguage, 50, page));
                             }});
        }
      }
    }
    planned.push_back({"fuzzy titles", [](SourcesDatabase& d) {
                         awaitResult(searchFuzzyTitleItems(d, "harbuor note", {kLibrary, kInbox}, 20));
                       }});
    return planned;
  }

  // Every statement of every read over the items, planned, checked by what it is.
  void expectPlansFromTheSmallerSide() {
    for (const PlannedSearch& planned : searches()) {
      SCOPED_TRACE(planned.name);
      ReadQueueStatementTrace trace(db);
      planned.read(db.db());
      const std::vector<std::string> statements = trace.expandedContaining(planned.fragment);
      ASSERT_FALSE(statements.empty());
      for (const std::string& statement : statements) {
        const std::vector<std::string> plan = queryPlanLines(db.file(), statement);
        ASSERT_FALSE(plan.empty()) << statement;
        if (statement.find("INDEXED BY idx_items_modified") != std::string::npos) {
          // The walk: newest first through the date index, stopping at the page's end; nothing
          // sorted.
          EXPECT_NE(joined(plan).find("SCAN i USING INDEX idx_items_modified"), std::string::npos)
              << joined(plan) << statement;
          EXPECT_EQ(joined(plan).find("TEMP B-TREE"), std::string::npos) << joined(plan) << statement;
          continue;
        }
        ASSERT_NE(statement.find("MATCH"), std::string::npos) << statement;
        for (const std::string& line : plan)
          EXPECT_FALSE(reachesItemsBySource(line)) << joined(plan) << statement;
      }
    }
  }

  static inline TestDatabase* library = nullptr;
  static inline std::string smallLibraryStatistics;
  TestDatabase& db = *library;
};

TEST_F(SearchQueryPlans, EverySearchStatementStartsFromTheMatchWhateverTheStatistics) {
  for (const Statistics statistics : {Statistics::none, Statistics::ofASmallLibrary, Statistics::fresh}) {
    SCOPED_TRACE(statistics == Statistics::none              ? "without statistics"
                 : statistics == Statistics::ofASmallLibrary ? "with the statistics of a small library"
                                                             : "with fresh statistics");
    setStatistics(statistics);
    expectPlansFromTheSmallerSide();
  }
}

// The web's item pages and their count hold no match: the first page of the source that holds
// nearly every item walks the date index, the small source's items are read through its own index
// and sorted (with fresh statistics SQLite walked the date index through the whole library for
// them), and the count reads indexes alone.
TEST_F(SearchQueryPlans, TheItemPagesWalkTheDateIndexOrReadTheirSourceAndTheCountReadsIndexesOnly) {
  for (const Statistics statistics : {Statistics::none, Statistics::ofASmallLibrary, Statistics::fresh}) {
    SCOPED_TRACE(static_cast<int>(statistics));
    setStatistics(statistics);
    struct PageCase {
      std::vector<std::string> namespaces;
      std::string expected;
    };
    for (const PageCase& page : {PageCase{{kLibrary}, "SCAN i USING INDEX idx_items_modified"},
                                 PageCase{{kInbox}, "SEARCH i USING "}}) {
      SCOPED_TRACE(page.namespaces.front());
      ReadQueueStatementTrace trace(db);
      db.onReadQueue([&] {
        db->items().countItemHeadersRead(page.namespaces);
        db->items().listItemHeadersPageRead(page.namespaces, 0, 50);
      });
      const std::vector<std::string> pages = trace.expandedContaining("modified_at DESC, i.id LIMIT");
      ASSERT_EQ(pages.size(), 1u);
      const std::string plan = joined(queryPlanLines(db.file(), pages.front()));
      EXPECT_TRUE(plan.starts_with(page.expected)) << plan << pages.front();
      EXPECT_EQ(plan.find("SCAN i\n"), std::string::npos) << plan;
      const std::vector<std::string> counts = trace.expandedContaining("SELECT (SELECT COUNT(*)");
      ASSERT_EQ(counts.size(), 1u);
      for (const std::string& line : queryPlanLines(db.file(), counts.front())) {
        EXPECT_TRUE(line.find("INDEX") != std::string::npos || !line.starts_with("SCAN ") ||
                    line == "SCAN CONSTANT ROW")
            << line;
      }
    }
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
