// The end of an index session or a Mail sync, recorded as one unit: the cached summaries of the days
// the session touched are dropped, the completion time is written and the updated Mail configuration
// is stored, all in one strict mutation savepoint, so a reader never sees a new completion time next
// to a summary built from the items before it, and a failure leaves nothing half done.
#include "database/sources/SourceStore.h"

#include <charconv>
#include <chrono>
#include <set>
#include <string>
#include <system_error>

#include "core/time/DateStringCache.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

constexpr std::string_view kDeleteDailySql = "DELETE FROM daily_summaries WHERE source_id = ? AND day = ?";
constexpr std::string_view kDeleteDaypartSql =
    "DELETE FROM daypart_summaries WHERE source_id = ? AND day = ?";
constexpr std::string_view kDeleteMultiDailySql =
    "DELETE FROM multi_source_daily_summaries WHERE day = ? AND instr(source_namespaces, ?) > 0";
constexpr std::string_view kDeleteMultiDaypartSql =
    "DELETE FROM multi_source_daypart_summaries WHERE day = ? AND instr(source_namespaces, ?) > 0";

// Seconds since 1970 as a double, from whole seconds and the rest apart: converting the nanosecond
// count in one step rounds it to 53 bits first, which turns a quarter second past 1700000000 into
// 1700000000.2499998.
double preciseSecondsSince1970(DbDate date) {
  const auto sinceEpoch = date.time_since_epoch();
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - wholeSeconds);
  return static_cast<double>(wholeSeconds.count()) + static_cast<double>(rest.count()) / 1e9;
}

// The day keys of the affected times in the order given, each once: a long session names the same
// day for many items, and a second pass over a day could only find nothing.
std::vector<std::string> distinctDayKeys(const std::vector<DbDate>& affectedDays) {
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> seen;
  for (const DbDate& date : affectedDays) {
    std::string key = DateStringCache::shared().dayKey(date);
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

std::string SourceStore::lastScanCompletedText(DbDate completedAt) {
  // Nanosecond time points stay within about 9.3e9 seconds of 1970, so the fixed form is short.
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer,
                                          preciseSecondsSince1970(completedAt), std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void SourceStore::finalizeIndexSessionAtomically(std::int64_t sourceId, std::string_view sourceNamespace,
                                                 const std::vector<DbDate>& affectedDays,
                                                 std::optional<DbDate> completedAt,
                                                 const std::optional<MailSourceConfig>& mailConfig,
                                                 std::string_view operation) {
  database_.debugAssertOnDBQueue(
      "finalizeIndexSessionAtomically(sourceId:namespace:affectedDays:completedAt:mailConfig:operation:)");
  const std::string name(operation);
  // The separators make the namespace match only as a whole entry of "|a|b|": "b" never matches
  // inside "|ab|" or "|b2|".
  const std::string needle = "|" + std::string(sourceNamespace) + "|";
  const std::vector<std::string> dayKeys = distinctDayKeys(affectedDays);

  database_.withStrictMutationSavepoint(operation, [&] {
    for (const std::string& day : dayKeys) {
      const auto bySource = [&](sqlite3_stmt* statement) {
        database_.strictTrackedBindInt64(statement, 1, sourceId);
        database_.bindText(day, statement, 2);
      };
      const auto byNamespace = [&](sqlite3_stmt* statement) {
        database_.bindText(day, statement, 1);
        database_.bindText(needle, statement, 2);
      };
      database_.executeUpdateThrowing(kDeleteDailySql, name + ".daily", bySource);
      database_.executeUpdateThrowing(kDeleteDaypartSql, name + ".daypart", bySource);
      database_.executeUpdateThrowing(kDeleteMultiDailySql, name + ".multiDaily", byNamespace);
      database_.executeUpdateThrowing(kDeleteMultiDaypartSql, name + ".multiDaypart", byNamespace);
    }
    if (!completedAt) return;
    database_.setKVThrowing(sourceId, kLastScanCompletedKey, lastScanCompletedText(*completedAt),
                            name + ".completion");
    if (mailConfig) updateSourceConfigThrowing(sourceId, mailConfig->toDictionary(), name + ".mailConfig");
  });
}

void SourceStore::recordSourceSyncCompletionAtomically(std::int64_t sourceId, DbDate completedAt,
                                                       const std::optional<MailSourceConfig>& mailConfig,
                                                       std::string_view operation) {
  database_.debugAssertOnDBQueue(
      "recordSourceSyncCompletionAtomically(sourceId:completedAt:mailConfig:operation:)");
  const std::string name(operation);
  database_.withStrictMutationSavepoint(operation, [&] {
    database_.setKVThrowing(sourceId, kLastScanCompletedKey, lastScanCompletedText(completedAt),
                            name + ".completion");
    if (mailConfig) updateSourceConfigThrowing(sourceId, mailConfig->toDictionary(), name + ".mailConfig");
  });
}

}  // namespace quorvel
