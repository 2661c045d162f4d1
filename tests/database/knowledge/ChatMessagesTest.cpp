// The turns of a chat session: long contexts stored once per session as payloads keyed by their
// SHA-256, the last turns removed with the payloads only they used, a turn's text and citations
// rewritten, and the identity-repair rewrite of item ids inside sessions and messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/Crypto.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::CallSite;
using testing_support::fatalMessage;
using Result = ChatStore::ChatItemReferenceRewriteResult;

// 2025-01-01 00:00:00 UTC, where the manual clock starts.
constexpr double kStart = 1735689600;
constexpr std::int64_t kLimit = ChatStore::kChatContextPayloadInlineCharacterLimit;

std::string repeated(std::string_view piece, std::int64_t times) {
  std::string text;
  for (std::int64_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A test starts with a fresh database on a manual clock at kStart, so times move through advance()
// and can be compared exactly. Set A exists and is the current one before a session is created.
class ChatMessages : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  ChatMessages() {
    exec("INSERT INTO sets (id, name, created_at) VALUES ('A', 'Alpha', 10)");
    db.defaults().setString("dataSets.currentSetId", "A");
  }

  ChatStore& chat() { return db->knowledge().chat(); }
  void advance(int seconds) { clock.advance(std::chrono::seconds(seconds)); }

  std::int64_t session() {
    return awaitResult(chat().createChatSession({}, "m", {}, {}, {}, "unknown", "{}")).value_or(0);
  }
  bool append(std::int64_t sessionId, const std::string& context, const std::string& role = "user",
              const std::string& content = "turn") {
    return awaitResult(chat().appendChatMessage(sessionId, role, content, context, "[]"));
  }
  std::string sql(const std::string& text) { return query(text); }
  std::string sessionColumn(std::int64_t id, const std::string& name) {
    return query("SELECT " + name + " FROM chat_sessions WHERE id = " + std::to_string(id));
  }
  // The inner query sorts first, because group_concat by itself promises no order. A session
  // without turns gives NULL, which reads as an empty string.
  std::string messageIds(std::int64_t sessionId) {
    return query("SELECT group_concat(id) FROM (SELECT id FROM chat_messages WHERE session_id = " +
                 std::to_string(sessionId) + " ORDER BY id)");
  }
  // Needs at least one message: with none, MAX is NULL, the text is empty and stoll throws.
  std::int64_t lastMessageId() { return std::stoll(query("SELECT MAX(id) FROM chat_messages")); }
  // Runs on the write queue, which the rewrite asserts, and returns its three counts: sessions
  // changed, messages changed and ids replaced.
  Result rewrite(const std::map<std::int64_t, std::int64_t>& itemIdMap) {
    return db.onWriteQueue([&] {
      return db->knowledge().chat().rewriteChatItemReferencesThrowing(itemIdMap, "identity.repair");
    });
  }
};

// ---- Append and payloads -----------------------------------------------------------------------------

TEST_F(ChatMessages, ContextsLongerThanTheLimitInCharactersGoToAPayload) {
  struct Case {
    const char* name;
    std::string context;
    bool payload;
  };
  // The limit counts characters as a reader sees them, not bytes or code points. 20,000 two-byte
  // letters take 40,000 bytes and stay inline, and an e with a combining accent counts as one, so
  // kLimit of them still fit although they hold twice as many code points.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"exactly the limit", std::string(kLimit, 'a'), false},
      {"one beyond the limit", std::string(kLimit + 1, 'a'), true},
      {"20,000 two-byte characters", repeated("\u00E9", 20000), false},
      {"the limit in letters with combining accents", repeated("e\u0301", kLimit), false},
      {"one two-byte character beyond the limit", repeated("\u00E9", kLimit + 1), true},
  };
  for (const Case& c : cases) {
    const std::int64_t id = session();
    ASSERT_TRUE(append(id, c.context)) << c.name;
    const std::string message = "FROM chat_messages WHERE session_id = " + std::to_string(id);
    if (c.payload) {
      // The message row then holds an empty context and a payload id, while the payload row
      // carries the session and the SHA-256 of the whole text in hex.
      EXPECT_EQ(sql("SELECT length(context) " + message), "0") << c.name;
      const std::string payloadId = sql("SELECT context_payload_id " + message);
      EXPECT_EQ(sql("SELECT session_id || ':' || hash FROM chat_context_payloads WHERE id = " + payloadId),
                std::to_string(id) + ":" + platform::sha256Hex(c.context))
          << c.name;
    } else {
      EXPECT_EQ(sql("SELECT context_payload_id IS NULL " + message), "1") << c.name;
      EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_context_payloads WHERE session_id = " + std::to_string(id)),
                "0")
          << c.name;
    }
    // Either way the load gives the context back whole.
    const auto load = awaitResult(chat().loadChatSessionAsync(id));
    ASSERT_EQ(load.messages.size(), 1u) << c.name;
    EXPECT_EQ(load.messages[0].context, c.context) << c.name;
  }
}

TEST_F(ChatMessages, TheSameLongContextIsStoredOncePerSession) {
  const std::string context(kLimit + 10, 'q');
  const std::int64_t first = session();
  const std::int64_t second = session();
  ASSERT_TRUE(append(first, context));
  ASSERT_TRUE(append(first, context));
  // One more character gives another hash, so the first session ends up with three turns but two
  // payloads.
  ASSERT_TRUE(append(first, context + "!"));
  ASSERT_TRUE(append(second, context));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_context_payloads WHERE session_id = " + std::to_string(first)),
            "2");
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT context_payload_id) FROM chat_messages WHERE session_id = " +
                std::to_string(first)),
            "2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_context_payloads WHERE session_id = " + std::to_string(second)),
            "1");
  // The same hash is found twice, once per session: a payload is not shared between sessions.
  EXPECT_EQ(
      sql("SELECT COUNT(*) FROM chat_context_payloads WHERE hash = '" + platform::sha256Hex(context) + "'"),
      "2");
}

TEST_F(ChatMessages, AppendStoresTheTurnNowAndMovesTheSessionUp) {
  const std::int64_t id = session();
  // Puts 42 seconds between creating the session and adding the turn, so neither time checked
  // below can be the creation time by accident.
  advance(42);
  ASSERT_TRUE(awaitResult(chat().appendChatMessage(id, "assistant", "answer", "ctx", "[{\"itemId\":3}]")));
  EXPECT_EQ(
      sql("SELECT role || '|' || content || '|' || context || '|' || citations_json || '|' || "
          "CAST(created_at AS INTEGER) FROM chat_messages"),
      "assistant|answer|ctx|[{\"itemId\":3}]|" + std::to_string(static_cast<std::int64_t>(kStart) + 42));
  EXPECT_EQ(std::stod(sessionColumn(id, "updated_at")), kStart + 42);
}

TEST_F(ChatMessages, AnAppendThatStoresNoRowAnswersFalseAndLeavesTheSession) {
  const std::int64_t id = session();
  advance(5);
  // Long enough to need a payload, so a refused append could leave one behind; the payload count
  // below shows that it does not.
  const std::string longContext(kLimit + 1, 'r');
  struct Case {
    const char* name;
    std::int64_t sessionId;
    std::string role;
    std::string logged;
  };
  // Roles are matched exactly, so User with a capital is refused just like system. The last case
  // has a valid role and fails on the foreign key, as session 9999 does not exist.
  const std::vector<Case> cases = {
      {"system role", id, "system", "role \"system\" is neither"},
      {"empty role", id, "", "role \"\" is neither"},
      {"role in another case", id, "User", "role \"User\""},
      {"session without a row", 9999, "user", "Chat message not stored for session 9999: FOREIGN KEY"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(append(c.sessionId, longContext, c.role)) << c.name;
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(c.logged), std::string::npos) << c.name << ": " << output;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_messages"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_context_payloads"), "0");
  EXPECT_EQ(std::stod(sessionColumn(id, "updated_at")), kStart);
}

// ---- Deleting the last turns -------------------------------------------------------------------------

TEST_F(ChatMessages, DeleteLastRemovesTheNewestTurnsAndThePayloadsOnlyTheyUsed) {
  const std::int64_t id = session();
  const std::int64_t other = session();
  const std::string shared(kLimit + 1, 's');
  const std::string onlyLast(kLimit + 1, 'o');
  const std::string kept(kLimit + 1, 'k');
  ASSERT_TRUE(append(id, shared));  // oldest, keeps the shared payload alive
  advance(1);
  ASSERT_TRUE(append(id, kept));
  const std::int64_t second = lastMessageId();
  ASSERT_TRUE(append(id, shared));
  ASSERT_TRUE(append(id, onlyLast));  // same second: the higher id goes first
  ASSERT_TRUE(append(other, onlyLast));
  const std::string before = messageIds(id);

  // A count below 1 changes nothing, not even the session's time.
  advance(10);
  awaitResult(chat().deleteLastChatMessages(id, 0));
  awaitResult(chat().deleteLastChatMessages(id, -2));
  EXPECT_EQ(messageIds(id), before);
  // The last append came one second after the start, and the ten seconds since then have left no
  // mark.
  EXPECT_EQ(std::stod(sessionColumn(id, "updated_at")), kStart + 1);

  awaitResult(chat().deleteLastChatMessages(id, 2));
  // Of four turns the two newest go. The first id is cut from the earlier list at its comma, and
  // the second was noted when its turn was added.
  EXPECT_EQ(messageIds(id), before.substr(0, before.find(',')) + "," + std::to_string(second));
  // The payload of onlyLast lost its one turn in this session and is gone, while shared lives on
  // through the oldest turn. min and max put the two hashes into the order that ORDER BY hash
  // gives.
  EXPECT_EQ(sql("SELECT group_concat(hash) FROM (SELECT hash FROM chat_context_payloads WHERE session_id = " +
                std::to_string(id) + " ORDER BY hash)"),
            std::min(platform::sha256Hex(shared), platform::sha256Hex(kept)) + "," +
                std::max(platform::sha256Hex(shared), platform::sha256Hex(kept)));
  // 1 + 10 seconds: a delete that removes turns sets the session's time to now.
  EXPECT_EQ(std::stod(sessionColumn(id, "updated_at")), kStart + 11);
  // The other session's turn and payload are untouched.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_context_payloads WHERE session_id = " + std::to_string(other)),
            "1");

  // More than there are removes them all, with every payload.
  awaitResult(chat().deleteLastChatMessages(id, 50));
  EXPECT_EQ(messageIds(id), "");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_context_payloads WHERE session_id = " + std::to_string(id)), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_messages WHERE session_id = " + std::to_string(other)), "1");
}

TEST_F(ChatMessages, UpdateRewritesTextAndCitationsOnly) {
  const std::int64_t id = session();
  // A context past the limit gives the message a payload id, so the test can see that an update
  // leaves this link in place.
  const std::string context(kLimit + 1, 'c');
  ASSERT_TRUE(append(id, context, "assistant", "draft"));
  const std::int64_t message = lastMessageId();
  const std::string payload = sql("SELECT context_payload_id FROM chat_messages");
  advance(7);
  awaitResult(chat().updateChatMessage(message, "final", "[{\"itemId\":4}]"));
  // The empty third field is the inline context. It was empty before the update too, because the
  // text lives in the payload.
  EXPECT_EQ(sql("SELECT content || '|' || citations_json || '|' || context || '|' || context_payload_id FROM "
                "chat_messages"),
            "final|[{\"itemId\":4}]||" + payload);
  // Unlike an append or a delete, an update leaves the session's time alone, although seven
  // seconds have passed.
  EXPECT_EQ(std::stod(sessionColumn(id, "updated_at")), kStart);
  awaitResult(chat().updateChatMessage(424242, "x", "[]"));  // no row: nothing
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_messages"), "1");
}

// ---- Identity repair ---------------------------------------------------------------------------------

class ChatItemReferences : public ChatMessages {
 protected:
  // Session 1 refers to item 5 everywhere; session 2 and message 11 only to other items.
  void seedReferences() {
    // Item ids come in several shapes: number and string in one list, under itemIds and a nested
    // itemId, and as the first number of a pair. The 5 in the title, the message text and the
    // chunk and source lists is no item id and must stay. Session 2 is written with extra spaces,
    // so a needless rewrite would show.
    exec(
        "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, context_item_ids, "
        "seed_chunk_ids, expansion_chunk_ids, context_metadata, citation_numbers_json, "
        "similarity_scores_json, "
        "created_at, updated_at) VALUES "
        "(1, 'A', '[5]', 'sig', 'm', '[5,7,\"5\"]', '[5]', '[5]', "
        "'{\"itemIds\":[5,8],\"nested\":{\"itemId\":5},\"title\":\"5\"}', '[[5,1],[7,2]]', '[[5,0.25]]', "
        "100, 100), "
        "(2, 'A', '[]', 'sig', 'm', '[ 7, 8 ]', '[]', '[]', '{ \"itemIds\": [7] }', '[[7, 1]]', '{\"5\": "
        "1}', "
        "100, 100);"
        "INSERT INTO chat_messages (id, session_id, role, content, context, citations_json, created_at) "
        "VALUES "
        "(10, 1, 'assistant', 'see 5', '5', '[{\"itemId\":5,\"number\":1},{\"itemId\":7}]', 100), "
        "(11, 2, 'assistant', 'x', '', '[ {\"itemId\": 7} ]', 100)");
  }
};

TEST_F(ChatItemReferences, MappedIdsMoveInsideSessionsAndMessages) {
  seedReferences();
  advance(60);
  const Result result = rewrite({{5, 9}, {100, 100}});
  // One session, one message and seven ids: two in context_item_ids, two in the metadata, and one
  // each in the citation numbers, the similarity scores and the message's citations. The pair 100
  // to 100 maps an id to itself and adds nothing.
  EXPECT_EQ(result, (Result{1, 1, 7}));
  // The string "5" comes back as the number 9, so a replaced id loses its quotes.
  EXPECT_EQ(sessionColumn(1, "context_item_ids"), "[9,7,9]");
  EXPECT_EQ(sessionColumn(1, "context_metadata"),
            "{\"itemIds\":[9,8],\"nested\":{\"itemId\":9},\"title\":\"5\"}");
  EXPECT_EQ(sessionColumn(1, "citation_numbers_json"), "[[9,1],[7,2]]");
  EXPECT_EQ(sessionColumn(1, "similarity_scores_json"), "[[9,0.25]]");
  EXPECT_EQ(std::stod(sessionColumn(1, "updated_at")), kStart + 60);
  // Chunk ids and source ids are not item ids.
  EXPECT_EQ(sessionColumn(1, "seed_chunk_ids || expansion_chunk_ids || source_ids_json"), "[5][5][5]");
  EXPECT_EQ(sql("SELECT citations_json || '|' || content || '|' || context FROM chat_messages WHERE id = 10"),
            "[{\"itemId\":9,\"number\":1},{\"itemId\":7}]|see 5|5");

  // Rows without a mapped id keep their text byte for byte and their time.
  EXPECT_EQ(
      sessionColumn(2,
                    "context_item_ids || '|' || context_metadata || '|' || citation_numbers_json || '|' || "
                    "similarity_scores_json || '|' || updated_at"),
      "[ 7, 8 ]|{ \"itemIds\": [7] }|[[7, 1]]|{\"5\": 1}|100.0");
  EXPECT_EQ(sql("SELECT citations_json FROM chat_messages WHERE id = 11"), "[ {\"itemId\": 7} ]");
}

TEST_F(ChatItemReferences, AMapThatMovesNothingCountsNothingAndWritesNothing) {
  seedReferences();
  const std::string before =
      sql("SELECT group_concat(context_item_ids || context_metadata || updated_at) FROM "
          "chat_sessions");
  EXPECT_EQ(rewrite({}), Result{});
  // Ids 5 and 7 do occur in the rows, but a pair that maps an id to itself is not a move. The next
  // call has a real move, for an id that no row mentions.
  EXPECT_EQ(rewrite({{5, 5}, {7, 7}}), Result{});
  EXPECT_EQ(rewrite({{404, 9}}), Result{});
  EXPECT_EQ(sql("SELECT group_concat(context_item_ids || context_metadata || updated_at) FROM chat_sessions"),
            before);
}

TEST_F(ChatItemReferences, RowsWithUnreadableJSONAreSkippedAndTheOthersRewritten) {
  seedReferences();
  // Session 3 has a list where the metadata needs an object, session 4 an object where the item
  // list belongs, and session 5 JSON that breaks off. Message 12 holds an object instead of a list
  // and 13 no JSON at all, while 14 is readable and uses the key item_id with a string.
  exec(
      "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, context_item_ids, "
      "context_metadata, citation_numbers_json, updated_at) VALUES "
      "(3, 'A', '[]', '', 'm', '[5]', '[5]', '[]', 100), "
      "(4, 'A', '[]', '', 'm', '{\"itemId\":5}', '{}', '[[5,1]]', 100), "
      "(5, 'A', '[]', '', 'm', '[5', '{}', '[]', 100), "
      "(6, 'A', '[]', '', 'm', NULL, '{\"itemId\":5}', '[]', 100);"
      "INSERT INTO chat_messages (id, session_id, role, content, citations_json) VALUES "
      "(12, 1, 'user', 'q', '{\"itemId\":5}'), (13, 1, 'user', 'q', 'not json'), "
      "(14, 1, 'user', 'q', '[{\"item_id\":\"5\"}]')");
  const testing_support::ScopedLogLevel full(LogLevel::full);
  testing::internal::CaptureStdout();
  const Result result = rewrite({{5, 9}});
  const std::string output = testing::internal::GetCapturedStdout();
  // Sessions 1 and 6 (a NULL context list reads as an empty one) and messages 10 and 14.
  EXPECT_EQ(result, (Result{2, 2, 9}));
  for (const char* skipped : {"session 3 ", "session 4 ", "session 5 ", "message 12 ", "message 13 "}) {
    EXPECT_NE(output.find(std::string("identity.repair: chat ") + skipped), std::string::npos)
        << skipped << output;
  }
  EXPECT_NE(output.find("identity.repair.session.3.contextMetadata.shape"), std::string::npos) << output;
  // One bad field skips the whole row: context_item_ids was valid here and held 5, yet nothing in
  // the session moves, its time included.
  EXPECT_EQ(sessionColumn(3, "context_item_ids || context_metadata || updated_at"), "[5][5]100.0");
  EXPECT_EQ(sessionColumn(4, "context_item_ids || citation_numbers_json"), "{\"itemId\":5}[[5,1]]");
  EXPECT_EQ(sessionColumn(6, "context_item_ids || '|' || context_metadata"), "[]|{\"itemId\":9}");
  EXPECT_EQ(sessionColumn(1, "context_item_ids"), "[9,7,9]");
  EXPECT_EQ(sql("SELECT group_concat(citations_json, ' ') FROM chat_messages WHERE id IN (12, 13, 14)"),
            "{\"itemId\":5} not json [{\"item_id\":9}]");
}

TEST_F(ChatItemReferences, AStatementFailureThrowsAndUndoesTheWholeRewrite) {
  seedReferences();
  // The trigger lets updates of chat_sessions through and aborts the first write to
  // citations_json, so the failure comes midway through the rewrite.
  exec(
      "CREATE TRIGGER refuse_citation_update BEFORE UPDATE OF citations_json ON chat_messages "
      "BEGIN SELECT RAISE(ABORT, 'citations are frozen'); END");
  const DBWriteError error = testing_support::writeErrorOf(db, [&] {
    db->knowledge().chat().rewriteChatItemReferencesThrowing({{5, 9}}, "identity.repair");
  });
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  // The operation is the caller's prefix followed by the step that failed, so an error tells which
  // pass it came from.
  EXPECT_EQ(error.operation, "identity.repair.updateMessages.step");
  EXPECT_EQ(error.message, "citations are frozen");
  // The sessions pass ran first and is rolled back with it.
  EXPECT_EQ(sessionColumn(1, "context_item_ids || updated_at"), "[5,7,\"5\"]100.0");
}

TEST_F(ChatItemReferences, NestsInsideTheCallersTransaction) {
  seedReferences();
  const Result result = db.onWriteQueue([&] {
    Result inner;
    // SQLite refuses a BEGIN inside an open transaction, so the rewrite has to work within the one
    // opened here rather than begin a second.
    db->withTransaction(TransactionMode::immediate, "identity.repair", [&] {
      inner = db->knowledge().chat().rewriteChatItemReferencesThrowing({{7, 70}}, "identity.repair.chat");
    });
    return inner;
  });
  // Id 7 stands in both sessions and both messages: two places in session 1, three in session 2
  // and one in each message make seven.
  EXPECT_EQ(result, (Result{2, 2, 7}));
  // Session 2 is rewritten although its similarity scores are an object with 5 as a key, so that
  // shape does not cause a skip. The extra spaces of the old text are gone once a list is written
  // anew.
  EXPECT_EQ(sessionColumn(2, "context_item_ids || citation_numbers_json"), "[70,8][[70,1]]");
}

TEST(ChatItemReferencesDeathTest, TheRewriteAssertsTheWriteQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      testing_support::callOnFreshDatabase(
          CallSite::readQueue,
          [](SourcesDatabase& d) {
            d.knowledge().chat().rewriteChatItemReferencesThrowing({{1, 2}}, "op");
          }),
      fatalMessage("DB write off-queue access in rewriteChatItemReferencesThrowing(itemIdMap:operation:)"));
  // The map is empty here, so the thread check takes effect even when there is nothing to rewrite.
  EXPECT_DEATH(
      testing_support::callOnFreshDatabase(
          CallSite::mainThread,
          [](SourcesDatabase& d) { d.knowledge().chat().rewriteChatItemReferencesThrowing({}, "op"); }),
      fatalMessage(
          "DB write access on main thread in rewriteChatItemReferencesThrowing(itemIdMap:operation:)"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
