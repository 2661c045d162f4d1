// When the three full-text indexes are rebuilt: the readiness checks a search runs first, the
// manual rebuild, the probes they decide from, and the language and content switch they keep across
// restarts. Everything runs on a real SQLite file with settings on a temp file; progress is read
// from the search log lines.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/Schema.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::awaitResult;
using testing_support::callOnFreshDatabase;
using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using Lines = std::vector<std::string>;

// Item 1: two tags, summaries in en and de, active source of Set S1. Item 2: every text NULL, in an
// inactive source. Item 3: soft-deleted. Item 4: in Set S2, a tag holding a comma, only an English
// summary.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'ns1', 'S1', 1),"
    "  (2, 'folder', 'ns2', 'S1', 0), (3, 'folder', 'ns3', 'S2', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, title_model, content, deleted) VALUES"
    "  (1, 1, 'a', 'A', 'Alpha note', 'AI Alpha', 'alpha body', 0),"
    "  (2, 2, 'b', 'B', NULL, NULL, NULL, 0),"
    "  (3, 1, 'c', 'C', 'Gone', 'AI Gone', 'gone body', 1),"
    "  (4, 3, 'd', 'D', 'Other set', NULL, 'other body', 0);"
    "INSERT INTO tags(id, name) VALUES (1, 'machine learning'), (2, 'ai'), (3, 'alpha,beta'), (4, 'gamma');"
    "INSERT INTO item_tags(item_id, tag_id, source) VALUES (1, 1, 'llm'), (1, 2, 'explicit'), (3, 2, NULL),"
    "  (4, 3, 'llm'), (4, 4, NULL);"
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES"
    "  (1, 'en', 'h', 'English summary'), (1, 'de', 'h', 'Deutsche Zusammenfassung'),"
    "  (3, 'de', 'h', 'Geloescht'), (4, 'en', 'h', 'Other summary');";

// Matched at the start of a line and cut off there, so expected lines hold the bare message:
// ".search - Rebuilding content index" becomes "Rebuilding content index".
constexpr std::string_view kSearchLinePrefix = ".search - ";

// The messages of the search lines in captured output, in order.
Lines searchLinesOf(const std::string& output) {
  Lines lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 compares only at the line's start, so a line of another log channel is
    // dropped even if it holds the prefix further on.
    if (line.rfind(kSearchLinePrefix, 0) == 0) lines.push_back(line.substr(kSearchLinePrefix.size()));
  }
  return lines;
}

// Every test starts with the fixture's rows in the base tables and nothing in the three indexes:
// the rows go in by plain SQL, which no row upkeep follows. A test that needs filled indexes has
// to run a check or a rebuild first.
class SearchIndexReadiness : public ::testing::Test {
 protected:
  void SetUp() override { exec(kFixture); }

  // Raw SQL on the write queue. It goes past the index store, which is what lets the tests damage,
  // empty or drop an index table behind its back.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // The inner select sorts before group_concat joins, so the result compares as one string such as
  // "1,2,4". An empty table gives "".
  std::string rowids(const std::string& table) {
    return query("SELECT group_concat(rowid, ',') FROM (SELECT rowid FROM " + table + " ORDER BY rowid)");
  }
  // Index rows use the item's id as rowid. Where a test expects "" here, it also checks rowids,
  // because the text alone does not show that the row exists.
  std::string summaryOf(std::int64_t id) {
    return query("SELECT summary FROM search_index WHERE rowid = " + std::to_string(id));
  }

  // Awaits the operation from the test thread and returns the search lines it logged.
  Lines run(asio::awaitable<void> operation) {
    // The level has to be raised and the capture started before the operation is awaited, or its
    // lines would be missing. What an operation already does when it is called, before the await,
    // happens ahead of the capture.
    ScopedLogLevel full(LogLevel::full);
    CaptureStdout();
    awaitResult(std::move(operation));
    return searchLinesOf(GetCapturedStdout());
  }
  Lines ensureSearch(std::string_view language) {
    // run awaits the operation to its end before it returns, so the view passed as language stays
    // valid for as long as the operation uses it.
    return run(db->searchIndex().ensureSearchIndexReady(language));
  }
  Lines ensureContent() { return run(db->searchIndex().ensureContentIndexReady()); }
  Lines ensureFuzzy() { return run(db->searchIndex().ensureTitleFuzzyIndexReady()); }

  TestDatabase db;
};

// The fuzzy index is rebuilt inside the search index's rebuild, so its two lines stand between the
// outer start and completion lines. Changing that nesting changes the order expected here.
Lines searchRebuildLines(std::string_view language) {
  return {"Rebuilding search index (language=" + std::string(language) + ")", "Rebuilding title fuzzy index",
          "Title fuzzy index rebuild completed", "Search index rebuild completed"};
}
const Lines kContentRebuildLines = {"Rebuilding content index", "Content index rebuild completed"};

// ---- Search index readiness --------------------------------------------------------------------

TEST_F(SearchIndexReadiness, OnANewDatabaseTheFirstCheckOnlyStoresTheLanguage) {
  // The fixture has three live items and search_index has no rows, yet nothing is rebuilt: this
  // check goes by table structure and stored language, not by row counts.
  EXPECT_EQ(ensureSearch("en"), Lines{});
  // The language is kept twice, in the open database object and in the settings, and both have to
  // agree.
  EXPECT_EQ(db->searchIndexLanguage(), "en");
  EXPECT_EQ(db.defaults().string("searchIndexLanguage"), "en");
  EXPECT_EQ(rowids("search_index"), "");

  // The same language again: nothing to do.
  EXPECT_EQ(ensureSearch("en"), Lines{});
}

TEST_F(SearchIndexReadiness, AnotherLanguageRebuildsTheSearchAndFuzzyIndexes) {
  // Stores "en" first. Without it "de" would be a first choice, which is stored without any
  // rebuild, and not a change.
  ensureSearch("en");
  Lines expected = {"FTS language changed; rebuilding for language=de"};
  for (const std::string& line : searchRebuildLines("de")) expected.push_back(line);
  EXPECT_EQ(ensureSearch("de"), expected);

  EXPECT_EQ(db.defaults().string("searchIndexLanguage"), "de");
  EXPECT_EQ(db->searchIndexLanguage(), "de");
  EXPECT_EQ(summaryOf(1), "Deutsche Zusammenfassung");
  // Item 4 has a summary only in English: none in the index language.
  EXPECT_EQ(summaryOf(4), "");
  // Item 2 has only NULL texts and still gets a row; item 3 is soft-deleted and gets none.
  EXPECT_EQ(rowids("search_index"), "1,2,4");
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,2,4");
}

TEST_F(SearchIndexReadiness, AMissingOrOutdatedSearchIndexIsRebuiltWhateverLanguageIsStored) {
  // One way to damage the table: ddl runs directly after the drop and puts a table with a column
  // too few in its place.
  struct Case {
    const char* name;
    const char* ddl;  // empty: the table stays dropped
  };
  const std::vector<Case> cases = {
      {"missing", ""},
      {"without title",
       "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, ai_title, tags, summary)"},
      {"without ai_title",
       "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, tags, summary)"},
      {"without tags",
       "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, ai_title, summary)"},
      {"without summary",
       "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, ai_title, tags)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With "de" stored, asking for "en" is a language change as well. The single reason line
    // expected below shows that the structure is judged first and that one rebuild settles both.
    db.onWriteQueue([&] { db->searchIndex().storeSearchIndexLanguage("de"); });
    exec(std::string("DROP TABLE search_index;") + c.ddl);

    Lines expected = {"FTS index missing or outdated; rebuilding for language=en"};
    for (const std::string& line : searchRebuildLines("en")) expected.push_back(line);
    EXPECT_EQ(ensureSearch("en"), expected);

    EXPECT_EQ(db.defaults().string("searchIndexLanguage"), "en");
    // Names and order both count here: the rebuild has to recreate the full table, not just fill
    // the damaged one.
    EXPECT_EQ(query("SELECT group_concat(name, ',') FROM pragma_table_info('search_index')"),
              "item_id,title,ai_title,tags,summary");
    EXPECT_EQ(summaryOf(1), "English summary");
  }
}

// ---- Content index readiness -------------------------------------------------------------------

TEST_F(SearchIndexReadiness, WithoutLiveItemsTheContentIndexIsSwitchedOnWithoutARebuild) {
  exec("UPDATE items SET deleted = 1");
  // The content index is off on a new database. If it were on already, the check below would take
  // the path for an enabled index and show nothing about switching it on.
  ASSERT_FALSE(db->isContentIndexEnabled());
  EXPECT_EQ(ensureContent(), Lines{});
  EXPECT_TRUE(db->isContentIndexEnabled());
  EXPECT_TRUE(db.defaults().boolean("contentIndexEnabled"));
  EXPECT_EQ(rowids("content_index"), "");

  // The reopened object has to take the switch from the settings, since its own memory starts
  // anew.
  db.reopen();
  EXPECT_TRUE(db->isContentIndexEnabled());
}

TEST_F(SearchIndexReadiness, WithLiveItemsTheFirstContentCheckFillsTheIndexAtOnce) {
  // Switching on with live items logs no reason line before the rebuild. The reasons "missing or
  // outdated" and "empty" appear only in the cases further down.
  EXPECT_EQ(ensureContent(), kContentRebuildLines);
  EXPECT_TRUE(db.defaults().boolean("contentIndexEnabled"));
  EXPECT_EQ(rowids("content_index"), "1,2,4");
  EXPECT_EQ(query("SELECT content FROM content_index WHERE rowid = 1"), "alpha body");
  // A NULL content must be stored as empty text. With NULL in the column the whole concatenation
  // would be NULL, not "text:".
  EXPECT_EQ(query("SELECT typeof(content) || ':' || content FROM content_index WHERE rowid = 2"), "text:");

  // Switched on, intact and filled: nothing more to do.
  EXPECT_EQ(ensureContent(), Lines{});
}

TEST_F(SearchIndexReadiness, AnEnabledContentIndexIsRebuiltWhenOutdatedOrEmpty) {
  // A state to find the enabled index in: liveItems decides whether items 1, 2 and 4 are live,
  // damage is the SQL run after that, and expected is what the check then logs.
  struct Case {
    const char* name;
    const char* damage;
    bool liveItems;
    Lines expected;
  };
  const Lines missing = {"Content FTS index missing or outdated; rebuilding", kContentRebuildLines[0],
                         kContentRebuildLines[1]};
  const Lines empty = {"Content FTS index empty; rebuilding", kContentRebuildLines[0],
                       kContentRebuildLines[1]};
  // An empty table is a fault only while live items exist, so the second case expects no lines. A
  // missing table or a wrong column is rebuilt either way, because row upkeep needs the table even
  // when there is nothing to put in it yet.
  const std::vector<Case> cases = {
      {"emptied", "DELETE FROM content_index", true, empty},
      {"emptied without live items", "DELETE FROM content_index", false, {}},
      {"dropped", "DROP TABLE content_index", true, missing},
      {"dropped without live items", "DROP TABLE content_index", false, missing},
      {"another column", "DROP TABLE content_index; CREATE VIRTUAL TABLE content_index USING fts5(body)",
       true, missing},
  };
  // Switches the index on. Otherwise the first case would meet a disabled index and log the
  // rebuild without its reason.
  ensureContent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the deleted flag of items 1, 2 and 4 in both directions, so a case does not inherit the
    // state of the one before. Item 3 stays deleted throughout, which is why a rebuild gives
    // "1,2,4".
    exec(std::string("UPDATE items SET deleted = ") + (c.liveItems ? "0" : "1") + " WHERE id <> 3;" +
         c.damage);
    EXPECT_EQ(ensureContent(), c.expected);
    EXPECT_EQ(query("SELECT group_concat(name, ',') FROM pragma_table_info('content_index')"),
              "item_id,content");
    EXPECT_EQ(rowids("content_index"), c.liveItems ? "1,2,4" : "");
  }
}

TEST_F(SearchIndexReadiness, SwitchingOnWithAMissingTableAndNoItemsRecreatesIt) {
  // Switched on, the table must exist for the row upkeep that follows.
  exec("UPDATE items SET deleted = 1; DROP TABLE content_index;");
  // The index is still off here and no item is live, which with an intact table would only flip
  // the switch. The missing table has to be noticed before that shortcut is taken.
  EXPECT_EQ(ensureContent(), (Lines{"Content FTS index missing or outdated; rebuilding",
                                    kContentRebuildLines[0], kContentRebuildLines[1]}));
  EXPECT_TRUE(db->isContentIndexEnabled());
  EXPECT_FALSE(db.onWriteQueue([&] { return db->searchIndex().contentIndexNeedsRebuild(); }));
}

// ---- Remembered readiness ----------------------------------------------------------------------

TEST_F(SearchIndexReadiness, AReadySearchIndexIsRememberedForItsLanguageUntilIndexOrLanguageChange) {
  // The reference belongs to the currently open database object. This test does not reopen it;
  // tests that do must fetch the store again.
  SearchIndexStore& index = db->searchIndex();
  EXPECT_FALSE(index.isSearchIndexKnownReady("en"));
  ensureSearch("en");
  EXPECT_TRUE(index.isSearchIndexKnownReady("en"));
  // Readiness is remembered for one language, so a search in another one still has to run the
  // check.
  EXPECT_FALSE(index.isSearchIndexKnownReady("de"));
  // Rows written meanwhile change neither the structure nor the language.
  exec("UPDATE items SET title = 'Renamed' WHERE id = 1");
  EXPECT_TRUE(index.isSearchIndexKnownReady("en"));

  // Every step that changes what the check looks at forgets it: a language stored, a structure
  // found outdated (as row upkeep finds it), a rebuild from the moment it is asked for.
  db.onWriteQueue([&] { index.storeSearchIndexLanguage("en"); });
  // Storing the language that was already there is enough to forget: the store does not compare
  // old and new first.
  EXPECT_FALSE(index.isSearchIndexKnownReady("en"));

  ensureSearch("en");
  exec("DROP TABLE search_index");
  // The probe is called directly, with no readiness check between the drop and the question below,
  // so the forgetting cannot come from a check.
  EXPECT_TRUE(db.onWriteQueue([&] { return index.searchIndexNeedsRebuild(); }));
  EXPECT_FALSE(index.isSearchIndexKnownReady("en"));

  // A rebuild is not remembered as a ready check: the next one looks again.
  Lines rebuilt = {"FTS index missing or outdated; rebuilding for language=en"};
  for (const std::string& line : searchRebuildLines("en")) rebuilt.push_back(line);
  EXPECT_EQ(ensureSearch("en"), rebuilt);
  EXPECT_FALSE(index.isSearchIndexKnownReady("en"));
  // This check does no work and logs nothing, but it is the one that finds the index ready and so
  // records it.
  EXPECT_EQ(ensureSearch("en"), Lines{});
  EXPECT_TRUE(index.isSearchIndexKnownReady("en"));

  // The operation is only created here, not awaited. The memory must be gone already, or a search
  // asked for before the rebuild runs would skip its check.
  auto rebuild = index.rebuildSearchIndex("en");
  EXPECT_FALSE(index.isSearchIndexKnownReady("en"));
  run(std::move(rebuild));
  EXPECT_FALSE(index.isSearchIndexKnownReady("en"));
}

TEST_F(SearchIndexReadiness, AReadyContentIndexIsRememberedOnlyUntilTheNextCommit) {
  SearchIndexStore& index = db->searchIndex();
  EXPECT_FALSE(index.isContentIndexKnownReady());
  // The first check fills the index; only the check after it finds it ready.
  EXPECT_EQ(ensureContent(), kContentRebuildLines);
  EXPECT_FALSE(index.isContentIndexKnownReady());
  EXPECT_EQ(ensureContent(), Lines{});
  EXPECT_TRUE(index.isContentIndexKnownReady());

  // Any commit may have emptied the table: the check runs again and rebuilds.
  exec("DELETE FROM content_index");
  // Unlike the search index, which stayed known as ready after a title update, this memory ends
  // with a commit, since the content check also depends on whether the table has rows.
  EXPECT_FALSE(index.isContentIndexKnownReady());
  const Lines empty = {"Content FTS index empty; rebuilding", kContentRebuildLines[0],
                       kContentRebuildLines[1]};
  EXPECT_EQ(ensureContent(), empty);
  EXPECT_EQ(ensureContent(), Lines{});
  EXPECT_TRUE(index.isContentIndexKnownReady());

  auto rebuild = index.rebuildContentIndex();
  EXPECT_FALSE(index.isContentIndexKnownReady());
  run(std::move(rebuild));
  EXPECT_FALSE(index.isContentIndexKnownReady());
}

TEST_F(SearchIndexReadiness, ANewDatabaseObjectChecksAgain) {
  ensureSearch("en");
  ensureContent();
  // The second call is needed: the first fills the index and leaves it unrecorded, and only a
  // check that finds nothing to do records it as ready.
  ensureContent();
  ASSERT_TRUE(db->searchIndex().isSearchIndexKnownReady("en"));
  ASSERT_TRUE(db->searchIndex().isContentIndexKnownReady());
  // The memory lives in the database object and is not saved with the settings, so both checks run
  // again after a restart, when the file may have changed.
  db.reopen();
  EXPECT_FALSE(db->searchIndex().isSearchIndexKnownReady("en"));
  EXPECT_FALSE(db->searchIndex().isContentIndexKnownReady());
}

// ---- Fuzzy index readiness ---------------------------------------------------------------------

TEST_F(SearchIndexReadiness, ARowCountMismatchRebuildsTheFuzzyIndex) {
  // 12 live items (1, 2, 4 and nine more) and 10 fuzzy rows.
  for (int id = 10; id < 19; ++id) {
    // Ids 10 to 18, nine items. With 1, 2 and 4 from the fixture that makes the 12 live items in
    // the expected line.
    exec("INSERT INTO items(id, source_id, item_id, display_name, title) VALUES (" + std::to_string(id) +
         ", 1, 'i" + std::to_string(id) + "', 'N', 'Title " + std::to_string(id) + "')");
  }
  for (int id = 1; id <= 10; ++id) {
    // Rows 1 to 10 include one for the deleted item 3 and several for ids that no item has. The
    // check compares totals only, 12 against 10, and does not look at which rows are there.
    exec("INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES (" + std::to_string(id) +
         ", " + std::to_string(id) + ", 'x', '')");
  }
  EXPECT_EQ(ensureFuzzy(), (Lines{"Title fuzzy index row-count mismatch (items=12, index=10); rebuilding",
                                  "Rebuilding title fuzzy index", "Title fuzzy index rebuild completed"}));
  EXPECT_EQ(query("SELECT count(*) FROM title_fuzzy_index"), "12");
  // Rowid 12 had no row before, so its title shows that the rebuild wrote real item data and did
  // not just pad the count.
  EXPECT_EQ(query("SELECT title FROM title_fuzzy_index WHERE rowid = 12"), "Title 12");
  // A matching count: nothing to do, even though the search index is empty.
  EXPECT_EQ(ensureFuzzy(), Lines{});
}

TEST_F(SearchIndexReadiness, AnOutdatedFuzzyIndexIsRebuilt) {
  // The replacement lacks ai_title and is empty as well, so its count of 0 disagrees with 3 live
  // items too. The line expected below names the structure, which is therefore tested before the
  // counts.
  exec(
      "DROP TABLE title_fuzzy_index;"
      "CREATE VIRTUAL TABLE title_fuzzy_index USING fts5(item_id UNINDEXED, title, tokenize = 'trigram')");
  EXPECT_EQ(ensureFuzzy(), (Lines{"Title fuzzy index missing or outdated; rebuilding",
                                  "Rebuilding title fuzzy index", "Title fuzzy index rebuild completed"}));
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,2,4");
  EXPECT_FALSE(db.onWriteQueue([&] { return db->searchIndex().titleFuzzyIndexNeedsRebuild(); }));
}

TEST_F(SearchIndexReadiness, AnUnreadableFuzzyRowCountRebuildsOnlyWhileLiveItemsExist) {
  // Without its content table the index keeps its columns but cannot be counted.
  const std::string breakCount = "DROP TABLE title_fuzzy_index_content";
  // With no live items an unreadable count is no reason to rebuild: there is nothing a search
  // could miss.
  exec("UPDATE items SET deleted = 1;" + breakCount);
  EXPECT_EQ(db.onWriteQueue([&] { return db->searchIndex().titleFuzzyIndexRowCountLocked(); }), std::nullopt);
  EXPECT_EQ(ensureFuzzy(), Lines{});

  // The same broken table, now with items 1, 2 and 4 live again. Item 3 stays deleted, hence
  // items=3 in the message.
  exec("UPDATE items SET deleted = 0 WHERE id <> 3");
  EXPECT_EQ(ensureFuzzy(),
            (Lines{"Title fuzzy index row-count mismatch (items=3, index=unavailable); rebuilding",
                   "Rebuilding title fuzzy index", "Title fuzzy index rebuild completed"}));
  EXPECT_EQ(db.onWriteQueue([&] { return db->searchIndex().titleFuzzyIndexRowCountLocked(); }), 3);
}

// The decision by itself, as a static function without a database. An unknown count asks for a
// rebuild only when items exist, while a known count must match exactly, so 0 items with 2
// leftover rows also rebuilds.
TEST(SearchIndexReadinessRule, FuzzyDataNeedsARebuildWhenTheCountsDisagree) {
  struct Case {
    std::int64_t items;
    std::optional<std::int64_t> rows;
    bool rebuild;
  };
  const Case cases[] = {
      {5, 5, false}, {5, 4, true},  {3, std::nullopt, true}, {0, std::nullopt, false},
      {0, 2, true},  {0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchIndexStore::needsTitleFuzzyDataRebuild(c.items, c.rows), c.rebuild)
        << c.items << " items, " << (c.rows ? std::to_string(*c.rows) : "none");
  }
}

// ---- Probes ------------------------------------------------------------------------------------

TEST_F(SearchIndexReadiness, ProbesCountLiveItemsAndTreatFailuresAsNothingThere) {
  // Joins the four probes as live items, items exist, content rows exist and fuzzy row count. A
  // fuzzy count that cannot be read shows as -1, which keeps it apart from an empty table's 0.
  // They share one write queue block because they stop the program when called elsewhere.
  auto probes = [&] {
    return db.onWriteQueue([&] {
      SearchIndexStore& index = db->searchIndex();
      return std::to_string(index.activeItemCountLocked()) + "|" + std::to_string(index.itemsExistLocked()) +
             "|" + std::to_string(index.contentIndexHasRowsLocked()) + "|" +
             std::to_string(index.titleFuzzyIndexRowCountLocked().value_or(-1));
    });
  };
  EXPECT_EQ(probes(), "3|1|0|0");
  exec("INSERT INTO content_index(rowid, item_id, content) VALUES (1, 1, 'x')");
  EXPECT_EQ(probes(), "3|1|1|0");
  exec("DROP TABLE content_index; DROP TABLE title_fuzzy_index;");
  // A dropped content table answers like an empty one, 0, whereas the dropped fuzzy table turns
  // from 0 to -1. None of the probes throws.
  EXPECT_EQ(probes(), "3|1|0|-1");
  exec("DROP TABLE items");
  EXPECT_EQ(probes(), "0|0|0|-1");
}

// ---- Rebuilt rows ------------------------------------------------------------------------------

TEST_F(SearchIndexReadiness, RebuiltRowsHoldEveryLiveItemUnderItsOwnId) {
  // Fills the fuzzy index too, so these two calls cover all three tables.
  run(db->searchIndex().rebuildSearchIndex("en"));
  run(db->searchIndex().rebuildContentIndex());

  const std::string tags = query("SELECT tags FROM search_index WHERE rowid = 1");
  // The order in which an item's tags are joined is not fixed, so either order passes. The words
  // of one tag have to stay together.
  EXPECT_TRUE(tags == "machine learning ai" || tags == "ai machine learning") << tags;
  // The comma inside a tag name turns it into two words.
  const std::string commaTags = query("SELECT tags FROM search_index WHERE rowid = 4");
  EXPECT_TRUE(commaTags == "alpha beta gamma" || commaTags == "gamma alpha beta") << commaTags;

  // Deleted items are in no table; inactive sources and other Sets are in all three.
  for (const char* table : {"search_index", "title_fuzzy_index", "content_index"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rowids(table), "1,2,4");
    // Counts rows whose rowid and item_id both equal the id of an existing item. With three rows
    // in the table, 3 means that none is stored under a wrong id.
    EXPECT_EQ(query(std::string("SELECT count(*) FROM ") + table +
                    " x JOIN items i ON i.id = x.rowid AND i.id = x.item_id"),
              "3");
  }
  EXPECT_EQ(summaryOf(4), "Other summary");
}

TEST_F(SearchIndexReadiness, TheManualRebuildRebuildsAllThreeInOrderWhateverTheChecksSay) {
  ensureSearch("en");
  ensureContent();
  // Repeats both checks to prove they have nothing left to do, so the lines collected below can
  // come only from the manual rebuilds.
  ASSERT_EQ(ensureSearch("en"), Lines{});
  ASSERT_EQ(ensureContent(), Lines{});

  Lines lines = run(db->searchIndex().rebuildSearchIndex("en"));
  for (const std::string& line : run(db->searchIndex().rebuildContentIndex())) lines.push_back(line);
  Lines expected = searchRebuildLines("en");
  for (const std::string& line : kContentRebuildLines) expected.push_back(line);
  EXPECT_EQ(lines, expected);
}

TEST_F(SearchIndexReadiness, TheManualRebuildStoresItsLanguage) {
  ensureSearch("en");
  // No "language changed" line comes first although "en" was stored: the manual rebuild does not
  // go through the readiness check.
  EXPECT_EQ(run(db->searchIndex().rebuildSearchIndex("de")), searchRebuildLines("de"));
  EXPECT_EQ(db.defaults().string("searchIndexLanguage"), "de");
  EXPECT_EQ(summaryOf(1), "Deutsche Zusammenfassung");
  EXPECT_EQ(ensureSearch("de"), Lines{});
}

// ---- The language across restarts --------------------------------------------------------------

TEST_F(SearchIndexReadiness, ALanguageFirstChosenByARefreshIsKnownAfterARestart) {
  // The lenient and the strict refresh both have to store a language when none is known yet.
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    // Removing the setting is not enough, since the open object still holds the language; the
    // reopen clears that copy. In the second pass this undoes the "de" left by the first.
    db.defaults().remove("searchIndexLanguage");
    db.reopen();
    ASSERT_EQ(db->searchIndexLanguage(), std::nullopt);
    db.onWriteQueue([&] {
      if (strict) {
        db->searchIndex().refreshFTSRowStrict(1, "en", "test.searchIndex");
      } else {
        db->searchIndex().refreshFTSRow(1, "en");
      }
    });
    // In the second pass row 1 still holds the German summary from the rebuild before, so this
    // also shows that the refresh replaces an existing row.
    ASSERT_EQ(summaryOf(1), "English summary");

    db.reopen();
    EXPECT_EQ(db->searchIndexLanguage(), "en");
    // Had the refresh not stored "en", "de" would count as a first choice here: no lines, and the
    // English summary would stay in the index unnoticed.
    const Lines lines = ensureSearch("de");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "FTS language changed; rebuilding for language=de");
    EXPECT_EQ(summaryOf(1), "Deutsche Zusammenfassung");
  }
}

// ---- The asynchronous operations ---------------------------------------------------------------

// The main queue, the database's queues and the test thread on one manual executor.
class SearchIndexReadinessOnMainQueue : public ::testing::Test {
 protected:
  // Hands the database the addresses of this fixture's main queue and executor, and holds the
  // start-up until the test releases it.
  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.holdStartupForTesting = true;
    return options;
  }

  // The order of these three members matters: main is built on manual, and options() takes the
  // addresses of both while db is being built. Destruction runs the other way round, so db goes
  // before the queues it uses.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  TestDatabase db{options()};
};

TEST_F(SearchIndexReadinessOnMainQueue, OperationsAwaitTheStartupAndResumeOnTheMainQueueOnce) {
  using Operation = asio::awaitable<void> (*)(SearchIndexStore&);
  struct Case {
    const char* name;
    Operation operation;
  };
  // Lambdas without captures convert to the plain function pointer type above, so the table needs
  // no std::function.
  const Case cases[] = {
      {"ensureSearchIndexReady", [](SearchIndexStore& s) { return s.ensureSearchIndexReady("en"); }},
      {"ensureContentIndexReady", [](SearchIndexStore& s) { return s.ensureContentIndexReady(); }},
      {"ensureTitleFuzzyIndexReady", [](SearchIndexStore& s) { return s.ensureTitleFuzzyIndexReady(); }},
      {"rebuildSearchIndex", [](SearchIndexStore& s) { return s.rebuildSearchIndex("en"); }},
      {"rebuildContentIndex", [](SearchIndexStore& s) { return s.rebuildContentIndex(); }},
  };
  int resumedOnMain = 0;
  int resumedElsewhere = 0;
  main.post([&] {
    for (const Case& c : cases) {
      // The function pointer is copied into the closure, so the coroutine does not depend on the
      // loop variable when it goes on after the loop has ended.
      platform::coSpawn(main.executor(), [&, operation = c.operation]() -> asio::awaitable<void> {
        co_await operation(db->searchIndex());
        // Runs once the operation has completed and notes which queue the coroutine resumed on.
        // That it runs at all also shows that the operation ended without an exception.
        ++(main.isCurrent() ? resumedOnMain : resumedElsewhere);
      });
    }
  });
  // Returns when no work is left to run. If an operation blocked the main queue while waiting for
  // the start-up, this call would hang, because everything shares the one executor.
  manual.runUntilIdle();
  // Held start-up: nothing has run, and the main queue was never blocked waiting.
  EXPECT_EQ(resumedOnMain + resumedElsewhere, 0);
  EXPECT_FALSE(db.defaults().contains("searchIndexLanguage"));
  EXPECT_FALSE(db.defaults().contains("contentIndexEnabled"));

  db->releaseStartupForTesting();
  manual.runUntilIdle();
  // One resumption for each of the five cases; a lost or doubled one would change the sum.
  EXPECT_EQ(resumedOnMain, 5);
  EXPECT_EQ(resumedElsewhere, 0);
  EXPECT_EQ(db.defaults().string("searchIndexLanguage"), "en");
  EXPECT_TRUE(db.defaults().boolean("contentIndexEnabled"));
}

TEST(SearchIndexReadinessRefused, AfterARefusedStartupNothingIsRecorded) {
  // The start-up is held so that the version in the file can be changed before the start-up reads
  // it. Released first, it would accept the new file.
  TestDatabase db(SourcesDatabase::Options{.holdStartupForTesting = true});
  queryText(db.file(), "PRAGMA user_version = 6");
  db->releaseStartupForTesting();
  // Waits until the start-up has run on the database queue, so that the refusal asserted next is
  // already decided.
  db->dbQueue().drain();
  ASSERT_TRUE(db->startupRefusalState());

  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  // After a refusal the operations still have to complete, or awaitResult would not return. They
  // do no work, log nothing and leave the settings alone, the manual rebuilds included.
  awaitResult(db->searchIndex().ensureSearchIndexReady("en"));
  awaitResult(db->searchIndex().ensureContentIndexReady());
  awaitResult(db->searchIndex().ensureTitleFuzzyIndexReady());
  awaitResult(db->searchIndex().rebuildSearchIndex("de"));
  awaitResult(db->searchIndex().rebuildContentIndex());
  EXPECT_EQ(searchLinesOf(GetCapturedStdout()), Lines{});
  EXPECT_FALSE(db.defaults().contains("searchIndexLanguage"));
  EXPECT_FALSE(db.defaults().contains("contentIndexEnabled"));
  EXPECT_FALSE(db->isContentIndexEnabled());
}

// ---- Queue checks ------------------------------------------------------------------------------

TEST(SearchIndexReadinessDeathTest, WriteQueueStepsStopElsewhereWithTheirNames) {
  // The "threadsafe" style starts the test program anew for each death check instead of only
  // forking it, which matters because the database's queues may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    CallSite site;
    void (*call)(SourcesDatabase&);
    const char* message;
  };
  // The main thread gets a message of its own; the read queue, the pipeline queue and a foreign
  // thread share the "off-queue" one. The last two cases call the same method and differ only in
  // the call site.
  const Case cases[] = {
      {CallSite::mainThread, [](SourcesDatabase& d) { d.searchIndex().itemsExistLocked(); },
       "DB write access on main thread in itemsExistLocked()"},
      {CallSite::readQueue, [](SourcesDatabase& d) { d.searchIndex().activeItemCountLocked(); },
       "DB write off-queue access in activeItemCountLocked()"},
      {CallSite::foreignThread, [](SourcesDatabase& d) { d.searchIndex().titleFuzzyIndexRowCountLocked(); },
       "DB write off-queue access in titleFuzzyIndexRowCountLocked()"},
      {CallSite::pipelineQueue, [](SourcesDatabase& d) { d.searchIndex().contentIndexHasRowsLocked(); },
       "DB write off-queue access in contentIndexHasRowsLocked()"},
      {CallSite::mainThread, [](SourcesDatabase& d) { d.setContentIndexEnabled(true); },
       "DB write access on main thread in setContentIndexEnabled(_:)"},
      {CallSite::foreignThread, [](SourcesDatabase& d) { d.setContentIndexEnabled(true); },
       "DB write off-queue access in setContentIndexEnabled(_:)"},
  };
  for (const Case& c : cases) {
    // The database is built inside the checked statement, so it exists only in the child process
    // that is expected to stop.
    EXPECT_DEATH(callOnFreshDatabase(c.site, c.call), fatalMessage(c.message)) << c.message;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
