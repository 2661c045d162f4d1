// The processing pipeline's selection reads: the items ready for their next stage (as full rows or
// as headers without text), the scheduling facts of items the dispatcher holds and the watchdog's
// aggregate. Read-only on the read queues; none locks, logs or throws.
#include "database/processing/ProcessingStateStore.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ExtractionPlaceholders.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

// The ten item columns decodeItem reads, then the state and its time. Headers select empty text
// instead of the content, so a dispatch pass reads no item text, and of the metadata only the two
// keys the dispatch orders sources by (the namespace and the file path), so that an item's large
// metadata (a clip's transcript) is never copied out and decoded for a header; and they add the
// four retry times.
constexpr std::string_view kCandidateColumns =
    "i.id, i.source_id, i.item_id, i.display_name, i.title, i.content, i.created_at, i.modified_at, "
    "i.word_count, i.metadata_json, i.processing_state, i.processing_state_updated_at";
constexpr std::string_view kHeaderColumns =
    "i.id, i.source_id, i.item_id, i.display_name, i.title, '' AS content, i.created_at, i.modified_at, "
    "i.word_count, json_object('namespace', json_extract(i.metadata_json, '$.namespace'), 'filepath', "
    "json_extract(i.metadata_json, '$.filepath')) AS metadata_json, i.processing_state, "
    "i.processing_state_updated_at, "
    "i.embedding_retry_not_before, i.summary_retry_not_before, i.title_retry_not_before, "
    "i.tags_retry_not_before";

constexpr int kStateColumn = 10;
constexpr int kStateUpdatedAtColumn = 11;
constexpr int kFirstRetryColumn = 12;

// Which rows a query reads: only active sources, and of those only the current Set's and the
// internal ones (the built-in documentation is processed whatever Set is current) when a Set is
// current. The Set id is the first parameter when present.
std::string setJoin(bool hasCurrentSet) {
  std::string sql = " FROM items i JOIN sources s ON s.id = i.source_id AND s.is_active = 1";
  if (hasCurrentSet) sql += " AND (s.set_id = ? OR s.is_internal = 1)";
  return sql;
}

// The same rows reached from the items' state index, the items leading the join: the index gives
// them in the order the lists want and the limits stop the walk, whatever statistics the planner
// holds, and a count or a test of the states named reads those states only.
std::string itemsByStateJoin(bool hasCurrentSet) {
  std::string sql =
      " FROM items i INDEXED BY idx_items_state_modified CROSS JOIN sources s ON s.id = i.source_id AND "
      "s.is_active = 1";
  if (hasCurrentSet) sql += " AND (s.set_id = ? OR s.is_internal = 1)";
  return sql;
}

// Not deleted, not demo content, and holding text unless pending: a pending item's first stage
// turns a placeholder into text, a later stage has nothing to work on. A NULL content is no text.
std::string readyRuleAfterState() {
  return " AND (i.deleted IS NULL OR i.deleted = 0)"
         " AND COALESCE(json_extract(i.metadata_json, '$.bundled_demo_item'), 0) != 1"
         " AND (i.processing_state = 0 OR i.content NOT IN " +
         extractionPlaceholderSqlList() + ")";
}

// Ready: waiting before a stage (state 0, 2, 4 or 6), and the rule above.
std::string readyRule() { return " WHERE i.processing_state IN (0, 2, 4, 6)" + readyRuleAfterState(); }

// A pending item given up for good at the embeddings stage carries the terminal marker (bound as the
// parameter after the Set id); a second less or more still counts as the marker.
constexpr std::string_view kNotTerminallyFailed =
    " AND NOT (i.processing_state = 0 AND i.embedding_retry_not_before IS NOT NULL"
    " AND ABS(i.embedding_retry_not_before - ?) < 1)";

// One block of the limited list: the ready items in the states named, in the block's order, cut to
// its share; no pass over the library, no sort of every ready row. Parameters: Set id, marker,
// share.
std::string blockSql(std::string_view columns, bool hasCurrentSet, std::string_view states,
                     std::string_view order) {
  return "SELECT " + std::string(columns) + itemsByStateJoin(hasCurrentSet) + " WHERE i.processing_state " +
         std::string(states) + readyRuleAfterState() + std::string(kNotTerminallyFailed) + " ORDER BY " +
         std::string(order) + " LIMIT ?";
}

// The limited list: block A the pending rows, block B the others nearest to complete first, each in
// its own share, then the two one after the other cut to the limit. The id breaks ties, so equal
// times come back in the same order every time. Parameters: block A's (Set id, marker, share),
// block B's, limit.
std::string limitedSql(std::string_view columns, bool hasCurrentSet) {
  return "SELECT * FROM (SELECT *, 0 AS block FROM (" +
         blockSql(columns, hasCurrentSet, "= 0", "i.modified_at DESC, i.id DESC") +
         ") UNION ALL SELECT *, 1 AS block FROM (" +
         blockSql(columns, hasCurrentSet, "IN (2, 4, 6)",
                  "i.processing_state DESC, i.modified_at DESC, i.id DESC") +
         ")) ORDER BY block, processing_state DESC, modified_at DESC, id DESC LIMIT ?";
}

// The by-id form names its items itself, so the terminal marker does not hide them. Parameters: Set
// id, then the slice's ids.
std::string byIdSql(std::string_view columns, bool hasCurrentSet, std::size_t idCount) {
  return "SELECT " + std::string(columns) + setJoin(hasCurrentSet) + readyRule() + " AND i.id IN (" +
         detail::placeholders(idCount) + ")";
}

// Pending items get a quarter of the list and never fewer than 10 places; what one block leaves
// empty is not handed to the other.
struct Shares {
  std::int64_t pending = 0;
  std::int64_t rest = 0;
};

Shares sharesOf(std::int64_t limit) {
  const std::int64_t pending = std::max<std::int64_t>(10, std::min(limit / 4, limit));
  return {pending, std::max<std::int64_t>(0, limit - pending)};
}

void readCommon(sqlite3_stmt* statement, Item& item, PipelineProcessingState& state, DbDate& stateUpdatedAt) {
  item = ItemStore::decodeItem(statement);
  state = pipelineProcessingStateFrom(sqlite3_column_int64(statement, kStateColumn));
  stateUpdatedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, kStateUpdatedAtColumn));
}

// The row mapping and columns of the two record kinds.
struct CandidateRows {
  using Record = PipelineCandidate;
  static constexpr std::string_view columns = kCandidateColumns;
  static Record read(sqlite3_stmt* statement) {
    Record record;
    readCommon(statement, record.item, record.state, record.stateUpdatedAt);
    return record;
  }
};

struct HeaderRows {
  using Record = PipelineCandidateHeader;
  static constexpr std::string_view columns = kHeaderColumns;
  static Record read(sqlite3_stmt* statement) {
    Record record;
    readCommon(statement, record.item, record.state, record.stateUpdatedAt);
    record.embeddingRetryNotBefore = columnRetrySeconds(statement, kFirstRetryColumn);
    record.summaryRetryNotBefore = columnRetrySeconds(statement, kFirstRetryColumn + 1);
    record.titleRetryNotBefore = columnRetrySeconds(statement, kFirstRetryColumn + 2);
    record.tagsRetryNotBefore = columnRetrySeconds(statement, kFirstRetryColumn + 3);
    return record;
  }
};

// Steps to the end or to the first failing step, appending each row; false when a step failed.
template <class Rows>
bool appendRows(sqlite3_stmt* statement, std::vector<typename Rows::Record>& records) {
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) records.push_back(Rows::read(statement));
  return code == SQLITE_DONE;
}

// A read on a kept statement that names an index. When an index it names went after it was
// prepared, its first step fails (SQLite prepares it again and finds the index missing) and the
// statement is not kept; the read then runs once more on a statement taken afresh, which prepares
// without the index. run takes the statement and says whether it got its answer.
template <class Run>
void runKeptIndexed(SourcesDatabase& database, sqlite3* connection, const std::string& sql, Run run) {
  if (run(detail::takeIndexed(database.reusableStatements(), connection, sql))) return;
  run(detail::takeIndexed(database.reusableStatements(), connection, sql));
}

template <class Rows>
std::vector<typename Rows::Record> listLimited(SourcesDatabase& database, std::string_view signature,
                                               std::int64_t limit) {
  database.debugAssertOnReadQueue(signature);
  // SQLite reads a negative LIMIT as none at all; the pipeline's batch stays bounded.
  if (limit <= 0) return {};
  const std::optional<std::string> currentSet = database.sources().currentDataSetIdFromDefaults(false);
  const Shares shares = sharesOf(limit);

  // Kept prepared: the pipeline asks for its next batch after every pass and on its idle polls,
  // and preparing the two-block union costs more than running it when little is ready.
  static const std::string withSet = limitedSql(Rows::columns, true);
  static const std::string withoutSet = limitedSql(Rows::columns, false);
  ReadLease lease = database.internals().readLease();
  std::vector<typename Rows::Record> records;
  runKeptIndexed(
      database, lease.get(), currentSet ? withSet : withoutSet, [&](ReusableStatements::Lease statement) {
        if (!statement.ok()) return false;
        int index = 1;
        for (const std::int64_t share : {shares.pending, shares.rest}) {
          if (currentSet) detail::bindTextCopy(statement, index++, *currentSet);
          sqlite3_bind_double(statement, index++, EmbeddingTerminalFailure::kRetryNotBeforeSeconds);
          sqlite3_bind_int64(statement, index++, share);
        }
        sqlite3_bind_int64(statement, index, limit);
        // Rows already read are kept: a step failing after them is not run again.
        return appendRows<Rows>(statement, records) || !records.empty();
      });
  return records;
}

// One statement per slice of 900 ids, the answers one after the other. Each id is asked once, so
// an item named twice, even in two slices, comes back once. As for a single statement, a slice
// that does not prepare leaves the whole answer empty and a failing step ends it.
template <class Rows>
std::vector<typename Rows::Record> listByIds(SourcesDatabase& database, std::string_view signature,
                                             const std::vector<std::int64_t>& itemIds) {
  database.debugAssertOnReadQueue(signature);
  std::vector<std::int64_t> ids;
  for (std::int64_t id : itemIds) {
    if (id > 0) ids.push_back(id);
  }
  ids = detail::distinctIds(ids);
  if (ids.empty()) return {};
  const std::optional<std::string> currentSet = database.sources().currentDataSetIdFromDefaults(false);

  ReadLease lease = database.internals().readLease();
  std::vector<typename Rows::Record> records;
  for (std::span<const std::int64_t> slice : detail::slicesOf(ids)) {
    Statement statement(lease.get(), byIdSql(Rows::columns, currentSet.has_value(), slice.size()));
    if (!statement.ok()) return {};
    int index = 1;
    if (currentSet) detail::bindTextCopy(statement, index++, *currentSet);
    detail::bindInt64s(statement, index, slice);
    if (!appendRows<Rows>(statement, records)) break;
  }
  return records;
}

// Column 13 takes the first summary in the language (bound first); the batch's ids follow.
std::string schedulingFactsSql(std::size_t idCount) {
  return "SELECT i.id, i.embedding_retry_count, i.embedding_retry_not_before, i.summary_retry_count, "
         "i.summary_retry_not_before, i.title_retry_count, i.title_retry_not_before, i.tags_retry_count, "
         "i.tags_retry_not_before, i.failed_at_stage, i.failure_reason, "
         "EXISTS (SELECT 1 FROM chunks c WHERE c.item_id = i.id), s.is_internal, "
         "(SELECT su.summary FROM item_summaries su WHERE su.item_id = i.id AND su.lang = ? LIMIT 1), "
         "i.title_model, i.tags_llm_ts, "
         "EXISTS (SELECT 1 FROM item_tags t WHERE t.item_id = i.id AND t.source = 'llm') "
         "FROM items i JOIN sources s ON s.id = i.source_id WHERE i.id IN (" +
         detail::placeholders(idCount) + ")";
}

PipelineSchedulingFacts readSchedulingFacts(sqlite3_stmt* statement) {
  PipelineSchedulingFacts facts;
  facts.controlInfo = readPipelineControlInfo(statement, 1);
  facts.hasChunks = sqlite3_column_int64(statement, 11) != 0;
  facts.sourceIsInternal = sqlite3_column_int64(statement, 12) != 0;
  facts.summaryText = columnNullableText(statement, 13);
  const std::optional<std::string> modelTitle = columnNullableText(statement, 14);
  facts.hasModelTitle = modelTitle && !trimWhitespaceAndNewlines(*modelTitle).empty();
  facts.tagsLLMTimestamp = SourcesDatabase::columnDate(statement, 15);
  facts.hasLLMTags = sqlite3_column_int64(statement, 16) != 0;
  return facts;
}

// Ready work under rules looser than the lists' (demo items and terminal failures count), items in
// a stage's hands, and those of them whose state time (missing: 0) lies before the cut-off (?2);
// the Set id (?1) in each join. Each part asks the state index for its states only.
std::string watchdogSql(bool hasCurrentSet) {
  std::string join = itemsByStateJoin(hasCurrentSet);
  if (hasCurrentSet) join.replace(join.find("s.set_id = ?"), 12, "s.set_id = ?1");
  const std::string inHand =
      join + " WHERE i.processing_state IN (1, 3, 5, 7) AND (i.deleted IS NULL OR i.deleted = 0)";
  return "SELECT EXISTS (SELECT 1" + join +
         " WHERE i.processing_state IN (0, 2, 4, 6) AND (i.deleted IS NULL OR i.deleted = 0) AND "
         "(i.processing_state = 0 OR i.content NOT IN " +
         extractionPlaceholderSqlList() + ")), (SELECT COUNT(*)" + inHand + "), (SELECT COUNT(*)" + inHand +
         " AND COALESCE(i.processing_state_updated_at, 0) < ?2)";
}

}  // namespace

std::vector<PipelineCandidate> ProcessingStateStore::listStrictPipelineCandidates(std::int64_t limit) {
  return listLimited<CandidateRows>(database_, "listStrictPipelineCandidates(limit:)", limit);
}

std::vector<PipelineCandidate> ProcessingStateStore::listStrictPipelineCandidatesForItemIds(
    const std::vector<std::int64_t>& itemIds) {
  return listByIds<CandidateRows>(database_, "listStrictPipelineCandidates(itemIds:)", itemIds);
}

std::vector<PipelineCandidateHeader> ProcessingStateStore::listStrictPipelineCandidateHeaders(
    std::int64_t limit) {
  return listLimited<HeaderRows>(database_, "listStrictPipelineCandidateHeaders(limit:)", limit);
}

std::vector<PipelineCandidateHeader> ProcessingStateStore::listStrictPipelineCandidateHeadersForItemIds(
    const std::vector<std::int64_t>& itemIds) {
  return listByIds<HeaderRows>(database_, "listStrictPipelineCandidateHeaders(itemIds:)", itemIds);
}

PipelineSchedulingFactsMap ProcessingStateStore::pipelineSchedulingFacts(
    const std::vector<std::int64_t>& itemIds, std::string_view languageCode) {
  database_.debugAssertOnReadQueue("pipelineSchedulingFacts(itemIds:languageCode:)");
  std::vector<std::int64_t> ids;
  for (std::int64_t id : itemIds) {
    if (id > 0) ids.push_back(id);
  }
  ids = detail::distinctIds(ids);
  if (ids.empty()) return {};

  ReadLease lease = database_.internals().readLease();
  PipelineSchedulingFactsMap facts;
  // Each batch stands alone: a failing one loses its own items only.
  for (std::span<const std::int64_t> batch : detail::slicesOf(ids)) {
    Statement statement(lease.get(), schedulingFactsSql(batch.size()));
    if (!statement.ok()) continue;
    detail::bindTextCopy(statement, 1, languageCode);
    detail::bindInt64s(statement, 2, batch);
    while (statement.step() == SQLITE_ROW) {
      facts.insert_or_assign(sqlite3_column_int64(statement, 0), readSchedulingFacts(statement));
    }
  }
  return facts;
}

WatchdogMetrics ProcessingStateStore::watchdogMetrics(DbDate staleBefore) {
  database_.debugAssertOnReadQueue("watchdogMetrics(staleBefore:)");
  const std::optional<std::string> currentSet = database_.sources().currentDataSetIdFromDefaults(false);

  // Kept prepared: the watchdog asks on a timer whether or not anything happens.
  static const std::string withSet = watchdogSql(true);
  static const std::string withoutSet = watchdogSql(false);
  ReadLease lease = database_.internals().readLease();
  WatchdogMetrics metrics;
  runKeptIndexed(database_, lease.get(), currentSet ? withSet : withoutSet,
                 [&](ReusableStatements::Lease statement) {
                   if (!statement.ok()) return false;
                   if (currentSet) detail::bindTextCopy(statement, 1, *currentSet);
                   sqlite3_bind_double(statement, 2, secondsSince1970(staleBefore));
                   if (statement.step() != SQLITE_ROW) return false;
                   metrics.hasCandidates = sqlite3_column_int64(statement, 0) != 0;
                   metrics.inProgressCount = sqlite3_column_int64(statement, 1);
                   metrics.staleInProgressCount = sqlite3_column_int64(statement, 2);
                   return true;
                 });
  return metrics;
}

}  // namespace quorvel
