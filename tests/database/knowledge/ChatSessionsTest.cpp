// The chat history store: sessions created in the current writable Set with their sorted source
// ids and signature, their metadata rewritten, renamed, pinned and deleted, the current Set's
// history listed whole, by page and as a count, and one session loaded with its turns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/Crypto.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::TestDatabase;
using Record = ChatStore::ChatSessionRecord;
using Location = ChatStore::ChatSessionLocation;

// Tests write this setting to switch Sets, and read it back to see whether a create has chosen a
// Set itself.
constexpr std::string_view kCurrentSetKey = "dataSets.currentSetId";
// Expected source signature of a session created without sources.
constexpr std::string_view kEmptySignature =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 2025-01-01 00:00:00 UTC, where the manual clock starts.
constexpr double kStart = 1735689600;

// The helpers block on each asynchronous store call, so a test reads as a plain sequence. Results
// are checked from two sides: through the store's own reads, and through raw SQL on the rows.
// Times move only when a test calls advance, which is why exact timestamps can be compared.
class ChatSessions : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  ChatStore& chat() { return db->knowledge().chat(); }

  // Sets A ("Alpha") and B ("Beta"), A current.
  void seedSets() {
    // A has the lower created_at (10 against 20), which makes it the oldest Set. The fallback from
    // a stale setting relies on that.
    exec("INSERT INTO sets (id, name, created_at) VALUES ('A', 'Alpha', 10), ('B', 'Beta', 20)");
    makeCurrent("A");
  }
  // Writes the setting without checking that such a Set exists, so a test can also point it at an
  // id that has no row.
  void makeCurrent(const std::string& setId) { db.defaults().setString(kCurrentSetKey, setId); }
  void advance(int seconds) { clock.advance(std::chrono::seconds(seconds)); }

  // The session lands in whichever Set is current at the time of the call, so makeCurrent has to
  // come first.
  std::int64_t create(std::vector<std::string> namespaces = {}, std::vector<std::int64_t> contextItemIds = {},
                      std::string modelId = "model-1") {
    const auto id = awaitResult(chat().createChatSession(std::move(namespaces), std::move(modelId),
                                                         std::move(contextItemIds), {}, {}, "unknown", "{}"));
    // This check is not fatal: a failed create marks the test as failed and returns 0, so later
    // lines still run with that id.
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  void append(std::int64_t sessionId, const std::string& content, const std::string& context = "") {
    EXPECT_TRUE(awaitResult(chat().appendChatMessage(sessionId, "user", content, context, "[]")));
  }
  // The name is pasted into the SELECT as it is, so callers can pass an expression as well as a
  // column, such as "pinned_at IS NULL" or several columns joined with ||.
  std::string column(std::int64_t sessionId, const std::string& name) {
    return query("SELECT " + name + " FROM chat_sessions WHERE id = " + std::to_string(sessionId));
  }
  // std::stod throws on text that holds no number, so a column that may be NULL is tested through
  // column() with IS NULL instead.
  double number(std::int64_t sessionId, const std::string& name) {
    return std::stod(column(sessionId, name));
  }
  // Keeps the order of the records, so comparing the ids checks the sorting as well as the
  // selection.
  std::vector<std::int64_t> ids(const std::vector<Record>& records) {
    std::vector<std::int64_t> result;
    for (const Record& record : records) result.push_back(record.id);
    return result;
  }
  std::vector<Record> list() { return awaitResult(chat().listChatSessionsAsync()); }
  std::int64_t count() { return awaitResult(chat().countChatSessionsAsync()); }
  std::vector<Record> page(std::int64_t offset, std::int64_t limit) {
    return awaitResult(chat().listChatSessionsPageAsync(offset, limit));
  }
  ChatStore::ChatSessionLoad load(std::int64_t id) { return awaitResult(chat().loadChatSessionAsync(id)); }
  // The store's synchronous reads assert that they run on the read queue, so this one and
  // location() go through performRead. The Async forms are called directly.
  ChatStore::ChatSessionLoad mostRecent() {
    return awaitResult(db->performRead([this] { return chat().loadMostRecentChatSession(); }));
  }
  std::optional<Location> location(std::int64_t id) {
    return awaitResult(db->performRead([this, id] { return chat().getChatSessionLocation(id); }));
  }
};

// ---- Create and the source scope -------------------------------------------------------------------

TEST_F(ChatSessions, NewSessionStartsEmptyInTheCurrentSetWithTheValuesGiven) {
  seedSets();
  // The three id lists differ from each other, so a mix-up between context, seed and expansion ids
  // would show in the columns below.
  const auto id = awaitResult(
      chat().createChatSession({}, "model-x", {3, 7, 12}, {}, {-4, 9}, "folder", "{\"scope\": [1, 2]}"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(column(*id, "set_id"), "A");
  EXPECT_EQ(column(*id, "source_ids_json"), "[]");
  EXPECT_EQ(column(*id, "source_set_sig"), kEmptySignature);
  // Tells an empty title from a NULL one: joining anything with NULL gives NULL in SQL, so "text:"
  // can only come from a stored empty string.
  EXPECT_EQ(column(*id, "typeof(title) || ':' || title"), "text:");
  EXPECT_EQ(column(*id, "model_id"), "model-x");
  EXPECT_EQ(column(*id, "context_item_ids"), "[3,7,12]");
  EXPECT_EQ(column(*id, "seed_chunk_ids"), "[]");
  EXPECT_EQ(column(*id, "expansion_chunk_ids"), "[-4,9]");
  EXPECT_EQ(column(*id, "context_type"), "folder");
  EXPECT_EQ(column(*id, "context_metadata"), "{\"scope\": [1, 2]}");  // stored as given
  EXPECT_EQ(column(*id, "citation_numbers_json"), "[]");
  EXPECT_EQ(column(*id, "similarity_scores_json"), "[]");
  EXPECT_EQ(column(*id, "pinned_at IS NULL"), "1");
  EXPECT_EQ(number(*id, "created_at"), kStart);
  EXPECT_EQ(number(*id, "updated_at"), kStart);
}

// The namespaces twelve, three, twelve resolve to 12, 3, 12 and are stored as [3,12,12]. Empty
// namespaces are dropped before the lookup result is stored.
TEST_F(ChatSessions, SourceIdsAreSortedWithDuplicatesKeptWhateverTheNamespaceOrder) {
  seedSets();
  // The ids 12 and 3 tell a numeric sort from a text sort, which would put "12" before "3". The
  // source with id 3 belongs to B while A is current, so a namespace is found whatever Set its
  // source is in.
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name) VALUES "
      "(12, 'folder', 'ns-twelve', 'A', 'Twelve'), (3, 'folder', 'ns-three', 'B', 'Three')");
  struct Case {
    std::vector<std::string> namespaces;
    std::string json;
    // The text that is hashed for the signature: the sorted ids joined by commas, without the
    // brackets of the JSON form.
    std::string signed_;
  };
  const Case cases[] = {
      {{"ns-twelve", "ns-three"}, "[3,12]", "3,12"},
      {{"ns-three", "ns-twelve"}, "[3,12]", "3,12"},
      {{"ns-twelve", "ns-three", "ns-twelve"}, "[3,12,12]", "3,12,12"},
      {{"", "ns-three", ""}, "[3]", "3"},
      {{""}, "[]", ""},
  };
  for (const Case& c : cases) {
    const std::int64_t id = create(c.namespaces);
    EXPECT_EQ(column(id, "source_ids_json"), c.json) << c.json;
    EXPECT_EQ(column(id, "source_set_sig"), platform::sha256Hex(c.signed_)) << c.json;
  }
  // No source was registered for the empty namespace.
  EXPECT_EQ(query("SELECT COUNT(*) FROM sources"), "2");
}

// The display name is the last part of the path, so "/vaults/Research Notes" becomes "Research
// Notes". The new source has no bookmark, and it joins A because A is current, while the known
// namespace keeps its source 40 in B.
TEST_F(ChatSessions, UnknownNamespaceRegistersAnInactiveObsidianSourceOfTheCurrentSet) {
  seedSets();
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name) VALUES (40, 'folder', 'ns-b', 'B', "
      "'b')");
  const std::int64_t session = create({"/vaults/Research Notes", "ns-b"});
  const std::string sourceId = query("SELECT id FROM sources WHERE namespace = '/vaults/Research Notes'");
  // Has to stop the test here, since an empty id would leave the next query ending in "WHERE id =
  // ".
  ASSERT_FALSE(sourceId.empty());
  EXPECT_EQ(query("SELECT type || '|' || set_id || '|' || display_name || '|' || is_active || '|' || "
                  "(bookmark IS NULL) FROM sources WHERE id = " +
                  sourceId),
            "obsidian|A|Research Notes|0|1");
  // Source ids are stored in ascending order, so this text holds only when the newly registered
  // source gets an id above 40.
  EXPECT_EQ(column(session, "source_ids_json"), "[40," + sourceId + "]");
  EXPECT_EQ(column(session, "source_set_sig"), platform::sha256Hex("40," + sourceId));

  // The metadata update resolves namespaces the same way.
  awaitResult(chat().updateChatSessionMetadata(session, {"/vaults/Other"}, "m", {}, {}, {}, "unknown", "{}",
                                               "[]", "[]"));
  const std::string otherId = query("SELECT id FROM sources WHERE namespace = '/vaults/Other'");
  EXPECT_EQ(query("SELECT type || '|' || set_id || '|' || display_name FROM sources WHERE id = " + otherId),
            "obsidian|A|Other");
  // The update replaces the source list: neither 40 nor the id from the create is left.
  EXPECT_EQ(column(session, "source_ids_json"), "[" + otherId + "]");
}

// No Sets are seeded here, so the create has to supply one before it can store a set_id.
TEST_F(ChatSessions, WithoutAnySetCreateMakesTheFallbackMainSet) {
  const std::int64_t id = create();
  const std::string setId = column(id, "set_id");
  ASSERT_FALSE(setId.empty());
  EXPECT_EQ(query("SELECT name FROM sets WHERE id = '" + setId + "'"), "Main");
  // The new Set is also written to the setting, so it is the current one from then on.
  EXPECT_EQ(db.defaults().string(kCurrentSetKey), setId);
}

// ---- Metadata, title and pin -----------------------------------------------------------------------

TEST_F(ChatSessions, MetadataUpdateRewritesTheScopeButKeepsSetTitlePinAndCreation) {
  seedSets();
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name) VALUES (8, 'folder', 'ns-8', 'A', "
      "'e')");
  // Context item 1 is there to be replaced: after the update the column must read [4,2], not a
  // merge of both lists.
  const std::int64_t id = create({}, {1});
  awaitResult(chat().updateChatSessionTitle(id, "Kept title"));
  // Pinned before the clock moves, so pinned_at stays at kStart while updated_at goes to kStart +
  // 30, and the two cannot be confused.
  awaitResult(chat().updateChatSessionPinned(id, true));
  makeCurrent("B");  // a session never changes its Set here
  advance(30);
  awaitResult(chat().updateChatSessionMetadata(id, {"ns-8"}, "model-2", {4, 2}, {10}, {11, 12}, "tag",
                                               "{\"tag\":\"x\"}", "[[4,1]]", "[[4,0.5]]"));
  EXPECT_EQ(column(id, "set_id"), "A");
  EXPECT_EQ(column(id, "title"), "Kept title");
  EXPECT_EQ(number(id, "pinned_at"), kStart);
  EXPECT_EQ(number(id, "created_at"), kStart);
  EXPECT_EQ(number(id, "updated_at"), kStart + 30);
  EXPECT_EQ(column(id, "source_ids_json || source_set_sig"), "[8]" + platform::sha256Hex("8"));
  // Context item ids keep the order given, [4,2], unlike source ids, which are sorted.
  EXPECT_EQ(column(id, "model_id || context_item_ids || seed_chunk_ids || expansion_chunk_ids"),
            "model-2[4,2][10][11,12]");
  EXPECT_EQ(column(id, "context_type || context_metadata || citation_numbers_json || similarity_scores_json"),
            "tag{\"tag\":\"x\"}[[4,1]][[4,0.5]]");

  // An id without a row changes nothing.
  awaitResult(chat().updateChatSessionMetadata(9999, {}, "m", {}, {}, {}, "t", "{}", "[]", "[]"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM chat_sessions"), "1");
}

// Seconds after kStart: created at 0, pinned at 10, pinned again at 15, renamed at 20. Until the
// rename, updated_at has to stay at 0, through both pins and both unpins.
TEST_F(ChatSessions, PinningLeavesUpdatedAtWhileRenamingMovesItEvenToTheSameTitle) {
  seedSets();
  const std::int64_t id = create();
  advance(10);
  awaitResult(chat().updateChatSessionPinned(id, true));
  EXPECT_EQ(number(id, "pinned_at"), kStart + 10);
  EXPECT_EQ(number(id, "updated_at"), kStart);
  advance(5);
  awaitResult(chat().updateChatSessionPinned(id, true));  // pinning again takes the new time
  EXPECT_EQ(number(id, "pinned_at"), kStart + 15);
  awaitResult(chat().updateChatSessionPinned(id, false));
  EXPECT_EQ(column(id, "pinned_at IS NULL"), "1");
  awaitResult(chat().updateChatSessionPinned(id, false));
  EXPECT_EQ(column(id, "pinned_at IS NULL"), "1");
  EXPECT_EQ(number(id, "updated_at"), kStart);

  advance(5);
  // A new session's title is already empty, so this rename changes no text and still has to move
  // updated_at.
  awaitResult(chat().updateChatSessionTitle(id, ""));
  EXPECT_EQ(number(id, "updated_at"), kStart + 20);
  awaitResult(chat().updateChatSessionTitle(id, "  Draft \n"));  // neither trimmed nor checked
  EXPECT_EQ(column(id, "title"), "  Draft \n");
}

// ---- The current Set's history ---------------------------------------------------------------------

TEST_F(ChatSessions, HistoryReadsSeeOnlyTheCurrentSetAndEverySessionWhileNoSetExists) {
  seedSets();
  const std::int64_t a1 = create();
  advance(1);
  const std::int64_t a2 = create();
  append(a2, "hello");
  makeCurrent("B");
  advance(1);
  const std::int64_t b1 = create();
  append(b1, "from B");
  advance(1);
  // A row without a Set, and with the oldest updated_at of all. It must stay hidden while a Set is
  // current and come last once there are no Sets.
  exec(
      "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, updated_at) "
      "VALUES (500, NULL, '[]', '', 'm', 1)");
  makeCurrent("A");

  // The newest comes first: a2 was created one second after a1. Session 500 and B's b1 are left
  // out.
  EXPECT_EQ(ids(list()), (std::vector<std::int64_t>{a2, a1}));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(ids(page(0, 10)), (std::vector<std::int64_t>{a2, a1}));
  ASSERT_TRUE(mostRecent().session.has_value());
  EXPECT_EQ(mostRecent().session->id, a2);
  // The fallback to an empty Record turns a missing session into a plain id mismatch instead of an
  // access to an empty optional.
  EXPECT_EQ(load(a1).session.value_or(Record{}).id, a1);

  // A session of another Set by id: its turns, but no record.
  const auto other = load(b1);
  // The record is limited to the current Set but the turns are not, so a caller can get messages
  // without a session and must check for the session itself.
  EXPECT_FALSE(other.session.has_value());
  ASSERT_EQ(other.messages.size(), 1u);
  EXPECT_EQ(other.messages[0].content, "from B");
  // An id that never existed: nothing at all.
  EXPECT_EQ(load(4242), ChatStore::ChatSessionLoad{});

  // A stale setting falls back to the oldest Set ("A" here), not to every session.
  makeCurrent("gone");
  EXPECT_EQ(count(), 2);

  // Without any Set every session counts, those without a Set included.
  exec("DELETE FROM sets");
  // The setting goes as well as the Set rows, which leaves nothing to filter by, so the reads that
  // follow take in all four sessions.
  db.defaults().remove(kCurrentSetKey);
  // By updated_at, newest first: b1 at kStart + 2, a2 at kStart + 1, a1 at kStart, then 500 at 1.
  EXPECT_EQ(ids(list()), (std::vector<std::int64_t>{b1, a2, a1, 500}));
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(mostRecent().session.value_or(Record{}).id, b1);
  EXPECT_EQ(load(500).session.value_or(Record{}).id, 500);
}

// The rename moves second to kStart + 3 and so to the top. The other two tie at kStart, and the
// one created earlier comes first, although the later one is pinned: the list does not put pinned
// sessions on top.
TEST_F(ChatSessions, ListOrdersByUpdatedAtThenIdAndFillsCountAndPreview) {
  seedSets();
  const std::int64_t first = create({}, {5});
  const std::int64_t second = create();
  const std::int64_t pinned = create();
  advance(3);
  awaitResult(chat().updateChatSessionTitle(second, "Named"));
  awaitResult(chat().updateChatSessionPinned(pinned, true));  // not moved up by its pin
  // Two turns in one second: the lower id is the first one.
  exec(
      "INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES "
      "(21, " +
      std::to_string(first) + ", 'assistant', 'later', 20), (20, " + std::to_string(first) +
      ", 'user', 'tied but lower id', 20), (19, " + std::to_string(first) + ", 'user', 'newer', 30)");

  const std::vector<Record> records = list();
  EXPECT_EQ(ids(records), (std::vector<std::int64_t>{second, first, pinned}));
  // Title and pinnedAt keep their defaults, since this session was neither renamed nor pinned. As
  // the whole record is compared, a new field in Record that the store fills needs a line here
  // too.
  Record expected;
  expected.id = first;
  expected.sourceIdsJSON = "[]";
  expected.sourceSetSig = std::string(kEmptySignature);
  expected.modelId = "model-1";
  expected.contextItemIdsJSON = "[5]";
  expected.seedChunkIdsJSON = "[]";
  expected.expansionChunkIdsJSON = "[]";
  expected.contextType = "unknown";
  expected.contextMetadataJSON = "{}";
  expected.citationNumbersJSON = "[]";
  expected.similarityScoresJSON = "[]";
  expected.createdAt = kStart;
  // The three turns were inserted by plain SQL, past the store, so they leave the session's
  // updated_at at kStart.
  expected.updatedAt = kStart;
  expected.messageCount = 3;
  // The preview is the earliest turn by created_at and then by id: turns 20 and 21 share time 20,
  // so 20 wins, and 19 is later in spite of its lower id.
  expected.firstMessagePreview = "tied but lower id";
  EXPECT_EQ(records[1], expected);
  EXPECT_EQ(records[0].title, "Named");
  EXPECT_EQ(records[0].messageCount, 0);
  EXPECT_EQ(records[0].firstMessagePreview, "");
  EXPECT_EQ(records[2].pinnedAt, kStart + 3);

  // The load by id builds the same record from the turns it loads.
  const auto loaded = load(first);
  EXPECT_EQ(loaded.session, expected);
  ASSERT_EQ(loaded.messages.size(), 3u);
  // Turns come in the same order that picks the preview: 20 and 21 at time 20, then 19 at time 30.
  EXPECT_EQ(loaded.messages[0].id, 20);
  EXPECT_EQ(loaded.messages[1].id, 21);
  EXPECT_EQ(loaded.messages[2].id, 19);
}

TEST_F(ChatSessions, PageClampsLimitAndOffsetAndCountMatchesTheList) {
  seedSets();
  std::vector<std::int64_t> newestFirst;
  for (int i = 0; i < 5; ++i) {
    // Each new id goes to the front, and the clock moves between creates, so no two sessions tie
    // and the vector matches the list order.
    newestFirst.insert(newestFirst.begin(), create());
    advance(1);
  }
  struct Case {
    std::int64_t offset;
    std::int64_t limit;
    std::vector<std::int64_t> expected;
  };
  // A limit below 1 counts as 1, so 0 and -7 both give one row. A negative offset counts as 0, so
  // -3 with limit 2 gives the first two. An offset of 5 is past the last of five rows and gives an
  // empty page, not an error.
  const std::vector<Case> cases = {
      {0, 2, {newestFirst[0], newestFirst[1]}},
      {2, 2, {newestFirst[2], newestFirst[3]}},
      {4, 10, {newestFirst[4]}},
      {0, 0, {newestFirst[0]}},
      {1, -7, {newestFirst[1]}},
      {-3, 2, {newestFirst[0], newestFirst[1]}},
      {5, 1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(page(c.offset, c.limit)), c.expected) << "offset " << c.offset << " limit " << c.limit;
  }
  EXPECT_EQ(count(), static_cast<std::int64_t>(list().size()));
  EXPECT_EQ(count(), 5);
}

TEST_F(ChatSessions, MostRecentSessionComesWithItsTurnsAndTheirEffectiveContext) {
  seedSets();
  // With no session at all the load is empty rather than an error.
  EXPECT_EQ(mostRecent(), ChatStore::ChatSessionLoad{});
  const std::int64_t older = create();
  advance(1);
  const std::int64_t newer = create();
  // One character over the inline limit, so this context has to come back from its payload, while
  // "short" below stays under the limit. The caller should see no difference between them.
  const std::string longContext(ChatStore::kChatContextPayloadInlineCharacterLimit + 1, 'x');
  append(newer, "question", longContext);
  advance(1);
  append(newer, "follow-up", "short");
  const auto recent = mostRecent();
  ASSERT_TRUE(recent.session.has_value());
  EXPECT_EQ(recent.session->id, newer);
  EXPECT_EQ(recent.session->messageCount, 2);
  EXPECT_EQ(recent.session->firstMessagePreview, "question");
  ASSERT_EQ(recent.messages.size(), 2u);
  EXPECT_EQ(recent.messages[0].context, longContext);  // from its payload
  EXPECT_EQ(recent.messages[1].context, "short");
  // The clock moved one second before newer was created and one more before this turn.
  EXPECT_EQ(recent.messages[1].createdAt, kStart + 2);
  EXPECT_EQ(recent.messages[1].sessionId, newer);

  // A session without turns loads with none, a count of 0 and no preview.
  advance(1);
  // The rename sets updated_at to kStart + 3, past anything done to newer, so older becomes the
  // most recent session without having a turn.
  awaitResult(chat().updateChatSessionTitle(older, "moved up"));
  const auto empty = mostRecent();
  ASSERT_TRUE(empty.session.has_value());
  EXPECT_EQ(empty.session->id, older);
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.session->messageCount, 0);
  EXPECT_EQ(empty.session->firstMessagePreview, "");
}

TEST_F(ChatSessions, NullTextColumnsReadAsEmptyText) {
  seedSets();
  // Title, context_item_ids and created_at are NULL on purpose. The texts must read as empty and
  // the time as 0, so from the record a caller cannot tell NULL from an empty value.
  exec(
      "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, title, model_id, "
      "context_item_ids, created_at, updated_at) VALUES (7, 'A', '[]', '', NULL, 'm', NULL, NULL, 5)");
  const std::vector<Record> records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "");
  EXPECT_EQ(records[0].contextItemIdsJSON, "");
  EXPECT_EQ(records[0].createdAt, 0);
  EXPECT_EQ(records[0].updatedAt, 5);
}

// ---- Location ------------------------------------------------------------------------------------

TEST_F(ChatSessions, LocationFindsTheSetOfASessionInAnySet) {
  seedSets();
  // A Set whose name is only spaces: session 6 must report the id N but no name.
  exec("INSERT INTO sets (id, name, created_at) VALUES ('N', '  ', 30)");
  exec(
      "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id) VALUES "
      "(1, 'A', '[]', '', 'm'), (2, 'B', '[]', '', 'm'), (3, 'ghost', '[]', '', 'm'), "
      "(4, '  ', '[]', '', 'm'), (5, NULL, '[]', '', 'm'), (6, 'N', '[]', '', 'm'), "
      "(7, ' A' || char(10), '[]', '', 'm')");
  struct Case {
    std::int64_t id;
    std::optional<Location> expected;
  };
  // Session 3 names a Set without a row and so keeps its id but has no name. A blank set_id (4)
  // reads like NULL (5). An unknown session (99) gives no Location at all, which differs from a
  // Location without a Set.
  const std::vector<Case> cases = {
      {1, Location{1, "A", "Alpha"}},
      {2, Location{2, "B", "Beta"}},  // another Set than the current one
      {3, Location{3, "ghost", std::nullopt}},
      {4, Location{4, std::nullopt, std::nullopt}},
      {5, Location{5, std::nullopt, std::nullopt}},
      {6, Location{6, "N", std::nullopt}},
      {7, Location{7, "A", std::nullopt}},  // trimmed for the caller; no Set row has the raw id
      {99, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(location(c.id), c.expected) << c.id;
}

// ---- Deletion ------------------------------------------------------------------------------------

TEST_F(ChatSessions, DeleteRemovesTheSessionWithItsTurnsAndPayloads) {
  seedSets();
  const std::int64_t doomed = create();
  const std::int64_t kept = create();
  const std::string longContext(ChatStore::kChatContextPayloadInlineCharacterLimit + 5, 'y');
  append(doomed, "q", longContext);
  // Both sessions get a long context, so each has a payload and the checks below can show that
  // only the deleted session's payload goes.
  append(kept, "q", longContext);
  awaitResult(chat().deleteChatSession(doomed));
  awaitResult(chat().deleteChatSession(123456));  // no row: silent
  EXPECT_EQ(query("SELECT group_concat(id) FROM chat_sessions"), std::to_string(kept));
  EXPECT_EQ(query("SELECT COUNT(*) FROM chat_messages WHERE session_id = " + std::to_string(doomed)), "0");
  // The joined list has to be exactly one id, which also rules out a second payload row for the
  // kept session.
  EXPECT_EQ(query("SELECT group_concat(session_id) FROM chat_context_payloads"), std::to_string(kept));
}

TEST_F(ChatSessions, DeleteAllEmptiesTheHistoryOfEverySet) {
  seedSets();
  const std::int64_t a = create();
  makeCurrent("B");
  const std::int64_t b = create();
  append(a, "in A");
  append(b, "in B", std::string(ChatStore::kChatContextPayloadInlineCharacterLimit + 1, 'z'));
  // A is current when everything is deleted, so the loss of B's session shows that this delete
  // ignores the current Set.
  makeCurrent("A");
  awaitResult(chat().deleteAllChatSessions());
  // Counts whole tables by SQL, because the store's own count sees only the current Set.
  EXPECT_EQ(query("SELECT COUNT(*) FROM chat_sessions"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chat_messages"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chat_context_payloads"), "0");
  makeCurrent("B");
  EXPECT_EQ(count(), 0);
}

// ---- After a refused start-up ------------------------------------------------------------------------

TEST(ChatSessionsRefused, AsynchronousFormsAnswerEmptyAndMakeNoSet) {
  SourcesDatabase::Options options;
  // Start-up is held so that the version in the file can be changed first. It is then released and
  // the queue drained, so that the refusal has been decided before the assertion looks at it.
  options.holdStartupForTesting = true;
  TestDatabase db(std::move(options));
  testing_support::queryText(db.file(), "PRAGMA user_version = 99");
  // Keeps what start-up prints out of the test output. The capture has to be ended by
  // GetCapturedStdout before another one can begin.
  testing::internal::CaptureStdout();
  db->releaseStartupForTesting();
  db->dbQueue().drain();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db->startupRefusalState());
  ChatStore& chat = db->knowledge().chat();
  // A refused database gives no id, and the next check shows that the fallback Set was not made
  // current, as it would be on a usable database without Sets.
  EXPECT_EQ(awaitResult(chat.createChatSession({"/vault"}, "m", {}, {}, {}, "unknown", "{}")), std::nullopt);
  EXPECT_EQ(db.defaults().string(kCurrentSetKey), std::nullopt);
  EXPECT_TRUE(awaitResult(chat.listChatSessionsAsync()).empty());
  EXPECT_EQ(awaitResult(chat.countChatSessionsAsync()), 0);
  EXPECT_EQ(awaitResult(chat.loadChatSessionAsync(1)), ChatStore::ChatSessionLoad{});
}

// ---- Queue checks ----------------------------------------------------------------------------------

TEST(ChatSessionsDeathTest, EachPublicReadAssertsItsQueueUnderItsOwnName) {
  // This style runs the test binary again for each death check instead of only forking, which
  // matters because the database has threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    CallSite site;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*call)(ChatStore&);
    std::string message;
  };
  // The main thread has a message of its own. The write queue and a foreign thread both count as
  // off-queue for a read.
  const Case cases[] = {
      {CallSite::writeQueue, [](ChatStore& c) { c.getChatSessionLocation(1); },
       "DB read off-queue access in getChatSessionLocation(sessionId:)"},
      {CallSite::mainThread, [](ChatStore& c) { c.loadMostRecentChatSession(); },
       "DB read access on main thread in loadMostRecentChatSession()"},
      {CallSite::foreignThread, [](ChatStore& c) { c.loadChatSession(1); },
       "DB read off-queue access in loadChatSession(id:)"},
  };
  for (const Case& c : cases) {
    // Each call gets a fresh database inside the dying process, so the cases share no state.
    EXPECT_DEATH(testing_support::callOnFreshDatabase(
                     c.site, [&](SourcesDatabase& d) { c.call(d.knowledge().chat()); }),
                 fatalMessage(c.message));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
