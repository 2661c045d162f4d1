// The per-item model output readers ask for most: the cached short and full summaries of each output
// language, the model title and the tag links, and the one way to turn a tag name into its id. The
// summary rows are caches keyed by (item, language) and stamped with the caller's inputs hash; the
// store never compares hashes, readers do. A short summary feeds the item's search row, so its writes
// refresh that row; the full summary is not searched.
#include "database/knowledge/KnowledgeStore.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {

namespace {

// ---- Statements --------------------------------------------------------------------------------

constexpr std::string_view kSelectSummary =
    "SELECT inputs_hash, summary, confidence FROM item_summaries WHERE item_id = ? AND lang = ? LIMIT 1";
constexpr std::string_view kSelectFullSummary =
    "SELECT inputs_hash, summary, confidence FROM item_full_summaries WHERE item_id = ? AND lang = ? "
    "LIMIT 1";
// TRIM without a character list removes spaces only, so a text that is just a line break stays
// valid, and the placeholder is compared exactly once those spaces are gone.
constexpr std::string_view kSelectAnyValidSummary =
    "SELECT lang, inputs_hash, summary, confidence FROM item_summaries "
    "WHERE item_id = ? AND LENGTH(TRIM(summary)) > 0 AND TRIM(summary) != ? "
    "ORDER BY updated_at DESC LIMIT 1";
constexpr std::string_view kSelectModelTitle = "SELECT title_model FROM items WHERE id = ? LIMIT 1";
constexpr std::string_view kSelectTagNames =
    "SELECT t.name FROM tags t JOIN item_tags it ON it.tag_id = t.id WHERE it.item_id = ? "
    "ORDER BY t.name COLLATE NOCASE ASC";
// Tags the user or a rule chose ("explicit") come last; among the rest the most confident first, a
// tag without confidence after every scored one.
constexpr std::string_view kSelectDetailedTags =
    "SELECT t.name, it.source, it.confidence FROM tags t JOIN item_tags it ON it.tag_id = t.id "
    "WHERE it.item_id = ? "
    "ORDER BY CASE WHEN it.source = 'explicit' THEN 1 ELSE 0 END ASC, "
    "CASE WHEN it.confidence IS NULL THEN 1 ELSE 0 END ASC, it.confidence DESC, "
    "t.name COLLATE NOCASE ASC";

// updated_at is the database's own clock in whole seconds; a repeated write replaces the row's
// hash, text, confidence and time in one statement, so a reader never sees a mix of two writes.
constexpr std::string_view kUpsertSummary =
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence, updated_at) "
    "VALUES (?, ?, ?, ?, ?, CAST(strftime('%s','now') AS INTEGER)) "
    "ON CONFLICT(item_id, lang) DO UPDATE SET inputs_hash = excluded.inputs_hash, "
    "summary = excluded.summary, confidence = excluded.confidence, updated_at = excluded.updated_at";
constexpr std::string_view kUpsertFullSummary =
    "INSERT INTO item_full_summaries(item_id, lang, inputs_hash, summary, confidence, updated_at) "
    "VALUES (?, ?, ?, ?, ?, CAST(strftime('%s','now') AS INTEGER)) "
    "ON CONFLICT(item_id, lang) DO UPDATE SET inputs_hash = excluded.inputs_hash, "
    "summary = excluded.summary, confidence = excluded.confidence, updated_at = excluded.updated_at";
constexpr std::string_view kDeleteSummaries = "DELETE FROM item_summaries WHERE item_id = ?";
constexpr std::string_view kDeleteFullSummaries = "DELETE FROM item_full_summaries WHERE item_id = ?";
constexpr std::string_view kInsertTag = "INSERT OR IGNORE INTO tags(name) VALUES (?)";
constexpr std::string_view kSelectTagId = "SELECT id FROM tags WHERE name = ? LIMIT 1";

// ---- Helpers -----------------------------------------------------------------------------------

// Kept prepared on each connection: the pipeline reads an item's summary around several stages.
std::optional<KnowledgeStore::StoredSummary> readStoredSummary(ReusableStatements& kept, sqlite3* handle,
                                                               std::string_view sql, std::int64_t itemId,
                                                               std::string_view lang) {
  ReusableStatements::Lease statement = kept.take(handle, sql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  detail::bindTextCopy(statement, 2, lang);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return KnowledgeStore::StoredSummary{columnText(statement, 0), columnText(statement, 1),
                                       detail::columnOptionalDouble(statement, 2)};
}

// The five values of a summary upsert, through the tracked binds so that a strict caller's binding
// scope sees a failed bind.
void bindSummaryRow(SourcesDatabase& database, sqlite3_stmt* statement, std::int64_t itemId,
                    std::string_view lang, std::string_view inputsHash, std::string_view summary,
                    std::optional<double> confidence) {
  database.strictTrackedBindInt64(statement, 1, itemId);
  database.bindText(lang, statement, 2);
  database.bindText(inputsHash, statement, 3);
  database.bindText(summary, statement, 4);
  if (confidence) {
    database.strictTrackedBindDouble(statement, 5, *confidence);
  } else {
    database.strictTrackedBindNull(statement, 5);
  }
}

// A lenient write of one statement: false when it did not prepare (silently) or did not finish
// (logged with SQLite's message after the failure text).
bool runLenientWrite(sqlite3* db, std::string_view sql, std::string_view failureText,
                     const std::function<void(sqlite3_stmt*)>& bind) {
  Statement statement(db, sql);
  if (!statement.ok()) return false;
  bind(statement);
  if (statement.step() != SQLITE_DONE) {
    LogError(std::string(failureText) + SourcesDatabase::sqliteMessage(db), LogCategory::database);
    return false;
  }
  return true;
}

}  // namespace

// ---- Reads -------------------------------------------------------------------------------------

std::optional<KnowledgeStore::StoredSummary> KnowledgeStore::getItemSummary(std::int64_t itemId,
                                                                            std::string_view lang) {
  database_.debugAssertOnReadQueue("getItemSummary(itemId:lang:)");
  ReadLease lease = database_.internals().readLease();
  return readStoredSummary(database_.reusableStatements(), lease.get(), kSelectSummary, itemId, lang);
}

std::optional<KnowledgeStore::StoredSummary> KnowledgeStore::getItemFullSummary(std::int64_t itemId,
                                                                                std::string_view lang) {
  database_.debugAssertOnReadQueue("getItemFullSummary(itemId:lang:)");
  ReadLease lease = database_.internals().readLease();
  return readStoredSummary(database_.reusableStatements(), lease.get(), kSelectFullSummary, itemId, lang);
}

std::optional<KnowledgeStore::AnyLanguageSummary> KnowledgeStore::getAnyValidItemSummary(
    std::int64_t itemId, std::string_view invalidSummaryPlaceholder) {
  database_.debugAssertOnReadQueue("getAnyValidItemSummary(itemId:invalidSummaryPlaceholder:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kSelectAnyValidSummary);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  detail::bindTextCopy(statement, 2, invalidSummaryPlaceholder);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return AnyLanguageSummary{columnText(statement, 0), columnText(statement, 1), columnText(statement, 2),
                            detail::columnOptionalDouble(statement, 3)};
}

std::optional<std::string> KnowledgeStore::getModelTitle(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getModelTitle(itemId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kSelectModelTitle);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return columnNullableText(statement, 0);
}

std::vector<std::string> KnowledgeStore::getTagsForItem(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getTagsForItem(itemId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kSelectTagNames);
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, itemId);
  std::vector<std::string> names;
  while (statement.step() == SQLITE_ROW) names.push_back(columnText(statement, 0));
  return names;
}

std::vector<KnowledgeStore::DetailedTag> KnowledgeStore::getTagsForItemDetailed(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getTagsForItemDetailed(itemId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kSelectDetailedTags);
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, itemId);
  std::vector<DetailedTag> tags;
  while (statement.step() == SQLITE_ROW) {
    tags.push_back(DetailedTag{columnText(statement, 0), columnNullableText(statement, 1),
                               detail::columnOptionalDouble(statement, 2)});
  }
  return tags;
}

// ---- Lenient writes ----------------------------------------------------------------------------

void KnowledgeStore::upsertItemSummary(std::int64_t itemId, std::string_view lang,
                                       std::string_view inputsHash, std::string_view summary,
                                       std::optional<double> confidence) {
  sqlite3* db =
      database_.internals().writeConnection("upsertItemSummary(itemId:lang:inputsHash:summary:confidence:)");
  const bool written =
      runLenientWrite(db, kUpsertSummary, "Error upserting item_summary: ", [&](sqlite3_stmt* s) {
        bindSummaryRow(database_, s, itemId, lang, inputsHash, summary, confidence);
      });
  // Search sees the new summary at once; a write that did not land leaves the row as it was.
  if (written) database_.searchIndex().refreshFTSRow(itemId, lang);
}

void KnowledgeStore::upsertItemFullSummary(std::int64_t itemId, std::string_view lang,
                                           std::string_view inputsHash, std::string_view summary,
                                           std::optional<double> confidence) {
  sqlite3* db = database_.internals().writeConnection(
      "upsertItemFullSummary(itemId:lang:inputsHash:summary:confidence:)");
  runLenientWrite(db, kUpsertFullSummary, "Error upserting item_full_summary: ", [&](sqlite3_stmt* s) {
    bindSummaryRow(database_, s, itemId, lang, inputsHash, summary, confidence);
  });
}

void KnowledgeStore::deleteItemSummaries(std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("deleteItemSummaries(itemId:)");
  runLenientWrite(db, kDeleteSummaries, "Error deleting item_summaries: ", [&](sqlite3_stmt* s) {
    database_.strictTrackedBindInt64(s, 1, itemId);
  });
  deleteItemFullSummaries(itemId);
  // The refresh runs even after a failed delete: the search row then still reflects the rows that
  // remain. Without a summary in the index language the row keeps the text it held.
  const std::string language(rawValue(LanguageSettings::current(database_.defaults())));
  database_.searchIndex().refreshFTSRow(itemId, language);
}

void KnowledgeStore::deleteItemFullSummaries(std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("deleteItemFullSummaries(itemId:)");
  runLenientWrite(db, kDeleteFullSummaries, "Error deleting item_full_summaries: ", [&](sqlite3_stmt* s) {
    database_.strictTrackedBindInt64(s, 1, itemId);
  });
}

std::optional<std::int64_t> KnowledgeStore::upsertTag(std::string_view name) {
  sqlite3* db = database_.internals().writeConnection("upsertTag(name:)");
  // Both statements live to the end, as the lookup must see the insert's row; a failed insert still
  // lets an existing tag's id be found.
  Statement insert(db, kInsertTag);
  if (insert.ok()) {
    database_.bindText(name, insert, 1);
    if (insert.step() != SQLITE_DONE) {
      LogError("Error upserting tag: " + SourcesDatabase::sqliteMessage(db), LogCategory::database);
    }
  }
  Statement select(db, kSelectTagId);
  if (!select.ok()) return std::nullopt;
  database_.bindText(name, select, 1);
  if (select.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(select, 0);
}

// ---- Strict write ------------------------------------------------------------------------------

void KnowledgeStore::upsertItemSummaryThrowing(std::int64_t itemId, std::string_view lang,
                                               std::string_view inputsHash, std::string_view summary,
                                               std::optional<double> confidence, std::string_view operation) {
  database_.debugAssertOnDBQueue(
      "upsertItemSummaryThrowing(itemId:lang:inputsHash:summary:confidence:operation:)");
  const std::string op(operation);
  // One savepoint for both steps: a failed index refresh takes the summary row back with it, so the
  // cache and the search row never disagree after a strict write.
  database_.withStrictMutationSavepoint(op, [&] {
    database_.executeUpdateThrowing(kUpsertSummary, op + ".upsert", [&](sqlite3_stmt* statement) {
      bindSummaryRow(database_, statement, itemId, lang, inputsHash, summary, confidence);
    });
    database_.searchIndex().refreshFTSRowStrict(itemId, lang, op + ".searchIndex");
  });
}

}  // namespace quorvel
