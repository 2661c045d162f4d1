// The rows of the three full-text indexes kept in step with items one item at a time (lenient and
// strict), the structure checks that decide when an index is outdated, the rebuilds, and the
// language the search summaries are taken in. Items are written with plain SQL into a real file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/Schema.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::queryText;
using testing_support::TestDatabase;

// Item 1: titled, AI-titled, two tags (one holding a comma), summaries in en and de; source 1.
// Item 2: every text NULL, in the inactive source 2. Item 3: soft-deleted.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'ns1', 1), (2, 'folder', "
    "'ns2', 0);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, title_model, content, deleted) VALUES"
    "  (1, 1, 'a', 'A', 'Alpha note', 'AI Alpha', 'alpha body', 0),"
    "  (2, 2, 'b', 'B', NULL, NULL, NULL, 0),"
    "  (3, 1, 'c', 'C', 'Gone', 'AI Gone', 'gone body', 1);"
    "INSERT INTO tags(id, name) VALUES (1, 'alpha,beta'), (2, 'gamma');"
    "INSERT INTO item_tags(item_id, tag_id, source) VALUES (1, 1, 'llm'), (1, 2, NULL), (3, 2, NULL);"
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES"
    "  (1, 'en', 'h', 'English summary'), (1, 'de', 'h', 'Deutsche Zusammenfassung'),"
    "  (3, 'en', 'h', 'Gone summary');";

// The words of a text in sorted order, for columns whose word order nothing fixes.
std::string sortedWords(const std::string& text) {
  // Extraction with >> splits on any run of whitespace, so "gamma  alpha beta" comes back as
  // "alpha beta gamma" and an empty text as "".
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  std::sort(words.begin(), words.end());
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// The expectation for one DBWriteError. A code of nullopt means the error must carry no SQLite
// code at all, not that the code is ignored.
struct ExpectedError {
  DBWriteErrorKind kind;
  std::string operation;
  std::optional<std::int32_t> code;
  std::string message;
};

// Runs the call and checks the DBWriteError it throws. Other exception types are not caught here,
// so they leave the helper and fail the test in GoogleTest itself.
void expectWriteError(const std::function<void()>& call, const ExpectedError& expected) {
  try {
    call();
    // ADD_FAILURE records the failure without throwing, so a call that returns normally does not
    // reach the catch block.
    ADD_FAILURE() << "no error thrown, expected " << expected.operation;
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, expected.kind) << toString(error.kind);
    EXPECT_EQ(error.operation, expected.operation);
    EXPECT_EQ(error.sqliteCode, expected.code);
    // rfind with start position 0 can match nowhere but at the beginning, which makes this a
    // prefix test. An expected "no such table" therefore accepts a message that goes on to name
    // the table.
    EXPECT_EQ(error.message.rfind(expected.message, 0), 0u) << error.message;
  }
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own database
// holding the three items. The plain inserts fill no index: a row appears there when a test
// inserts it or calls the store.
class SearchIndexRows : public ::testing::Test {
 protected:
  void SetUp() override { exec(kFixture); }

  // Setup SQL goes through the write queue like the store's own writes, so it is finished before
  // the next step of the test runs.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }

  // "rowid|item_id|title|ai_title|summary" of the item's search_index row; "" when it has none.
  std::string searchRow(std::int64_t id) {
    // In SQL, joining with || gives NULL as soon as one operand is NULL. A full line such as
    // "2|2|||" therefore also proves that title, AI title and summary hold empty text and not
    // NULL.
    return query(
        "SELECT rowid || '|' || item_id || '|' || title || '|' || ai_title || '|' || summary "
        "FROM search_index WHERE rowid = " +
        std::to_string(id));
  }
  std::string tagsOf(std::int64_t id) {
    // Tags are compared as a sorted word list, so a check passes whichever order the tags were
    // joined in.
    return sortedWords(query("SELECT tags FROM search_index WHERE rowid = " + std::to_string(id)));
  }
  std::string fuzzyRow(std::int64_t id) {
    return query(
        "SELECT rowid || '|' || item_id || '|' || title || '|' || ai_title FROM title_fuzzy_index "
        "WHERE rowid = " +
        std::to_string(id));
  }
  std::string contentRow(std::int64_t id) {
    return query("SELECT rowid || '|' || item_id || '|' || content FROM content_index WHERE rowid = " +
                 std::to_string(id));
  }
  std::string rowids(const std::string& table) {
    // The inner query sorts, so the list reads "1,2" whatever the order of insertion. For an empty
    // table group_concat yields NULL, which the tests see as "".
    return query("SELECT group_concat(rowid, ',') FROM (SELECT rowid FROM " + table + " ORDER BY rowid)");
  }

  TestDatabase db;
};

// ---- The search row, in both forms -------------------------------------------------------------

enum class Mode { lenient, strict };

// Runs each TEST_P below twice, once per Mode, so both forms have to agree on every outcome stated
// there. Behaviour in which they differ is tested on the plain fixture further down.
class SearchRowRefresh : public SearchIndexRows, public ::testing::WithParamInterface<Mode> {
 protected:
  void refresh(std::int64_t id, std::optional<std::string_view> hint) {
    // The refresh has to run inside the write queue, since the store stops the process elsewhere.
    // The strict form also takes an operation name, which becomes the start of the operation in
    // any error it throws.
    db.onWriteQueue([&] {
      if (GetParam() == Mode::lenient) {
        db->searchIndex().refreshFTSRow(id, hint);
      } else {
        db->searchIndex().refreshFTSRowStrict(id, hint, "test.searchIndex");
      }
    });
  }
};

TEST_P(SearchRowRefresh, WritesTitleTagsSummaryAndTheFuzzyRow) {
  refresh(1, "en");
  // The first two fields are the rowid and the item_id column. Both carry the item's id, which is
  // what lets these tests find a row by rowid.
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|English summary");
  // The comma inside a tag name is replaced too, so that tag becomes two words.
  EXPECT_EQ(tagsOf(1), "alpha beta gamma");
  EXPECT_EQ(fuzzyRow(1), "1|1|Alpha note|AI Alpha");
  // Item 2 is live too but has no row: with a current table structure, a refresh writes the one
  // item it is given.
  EXPECT_EQ(rowids("search_index"), "1");
}

TEST_P(SearchRowRefresh, NullTextsBecomeEmptyText) {
  refresh(2, "en");
  // Item 2 has NULL in title, AI title and summary, so three empty fields follow the two ids.
  EXPECT_EQ(searchRow(2), "2|2|||");
  // tags is not part of searchRow, so its type is checked here. A NULL column would report "null"
  // and change the joined string.
  EXPECT_EQ(
      query("SELECT typeof(title) || typeof(tags) || typeof(summary) FROM search_index WHERE rowid = 2"),
      "texttexttext");
  EXPECT_EQ(fuzzyRow(2), "2|2||");
}

TEST_P(SearchRowRefresh, TheFirstHintFixesTheLanguageAndStoresIt) {
  ASSERT_EQ(db->searchIndexLanguage(), std::nullopt);
  // No language is stored yet, so the hint "de" becomes the language of the index and selects the
  // German summary.
  refresh(1, "de");
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|Deutsche Zusammenfassung");
  EXPECT_EQ(db->searchIndexLanguage(), "de");
  // Kept in the setting at once, so the next launch knows which language the rows hold.
  EXPECT_EQ(db.defaults().string("searchIndexLanguage"), "de");

  // The second hint loses to the language fixed by the first call. If each call followed its own
  // hint, the rows of one index would end up in different languages.
  refresh(1, "en");
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|Deutsche Zusammenfassung");
}

TEST_P(SearchRowRefresh, WithoutHintTheCurrentOutputLanguageIsUsed) {
  // The current Set id is stored as "S1" while the setting sits under "set.s1.", so this passes
  // only if the id is lowercased when the key is formed.
  db.defaults().setString("dataSets.currentSetId", "S1");
  db.defaults().setString("set.s1.aiLanguage", "de");
  // With no stored language and no hint, the output language of the current Set decides. The
  // result is then stored just as a hint would be.
  refresh(1, std::nullopt);
  EXPECT_EQ(db->searchIndexLanguage(), "de");
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|Deutsche Zusammenfassung");
}

TEST_P(SearchRowRefresh, AStoredLanguageOutranksTheHint) {
  // Storing "en" first gives the full order of choice together with the two tests above: stored
  // language, then hint, then current output language.
  db->setSearchIndexLanguage("en");
  refresh(1, "de");
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|English summary");
}

TEST_P(SearchRowRefresh, AMissingSummaryKeepsTheOneThePreviousRowHeld) {
  refresh(1, "en");
  // The title changes along with the loss of the summary. "Renamed" next to the old summary then
  // proves that the row was rewritten and its summary carried over, and not that the refresh
  // skipped the item.
  exec("DELETE FROM item_summaries WHERE item_id = 1; UPDATE items SET title = 'Renamed' WHERE id = 1;");
  refresh(1, "en");
  EXPECT_EQ(searchRow(1), "1|1|Renamed|AI Alpha|English summary");

  // A summary only in another language than the index language does not replace it either.
  exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'fr', 'h', 'Résumé')");
  // The index language has been "en" since the first refresh, so the hint "fr" changes nothing and
  // the French summary is not looked at.
  refresh(1, "fr");
  EXPECT_EQ(searchRow(1), "1|1|Renamed|AI Alpha|English summary");

  // An empty summary in the index language counts as missing.
  exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'h', '')");
  // If the empty text counted as a summary, this refresh would wipe "English summary" from the
  // row.
  refresh(1, "en");
  EXPECT_EQ(searchRow(1), "1|1|Renamed|AI Alpha|English summary");
}

TEST_P(SearchRowRefresh, ADeletedItemLosesItsSearchRowAndKeepsItsFuzzyRow) {
  refresh(1, "en");
  // The title changes with the deletion so that the fuzzy check can tell an untouched row from a
  // rewritten one: a rewrite would show "Changed".
  exec("UPDATE items SET deleted = 1, title = 'Changed' WHERE id = 1");
  refresh(1, "en");
  EXPECT_EQ(searchRow(1), "");
  EXPECT_EQ(fuzzyRow(1), "1|1|Alpha note|AI Alpha");
}

TEST_P(SearchRowRefresh, AnIdWithoutItemLosesAStrayRowWithoutError) {
  exec(
      "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES (99, 99, 't', '', '', "
      "'');"
      "INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES (99, 99, 't', '')");
  // No item 99 exists, so this follows the same path as a deleted item: the search row goes, the
  // fuzzy row stays, and the strict form does not throw.
  refresh(99, "en");
  EXPECT_EQ(rowids("search_index"), "");
  EXPECT_EQ(fuzzyRow(99), "99|99|t|");
}

TEST_P(SearchRowRefresh, ADeletedFlagOfNullCountsAsLive) {
  // The items table is replaced by a bare one whose deleted column accepts NULL, so item 7 can be
  // stored with no flag at all.
  exec(
      "CREATE TABLE items_copy AS SELECT * FROM items; DROP TABLE items;"
      "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT, title_model TEXT, content TEXT, deleted "
      "INTEGER);"
      "INSERT INTO items(id, title, title_model, content, deleted) VALUES (7, 'Seven', NULL, 'x', NULL);");
  // In SQL, NULL = 0 is not true, so a plain comparison with 0 would treat item 7 as deleted. The
  // row expected below requires NULL to be read as 0.
  refresh(7, "en");
  EXPECT_EQ(searchRow(7), "7|7|Seven||");
  EXPECT_EQ(fuzzyRow(7), "7|7|Seven|");
}

// The generator turns the parameter into the last part of the test name, so a failure report shows
// which form broke.
INSTANTIATE_TEST_SUITE_P(BothForms, SearchRowRefresh, ::testing::Values(Mode::lenient, Mode::strict),
                         [](const auto& info) { return info.param == Mode::lenient ? "Lenient" : "Strict"; });

// ---- Outdated structure ------------------------------------------------------------------------

constexpr const char* kOldSearchIndex =
    "DROP TABLE search_index;"
    "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, ai_title, tags);"
    "INSERT INTO search_index(rowid, item_id, title, ai_title, tags) VALUES (1, 1, 'old', '', '');";

TEST_F(SearchIndexRows, LenientRefreshRebuildsAnOutdatedIndexForTheResolvedLanguage) {
  exec(kOldSearchIndex);
  exec("INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES (3, 3, 'Gone', '')");
  // The refresh is asked for item 2 alone. It finds the summary column missing, settles on "de" as
  // the language, and refills the whole index instead of writing one row.
  db.onWriteQueue([&] { db->searchIndex().refreshFTSRow(2, "de"); });

  EXPECT_EQ(db.defaults().string("searchIndexLanguage"), "de");
  EXPECT_EQ(db->searchIndexLanguage(), "de");
  // Row 1 was not requested, so its presence with current texts shows a full rebuild. Item 3 is
  // deleted and gets no row.
  EXPECT_EQ(rowids("search_index"), "1,2");
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|Deutsche Zusammenfassung");
  EXPECT_EQ(tagsOf(1), "alpha beta gamma");
  // The fuzzy index is rebuilt with it, so the deleted item's stray fuzzy row is gone.
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,2");
}

TEST_F(SearchIndexRows, StrictRefreshRefusesAnOutdatedIndexAndLeavesIt) {
  exec(kOldSearchIndex);
  // The strict form adds ".schema" to the caller's operation name. The refusal comes from the
  // structure check and not from a failed SQLite call, hence the missing code.
  expectWriteError(
      [&] {
        db.onWriteQueue(
            [&] { db->searchIndex().refreshFTSRowStrict(1, "en", "ingestion.upsert.item.searchIndex"); });
      },
      {DBWriteErrorKind::stepFailed, "ingestion.upsert.item.searchIndex.schema", std::nullopt,
       "search index schema is not ready for a bounded item mutation"});
  EXPECT_EQ(query("SELECT title FROM search_index WHERE rowid = 1"), "old");
  EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('search_index')"), "4");
}

TEST_F(SearchIndexRows, StrictFuzzyFailureIsRolledBackWithTheCallersSavepoint) {
  db.onWriteQueue([&] { db->searchIndex().refreshFTSRow(1, "en"); });
  exec(
      "UPDATE items SET title = 'Changed' WHERE id = 1;"
      "DROP TABLE title_fuzzy_index; CREATE VIRTUAL TABLE title_fuzzy_index USING fts5(item_id UNINDEXED, "
      "title);");
  // The search table is current and the fuzzy table lacks ai_title, so the strict refresh gets
  // past the search row and fails at the second step. The operation gains ".fuzzy.schema" to say
  // which table refused.
  expectWriteError(
      [&] {
        db.onWriteQueue([&] {
          // The savepoint belongs to the caller. Rolling it back restores the earlier row, where a
          // surviving half-done refresh would leave the title "Changed".
          db->withStrictMutationSavepoint(
              "test.write", [&] { db->searchIndex().refreshFTSRowStrict(1, "en", "test.write.fts"); });
        });
      },
      {DBWriteErrorKind::stepFailed, "test.write.fts.fuzzy.schema", std::nullopt,
       "title fuzzy index schema is not ready for a bounded item mutation"});
  // The search row had been deleted and re-inserted before the fuzzy step failed; both undone.
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|English summary");
}

TEST_F(SearchIndexRows, AFailedSelectPrepareIsNamedStrictlyAndLoggedLeniently) {
  exec("DROP TABLE item_summaries");
  // The summary table is gone, so the select cannot be prepared. This error does come from SQLite,
  // so it carries SQLITE_ERROR, and the step is named by the suffix ".select.prepare".
  expectWriteError([&] { db.onWriteQueue([&] { db->searchIndex().refreshFTSRowStrict(1, "en", "op"); }); },
                   {DBWriteErrorKind::prepareFailed, "op.select.prepare", SQLITE_ERROR, "no such table"});

  // The row is put in by hand so that the last check can show that the lenient form removes it
  // before it prepares the select.
  exec(
      "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES (1, 1, 'x', '', '', "
      "'')");
  CaptureStdout();
  db.onWriteQueue([&] { db->searchIndex().refreshFTSRow(1, "en"); });
  const std::string output = GetCapturedStdout();
  EXPECT_NE(output.find("Failed preparing FTS refresh select: no such table"), std::string::npos) << output;
  // The lenient refresh had already deleted the row; it stays deleted until the next refresh.
  EXPECT_EQ(searchRow(1), "");
}

// ---- Content rows ------------------------------------------------------------------------------

TEST_F(SearchIndexRows, ContentRefreshesDoNothingWhileContentIndexingIsOff) {
  ASSERT_FALSE(db->isContentIndexEnabled());
  exec("INSERT INTO content_index(rowid, item_id, content) VALUES (1, 1, 'stale')");
  db.onWriteQueue([&] {
    db->searchIndex().refreshContentIndexRow(1);
    db->searchIndex().refreshContentIndexRowStrict(1, "op");
  });
  // The row would read "alpha body" had either form run, so "stale" shows that both returned
  // early.
  EXPECT_EQ(contentRow(1), "1|1|stale");

  exec("DROP TABLE content_index");
  // With indexing on, the strict form throws for a missing table. That it stays quiet here shows
  // that the switch is looked at before the structure.
  EXPECT_NO_THROW(db.onWriteQueue([&] { db->searchIndex().refreshContentIndexRowStrict(1, "op"); }));
  db.onWriteQueue([&] { db->searchIndex().refreshContentIndexRow(1); });
  // The lenient form does not recreate the table either while the switch is off.
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'content_index'"), "0");
}

TEST_F(SearchIndexRows, ContentRowsFollowLiveItemsInBothForms) {
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    // Each pass has to start from the same state: the lenient pass ends with item 1 deleted and
    // its content changed, and with row 2 still in the index.
    exec("DELETE FROM content_index; UPDATE items SET deleted = 0, content = 'alpha body' WHERE id = 1;");
    auto refresh = [&](std::int64_t id) {
      db.onWriteQueue([&] {
        if (strict) {
          db->searchIndex().refreshContentIndexRowStrict(id, "op.contentIndex");
        } else {
          db->searchIndex().refreshContentIndexRow(id);
        }
      });
    };
    refresh(1);
    refresh(2);
    EXPECT_EQ(contentRow(1), "1|1|alpha body");
    // Item 2 has NULL content, which is indexed as empty text. A NULL in the column would turn the
    // whole joined line into NULL.
    EXPECT_EQ(contentRow(2), "2|2|");
    exec("UPDATE items SET content = 'new body' WHERE id = 1");
    refresh(1);
    EXPECT_EQ(contentRow(1), "1|1|new body");
    exec("UPDATE items SET deleted = 1 WHERE id = 1");
    refresh(1);
    refresh(3);
    // Item 1 lost its row when it was deleted and item 3 was deleted from the start, so row 2 is
    // the one left.
    EXPECT_EQ(rowids("content_index"), "2");
    // Content refreshes never touch the other two indexes.
    EXPECT_EQ(rowids("search_index"), "");
    EXPECT_EQ(rowids("title_fuzzy_index"), "");
  }
}

TEST_F(SearchIndexRows, AMissingContentIndexIsRefusedStrictlyAndRebuiltLeniently) {
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  exec("DROP TABLE content_index");
  expectWriteError(
      [&] { db.onWriteQueue([&] { db->searchIndex().refreshContentIndexRowStrict(1, "op.contentIndex"); }); },
      {DBWriteErrorKind::stepFailed, "op.contentIndex.schema", std::nullopt,
       "content index schema is not ready for a bounded item mutation"});
  // Asking for item 2 brings back row 1 as well, because the lenient form answers a missing table
  // with a rebuild over all live items.
  db.onWriteQueue([&] { db->searchIndex().refreshContentIndexRow(2); });
  EXPECT_EQ(rowids("content_index"), "1,2");
  EXPECT_TRUE(db.defaults().boolean("contentIndexEnabled"));
}

// ---- The fuzzy row on its own ------------------------------------------------------------------

TEST_F(SearchIndexRows, FuzzyRefreshesRewriteOnlyTheFuzzyRow) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    // Each pass writes its own AI title, "AI L" or "AI S", so the strict pass cannot succeed on
    // what the lenient pass left behind.
    exec("DELETE FROM title_fuzzy_index; UPDATE items SET title_model = 'AI " +
         std::string(strict ? "S" : "L") + "' WHERE id = 1");
    db.onWriteQueue([&] {
      if (strict) {
        db->searchIndex().refreshTitleFuzzyIndexRowStrict(1, "op");
        db->searchIndex().refreshTitleFuzzyIndexRowStrict(3, "op");
      } else {
        db->searchIndex().refreshTitleFuzzyIndexRow(1);
        db->searchIndex().refreshTitleFuzzyIndexRow(3);
      }
    });
    EXPECT_EQ(fuzzyRow(1), std::string("1|1|Alpha note|AI ") + (strict ? "S" : "L"));
    // Item 3 was refreshed too, but a deleted item gets no fuzzy row.
    EXPECT_EQ(rowids("title_fuzzy_index"), "1");
    EXPECT_EQ(rowids("search_index"), "");
  }
}

// ---- Structure checks --------------------------------------------------------------------------

TEST_F(SearchIndexRows, StructureChecksLookOnlyAtColumnNames) {
  enum Check { search, content, fuzzy };
  struct Case {
    const char* name;
    Check check;
    const char* table;
    const char* ddl;  // empty: the table is left dropped
    bool needsRebuild;
  };
  // The false cases mark the limits of the check: column order, extra columns, the tokenizer, a
  // missing item_id and even an ordinary table are accepted. The search case with "Title" shows
  // that names are compared with regard to case.
  const std::vector<Case> cases = {
      {"search missing", search, "search_index", "", true},
      {"search without summary", search, "search_index",
       "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, ai_title, tags)", true},
      {"search with other order and extra", search, "search_index",
       "CREATE VIRTUAL TABLE search_index USING fts5(summary, tags, extra, ai_title, title)", false},
      {"search as a plain table", search, "search_index",
       "CREATE TABLE search_index(title TEXT, ai_title TEXT, tags TEXT, summary TEXT)", false},
      {"search with a column in capitals", search, "search_index",
       "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, Title, ai_title, tags, summary)",
       true},
      {"content missing", content, "content_index", "", true},
      {"content with another column", content, "content_index",
       "CREATE VIRTUAL TABLE content_index USING fts5(item_id UNINDEXED, body)", true},
      {"content without item_id", content, "content_index",
       "CREATE VIRTUAL TABLE content_index USING fts5(content)", false},
      {"fuzzy missing", fuzzy, "title_fuzzy_index", "", true},
      {"fuzzy without ai_title", fuzzy, "title_fuzzy_index",
       "CREATE VIRTUAL TABLE title_fuzzy_index USING fts5(item_id UNINDEXED, title, tokenize = 'trigram')",
       true},
      {"fuzzy with another tokenizer", fuzzy, "title_fuzzy_index",
       "CREATE VIRTUAL TABLE title_fuzzy_index USING fts5(item_id UNINDEXED, title, ai_title)", false},
  };
  // onWriteQueue hands back what the lambda returns, so the answer of the check travels out of the
  // queue to the test.
  auto run = [&](Check check) {
    return db.onWriteQueue([&] {
      switch (check) {
        case search:
          return db->searchIndex().searchIndexNeedsRebuild();
        case content:
          return db->searchIndex().contentIndexNeedsRebuild();
        case fuzzy:
          return db->searchIndex().titleFuzzyIndexNeedsRebuild();
      }
      return false;
    });
  };
  // The tables as the schema creates them must pass first. Otherwise a check that always reported
  // a rebuild would satisfy all the true cases below.
  EXPECT_FALSE(run(search));
  EXPECT_FALSE(run(content));
  EXPECT_FALSE(run(fuzzy));
  for (const Case& c : cases) {
    // This DROP has no IF EXISTS, so it relies on the end of the previous round having put the
    // table back.
    exec(std::string("DROP TABLE ") + c.table + ";" + c.ddl);
    EXPECT_EQ(run(c.check), c.needsRebuild) << c.name;
    // Cases with an empty ddl have left no table, so this drop needs IF EXISTS. The schema's own
    // statement then restores the table for the next case.
    exec(std::string("DROP TABLE IF EXISTS ") + c.table);
    exec(std::string(c.check == search    ? schema::kCreateSearchIndex
                     : c.check == content ? schema::kCreateContentIndex
                                          : schema::kCreateTitleFuzzyIndex));
  }
}

// ---- Rebuilds and the stored language ----------------------------------------------------------

TEST_F(SearchIndexRows, SearchRebuildFillsEveryLiveItemOfEverySourceAndTheFuzzyIndex) {
  // Stray rows for the deleted item 3 are planted in both indexes. A rebuild that merely added
  // rows would leave "1,2,3".
  exec(
      "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES (3, 3, 'Gone', '', "
      "'', '');"
      "INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES (3, 3, 'Gone', '')");
  db.onWriteQueue([&] { db->searchIndex().rebuildSearchIndexLocked("de"); });
  EXPECT_EQ(rowids("search_index"), "1,2");
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|Deutsche Zusammenfassung");
  EXPECT_EQ(tagsOf(1), "alpha beta gamma");
  // Item 2 belongs to the inactive source, so its row shows that the rebuild does not filter by
  // source.
  EXPECT_EQ(searchRow(2), "2|2|||");
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,2");
  EXPECT_EQ(fuzzyRow(1), "1|1|Alpha note|AI Alpha");
  // The rebuild neither stores the language nor switches the content index on.
  EXPECT_EQ(db->searchIndexLanguage(), std::nullopt);
  EXPECT_FALSE(db->isContentIndexEnabled());
}

TEST_F(SearchIndexRows, ARebuiltTableHasTheCurrentStructure) {
  exec(kOldSearchIndex);
  db.onWriteQueue([&] { db->searchIndex().rebuildSearchIndexLocked("en"); });
  EXPECT_FALSE(db.onWriteQueue([&] { return db->searchIndex().searchIndexNeedsRebuild(); }));
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|English summary");
  // The tokenizer folds diacritics, as the schema's own table does.
  exec("UPDATE item_summaries SET summary = 'Café' WHERE item_id = 1 AND lang = 'en'");
  // Changing item_summaries does not reach the index by itself, so a second rebuild has to bring
  // in the new text before it can be searched.
  db.onWriteQueue([&] { db->searchIndex().rebuildSearchIndexLocked("en"); });
  EXPECT_EQ(query("SELECT rowid FROM search_index WHERE search_index MATCH 'cafe'"), "1");
}

TEST_F(SearchIndexRows, ContentRebuildSwitchesContentIndexingOnForGood) {
  // No switch is set beforehand: the rebuild turns content indexing on itself, both in the running
  // database and in the stored setting.
  db.onWriteQueue([&] { db->searchIndex().rebuildContentIndexLocked(); });
  EXPECT_TRUE(db->isContentIndexEnabled());
  EXPECT_TRUE(db.defaults().boolean("contentIndexEnabled"));
  EXPECT_EQ(rowids("content_index"), "1,2");
  EXPECT_EQ(contentRow(1), "1|1|alpha body");
  // Reopening shows that the state is read back from the setting and does not live in memory
  // alone.
  db.reopen();
  EXPECT_TRUE(db->isContentIndexEnabled());
}

TEST_F(SearchIndexRows, StoredLanguageSurvivesARestart) {
  db.onWriteQueue([&] { db->searchIndex().storeSearchIndexLanguage("fr"); });
  // The value is visible in the running database straight away, without a reopen, and the setting
  // is written in the same call.
  EXPECT_EQ(db->searchIndexLanguage(), "fr");
  EXPECT_EQ(db.defaults().string("searchIndexLanguage"), "fr");
  db.reopen();
  EXPECT_EQ(db->searchIndexLanguage(), "fr");
}

TEST_F(SearchIndexRows, AFailedRebuildIsLoggedAndLeavesTheRowsItFound) {
  // A successful rebuild comes first, so there are known rows to compare with after the failed
  // one.
  db.onWriteQueue([&] { db->searchIndex().rebuildSearchIndexLocked("en"); });
  // The rebuild reads the tags through item_tags, so dropping that table makes its select fail to
  // prepare.
  exec("DROP TABLE item_tags");
  CaptureStdout();
  db.onWriteQueue([&] { db->searchIndex().rebuildSearchIndexLocked("en"); });
  const std::string output = GetCapturedStdout();
  EXPECT_NE(output.find("Failed preparing search index select: no such table"), std::string::npos) << output;
  EXPECT_NE(output.find("Search index rebuild failed; the index keeps the rows it had"), std::string::npos)
      << output;
  // Neither table was left dropped or half filled, and the next readiness check tries again.
  EXPECT_EQ(rowids("search_index"), "1,2");
  EXPECT_EQ(rowids("title_fuzzy_index"), "1,2");
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|AI Alpha|English summary");
  // The presence of the key is what counts here. It outlives the failed rebuild and so records
  // that the work is still to be done.
  EXPECT_TRUE(db.defaults().contains(SearchIndexStore::kSearchIndexRebuildPendingKey));
}

// ---- Queue checks ------------------------------------------------------------------------------

TEST(SearchIndexRowsDeathTest, EveryOperationStopsOffTheWriteQueueWithItsName) {
  // In this style GoogleTest runs the test binary again for each death check instead of going on
  // in a forked copy, which is unreliable once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  struct Case {
    std::function<void()> call;
    const char* name;
  };
  // EXPECT_DEATH matches a regular expression, so the parentheses in the names are escaped. The
  // lambdas hold db by reference and are valid as long as it lives.
  const std::vector<Case> cases = {
      {[&] { db->searchIndex().refreshFTSRow(1, "en"); }, "refreshFTSRow\\(itemId:languageHint:\\)"},
      {[&] { db->searchIndex().refreshFTSRowStrict(1, "en", "op"); },
       "refreshFTSRowStrict\\(itemId:languageHint:operation:\\)"},
      {[&] { db->searchIndex().refreshTitleFuzzyIndexRow(1); }, "refreshTitleFuzzyIndexRow\\(itemId:\\)"},
      {[&] { db->searchIndex().refreshTitleFuzzyIndexRowStrict(1, "op"); },
       "refreshTitleFuzzyIndexRowStrict\\(itemId:operation:\\)"},
      {[&] { db->searchIndex().refreshContentIndexRow(1); }, "refreshContentIndexRow\\(itemId:\\)"},
      {[&] { db->searchIndex().refreshContentIndexRowStrict(1, "op"); },
       "refreshContentIndexRowStrict\\(itemId:operation:\\)"},
      {[&] { db->searchIndex().storeSearchIndexLanguage("en"); }, "storeSearchIndexLanguage\\(_:\\)"},
      {[&] { db->searchIndex().rebuildSearchIndexLocked("en"); }, "rebuildSearchIndexLocked\\(language:\\)"},
  };
  for (const Case& c : cases) {
    // The calls run on the test's own thread, which is not the write queue. The name in the
    // message tells which operation stopped the process.
    EXPECT_DEATH(c.call(), std::string("DB write off-queue access in ") + c.name);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel

namespace quorvel {

// ---- The AI title in place ---------------------------------------------------------------------

namespace {
namespace QUORVEL_UNITY_ID {

class AITitleInPlace : public SearchIndexRows {
 protected:
  // The title passed in goes to the search row, while the fuzzy row is built from the items table.
  // The two agree when items.title_model has been written before this call.
  void updateTitle(std::int64_t id, std::string_view title) {
    db.onWriteQueue([&] { db->searchIndex().updateFTSAITitle(id, title); });
  }
};

TEST_F(AITitleInPlace, RewritesOnlyTheAITitleAndRebuildsTheFuzzyRowFromItems) {
  // The in-place update does not create a search row, so a normal refresh has to write one first.
  db.onWriteQueue([&] { db->searchIndex().refreshFTSRow(1, "en"); });
  // Everything else of the row stays as the last refresh wrote it, even where items changed since.
  exec("UPDATE items SET title = 'Renamed', title_model = 'New AI' WHERE id = 1; DELETE FROM item_tags;");
  updateTitle(1, "New AI");
  // "Alpha note" stays although the item is now called "Renamed", which shows that the call
  // replaces one column and does not refresh the row.
  EXPECT_EQ(searchRow(1), "1|1|Alpha note|New AI|English summary");
  EXPECT_EQ(tagsOf(1), "alpha beta gamma");
  EXPECT_EQ(fuzzyRow(1), "1|1|Renamed|New AI");
  // The column filter searches the word index of ai_title, so this proves that the new title can
  // be found, not merely that the stored text changed.
  EXPECT_EQ(query("SELECT rowid FROM search_index WHERE search_index MATCH 'ai_title:new'"), "1");

  // A cleared title.
  exec("UPDATE items SET title_model = NULL WHERE id = 1");
  // The empty argument clears the search row's AI title and the NULL in items becomes empty text
  // in the fuzzy row, so both end up blank.
  updateTitle(1, "");
  EXPECT_EQ(searchRow(1), "1|1|Alpha note||English summary");
  EXPECT_EQ(fuzzyRow(1), "1|1|Renamed|");
}

TEST_F(AITitleInPlace, AnItemWithoutSearchRowGetsNoneButItsFuzzyRowIsRebuilt) {
  exec(
      "UPDATE items SET title_model = 'From items' WHERE id = 2;"
      "INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES (2, 2, 'stale', 'stale')");
  // The argument differs from the title in items on purpose. With no search row it is written
  // nowhere, and the fuzzy row shows "From items".
  updateTitle(2, "Passed title");
  EXPECT_EQ(rowids("search_index"), "");
  EXPECT_EQ(fuzzyRow(2), "2|2||From items");

  // A deleted item's stray fuzzy row goes.
  exec("INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES (3, 3, 'Gone', 'old')");
  updateTitle(3, "AI Gone");
  EXPECT_EQ(fuzzyRow(3), "");
}

TEST_F(AITitleInPlace, AFailedUpdateIsSilentAndTheFuzzyRowIsStillRefreshed) {
  exec(
      "DROP TABLE search_index;"
      "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, tags);"
      "INSERT INTO search_index(rowid, item_id, title, tags) VALUES (1, 1, 'old', '');");
  CaptureStdout();
  // The table has no ai_title column, so the update of the search row cannot succeed. Unlike the
  // lenient refresh, this call does not answer an outdated structure with a rebuild.
  updateTitle(1, "AI Alpha");
  EXPECT_EQ(GetCapturedStdout(), "");
  // The old row is still there with its old title, so the failed update neither removed nor
  // replaced it.
  EXPECT_EQ(query("SELECT title FROM search_index WHERE rowid = 1"), "old");
  EXPECT_EQ(fuzzyRow(1), "1|1|Alpha note|AI Alpha");
}

TEST(AITitleInPlaceDeathTest, StopsOffTheWriteQueueWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  // Here the call runs on the read queue, so being on some database queue is not enough: the check
  // asks for the write queue itself.
  EXPECT_DEATH(db.onReadQueue([&] { db->searchIndex().updateFTSAITitle(1, "t"); }),
               "DB write off-queue access in updateFTSAITitle\\(itemId:title:\\)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
