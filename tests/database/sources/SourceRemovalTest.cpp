/*
 * Removes sources from a seeded database and checks what goes, what is rewritten and what stays. A
 * test sends a target of id, namespace, Set id and type to the write queue, then reads the tables
 * back with plain SQL. Where nothing may change, the row counts, the full-text deletion estimate
 * and a marker in the namespace cache are taken together, since a removal touches state outside
 * the tables as well. The seed's ids and namespaces are chosen to go with the expectations, so a
 * change to a seeded row usually means changing expected texts too.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "support/AwaitResult.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::TestDatabase;

// Every table a removal may touch; a failed removal must leave each count as it was.
const std::vector<std::string> kTables = {"sets",
                                          "sources",
                                          "items",
                                          "search_index",
                                          "title_fuzzy_index",
                                          "content_index",
                                          "chunks",
                                          "edits",
                                          "pipeline_transitions",
                                          "item_tags",
                                          "item_types",
                                          "stable_uuid_aliases",
                                          "item_summaries",
                                          "item_full_summaries",
                                          "daily_summaries",
                                          "daypart_summaries",
                                          "tag_summaries",
                                          "orchestrator_kv",
                                          "tag_exceptions",
                                          "tags",
                                          "chat_sessions",
                                          "chat_messages",
                                          "chat_context_payloads",
                                          "multi_source_daily_summaries",
                                          "multi_source_daypart_summaries",
                                          "recent_searches"};

// These ids repeat the numbers written out in seedLibrary's SQL and have to change together with
// them.
constexpr std::int64_t kFolderId = 12;
constexpr std::int64_t kSiblingId = 13;
constexpr std::int64_t kClipsId = 14;
constexpr std::int64_t kDocsId = 15;
// Beyond 32 bits, as ids may be.
constexpr std::int64_t kEmptySourceId = 5'000'000'001;
// A marker entry of the namespace cache: a removal that commits empties the cache.
constexpr std::int64_t kCacheMarkerId = 999;

// Matches row 12 in all four fields. A removal compares each of them with the stored row, so a
// target that differs in one deletes nothing.
const SourceDeletionTarget kFolderTarget{kFolderId, "folder:/notes", "S", "folder"};

// The query must yield one number: std::stoll throws on text that does not start with one. The
// 64-bit result leaves room for large ids.
std::int64_t count(TestDatabase& db, const std::string& sql) {
  return std::stoll(testing_support::queryText(db.file(), sql));
}

// Compares numbers of rows, not their contents. A test that also cares which rows remain has to
// read ids, as the rollback test does.
std::map<std::string, std::int64_t> tableCounts(TestDatabase& db) {
  return testing_support::tableCounts(db.file(), kTables);
}

std::int64_t deletedEstimate(TestDatabase& db) {
  return db.onWriteQueue([&] { return db->deletedEstimateSinceFTSOptimize(); });
}

// Sets S and T. Source 12 ("folder:/notes", Set S) has items 101, 102 and 103 (103 soft-deleted),
// each with full-text rows in all three indexes and rows in every table that hangs off an item, and
// the per-source rows that hang off the source. Source 13 ("folder:/notesx", whose namespace starts
// with 12's) has item 201. 14 is the Browser Clips row of S, 15 the Set-less documentation row, and
// the source beyond 32 bits has no items. Chat sessions and multi-source summaries name these in
// every way a removal must tell apart.
void seedLibrary(TestDatabase& db) {
  db.onWriteQueue([&] {
    // Items come before the rows selected from them, so each per-item table gets one row for each
    // of the six items, soft-deleted 103 included. item_tags gets a seventh: 101 alone carries
    // beta, which is therefore unused once source 12 is gone. The full-text rows take the item's
    // id as rowid, which lets the tests find them again.
    db->executeSQL(R"sql(
INSERT INTO sets (id, name) VALUES ('S', 'Main'), ('T', 'Work');
INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES
  (12, 'folder', 'folder:/notes', 'S', 'Notes', 1, 0),
  (13, 'folder', 'folder:/notesx', 'S', 'Notes X', 1, 0),
  (14, 'chrome', 'browser-clips:S', 'S', 'Browser Clips', 1, 0),
  (15, 'helpdocs', 'helpdocs://docs', NULL, 'Documentation', 1, 1),
  (5000000001, 'obsidian', 'vault:/empty', 'T', 'Empty', 1, 0);
INSERT INTO items (id, source_id, item_id, display_name, deleted) VALUES
  (101, 12, 'a.md', 'a', 0), (102, 12, 'b.md', 'b', 0), (103, 12, 'c.md', 'c', 1),
  (201, 13, 'x.md', 'x', 0), (301, 14, 'clip', 'clip', 0), (401, 15, 'doc', 'doc', 0);
INSERT INTO search_index (rowid, item_id, title) SELECT id, id, display_name FROM items;
INSERT INTO title_fuzzy_index (rowid, item_id, title) SELECT id, id, display_name FROM items;
INSERT INTO content_index (rowid, item_id, content) SELECT id, id, display_name FROM items;
INSERT INTO chunks (item_id, chunk_index, content, embedding) SELECT id, 0, 'c', x'00' FROM items;
INSERT INTO edits (item_id, edit_type) SELECT id, 'create' FROM items;
INSERT INTO pipeline_transitions (item_id, from_state, to_state, actor, reason)
  SELECT id, 0, 1, 'pipeline', 'r' FROM items;
INSERT INTO tags (id, name) VALUES (1, 'alpha'), (2, 'beta');
INSERT INTO item_tags (item_id, tag_id) SELECT id, 1 FROM items;
INSERT INTO item_tags (item_id, tag_id) VALUES (101, 2);
INSERT INTO item_types (item_id, type) SELECT id, 'note' FROM items;
INSERT INTO stable_uuid_aliases (alias_uuid, item_id) SELECT 'alias-' || id, id FROM items;
INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) SELECT id, 'en', 'h', 's' FROM items;
INSERT INTO item_full_summaries (item_id, lang, inputs_hash, summary) SELECT id, 'en', 'h', 's' FROM items;
INSERT INTO daily_summaries (source_id, day, lang, inputs_hash, summary) VALUES
  (12, '2024-01-01', 'en', 'h', 's'), (13, '2024-01-01', 'en', 'h', 's');
INSERT INTO daypart_summaries (source_id, day, part, lang, inputs_hash, summary) VALUES
  (12, '2024-01-01', 'morning', 'en', 'h', 's'), (13, '2024-01-01', 'morning', 'en', 'h', 's');
INSERT INTO tag_summaries (source_id, tag_id, lang, inputs_hash) VALUES (12, 1, 'en', 'h'), (13, 1, 'en', 'h');
INSERT INTO orchestrator_kv (source_id, k, v) VALUES (12, 'last_scan_completed', '1'), (13, 'k', 'v');
INSERT INTO tag_exceptions (source_id, term) VALUES (12, 'x'), (13, 'x');
INSERT INTO recent_searches (query, scope) VALUES ('notes', 'all');
INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, context_item_ids) VALUES
  (1, 'S', '["12"]', 'sig', 'm', NULL),
  (2, 'S', '[12,13]', 'sig', 'm', '[]'),
  (3, 'T', '[13]', 'sig', 'm', '[201,102]'),
  (4, 'S', '[13,120,1]', 'sig', 'm', '[201]'),
  (5, NULL, '[5000000001]', 'sig', 'm', NULL),
  (6, 'S', '{"id": 13}', 'sig', 'm', 'not json');
INSERT INTO chat_context_payloads (id, session_id, hash, content) VALUES (1, 1, 'h', 'c'), (2, 4, 'h', 'c');
INSERT INTO chat_messages (session_id, role, content, context_payload_id) VALUES
  (1, 'user', 'q', 1), (1, 'assistant', 'a', NULL), (4, 'user', 'q', 2);
INSERT INTO multi_source_daily_summaries (source_namespaces_hash, source_namespaces, day, lang, inputs_hash, summary)
VALUES ('h1', '|folder:/notes|', '2024-01-01', 'en', 'h', 's'),
       ('h2', '|folder:/notes|vault:/empty|', '2024-01-01', 'en', 'h', 's'),
       ('h3', '|folder:/notesx|', '2024-01-01', 'en', 'h', 's'),
       ('h4', '|vault:/empty|', '2024-01-01', 'en', 'h', 's');
INSERT INTO multi_source_daypart_summaries
  (source_namespaces_hash, source_namespaces, day, part, lang, inputs_hash, summary)
VALUES ('h1', '|browser-clips:S|folder:/notes|', '2024-01-01', 'morning', 'en', 'h', 's'),
       ('h3', '|folder:/notesx|', '2024-01-01', 'morning', 'en', 'h', 's');
)sql");
    // Id 999 has no row in sources, so the entry comes from here alone and its absence later means
    // that the cache was emptied.
    db->sources().cacheSourceNamespace(kCacheMarkerId, "marker");
  });
}

// Returns the outcome of a removal that ends normally. Tests that expect a DBWriteError go through
// writeErrorOf instead.
SourceDeletionOutcome remove(TestDatabase& db, const SourceDeletionTarget& target) {
  return db.onWriteQueue([&] { return db->sources().removeSourceAtomically(target); });
}

bool cacheMarkerKept(TestDatabase& db) {
  return db->sources().cachedSourceNamespace(kCacheMarkerId).has_value();
}

TEST(SourceRemoval, RemovesTheSourceWithItsItemsFullTextRowsChatsSummariesAndCascadedRows) {
  TestDatabase db;
  seedLibrary(db);
  const std::int64_t estimateBefore = deletedEstimate(db);

  // The count of 3 includes item 103, so soft-deleted items are removed and reported like the
  // others.
  EXPECT_EQ(remove(db, kFolderTarget), SourceDeletionOutcome::deleted({kFolderId, 3}));

  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sources WHERE id = 12"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE source_id = 12"), 0);
  for (const std::string table :
       {"search_index", "title_fuzzy_index", "content_index", "chunks", "edits", "pipeline_transitions",
        "item_tags", "item_types", "stable_uuid_aliases", "item_summaries", "item_full_summaries"}) {
    // The three full-text tables are searched by rowid, the key the seed gave them; the remaining
    // tables refer to the item through item_id.
    const std::string column =
        table == "search_index" || table == "title_fuzzy_index" || table == "content_index" ? "rowid"
                                                                                            : "item_id";
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM " + table + " WHERE " + column + " IN (101, 102, 103)"), 0)
        << table;
    // The other sources' items keep theirs.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM " + table + " WHERE " + column + " IN (201, 301, 401)"), 3)
        << table;
  }
  // The seed gave sources 12 and 13 one row each in these tables. The exact text "13" therefore
  // proves both that the row of 12 went and that its neighbour's stayed.
  for (const std::string table :
       {"daily_summaries", "daypart_summaries", "tag_summaries", "orchestrator_kv", "tag_exceptions"}) {
    EXPECT_EQ(testing_support::queryText(db.file(), "SELECT group_concat(source_id) FROM " + table), "13")
        << table;
  }
  // Tag names stay even when no item of the library uses them any more.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM recent_searches"), 1);
  // Session 1, whose scope held the source alone (its id as a JSON string), goes with its messages
  // and payloads. 2 (the source among others) stays without it; 3 (about an item of the source and
  // one of 13, though it belongs to another Set) stays about 13's item only. 4 names 13, 120 and 1
  // only; 5 another source; 6 holds no list that can be read, which must not fail the removal.
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT group_concat(id) FROM chat_sessions ORDER BY id"),
            "2,3,4,5,6");
  // The seeded 'sig' is a placeholder. Taking 12 out of [12,13] changes the scope, so the
  // signature has to be computed again for {13}; a removal that edited the list alone would leave
  // 'sig' here.
  EXPECT_EQ(testing_support::queryText(
                db.file(), "SELECT source_ids_json || ' ' || source_set_sig FROM chat_sessions WHERE id = 2"),
            "[13] " + ChatStore::chatSourceScope({13}).sourceSetSig);
  EXPECT_EQ(
      testing_support::queryText(
          db.file(), "SELECT source_ids_json || ' ' || context_item_ids FROM chat_sessions WHERE id = 3"),
      "[13] [201]");
  // These three keep even the placeholder signature, so they were not rewritten. Session 4 guards
  // against matching ids as text: 120 contains 12 without being it. In session 6 the scope is an
  // object and the context is not JSON, and both come through unchanged.
  EXPECT_EQ(testing_support::queryText(
                db.file(),
                "SELECT group_concat(source_ids_json || ' ' || source_set_sig || ' ' || "
                "COALESCE(context_item_ids, 'NULL'), '|') FROM chat_sessions WHERE id IN (4, 5, 6)"),
            "[13,120,1] sig [201]|[5000000001] sig NULL|{\"id\": 13} sig not json");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_messages WHERE session_id = 1"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_messages"), 1);
  // Payload 1 belonged to session 1 and went with it; payload 2 belongs to session 4, whose single
  // message is the one counted above.
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT group_concat(id) FROM chat_context_payloads"), "2");
  // Summaries that name the namespace go; the one naming a namespace it merely begins stays.
  EXPECT_EQ(testing_support::queryText(
                db.file(), "SELECT group_concat(source_namespaces_hash) FROM multi_source_daily_summaries"),
            "h3,h4");
  // Namespaces are stored between bars, so folder:/notes is found as a whole entry in
  // |browser-clips:S|folder:/notes| but not in |folder:/notesx|.
  EXPECT_EQ(testing_support::queryText(
                db.file(), "SELECT group_concat(source_namespaces_hash) FROM multi_source_daypart_summaries"),
            "h3");

  // The estimate grows by one for each deleted item, not by one for each of its rows in the three
  // full-text indexes.
  EXPECT_EQ(deletedEstimate(db), estimateBefore + 3);
  EXPECT_FALSE(cacheMarkerKept(db));
  EXPECT_FALSE(db.onReadQueue([&] { return db->sources().getSourceInfo(kFolderId); }));
}

// A Set of two sources whose chats record both in their scope, as a chat records the sources of
// its Set: one about an item of each, a search whose results were all the mail's, one over the
// whole library whose answers drew on the mail's item alone, and a search whose results span both.
// Removing the mail takes only the chats that named nothing but its items, which the confirmation
// reads beforehand; the others stay without it, their answers' items of it gone from their context.
TEST(SourceRemoval, OnlyTheChatsWhoseScopeNamedTheSourceAloneGoAndTheOthersLoseItFromTheirScope) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL(R"sql(
INSERT INTO sets (id, name) VALUES ('S', 'Main');
INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES
  (31, 'mail', 'mail:V10/Account', 'S', 'Mail', 1, 0), (32, 'obsidian', 'vault:/notes', 'S', 'Vault', 1, 0);
INSERT INTO items (id, source_id, item_id, display_name) VALUES
  (3101, 31, 'm', 'm'), (3102, 31, 'm2', 'm2'), (3201, 32, 'n', 'n');
)sql");
  });
  db.defaults().setString("dataSets.currentSetId", "S");
  ChatStore& chat = db->knowledge().chat();
  const std::vector<std::string> library = {"mail:V10/Account", "vault:/notes"};
  // Creates a chat and gives it one user message, so chats and messages can be counted alike
  // later. If creation fails, value_or(0) lets the test go on to report it instead of throwing
  // from an empty optional.
  const auto create = [&](std::vector<std::int64_t> about, const std::string& type,
                          const std::string& metadata, const std::string& question) {
    const std::optional<std::int64_t> id = testing_support::awaitResult(
        chat.createChatSession(library, "m", std::move(about), {}, {}, type, metadata));
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(
        testing_support::awaitResult(chat.appendChatMessage(id.value_or(0), "user", question, "", "[]")));
    return id.value_or(0);
  };
  const std::int64_t aboutMail = create({3101}, "item", R"({"itemId": 3101})", "What did Anna write?");
  // The item ids come as a number, as a string and as 999, which no item has. The chat still
  // counts as the mail's alone, so both spellings must be understood and an unknown id must not
  // tie it to another source.
  const std::int64_t mailSearch =
      create({3101}, "search", R"({"itemIds": [3101, "3102", 999], "query": "Anna"})", "Which of Anna's?");
  const std::int64_t aboutNote =
      create({3201}, "selection", R"({"itemId": "3201"})", "Summarise the trip note");
  // Its context holds a mail item, but its metadata names none, so the chat stays when the mail
  // goes and merely loses that item.
  const std::int64_t overLibrary = create({3101}, "all", "{}", "What happened this week?");
  // The context again holds the mail's item alone, while the metadata also names 3201 from the
  // vault. That second item is what keeps this chat from going with the mail.
  const std::int64_t searchOfBoth =
      create({3101}, "search", R"({"itemIds": [3101, 3201], "query": "trip"})", "Where did we go?");
  // Asks on the read queue which chats would go, deleting nothing. The answer has to agree with
  // what the removal then does, because the user confirms on the strength of it.
  const auto chatsGoingWith = [&](std::int64_t sourceId) {
    return db.onReadQueue([&] { return db->sources().chatsRemovedWithSource(sourceId); });
  };
  // The subquery sorts the rows before group_concat joins them. A session whose context were NULL
  // would drop out of the text altogether, since || gives NULL and group_concat skips it, so the
  // expected [] also shows that an emptied list is kept as a list.
  const auto sessions = [&] {
    return testing_support::queryText(
        db.file(),
        "SELECT group_concat(id || ':' || source_ids_json || ':' || context_item_ids, ' ') FROM "
        "(SELECT * FROM chat_sessions ORDER BY id)");
  };
  const auto id = [](std::int64_t session) { return std::to_string(session); };

  // The search comes first although it was created after the chat about the mail item. The empty
  // text stands where these chats have no title, followed by their question.
  EXPECT_EQ(chatsGoingWith(31),
            (std::vector<SourceStore::ChatRemovedWithSource>{{mailSearch, "", "Which of Anna's?"},
                                                             {aboutMail, "", "What did Anna write?"}}));
  EXPECT_EQ(remove(db, {31, "mail:V10/Account", "S", "mail"}), SourceDeletionOutcome::deleted({31, 2}));
  // Both remaining chats that had 3101 in their context end with []. Item 3201 is not moved into
  // the context of the search, although its metadata names it.
  EXPECT_EQ(sessions(),
            id(aboutNote) + ":[32]:[3201] " + id(overLibrary) + ":[32]:[] " + id(searchOfBoth) + ":[32]:[]");
  // DISTINCT yields a single value only if the three chats share one signature, the one for the
  // vault alone.
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT DISTINCT source_set_sig FROM chat_sessions"),
            ChatStore::chatSourceScope({32}).sourceSetSig);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_messages"), 3);

  // With the vault alone in their scope, every one belongs to it now.
  EXPECT_EQ(chatsGoingWith(32).size(), 3u);
  EXPECT_EQ(remove(db, {32, "vault:/notes", "S", "obsidian"}), SourceDeletionOutcome::deleted({32, 1}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_sessions"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_messages"), 0);
}

TEST(SourceRemoval, ASourceWithoutItemsReportsZeroAndLeavesTheEstimateAlone) {
  TestDatabase db;
  seedLibrary(db);
  const std::int64_t estimateBefore = deletedEstimate(db);
  const std::int64_t itemsBefore = count(db, "SELECT COUNT(*) FROM items");

  // The id must pass through the whole removal as 64 bits: cut to 32, 5000000001 would become
  // 705032705 and match no row.
  EXPECT_EQ(remove(db, {kEmptySourceId, "vault:/empty", "T", "obsidian"}),
            SourceDeletionOutcome::deleted({kEmptySourceId, 0}));

  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sources WHERE id = 5000000001"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items"), itemsBefore);
  // The chat and summary deletions still ran.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_sessions WHERE id = 5"), 0);
  // h2 named the removed namespace beside folder:/notes and h4 named it alone. Both go, since a
  // summary over several sources no longer holds once one of them is missing.
  EXPECT_EQ(testing_support::queryText(
                db.file(), "SELECT group_concat(source_namespaces_hash) FROM multi_source_daily_summaries"),
            "h1,h3");
  EXPECT_EQ(deletedEstimate(db), estimateBefore);
  // The cache is emptied because a source row went, even though no item did.
  EXPECT_FALSE(cacheMarkerKept(db));
}

TEST(SourceRemoval, ARowWithoutASetIsRemovedByATargetWithTheEmptySetId) {
  TestDatabase db;
  seedLibrary(db);
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sources (id, type, namespace, set_id, display_name) VALUES "
        "(20, 'folder', 'folder:/legacy', NULL, 'Legacy'), (21, 'folder', 'folder:/blank', '', 'Blank');"
        "INSERT INTO items (id, source_id, item_id, display_name) VALUES (2001, 20, 'l', 'l');");
  });

  // An empty Set id in the target stands for a NULL set_id as well as for a stored empty text;
  // rows 20 and 21 cover one form each.
  EXPECT_EQ(remove(db, {20, "folder:/legacy", "", "folder"}), SourceDeletionOutcome::deleted({20, 1}));
  EXPECT_EQ(remove(db, {21, "folder:/blank", "", "folder"}), SourceDeletionOutcome::deleted({21, 0}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sources WHERE id IN (20, 21)"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE id = 2001"), 0);
}

TEST(SourceRemoval, ATargetThatNoLongerMatchesItsRowIsAlreadyAbsentAndDeletesNothing) {
  struct Case {
    std::string name;
    SourceDeletionTarget target;
    // Tells whether some row holds the target's namespace now, whatever its id. Target 12 with
    // folder:/gone gives false although row 12 exists, because no row has that namespace. Target
    // 13 with folder:/notes gives true because row 12 holds it, and 77 with folder:/notesx gives
    // true because of row 13.
    bool replacementPresent;
  };
  const std::vector<Case> cases = {
      // The row itself still holds the namespace.
      {"other type", {kFolderId, "folder:/notes", "S", "obsidian"}, true},
      {"other Set", {kFolderId, "folder:/notes", "T", "folder"}, true},
      {"Set id not trimmed", {kFolderId, "folder:/notes", " S", "folder"}, true},
      // A protected row of another type is not refused, only missed.
      {"clips row, other type", {kClipsId, "browser-clips:S", "S", "folder"}, true},
      {"docs row, other Set", {kDocsId, "helpdocs://docs", "S", "helpdocs"}, true},
      {"id now holds another namespace", {kFolderId, "folder:/gone", "S", "folder"}, false},
      {"id now holds another namespace, which another row took",
       {kSiblingId, "folder:/notes", "S", "folder"},
       true},
      {"no row", {77, "folder:/gone", "S", "folder"}, false},
      {"no row, namespace registered again", {77, "folder:/notesx", "S", "folder"}, true},
  };
  // One database serves the whole table of cases, because none of them may change it; the
  // comparison after the loop covers them together.
  TestDatabase db;
  seedLibrary(db);
  const std::map<std::string, std::int64_t> before = tableCounts(db);
  const std::int64_t estimateBefore = deletedEstimate(db);
  for (const Case& c : cases) {
    EXPECT_EQ(remove(db, c.target), SourceDeletionOutcome::alreadyAbsent(c.replacementPresent)) << c.name;
  }
  EXPECT_EQ(tableCounts(db), before);
  EXPECT_EQ(deletedEstimate(db), estimateBefore);
  EXPECT_TRUE(cacheMarkerKept(db));
}

TEST(SourceRemoval, BrowserClipsAndInternalRowsAreProtected) {
  TestDatabase db;
  seedLibrary(db);
  // An internal row of a Set (not only the Set-less documentation row) is protected too.
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_internal) VALUES "
        "(16, 'folder', 'internal:/x', 'S', 'Internal', 1);");
  });
  const std::map<std::string, std::int64_t> before = tableCounts(db);
  // Each target matches its row in full, the documentation row through the empty Set id. A
  // mismatch would be reported as alreadyAbsent and never reach the protection. The clips row has
  // is_internal 0, so that flag alone does not decide who is protected.
  for (const SourceDeletionTarget& target : {SourceDeletionTarget{kClipsId, "browser-clips:S", "S", "chrome"},
                                             SourceDeletionTarget{kDocsId, "helpdocs://docs", "", "helpdocs"},
                                             SourceDeletionTarget{16, "internal:/x", "S", "folder"}}) {
    const DBWriteError error =
        testing_support::writeErrorOf(db, [&] { db->sources().removeSourceAtomically(target); });
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput) << target.sourceId;
    EXPECT_EQ(error.operation, "source.delete.protected") << target.sourceId;
    EXPECT_FALSE(error.sqliteCode) << target.sourceId;
    EXPECT_EQ(error.message, "Protected internal and Browser sources cannot be removed") << target.sourceId;
  }
  EXPECT_EQ(tableCounts(db), before);
  EXPECT_TRUE(cacheMarkerKept(db));
}

TEST(SourceRemoval, LookupErrorsArePassedOnUnderTheirOperations) {
  TestDatabase db;
  seedLibrary(db);
  // Everything but the id matches row 12, so the id of 0 is what is refused, while the existing
  // row is being looked up.
  const DBWriteError zero = testing_support::writeErrorOf(db, [&] {
    db->sources().removeSourceAtomically({0, "folder:/notes", "S", "folder"});
  });
  EXPECT_EQ(zero.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(zero.operation, "source.delete.existing");
  EXPECT_EQ(zero.message, "Source ID must be positive");

  // Id 77 has no row, so the removal goes on to ask whether the namespace is held by another row,
  // and the empty namespace is refused there. That is why the operation is a different one.
  const DBWriteError blank = testing_support::writeErrorOf(db, [&] {
    db->sources().removeSourceAtomically({77, "", "S", "folder"});
  });
  EXPECT_EQ(blank.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(blank.operation, "source.delete.replacement");
}

// A failure at any step inside the transaction leaves every row, the estimate and the namespace
// cache as they were.
TEST(SourceRemoval, AFailureInsideTheTransactionRollsEverythingBack) {
  struct Case {
    // The part after the trigger's name; the loop puts CREATE TEMP TRIGGER refuse in front of it.
    std::string trigger;
    DBWriteErrorKind kind;
    std::string operation;
    std::optional<std::int32_t> code;
    std::string message;
  };
  // RAISE(IGNORE) skips a row without an error, so the statement succeeds and only a check of its
  // effect can notice: with 102 skipped, 2 of 3 items are deleted. Such failures have no SQLite
  // code. RAISE(ABORT) makes the statement itself fail, and the error carries the trigger's
  // message and the primary code SQLITE_CONSTRAINT.
  const std::vector<Case> cases = {
      {"BEFORE DELETE ON items WHEN old.id = 102 BEGIN SELECT RAISE(IGNORE); END",
       DBWriteErrorKind::transactionFailed, "source.delete.items.count", std::nullopt,
       "Expected 3 item deletions, observed 2"},
      {"BEFORE DELETE ON sources BEGIN SELECT RAISE(IGNORE); END", DBWriteErrorKind::noRowReturned,
       "source.delete.row.verify", std::nullopt, "The exact source row was not deleted"},
      {"BEFORE DELETE ON chat_sessions BEGIN SELECT RAISE(ABORT, 'chats refused'); END",
       DBWriteErrorKind::stepFailed, "source.delete.chats.step", SQLITE_CONSTRAINT, "chats refused"},
      {"BEFORE DELETE ON multi_source_daypart_summaries BEGIN SELECT RAISE(ABORT, 'cache refused'); END",
       DBWriteErrorKind::stepFailed, "source.delete.cache.multi_source_daypart_summaries.step",
       SQLITE_CONSTRAINT, "cache refused"},
      {"BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'row refused'); END", DBWriteErrorKind::stepFailed,
       "source.delete.row.step", SQLITE_CONSTRAINT, "row refused"},
  };
  for (const Case& c : cases) {
    // A new database for each case, since the last step of the loop really removes the source.
    TestDatabase db;
    seedLibrary(db);
    const std::map<std::string, std::int64_t> before = tableCounts(db);
    const std::int64_t estimateBefore = deletedEstimate(db);
    // A TEMP trigger exists only on the connection that created it, so it has to be created, and
    // later dropped, on the write queue whose connection runs the removal.
    db.onWriteQueue([&] { db->executeSQL("CREATE TEMP TRIGGER refuse " + c.trigger + ";"); });

    const DBWriteError error =
        testing_support::writeErrorOf(db, [&] { db->sources().removeSourceAtomically(kFolderTarget); });
    EXPECT_EQ(error.kind, c.kind) << c.trigger;
    EXPECT_EQ(error.operation, c.operation) << c.trigger;
    EXPECT_EQ(error.sqliteCode, c.code) << c.trigger;
    EXPECT_EQ(error.message, c.message) << c.trigger;

    EXPECT_EQ(tableCounts(db), before) << c.trigger;
    // Equal counts do not show which rows are there, so the ids are read as well: 101, deleted
    // before the skipped 102 or after it, must be back.
    EXPECT_EQ(
        testing_support::queryText(db.file(), "SELECT group_concat(id) FROM items WHERE source_id = 12"),
        "101,102,103")
        << c.trigger;
    EXPECT_EQ(deletedEstimate(db), estimateBefore) << c.trigger;
    EXPECT_TRUE(cacheMarkerKept(db)) << c.trigger;
    // The write connection is back in autocommit: the next removal succeeds once the trigger is gone.
    db.onWriteQueue([&] { db->executeSQL("DROP TRIGGER refuse;"); });
    EXPECT_EQ(remove(db, kFolderTarget), SourceDeletionOutcome::deleted({kFolderId, 3})) << c.trigger;
  }
}

TEST(SourceRemoval, InsideAnOpenTransactionTheBeginFailsAndNothingIsDeleted) {
  TestDatabase db;
  seedLibrary(db);
  const std::map<std::string, std::int64_t> before = tableCounts(db);
  const DBWriteError error = testing_support::writeErrorOf(db, [&] {
    // Opened in the same closure as the removal, so both use one connection. SQLite does not nest
    // BEGIN, and the removal's own one fails before a row is touched.
    db->executeSQL("BEGIN;");
    try {
      db->sources().removeSourceAtomically(kFolderTarget);
    } catch (...) {
      // The failed BEGIN leaves the outer transaction open. It is closed here, before the error
      // travels on to writeErrorOf, or the write connection would stay inside it after the closure
      // ends.
      db->executeSQL("ROLLBACK;");
      throw;
    }
    // Reached when the removal raised nothing; it closes the transaction on that path too.
    db->executeSQL("ROLLBACK;");
  });
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(error.operation, "source.delete.begin");
  EXPECT_EQ(tableCounts(db), before);
  EXPECT_TRUE(cacheMarkerKept(db));
}

TEST(SourceRemovalDeathTest, RunsOnlyOnTheWriteQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The target needs no seeded row: the queue check stops the process before the database is
  // searched, so a fresh database is enough. The two messages differ because the main thread is
  // reported separately from other wrong queues.
  const auto call = [](SourcesDatabase& d) { d.sources().removeSourceAtomically(kFolderTarget); };
  EXPECT_DEATH(testing_support::callOnFreshDatabase(CallSite::mainThread, call),
               fatalMessage("DB write access on main thread in removeSourceAtomically(target:)"));
  EXPECT_DEATH(testing_support::callOnFreshDatabase(CallSite::readQueue, call),
               fatalMessage("DB write off-queue access in removeSourceAtomically(target:)"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
