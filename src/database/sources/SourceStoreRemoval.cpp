// Removing one user source with everything the library holds for it. The caller names the row as it
// last saw it; only that exact row goes, inside one IMMEDIATE transaction that re-checks what the
// first look assumed (the item count, the row delete and its read-back), so the read connections see
// the source either whole or gone and a failure leaves every row as it was.
#include "database/sources/SourceStore.h"

#include <string>
#include <vector>

#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/WriteUnits.h"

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

// A list that is not a JSON array (unreadable text among them) reads as empty, as NULL does: one
// damaged session must not make every later removal fail on a JSON error. Only numbers and text
// are compared as integers, so a stray true never reads as the source with id 1.
constexpr std::string_view kDeleteChatsSql = R"sql(DELETE FROM chat_sessions
WHERE EXISTS (
  SELECT 1 FROM json_each(COALESCE(CASE WHEN json_valid(chat_sessions.source_ids_json) THEN
      CASE json_type(chat_sessions.source_ids_json) WHEN 'array' THEN chat_sessions.source_ids_json END
    END, '[]')) AS listed
  WHERE listed.type IN ('integer', 'real', 'text') AND CAST(listed.value AS INTEGER) = ?)
OR EXISTS (
  SELECT 1 FROM json_each(COALESCE(CASE WHEN json_valid(chat_sessions.context_item_ids) THEN
      CASE json_type(chat_sessions.context_item_ids) WHEN 'array' THEN chat_sessions.context_item_ids END
    END, '[]')) AS context
  JOIN items ON items.id = CAST(context.value AS INTEGER)
  WHERE context.type IN ('integer', 'real', 'text') AND items.source_id = ?))sql";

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

    database_.executeUpdateThrowing(kDeleteChatsSql, kChatsOperation, [&](sqlite3_stmt* statement) {
      database_.strictTrackedBindInt64(statement, 1, target.sourceId);
      database_.strictTrackedBindInt64(statement, 2, target.sourceId);
    });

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
