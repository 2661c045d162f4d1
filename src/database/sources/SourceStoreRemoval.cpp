// Removing one user source with everything the library holds for it. The caller names the row as it
// last saw it; only that exact row goes, inside one IMMEDIATE transaction that re-checks what the
// first look assumed (the item count, the row delete and its read-back), so the read connections see
// the source either whole or gone and a failure leaves every row as it was.
#include "database/sources/SourceStore.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/WriteUnits.h"
#include "database/knowledge/ChatStore.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

constexpr std::string_view kExistingOperation = "source.delete.existing";
constexpr std::string_view kReplacementOperation = "source.delete.replacement";
constexpr std::string_view kItemsSelectOperation = "source.delete.items.select";
constexpr std::string_view kChatsOperation = "source.delete.chats";
constexpr std::string_view kItemsOperation = "source.delete.items";
constexpr std::string_view kItemsCountOperation = "source.delete.items.count";
constexpr std::string_view kRowOperation = "source.delete.row";
constexpr std::string_view kRowReadbackOperation = "source.delete.row.readback";
constexpr std::string_view kRowVerifyOperation = "source.delete.row.verify";

constexpr std::string_view kProtectedMessage = "Protected internal and Browser sources cannot be removed";
constexpr std::string_view kRowNotDeletedMessage = "The exact source row was not deleted";
constexpr std::string_view kBrowserClipsType = "chrome";

constexpr std::string_view kItemIdsSql = "SELECT id FROM items WHERE source_id = ? ORDER BY id";

// The chat sessions that name the source in their scope, name an item of it in their scope (the
// "itemId" or "itemIds" of their context metadata: a chat about an item, a selection, a search) or
// drew an answer on one of its items (their context list), with what decides their fate: how many
// ids the scope lists and how many of them are the source, how many items the scope names (of those
// still stored) and how many of them are the source's, the scope's other ids, and the context list
// without the source's items. A list or metadata that is not valid JSON of its shape (unreadable
// text among them) reads as empty, as NULL does: one damaged session must not make every later
// removal fail on a JSON error. Only numbers and text are compared as integers, so a stray true
// never reads as the source with id 1. Items are looked up by their key, one listed id at a time:
// a join would let the planner scan every item for each chat.
constexpr std::string_view kChatsOfSourceSql = R"sql(WITH chats AS (
  SELECT id, title, updated_at,
    COALESCE(CASE WHEN json_valid(source_ids_json) THEN
      CASE json_type(source_ids_json) WHEN 'array' THEN source_ids_json END END, '[]') AS scope,
    COALESCE(CASE WHEN json_valid(context_item_ids) THEN
      CASE json_type(context_item_ids) WHEN 'array' THEN context_item_ids END END, '[]') AS about,
    CASE WHEN json_valid(context_metadata) AND json_type(context_metadata) = 'object'
      THEN context_metadata END AS metadata
  FROM chat_sessions),
scoped AS (
  SELECT id, title, updated_at, scope, about,
    CASE WHEN json_type(metadata, '$.itemIds') = 'array' THEN json_extract(metadata, '$.itemIds')
      ELSE '[]' END AS namedList,
    CASE WHEN json_type(metadata, '$.itemId') IN ('integer', 'real', 'text')
      THEN json_array(json_extract(metadata, '$.itemId')) ELSE '[]' END AS namedOne
  FROM chats)
SELECT s.id, COALESCE(s.title, ''),
  COALESCE((SELECT m.content FROM chat_messages m WHERE m.session_id = s.id
            ORDER BY m.created_at ASC, m.id ASC LIMIT 1), ''),
  (SELECT COUNT(*) FROM (SELECT value, type FROM json_each(s.namedList)
                         UNION ALL SELECT value, type FROM json_each(s.namedOne)) AS n
   WHERE n.type IN ('integer', 'real', 'text')
   AND EXISTS (SELECT 1 FROM items WHERE items.id = CAST(n.value AS INTEGER))),
  (SELECT COUNT(*) FROM (SELECT value, type FROM json_each(s.namedList)
                         UNION ALL SELECT value, type FROM json_each(s.namedOne)) AS n
   WHERE n.type IN ('integer', 'real', 'text')
   AND EXISTS (SELECT 1 FROM items WHERE items.id = CAST(n.value AS INTEGER) AND items.source_id = ?1)),
  (SELECT COUNT(*) FROM json_each(s.about) AS c WHERE c.type IN ('integer', 'real', 'text')
   AND EXISTS (SELECT 1 FROM items WHERE items.id = CAST(c.value AS INTEGER) AND items.source_id = ?1)),
  (SELECT COUNT(*) FROM json_each(s.scope) AS l WHERE l.type IN ('integer', 'real', 'text')),
  (SELECT COUNT(*) FROM json_each(s.scope) AS l
   WHERE l.type IN ('integer', 'real', 'text') AND CAST(l.value AS INTEGER) = ?1),
  (SELECT json_group_array(CAST(l.value AS INTEGER)) FROM json_each(s.scope) AS l
   WHERE l.type IN ('integer', 'real', 'text') AND CAST(l.value AS INTEGER) != ?1),
  (SELECT json_group_array(CASE WHEN c.type IN ('object', 'array') THEN json(c.value) ELSE c.value END)
   FROM json_each(s.about) AS c
   WHERE NOT (c.type IN ('integer', 'real', 'text') AND EXISTS (SELECT 1 FROM items
     WHERE items.id = CAST(c.value AS INTEGER) AND items.source_id = ?1)))
FROM scoped s
WHERE EXISTS (SELECT 1 FROM json_each(s.scope) AS l
              WHERE l.type IN ('integer', 'real', 'text') AND CAST(l.value AS INTEGER) = ?1)
   OR EXISTS (SELECT 1 FROM json_each(s.about) AS c WHERE c.type IN ('integer', 'real', 'text')
              AND EXISTS (SELECT 1 FROM items WHERE items.id = CAST(c.value AS INTEGER) AND items.source_id = ?1))
   OR EXISTS (SELECT 1 FROM (SELECT value, type FROM json_each(s.namedList)
                             UNION ALL SELECT value, type FROM json_each(s.namedOne)) AS n
              WHERE n.type IN ('integer', 'real', 'text')
              AND EXISTS (SELECT 1 FROM items WHERE items.id = CAST(n.value AS INTEGER) AND items.source_id = ?1))
ORDER BY s.updated_at DESC, s.id DESC)sql";

constexpr std::string_view kDeleteChatSql = "DELETE FROM chat_sessions WHERE id = ?";
// A NULL leaves the column as it was.
constexpr std::string_view kNarrowChatSql =
    "UPDATE chat_sessions SET source_ids_json = COALESCE(?1, source_ids_json), "
    "source_set_sig = COALESCE(?2, source_set_sig), context_item_ids = COALESCE(?3, context_item_ids) "
    "WHERE id = ?4";

// What the removal of a source does to one chat that names it.
struct ChatOfSource {
  SourceStore::ChatRemovedWithSource chat;
  // A chat goes with the source when it belongs to it: its scope held the source alone, or named
  // only items of the source (of those still there). Any other keeps its place in the history,
  // with the source out of its scope and the source's items out of the items its answers drew on,
  // however many of those were the source's: a chat over the whole library whose answers all came
  // from one source is still a chat over the library.
  bool goes = false;
  std::optional<ChatStore::ChatSourceScope> narrowedScope;
  std::optional<std::string> narrowedContextJSON;
};

std::vector<std::int64_t> integerList(const std::string& json) {
  std::vector<std::int64_t> ids;
  const nlohmann::json parsed = platform::parseBoundedJson(json);
  if (!parsed.is_array()) return ids;
  for (const nlohmann::json& value : parsed) {
    if (value.is_number_integer()) ids.push_back(value.get<std::int64_t>());
  }
  return ids;
}

// The chats that name the source, newest first; nothing when the statement fails. On the
// connection's queue.
std::optional<std::vector<ChatOfSource>> chatsOfSource(sqlite3* db, std::int64_t sourceId) {
  Statement select(db, kChatsOfSourceSql);
  if (!select.ok()) return std::nullopt;
  sqlite3_bind_int64(select, 1, sourceId);
  std::vector<ChatOfSource> chats;
  int code;
  while ((code = select.step()) == SQLITE_ROW) {
    ChatOfSource chat;
    chat.chat = {sqlite3_column_int64(select, 0), columnText(select, 1), columnText(select, 2)};
    const std::int64_t namedItems = sqlite3_column_int64(select, 3);
    const std::int64_t namedOwnItems = sqlite3_column_int64(select, 4);
    const std::int64_t aboutOwnItems = sqlite3_column_int64(select, 5);
    const std::int64_t scopeIds = sqlite3_column_int64(select, 6);
    const std::int64_t scopeOwnIds = sqlite3_column_int64(select, 7);
    chat.goes = (scopeIds > 0 && scopeOwnIds == scopeIds) || (namedItems > 0 && namedOwnItems == namedItems);
    // Only what named the source is written again.
    if (scopeOwnIds > 0) {
      std::vector<std::int64_t> others = integerList(columnText(select, 8));
      std::sort(others.begin(), others.end());
      others.erase(std::unique(others.begin(), others.end()), others.end());
      chat.narrowedScope = ChatStore::chatSourceScope(std::move(others));
    }
    if (aboutOwnItems > 0) chat.narrowedContextJSON = columnText(select, 9);
    chats.push_back(std::move(chat));
  }
  if (code != SQLITE_DONE) return std::nullopt;
  return chats;
}

struct NamedStatement {
  std::string_view operation;
  std::string_view sql;
};

constexpr NamedStatement kFullTextDeletes[] = {
    {"source.delete.fts.search_index", "DELETE FROM search_index WHERE rowid = ?"},
    {"source.delete.fts.title_fuzzy_index", "DELETE FROM title_fuzzy_index WHERE rowid = ?"},
    {"source.delete.fts.content_index", "DELETE FROM content_index WHERE rowid = ?"},
};

constexpr NamedStatement kSummaryCacheDeletes[] = {
    {"source.delete.cache.multi_source_daily_summaries",
     "DELETE FROM multi_source_daily_summaries WHERE instr(source_namespaces, ?) > 0"},
    {"source.delete.cache.multi_source_daypart_summaries",
     "DELETE FROM multi_source_daypart_summaries WHERE instr(source_namespaces, ?) > 0"},
};

constexpr std::string_view kDeleteItemsSql = "DELETE FROM items WHERE source_id = ?";

// The Set is compared as the exact-row check reads it, so a row without a Set (from before Sets)
// is deleted by a target whose Set id is the empty text instead of failing the read-back forever.
constexpr std::string_view kDeleteRowSql =
    "DELETE FROM sources WHERE id = ? AND namespace = ? AND COALESCE(set_id, '') = ? AND type = ? "
    "AND is_internal = 0 AND type != 'chrome'";

bool isExactRow(const SourceStore::SourceInfo& row, const SourceDeletionTarget& target) {
  return row.id == target.sourceId && row.sourceNamespace == target.sourceNamespace &&
         row.setId == target.setId && row.type == target.type;
}

}  // namespace

std::vector<SourceStore::ChatRemovedWithSource> SourceStore::chatsRemovedWithSource(std::int64_t sourceId) {
  database_.debugAssertOnReadQueue("chatsRemovedWithSource(sourceId:)");
  ReadLease lease = database_.internals().readLease();
  std::vector<ChatRemovedWithSource> removed;
  for (ChatOfSource& chat : chatsOfSource(lease.get(), sourceId).value_or(std::vector<ChatOfSource>{})) {
    if (chat.goes) removed.push_back(std::move(chat.chat));
  }
  return removed;
}

SourceDeletionOutcome SourceStore::removeSourceAtomically(const SourceDeletionTarget& target) {
  database_.debugAssertOnDBQueue("removeSourceAtomically(target:)");
  const std::optional<SourceInfo> row = getSourceInfoExactThrowing(target.sourceId, kExistingOperation);
  if (!row || !isExactRow(*row, target)) {
    return SourceDeletionOutcome::alreadyAbsent(
        sourceNamespaceExistsThrowing(target.sourceNamespace, kReplacementOperation));
  }
  if (row->isInternal || row->type == kBrowserClipsType) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, std::string(writeunit::kSourceDeleteProtected),
                         std::nullopt, std::string(kProtectedMessage));
  }

  const auto bindSourceId = [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindInt64(statement, 1, target.sourceId);
  };
  std::int64_t deletedItemCount = 0;
  database_.withTransaction(TransactionMode::immediate, writeunit::kSourceDelete, [&] {
    sqlite3* db = database_.internals().writeHandle();
    std::vector<std::int64_t> itemIds;
    {
      const std::string op(kItemsSelectOperation);
      Statement select(db, kItemIdsSql);
      if (!select.ok())
        throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
      database_.internals().withStrictBindingScope(select, op, [&] { bindSourceId(select); });
      int code;
      while ((code = select.step()) == SQLITE_ROW) itemIds.push_back(sqlite3_column_int64(select, 0));
      if (code != SQLITE_DONE)
        throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, op + ".step", db);
    }

    std::optional<std::vector<ChatOfSource>> chats = chatsOfSource(db, target.sourceId);
    if (!chats)
      throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, std::string(kChatsOperation), db);
    for (const ChatOfSource& chat : *chats) {
      const std::int64_t sessionId = chat.chat.sessionId;
      if (chat.goes) {
        database_.executeUpdateThrowing(kDeleteChatSql, kChatsOperation, [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, sessionId);
        });
        continue;
      }
      database_.executeUpdateThrowing(kNarrowChatSql, kChatsOperation, [&](sqlite3_stmt* statement) {
        const auto bindOrNull = [&](const std::optional<std::string>& text, int index) {
          if (text) {
            database_.bindText(*text, statement, index);
          } else {
            database_.strictTrackedBindNull(statement, index);
          }
        };
        const std::optional<ChatStore::ChatSourceScope>& scope = chat.narrowedScope;
        bindOrNull(scope ? std::optional<std::string>(scope->sourceIdsJSON) : std::nullopt, 1);
        bindOrNull(scope ? std::optional<std::string>(scope->sourceSetSig) : std::nullopt, 2);
        bindOrNull(chat.narrowedContextJSON, 3);
        database_.strictTrackedBindInt64(statement, 4, sessionId);
      });
    }

    for (const std::int64_t itemId : itemIds) {
      for (const NamedStatement& fullText : kFullTextDeletes) {
        database_.executeUpdateThrowing(fullText.sql, fullText.operation, [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, itemId);
        });
      }
    }

    const std::string pattern = "|" + target.sourceNamespace + "|";
    for (const NamedStatement& cache : kSummaryCacheDeletes) {
      database_.executeUpdateThrowing(cache.sql, cache.operation, [&](sqlite3_stmt* statement) {
        database_.bindText(pattern, statement, 1);
      });
    }

    deletedItemCount = database_.executeUpdateThrowing(kDeleteItemsSql, kItemsOperation, bindSourceId);
    const auto collected = static_cast<std::int64_t>(itemIds.size());
    if (deletedItemCount != collected) {
      throw makeWriteError(DBWriteErrorKind::transactionFailed, std::string(kItemsCountOperation),
                           std::nullopt,
                           "Expected " + std::to_string(collected) + " item deletions, observed " +
                               std::to_string(deletedItemCount));
    }

    const std::int64_t deletedRows =
        database_.executeUpdateThrowing(kDeleteRowSql, kRowOperation, [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, target.sourceId);
          database_.bindText(target.sourceNamespace, statement, 2);
          database_.bindText(target.setId, statement, 3);
          database_.bindText(target.type, statement, 4);
        });
    const bool rowRemains = getSourceInfoExactThrowing(target.sourceId, kRowReadbackOperation).has_value();
    if (deletedRows != 1 || rowRemains) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, std::string(kRowVerifyOperation), std::nullopt,
                           std::string(kRowNotDeletedMessage));
    }
  });

  // Neither is touched before the commit, so a failed removal leaves both as they were.
  if (deletedItemCount > 0) database_.internals().incrementDeletedEstimateLocked(deletedItemCount);
  clearSourceNamespaceCache();
  return SourceDeletionOutcome::deleted(SourceDeletionReport{target.sourceId, deletedItemCount});
}

}  // namespace quorvel
