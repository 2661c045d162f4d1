// The turns of a chat session: appending one (a long context stored once per session as a payload
// keyed by its SHA-256), removing the last ones with the payloads only they used, and rewriting a
// turn's text and citations. Lenient writes on the write queue; only an append that stores no row
// reports it, so the chat engine does not go on as if the turn had been saved.
#include "database/knowledge/ChatStore.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "platform/Crypto.h"

namespace quorvel {

namespace {

using detail::bindTextCopy;

constexpr std::string_view kInsertMessageSql =
    "INSERT INTO chat_messages (session_id, role, content, context, context_payload_id, citations_json, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertPayloadSql =
    "INSERT OR IGNORE INTO chat_context_payloads (session_id, hash, content, created_at) VALUES (?, ?, ?, ?)";
constexpr std::string_view kSelectPayloadSql =
    "SELECT id FROM chat_context_payloads WHERE session_id = ? AND hash = ? LIMIT 1";
// Turns stored in the same second leave newest id first.
constexpr std::string_view kDeleteLastMessagesSql =
    "DELETE FROM chat_messages WHERE id IN (SELECT id FROM chat_messages WHERE session_id = ? "
    "ORDER BY created_at DESC, id DESC LIMIT ?)";
constexpr std::string_view kPruneOrphanedPayloadsSql =
    "DELETE FROM chat_context_payloads WHERE session_id = ? AND id NOT IN (SELECT context_payload_id FROM "
    "chat_messages WHERE session_id = ? AND context_payload_id IS NOT NULL)";

// Text is stored up to its first NUL, so a context is measured and keyed by what is stored.
std::string_view storedText(std::string_view text) { return text.substr(0, text.find('\0')); }

bool isStorableRole(std::string_view role) { return role == "user" || role == "assistant"; }

}  // namespace

// ---- Writes ----------------------------------------------------------------------------------------

bool ChatStore::appendChatMessageOnQueue(std::int64_t sessionId, std::string_view role,
                                         std::string_view content, std::string_view context,
                                         std::string_view citationsJSON) {
  sqlite3* db = database_.internals().writeConnection(
      "appendChatMessageOnQueue(sessionId:role:content:context:citationsJSON:)");
  const std::string session = std::to_string(sessionId);
  // The table's check would refuse the row anyway; refusing first keeps the session's time as it was.
  if (!isStorableRole(role)) {
    LogError("Chat message not stored for session " + session + ": role \"" + std::string(role) +
                 "\" is neither \"user\" nor \"assistant\"",
             LogCategory::database);
    return false;
  }

  context = storedText(context);
  std::optional<std::int64_t> payloadId;
  // More characters than the limit exactly when the prefix of that many is not the whole text.
  if (characterPrefix(context, kChatContextPayloadInlineCharacterLimit).size() < context.size()) {
    payloadId = upsertChatContextPayloadOnQueue(sessionId, context);
  }

  bool stored = false;
  {
    Statement insert(db, kInsertMessageSql);
    if (insert.ok()) {
      sqlite3_bind_int64(insert, 1, sessionId);
      bindTextCopy(insert, 2, role);
      bindTextCopy(insert, 3, content);
      // With a payload the turn keeps an empty inline context and points to it; a context whose
      // payload could be neither stored nor found stays inline.
      bindTextCopy(insert, 4, payloadId ? std::string_view() : context);
      if (payloadId) {
        sqlite3_bind_int64(insert, 5, *payloadId);
      } else {
        sqlite3_bind_null(insert, 5);
      }
      bindTextCopy(insert, 6, citationsJSON);
      sqlite3_bind_double(insert, 7, nowInWholeSeconds());
      stored = insert.step() == SQLITE_DONE;
    }
  }
  if (!stored) {
    LogError("Chat message not stored for session " + session + ": " + SourcesDatabase::sqliteMessage(db),
             LogCategory::database);
    // A payload made for this turn alone would otherwise stay behind with nothing pointing to it.
    if (payloadId) pruneOrphanedChatContextPayloadsOnQueue(sessionId);
    return false;
  }
  touchChatSessionOnQueue(sessionId);
  return true;
}

std::optional<std::int64_t> ChatStore::upsertChatContextPayloadOnQueue(std::int64_t sessionId,
                                                                       std::string_view context) {
  sqlite3* db = database_.internals().writeConnection("upsertChatContextPayloadOnQueue(sessionId:context:)");
  context = storedText(context);
  if (context.empty()) return std::nullopt;
  const std::string hash = platform::sha256Hex(context);
  // A context already stored for the session is kept once; both turns point to the same row.
  database_.executeUpdate(kInsertPayloadSql, [&](sqlite3_stmt* statement) {
    sqlite3_bind_int64(statement, 1, sessionId);
    bindTextCopy(statement, 2, hash);
    bindTextCopy(statement, 3, context);
    sqlite3_bind_double(statement, 4, nowInWholeSeconds());
  });
  Statement select(db, kSelectPayloadSql);
  if (!select.ok()) return std::nullopt;
  sqlite3_bind_int64(select, 1, sessionId);
  bindTextCopy(select, 2, hash);
  if (select.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(select, 0);
}

void ChatStore::deleteLastChatMessagesOnQueue(std::int64_t sessionId, std::int64_t count) {
  database_.debugAssertOnDBQueue("deleteLastChatMessagesOnQueue(sessionId:count:)");
  if (count < 1) return;
  database_.executeUpdate(kDeleteLastMessagesSql, [&](sqlite3_stmt* statement) {
    sqlite3_bind_int64(statement, 1, sessionId);
    sqlite3_bind_int64(statement, 2, count);
  });
  pruneOrphanedChatContextPayloadsOnQueue(sessionId);
  touchChatSessionOnQueue(sessionId);
}

void ChatStore::pruneOrphanedChatContextPayloadsOnQueue(std::int64_t sessionId) {
  database_.debugAssertOnDBQueue("pruneOrphanedChatContextPayloadsOnQueue(sessionId:)");
  database_.executeUpdate(kPruneOrphanedPayloadsSql, [&](sqlite3_stmt* statement) {
    sqlite3_bind_int64(statement, 1, sessionId);
    sqlite3_bind_int64(statement, 2, sessionId);
  });
}

void ChatStore::updateChatMessageOnQueue(std::int64_t id, std::string_view content,
                                         std::string_view citationsJSON) {
  database_.debugAssertOnDBQueue("updateChatMessageOnQueue(id:content:citationsJSON:)");
  database_.executeUpdate("UPDATE chat_messages SET content = ?, citations_json = ? WHERE id = ?",
                          [&](sqlite3_stmt* statement) {
                            bindTextCopy(statement, 1, content);
                            bindTextCopy(statement, 2, citationsJSON);
                            sqlite3_bind_int64(statement, 3, id);
                          });
}

void ChatStore::touchChatSessionOnQueue(std::int64_t sessionId) {
  database_.executeUpdate("UPDATE chat_sessions SET updated_at = ? WHERE id = ?",
                          [&](sqlite3_stmt* statement) {
                            sqlite3_bind_double(statement, 1, nowInWholeSeconds());
                            sqlite3_bind_int64(statement, 2, sessionId);
                          });
}

// ---- Asynchronous forms ----------------------------------------------------------------------------

asio::awaitable<bool> ChatStore::appendChatMessage(std::int64_t sessionId, std::string role,
                                                   std::string content, std::string context,
                                                   std::string citationsJSON) {
  return database_.performWrite([this, sessionId, role = std::move(role), content = std::move(content),
                                 context = std::move(context), citationsJSON = std::move(citationsJSON)] {
    return appendChatMessageOnQueue(sessionId, role, content, context, citationsJSON);
  });
}

asio::awaitable<void> ChatStore::deleteLastChatMessages(std::int64_t sessionId, std::int64_t count) {
  return database_.performWrite(
      [this, sessionId, count] { deleteLastChatMessagesOnQueue(sessionId, count); });
}

asio::awaitable<void> ChatStore::updateChatMessage(std::int64_t id, std::string content,
                                                   std::string citationsJSON) {
  return database_.performWrite(
      [this, id, content = std::move(content), citationsJSON = std::move(citationsJSON)] {
        updateChatMessageOnQueue(id, content, citationsJSON);
      });
}

}  // namespace quorvel
