// The schema of sources.db as a file format: what a new file holds after the first start, that a
// second start leaves it alone, and the constraints, defaults and cascades the rest of the program
// relies on. Statements run on the store's own write connection, which has foreign keys on.
#include "database/Schema.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

// Splits on one character and keeps empty parts between separators, so "a||b" gives "a", "" and
// "b", and "a|" gives "a" and "".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  // Without this early return, empty text would reach the final push_back and yield one empty
  // part. A query that finds nothing must compare equal to an empty list.
  if (text.empty()) return parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  // The loop stores a part when it meets a separator, so the last part, which has none after it,
  // is added here.
  parts.push_back(part);
  return parts;
}

// Column 0 of every row of a query, in row order, read on a separate connection.
std::vector<std::string> column(TestDatabase& db, const std::string& sql) {
  // The inner query has to name its column x. group_concat skips NULL values, and a value that
  // itself contains '|' would come back as two entries, so queries that may yield either must
  // rewrite them first, as the items column query does with coalesce.
  return split(queryText(db.file(), "SELECT group_concat(x, '|') FROM (" + sql + ")"), '|');
}

// Takes one statement or several separated by semicolons. An error thrown on the write queue
// reaches the caller, which the constraint test depends on when it catches DBWriteError around
// this call.
void exec(TestDatabase& db, const std::string& sql) {
  db.onWriteQueue([&] { db->executeSQLThrowing(sql, "schema.test"); });
}

// Returns the number as text because queryText yields text, so callers compare with "0" or "2".
// The default condition "1" is true for each row and counts the whole table.
std::string count(TestDatabase& db, const std::string& table, const std::string& where = "1") {
  return queryText(db.file(), "SELECT count(*) FROM " + table + " WHERE " + where);
}

// Recognises the helper tables FTS5 creates beside a virtual table. "content_index_docsize" leaves
// the suffix "docsize" and matches, while "content_index" lacks the trailing underscore and stays
// in the list of real tables.
bool isFts5ShadowTable(const std::string& name) {
  for (const char* fts : {"search_index_", "content_index_", "title_fuzzy_index_"}) {
    const std::string prefix(fts);
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string suffix = name.substr(prefix.size());
    // The suffix is compared whole. A new table such as "search_index_extra" is therefore not
    // hidden here and shows up as an unexpected table.
    if (suffix == "data" || suffix == "idx" || suffix == "content" || suffix == "docsize" ||
        suffix == "config") {
      return true;
    }
  }
  return false;
}

// The whole schema as text, to compare two starts.
std::string schemaSnapshot(TestDatabase& db) {
  // Sorting by type and name makes the text independent of creation order. Automatic indexes have
  // a NULL sql column, and NULL joined with || gives NULL, so without coalesce group_concat would
  // silently drop those rows from the snapshot.
  return queryText(db.file(),
                   "SELECT group_concat(type || ':' || name || ':' || coalesce(sql, ''), char(10)) "
                   "FROM (SELECT * FROM sqlite_master ORDER BY type, name)");
}

// Compares complete sets of names, so an extra table or index fails just as a missing one does.
// Whoever adds a table, index or trigger has to extend the lists below and their sizes.
TEST(Schema, NewFileHoldsEveryTableAndIndex) {
  TestDatabase db;

  std::set<std::string> tables;
  for (const std::string& name : column(db, "SELECT name AS x FROM sqlite_master WHERE type = 'table'")) {
    // SQLite creates sqlite_sequence itself once a table uses AUTOINCREMENT, so it is left out
    // along with the FTS5 helpers.
    if (name != "sqlite_sequence" && !isFts5ShadowTable(name)) tables.insert(name);
  }
  const std::set<std::string> expectedTables = {
      // Core tables.
      "sets", "demo_sets", "sources", "items", "chunks", "edits", "pipeline_transitions", "chat_sessions",
      "chat_context_payloads", "chat_messages",
      // Full-text indexes.
      "search_index", "content_index", "title_fuzzy_index",
      // Tags, summary caches and auxiliary tables.
      "stable_uuid_aliases", "daily_summaries", "multi_source_daily_summaries", "tags", "item_tags",
      "item_types", "tag_summaries", "daypart_summaries", "multi_source_daypart_summaries", "item_summaries",
      "item_full_summaries", "orchestrator_kv", "tag_exceptions", "recent_searches", "retired_stable_uuids"};
  // A set swallows duplicates, so a name typed twice in place of another would leave 27 entries.
  // The literal size catches a mistake in the list itself before it is compared with the database.
  EXPECT_EQ(expectedTables.size(), 28u);
  EXPECT_EQ(tables, expectedTables);
  // The comparison with a one-element list also proves that no second trigger exists, and the
  // joined text pins the table the trigger is attached to.
  EXPECT_EQ(column(db, "SELECT name || ' ON ' || tbl_name AS x FROM sqlite_master WHERE type = 'trigger'"),
            std::vector<std::string>{"trg_items_retire_stable_uuids ON items"});

  // Indexes SQLite makes for UNIQUE and PRIMARY KEY constraints have no SQL text.
  std::set<std::string> indexes;
  for (const std::string& name :
       column(db, "SELECT name AS x FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    indexes.insert(name);
  }
  // The unique stable-UUID index comes with the schema-upgrade group of the migrations.
  indexes.erase("idx_items_stable_uuid");
  const std::set<std::string> expectedIndexes = {
      "idx_items_modified", "idx_items_source", "idx_items_source_item", "idx_items_starred",
      "idx_items_deleted", "idx_items_metadata_filepath", "idx_items_metadata_url",
      "idx_items_metadata_original_url", "idx_items_metadata_message_id", "idx_chunks_item",
      "idx_edits_timestamp", "idx_chat_sessions_updated", "idx_chat_sessions_set_updated",
      "idx_chat_messages_session", "idx_pipeline_transitions_item_ts", "idx_pipeline_transitions_ts",
      "idx_sources_set_id", "idx_sources_set_active", "idx_chat_context_payloads_session",
      // Tags, summaries and auxiliary tables.
      "idx_stable_uuid_aliases_item_id", "idx_daily_summaries_day", "idx_tag_summaries_tag",
      "idx_item_tags_tag", "idx_daypart_summaries_day", "idx_multi_source_daily_summaries_day",
      "idx_multi_source_daypart_summaries_day", "idx_item_summaries_item", "idx_item_full_summaries_item",
      "idx_recent_searches_last_used",
      // The pipeline's state indexes.
      "idx_items_state_modified", "idx_items_source_state", "idx_items_failed_stage", "idx_items_ocr_pending",
      // The coverage indexes and the chunk guard's, made once the columns they cover have been added.
      "idx_items_source_coverage", "idx_item_tags_item_source", "idx_items_chunk_guard"};
  EXPECT_EQ(expectedIndexes.size(), 36u);
  EXPECT_EQ(indexes, expectedIndexes);

  // SQLite keeps the text of the CREATE statement. It uses an index on an expression only when a
  // query contains that same expression, so a changed JSON path or function would leave the index
  // in place but unused.
  EXPECT_EQ(
      queryText(db.file(), "SELECT sql FROM sqlite_master WHERE name = 'idx_items_metadata_original_url'"),
      "CREATE INDEX idx_items_metadata_original_url ON items(json_extract(metadata_json, "
      "'$.original_url'))");
}

// Pins column positions as well as definitions. The first 29 columns come from table creation, and
// columns added later by ALTER TABLE land after them.
TEST(Schema, ItemsColumnsKeepTheirOrderAndDefinitions) {
  TestDatabase db;
  // One string carries a column's whole definition: "is_starred INTEGER 1 0" means declared
  // INTEGER, NOT NULL, default 0, and a final "-" means no default. The name notnull is quoted
  // because NOTNULL is also an SQL operator.
  const std::vector<std::string> columns =
      column(db,
             "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '-') AS x "
             "FROM pragma_table_info('items') ORDER BY cid");
  // name, declared type, NOT NULL, default.
  const std::vector<std::string> created = {
      "id INTEGER 0 -",
      "source_id INTEGER 1 -",
      "item_id TEXT 1 -",
      "stable_uuid TEXT 0 -",
      "display_name TEXT 1 -",
      "title TEXT 0 -",
      "content TEXT 0 -",
      "created_at DATETIME 0 CURRENT_TIMESTAMP",
      "modified_at DATETIME 0 CURRENT_TIMESTAMP",
      "word_count INTEGER 0 -",
      "last_indexed REAL 0 -",
      "metadata_json TEXT 0 -",
      "is_starred INTEGER 1 0",
      "starred_at REAL 0 -",
      "deleted INTEGER 1 0",
      "deleted_at REAL 0 -",
      "processing_state INTEGER 1 0",
      "processing_state_updated_at REAL 1 strftime('%s','now')",
      "embedding_retry_count INTEGER 1 0",
      "embedding_retry_not_before REAL 0 -",
      "summary_retry_count INTEGER 1 0",
      "summary_retry_not_before REAL 0 -",
      "title_retry_count INTEGER 1 0",
      "title_retry_not_before REAL 0 -",
      "tags_retry_count INTEGER 1 0",
      "tags_retry_not_before REAL 0 -",
      "failed_at_stage INTEGER 0 -",
      "failure_kind INTEGER 0 -",
      "failure_reason TEXT 0 -",
  };
  ASSERT_EQ(created.size(), 29u);
  // This has to stop the test rather than merely record a failure, because the following lines
  // form begin() + 29, which is invalid on a shorter list.
  ASSERT_GE(columns.size(), created.size());
  EXPECT_EQ(std::vector<std::string>(columns.begin(), columns.begin() + 29), created);

  // Whatever follows is only the columns the schema upgrade appends, in their order.
  const std::vector<std::string> appended = {"title_model TEXT 0 -", "title_model_ts REAL 0 -",
                                             "tags_llm_ts REAL 0 -", "content_hash TEXT 0 -",
                                             "file_born_at REAL 0 -"};
  const std::vector<std::string> rest(columns.begin() + 29, columns.end());
  // Either none of the upgrade's columns is present or all five are, which gives 29 or 34 in
  // total. A partial upgrade or a different order fails, and the table's SQL is printed to show
  // what was found.
  EXPECT_TRUE(rest.empty() || rest == appended) << queryText(db.file(),
                                                             "SELECT sql FROM sqlite_master "
                                                             "WHERE name = 'items'");

  // table_info leaves out the hidden columns of an FTS5 table, so just the declared ones appear.
  // Their order matters because FTS5 functions such as bm25() address columns by position.
  EXPECT_EQ(column(db, "SELECT name AS x FROM pragma_table_info('search_index') ORDER BY cid"),
            (std::vector<std::string>{"item_id", "title", "ai_title", "tags", "summary"}));
  EXPECT_EQ(column(db, "SELECT name AS x FROM pragma_table_info('content_index') ORDER BY cid"),
            (std::vector<std::string>{"item_id", "content"}));
  EXPECT_EQ(column(db, "SELECT name AS x FROM pragma_table_info('title_fuzzy_index') ORDER BY cid"),
            (std::vector<std::string>{"item_id", "title", "ai_title"}));
}

// Compares the file after one start and after two in three ways: the schema text, SQLite's own
// change counter and a row of data.
TEST(Schema, SecondStartChangesNothingAndLogsNoExecError) {
  // Capturing begins before the database object exists, because its construction performs the
  // first start whose output is examined.
  testing::internal::CaptureStdout();
  TestDatabase db;
  const std::string firstStart = testing::internal::GetCapturedStdout();
  EXPECT_EQ(firstStart.find("DB exec error"), std::string::npos) << firstStart;

  // A row written between the starts shows that the second one keeps data, not just table
  // definitions.
  exec(db, "INSERT INTO sets(id, name) VALUES('S1', 'One')");
  const std::string schema = schemaSnapshot(db);
  // SQLite raises schema_version on a schema change. Dropping an index and creating it again with
  // the same text would leave the snapshot equal but would raise this number.
  const std::string schemaVersion = queryText(db.file(), "PRAGMA schema_version");

  // The first capture has already been collected, which is required, since gtest allows one stdout
  // capture at a time.
  testing::internal::CaptureStdout();
  db.reopen();
  const std::string secondStart = testing::internal::GetCapturedStdout();

  EXPECT_EQ(secondStart.find("DB exec error"), std::string::npos) << secondStart;
  EXPECT_EQ(schemaSnapshot(db), schema);
  EXPECT_EQ(queryText(db.file(), "PRAGMA schema_version"), schemaVersion);
  EXPECT_EQ(queryText(db.file(), "SELECT name FROM sets WHERE id = 'S1'"), "One");
}

// The full-text indexes keep their own text, are keyed by the item's row id and use their own
// tokenizers: diacritics folded for the word indexes, substrings for the fuzzy title index.
TEST(Schema, FullTextIndexesUseTheirTokenizersAndItemRowIds) {
  TestDatabase db;
  // The explicit rowid 42 is what the searches below return, so a hit leads straight back to the
  // item. The same word "Quarterly" goes into both a word index and the fuzzy index to contrast
  // their matching.
  exec(db,
       "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) "
       "VALUES(42, 42, 'Café Crème', 'Quarterly report', '', '');"
       "INSERT INTO content_index(rowid, item_id, content) VALUES(42, 42, 'A naïve résumé');"
       "INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES(42, 42, 'Quarterly report', "
       "'');");

  struct Case {
    std::string table;
    std::string match;
    std::string found;  // the rowid, or empty
  };
  // "arter" sits inside "Quarterly": the word index finds nothing, the fuzzy index returns 42.
  // "port" likewise matches the end of "report". The accented words are searched in plain letters
  // to prove the folding.
  const std::vector<Case> cases = {
      {"search_index", "cafe", "42"},       {"search_index", "creme", "42"},
      {"search_index", "arter", ""},  // whole words only
      {"content_index", "resume", "42"},    {"content_index", "naive", "42"},
      {"title_fuzzy_index", "arter", "42"}, {"title_fuzzy_index", "port", "42"},
  };
  for (const Case& c : cases) {
    // The double quotes inside the SQL string make the term an FTS5 string, as in MATCH '"cafe"',
    // so it is searched as text and not read as query syntax.
    EXPECT_EQ(queryText(db.file(), "SELECT rowid FROM " + c.table + " WHERE " + c.table + " MATCH '\"" +
                                       c.match + "\"'"),
              c.found)
        << c.table << " " << c.match;
  }
  // Folding affects matching only; the stored title comes back with its accents.
  EXPECT_EQ(queryText(db.file(), "SELECT title FROM search_index WHERE rowid = 42"), "Café Crème");

  // Deleting by rowid alone works because these tables hold their own text and can look up which
  // terms to remove.
  exec(db,
       "DELETE FROM search_index WHERE rowid = 42; DELETE FROM content_index WHERE rowid = 42;"
       "DELETE FROM title_fuzzy_index WHERE rowid = 42;");
  for (const char* table : {"search_index", "content_index", "title_fuzzy_index"}) {
    EXPECT_EQ(count(db, table), "0") << table;
  }
}

// The statements run in order on one database, and admitted rows stay for the later cases.
// Reordering them can change results.
TEST(Schema, ConstraintsRefuseOrAdmitRows) {
  TestDatabase db;
  // Creates the parent rows first, so that a refusal below comes from the constraint under test
  // and not from a missing source, item or session.
  exec(db,
       "INSERT INTO sources(id, type, namespace) VALUES(1, 'folder', 'ns-a');"
       "INSERT INTO items(id, source_id, item_id, display_name) VALUES(10, 1, 'a', 'A');"
       "INSERT INTO tags(name) VALUES('Tag');"
       "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES(10, 'en', 'h', 's');"
       "INSERT INTO chat_sessions(id, source_ids_json, source_set_sig, model_id) VALUES(1, '[1]', 'sig', "
       "'m');");

  struct Case {
    std::string sql;
    bool admitted;
  };
  // State 8 is the highest admitted value, with 9 and -1 refused. A second item (1, 'a') repeats
  // item 10's source and key, and source 99 breaks the foreign key. A summary in 'de' is admitted
  // beside 'en', but a second 'en' is refused even with another inputs_hash, so the hash does not
  // take part in the uniqueness.
  const std::vector<Case> cases = {
      {"UPDATE items SET processing_state = 9 WHERE id = 10", false},
      {"UPDATE items SET processing_state = -1 WHERE id = 10", false},
      {"UPDATE items SET processing_state = 8 WHERE id = 10", true},
      {"INSERT INTO items(source_id, item_id, display_name) VALUES(1, 'a', 'again')", false},
      {"INSERT INTO items(source_id, item_id, display_name) VALUES(99, 'x', 'no source')", false},
      {"INSERT INTO sources(type, namespace) VALUES('folder', 'ns-a')", false},
      // Tag names compare with letter case.
      {"INSERT INTO tags(name) VALUES('tag')", true},
      {"INSERT INTO tags(name) VALUES('Tag')", false},
      {"INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES(10, 'de', 'h', 's')", true},
      {"INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES(10, 'en', 'h2', 's2')", false},
      {"INSERT INTO chat_messages(session_id, role, content) VALUES(1, 'system', 'x')", false},
      {"INSERT INTO chat_messages(session_id, role, content) VALUES(1, 'assistant', 'x')", true},
      {"INSERT INTO edits(item_id, edit_type) VALUES(10, 'rename')", false},
      {"INSERT INTO edits(item_id, edit_type) VALUES(10, 'modify')", true},
  };
  for (const Case& c : cases) {
    // Both outcomes are checked: a normal return must belong to an admitted case, and an exception
    // to a refused one.
    try {
      exec(db, c.sql);
      EXPECT_TRUE(c.admitted) << c.sql;
    } catch (const DBWriteError& error) {
      EXPECT_FALSE(c.admitted) << c.sql << ": " << error.what();
      // This is the primary result code shared by unique, check and foreign key violations, so the
      // test tells a constraint from other errors but not which constraint it was.
      EXPECT_EQ(error.sqliteCode, SQLITE_CONSTRAINT) << c.sql;
    }
  }
  // 'Tag' from the setup and the admitted 'tag' remain; the refused second 'Tag' left nothing
  // behind.
  EXPECT_EQ(count(db, "tags"), "2");
}

TEST(Schema, DefaultsFillTextTimestampsAndNeverReuseRowIds) {
  TestDatabase db;
  // The inserts name only the required columns, so the values read below come from the defaults.
  exec(db,
       "INSERT INTO sources(id, type, namespace) VALUES(1, 'folder', 'ns-a');"
       "INSERT INTO items(id, source_id, item_id, display_name) VALUES(10, 1, 'a', 'A');"
       "INSERT INTO chunks(item_id, chunk_index, content) VALUES(10, 0, 'text');");

  // UTC date-and-time text "YYYY-MM-DD HH:MM:SS", not epoch seconds.
  EXPECT_EQ(queryText(db.file(), "SELECT typeof(created_at) FROM chunks"), "text");
  const std::string created = queryText(db.file(), "SELECT created_at FROM chunks");
  // Ten characters of date, a space and eight of time make 19. Stopping here on another length
  // keeps the loop's position checks meaningful.
  ASSERT_EQ(created.size(), 19u) << created;
  for (std::size_t i = 0; i < created.size(); ++i) {
    // Builds the expected character for each position: dashes at 4 and 7, a space at 10, colons at
    // 13 and 16, and '#' standing for a digit elsewhere.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '#';
    if (expected == '#') {
      // The cast is needed because isdigit has undefined behaviour for negative values, which a
      // plain char can hold.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(created[i]))) << created;
    } else {
      EXPECT_EQ(created[i], expected) << created;
    }
  }
  // The digit pattern alone would accept month 13. datetime() returns NULL for an impossible date,
  // and the comparison would then not be 1.
  EXPECT_EQ(queryText(db.file(), "SELECT created_at = datetime(created_at) FROM chunks"), "1");

  // The default strftime('%s','now') produces text; the column's REAL affinity turns it into a
  // number when the row is stored.
  EXPECT_EQ(queryText(db.file(), "SELECT typeof(processing_state_updated_at) FROM items"), "real");
  // Joins four defaults into one text. A NULL among them would make the whole result NULL, so
  // "0000" proves that each is a real zero.
  EXPECT_EQ(queryText(db.file(),
                      "SELECT embedding_normalized || overlap_prev || is_starred || deleted "
                      "FROM chunks JOIN items ON items.id = chunks.item_id"),
            "0000");

  // AUTOINCREMENT remembers the highest id ever used, so the new row gets 11 after item 10 is
  // gone. Without it, an emptied table would start again at 1, and anything still holding an old
  // id could point at a new item.
  exec(db, "DELETE FROM items; INSERT INTO items(source_id, item_id, display_name) VALUES(1, 'b', 'B');");
  EXPECT_EQ(queryText(db.file(), "SELECT id FROM items"), "11");
}

// Fixture rows: two sources of one Set with one item each, every per-item and per-source row, and
// multi-source rows naming the first source.
void seedLibrary(TestDatabase& db) {
  // Parents come before children because foreign keys are checked as the statements run. The
  // multi-source rows and the chat session name their sources in text, '|ns-a|' and '[1,2]', not
  // through a key column, which is why they behave differently when a source goes.
  exec(
      db,
      "INSERT INTO sets(id, name) VALUES('S1', 'One');"
      "INSERT INTO demo_sets(set_id, kind) VALUES('S1', 'tour');"
      "INSERT INTO sources(id, type, namespace, set_id) VALUES(1, 'folder', 'ns-a', 'S1'),"
      "  (2, 'folder', 'ns-b', 'S1');"
      "INSERT INTO items(id, source_id, item_id, display_name) VALUES(10, 1, 'a', 'A'), (20, 2, 'b', 'B');"
      "INSERT INTO tags(id, name) VALUES(1, 'alpha');"
      "INSERT INTO chat_sessions(id, set_id, source_ids_json, source_set_sig, model_id)"
      "  VALUES(1, 'S1', '[1,2]', 'sig', 'm');"
      "INSERT INTO multi_source_daily_summaries(source_namespaces_hash, source_namespaces, day, lang,"
      "  inputs_hash, summary) VALUES('h', '|ns-a|', '2025-01-01', 'en', 'i', 's');"
      "INSERT INTO multi_source_daypart_summaries(source_namespaces_hash, source_namespaces, day, part, lang,"
      "  inputs_hash, summary) VALUES('h', '|ns-a|ns-b|', '2025-01-01', 'morning', 'en', 'i', 's');");
  // Gives item 10 of source 1 and item 20 of source 2 exactly one row in each dependent table, so
  // the deletion test can expect a count of 0 for one key and 1 for the other. A new dependent
  // table needs a row here and a case there.
  for (const auto& [item, source] : {std::pair<int, int>{10, 1}, std::pair<int, int>{20, 2}}) {
    const std::string i = std::to_string(item);
    const std::string s = std::to_string(source);
    exec(db, "INSERT INTO chunks(item_id, chunk_index, content) VALUES(" + i +
                 ", 0, 'c');"
                 "INSERT INTO pipeline_transitions(item_id, from_state, to_state, actor, reason) VALUES(" +
                 i +
                 ", 0, 1, 'a', 'r');"
                 "INSERT INTO edits(item_id, edit_type) VALUES(" +
                 i +
                 ", 'create');"
                 "INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES('alias-" +
                 i + "', " + i +
                 ");"
                 "INSERT INTO item_tags(item_id, tag_id, source) VALUES(" +
                 i +
                 ", 1, 'llm');"
                 "INSERT INTO item_types(item_id, type) VALUES(" +
                 i +
                 ", 'note');"
                 "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES(" +
                 i +
                 ", 'en', 'h', 's');"
                 "INSERT INTO item_full_summaries(item_id, lang, inputs_hash, summary) VALUES(" +
                 i +
                 ", 'en', 'h', 's');"
                 "INSERT INTO daily_summaries(source_id, day, lang, inputs_hash, summary) VALUES(" +
                 s +
                 ", '2025-01-01', 'en', 'h', 's');"
                 "INSERT INTO daypart_summaries(source_id, day, part, lang, inputs_hash, summary) VALUES(" +
                 s +
                 ", '2025-01-01', 'morning', 'en', 'h', 's');"
                 "INSERT INTO tag_summaries(source_id, tag_id, lang, inputs_hash) VALUES(" +
                 s +
                 ", 1, 'en', 'h');"
                 "INSERT INTO orchestrator_kv(source_id, k, v) VALUES(" +
                 s +
                 ", 'last_scan_completed', '1');"
                 "INSERT INTO tag_exceptions(source_id, term) VALUES(" +
                 s + ", 'term');");
  }
}

TEST(Schema, DeletingASourceRemovesItsItemsAndCachesButNotMultiSourceRows) {
  TestDatabase db;
  seedLibrary(db);
  // One statement starts the whole chain: the source removes its items, and the items in turn
  // remove their chunks, edits, tags and summaries. Foreign key enforcement is a setting of each
  // SQLite connection, so the cascade depends on the connection that deletes.
  exec(db, "DELETE FROM sources WHERE id = 1");

  struct Case {
    std::string table;
    std::string keyColumn;
    int deletedKey;
    int keptKey;
  };
  const std::vector<Case> cases = {
      {"items", "id", 10, 20},
      {"chunks", "item_id", 10, 20},
      {"pipeline_transitions", "item_id", 10, 20},
      {"edits", "item_id", 10, 20},
      {"stable_uuid_aliases", "item_id", 10, 20},
      {"item_tags", "item_id", 10, 20},
      {"item_types", "item_id", 10, 20},
      {"item_summaries", "item_id", 10, 20},
      {"item_full_summaries", "item_id", 10, 20},
      {"daily_summaries", "source_id", 1, 2},
      {"daypart_summaries", "source_id", 1, 2},
      {"tag_summaries", "source_id", 1, 2},
      {"orchestrator_kv", "source_id", 1, 2},
      {"tag_exceptions", "source_id", 1, 2},
  };
  // The first count proves that the cascade reaches the table, the second that it stops at the
  // deleted source's rows.
  for (const Case& c : cases) {
    EXPECT_EQ(count(db, c.table, c.keyColumn + " = " + std::to_string(c.deletedKey)), "0") << c.table;
    EXPECT_EQ(count(db, c.table, c.keyColumn + " = " + std::to_string(c.keptKey)), "1") << c.table;
  }
  // The daily row names nothing but ns-a and still survives, since no key ties it to the source.
  // The chat session likewise stays with source 1 in its JSON list.
  EXPECT_EQ(count(db, "multi_source_daily_summaries"), "1");
  EXPECT_EQ(count(db, "multi_source_daypart_summaries"), "1");
  EXPECT_EQ(count(db, "tags"), "1");
  EXPECT_EQ(count(db, "chat_sessions"), "1");
}

TEST(Schema, DeletingASetOrATagRemovesOnlyTheirDependentRows) {
  TestDatabase db;
  seedLibrary(db);

  // Removing a Set takes its demo_sets row along but leaves both sources and the chat session, so
  // a source can outlive its Set.
  exec(db, "DELETE FROM sets WHERE id = 'S1'");
  EXPECT_EQ(count(db, "demo_sets"), "0");
  EXPECT_EQ(count(db, "sources"), "2");
  EXPECT_EQ(count(db, "chat_sessions"), "1");

  exec(db, "DELETE FROM tags WHERE id = 1");
  EXPECT_EQ(count(db, "item_tags"), "0");
  EXPECT_EQ(count(db, "tag_summaries"), "0");
  // The items must still be there, otherwise the empty item_tags could be the result of lost items
  // instead of the deleted tag.
  EXPECT_EQ(count(db, "items"), "2");
}

TEST(Schema, ChatPayloadDeletionDetachesMessagesAndSessionDeletionRemovesBoth) {
  TestDatabase db;
  // Message 1 points to payload 5 and message 2 to payload 6, so deleting payload 5 can show an
  // effect on one message and none on the other.
  exec(db,
       "INSERT INTO chat_sessions(id, source_ids_json, source_set_sig, model_id) VALUES(1, '[]', 'sig', 'm');"
       "INSERT INTO chat_context_payloads(id, session_id, hash, content) VALUES(5, 1, 'h5', 'c'),"
       "  (6, 1, 'h6', 'c');"
       "INSERT INTO chat_messages(id, session_id, role, content, context_payload_id) VALUES"
       "  (1, 1, 'user', 'q', 5), (2, 1, 'assistant', 'a', 6);");

  exec(db, "DELETE FROM chat_context_payloads WHERE id = 5");
  EXPECT_EQ(count(db, "chat_messages"), "2");
  // typeof returns the word "null", which cannot be mistaken for an empty text value.
  EXPECT_EQ(queryText(db.file(), "SELECT typeof(context_payload_id) FROM chat_messages WHERE id = 1"),
            "null");
  EXPECT_EQ(queryText(db.file(), "SELECT context_payload_id FROM chat_messages WHERE id = 2"), "6");

  // Message 2 still refers to payload 6 here, so the session's cascade has to remove rows that
  // also refer to each other.
  exec(db, "DELETE FROM chat_sessions WHERE id = 1");
  EXPECT_EQ(count(db, "chat_messages"), "0");
  EXPECT_EQ(count(db, "chat_context_payloads"), "0");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
