// The chat history: one row of chat_sessions per conversation, created in the current writable Set
// with the sources of its scope and their signature, rewritten after each answer, renamed, pinned
// and deleted; the history of the current Set listed whole, by page and as a count; one session
// loaded with its turns. Every operation is lenient: a failed statement gives nothing and logs
// nothing. Stored times are whole seconds by the engine's clock.
#include "database/knowledge/ChatStore.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"

namespace quorvel {

namespace {

using detail::bindTextCopy;

// The fifteen stored columns of a session record, in record order (set_id is not part of it).
constexpr std::string_view kSessionColumns =
    "SELECT s.id, s.source_ids_json, s.source_set_sig, s.title, s.model_id, s.context_item_ids, "
    "s.seed_chunk_ids, s.expansion_chunk_ids, s.context_type, s.context_metadata, s.citation_numbers_json, "
    "s.similarity_scores_json, s.pinned_at, s.created_at, s.updated_at";
// The message count and the first message's content, computed per listed row over
// idx_chat_messages_session.
constexpr std::string_view kMessageFacts =
    ", (SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = s.id), "
    "COALESCE((SELECT m.content FROM chat_messages m WHERE m.session_id = s.id "
    "ORDER BY m.created_at ASC, m.id ASC LIMIT 1), '')";
// The alias s is what the column list, the Set condition and the order refer to, so the pieces fit
// together only with this FROM.
constexpr std::string_view kFromSessions = " FROM chat_sessions s";
// Appended only when a current Set is known. Without one the reads leave it out and cover the
// sessions of all Sets, and the parameters after it move down by one.
constexpr std::string_view kCurrentSetCondition = " WHERE s.set_id = ?";
// Ties in time fall to the lower id, the order the indexes give.
constexpr std::string_view kNewestFirst = " ORDER BY s.updated_at DESC, s.id ASC";

// A turn's context is the payload's text when its payload row exists, otherwise the text kept
// inline. The LEFT JOIN keeps turns that point to no payload; an inner join would drop them from
// the conversation. The id breaks ties between turns stored in the same whole second.
constexpr std::string_view kSessionMessagesSql =
    "SELECT m.id, m.session_id, m.role, m.content, CASE WHEN p.id IS NOT NULL THEN p.content ELSE m.context "
    "END, m.citations_json, m.created_at FROM chat_messages m LEFT JOIN chat_context_payloads p ON p.id = "
    "m.context_payload_id WHERE m.session_id = ? ORDER BY m.created_at ASC, m.id ASC";

// created_at and updated_at share parameter 10, so a new session starts with both equal.
constexpr std::string_view kInsertSessionSql =
    "INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, title, model_id, context_item_ids, "
    "seed_chunk_ids, expansion_chunk_ids, context_type, context_metadata, created_at, updated_at) "
    "VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?10, ?10)";
// The ten plain placeholders take the numbers 1 to 10; the id is 11 and the time 12, although the
// time stands first in the text. Title, pin, Set and creation time are not named here, so a
// rewrite after an answer leaves them as they are.
constexpr std::string_view kUpdateSessionMetadataSql =
    "UPDATE chat_sessions SET source_ids_json = ?, source_set_sig = ?, model_id = ?, context_item_ids = ?, "
    "seed_chunk_ids = ?, expansion_chunk_ids = ?, context_type = ?, context_metadata = ?, "
    "citation_numbers_json = ?, similarity_scores_json = ?, updated_at = ?12 WHERE id = ?11";

// Compact JSON of integers, [3,7,12]; integers always encode, so "[]" only for an empty list.
std::string compactIntegerArray(const std::vector<std::int64_t>& values) {
  std::string json = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) json += ',';
    json += std::to_string(values[i]);
  }
  return json + "]";
}

// The column numbers are positions in kSessionColumns, so a column added or moved there has to be
// changed here as well. The message count and preview are not filled in here: the listing takes
// them from two further columns, and the load works them out from the turns.
ChatStore::ChatSessionRecord decodeSession(sqlite3_stmt* statement) {
  ChatStore::ChatSessionRecord record;
  record.id = sqlite3_column_int64(statement, 0);
  record.sourceIdsJSON = columnText(statement, 1);
  record.sourceSetSig = columnText(statement, 2);
  record.title = columnText(statement, 3);
  record.modelId = columnText(statement, 4);
  record.contextItemIdsJSON = columnText(statement, 5);
  record.seedChunkIdsJSON = columnText(statement, 6);
  record.expansionChunkIdsJSON = columnText(statement, 7);
  record.contextType = columnText(statement, 8);
  record.contextMetadataJSON = columnText(statement, 9);
  record.citationNumbersJSON = columnText(statement, 10);
  record.similarityScoresJSON = columnText(statement, 11);
  // A NULL has to be tested for, because sqlite3_column_double would turn it into 0 and an
  // unpinned session would look pinned at second 0.
  if (sqlite3_column_type(statement, 12) != SQLITE_NULL)
    record.pinnedAt = sqlite3_column_double(statement, 12);
  record.createdAt = sqlite3_column_double(statement, 13);
  record.updatedAt = sqlite3_column_double(statement, 14);
  return record;
}

// The turns of a session, oldest first; empty when the statement fails.
std::vector<ChatStore::ChatMessageRecord> sessionMessages(sqlite3* handle, std::int64_t sessionId) {
  Statement statement(handle, kSessionMessagesSql);
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, sessionId);
  std::vector<ChatStore::ChatMessageRecord> messages;
  while (statement.step() == SQLITE_ROW) {
    ChatStore::ChatMessageRecord message;
    message.id = sqlite3_column_int64(statement, 0);
    message.sessionId = sqlite3_column_int64(statement, 1);
    message.role = columnText(statement, 2);
    message.content = columnText(statement, 3);
    message.context = columnText(statement, 4);
    message.citationsJSON = columnText(statement, 5);
    message.createdAt = sqlite3_column_double(statement, 6);
    messages.push_back(std::move(message));
  }
  return messages;
}

// The trimmed text of a column; nothing when NULL or blank.
std::optional<std::string> trimmedColumn(sqlite3_stmt* statement, int column) {
  const std::optional<std::string> text = columnNullableText(statement, column);
  if (!text) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------------

double ChatStore::nowInWholeSeconds() const {
  // The fraction is dropped, so 1700000000.9 is stored as 1700000000. Rows written within one
  // second therefore have equal times, and the ORDER BY clauses need the id as a second key.
  return std::floor(secondsSince1970(database_.clock().wallNow()));
}

// Turns namespaces into source ids and hands them to chatSourceScope. It may register a source on
// the way, so it is not a pure lookup and belongs on the write queue with its two callers.
ChatStore::ChatSourceScope ChatStore::chatSourceScopeOnQueue(
    const std::vector<std::string>& sourceNamespaces) {
  SourceStore& sources = database_.sources();
  std::vector<std::int64_t> ids;
  for (const std::string& sourceNamespace : sourceNamespaces) {
    // No source can hold the empty namespace, and none may be registered for it.
    if (sourceNamespace.empty()) continue;
    // A known source is used as it is; registration is tried only when the lookup finds nothing.
    // If that gives no id either, the namespace is left out and the scope covers fewer sources
    // than were named.
    std::optional<std::int64_t> id = sources.sourceId(sourceNamespace);
    if (!id) id = sources.ensureObsidianSource(sourceNamespace);
    if (id) ids.push_back(*id);
  }
  return chatSourceScope(std::move(ids));
}

// Sorting makes the scope independent of the order in which the sources were named: 7, 3 and 3, 7
// both give the list [3,7] and the signature of the text 3,7. Repeated ids are kept, so 3, 3 has
// another signature than 3. Changing the separator or the order would stop new signatures from
// matching the stored ones.
ChatStore::ChatSourceScope ChatStore::chatSourceScope(std::vector<std::int64_t> sourceIds) {
  std::sort(sourceIds.begin(), sourceIds.end());
  std::string joined;
  for (std::size_t i = 0; i < sourceIds.size(); ++i) {
    if (i > 0) joined += ',';
    joined += std::to_string(sourceIds[i]);
  }
  return {compactIntegerArray(sourceIds), platform::sha256Hex(joined)};
}

// ---- Writes ----------------------------------------------------------------------------------------

std::optional<std::int64_t> ChatStore::createChatSessionOnQueue(
    const std::vector<std::string>& sourceNamespaces, std::string_view modelId,
    const std::vector<std::int64_t>& contextItemIds, const std::vector<std::int64_t>& seedChunkIds,
    const std::vector<std::int64_t>& expansionChunkIds, std::string_view contextType,
    std::string_view contextMetadataJSON) {
  sqlite3* db = database_.internals().writeConnection(
      "createChatSessionOnQueue(sourceNamespaces:modelId:contextItemIds:seedChunkIds:expansionChunkIds:"
      "contextType:contextMetadataJSON:)");
  // Without a connection (a refused start-up) no Set or source is made for a session that cannot be.
  if (db == nullptr) return std::nullopt;
  // The Set and the sources are settled before the insert is prepared, because their values are
  // bound into it and finding them may itself use the database.
  const std::string setId = database_.sources().currentWritableDataSetIdOnDBQueue();
  const ChatSourceScope scope = chatSourceScopeOnQueue(sourceNamespaces);

  Statement statement(db, kInsertSessionSql);
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, setId);
  bindTextCopy(statement, 2, scope.sourceIdsJSON);
  bindTextCopy(statement, 3, scope.sourceSetSig);
  bindTextCopy(statement, 4, modelId);
  // The array text is a temporary that is gone at the end of this line, while the statement runs
  // later. The bind therefore has to keep a copy of its own; a bind that only pointed to the text
  // would read freed memory.
  bindTextCopy(statement, 5, compactIntegerArray(contextItemIds));
  bindTextCopy(statement, 6, compactIntegerArray(seedChunkIds));
  bindTextCopy(statement, 7, compactIntegerArray(expansionChunkIds));
  bindTextCopy(statement, 8, contextType);
  bindTextCopy(statement, 9, contextMetadataJSON);
  // This one value fills both time columns. The title starts empty, and the citation numbers and
  // similarity scores are not named in the insert, so they take the table's defaults until the
  // first metadata update.
  sqlite3_bind_double(statement, 10, nowInWholeSeconds());
  if (statement.step() != SQLITE_DONE) return std::nullopt;
  // SQLite keeps the last row id per connection, so it has to be read from the connection that ran
  // the insert and before another insert runs on it.
  return sqlite3_last_insert_rowid(db);
}

// Replaces the whole stored context of a session, not single fields: the caller passes each value
// again, including those that did not change. An id without a row changes nothing and is not
// reported, though sources named for it may still have been registered.
void ChatStore::updateChatSessionMetadataOnQueue(
    std::int64_t id, const std::vector<std::string>& sourceNamespaces, std::string_view modelId,
    const std::vector<std::int64_t>& contextItemIds, const std::vector<std::int64_t>& seedChunkIds,
    const std::vector<std::int64_t>& expansionChunkIds, std::string_view contextType,
    std::string_view contextMetadataJSON, std::string_view citationNumbersJSON,
    std::string_view similarityScoresJSON) {
  sqlite3* db = database_.internals().writeConnection(
      "updateChatSessionMetadataOnQueue(id:sourceNamespaces:modelId:contextItemIds:seedChunkIds:"
      "expansionChunkIds:contextType:contextMetadataJSON:citationNumbersJSON:similarityScoresJSON:)");
  if (db == nullptr) return;
  const ChatSourceScope scope = chatSourceScopeOnQueue(sourceNamespaces);
  // Parameters 1 to 10 follow the order of the SET list; the id and the time come after them under
  // their explicit numbers. A new column in the middle of that list shifts the numbers of the
  // texts behind it.
  database_.executeUpdate(kUpdateSessionMetadataSql, [&](sqlite3_stmt* statement) {
    bindTextCopy(statement, 1, scope.sourceIdsJSON);
    bindTextCopy(statement, 2, scope.sourceSetSig);
    bindTextCopy(statement, 3, modelId);
    bindTextCopy(statement, 4, compactIntegerArray(contextItemIds));
    bindTextCopy(statement, 5, compactIntegerArray(seedChunkIds));
    bindTextCopy(statement, 6, compactIntegerArray(expansionChunkIds));
    bindTextCopy(statement, 7, contextType);
    bindTextCopy(statement, 8, contextMetadataJSON);
    bindTextCopy(statement, 9, citationNumbersJSON);
    bindTextCopy(statement, 10, similarityScoresJSON);
    sqlite3_bind_int64(statement, 11, id);
    // The new time also moves the session to the top of the history, which is sorted by this
    // column.
    sqlite3_bind_double(statement, 12, nowInWholeSeconds());
  });
}

void ChatStore::updateChatSessionTitleOnQueue(std::int64_t id, std::string_view title) {
  database_.debugAssertOnDBQueue("updateChatSessionTitleOnQueue(id:title:)");
  // The explicit numbers let the binds go title, id, time although the time stands before the id
  // in the text. A rename counts as a change, so the session moves up in the history.
  database_.executeUpdate("UPDATE chat_sessions SET title = ?, updated_at = ?3 WHERE id = ?2",
                          [&](sqlite3_stmt* statement) {
                            bindTextCopy(statement, 1, title);
                            sqlite3_bind_int64(statement, 2, id);
                            sqlite3_bind_double(statement, 3, nowInWholeSeconds());
                          });
}

// Pinning leaves updated_at alone, so the session keeps its place in the newest-first order, which
// does not look at the pin. Pinning a pinned session again replaces its pin time with the current
// one; unpinning stores NULL, which decodeSession reads as no pin.
void ChatStore::updateChatSessionPinnedOnQueue(std::int64_t id, bool pinned) {
  database_.debugAssertOnDBQueue("updateChatSessionPinnedOnQueue(id:pinned:)");
  if (pinned) {
    database_.executeUpdate("UPDATE chat_sessions SET pinned_at = ?2 WHERE id = ?1",
                            [&](sqlite3_stmt* statement) {
                              sqlite3_bind_int64(statement, 1, id);
                              sqlite3_bind_double(statement, 2, nowInWholeSeconds());
                            });
  } else {
    database_.executeUpdate("UPDATE chat_sessions SET pinned_at = NULL WHERE id = ?",
                            [&](sqlite3_stmt* statement) { sqlite3_bind_int64(statement, 1, id); });
  }
}

void ChatStore::deleteChatSessionOnQueue(std::int64_t id) {
  database_.debugAssertOnDBQueue("deleteChatSessionOnQueue(id:)");
  // Messages and payloads go with the row through their cascading foreign keys.
  database_.executeUpdate("DELETE FROM chat_sessions WHERE id = ?",
                          [&](sqlite3_stmt* statement) { sqlite3_bind_int64(statement, 1, id); });
}

// The lists and the count are limited to the current Set when there is one, so this can remove
// more sessions than they show.
void ChatStore::deleteAllChatSessionsOnQueue() {
  database_.debugAssertOnDBQueue("deleteAllChatSessionsOnQueue()");
  // Every Set's sessions: the history view's confirmation says so.
  database_.executeUpdate("DELETE FROM chat_sessions", {});
}

// ---- Reads -----------------------------------------------------------------------------------------

std::optional<ChatStore::ChatSessionLocation> ChatStore::getChatSessionLocation(std::int64_t sessionId) {
  database_.debugAssertOnReadQueue("getChatSessionLocation(sessionId:)");
  ReadLease lease = database_.internals().readLease();
  // The LEFT JOIN still finds a session whose Set row is gone or whose set_id is NULL; it then
  // comes back without a Set name. An empty result of the method means that no session was read,
  // while a location with missing parts means that the session exists.
  Statement statement(lease.get(),
                      "SELECT s.id, s.set_id, sets.name FROM chat_sessions s LEFT JOIN sets ON sets.id = "
                      "s.set_id WHERE s.id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sessionId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return ChatSessionLocation{sqlite3_column_int64(statement, 0), trimmedColumn(statement, 1),
                             trimmedColumn(statement, 2)};
}

// Shared by the full list and the pages. The pair holds the offset first and the limit second, the
// reverse of their order in the SQL; without a pair the whole history is returned.
std::vector<ChatStore::ChatSessionRecord> ChatStore::listChatSessions(
    std::optional<std::pair<std::int64_t, std::int64_t>> page) {
  // The current Set is read before the lease: its own read takes a connection of its own.
  const std::optional<std::string> setId = database_.sources().currentDataSetIdFromDefaults(false);
  // The pieces have to be joined in this order: the message facts begin with a comma and continue
  // the column list, and the condition, the order and the limit follow the FROM.
  std::string sql = std::string(kSessionColumns) + std::string(kMessageFacts) + std::string(kFromSessions);
  if (setId) sql += kCurrentSetCondition;
  sql += kNewestFirst;
  if (page) sql += " LIMIT ? OFFSET ?";

  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), sql);
  if (!statement.ok()) return {};
  // A running number is needed because the Set condition is optional. With a Set the binds are 1
  // for the Set, 2 for the limit and 3 for the offset; without one the limit is 1 and the offset
  // 2.
  int parameter = 1;
  if (setId) bindTextCopy(statement, parameter++, *setId);
  if (page) {
    // SQLite takes a negative LIMIT as no limit at all, so the value is raised to at least 1; a
    // limit of 0 also gives one row. A negative offset starts at the first row.
    sqlite3_bind_int64(statement, parameter++, std::max<std::int64_t>(page->second, 1));
    sqlite3_bind_int64(statement, parameter++, std::max<std::int64_t>(page->first, 0));
  }
  std::vector<ChatSessionRecord> records;
  while (statement.step() == SQLITE_ROW) {
    ChatSessionRecord record = decodeSession(statement);
    // Positions 15 and 16 are the two message facts, directly behind the fifteen columns that
    // decodeSession reads as 0 to 14. A session without turns has the count 0 and an empty
    // preview.
    record.messageCount = sqlite3_column_int64(statement, 15);
    record.firstMessagePreview = columnText(statement, 16);
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<ChatStore::ChatSessionRecord> ChatStore::listChatSessionsOnQueue() {
  database_.debugAssertOnReadQueue("listChatSessionsOnQueue()");
  return listChatSessions(std::nullopt);
}

std::vector<ChatStore::ChatSessionRecord> ChatStore::listChatSessionsPageOnQueue(std::int64_t offset,
                                                                                 std::int64_t limit) {
  database_.debugAssertOnReadQueue("listChatSessionsPageOnQueue(offset:limit:)");
  return listChatSessions(std::make_pair(offset, limit));
}

std::int64_t ChatStore::countChatSessionsOnQueue() {
  database_.debugAssertOnReadQueue("countChatSessionsOnQueue()");
  // The Set is chosen as in listChatSessions, so that the count and the pages cover the same
  // sessions. It is also read before the lease is taken, for the same reason as there.
  const std::optional<std::string> setId = database_.sources().currentDataSetIdFromDefaults(false);
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), setId ? "SELECT COUNT(*) FROM chat_sessions s WHERE s.set_id = ?"
                                         : "SELECT COUNT(*) FROM chat_sessions s");
  // A failed statement gives 0, which a caller cannot tell from an empty history.
  if (!statement.ok()) return 0;
  if (setId) bindTextCopy(statement, 1, *setId);
  if (statement.step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(statement, 0);
}

// Serves both loads: without an id it takes the most recently updated session, with an id that one
// session. In both cases the session row has to be in the current Set if there is one. The row is
// read first and its turns second, on the same lease.
ChatStore::ChatSessionLoad ChatStore::loadChatSessionRead(std::optional<std::int64_t> id) {
  const std::optional<std::string> setId = database_.sources().currentDataSetIdFromDefaults(false);
  std::string sql = std::string(kSessionColumns) + std::string(kFromSessions);
  if (id) {
    sql += " WHERE s.id = ?";
    if (setId) sql += " AND s.set_id = ?";
  } else {
    if (setId) sql += kCurrentSetCondition;
    sql += kNewestFirst;
    sql += " LIMIT 1";
  }

  ReadLease lease = database_.internals().readLease();
  std::optional<ChatSessionRecord> record;
  {
    // The inner block ends this statement before the turns are read through the same connection. A
    // failure here leaves the record empty, just as a missing row does.
    Statement statement(lease.get(), sql);
    if (statement.ok()) {
      int parameter = 1;
      // The binds follow the order of the conditions. By id, the id is 1 and the Set 2; for the
      // most recent session the Set is 1.
      if (id) sqlite3_bind_int64(statement, parameter++, *id);
      if (setId) bindTextCopy(statement, parameter++, *setId);
      if (statement.step() == SQLITE_ROW) record = decodeSession(statement);
    }
  }
  // The most recent session without a row has no turns to load; a load by id reads the turns of
  // the id whether or not its session is in the current Set.
  if (!id && !record) return {};
  ChatSessionLoad load;
  // The optional record is read only when no id was given, and the return above has already ruled
  // out that it is empty in that case.
  load.messages = sessionMessages(lease.get(), id ? *id : record->id);
  if (record) {
    // The count and the preview come from the turns just loaded, so they match what is returned
    // beside them. The turns are sorted as in the preview query of the listing, so the front one
    // is the same first message.
    record->messageCount = static_cast<std::int64_t>(load.messages.size());
    if (!load.messages.empty()) record->firstMessagePreview = load.messages.front().content;
    load.session = std::move(record);
  }
  // After a load by id the session can be missing while the messages are filled, so a caller has
  // to test the session before using it.
  return load;
}

ChatStore::ChatSessionLoad ChatStore::loadMostRecentChatSession() {
  database_.debugAssertOnReadQueue("loadMostRecentChatSession()");
  return loadChatSessionRead(std::nullopt);
}

ChatStore::ChatSessionLoad ChatStore::loadChatSession(std::int64_t id) {
  database_.debugAssertOnReadQueue("loadChatSession(id:)");
  return loadChatSessionRead(id);
}

// ---- Asynchronous forms ----------------------------------------------------------------------------

asio::awaitable<std::optional<std::int64_t>> ChatStore::createChatSession(
    std::vector<std::string> sourceNamespaces, std::string modelId, std::vector<std::int64_t> contextItemIds,
    std::vector<std::int64_t> seedChunkIds, std::vector<std::int64_t> expansionChunkIds,
    std::string contextType, std::string contextMetadataJSON) {
  // The parameters end with this function, while the work runs later on the write queue. The
  // closure therefore has to own the strings and lists; capturing references would leave them
  // dangling. It holds the store by a plain pointer, so the store has to outlive the operation.
  return database_.performWrite(
      [this, sourceNamespaces = std::move(sourceNamespaces), modelId = std::move(modelId),
       contextItemIds = std::move(contextItemIds), seedChunkIds = std::move(seedChunkIds),
       expansionChunkIds = std::move(expansionChunkIds), contextType = std::move(contextType),
       contextMetadataJSON = std::move(contextMetadataJSON)] {
        return createChatSessionOnQueue(sourceNamespaces, modelId, contextItemIds, seedChunkIds,
                                        expansionChunkIds, contextType, contextMetadataJSON);
      });
}

asio::awaitable<void> ChatStore::updateChatSessionMetadata(
    std::int64_t id, std::vector<std::string> sourceNamespaces, std::string modelId,
    std::vector<std::int64_t> contextItemIds, std::vector<std::int64_t> seedChunkIds,
    std::vector<std::int64_t> expansionChunkIds, std::string contextType, std::string contextMetadataJSON,
    std::string citationNumbersJSON, std::string similarityScoresJSON) {
  // The many string arguments have the same type, so a swapped pair would compile; the order here
  // has to match the parameters of the form on the queue.
  return database_.performWrite(
      [this, id, sourceNamespaces = std::move(sourceNamespaces), modelId = std::move(modelId),
       contextItemIds = std::move(contextItemIds), seedChunkIds = std::move(seedChunkIds),
       expansionChunkIds = std::move(expansionChunkIds), contextType = std::move(contextType),
       contextMetadataJSON = std::move(contextMetadataJSON),
       citationNumbersJSON = std::move(citationNumbersJSON),
       similarityScoresJSON = std::move(similarityScoresJSON)] {
        updateChatSessionMetadataOnQueue(id, sourceNamespaces, modelId, contextItemIds, seedChunkIds,
                                         expansionChunkIds, contextType, contextMetadataJSON,
                                         citationNumbersJSON, similarityScoresJSON);
      });
}

asio::awaitable<void> ChatStore::updateChatSessionTitle(std::int64_t id, std::string title) {
  return database_.performWrite(
      [this, id, title = std::move(title)] { updateChatSessionTitleOnQueue(id, title); });
}

asio::awaitable<void> ChatStore::updateChatSessionPinned(std::int64_t id, bool pinned) {
  // The pin time is taken when the write runs, not when this call is made, so time spent waiting
  // in the queue counts towards it.
  return database_.performWrite([this, id, pinned] { updateChatSessionPinnedOnQueue(id, pinned); });
}

asio::awaitable<void> ChatStore::deleteChatSession(std::int64_t id) {
  return database_.performWrite([this, id] { deleteChatSessionOnQueue(id); });
}

asio::awaitable<void> ChatStore::deleteAllChatSessions() {
  return database_.performWrite([this] { deleteAllChatSessionsOnQueue(); });
}

asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> ChatStore::listChatSessionsAsync() {
  // Reads go through performRead, because the method called here asserts that it runs on a read
  // queue; sent through performWrite it would trip that check.
  return database_.performRead([this] { return listChatSessionsOnQueue(); });
}

asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> ChatStore::listChatSessionsPageAsync(
    std::int64_t offset, std::int64_t limit) {
  // Offset and limit are passed on unchecked; listChatSessions brings them into range.
  return database_.performRead([this, offset, limit] { return listChatSessionsPageOnQueue(offset, limit); });
}

asio::awaitable<std::int64_t> ChatStore::countChatSessionsAsync() {
  return database_.performRead([this] { return countChatSessionsOnQueue(); });
}

asio::awaitable<ChatStore::ChatSessionLoad> ChatStore::loadChatSessionAsync(std::int64_t id) {
  // The result may hold turns without a session when the id belongs to another Set than the
  // current one.
  return database_.performRead([this, id] { return loadChatSession(id); });
}

}  // namespace quorvel
