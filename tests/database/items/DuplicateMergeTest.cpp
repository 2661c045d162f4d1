// Folding a duplicate file row into the canonical one: what moves, which model output wins, the
// duplicate's UUID as an alias, its index rows and row gone, and the canonical row's search row
// rewritten. Any failure leaves both rows, their artefacts and index rows exactly as before.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/identity/StableItemIdentity.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::LenientFailure;
using testing_support::queryText;
using testing_support::TestDatabase;

// Passed to the throwing merge, which reports errors under it. The lenient merge takes no
// operation and reports under its own method name.
constexpr const char* kRepairOperation = "identity-repair.merge";

// The namespace is fixed to that of source 1, so a row put into source 2 gets a "vault" UUID too.
std::string uuidOf(const std::string& stableId) { return StableItemIdentity::uuidString(stableId, "vault"); }

// Row 1 is the canonical row and row 2 the duplicate, both in source 1. Tests that loop over cases
// create their own pairs from id 10 upwards to stay clear of them.
class DuplicateMerge : public ::testing::Test {
 protected:
  // Source 2 exists so that a row of another source can be offered as the duplicate.
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'vault', 1), (2, 'folder', "
        "'other', 1);");
    insertItem(1, 1, "C");
    insertItem(2, 1, "D");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // The stable id also goes into the name, title and content, so each text tells which row it came
  // from. It is spliced in unescaped and must not contain a single quote.
  void insertItem(std::int64_t id, std::int64_t sourceId, const std::string& stableId) {
    exec("INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, title, content) VALUES (" +
         std::to_string(id) + ", " + std::to_string(sourceId) + ", '" + stableId + "', '" + uuidOf(stableId) +
         "', '" + stableId + ".md', 'Title " + stableId + "', 'content of " + stableId + "')");
  }
  // The assignments are the raw SET list of an UPDATE, so one call can change several columns, for
  // example "is_starred = 1, starred_at = 100".
  void update(std::int64_t id, const std::string& assignments) {
    exec("UPDATE items SET " + assignments + " WHERE id = " + std::to_string(id));
  }
  // The item's search and fuzzy rows (and content row while enabled) from what it holds now.
  void index(std::int64_t id) {
    db.onWriteQueue([&] {
      db->searchIndex().refreshFTSRowStrict(id, "en", "test.index");
      db->searchIndex().refreshContentIndexRowStrict(id, "test.index");
    });
  }
  // Joins the rows in the given order with ';', so two transitions of item 1 read "1;1" and an
  // empty table reads "". group_concat skips NULL, so a nullable column needs quote() in the
  // expression; without it the whole row would silently drop out of the result.
  std::string rows(const std::string& table, const std::string& columns, const std::string& order) {
    return query("SELECT COALESCE(group_concat(r, ';'), '') FROM (SELECT " + columns + " AS r FROM " + table +
                 " ORDER BY " + order + ")");
  }
  // Every row the merge may touch, in one line.
  std::string everything() {
    // quote() writes NULL as the word NULL, which keeps rows with empty columns in the line and
    // tells NULL from an empty text. The '#' marks keep the tables apart, so a row that moved from
    // one table to another could not go unnoticed.
    return rows("items",
                "id || ',' || item_id || ',' || quote(stable_uuid) || ',' || is_starred || ',' || "
                "quote(starred_at) || ',' || quote(title_model) || ',' || quote(title_model_ts) || ',' || "
                "quote(tags_llm_ts) || ',' || quote(last_indexed) || ',' || processing_state || ',' || "
                "processing_state_updated_at || ',' || deleted",
                "id") +
           "#" + rows("item_summaries", "item_id || lang || summary || inputs_hash", "item_id, lang") + "#" +
           rows("item_full_summaries", "item_id || lang || summary", "item_id, lang") + "#" +
           rows("item_tags", "item_id || ',' || tag_id || ',' || quote(source) || quote(confidence)",
                "item_id, tag_id") +
           "#" + rows("item_types", "item_id || type || quote(confidence) || quote(method)", "item_id") +
           "#" + rows("chunks", "id || '>' || item_id", "id") + "#" +
           rows("pipeline_transitions", "id || '>' || item_id", "id") + "#" +
           rows("stable_uuid_aliases", "alias_uuid || '>' || item_id", "alias_uuid") + "#" +
           rows("search_index", "rowid || title || ai_title || tags || summary", "rowid") + "#" +
           rows("title_fuzzy_index", "rowid || title || ai_title", "rowid") + "#" +
           rows("content_index", "rowid || content", "rowid");
  }
  // The tests compare this counter with an earlier reading and assume no starting value.
  // everything() does not include it, so a rollback test has to check it separately.
  std::int64_t deletedEstimate() {
    return db.onWriteQueue([&] { return db->deletedEstimateSinceFTSOptimize(); });
  }

  // This is the lenient variant: a failure comes back as false, and the handler gets the error if
  // the caller gave a list for it. With no list the handler stays empty.
  bool merge(std::int64_t sourceId, std::int64_t canonical, std::int64_t duplicate,
             std::vector<DBWriteError>* failures = nullptr) {
    return db.onWriteQueue([&] {
      ItemStore::WriteFailureHandler handler;
      if (failures) handler = [failures](const DBWriteError& error) { failures->push_back(error); };
      return db->items().mergeDuplicateFilesystemItems(sourceId, canonical, duplicate, handler);
    });
  }
  bool merge() { return merge(1, 1, 2); }
  // Runs the throwing variant and returns its error. A merge that succeeds is recorded as a test
  // failure.
  DBWriteError mergeThrowingError(std::int64_t sourceId, std::int64_t canonical, std::int64_t duplicate) {
    try {
      db.onWriteQueue([&] {
        return db->items().mergeDuplicateFilesystemItemsThrowing(sourceId, canonical, duplicate,
                                                                 kRepairOperation);
      });
    } catch (const DBWriteError& error) {
      return error;
    }
    ADD_FAILURE() << "the merge did not fail";
    // Filler to satisfy the return type; no test expects this kind, so the checks on it fail as
    // well.
    return makeWriteError(DBWriteErrorKind::transactionFailed, "", std::nullopt, "");
  }
  // Gathers the three things a lenient failure can show: the returned bool, the errors given to
  // the handler and the text printed.
  LenientFailure lenientFailure(std::int64_t sourceId, std::int64_t canonical, std::int64_t duplicate) {
    return testing_support::captureLenientFailure(
        [&](std::vector<DBWriteError>* received) { return merge(sourceId, canonical, duplicate, received); });
  }

  TestDatabase db;
};

// ---- What moves and what wins ---------------------------------------------------------------------------

TEST_F(DuplicateMerge, TheDuplicateIsFoldedIntoTheCanonicalRowAndDeleted) {
  // Must come before index(), because content rows are written only while the content index is
  // enabled. Otherwise the content_index check below would find no row 1 from the indexing step.
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  // Each row brings one transition and one older alias, so the checks can tell rows that moved
  // over from rows that were already there.
  exec(
      "INSERT INTO pipeline_transitions(item_id, from_state, to_state, actor, reason, ts) VALUES (2, 8, 0, "
      "'unknown', 'r', 1), (1, 8, 2, 'unknown', 'r', 2);"
      "INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('older-d', 2), ('older-c', 1);");
  // Both rows are indexed first, so that there are index rows of the duplicate to remove.
  index(1);
  index(2);
  // Read right before the merge, so that the difference afterwards belongs to the merge alone.
  const std::int64_t estimate = deletedEstimate();

  EXPECT_TRUE(db.onWriteQueue(
      [&] { return db->items().mergeDuplicateFilesystemItemsThrowing(1, 1, 2, kRepairOperation); }));

  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 2"), "0");
  EXPECT_EQ(query("SELECT item_id || '|' || stable_uuid FROM items WHERE id = 1"), "C|" + uuidOf("C"));
  // The duplicate's transition is kept and now belongs to row 1, next to the one row 1 already
  // had.
  EXPECT_EQ(rows("pipeline_transitions", "item_id", "id"), "1;1");
  // The duplicate's UUID becomes an alias and its older alias moves along. The UUID sorts first
  // because it starts with a hex digit, which comes before the 'o' of "older".
  EXPECT_EQ(rows("stable_uuid_aliases", "alias_uuid || '>' || item_id", "alias_uuid"),
            uuidOf("D") + ">1;older-c>1;older-d>1");
  for (const char* table : {"search_index", "title_fuzzy_index", "content_index"}) {
    EXPECT_EQ(rows(table, "rowid", "rowid"), "1") << table;
  }
  EXPECT_EQ(deletedEstimate(), estimate + 1);
  // Links that carry the duplicate's UUID now reach the canonical row.
  const auto resolved = db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(uuidOf("D")); });
  // ASSERT rather than EXPECT, since the next line dereferences the optional.
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->id, 1);
}

// The canonical row's chunks stay if it has at least one, even when the duplicate has more: 5
// against 7 ends with c0 to c4. The duplicate's are taken only when the canonical row has none.
// Mixing both would put two texts under one chunk index.
TEST_F(DuplicateMerge, ChunksComeFromOneRowOnly) {
  struct Case {
    int canonicalChunks;
    int duplicateChunks;
    const char* expected;  // the chunks the canonical row ends with, by their text
  };
  std::int64_t id = 10;
  for (const Case& c : std::vector<Case>{
           {5, 7, "c0,c1,c2,c3,c4"}, {0, 7, "d0,d1,d2,d3,d4,d5,d6"}, {3, 0, "c0,c1,c2"}, {0, 0, ""}}) {
    // Each case takes two fresh ids, 10 and 11, then 12 and 13, so an earlier merge cannot affect
    // a later one.
    const std::int64_t canonical = id++;
    const std::int64_t duplicate = id++;
    // The id is part of the stable id, which gives each row a UUID of its own.
    insertItem(canonical, 1, "C" + std::to_string(canonical));
    insertItem(duplicate, 1, "D" + std::to_string(duplicate));
    for (int i = 0; i < c.canonicalChunks; ++i) {
      exec("INSERT INTO chunks(item_id, chunk_index, content) VALUES (" + std::to_string(canonical) + ", " +
           std::to_string(i) + ", 'c" + std::to_string(i) + "')");
    }
    for (int i = 0; i < c.duplicateChunks; ++i) {
      exec("INSERT INTO chunks(item_id, chunk_index, content) VALUES (" + std::to_string(duplicate) + ", " +
           std::to_string(i) + ", 'd" + std::to_string(i) + "')");
    }
    EXPECT_TRUE(merge(1, canonical, duplicate));
    // The inner query fixes the order before the texts are joined, and COALESCE turns the case
    // without chunks into "".
    EXPECT_EQ(query("SELECT COALESCE(group_concat(content, ','), '') FROM (SELECT content FROM chunks WHERE "
                    "item_id = " +
                    std::to_string(canonical) + " ORDER BY chunk_index)"),
              c.expected)
        << c.canonicalChunks << "/" << c.duplicateChunks;
    // In the 5 against 7 case the duplicate's chunks are not taken over, so they have to be
    // deleted rather than left pointing at a row that is gone.
    EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(duplicate)), "0");
  }
}

// Each column group follows its own rule, so a merged row can hold values from both rows. The
// higher state wins, a star on either row counts, and the longer model title wins; times take the
// later value, with NULL giving way to a real one.
TEST_F(DuplicateMerge, MergedColumnsTakeTheBetterOfBothRows) {
  struct Case {
    const char* canonical;
    const char* duplicate;
    // An SQL expression for the SELECT, often several columns joined with '|', rather than one
    // plain column name.
    const char* column;
    const char* expected;
  };
  // In the first case state 8 comes from the duplicate and time 50 from the canonical row, giving
  // "8|50.0". The 12 characters of "TwelveChars!" beat the 6 of "Short1" whichever row holds them
  // and whichever time is later. A title of spaces counts as none, and " Padded " is stored
  // trimmed. Times are stored as reals, hence the ".0".
  const std::vector<Case> cases = {
      {"processing_state = 2, processing_state_updated_at = 50",
       "processing_state = 8, processing_state_updated_at = 40",
       "processing_state || '|' || processing_state_updated_at", "8|50.0"},
      {"is_starred = 0, starred_at = NULL", "is_starred = 1, starred_at = 100",
       "is_starred || '|' || quote(starred_at)", "1|100.0"},
      {"is_starred = 1, starred_at = 200", "is_starred = 0, starred_at = 300",
       "is_starred || '|' || quote(starred_at)", "1|300.0"},
      {"is_starred = 0", "is_starred = 0", "is_starred || '|' || quote(starred_at)", "0|NULL"},
      {"title_model = 'Short1', title_model_ts = 10", "title_model = 'TwelveChars!', title_model_ts = 5",
       "title_model || '|' || quote(title_model_ts)", "TwelveChars!|5.0"},
      {"title_model = 'Short1', title_model_ts = 10", "title_model = 'TwelveChars!', title_model_ts = NULL",
       "title_model || '|' || quote(title_model_ts)", "TwelveChars!|10.0"},
      {"title_model = 'TwelveChars!', title_model_ts = 10", "title_model = 'Short1', title_model_ts = 50",
       "title_model || '|' || quote(title_model_ts)", "TwelveChars!|50.0"},
      {"title_model = 'Same', title_model_ts = 10", "title_model = 'Same', title_model_ts = 20",
       "title_model || '|' || quote(title_model_ts)", "Same|20.0"},
      {"title_model = NULL", "title_model = '  '", "quote(title_model) || '|' || quote(title_model_ts)",
       "NULL|NULL"},
      {"title_model = NULL, title_model_ts = 3", "title_model = ' Padded ', title_model_ts = 4",
       "title_model || '|' || quote(title_model_ts)", "Padded|4.0"},
      {"tags_llm_ts = 5, last_indexed = NULL", "tags_llm_ts = NULL, last_indexed = 7",
       "quote(tags_llm_ts) || '|' || quote(last_indexed)", "5.0|7.0"},
      {"tags_llm_ts = 5, last_indexed = 9", "tags_llm_ts = 6, last_indexed = 7",
       "quote(tags_llm_ts) || '|' || quote(last_indexed)", "6.0|9.0"},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    const std::int64_t canonical = id++;
    const std::int64_t duplicate = id++;
    insertItem(canonical, 1, "C" + std::to_string(canonical));
    insertItem(duplicate, 1, "D" + std::to_string(duplicate));
    // Both rows are changed after their insert and before the merge; columns that a case does not
    // name keep what the insert left.
    update(canonical, c.canonical);
    update(duplicate, c.duplicate);
    EXPECT_TRUE(merge(1, canonical, duplicate)) << c.column;
    EXPECT_EQ(
        query(std::string("SELECT ") + c.column + " FROM items WHERE id = " + std::to_string(canonical)),
        c.expected)
        << c.canonical << " / " << c.duplicate;
  }
}

// Tag 7 is on both rows and keeps 'user' and 0.5 from the canonical row, so a tag set by the user
// does not turn into an 'llm' one. Tag 8 was only on the canonical row and stays; tag 9 was only
// on the duplicate and moves with its source and confidence.
TEST_F(DuplicateMerge, ATagOnBothRowsKeepsTheCanonicalOriginAndTheOthersMoveOver) {
  exec(
      "INSERT INTO tags(id, name) VALUES (7, 'seven'), (8, 'eight'), (9, 'nine');"
      "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES (1, 7, 'user', 0.5), (1, 8, 'llm', "
      "0.9),"
      "  (2, 7, 'llm', 0.1), (2, 9, 'llm', 0.7);");
  EXPECT_TRUE(merge());
  EXPECT_EQ(
      rows("item_tags", "item_id || ',' || tag_id || ',' || source || ',' || confidence", "item_id, tag_id"),
      "1,7,user,0.5;1,8,llm,0.9;1,9,llm,0.7");
}

// For a language on both rows the longer text wins, whatever the confidence or time. In 'en' the
// duplicate's longer text wins despite 0.1 against 0.9 and an older time; in 'fr' the canonical
// text stays although the other is newer and has a confidence. 'de' exists only on the duplicate
// and moves over.
TEST_F(DuplicateMerge, SummariesOfEachLanguageKeepTheBetterRow) {
  exec(
      "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence, updated_at) VALUES"
      "  (1, 'en', 'hc', 'short', 0.9, 10), (1, 'fr', 'hc', 'le resume le plus long', NULL, 10),"
      "  (2, 'en', 'hd', 'a longer summary', 0.1, 5), (2, 'fr', 'hd', 'court', 0.9, 50),"
      "  (2, 'de', 'hd', 'zweite Sprache', NULL, 7);"
      "INSERT INTO item_full_summaries(item_id, lang, inputs_hash, summary, updated_at) VALUES"
      "  (1, 'en', 'fc', 'full', 1), (2, 'it', 'fd', 'completo', 2);");
  EXPECT_TRUE(merge());
  // The duplicate's row is written with its own hash and time.
  EXPECT_EQ(
      rows(
          "item_summaries",
          "item_id || ',' || lang || ',' || inputs_hash || ',' || summary || ',' || quote(confidence) || ',' "
          "|| updated_at",
          "item_id, lang"),
      "1,de,hd,zweite Sprache,NULL,7.0;1,en,hd,a longer summary,0.1,5.0;1,fr,hc,le resume le plus "
      "long,NULL,10.0");
  // The two rows share no language in this table, so both full summaries end up on row 1.
  EXPECT_EQ(rows("item_full_summaries", "item_id || ',' || lang || ',' || summary", "item_id, lang"),
            "1,en,full;1,it,completo");
}

// The winning row is taken whole, with its type, confidence and method. The duplicate must be
// strictly higher to win: at 0.5 against 0.5, or NULL against NULL, the canonical row stays. A
// NULL confidence loses even to 0.1, and an empty method is stored as NULL when the row is taken
// over.
TEST_F(DuplicateMerge, TheTypeRowWithTheHigherConfidenceWins) {
  struct Case {
    const char* canonical;  // VALUES tail after the item id, or nullptr for no row
    const char* duplicate;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"'note', 0.6, 'rules'", "'paper', 0.9, 'model'", "paper|0.9|'model'"},
      {"'note', 0.9, 'rules'", "'paper', 0.6, 'model'", "note|0.9|'rules'"},
      {"'note', 0.5, 'rules'", "'paper', 0.5, 'model'", "note|0.5|'rules'"},
      {"'note', NULL, 'rules'", "'paper', NULL, 'model'", "note|NULL|'rules'"},
      {"'note', NULL, NULL", "'paper', 0.1, ''", "paper|0.1|NULL"},
      {nullptr, "'paper', 0.3, 'model'", "paper|0.3|'model'"},
      {"'note', 0.3, 'rules'", nullptr, "note|0.3|'rules'"},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    const std::int64_t canonical = id++;
    const std::int64_t duplicate = id++;
    insertItem(canonical, 1, "C" + std::to_string(canonical));
    insertItem(duplicate, 1, "D" + std::to_string(duplicate));
    // A nullptr case inserts no row, which covers a type found on one side only.
    if (c.canonical) {
      exec("INSERT INTO item_types(item_id, type, confidence, method) VALUES (" + std::to_string(canonical) +
           ", " + c.canonical + ")");
    }
    if (c.duplicate) {
      exec("INSERT INTO item_types(item_id, type, confidence, method) VALUES (" + std::to_string(duplicate) +
           ", " + c.duplicate + ")");
    }
    EXPECT_TRUE(merge(1, canonical, duplicate));
    // The message below swaps nullptr for "none", because streaming a null char pointer is not
    // allowed.
    EXPECT_EQ(query("SELECT type || '|' || quote(confidence) || '|' || quote(method) FROM item_types WHERE "
                    "item_id = " +
                    std::to_string(canonical)),
              c.expected)
        << (c.canonical ? c.canonical : "none") << " / " << (c.duplicate ? c.duplicate : "none");
    // The duplicate's type row must go whether it won or lost.
    EXPECT_EQ(query("SELECT COUNT(*) FROM item_types WHERE item_id = " + std::to_string(duplicate)), "0");
  }
}

// NULL and the empty text both mean that there is no UUID to turn into an alias. The aliases the
// duplicate already held must still move to the canonical row.
TEST_F(DuplicateMerge, ADuplicateWithoutAUUIDStillHandsOverItsAliases) {
  for (const char* uuid : {"NULL", "''"}) {
    // Resets the state for each round. The first round removes the fixture's row 2; the second has
    // to remove 'older-d', which the first left on row 1, or inserting that alias again would
    // collide.
    exec("DELETE FROM items WHERE id = 2; DELETE FROM stable_uuid_aliases;");
    insertItem(2, 1, "D");
    update(2, std::string("stable_uuid = ") + uuid);
    exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('older-d', 2)");
    EXPECT_TRUE(merge()) << uuid;
    EXPECT_EQ(rows("stable_uuid_aliases", "alias_uuid || '>' || item_id", "alias_uuid"), "older-d>1") << uuid;
  }
}

// The alias the merge wants to add is already there and already points at row 1. That must not
// count as a conflict, and exactly one row remains.
TEST_F(DuplicateMerge, ADuplicateUUIDAlreadyAnAliasOfTheCanonicalRowPasses) {
  exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('" + uuidOf("D") + "', 1)");
  EXPECT_TRUE(merge());
  EXPECT_EQ(rows("stable_uuid_aliases", "alias_uuid || '>' || item_id", "alias_uuid"), uuidOf("D") + ">1");
}

TEST_F(DuplicateMerge, ADuplicateThatHoldsItsOwnUUIDAsAnAliasMerges) {
  // Rebound to another file and back, the row carries its current UUID among its aliases too.
  db.onWriteQueue([&] {
    // Going from D to D2 files D's UUID as an alias of row 2, and going back files D2's. Row 2
    // then has D's UUID both as its own and among its aliases.
    EXPECT_TRUE(
        db->items().rebindFilesystemItemIdentityThrowing(1, 2, "D", "D2", "d2.md", "vault", "test.rebind"));
    EXPECT_TRUE(
        db->items().rebindFilesystemItemIdentityThrowing(1, 2, "D2", "D", "d.md", "vault", "test.rebind"));
  });
  // These two checks confirm the starting point; without it the merge below would pass without
  // having met the double UUID.
  ASSERT_EQ(query("SELECT item_id FROM stable_uuid_aliases WHERE alias_uuid = '" + uuidOf("D") + "'"), "2");
  ASSERT_EQ(query("SELECT stable_uuid FROM items WHERE id = 2"), uuidOf("D"));
  EXPECT_TRUE(merge());
  // The two aliases are the UUIDs of D and D2. D's reaches row 1 by two ways, as a moved alias and
  // as the duplicate's own UUID, yet must be there once.
  EXPECT_EQ(query("SELECT COUNT(*) FROM stable_uuid_aliases WHERE item_id = 1"), "2");
}

// The duplicate's model title is the longer one and wins, so row 1 has to become findable by words
// it did not contain before.
TEST_F(DuplicateMerge, TheCanonicalSearchRowShowsTheMergedTexts) {
  update(1, "title_model = 'Note', title_model_ts = 1");
  update(2, "title_model = 'Quarterly planning retrospective', title_model_ts = 2");
  // Row 1 is indexed while its title is still 'Note', so it can match 'retrospective' later only
  // if the merge rewrites its search row.
  index(1);
  index(2);
  ASSERT_EQ(query("SELECT rowid FROM search_index WHERE search_index MATCH 'retrospective'"), "2");

  EXPECT_TRUE(merge());
  // group_concat lists every match, so a search row of the duplicate left behind would show as a
  // second id.
  EXPECT_EQ(query("SELECT group_concat(rowid) FROM search_index WHERE search_index MATCH 'retrospective'"),
            "1");
  // The fuzzy title index is a table of its own and has to follow the merged title as well.
  EXPECT_EQ(query("SELECT ai_title FROM title_fuzzy_index WHERE rowid = 1"),
            "Quarterly planning retrospective");
}

// ---- Failures ---------------------------------------------------------------------------------------------

// An alias is only ever made of a UUID its item held as its own: an alias row of the duplicate's
// UUID that a third item holds says that item had it first, and the duplicate came by it later. The
// merge leaves it with that item, which the links made before name; the duplicate's own aliases go
// to the canonical row.
TEST_F(DuplicateMerge, AnAliasOfTheDuplicatesUUIDThatAThirdItemHoldsStaysWithThatItem) {
  // Item 9 has its own UUID from "T" and also holds the duplicate's UUID as an alias.
  insertItem(9, 1, "T");
  exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('" + uuidOf("D") +
       "', 9), ('older-d', 2);");
  // Returns 0 when no item is found, which cannot be mistaken for one of the ids used here.
  const auto resolved = [&](const std::string& uuid) {
    const std::optional<Item> item =
        db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(uuid); });
    return item ? *item->id : 0;
  };
  // While row 2 exists, the UUID it holds as its own comes before the alias row of item 9.
  ASSERT_EQ(resolved(uuidOf("D")), 2);

  EXPECT_TRUE(merge());
  EXPECT_EQ(rows("stable_uuid_aliases", "alias_uuid || '>' || item_id", "alias_uuid"),
            uuidOf("D") + ">9;older-d>1");
  // With row 2 gone only the alias row is left to answer, so the UUID now leads to item 9 and not
  // to the canonical row.
  EXPECT_EQ(resolved(uuidOf("D")), 9);
  EXPECT_EQ(resolved("older-d"), 1);
  EXPECT_EQ(resolved(uuidOf("T")), 9);
}

// The cases are a row merged with itself, and a zero or negative value for an id. The lenient
// variant answers false without calling the handler or printing; the throwing one reports the same
// input as invalidInput.
TEST_F(DuplicateMerge, InvalidIdentitiesAreRefusedWithoutALine) {
  struct Case {
    std::int64_t sourceId;
    std::int64_t canonical;
    std::int64_t duplicate;
  };
  // Taken once before the loop, because no case may change anything for the next.
  const std::string before = everything();
  for (const Case& c :
       std::vector<Case>{{1, 1, 1}, {0, 1, 2}, {1, 0, 2}, {1, 1, 0}, {1, -1, 2}, {-3, 1, 2}}) {
    const LenientFailure failure = lenientFailure(c.sourceId, c.canonical, c.duplicate);
    EXPECT_FALSE(failure.result);
    EXPECT_TRUE(failure.received.empty());
    EXPECT_EQ(failure.output, "");

    const DBWriteError thrown = mergeThrowingError(c.sourceId, c.canonical, c.duplicate);
    EXPECT_EQ(thrown.kind, DBWriteErrorKind::invalidInput);
    EXPECT_EQ(thrown.operation, kRepairOperation);
    EXPECT_FALSE(thrown.sqliteCode.has_value());
    EXPECT_EQ(thrown.message, "filesystem merge identities must be distinct and positive");
  }
  EXPECT_EQ(everything(), before);
}

// A row counts as missing when it is marked deleted, belongs to another source or does not exist.
// Unlike invalid ids, this reaches the handler once and prints a line.
TEST_F(DuplicateMerge, AMissingRowIsReportedAndNothingChanges) {
  struct Case {
    const char* setup;
    std::int64_t canonical;
    std::int64_t duplicate;
  };
  // Row 3 is live but sits in source 2, so a merge within source 1 must not find it.
  insertItem(3, 2, "X");
  // The cases share one database and depend on their order: the second clears the deleted mark
  // that the first set on row 2, so that in the last one only the canonical row is marked deleted.
  for (const Case& c : std::vector<Case>{{"UPDATE items SET deleted = 1 WHERE id = 2", 1, 2},
                                         {"UPDATE items SET deleted = 0 WHERE id = 2", 1, 3},
                                         {"", 1, 404},
                                         {"UPDATE items SET deleted = 1 WHERE id = 1", 1, 2}}) {
    if (*c.setup) exec(c.setup);
    // Taken after the setup statement, since that changes the deleted column, which is part of the
    // line.
    const std::string before = everything();
    const LenientFailure failure = lenientFailure(1, c.canonical, c.duplicate);
    EXPECT_FALSE(failure.result);
    ASSERT_EQ(failure.received.size(), 1u);
    EXPECT_EQ(failure.received[0].kind, DBWriteErrorKind::noRowReturned);
    EXPECT_EQ(failure.received[0].operation, "mergeDuplicateFilesystemItems.load");
    EXPECT_FALSE(failure.received[0].sqliteCode.has_value());
    // An error without a SQLite code is printed as code=-1. Searching for the text allows for
    // other output around it.
    EXPECT_NE(failure.output.find("mergeDuplicateFilesystemItems failed (mergeDuplicateFilesystemItems.load, "
                                  "kind=noRowReturned, code=-1): Missing canonical or duplicate row"),
              std::string::npos)
        << failure.output;
    EXPECT_EQ(everything(), before);
  }
}

// ---- Inside a caller's strict mutation ------------------------------------------------------------------

TEST_F(DuplicateMerge, TheDeletedRowCountsOnlyWhenTheOutermostMutationCommits) {
  // Baseline for both checks: unchanged inside the savepoint and one higher after it.
  const std::int64_t estimate = deletedEstimate();
  db.onWriteQueue([&] {
    // The merge runs inside the caller's savepoint, so its own success is not final yet; the outer
    // block could still undo the deletion.
    db->withStrictMutationSavepoint("identity-repair.composite", [&] {
      EXPECT_TRUE(db->items().mergeDuplicateFilesystemItemsThrowing(1, 1, 2, kRepairOperation));
      // Asks the database directly, because this code already runs on the write queue and
      // deletedEstimate() would enter that queue a second time.
      EXPECT_EQ(db->deletedEstimateSinceFTSOptimize(), estimate);
    });
  });
  EXPECT_EQ(deletedEstimate(), estimate + 1);
}

// The merge and a rebind of another row both succeed before the third step throws, so the outer
// savepoint has to undo work that was already complete.
TEST_F(DuplicateMerge, AFailureAfterTheMergeRollsAllOfItBack) {
  insertItem(5, 1, "R");
  // Gives the duplicate a chunk, so the merge has an artefact to move and the rollback one to give
  // back.
  exec("INSERT INTO chunks(item_id, chunk_index, content) VALUES (2, 0, 'd0')");
  index(1);
  index(2);
  // Taken after indexing, so the comparison at the end also covers the search, fuzzy title and
  // content index tables.
  const std::string before = everything();
  const std::int64_t estimate = deletedEstimate();
  EXPECT_THROW(db.onWriteQueue([&] {
    db->withStrictMutationSavepoint("identity-repair.composite", [&] {
      EXPECT_TRUE(db->items().mergeDuplicateFilesystemItemsThrowing(1, 1, 2, kRepairOperation));
      EXPECT_TRUE(db->items().rebindFilesystemItemIdentityThrowing(1, 5, "R", "R2", "r2.md", "vault",
                                                                   "identity-repair.rebind"));
      // Thrown inside the savepoint block and expected to come out through the write queue as a
      // DBWriteError.
      throw makeWriteError(DBWriteErrorKind::stepFailed, "identity-repair.chat", std::nullopt, "later step");
    });
  }),
               DBWriteError);
  EXPECT_EQ(everything(), before);
  // The merge's deletion was undone, so it must not be counted either.
  EXPECT_EQ(deletedEstimate(), estimate);
}

TEST(DuplicateMergeDeathTest, TheMergeOffTheWriteQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs only in the child process, which is therefore the only one to create this
  // database. The merge is called from the read queue, which shows that being on some database
  // queue is not enough. The backslashes keep the parenthesis from opening a regex group.
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onReadQueue([&] { db->items().mergeDuplicateFilesystemItems(1, 1, 2); });
      },
      "DB write off-queue access in mergeDuplicateFilesystemItems\\(sourceId:canonicalRowId:duplicateRowId:");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
