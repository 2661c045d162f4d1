// The repair sweeps: read-only queries for items whose stored processing state contradicts what is
// stored for them (chunks, short summaries, model titles and tags, their timestamps). The pipeline's
// self-heal passes repair what the six limited sweeps return; the source coordinator re-queues what
// the per-source AI sweep returns. None writes, locks or throws.
#include "database/processing/ProcessingStateStore.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ExtractionPlaceholders.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

using State = PipelineProcessingState;

// Which sources a self-heal sweep looks at. The embeddings sweep also repairs the built-in
// documentation, which is processed whatever Set is current; the others never touch internal
// sources.
enum class SourceScope { embeddings, nonInternal };

constexpr std::string_view kNotDeletedNotDemo =
    " WHERE (i.deleted IS NULL OR i.deleted = 0)"
    " AND COALESCE(json_extract(i.metadata_json, '$.bundled_demo_item'), 0) != 1";

// A short summary counts when, trimmed of spaces, it is neither empty nor the failure placeholder
// (bound as the one parameter); its language does not matter.
constexpr std::string_view kNoValidSummary =
    "NOT EXISTS (SELECT 1 FROM item_summaries su WHERE su.item_id = i.id AND TRIM(su.summary) != '' "
    "AND TRIM(su.summary) != ?)";
// SQL's TRIM removes spaces only: a title of line breaks is not blank here.
constexpr std::string_view kBlankModelTitle = "(i.title_model IS NULL OR TRIM(i.title_model) = '')";
constexpr std::string_view kNoModelTags =
    "NOT EXISTS (SELECT 1 FROM item_tags t WHERE t.item_id = i.id AND t.source = 'llm')";

// One self-heal sweep: its queue-assertion name, scope, the states it looks at (bound in this
// order), its own condition and its sort column (newest first), and the text of the values its
// condition binds, which its answer depends on as well.
struct Sweep {
  std::string_view signature;
  SourceScope scope;
  std::span<const State> states;
  std::string condition;
  std::string_view orderColumn;
  std::string boundText = {};
};

constexpr std::array kEmbeddedStates = {State::embeddingsComplete, State::summaryComplete,
                                        State::titleComplete, State::complete};
constexpr std::array kSummarisedStates = {State::summaryComplete, State::titleComplete, State::complete};
constexpr std::array kTitledStates = {State::titleComplete, State::complete};
constexpr std::array kCompleteStates = {State::complete};

std::string sweepSql(const Sweep& sweep, bool hasCurrentSet) {
  std::string sql = "SELECT i.id FROM items i JOIN sources s ON s.id = i.source_id AND s.is_active = 1";
  if (sweep.scope == SourceScope::embeddings) {
    if (hasCurrentSet) sql += " AND (s.set_id = ? OR s.is_internal = 1)";
  } else {
    sql += " AND s.is_internal = 0";
    if (hasCurrentSet) sql += " AND s.set_id = ?";
  }
  sql += kNotDeletedNotDemo;
  if (!sweep.states.empty()) {
    sql += " AND i.processing_state IN (" + detail::placeholders(sweep.states.size()) + ")";
  }
  sql += " AND " + sweep.condition;
  // The id breaks ties so that equal times come back in the same order every time.
  sql += " ORDER BY i." + std::string(sweep.orderColumn) + " DESC, i.id DESC LIMIT ?";
  return sql;
}

// The database as the sweep is about to read it, with the Set and bound text the answer depends on.
EmptySweepMemo::Reading readingBefore(SourcesDatabase& database, sqlite3* connection, const Sweep& sweep,
                                      const std::optional<std::string>& currentSet) {
  return readDatabaseReading(
      database, connection,
      (currentSet ? "set " + *currentSet : std::string("every set")) + "\n" + sweep.boundText);
}

// Runs a sweep: the current Set (never repaired from here), then one statement on the calling
// queue's read connection. The sweep's own values are bound after the states by bindOwn, which
// returns the next parameter index. A statement that does not prepare yields nothing; a step error
// ends the list with what was read until then. A sweep that last found nothing in the database as
// it still is finds nothing again without reading.
template <class BindOwn>
std::vector<std::int64_t> runSweep(SourcesDatabase& database, EmptySweepMemo& memo, const Sweep& sweep,
                                   std::int64_t limit, BindOwn bindOwn) {
  database.debugAssertOnReadQueue(sweep.signature);
  // SQLite reads a negative LIMIT as no limit at all; a sweep's batch stays bounded.
  if (limit <= 0) return {};
  const std::optional<std::string> currentSet = database.sources().currentDataSetIdFromDefaults(false);

  ReadLease lease = database.internals().readLease();
  if (!lease) return {};
  EmptySweepMemo::Reading before = readingBefore(database, lease.get(), sweep, currentSet);
  if (before.usable() && memo.stillEmpty(sweep.signature, before)) return {};
  Statement statement = detail::prepareIndexed(lease.get(), sweepSql(sweep, currentSet.has_value()));
  if (!statement.ok()) return {};
  int index = 1;
  if (currentSet) detail::bindTextCopy(statement, index++, *currentSet);
  for (State state : sweep.states) sqlite3_bind_int64(statement, index++, rawValue(state));
  index = bindOwn(statement.get(), index);
  sqlite3_bind_int64(statement, index, limit);

  std::vector<std::int64_t> ids;
  int code = SQLITE_ROW;
  while ((code = statement.step()) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  // Only an answer read to its end says that nothing is there.
  const bool foundNothing = ids.empty() && code == SQLITE_DONE && before.usable();
  memo.record(sweep.signature, std::move(before), foundNothing);
  return ids;
}

int bindNothing(sqlite3_stmt*, int index) { return index; }

}  // namespace

std::vector<std::int64_t> ProcessingStateStore::listEmbeddingsCompleteItemIdsMissingChunks(
    std::int64_t limit) {
  // An item completed without usable text has no chunks on purpose; any other failure kind (or
  // none) at any embedded state is a contradiction. The items without chunks are found first from
  // the state index and the chunks' index alone; only those rows are read.
  std::string embedded;
  for (const State state : kEmbeddedStates) {
    embedded += (embedded.empty() ? "" : ", ") + std::to_string(rawValue(state));
  }
  const Sweep sweep{"listEmbeddingsCompleteItemIdsMissingChunks(limit:)", SourceScope::embeddings,
                    {},
                    "i.id IN (SELECT x.id FROM items x INDEXED BY idx_items_state_modified WHERE "
                    "x.processing_state IN (" + embedded +
                        ") AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.item_id = x.id)) AND "
                        "(i.processing_state != ? OR i.failure_kind IS NULL OR i.failure_kind != ?)",
                    "processing_state_updated_at"};
  return runSweep(database_, emptySweeps_, sweep, limit, [](sqlite3_stmt* statement, int index) {
    sqlite3_bind_int64(statement, index++, rawValue(State::complete));
    sqlite3_bind_int64(statement, index++, rawValue(FailureKind::noContent));
    return index;
  });
}

std::vector<std::int64_t> ProcessingStateStore::listSummaryOrLaterItemIdsMissingAnyValidMicroSummary(
    std::string_view invalidSummaryPlaceholder, std::int64_t limit) {
  const Sweep sweep{"listSummaryOrLaterItemIdsMissingAnyValidMicroSummary(invalidSummaryPlaceholder:limit:)",
                    SourceScope::nonInternal,
                    kSummarisedStates,
                    std::string(kNoValidSummary),
                    "processing_state_updated_at",
                    std::string(invalidSummaryPlaceholder)};
  return runSweep(database_, emptySweeps_, sweep, limit, [&](sqlite3_stmt* statement, int index) {
    detail::bindTextCopy(statement, index++, invalidSummaryPlaceholder);
    return index;
  });
}

std::vector<std::int64_t> ProcessingStateStore::listTitleOrLaterItemIdsMissingModelTitle(std::int64_t limit) {
  const Sweep sweep{"listTitleOrLaterItemIdsMissingModelTitle(limit:)", SourceScope::nonInternal,
                    kTitledStates, std::string(kBlankModelTitle), "processing_state_updated_at"};
  return runSweep(database_, emptySweeps_, sweep, limit, bindNothing);
}

std::vector<std::int64_t> ProcessingStateStore::listItemIdsWithModelTitleMissingTimestamp(
    std::int64_t limit) {
  const Sweep sweep{"listItemIdsWithModelTitleMissingTimestamp(limit:)",
                    SourceScope::nonInternal,
                    {},
                    "NOT " + std::string(kBlankModelTitle) + " AND i.title_model_ts IS NULL",
                    "modified_at"};
  return runSweep(database_, emptySweeps_, sweep, limit, bindNothing);
}

std::vector<std::int64_t> ProcessingStateStore::listItemIdsWithLLMTagsMissingTimestamp(std::int64_t limit) {
  const Sweep sweep{"listItemIdsWithLLMTagsMissingTimestamp(limit:)",
                    SourceScope::nonInternal,
                    {},
                    "i.tags_llm_ts IS NULL AND NOT " + std::string(kNoModelTags),
                    "modified_at"};
  return runSweep(database_, emptySweeps_, sweep, limit, bindNothing);
}

std::vector<std::int64_t> ProcessingStateStore::listCompleteItemIdsMissingLLMTags(std::int64_t limit) {
  const Sweep sweep{"listCompleteItemIdsMissingLLMTags(limit:)", SourceScope::nonInternal, kCompleteStates,
                    std::string(kNoModelTags), "processing_state_updated_at"};
  return runSweep(database_, emptySweeps_, sweep, limit, bindNothing);
}

std::vector<std::int64_t> ProcessingStateStore::listAIPipelineSweepCandidateIds(
    std::string_view sourceNamespace, std::string_view invalidSummaryPlaceholder, DbDate lastRegenDate) {
  database_.debugAssertOnReadQueue(
      "listAIPipelineSweepCandidateIds(sourceNamespace:invalidSummaryPlaceholder:lastRegenDate:)");
  const std::optional<std::int64_t> sourceId = database_.getSourceIdByNamespaceRead(sourceNamespace);
  if (!sourceId) return {};

  // Items in a stage's hands (1, 3, 5, 7) and items whose text is still to be extracted are left to
  // the pipeline; demo items and terminal embedding failures are not filtered here.
  const std::string sql =
      "SELECT i.id FROM items i JOIN sources src ON src.id = i.source_id AND src.is_active = 1 AND "
      "src.is_internal = 0 WHERE i.source_id = ? AND (i.deleted IS NULL OR i.deleted = 0) AND "
      "i.processing_state IN (0, 2, 4, 6, 8)" +
      std::string(" AND i.content NOT IN ") + extractionPlaceholderSqlList() + " AND (" +
      std::string(kNoValidSummary) + " OR " + std::string(kBlankModelTitle) +
      " OR i.title_model_ts IS NULL OR i.title_model_ts < ? OR " + std::string(kNoModelTags) +
      " OR i.tags_llm_ts IS NULL OR i.tags_llm_ts < ?) ORDER BY i.modified_at DESC, i.id DESC";

  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), sql);
  if (!statement.ok()) {
    if (lease) {
      LogError(
          "Failed preparing AI pipeline sweep candidates query: " + std::string(sqlite3_errmsg(lease.get())),
          LogCategory::database);
    }
    return {};
  }
  const double regeneratedAt = secondsSince1970(lastRegenDate);
  sqlite3_bind_int64(statement, 1, *sourceId);
  detail::bindTextCopy(statement, 2, invalidSummaryPlaceholder);
  sqlite3_bind_double(statement, 3, regeneratedAt);
  sqlite3_bind_double(statement, 4, regeneratedAt);

  std::vector<std::int64_t> ids;
  while (statement.step() == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  return ids;
}

}  // namespace quorvel
