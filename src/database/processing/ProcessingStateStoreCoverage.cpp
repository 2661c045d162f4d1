// The one-row read behind the pipeline's check that a stage's result may still be stored, and the
// coverage counts behind the status bar's coverage figures. The items' part is read in one pass
// over the source's coverage index, which holds every column it needs: the rows themselves, whose
// later columns lie past the content, are never read; the days take one seek in it per day. A library that
// has not changed since the last read is not read again.
#include "database/processing/ProcessingStateStore.h"

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

namespace {

// An item counts as titled and tagged once however many model tags it carries; whether a model
// tagged it is one look-up in the tags' index by item and giver. The days are told apart by the
// number of the UTC day, worked out as SQLite's own date functions work it out (a time in
// milliseconds since the start of its Julian calendar, rounded, its days starting at midnight; NULL
// where date() gives none: text, or a time outside years -4713 to 9999). They are counted without
// visiting every item: the coverage index holds a source's times in order, so each step seeks the
// first time past the end of the last day found (a millisecond early, so no rounding of the day's
// end can step over a time; a time found still on that day is passed over at the next step). Text
// sorts after every number, so the upper bound leaves it out; times just outside the years SQLite
// names are stepped through one by one and count no day.
constexpr std::string_view kCoverageItemsSql =
    "SELECT COUNT(*), (WITH RECURSIVE d(t) AS ("
    "SELECT (SELECT MIN(x.modified_at) FROM items x INDEXED BY idx_items_source_coverage "
    "WHERE x.source_id = ?1 AND x.modified_at >= -210866760001.0 AND x.modified_at <= 253402300801.0) "
    "UNION ALL SELECT (SELECT MIN(x.modified_at) FROM items x INDEXED BY idx_items_source_coverage "
    "WHERE x.source_id = ?1 AND x.modified_at <= 253402300801.0 AND x.modified_at > "
    "CASE WHEN d.t * 1000.0 + 210866760000000.0 < 0 THEN d.t "
    "ELSE MAX(d.t, (((CAST(d.t * 1000.0 + 210866760000000.0 + 0.5 AS INTEGER) + 43200000) / 86400000 + 1) "
    "* 86400000 - 43200000 - 210866760000000.0 - 0.5) / 1000.0 - 0.001) END) "
    "FROM d WHERE d.t IS NOT NULL) "
    "SELECT COUNT(DISTINCT CASE WHEN d.t * 1000.0 + 210866760000000.0 >= 0 "
    "AND CAST(d.t * 1000.0 + 210866760000000.0 + 0.5 AS INTEGER) <= 464269060799999 "
    "THEN (CAST(d.t * 1000.0 + 210866760000000.0 + 0.5 AS INTEGER) + 43200000) / 86400000 END) FROM d), "
    "COALESCE(SUM(CASE WHEN i.title_model IS NOT NULL AND LENGTH(TRIM(i.title_model)) > 0 AND EXISTS "
    "(SELECT 1 FROM item_tags it WHERE it.item_id = i.id AND it.source = 'llm') THEN 1 ELSE 0 END), 0) "
    "FROM items i INDEXED BY idx_items_source_coverage WHERE i.source_id = ?1";
constexpr std::string_view kCoverageNoteSummariesSql =
    "SELECT COUNT(*) FROM items i INDEXED BY idx_items_source CROSS JOIN item_summaries ns "
    "ON ns.item_id = i.id AND ns.lang = ? WHERE i.source_id = ?";
constexpr std::string_view kCoverageDailySql =
    "SELECT COUNT(*) FROM daily_summaries WHERE source_id = ? AND lang = ?";
constexpr std::string_view kCoverageDaypartSql =
    "SELECT COUNT(*) FROM daypart_summaries WHERE source_id = ? AND lang = ?";

// Steps a prepared count once; false when it gives no row.
bool stepCount(Statement& statement, std::int64_t& into) {
  if (!statement.ok() || statement.step() != SQLITE_ROW) return false;
  into += sqlite3_column_int64(statement, 0);
  return true;
}

Statement prepareBoundCount(sqlite3* connection, std::string_view sql, std::int64_t sourceId,
                            std::string_view lang) {
  Statement statement(connection, sql);
  if (!statement.ok()) return statement;
  sqlite3_bind_int64(statement, 1, sourceId);
  detail::bindTextCopy(statement, 2, lang);
  return statement;
}

constexpr std::string_view kVisibleItemSourceAndSetSql =
    "SELECT i.source_id, s.set_id FROM items i LEFT JOIN sources s ON s.id = i.source_id "
    "WHERE i.id = ? AND (i.deleted IS NULL OR i.deleted = 0) LIMIT 1";

}  // namespace

std::optional<ProcessingStateStore::ItemSourceAndSet> ProcessingStateStore::visibleItemSourceAndSet(
    std::int64_t itemId) {
  database_.debugAssertOnReadQueue("visibleItemSourceAndSet(itemId:)");
  ReadLease lease = database_.internals().readLease();
  if (!lease) return std::nullopt;
  // Kept prepared: the check runs several times for every item the pipeline takes.
  ReusableStatements::Lease statement =
      database_.reusableStatements().take(lease.get(), kVisibleItemSourceAndSetSql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  ItemSourceAndSet found;
  found.sourceId = sqlite3_column_int64(statement, 0);
  if (sqlite3_column_type(statement, 1) != SQLITE_NULL) {
    std::string setId = trimWhitespaceAndNewlines(columnText(statement, 1));
    if (!setId.empty()) found.setId = std::move(setId);
  }
  return found;
}

CoverageCounts ProcessingStateStore::coverageCounts(const std::vector<std::string>& namespaces,
                                                    std::string_view lang) {
  database_.debugAssertOnReadQueue("coverageCounts(namespaces:lang:)");
  ReadLease lease = database_.internals().readLease();
  if (!lease) return {};
  std::string scope(lang);
  for (const std::string& sourceNamespace : namespaces) scope += "\n" + sourceNamespace;
  DatabaseReading before = readDatabaseReading(database_, lease.get(), std::move(scope));
  if (auto unchanged = coverageMemo_.valueIfUnchanged(before)) return *unchanged;

  CoverageCounts counts;
  bool complete = true;
  for (const std::string& sourceNamespace : namespaces) {
    const std::optional<std::int64_t> sourceId = detail::sourceIdForNamespace(lease.get(), sourceNamespace);
    if (!sourceId) continue;
    Statement items = detail::prepareIndexed(lease.get(), kCoverageItemsSql);
    if (items.ok()) sqlite3_bind_int64(items, 1, *sourceId);
    if (stepCount(items, counts.notes)) {
      counts.days += sqlite3_column_int64(items, 1);
      counts.titledTagged += sqlite3_column_int64(items, 2);
    } else {
      complete = false;
    }
    Statement summaries = detail::prepareIndexed(lease.get(), kCoverageNoteSummariesSql);
    if (summaries.ok()) {
      detail::bindTextCopy(summaries, 1, lang);
      sqlite3_bind_int64(summaries, 2, *sourceId);
    }
    complete = stepCount(summaries, counts.noteSummaries) && complete;
    Statement daily = prepareBoundCount(lease.get(), kCoverageDailySql, *sourceId, lang);
    complete = stepCount(daily, counts.dailySummaries) && complete;
    Statement dayparts = prepareBoundCount(lease.get(), kCoverageDaypartSql, *sourceId, lang);
    complete = stepCount(dayparts, counts.daypartSummaries) && complete;
  }
  // A count that failed is not kept: the next pass reads it again.
  if (complete) coverageMemo_.record(std::move(before), counts);
  return counts;
}

}  // namespace quorvel
