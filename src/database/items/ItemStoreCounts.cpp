// Read-only counts that other subsystems turn into figures: the item total of backups and
// analytics, the analytics profile of the library, the per-source coverage counts of the source
// coordinator and the readiness of the built-in documentation. None fails: a database failure
// counts as zero, or ends the count with what was gathered.
#include "database/items/ItemStore.h"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

namespace {

using detail::bindTextCopy;
using detail::scalarCount;

// Binds the source id, then the language when there is one, steps once and answers column 0.
std::int64_t countForSource(sqlite3* handle, std::optional<std::int64_t> sourceId, const char* sql,
                            std::optional<std::string_view> lang = std::nullopt) {
  // A namespace with no source id answers zero here, before any statement is prepared.
  if (!sourceId) return 0;
  Statement statement(handle, sql);
  if (!statement.ok()) return 0;
  sqlite3_bind_int64(statement, 1, *sourceId);
  // The SQL and the arguments must agree: SQLite reads an unbound parameter as NULL, and a test
  // such as lang = NULL matches no row, so a two-placeholder statement called without a language
  // would quietly answer zero.
  if (lang) bindTextCopy(statement, 2, *lang);
  // A COUNT without GROUP BY yields one row even when nothing matches, so any other code here
  // means the step failed.
  if (statement.step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(statement, 0);
}

// Column 1 under the text of column 0 for every row with a key; a later row of the same key wins.
std::map<std::string, std::int64_t> countByType(sqlite3* handle, const char* sql) {
  std::map<std::string, std::int64_t> counts;
  Statement statement(handle, sql);
  if (!statement.ok()) return counts;
  while (statement.step() == SQLITE_ROW) {
    // GROUP BY gathers NULL types into a group of their own, and that group is dropped. With three
    // sources of type A and two without a type, the map holds only A = 3.
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL) continue;
    counts[columnText(statement, 0)] = sqlite3_column_int64(statement, 1);
  }
  return counts;
}

std::int64_t totalItems(sqlite3* handle, bool includeDeleted) {
  // A NULL flag means the row is live. Testing deleted = 0 alone would lose those rows, because
  // NULL = 0 is not true in SQL.
  return scalarCount(handle, includeDeleted
                                 ? "SELECT COUNT(*) FROM items"
                                 : "SELECT COUNT(*) FROM items WHERE deleted IS NULL OR deleted = 0");
}

}  // namespace

std::int64_t ItemStore::totalItemCount(bool includeDeleted) {
  database_.debugAssertOnReadQueue("totalItemCount(includeDeleted:)");
  ReadLease lease = database_.internals().readLease();
  return totalItems(lease.get(), includeDeleted);
}

// ---- Per-source coverage counts (soft-deleted rows included) --------------------------------------

std::int64_t ItemStore::countAllNotes(std::string_view sourceNamespace) {
  database_.debugAssertOnReadQueue("countAllNotes(sourceNamespace:)");
  ReadLease lease = database_.internals().readLease();
  // The namespace is resolved on the leased connection that also runs the count.
  return countForSource(lease.get(), detail::sourceIdForNamespace(lease.get(), sourceNamespace),
                        "SELECT COUNT(*) FROM items WHERE source_id = ?");
}

// An item needs both halves to count: at least one tag whose source is 'llm', and a model title
// that is not empty once SQLite's TRIM has taken off the spaces. Tags from other sources do not
// help it.
std::int64_t ItemStore::countNotesWithTitleAndTags(std::string_view sourceNamespace) {
  database_.debugAssertOnReadQueue("countNotesWithTitleAndTags(sourceNamespace:)");
  const auto sourceId = database_.getSourceIdByNamespaceRead(sourceNamespace);
  ReadLease lease = database_.internals().readLease();
  // An item counts once however many model tags it carries.
  return countForSource(
      lease.get(), sourceId,
      "SELECT COUNT(DISTINCT i.id) FROM items i "
      "JOIN item_tags it ON it.item_id = i.id AND it.source = 'llm' "
      "WHERE i.source_id = ? AND i.title_model IS NOT NULL AND LENGTH(TRIM(i.title_model)) > 0");
}

// The upsert of item_summaries conflicts on item and language, so an item has at most one row per
// language and the result is also the number of items summarised in that language.
std::int64_t ItemStore::countNoteSummaries(std::string_view sourceNamespace, std::string_view lang) {
  database_.debugAssertOnReadQueue("countNoteSummaries(sourceNamespace:lang:)");
  ReadLease lease = database_.internals().readLease();
  return countForSource(lease.get(), detail::sourceIdForNamespace(lease.get(), sourceNamespace),
                        "SELECT COUNT(*) FROM item_summaries ns JOIN items i ON i.id = ns.item_id "
                        "WHERE i.source_id = ? AND ns.lang = ?",
                        lang);
}

// modified_at is read as Unix seconds and cut into UTC days, not local ones: 0 and 86399 fall on
// one day, 86399 and 86400 on two. A NULL time gives a NULL day, which COUNT(DISTINCT) leaves out.
std::int64_t ItemStore::countDistinctDaysInNotes(std::string_view sourceNamespace) {
  database_.debugAssertOnReadQueue("countDistinctDaysInNotes(sourceNamespace:)");
  ReadLease lease = database_.internals().readLease();
  return countForSource(lease.get(), detail::sourceIdForNamespace(lease.get(), sourceNamespace),
                        "SELECT COUNT(DISTINCT date(datetime(modified_at, 'unixepoch'))) FROM items "
                        "WHERE source_id = ?");
}

// Stored rows are counted as they stand, without a join to items, so a summary counts even if its
// day no longer has any items.
std::int64_t ItemStore::countDailySummariesRows(std::string_view sourceNamespace, std::string_view lang) {
  database_.debugAssertOnReadQueue("countDailySummariesRows(sourceNamespace:lang:)");
  ReadLease lease = database_.internals().readLease();
  return countForSource(lease.get(), detail::sourceIdForNamespace(lease.get(), sourceNamespace),
                        "SELECT COUNT(*) FROM daily_summaries WHERE source_id = ? AND lang = ?", lang);
}

// Rows are counted one by one and not grouped by day, so this figure is not a number of days.
std::int64_t ItemStore::countDaypartSummariesRows(std::string_view sourceNamespace, std::string_view lang) {
  database_.debugAssertOnReadQueue("countDaypartSummariesRows(sourceNamespace:lang:)");
  ReadLease lease = database_.internals().readLease();
  return countForSource(lease.get(), detail::sourceIdForNamespace(lease.get(), sourceNamespace),
                        "SELECT COUNT(*) FROM daypart_summaries WHERE source_id = ? AND lang = ?", lang);
}

// ---- Analytics profile ------------------------------------------------------------------------------

AnalyticsProfileSnapshot ItemStore::analyticsProfileSnapshot() {
  database_.debugAssertOnReadQueue("analyticsProfileSnapshot()");
  ReadLease lease = database_.internals().readLease();
  AnalyticsProfileSnapshot snapshot;
  // Each figure below comes from its own statement, so a failing one leaves its own count empty or
  // zero and the others are still taken.
  snapshot.sourcesByType = countByType(lease.get(), "SELECT type, COUNT(*) FROM sources GROUP BY type");
  snapshot.itemsByType =
      countByType(lease.get(),
                  "SELECT s.type, COUNT(*) FROM items i JOIN sources s ON i.source_id = s.id "
                  "WHERE i.deleted IS NULL OR i.deleted = 0 GROUP BY s.type");
  // Counted from items alone, without the join above, so it can exceed the sum of itemsByType: an
  // item whose source row is absent or has no type is in this total only.
  snapshot.totalItems = totalItems(lease.get(), false);
  snapshot.setCount = scalarCount(lease.get(), "SELECT COUNT(*) FROM sets");
  // Sources with a NULL type are included here although sourcesByType skips them.
  snapshot.sourceCountTotal = scalarCount(lease.get(), "SELECT COUNT(*) FROM sources");
  return snapshot;
}

// ---- Help-docs readiness ----------------------------------------------------------------------------

HelpDocsReadinessSnapshot ItemStore::helpDocsReadinessSnapshot(std::string_view sourceNamespace) {
  database_.debugAssertOnReadQueue("helpDocsReadinessSnapshot(namespace:)");
  ReadLease lease = database_.internals().readLease();
  // EXISTS answers 0 or 1 per item, where a join to chunks would repeat an item for each of its
  // chunks and inflate the counts. A chunk qualifies only with a non-empty embedding. The source
  // must be active, internal and outside any set.
  Statement statement(
      lease.get(),
      "SELECT i.processing_state, i.failure_kind, i.embedding_retry_not_before, "
      "EXISTS(SELECT 1 FROM chunks c WHERE c.item_id = i.id AND c.embedding IS NOT NULL "
      "AND length(c.embedding) > 0) FROM items i JOIN sources s ON s.id = i.source_id "
      "WHERE s.namespace = ? AND s.type = 'helpdocs' AND s.is_active = 1 AND s.is_internal = 1 "
      "AND s.set_id IS NULL AND (i.deleted IS NULL OR i.deleted = 0)");
  HelpDocsReadinessSnapshot snapshot;
  if (!statement.ok()) return snapshot;
  bindTextCopy(statement, 1, sourceNamespace);
  // A failing step ends the count with what was gathered.
  while (statement.step() == SQLITE_ROW) {
    ++snapshot.total;
    const std::int64_t state = sqlite3_column_int64(statement, 0);
    // The storage class is checked first because sqlite3_column_int64 converts: a text '1' would
    // read as 1. Only a stored integer 1 marks the item as failed.
    const bool failed =
        sqlite3_column_type(statement, 1) == SQLITE_INTEGER && sqlite3_column_int64(statement, 1) == 1;
    const auto retryNotBefore = detail::columnOptionalDouble(statement, 2);
    const bool hasEmbeddedChunk = sqlite3_column_int64(statement, 3) != 0;
    // Exactly one branch is taken per row, so total equals ready + terminalFailures +
    // retryableIncomplete. A complete item without an embedded chunk is not ready; its state is
    // not pending either, so it ends up as retryableIncomplete.
    if (state == rawValue(PipelineProcessingState::complete) && hasEmbeddedChunk) {
      ++snapshot.ready;
    } else if (state == rawValue(PipelineProcessingState::pending) && failed &&
               EmbeddingTerminalFailure::isTerminalRetry(retryNotBefore)) {
      // All three conditions are needed: a pending item marked as failed whose retry time is not
      // the terminal one still counts as retryable.
      ++snapshot.terminalFailures;
    } else {
      ++snapshot.retryableIncomplete;
    }
  }
  return snapshot;
}

}  // namespace quorvel
