// The per-item model output of the knowledge store: cached short and full summaries per language,
// the model title, tags in their two read orders, upsertTag, and how short-summary writes keep the
// item's search row in step. A real database file; rows outside the store's own writes are made
// with plain SQL.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/UserDefaults.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::awaitResult;
using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;
using AnyLanguageSummary = KnowledgeStore::AnyLanguageSummary;
using DetailedTag = KnowledgeStore::DetailedTag;
using StoredSummary = KnowledgeStore::StoredSummary;

// Handed to getAnyValidItemSummary as the text that marks a failed summary; a row holding it,
// apart from surrounding spaces, is passed over.
constexpr std::string_view kPlaceholder = "Unable to create summary.";

// Items 1 and 2 are live, item 3 is soft-deleted; all three in source 1.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'ns1', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, title_model, content, deleted) VALUES"
    "  (1, 1, 'a', 'A', 'Alpha note', 'AI Alpha', 'alpha body', 0),"
    "  (2, 1, 'b', 'B', 'Beta note', NULL, 'beta body', 0),"
    "  (3, 1, 'c', 'C', 'Gone', 'AI Gone', 'gone body', 1);";

// Wraps each store call in the queue it insists on, so the tests can call the wrappers from the
// test thread. Expected rows are read back from the file by separate SQL, which keeps the checks
// independent of the store's own reads.
class ItemSummaries : public ::testing::Test {
 protected:
  // Runs before each test on a new database. The fixture rows are plain inserts, so the items have
  // no search row until a store write creates one.
  void SetUp() override { exec(kFixture); }

  void exec(const std::string& sql) {
    // Goes through the write queue like the store's own writes, and an SQL error throws instead of
    // letting the test continue.
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Reads by file and not through the store, so it can be called from the test thread. A NULL
  // result reads as an empty string.
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  KnowledgeStore& store() { return db->knowledge(); }

  // An absent confidence is stored as NULL, which is not the same as 0.
  void upsert(std::int64_t id, std::string_view lang, std::string_view hash, std::string_view text,
              std::optional<double> confidence = std::nullopt) {
    db.onWriteQueue([&] { store().upsertItemSummary(id, lang, hash, text, confidence); });
  }
  void upsertFull(std::int64_t id, std::string_view lang, std::string_view hash, std::string_view text,
                  std::optional<double> confidence = std::nullopt) {
    db.onWriteQueue([&] { store().upsertItemFullSummary(id, lang, hash, text, confidence); });
  }
  std::optional<StoredSummary> summary(std::int64_t id, std::string_view lang) {
    return db.onReadQueue([&] { return store().getItemSummary(id, lang); });
  }
  std::optional<StoredSummary> fullSummary(std::int64_t id, std::string_view lang) {
    return db.onReadQueue([&] { return store().getItemFullSummary(id, lang); });
  }
  std::optional<AnyLanguageSummary> anyValid(std::int64_t id) {
    return db.onReadQueue([&] { return store().getAnyValidItemSummary(id, kPlaceholder); });
  }
  // "title|ai_title|summary" of the item's search row; "" when it has none.
  std::string searchRow(std::int64_t id) {
    // In SQL, joining text with NULL gives NULL, so a full "a|b|c" result also shows that no
    // column of the row is NULL.
    return query("SELECT title || '|' || ai_title || '|' || summary FROM search_index WHERE rowid = " +
                 std::to_string(id));
  }
  // Row ids of search_index rows matching the FTS expression, ascending.
  std::string matching(const std::string& expression) {
    // The inner query sorts the ids before group_concat joins them. When nothing matches,
    // group_concat gives NULL, which reads as "". The expression is placed between single quotes
    // and so must not contain one.
    return query(
        "SELECT group_concat(rowid, ',') FROM (SELECT rowid FROM search_index WHERE search_index MATCH '" +
        expression + "' ORDER BY rowid)");
  }
  // The store's log lines go to standard output. onWriteQueue returns after the write has run, so
  // its lines are inside the captured text.
  std::string captureOutput(const std::function<void()>& write) {
    CaptureStdout();
    db.onWriteQueue(write);
    return GetCapturedStdout();
  }

  TestDatabase db;
};

// ---- Cached summary rows -----------------------------------------------------------------------

TEST_F(ItemSummaries, ASecondWriteReplacesTheRowOfItsLanguageAndAnotherLanguageAddsOne) {
  // Short and full summaries sit in two tables with the same rules, so one body checks both.
  for (const bool full : {false, true}) {
    const std::string table = full ? "item_full_summaries" : "item_summaries";
    SCOPED_TRACE(table);
    auto write = [&](std::string_view lang, std::string_view hash, std::string_view text,
                     std::optional<double> confidence) {
      full ? upsertFull(1, lang, hash, text, confidence) : upsert(1, lang, hash, text, confidence);
    };
    auto read = [&](std::int64_t id, std::string_view lang) {
      return full ? fullSummary(id, lang) : summary(id, lang);
    };
    write("en", "h1", "first", 0.25);
    // Ages the first row so that the time set by the next write stands out; both writes would
    // otherwise fall into the same second or nearly so.
    exec("UPDATE " + table + " SET updated_at = 5");
    // Passing no confidence must clear the earlier 0.25, so the replacement covers the entire row
    // and not just the text.
    write("en", "h2", "second", std::nullopt);
    write("de", "h3", "dritte", 0.0);

    EXPECT_EQ(read(1, "en"), (StoredSummary{"h2", "second", std::nullopt}));
    // A stored 0 stays 0; only NULL reads as absent.
    EXPECT_EQ(read(1, "de"), (StoredSummary{"h3", "dritte", 0.0}));
    EXPECT_EQ(read(1, "fr"), std::nullopt);
    EXPECT_EQ(read(2, "en"), std::nullopt);
    // The language key is compared exactly.
    EXPECT_EQ(read(1, "EN"), std::nullopt);
    // Three writes leave two rows, one for "en" and one for "de".
    EXPECT_EQ(query("SELECT count(*) FROM " + table), "2");

    // The replaced row got a new time: the database's current Unix time in whole seconds.
    const double updatedAt = std::stod(query("SELECT updated_at FROM " + table + " WHERE lang = 'en'"));
    // Equal to its own floor means there is no fraction of a second. The tolerance of 5 on the
    // next line allows for a slow run.
    EXPECT_EQ(updatedAt, std::floor(updatedAt));
    EXPECT_NEAR(updatedAt, static_cast<double>(std::time(nullptr)), 5.0);
  }
}

// The other tests call the store directly on its queues. This one takes the awaitable routes, and
// both kinds of read must see the write that was awaited before them.
TEST_F(ItemSummaries, WritesAndReadsGoThroughTheAsynchronousBridges) {
  awaitResult(db->performWrite([&] { store().upsertItemSummary(1, "en", "h", "via bridge", 0.5); }));
  const auto uiRead = awaitResult(db->performRead([&] { return store().getItemSummary(1, "en"); }));
  const auto pipelineRead =
      awaitResult(db->performPipelineRead([&] { return store().getAnyValidItemSummary(1, kPlaceholder); }));
  EXPECT_EQ(uiRead, (StoredSummary{"h", "via bridge", 0.5}));
  EXPECT_EQ(pipelineRead, (AnyLanguageSummary{"en", "h", "via bridge", 0.5}));
}

TEST_F(ItemSummaries, AnyValidSummarySkipsBlankAndPlaceholderRows) {
  // Each case: the newer "en" row's text; the older "de" row is always valid. Expected: the
  // language of the row returned.
  struct Case {
    std::string newerText;
    std::string expectedLang;
  };
  // The text is compared with the placeholder after spaces are trimmed at both ends. "   Unable to
  // create summary.  " thus matches and "de" is returned, while a trailing newline survives the
  // trimming, makes the text differ and lets "en" win.
  const std::vector<Case> cases = {
      {"Unable to create summary.", "de"},
      {"   Unable to create summary.  ", "de"},
      {"Unable to create summary.\n", "en"},  // only spaces are trimmed
      {"\tUnable to create summary.", "en"},
      {"unable to create summary.", "en"},  // compared with letter case
      {"    ", "de"},
      {"", "de"},
      {"\n", "en"},
      {"A real summary", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.newerText + "'");
    // Clears the rows of the previous case, so exactly one "en" and one "de" row compete.
    exec("DELETE FROM item_summaries");
    upsert(1, "en", "h-en", c.newerText, 0.9);
    upsert(1, "de", "h-de", "Gültige Zusammenfassung");
    // Fixed times make "en" the newer row. The two upserts may fall into the same second, which
    // would leave the choice open.
    exec("UPDATE item_summaries SET updated_at = CASE lang WHEN 'en' THEN 200 ELSE 100 END");
    const auto found = anyValid(1);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->lang, c.expectedLang);
    if (c.expectedLang == "de") {
      EXPECT_EQ(*found, (AnyLanguageSummary{"de", "h-de", "Gültige Zusammenfassung", std::nullopt}));
    } else {
      // The text comes back as stored, untrimmed.
      EXPECT_EQ(*found, (AnyLanguageSummary{"en", "h-en", c.newerText, 0.9}));
    }
  }
}

TEST_F(ItemSummaries, AnyValidSummaryIsTheNewestAndNothingWhenNoRowQualifies) {
  upsert(1, "en", "h", "old english");
  upsert(1, "fr", "h", "nouveau");
  upsert(1, "de", "h", "mittel");
  // The newest row, "fr" at 30, was written second, so taking the first or the last row inserted
  // would give the wrong language.
  exec("UPDATE item_summaries SET updated_at = CASE lang WHEN 'en' THEN 10 WHEN 'fr' THEN 30 ELSE 20 END");
  EXPECT_EQ(anyValid(1)->lang, "fr");

  // Item 2 has rows, but one is the placeholder in spaces and the other is blank. The result is
  // the same as for item 99, which has none.
  upsert(2, "en", "h", " Unable to create summary. ");
  upsert(2, "de", "h", "  ");
  EXPECT_EQ(anyValid(2), std::nullopt);
  EXPECT_EQ(anyValid(99), std::nullopt);
}

TEST_F(ItemSummaries, DeletingSummariesRemovesEveryLanguageOfBothKindsForThatItemOnly) {
  // Two languages of both kinds for two items, so a delete that ignored the item, the language or
  // the kind would show in the counts below.
  for (std::int64_t id : {1, 2}) {
    for (const char* lang : {"en", "de"}) {
      upsert(id, lang, "h", "short");
      upsertFull(id, lang, "h", "full");
    }
  }
  // deleteItemSummaries clears the full summaries along with the short ones.
  db.onWriteQueue([&] { store().deleteItemSummaries(1); });
  EXPECT_EQ(query("SELECT count(*) FROM item_summaries WHERE item_id = 1"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM item_full_summaries WHERE item_id = 1"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM item_summaries WHERE item_id = 2"), "2");
  EXPECT_EQ(query("SELECT count(*) FROM item_full_summaries WHERE item_id = 2"), "2");

  // The first delete emptied the full table for item 1, so a new row is needed to test the
  // narrower call. The two rows left at the end are those of item 2.
  upsertFull(1, "en", "h", "full again");
  db.onWriteQueue([&] { store().deleteItemFullSummaries(1); });
  EXPECT_EQ(fullSummary(1, "en"), std::nullopt);
  EXPECT_EQ(query("SELECT count(*) FROM item_full_summaries"), "2");
}

// ---- The search row ----------------------------------------------------------------------------

TEST_F(ItemSummaries, AShortSummaryInTheIndexLanguageIsSearchableAtOnce) {
  // Set before the first write, because a summary write on a database without an index language
  // would set it.
  db->setSearchIndexLanguage("en");
  upsert(1, "en", "h", "Zebras migrate across the plain");
  EXPECT_EQ(matching("zebras"), "1");
  // Item 1 had no search row before. The write builds a complete one, taking both titles from the
  // items table and the text from the new summary.
  EXPECT_EQ(searchRow(1), "Alpha note|AI Alpha|Zebras migrate across the plain");
  // The index for inexact title matching is filled in the same step.
  EXPECT_EQ(query("SELECT title || '|' || ai_title FROM title_fuzzy_index WHERE rowid = 1"),
            "Alpha note|AI Alpha");

  // A summary in another language leaves the indexed one in place.
  upsert(1, "de", "h", "Giraffen");
  EXPECT_EQ(matching("giraffen"), "");
  EXPECT_EQ(matching("zebras"), "1");

  // A full summary is not searched.
  upsertFull(2, "en", "h", "Okapi");
  // The write did not just skip the text: item 2 still has no search row, so storing a full
  // summary starts no refresh.
  EXPECT_EQ(matching("okapi"), "");
  EXPECT_EQ(searchRow(2), "");
}

TEST_F(ItemSummaries, TheFirstSummaryWriteFixesTheIndexLanguageToItsOwn) {
  // The precondition of the test: with a language already fixed, the German summary would not be
  // indexed.
  ASSERT_EQ(db->searchIndexLanguage(), std::nullopt);
  upsert(1, "de", "h", "Zusammenfassung");
  EXPECT_EQ(db->searchIndexLanguage(), "de");
  EXPECT_EQ(matching("zusammenfassung"), "1");
}

TEST_F(ItemSummaries, ASummaryOfADeletedItemIsStoredButNotSearchable) {
  // Item 3 is soft-deleted. The summary table accepts the row, but the refresh that follows
  // creates no search row for such an item.
  upsert(3, "en", "h", "Ghost summary");
  EXPECT_EQ(summary(3, "en"), (StoredSummary{"h", "Ghost summary", std::nullopt}));
  EXPECT_EQ(searchRow(3), "");
}

TEST_F(ItemSummaries, AfterDeletingSummariesTheSearchRowKeepsTheTextItHeld) {
  db->setSearchIndexLanguage("en");
  upsert(1, "en", "h", "Zebras migrate");
  // The refresh after the deletion rewrites the rest of the row from the items table.
  exec("UPDATE items SET title = 'Renamed' WHERE id = 1");
  // The refresh renews the titles but finds no summary row any more, so it carries over the text
  // that the search row already held.
  db.onWriteQueue([&] { store().deleteItemSummaries(1); });
  EXPECT_EQ(summary(1, "en"), std::nullopt);
  EXPECT_EQ(searchRow(1), "Renamed|AI Alpha|Zebras migrate");
  EXPECT_EQ(matching("zebras"), "1");
}

TEST_F(ItemSummaries, DeletingSummariesHintsTheCurrentSetsOutputLanguage) {
  // The Set id is stored as "S1" while the key of its language uses "s1". The lookup therefore has
  // to lower-case the id before it builds the key.
  db.defaults().setString("dataSets.currentSetId", "S1");
  db.defaults().setString("set.s1.aiLanguage", "fr");
  ASSERT_EQ(db->searchIndexLanguage(), std::nullopt);
  // There is nothing to delete, yet the refresh still runs. It fixes the index language from the
  // Set's setting and creates the search row, with an empty summary.
  db.onWriteQueue([&] { store().deleteItemSummaries(1); });
  EXPECT_EQ(db->searchIndexLanguage(), "fr");
  EXPECT_EQ(searchRow(1), "Alpha note|AI Alpha|");
}

// ---- Failures of the lenient writes ------------------------------------------------------------

TEST_F(ItemSummaries, AFailedStepIsLoggedWithSQLitesMessage) {
  // The trigger text names the event to refuse, the function performs the matching write, and the
  // line is what the log must contain.
  struct Case {
    const char* trigger;
    std::function<void(KnowledgeStore&)> write;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"BEFORE INSERT ON item_summaries",
       [](KnowledgeStore& s) { s.upsertItemSummary(1, "en", "h", "s", std::nullopt); },
       "Error upserting item_summary: refused"},
      {"BEFORE INSERT ON item_full_summaries",
       [](KnowledgeStore& s) { s.upsertItemFullSummary(1, "en", "h", "s", std::nullopt); },
       "Error upserting item_full_summary: refused"},
      {"BEFORE DELETE ON item_full_summaries", [](KnowledgeStore& s) { s.deleteItemFullSummaries(1); },
       "Error deleting item_full_summaries: refused"},
      {"BEFORE DELETE ON item_summaries", [](KnowledgeStore& s) { s.deleteItemSummaries(1); },
       "Error deleting item_summaries: refused"},
      {"BEFORE INSERT ON tags", [](KnowledgeStore& s) { s.upsertTag("new"); },
       "Error upserting tag: refused"},
  };
  // A row-level trigger fires for existing rows, so the two delete cases need something to delete.
  // The rows are "de" while the upserts write "en", so an upsert that got through would raise the
  // count.
  exec(
      "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'de', 'h', 's');"
      "INSERT INTO item_full_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'de', 'h', 's');");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // RAISE(ABORT, 'refused') makes the statement fail at its step with "refused" as SQLite's
    // message, which is the text the log has to repeat.
    exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::string output = captureOutput([&] { c.write(store()); });
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    // The triggers share one name, so each must go before the next is created. Dropping it also
    // lets the later short-summary delete reach the full summaries.
    exec("DROP TRIGGER refuse");
  }
  // Nothing was changed by the refused statements; the refused short-summary delete still went on
  // to the full summaries.
  EXPECT_EQ(query("SELECT count(*) FROM item_summaries"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM item_full_summaries"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM tags"), "0");
}

// A failed lenient upsert must stop before the search refresh; otherwise the index would be
// rewritten for a summary that was not stored.
TEST_F(ItemSummaries, AFailedSummaryUpsertLeavesTheSearchRowAlone) {
  db->setSearchIndexLanguage("en");
  upsert(1, "en", "h", "Zebras");
  // The title is changed by plain SQL, so the search row keeps "Alpha note" until a refresh runs.
  // The row for "en" exists, so the upsert takes its update path and meets a BEFORE UPDATE
  // trigger.
  exec(
      "UPDATE items SET title = 'Renamed' WHERE id = 1;"
      "CREATE TRIGGER refuse BEFORE UPDATE ON item_summaries BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::string output = captureOutput([&] { store().upsertItemSummary(1, "en", "h2", "Lions", 1.0); });
  EXPECT_NE(output.find("Error upserting item_summary: refused"), std::string::npos) << output;
  // Still the old title, so there was no refresh.
  EXPECT_EQ(searchRow(1), "Alpha note|AI Alpha|Zebras");

  // A summary for an item that does not exist breaks the foreign key.
  const std::string missing = captureOutput([&] { store().upsertItemSummary(99, "en", "h", "x", 1.0); });
  EXPECT_NE(missing.find("Error upserting item_summary: FOREIGN KEY constraint failed"), std::string::npos)
      << missing;
  EXPECT_EQ(query("SELECT count(*) FROM item_summaries WHERE item_id = 99"), "0");
}

TEST_F(ItemSummaries, ADeleteThatFailsStillDeletesTheFullSummariesAndRefreshes) {
  db->setSearchIndexLanguage("en");
  upsert(1, "en", "h", "Zebras");
  upsertFull(1, "en", "h", "Full");
  // Here the new title should arrive in the search row: unlike the upsert, a failed delete does
  // not end the operation.
  exec(
      "UPDATE items SET title = 'Renamed' WHERE id = 1;"
      "CREATE TRIGGER refuse BEFORE DELETE ON item_summaries BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  captureOutput([&] { store().deleteItemSummaries(1); });
  // The short row survived its refused delete, the full row is gone, and "Renamed" in the search
  // row shows that the refresh ran.
  EXPECT_EQ(summary(1, "en"), (StoredSummary{"h", "Zebras", std::nullopt}));
  EXPECT_EQ(fullSummary(1, "en"), std::nullopt);
  EXPECT_EQ(searchRow(1), "Renamed|AI Alpha|Zebras");
}

TEST_F(ItemSummaries, AWriteWhoseStatementDoesNotPrepareIsSilentAndSkipsTheRefresh) {
  db->setSearchIndexLanguage("en");
  upsert(1, "en", "h", "Zebras");
  // The renamed title again marks whether a refresh took place. Without their tables the
  // statements fail while being prepared, before a step is reached.
  exec("UPDATE items SET title = 'Renamed' WHERE id = 1; DROP TABLE item_full_summaries;");
  exec("DROP TABLE item_summaries");
  // Both tables gone: neither write prepares; the short one would otherwise refresh the row.
  const std::string output = captureOutput([&] {
    store().upsertItemSummary(1, "en", "h", "Lions", std::nullopt);
    store().upsertItemFullSummary(1, "en", "h", "Lions", std::nullopt);
    store().deleteItemFullSummaries(1);
  });
  // A failed step is logged, a failed prepare is not. The output is compared with the empty
  // string, so an added log line would break this test.
  EXPECT_EQ(output, "");
  EXPECT_EQ(searchRow(1), "Alpha note|AI Alpha|Zebras");
}

TEST_F(ItemSummaries, ReadsWhoseStatementDoesNotPrepareAnswerEmpty) {
  // Dropping the tables breaks the summary and tag reads. Renaming title_model breaks the title
  // read but leaves item 1 in place, so the missing title cannot be explained by a missing item.
  exec(
      "INSERT INTO tags(id, name) VALUES (1, 't'); INSERT INTO item_tags(item_id, tag_id) VALUES (1, 1);"
      "DROP TABLE item_summaries; DROP TABLE item_full_summaries; DROP TABLE item_tags;"
      "ALTER TABLE items RENAME COLUMN title_model TO title_model_gone;");
  // All the reads share one task on the read queue, and a failed prepare in one of them must not
  // disturb the next.
  db.onReadQueue([&] {
    EXPECT_EQ(store().getItemSummary(1, "en"), std::nullopt);
    EXPECT_EQ(store().getItemFullSummary(1, "en"), std::nullopt);
    EXPECT_EQ(store().getAnyValidItemSummary(1, kPlaceholder), std::nullopt);
    EXPECT_EQ(store().getModelTitle(1), std::nullopt);
    EXPECT_TRUE(store().getTagsForItem(1).empty());
    EXPECT_TRUE(store().getTagsForItemDetailed(1).empty());
  });
}

// ---- The strict upsert -------------------------------------------------------------------------

TEST_F(ItemSummaries, StrictUpsertWritesTheRowAndTheSearchRowTogether) {
  db->setSearchIndexLanguage("en");
  // The last argument is a label for the operation; a failure reports it as the beginning of the
  // error's operation name.
  db.onWriteQueue(
      [&] { store().upsertItemSummaryThrowing(1, "en", "fallback-default", "Zebras", 0.5, "op"); });
  EXPECT_EQ(summary(1, "en"), (StoredSummary{"fallback-default", "Zebras", 0.5}));
  EXPECT_EQ(matching("zebras"), "1");
  // The second write replaces hash, text and confidence, and the old words leave the index with
  // it, since "zebras" no longer matches.
  db.onWriteQueue([&] {
    store().upsertItemSummaryThrowing(1, "en", "h2", "Could not generate summary", std::nullopt, "op");
  });
  EXPECT_EQ(summary(1, "en"), (StoredSummary{"h2", "Could not generate summary", std::nullopt}));
  EXPECT_EQ(matching("zebras"), "");
  const double updatedAt = std::stod(query("SELECT updated_at FROM item_summaries WHERE item_id = 1"));
  EXPECT_EQ(updatedAt, std::floor(updatedAt));
  EXPECT_NEAR(updatedAt, static_cast<double>(std::time(nullptr)), 5.0);
}

// The summary row is written before the search row, so a failing refresh finds it already changed.
// The strict upsert has to undo it, where the lenient one has no error to report to its caller.
TEST_F(ItemSummaries, AStrictUpsertWhoseRefreshFailsTakesTheSummaryRowBack) {
  upsert(1, "en", "h", "Before");
  // The table keeps its name but has no summary column, so the refresh rejects its schema.
  exec(
      "DROP TABLE search_index;"
      "CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title, ai_title, tags);");
  try {
    db.onWriteQueue([&] { store().upsertItemSummaryThrowing(1, "en", "h2", "After", 1.0, "pipeline.x"); });
    ADD_FAILURE() << "no error";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
    // The caller's label with the failing stage appended.
    EXPECT_EQ(error.operation, "pipeline.x.searchIndex.schema");
    // The rejection comes from the store's own schema check and not from a failed SQLite call, so
    // there is no code to pass on.
    EXPECT_EQ(error.sqliteCode, std::nullopt);
    EXPECT_EQ(error.message, "search index schema is not ready for a bounded item mutation");
  }
  // Both the old hash and the old text are back, not "h2" and "After".
  EXPECT_EQ(summary(1, "en"), (StoredSummary{"h", "Before", std::nullopt}));
}

TEST_F(ItemSummaries, AStrictUpsertThatCannotWriteThrowsUnderTheUpsertStep) {
  try {
    // Item 99 does not exist. The statement prepares, and the foreign key is what stops it at the
    // step.
    db.onWriteQueue([&] { store().upsertItemSummaryThrowing(99, "en", "h", "x", std::nullopt, "op"); });
    ADD_FAILURE() << "no error";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
    EXPECT_EQ(error.operation, "op.upsert.step");
    EXPECT_EQ(error.sqliteCode, SQLITE_CONSTRAINT);
    EXPECT_EQ(error.message, "FOREIGN KEY constraint failed");
  }
  // Without the table the same call already fails at the prepare, which has its own error kind and
  // operation suffix.
  exec("DROP TABLE item_summaries");
  try {
    db.onWriteQueue([&] { store().upsertItemSummaryThrowing(1, "en", "h", "x", std::nullopt, "op"); });
    ADD_FAILURE() << "no error";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::prepareFailed);
    EXPECT_EQ(error.operation, "op.upsert.prepare");
    EXPECT_EQ(error.message, "no such table: item_summaries");
  }
  // Neither failure got as far as the refresh, so no search row was created.
  EXPECT_EQ(query("SELECT count(*) FROM search_index"), "0");
}

// ---- Model titles and tags ---------------------------------------------------------------------

TEST_F(ItemSummaries, ModelTitleIsTheStoredTextOrNothing) {
  // An empty title and a missing one are different answers: "" is returned as it is, while NULL
  // gives nullopt.
  exec("UPDATE items SET title_model = '' WHERE id = 2");
  struct Case {
    std::int64_t id;
    std::optional<std::string> expected;
  };
  // Item 3 is soft-deleted and still gives its title, so this read does not look at the deleted
  // flag. The unknown id 99 gives nullopt.
  for (const Case& c : {Case{1, "AI Alpha"}, Case{2, ""}, Case{3, "AI Gone"}, Case{99, std::nullopt}}) {
    EXPECT_EQ(db.onReadQueue([&] { return store().getModelTitle(c.id); }), c.expected) << c.id;
  }
  exec("UPDATE items SET title_model = NULL WHERE id = 1");
  EXPECT_EQ(db.onReadQueue([&] { return store().getModelTitle(1); }), std::nullopt);
}

TEST_F(ItemSummaries, TagsReadInCaseInsensitiveNameOrder) {
  // A comparison by bytes would put the capitals first: Alpha, Delta, beta, gamma. Source and
  // confidence vary here to show that they do not affect this order, and the tag of item 2 must
  // stay out.
  exec(
      "INSERT INTO tags(id, name) VALUES (1, 'beta'), (2, 'Alpha'), (3, 'gamma'), (4, 'Delta'), (5, 'other');"
      "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
      "  (1, 1, 'llm', 0.9), (1, 2, 'explicit', NULL), (1, 3, NULL, NULL), (1, 4, 'llm', 0.1),"
      "  (2, 5, 'llm', 1.0);");
  EXPECT_EQ(db.onReadQueue([&] { return store().getTagsForItem(1); }),
            (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
  EXPECT_TRUE(db.onReadQueue([&] { return store().getTagsForItem(99); }).empty());
}

TEST_F(ItemSummaries, DetailedTagsPutExplicitLastThenConfidenceThenName) {
  // Ids and names are arranged so that neither gives the expected order by chance; "zeta", for
  // instance, has a lower id than "Alpha" but the same confidence.
  exec(
      "INSERT INTO tags(id, name) VALUES (1, 'explicit-high'), (2, 'llm-low'), (3, 'zeta'), (4, 'Alpha'),"
      "  (5, 'no-confidence'), (6, 'no-source'), (7, 'explicit-null'), (8, 'Explicit-cased');"
      "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
      "  (1, 1, 'explicit', 1.0), (1, 2, 'llm', 0.1), (1, 3, 'llm', 0.5), (1, 4, 'llm', 0.5),"
      "  (1, 5, 'llm', NULL), (1, 6, NULL, 0.3), (1, 7, 'explicit', NULL), (1, 8, 'Explicit', 0.05);");
  // explicit-high comes after the other sources despite its confidence of 1.0. Within a group the
  // confidence falls, a missing one comes last, and the two tags at 0.5 are settled by name. A tag
  // without a source is ranked with the non-explicit ones.
  const std::vector<DetailedTag> expected = {
      {"Alpha", "llm", 0.5},
      {"zeta", "llm", 0.5},
      {"no-source", std::nullopt, 0.3},
      {"llm-low", "llm", 0.1},
      // "Explicit" is not "explicit": it sorts with the model's tags.
      {"Explicit-cased", "Explicit", 0.05},
      {"no-confidence", "llm", std::nullopt},
      {"explicit-high", "explicit", 1.0},
      {"explicit-null", "explicit", std::nullopt},
  };
  EXPECT_EQ(db.onReadQueue([&] { return store().getTagsForItemDetailed(1); }), expected);
}

TEST_F(ItemSummaries, UpsertTagGivesOneIdPerExactName) {
  // Returns the id as an optional, because upsertTag answers nullopt when it can neither insert
  // nor find the name.
  auto upsertTag = [&](std::string_view name) {
    return db.onWriteQueue([&] { return store().upsertTag(name); });
  };
  const auto first = upsertTag("Rust");
  ASSERT_TRUE(first.has_value());
  // Adding a name again finds the existing row and returns its id.
  EXPECT_EQ(upsertTag("Rust"), first);
  const auto lower = upsertTag("rust");
  ASSERT_TRUE(lower.has_value());
  // Names are told apart by letter case, so "rust" is a tag of its own.
  EXPECT_NE(lower, first);
  // No trimming and no check for an empty name.
  const auto spaced = upsertTag(" Rust ");
  const auto empty = upsertTag("");
  ASSERT_TRUE(spaced.has_value());
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(spaced, first);
  EXPECT_EQ(upsertTag(""), empty);
  // The four rows are "Rust", "rust", " Rust " and the empty name; the two repeated calls added
  // none.
  EXPECT_EQ(query("SELECT count(*) FROM tags"), "4");
  EXPECT_EQ(query("SELECT name FROM tags WHERE id = " + std::to_string(*empty)), "");
}

TEST_F(ItemSummaries, UpsertTagFindsAnExistingTagWhenItsInsertFails) {
  const auto existing = db.onWriteQueue([&] { return store().upsertTag("kept"); });
  // A BEFORE INSERT trigger fires even for a name that exists already, so the insert fails for
  // both names below.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON tags BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Keeps the logged failures out of the test's output; the text itself is not examined here.
  CaptureStdout();
  EXPECT_EQ(db.onWriteQueue([&] { return store().upsertTag("kept"); }), existing);
  // The lookup after the failed insert finds no row for this name, so there is no id to return.
  EXPECT_EQ(db.onWriteQueue([&] { return store().upsertTag("new"); }), std::nullopt);
  GetCapturedStdout();

  // An insert that does not even prepare still lets the lookup run.
  exec("DROP TRIGGER refuse; ALTER TABLE tags RENAME TO tags_old;");
  // SQLite refuses to prepare an insert into a view without an INSTEAD OF trigger, while a select
  // from it works. That separates the two halves of upsertTag: the first cannot run and the second
  // still finds the id.
  exec("CREATE VIEW tags AS SELECT id, name FROM tags_old");
  EXPECT_EQ(db.onWriteQueue([&] { return store().upsertTag("kept"); }), existing);
}

// ---- Queue checks ------------------------------------------------------------------------------

TEST(ItemSummariesDeathTest, EachOperationAssertsItsQueueUnderItsOwnName) {
  // This style starts the test program anew for each death test instead of just forking. The
  // database runs its work on other threads, and a plain fork would copy none of them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    CallSite site;
    // A plain function pointer is enough because the lambdas capture nothing; the store is passed
    // in by the caller.
    void (*call)(KnowledgeStore&);
    std::string message;
  };
  // The calls are made from a queue or thread that the operation does not accept: reads from the
  // write queue or the main thread, writes from a read queue, the pipeline queue or a foreign
  // thread. The main thread has its own wording. The name in the message is a fixed signature
  // string and must match to the letter.
  const Case cases[] = {
      {CallSite::writeQueue, [](KnowledgeStore& s) { s.getItemSummary(1, "en"); },
       "DB read off-queue access in getItemSummary(itemId:lang:)"},
      {CallSite::writeQueue, [](KnowledgeStore& s) { s.getItemFullSummary(1, "en"); },
       "DB read off-queue access in getItemFullSummary(itemId:lang:)"},
      {CallSite::writeQueue, [](KnowledgeStore& s) { s.getAnyValidItemSummary(1, "x"); },
       "DB read off-queue access in getAnyValidItemSummary(itemId:invalidSummaryPlaceholder:)"},
      {CallSite::writeQueue, [](KnowledgeStore& s) { s.getModelTitle(1); },
       "DB read off-queue access in getModelTitle(itemId:)"},
      {CallSite::writeQueue, [](KnowledgeStore& s) { s.getTagsForItem(1); },
       "DB read off-queue access in getTagsForItem(itemId:)"},
      {CallSite::mainThread, [](KnowledgeStore& s) { s.getTagsForItemDetailed(1); },
       "DB read access on main thread in getTagsForItemDetailed(itemId:)"},
      {CallSite::readQueue, [](KnowledgeStore& s) { s.upsertItemSummary(1, "en", "h", "s", std::nullopt); },
       "DB write off-queue access in upsertItemSummary(itemId:lang:inputsHash:summary:confidence:)"},
      {CallSite::readQueue,
       [](KnowledgeStore& s) { s.upsertItemFullSummary(1, "en", "h", "s", std::nullopt); },
       "DB write off-queue access in upsertItemFullSummary(itemId:lang:inputsHash:summary:confidence:)"},
      {CallSite::pipelineQueue,
       [](KnowledgeStore& s) { s.upsertItemSummaryThrowing(1, "en", "h", "s", std::nullopt, "op"); },
       "DB write off-queue access in "
       "upsertItemSummaryThrowing(itemId:lang:inputsHash:summary:confidence:operation:)"},
      {CallSite::readQueue, [](KnowledgeStore& s) { s.deleteItemSummaries(1); },
       "DB write off-queue access in deleteItemSummaries(itemId:)"},
      {CallSite::readQueue, [](KnowledgeStore& s) { s.deleteItemFullSummaries(1); },
       "DB write off-queue access in deleteItemFullSummaries(itemId:)"},
      {CallSite::foreignThread, [](KnowledgeStore& s) { s.upsertTag("t"); },
       "DB write off-queue access in upsertTag(name:)"},
  };
  for (const Case& c : cases) {
    // The database is created inside the statement that is expected to die, so it belongs to the
    // child process and the parent keeps nothing open between cases.
    EXPECT_DEATH(
        testing_support::callOnFreshDatabase(c.site, [&](SourcesDatabase& d) { c.call(d.knowledge()); }),
        fatalMessage(c.message));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
