// Identity repair of the chat history: after item rows merged, the item ids stored inside chat
// sessions (context ids, context metadata, citation numbers, similarity scores) and inside message
// citations move from the merged-away rows to the rows that survive, in one strict savepoint. Chunk
// ids, source ids, texts and payloads hold no item ids and are not read.
#include "database/knowledge/ChatStore.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {

namespace {

using Shape = ItemStore::StrictJSONContainerShape;

constexpr std::string_view kSelectSessionsSql =
    "SELECT id, context_item_ids, context_metadata, citation_numbers_json, similarity_scores_json FROM "
    "chat_sessions ORDER BY id ASC";
// Parameters 1 to 4 are the texts and 5 the id; the time comes last.
constexpr std::string_view kUpdateSessionSql =
    "UPDATE chat_sessions SET context_item_ids = ?1, context_metadata = ?2, citation_numbers_json = ?3, "
    "similarity_scores_json = ?4, updated_at = ?6 WHERE id = ?5";
constexpr std::string_view kSelectMessagesSql =
    "SELECT id, citations_json FROM chat_messages ORDER BY id ASC";
constexpr std::string_view kUpdateMessageSql = "UPDATE chat_messages SET citations_json = ?1 WHERE id = ?2";

// A column as the rewrite reads it: NULL is the empty container of the column's kind.
std::string columnOr(sqlite3_stmt* statement, int column, std::string_view empty) {
  const std::optional<std::string> text = columnNullableText(statement, column);
  return text ? *text : std::string(empty);
}

// One row whose stored JSON changed, kept until the select has finished so that no update runs
// while the table is still being read.
struct PendingRewrite {
  std::int64_t id = 0;
  std::vector<std::string> texts;
  std::int64_t count = 0;
};

// A stored value the JSON routines refuse (not UTF-8, not JSON, the wrong shape, not writable again)
// leaves its row as it was: one odd row must not block every later merge.
void warnSkippedRow(std::string_view operation, std::string_view kind, std::int64_t id,
                    const DBWriteError& error) {
  LogWarning(std::string(operation) + ": chat " + std::string(kind) + " " + std::to_string(id) +
                 " left unchanged, its stored JSON cannot be rewritten (" + error.operation + ": " +
                 error.message + ")",
             LogCategory::database);
}

// Binds and runs each pending update on the prepared statement: texts as parameters 1..n, the id
// after them, then the extra parameters the binder adds.
template <class ExtraBind>
void applyPendingRewrites(SourcesDatabase& database, sqlite3* db, sqlite3_stmt* update,
                          const std::vector<PendingRewrite>& rows, const std::string& stepName,
                          ExtraBind bindExtra) {
  for (const PendingRewrite& row : rows) {
    if (sqlite3_reset(update) != SQLITE_OK || sqlite3_clear_bindings(update) != SQLITE_OK) {
      throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, stepName + ".reset", db);
    }
    database.internals().withStrictBindingScope(update, stepName, [&] {
      int parameter = 1;
      for (const std::string& text : row.texts) database.strictBindText(text, update, parameter++);
      database.strictTrackedBindInt64(update, parameter, row.id);
      bindExtra(update);
    });
    if (sqlite3_step(update) != SQLITE_DONE) {
      throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, stepName + ".step", db);
    }
  }
}

}  // namespace

ChatStore::ChatItemReferenceRewriteResult ChatStore::rewriteChatItemReferencesThrowing(
    const std::map<std::int64_t, std::int64_t>& itemIdMap, std::string_view operation) {
  database_.debugAssertOnDBQueue("rewriteChatItemReferencesThrowing(itemIdMap:operation:)");
  if (itemIdMap.empty()) return {};
  const std::string op(operation);
  return database_.withStrictMutationSavepoint(operation, [&] {
    ChatItemReferenceRewriteResult result;
    rewriteChatSessionItemReferences(itemIdMap, op, result);
    rewriteChatMessageItemReferences(itemIdMap, op, result);
    return result;
  });
}

void ChatStore::rewriteChatSessionItemReferences(const std::map<std::int64_t, std::int64_t>& itemIdMap,
                                                 const std::string& operation,
                                                 ChatItemReferenceRewriteResult& result) {
  sqlite3* db = database_.internals().writeHandle();
  const std::string updateName = operation + ".updateSessions";
  Statement update(db, kUpdateSessionSql);
  if (!update.ok())
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, updateName + ".prepare", db);

  std::vector<PendingRewrite> pending;
  {
    Statement select(db, kSelectSessionsSql);
    if (!select.ok()) {
      throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed,
                                             operation + ".selectSessions.prepare", db);
    }
    for (int code = select.step(); code != SQLITE_DONE; code = select.step()) {
      if (code != SQLITE_ROW) {
        throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed,
                                               operation + ".selectSessions.step", db);
      }
      const std::int64_t id = sqlite3_column_int64(select, 0);
      const std::string row = operation + ".session." + std::to_string(id);
      PendingRewrite rewrite{id, {}, 0};
      try {
        rewrite.texts.push_back(ItemStore::rewriteItemIdArrayJSONThrowing(
            columnOr(select, 1, "[]"), itemIdMap, rewrite.count, row + ".contextItemIds"));
        rewrite.texts.push_back(ItemStore::rewriteJSONPayloadThrowing(
            columnOr(select, 2, "{}"), Shape::object, itemIdMap, rewrite.count, row + ".contextMetadata"));
        rewrite.texts.push_back(ItemStore::rewriteItemIdTupleJSONThrowing(
            columnOr(select, 3, "[]"), itemIdMap, rewrite.count, row + ".citationNumbers"));
        rewrite.texts.push_back(ItemStore::rewriteItemIdTupleJSONThrowing(
            columnOr(select, 4, "[]"), itemIdMap, rewrite.count, row + ".similarityScores"));
      } catch (const DBWriteError& error) {
        if (error.kind != DBWriteErrorKind::invalidInput) throw;
        warnSkippedRow(operation, "session", id, error);
        continue;
      }
      if (rewrite.count > 0) pending.push_back(std::move(rewrite));
    }
  }

  const double now = nowInWholeSeconds();
  applyPendingRewrites(database_, db, update, pending, updateName, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindDouble(statement, 6, now);
  });
  for (const PendingRewrite& row : pending) {
    ++result.sessionsUpdated;
    result.referencesRewritten += row.count;
  }
}

void ChatStore::rewriteChatMessageItemReferences(const std::map<std::int64_t, std::int64_t>& itemIdMap,
                                                 const std::string& operation,
                                                 ChatItemReferenceRewriteResult& result) {
  sqlite3* db = database_.internals().writeHandle();
  const std::string updateName = operation + ".updateMessages";
  Statement update(db, kUpdateMessageSql);
  if (!update.ok())
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, updateName + ".prepare", db);

  std::vector<PendingRewrite> pending;
  {
    Statement select(db, kSelectMessagesSql);
    if (!select.ok()) {
      throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed,
                                             operation + ".selectMessages.prepare", db);
    }
    for (int code = select.step(); code != SQLITE_DONE; code = select.step()) {
      if (code != SQLITE_ROW) {
        throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed,
                                               operation + ".selectMessages.step", db);
      }
      const std::int64_t id = sqlite3_column_int64(select, 0);
      PendingRewrite rewrite{id, {}, 0};
      try {
        rewrite.texts.push_back(ItemStore::rewriteJSONPayloadThrowing(
            columnOr(select, 1, "[]"), Shape::array, itemIdMap, rewrite.count,
            operation + ".message." + std::to_string(id) + ".citations"));
      } catch (const DBWriteError& error) {
        if (error.kind != DBWriteErrorKind::invalidInput) throw;
        warnSkippedRow(operation, "message", id, error);
        continue;
      }
      if (rewrite.count > 0) pending.push_back(std::move(rewrite));
    }
  }

  applyPendingRewrites(database_, db, update, pending, updateName, [](sqlite3_stmt*) {});
  for (const PendingRewrite& row : pending) {
    ++result.messagesUpdated;
    result.referencesRewritten += row.count;
  }
}

}  // namespace quorvel
