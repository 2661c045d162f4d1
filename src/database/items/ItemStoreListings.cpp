// The items of one source in the shapes their callers need: full items of a calendar day or of an
// hour of it (summaries), all visible items (reconciliation), row ids, stable ids, the stable ids
// of content an earlier version cut short, and light note headers for the timeline's ranges.
// Every read is one statement after at most one namespace lookup; failures give an empty list, except
// in the throwing form of the full list, which the reconciliation must not take for an empty source.
#include "database/items/ItemStore.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

using detail::bindTextCopy;

constexpr const char* kItemsInWindowSql =
    "SELECT id, source_id, item_id, display_name, title, content, created_at, modified_at, word_count, "
    "metadata_json, is_starred, starred_at FROM items "
    "WHERE source_id = ? AND modified_at >= ? AND modified_at < ? ORDER BY modified_at ASC";

constexpr const char* kSourceIdByNamespaceSql = "SELECT id FROM sources WHERE namespace = ? LIMIT 1";

constexpr const char* kAllVisibleItemsSql =
    "SELECT id, source_id, item_id, display_name, title, content, created_at, modified_at, word_count, "
    "metadata_json FROM items WHERE source_id = ? AND (deleted IS NULL OR deleted = 0) "
    "ORDER BY modified_at DESC";

constexpr const char* kAllNoteHeadersSql =
    "SELECT id, display_name AS filepath, title, modified_at, word_count FROM items "
    "WHERE source_id = ? AND (deleted IS NULL OR deleted = 0) ORDER BY modified_at DESC";

constexpr const char* kRecentNoteHeadersOfSourceSql =
    "SELECT id, display_name AS filepath, title, modified_at, word_count FROM items "
    "WHERE modified_at > ? AND (deleted IS NULL OR deleted = 0) AND source_id = ? ORDER BY modified_at DESC";

constexpr const char* kRecentNoteHeadersSql =
    "SELECT id, display_name AS filepath, title, modified_at, word_count FROM items "
    "WHERE modified_at > ? AND (deleted IS NULL OR deleted = 0) ORDER BY modified_at DESC";

constexpr double kSecondsPerHour = 3600;
constexpr double kSecondsPerDay = 86400;

// A negative id is no source: the namespace lookup of the listings ends the read with nothing.
std::optional<std::int64_t> listingSourceId(sqlite3* handle, std::string_view sourceNamespace) {
  const auto sourceId = detail::sourceIdForNamespace(handle, sourceNamespace);
  if (!sourceId || *sourceId < 0) return std::nullopt;
  return sourceId;
}

// Start of the calendar day that contains the instant and start of the day after it, in seconds
// since 1970, in the zone (the process's zone for an empty id). A midnight the clocks skip starts
// the day at the first instant that exists; a repeated one at its first occurrence.
struct DayWindow {
  double start = 0;
  double endExclusive = 0;
};

std::optional<DayWindow> calendarDayWindow(DbDate day, std::string_view timeZoneId) {
  std::unique_ptr<icu::TimeZone> zone(
      timeZoneId.empty() ? icu::TimeZone::createDefault()
                         : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(
                               timeZoneId.data(), static_cast<int32_t>(timeZoneId.size())))));
  if (!zone) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(zone.release(), status);
  if (U_FAILURE(status)) return std::nullopt;
  calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  const UDate instant = std::floor(secondsSince1970(day) * 1000.0);
  auto startOfDay = [&](int dayOffset) -> std::optional<double> {
    calendar.setTime(instant, status);
    const int32_t dayOfMonth = calendar.get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
    // The lenient calendar carries a day past the month's end into the next month.
    calendar.set(UCAL_DATE, dayOfMonth + dayOffset);
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    const UDate start = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return start / 1000.0;
  };
  const auto start = startOfDay(0);
  const auto end = startOfDay(1);
  if (!start || !end) return std::nullopt;
  return DayWindow{*start, *end};
}

Item decodeItemInWindow(sqlite3_stmt* statement) {
  Item item = ItemStore::decodeItem(statement);
  item.isStarred = sqlite3_column_int64(statement, 10) == 1;
  if (sqlite3_column_type(statement, 11) != SQLITE_NULL) {
    item.starredAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 11));
  }
  // Soft-deleted rows are listed too, and reported as not deleted.
  item.isDeleted = false;
  item.deletedAt = std::nullopt;
  return item;
}

std::vector<Item> itemsInWindow(sqlite3* handle, std::int64_t sourceId, double start, double endExclusive) {
  Statement statement(handle, kItemsInWindowSql);
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, sourceId);
  sqlite3_bind_double(statement, 2, start);
  sqlite3_bind_double(statement, 3, endExclusive);
  std::vector<Item> items;
  while (statement.step() == SQLITE_ROW) items.push_back(decodeItemInWindow(statement));
  return items;
}

std::vector<NoteHeader> noteHeaders(Statement& statement) {
  std::vector<NoteHeader> headers;
  while (statement.step() == SQLITE_ROW) {
    NoteHeader header;
    header.id = sqlite3_column_int64(statement, 0);
    header.filepath = columnText(statement, 1);
    header.title = columnText(statement, 2);
    header.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 3));
    header.wordCount = sqlite3_column_int64(statement, 4);
    headers.push_back(std::move(header));
  }
  return headers;
}

std::vector<std::string> stableIds(Statement& statement) {
  std::vector<std::string> ids;
  while (statement.step() == SQLITE_ROW) {
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL) continue;
    ids.push_back(columnText(statement, 0));
  }
  return ids;
}

}  // namespace

// ---- Full items by day, by hour and all ----------------------------------------------------------

std::vector<Item> ItemStore::getItemsForDay(std::string_view sourceNamespace, DbDate day,
                                            std::string_view timeZoneId) {
  database_.debugAssertOnReadQueue("getItemsForDay(sourceNamespace:day:)");
  ReadLease lease = database_.internals().readLease();
  const auto sourceId = listingSourceId(lease.get(), sourceNamespace);
  if (!sourceId) return {};
  const auto window = calendarDayWindow(day, timeZoneId);
  if (!window) return {};
  return itemsInWindow(lease.get(), *sourceId, window->start, window->endExclusive);
}

std::vector<Item> ItemStore::getItemsForHour(std::string_view sourceNamespace, DbDate day, std::int64_t hour,
                                             std::string_view timeZoneId) {
  database_.debugAssertOnReadQueue("getItemsForHour(sourceNamespace:day:hour:)");
  ReadLease lease = database_.internals().readLease();
  const auto sourceId = listingSourceId(lease.get(), sourceNamespace);
  if (!sourceId) return {};
  const auto window = calendarDayWindow(day, timeZoneId);
  if (!window) return {};
  // Hours are elapsed time from the day's start, not wall-clock hours: on a day the clocks change,
  // the windows after the change are shifted against the wall clock.
  const double start = window->start + static_cast<double>(hour) * kSecondsPerHour;
  return itemsInWindow(lease.get(), *sourceId, start, start + kSecondsPerHour);
}

std::vector<Item> ItemStore::getAllItems(std::string_view sourceNamespace) {
  database_.debugAssertOnReadQueue("getAllItems(sourceNamespace:)");
  ReadLease lease = database_.internals().readLease();
  const auto sourceId = listingSourceId(lease.get(), sourceNamespace);
  if (!sourceId) return {};
  Statement statement(lease.get(), kAllVisibleItemsSql);
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, *sourceId);
  std::vector<Item> items;
  while (statement.step() == SQLITE_ROW) {
    // decodeItem reports every item unstarred and not deleted, whatever is stored.
    Item item = decodeItem(statement);
    item.sourceId = *sourceId;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<Item> ItemStore::getAllItemsThrowing(std::string_view sourceNamespace) {
  database_.debugAssertOnReadQueue("getAllItemsThrowing(sourceNamespace:)");
  ReadLease lease = database_.internals().readLease();
  sqlite3* db = lease.get();
  // The lookup is strict too: a lookup that fails must not read as a source with no items.
  Statement lookup(db, kSourceIdByNamespaceSql);
  if (!lookup.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, "getAllItems.source.prepare", db);
  }
  bindTextCopy(lookup, 1, sourceNamespace);
  const int found = lookup.step();
  if (found == SQLITE_DONE) return {};
  if (found != SQLITE_ROW) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, "getAllItems.source.step", db);
  }
  const std::int64_t sourceId = sqlite3_column_int64(lookup, 0);
  if (sourceId < 0) return {};
  Statement statement(db, kAllVisibleItemsSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, "getAllItems.prepare", db);
  }
  sqlite3_bind_int64(statement, 1, sourceId);
  std::vector<Item> items;
  int code = SQLITE_ROW;
  while ((code = statement.step()) == SQLITE_ROW) {
    Item item = decodeItem(statement);
    item.sourceId = sourceId;
    items.push_back(std::move(item));
  }
  if (code != SQLITE_DONE) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, "getAllItems.step", db);
  }
  return items;
}

// ---- Ids ---------------------------------------------------------------------------------------------

std::vector<std::int64_t> ItemStore::listItemRowIds(std::string_view sourceNamespace) {
  database_.debugAssertOnReadQueue("listItemRowIds(sourceNamespace:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(
      lease.get(),
      "SELECT i.id FROM items i JOIN sources s ON s.id = i.source_id "
      "WHERE s.namespace = ? AND (i.deleted IS NULL OR i.deleted = 0) ORDER BY i.modified_at DESC");
  if (!statement.ok()) return {};
  bindTextCopy(statement, 1, sourceNamespace);
  std::vector<std::int64_t> ids;
  while (statement.step() == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  return ids;
}

std::vector<std::int64_t> ItemStore::listItemRowIdsWithContent(std::string_view sourceNamespace,
                                                               const std::vector<std::string_view>& contents) {
  database_.debugAssertOnReadQueue("listItemRowIdsWithContent(sourceNamespace:contents:)");
  if (contents.empty()) return {};
  ReadLease lease = database_.internals().readLease();
  const auto sourceId = listingSourceId(lease.get(), sourceNamespace);
  if (!sourceId) return {};
  std::string sql = "SELECT id FROM items WHERE source_id = ? AND (deleted IS NULL OR deleted = 0) AND content IN (?";
  for (std::size_t i = 1; i < contents.size(); ++i) sql += ", ?";
  sql += ") ORDER BY modified_at DESC";
  Statement statement(lease.get(), sql.c_str());
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, *sourceId);
  for (std::size_t i = 0; i < contents.size(); ++i) bindTextCopy(statement, static_cast<int>(i) + 2, contents[i]);
  std::vector<std::int64_t> ids;
  while (statement.step() == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  return ids;
}

std::vector<std::string> ItemStore::getAllItemIdsForSource(std::int64_t sourceId) {
  database_.debugAssertOnReadQueue("getAllItemIdsForSource(sourceId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), "SELECT item_id FROM items WHERE source_id = ?");
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, sourceId);
  return stableIds(statement);
}

std::vector<std::string> ItemStore::getStableIdsWithLegacyTruncatedContentSignature(std::int64_t sourceId) {
  database_.debugAssertOnReadQueue("getStableIdsWithLegacyTruncatedContentSignature(sourceId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(),
                      "SELECT item_id FROM items WHERE source_id = ? AND length(content) = ? "
                      "AND (deleted IS NULL OR deleted = 0)");
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, sourceId);
  sqlite3_bind_int64(statement, 2, kLegacyTruncatedContentLength);
  return stableIds(statement);
}

// ---- Note headers, asynchronously ----------------------------------------------------------------

asio::awaitable<std::vector<NoteHeader>> ItemStore::getAllNoteHeadersAsync(std::string sourceNamespace) {
  auto block = [this, sourceNamespace = std::move(sourceNamespace)] {
    ReadLease lease = database_.internals().readLease();
    const auto sourceId = listingSourceId(lease.get(), sourceNamespace);
    if (!sourceId) return std::vector<NoteHeader>{};
    Statement statement(lease.get(), kAllNoteHeadersSql);
    if (!statement.ok()) return std::vector<NoteHeader>{};
    sqlite3_bind_int64(statement, 1, *sourceId);
    return noteHeaders(statement);
  };
  return database_.performRead(std::move(block));
}

asio::awaitable<std::vector<NoteHeader>> ItemStore::getRecentNoteHeadersAsync(
    std::int64_t days, std::optional<std::string> sourceNamespace) {
  // Plain elapsed days before the call, no calendar; the cut-off itself is excluded.
  const double cutoff =
      secondsSince1970(database_.clock().wallNow()) - static_cast<double>(days) * kSecondsPerDay;
  auto block = [this, cutoff, sourceNamespace = std::move(sourceNamespace)] {
    ReadLease lease = database_.internals().readLease();
    if (!sourceNamespace) {
      Statement statement(lease.get(), kRecentNoteHeadersSql);
      if (!statement.ok()) return std::vector<NoteHeader>{};
      sqlite3_bind_double(statement, 1, cutoff);
      return noteHeaders(statement);
    }
    // A namespace without a source lists nothing, never every source.
    const auto sourceId = listingSourceId(lease.get(), *sourceNamespace);
    if (!sourceId) return std::vector<NoteHeader>{};
    Statement statement(lease.get(), kRecentNoteHeadersOfSourceSql);
    if (!statement.ok()) return std::vector<NoteHeader>{};
    sqlite3_bind_double(statement, 1, cutoff);
    sqlite3_bind_int64(statement, 2, *sourceId);
    return noteHeaders(statement);
  };
  return database_.performRead(std::move(block));
}

}  // namespace quorvel
