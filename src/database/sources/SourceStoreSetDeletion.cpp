// Deleting one Set from the database: its ordinary sources with their items and full-text rows, its
// chat sessions, the multi-source summaries that name its sources, its demo record and its row, all
// or nothing in one IMMEDIATE transaction. Internal sources that carry the Set stay and become
// global. The guard around it (which Set is current, stopping the Set's work, files on disk) belongs
// to the Set deletion coordinator.
#include "database/sources/SourceStore.h"

#include <string>
#include <utility>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/WriteUnits.h"

namespace quorvel {

namespace {

constexpr std::string_view kSetIdRequiredMessage = "Set id is required";

// Each name goes into the errors of its step. Steps that prepare their own statement add
// ".prepare" or ".step" to it, so a failed item listing reports "set.delete.items.select.step".
constexpr std::string_view kPresenceOperation = "set.delete.presence";
constexpr std::string_view kSourcesSelectOperation = "set.delete.sources.select";
constexpr std::string_view kSetItemsSelectOperation = "set.delete.items.select";
constexpr std::string_view kHelpDetachOperation = "set.delete.help.detach";
constexpr std::string_view kSetChatsOperation = "set.delete.chats";
constexpr std::string_view kSetItemsOperation = "set.delete.items";
constexpr std::string_view kSetItemsCountOperation = "set.delete.items.count";
constexpr std::string_view kSourcesOperation = "set.delete.sources";
constexpr std::string_view kSourcesCountOperation = "set.delete.sources.count";
constexpr std::string_view kDemoRecordOperation = "set.delete.demoRecord";
constexpr std::string_view kSetRowOperation = "set.delete.row";
constexpr std::string_view kRowCountOperation = "set.delete.row.count";
constexpr std::string_view kVerifyOperation = "set.delete.verify";

// Run twice with opposite expectations: before the transaction a row means there is work to do,
// after the deletes a row means the deletion failed.
constexpr std::string_view kSetPresenceSql = "SELECT 1 FROM sets WHERE id = ? LIMIT 1";
// The condition "set_id = ? AND is_internal = 0" also selects the items and drives both the item
// and the source deletes. The count checks compare the lists with those deletes, so the four
// statements have to change together.
constexpr std::string_view kSetSourcesSql =
    "SELECT id, namespace FROM sources WHERE set_id = ? AND is_internal = 0 ORDER BY id";
constexpr std::string_view kSetItemIdsSql =
    "SELECT items.id\n"
    "FROM items JOIN sources ON sources.id = items.source_id\n"
    "WHERE sources.set_id = ? AND sources.is_internal = 0\n"
    "ORDER BY items.id";
// NULL rather than the empty text makes the source global. The row keeps its items, which the
// other statements pass over through is_internal = 0.
constexpr std::string_view kDetachInternalSourcesSql =
    "UPDATE sources SET set_id = NULL WHERE set_id = ? AND is_internal = 1";
constexpr std::string_view kDeleteSetChatsSql = "DELETE FROM chat_sessions WHERE set_id = ?";
// Finds the items through their source rows, so it has to run while those rows still exist.
constexpr std::string_view kDeleteSetItemsSql =
    "DELETE FROM items\n"
    "WHERE source_id IN (SELECT id FROM sources WHERE set_id = ? AND is_internal = 0)";
constexpr std::string_view kDeleteSourcesSql = "DELETE FROM sources WHERE set_id = ? AND is_internal = 0";
constexpr std::string_view kDeleteDemoRecordSql = "DELETE FROM demo_sets WHERE set_id = ?";
constexpr std::string_view kDeleteSetSql = "DELETE FROM sets WHERE id = ?";

struct DeletionStatement {
  std::string_view operation;
  std::string_view sql;
};

// The full-text rows carry the item's id as their rowid, so they are removed by the ids collected
// beforehand.
constexpr DeletionStatement kSetFullTextDeletes[] = {
    {"set.delete.fts.search_index", "DELETE FROM search_index WHERE rowid = ?"},
    {"set.delete.fts.title_fuzzy_index", "DELETE FROM title_fuzzy_index WHERE rowid = ?"},
    {"set.delete.fts.content_index", "DELETE FROM content_index WHERE rowid = ?"},
};

constexpr DeletionStatement kSetSummaryCacheDeletes[] = {
    {"set.delete.cache.multi_source_daily_summaries",
     "DELETE FROM multi_source_daily_summaries WHERE instr(source_namespaces, ?) > 0"},
    {"set.delete.cache.multi_source_daypart_summaries",
     "DELETE FROM multi_source_daypart_summaries WHERE instr(source_namespaces, ?) > 0"},
};

// What is needed of a source besides its row: the namespace to find the summaries that name it,
// the id for the report.
struct SetSource {
  std::int64_t id = 0;
  std::string sourceNamespace;
};

// With 3 collected, 2 observed and "item" this reads "Expected 3 item deletions, observed 2".
std::string countMismatch(std::size_t collected, std::int64_t observed, std::string_view what) {
  return "Expected " + std::to_string(collected) + " " + std::string(what) + " deletions, observed " +
         std::to_string(observed);
}

}  // namespace

// Throws for a blank id and for any failed step, and returns alreadyAbsent when no such Set
// exists, so repeating a finished deletion is not an error. Must be called on the database queue.
SetDeletionOutcome SourceStore::deleteSetAtomically(std::string_view id) {
  database_.debugAssertOnDBQueue("deleteSetAtomically(id:)");
  // The trimmed id is the one bound and reported, so " work " deletes the Set "work".
  const std::string setId = trimWhitespaceAndNewlines(id);
  if (setId.empty()) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, std::string(writeunit::kSetDelete), std::nullopt,
                         std::string(kSetIdRequiredMessage));
  }

  sqlite3* db = database_.internals().writeHandle();
  // Fits every statement whose single parameter is the Set id; one with more parameters needs its
  // own binder.
  const auto bindSetId = [&](sqlite3_stmt* statement) { database_.bindText(setId, statement, 1); };
  // A plain read of the Set under the operation's step names; the statement is prepared, bound in
  // the strict binding scope and finalised here, so nothing is left open across a BEGIN or COMMIT.
  const auto forEachRow = [&](std::string_view sql, std::string_view operation, const auto& onRow) {
    const std::string op(operation);
    Statement statement(db, sql);
    if (!statement.ok())
      throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
    database_.internals().withStrictBindingScope(statement, op, [&] { bindSetId(statement); });
    int code;
    while ((code = statement.step()) == SQLITE_ROW) onRow(statement.get());
    // A loop that ended on an error has delivered only part of the rows. Throwing here keeps a
    // short list from being taken for the whole Set.
    if (code != SQLITE_DONE)
      throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, op + ".step", db);
  };

  bool present = false;
  forEachRow(kSetPresenceSql, kPresenceOperation, [&](sqlite3_stmt*) { present = true; });
  // This look happens before the transaction. Should the Set disappear in between, the row delete
  // below changes 0 rows and throws.
  if (!present) return SetDeletionOutcome::alreadyAbsent();

  SetDeletionReport report;
  report.setId = setId;
  // IMMEDIATE takes the write lock at BEGIN, so no other connection can change the rows between
  // the two listings and the deletes that rely on them.
  database_.withTransaction(TransactionMode::immediate, writeunit::kSetDelete, [&] {
    // Both lists are read before anything is deleted, because afterwards neither the namespaces
    // nor the item ids could be found again.
    std::vector<SetSource> sources;
    forEachRow(kSetSourcesSql, kSourcesSelectOperation, [&](sqlite3_stmt* statement) {
      sources.push_back({sqlite3_column_int64(statement, 0), columnText(statement, 1)});
    });
    std::vector<std::int64_t> itemIds;
    forEachRow(kSetItemIdsSql, kSetItemsSelectOperation,
               [&](sqlite3_stmt* statement) { itemIds.push_back(sqlite3_column_int64(statement, 0)); });

    database_.executeUpdateThrowing(kDetachInternalSourcesSql, kHelpDetachOperation, bindSetId);
    // Chats go by their own set_id, whatever sources their scope names; none is narrowed as in the
    // removal of a single source.
    database_.executeUpdateThrowing(kDeleteSetChatsSql, kSetChatsOperation, bindSetId);

    // Three deletes for each item, so 200 items run 600 statements. Their row counts are not
    // checked: an item without a row in one of the indexes is no failure.
    for (const std::int64_t itemId : itemIds) {
      for (const DeletionStatement& fullText : kSetFullTextDeletes) {
        database_.executeUpdateThrowing(fullText.sql, fullText.operation, [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, itemId);
        });
      }
    }

    for (const SetSource& source : sources) {
      // The bars keep one namespace from matching inside a longer one: "|news|" is found in
      // "|news|tech|" but not in "|newsroom|tech|".
      const std::string pattern = "|" + source.sourceNamespace + "|";
      for (const DeletionStatement& cache : kSetSummaryCacheDeletes) {
        database_.executeUpdateThrowing(cache.sql, cache.operation, [&](sqlite3_stmt* statement) {
          database_.bindText(pattern, statement, 1);
        });
      }
    }

    const std::int64_t deletedItems =
        database_.executeUpdateThrowing(kDeleteSetItemsSql, kSetItemsOperation, bindSetId);
    // The ids listed above are the ones whose full-text rows went. A different number of deleted
    // items means the two sets disagree, so the whole transaction is given up.
    if (deletedItems != static_cast<std::int64_t>(itemIds.size())) {
      throw makeWriteError(DBWriteErrorKind::transactionFailed, std::string(kSetItemsCountOperation),
                           std::nullopt, countMismatch(itemIds.size(), deletedItems, "item"));
    }
    const std::int64_t deletedSources =
        database_.executeUpdateThrowing(kDeleteSourcesSql, kSourcesOperation, bindSetId);
    if (deletedSources != static_cast<std::int64_t>(sources.size())) {
      throw makeWriteError(DBWriteErrorKind::transactionFailed, std::string(kSourcesCountOperation),
                           std::nullopt, countMismatch(sources.size(), deletedSources, "source"));
    }
    // The count is ignored, since a Set without a demo record has nothing to delete here.
    database_.executeUpdateThrowing(kDeleteDemoRecordSql, kDemoRecordOperation, bindSetId);
    if (database_.executeUpdateThrowing(kDeleteSetSql, kSetRowOperation, bindSetId) != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, std::string(kRowCountOperation), std::nullopt,
                           "The exact Set row was not deleted");
    }

    {
      // Read on the write handle, which sees its own uncommitted deletes. Only SQLITE_DONE on the
      // first step passes; a returned row or a failed step throws while everything can still be
      // rolled back.
      const std::string op(kVerifyOperation);
      Statement verify(db, kSetPresenceSql);
      if (!verify.ok())
        throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
      database_.internals().withStrictBindingScope(verify, op, [&] { bindSetId(verify); });
      if (verify.step() != SQLITE_DONE) {
        throw makeWriteError(DBWriteErrorKind::transactionFailed, op, std::nullopt,
                             "Set remains after deletion");
      }
    }

    // Filled last, once every check has passed; the code after the commit reads the item count
    // from here.
    report.deletedItemCount = deletedItems;
    report.deletedSourceIds.reserve(sources.size());
    for (const SetSource& source : sources) report.deletedSourceIds.push_back(source.id);
  });

  // Neither is touched before the commit, so a failed deletion leaves both as they were.
  if (report.deletedItemCount > 0)
    database_.internals().incrementDeletedEstimateLocked(report.deletedItemCount);
  // Cleared even when no items were deleted, because sources may have gone or lost their Set all
  // the same.
  clearSourceNamespaceCache();
  return SetDeletionOutcome::deleted(std::move(report));
}

}  // namespace quorvel
