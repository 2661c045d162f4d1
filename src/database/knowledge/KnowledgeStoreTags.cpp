// The writers of item tags: whole-set replacements (lenient and strict), the replacement of the
// model's tags alone, the tag vocabulary's strict upsert, the model-tags timestamp, and the two
// reads the pipeline asks before it regenerates tags. Every write that changes an item's tags
// refreshes the item's full-text row in the same database work, so search needs no separate
// indexing step.
#include <string>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {

namespace {

// Drops the rows of every source, hand-made ones too, so a whole-set replacement ends with just
// the entries it was given.
constexpr std::string_view kDeleteAllItemTagsSql = "DELETE FROM item_tags WHERE item_id = ?";
// A row with a NULL source does not equal 'llm' in SQL, so tags stored without a source survive
// this delete.
constexpr std::string_view kDeleteLLMItemTagsSql =
    "DELETE FROM item_tags WHERE item_id = ? AND source = 'llm'";
constexpr std::string_view kAssignTagSql =
    "INSERT OR IGNORE INTO item_tags(item_id, tag_id, source, confidence) VALUES (?, ?, ?, ?)";
constexpr std::string_view kInsertTagSql = "INSERT OR IGNORE INTO tags(name) VALUES (?)";
constexpr std::string_view kSelectTagIdSql = "SELECT id FROM tags WHERE name = ? LIMIT 1";
constexpr std::string_view kSetTagsLLMTSSql = "UPDATE items SET tags_llm_ts = ? WHERE id = ?";
constexpr std::string_view kGetTagsLLMTSSql = "SELECT tags_llm_ts FROM items WHERE id = ? LIMIT 1";
constexpr std::string_view kHasLLMTagsSql =
    "SELECT 1 FROM item_tags WHERE item_id = ? AND source = 'llm' LIMIT 1";

// Read at each call and not kept, so every index refresh works with the language set at that
// moment.
std::string currentLanguageHint(SourcesDatabase& database) {
  return std::string(rawValue(LanguageSettings::current(database.defaults())));
}

// The steps shared by the strict replacements, which differ only in the assignments they remove
// first: an entry whose tag the item still carries after that delete is ignored, so what stays
// keeps its own source and confidence.
void replaceTagsStrict(SourcesDatabase& database, KnowledgeStore& store, std::string_view deleteSql,
                       std::int64_t itemId, const std::vector<KnowledgeStore::TagEntry>& items,
                       DbDate timestamp, std::string_view operation) {
  // Prefix for the step names that errors carry: with operation "save", a failed delete is
  // reported under "save.delete" and a tag lookup under "save.tag.select.step".
  const std::string op(operation);
  // The delete, the assignments, the timestamp and the index row share one savepoint, because an
  // item with its old tags gone and only some of the new ones written must not remain after a
  // throw.
  database.withStrictMutationSavepoint(operation, [&] {
    // Has to come before the assignments: they skip a tag the item already has, so an old row
    // still in place would keep its old source and confidence.
    database.executeUpdateThrowing(deleteSql, op + ".delete", [&](sqlite3_stmt* statement) {
      database.strictTrackedBindInt64(statement, 1, itemId);
    });
    // An empty list is valid: the delete and the timestamp still happen, so after a model run
    // without tags getTagsLLMTS gives a time while hasLLMTags gives false.
    for (const KnowledgeStore::TagEntry& entry : items) {
      // The assignment needs the tag's id, so the name is stored or found first. A blank name
      // throws here and ends the whole replacement.
      const std::int64_t tagId = store.upsertTagThrowing(entry.name, op + ".tag");
      database.executeUpdateThrowing(kAssignTagSql, op + ".assign", [&](sqlite3_stmt* statement) {
        database.strictTrackedBindInt64(statement, 1, itemId);
        database.strictTrackedBindInt64(statement, 2, tagId);
        // The source is stored as the entry gives it. An entry that is not marked 'llm' will not
        // be removed by a later model-only replacement, nor counted by hasLLMTags.
        if (entry.source) {
          database.bindText(*entry.source, statement, 3);
        } else {
          database.strictTrackedBindNull(statement, 3);
        }
        if (entry.confidence) {
          database.strictTrackedBindDouble(statement, 4, *entry.confidence);
        } else {
          database.strictTrackedBindNull(statement, 4);
        }
      });
    }
    // Also the check that the item exists: when no items row has this id, the update changes no
    // row and the call throws.
    store.setTagsLLMTSThrowing(itemId, timestamp, op + ".timestamp");
    // Last, so that the full-text row is built from the finished set of tags.
    database.searchIndex().refreshFTSRowStrict(itemId, currentLanguageHint(database), op + ".searchIndex");
  });
}

}  // namespace

// ---- Whole-set replacements ------------------------------------------------------------------------

std::optional<DBWriteError> KnowledgeStore::setNoteTagsWithSource(std::int64_t itemId,
                                                                  const std::vector<TagEntry>& items) {
  sqlite3* db = database_.internals().writeConnection("setNoteTagsWithSource(itemId:items:)");
  const std::string name(writeunit::kSetNoteTagsWithSource);
  try {
    // The steps signal failure by throwing, which leaves the savepoint's work early; the catch
    // below turns the error into the return value, and nullopt means success.
    database_.withSavepoint(name, [&] {
      {
        // The inner block ends this statement's life before the first tag is written.
        Statement remove(db, kDeleteAllItemTagsSql);
        if (!remove.ok())
          throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, name + ".delete.prepare",
                                                 db);
        sqlite3_bind_int64(remove, 1, itemId);
        if (remove.step() != SQLITE_DONE)
          throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, name + ".delete.step", db);
      }
      for (const TagEntry& entry : items) {
        // This upsert reports failure through an empty optional, so it is turned into a throw to
        // stop the loop and leave the savepoint.
        const std::optional<std::int64_t> tagId = upsertTag(entry.name);
        if (!tagId) {
          throw makeWriteError(DBWriteErrorKind::stepFailed, name + ".upsertTag", connectionErrorCode(db),
                               "Failed to upsert tag '" + entry.name + "'");
        }
        Statement assign(db, kAssignTagSql);
        if (!assign.ok())
          throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, name + ".insert.prepare",
                                                 db);
        sqlite3_bind_int64(assign, 1, itemId);
        sqlite3_bind_int64(assign, 2, *tagId);
        if (entry.source) {
          detail::bindTextCopy(assign, 3, *entry.source);
        } else {
          sqlite3_bind_null(assign, 3);
        }
        if (entry.confidence) {
          sqlite3_bind_double(assign, 4, *entry.confidence);
        } else {
          sqlite3_bind_null(assign, 4);
        }
        if (assign.step() != SQLITE_DONE)
          throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, name + ".insert.step", db);
      }
      // Takes the time from the database's clock, whereas the strict variants store the time their
      // caller passes.
      setTagsLLMTS(itemId, database_.clock().wallNow());
      database_.searchIndex().refreshFTSRow(itemId, currentLanguageHint(database_));
    });
  } catch (const DBWriteError& error) {
    writeunit::logWriteFailure(name, error);
    return error;
  }
  return std::nullopt;
}

// Strict counterpart of setNoteTagsWithSource: errors reach the caller as exceptions, so it can be
// one step of a larger unit of work.
void KnowledgeStore::setNoteTagsWithSourceThrowing(std::int64_t itemId, const std::vector<TagEntry>& items,
                                                   DbDate timestamp, std::string_view operation) {
  replaceTagsStrict(database_, *this, kDeleteAllItemTagsSql, itemId, items, timestamp, operation);
}

// Example: an item has "swift" from the user and "db" from 'llm', and the new list is "swift",
// "sqlite". "db" goes, "swift" keeps the user's row, and "sqlite" is added.
void KnowledgeStore::replaceLLMTagsThrowing(std::int64_t itemId, const std::vector<TagEntry>& items,
                                            DbDate timestamp, std::string_view operation) {
  replaceTagsStrict(database_, *this, kDeleteLLMItemTagsSql, itemId, items, timestamp, operation);
}

// ---- The vocabulary ---------------------------------------------------------------------------------

std::int64_t KnowledgeStore::upsertTagThrowing(std::string_view name, std::string_view operation) {
  const std::string op(operation);
  // Both the insert and the select use the trimmed text, so " swift" and "swift" lead to the same
  // row.
  const std::string trimmed = trimWhitespaceAndNewlines(name);
  if (trimmed.empty()) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, op, std::nullopt, "tag name must not be empty");
  }
  database_.executeUpdateThrowing(kInsertTagSql, op + ".insert", [&](sqlite3_stmt* statement) {
    database_.bindText(trimmed, statement, 1);
  });

  // The id is looked up by name because an ignored insert creates no row, and the connection's
  // last insert id would then belong to some earlier insert.
  const std::string select = op + ".select";
  sqlite3* db = database_.internals().writeHandle();
  Statement statement(db, kSelectTagIdSql);
  if (!statement.ok())
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, select + ".prepare", db);
  database_.internals().withStrictBindingScope(statement, select,
                                               [&] { database_.bindText(trimmed, statement, 1); });
  const int code = statement.step();
  // A finished statement without a row is not an SQLite error, so it gets its own kind and no
  // SQLite code.
  if (code == SQLITE_DONE) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, select + ".step", std::nullopt,
                         "tag was not found after insert");
  }
  if (code != SQLITE_ROW)
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, select + ".step", db);
  // Read while the statement still stands on its row, before the select is finished.
  const std::int64_t tagId = sqlite3_column_int64(statement, 0);
  database_.finishStrictSingleRowSelect(statement, select);
  return tagId;
}

// ---- The model-tags timestamp ------------------------------------------------------------------------

void KnowledgeStore::setTagsLLMTS(std::int64_t itemId, DbDate ts) {
  sqlite3* db = database_.internals().writeConnection("setTagsLLMTS(itemId:ts:)");
  Statement statement(db, kSetTagsLLMTSSql);
  if (!statement.ok()) return;
  sqlite3_bind_double(statement, 1, secondsSince1970(ts));
  sqlite3_bind_int64(statement, 2, itemId);
  // An update that matches no row also ends in SQLITE_DONE, so an unknown item passes silently
  // here; setTagsLLMTSThrowing reports it.
  if (statement.step() != SQLITE_DONE)
    LogError("Error setting tags_llm_ts: " + SourcesDatabase::sqliteMessage(db), LogCategory::database);
}

void KnowledgeStore::setTagsLLMTSThrowing(std::int64_t itemId, DbDate ts, std::string_view operation) {
  database_.debugAssertOnDBQueue("setTagsLLMTSThrowing(itemId:ts:operation:)");
  stampItemTimeThrowing(kSetTagsLLMTSSql, itemId, ts, operation, "tag timestamp");
}

// ---- Model tags ------------------------------------------------------------------------------------

void KnowledgeStore::clearLLMTags(std::int64_t itemId) {
  // Removes the model's assignments only; the tags_llm_ts column keeps its value.
  sqlite3* db = database_.internals().writeConnection("clearLLMTags(itemId:)");
  {
    Statement statement(db, kDeleteLLMItemTagsSql);
    bool cleared = statement.ok();
    if (cleared) {
      sqlite3_bind_int64(statement, 1, itemId);
      cleared = statement.step() == SQLITE_DONE;
    }
    if (!cleared)
      LogError("Error clearing llm tags: " + SourcesDatabase::sqliteMessage(db), LogCategory::database);
  }
  // Follows the delete, so that the row is rebuilt without the removed tags.
  database_.searchIndex().refreshFTSRow(itemId, currentLanguageHint(database_));
}

// Gives nullopt alike for an unknown item, a NULL column and a statement that cannot be prepared.
std::optional<DbDate> KnowledgeStore::getTagsLLMTS(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getTagsLLMTS(itemId:)");
  return readItemTime(kGetTagsLLMTSSql, itemId);
}

bool KnowledgeStore::hasLLMTags(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("hasLLMTags(itemId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kHasLLMTagsSql);
  if (!statement.ok()) return false;
  sqlite3_bind_int64(statement, 1, itemId);
  // One matching row is enough; a failed step counts as no model tags.
  return statement.step() == SQLITE_ROW;
}

}  // namespace quorvel
