// Set rows and the current Set: the rows of sets, the back-fill of sources without a Set, and the
// reading, validation and repair of the current-Set setting that every Set-scoped query relies on.
// Lookups are lenient: a failed statement is the empty answer and nothing is logged.
#include "database/sources/SourceStore.h"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kMainSetName = "Main";
// A settings read slower than this is reported.
constexpr auto kSlowCurrentSetIdRead = std::chrono::milliseconds(250);

}  // namespace

// ---- Set rows ------------------------------------------------------------------------------------

void SourceStore::upsertDataSet(std::string_view id, std::string_view name) {
  database_.debugAssertOnDBQueue("upsertDataSet(id:name:)");
  // A rename keeps the row's created_at, so the oldest Set stays the oldest.
  database_.executeUpdate(
      "INSERT INTO sets (id, name, created_at) VALUES (?, ?, strftime('%s','now')) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name",
      [&](sqlite3_stmt* statement) {
        database_.bindText(id, statement, 1);
        database_.bindText(name, statement, 2);
      });
}

std::vector<SourceStore::DataSetInfo> SourceStore::listDataSets() {
  database_.debugAssertOnReadQueue("listDataSets()");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), "SELECT id, name, created_at FROM sets ORDER BY created_at ASC");
  if (!statement.ok()) return {};
  std::vector<DataSetInfo> sets;
  int code = SQLITE_ROW;
  while ((code = statement.step()) == SQLITE_ROW) {
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL ||
        sqlite3_column_type(statement, 1) == SQLITE_NULL) {
      continue;
    }
    sets.push_back(DataSetInfo{columnText(statement, 0), columnText(statement, 1),
                               SourcesDatabase::columnDate(statement, 2)});
  }
  if (code != SQLITE_DONE) return {};
  return sets;
}

std::optional<std::string> SourceStore::getDataSetName(std::string_view id) {
  database_.debugAssertOnReadQueue("getDataSetName(id:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), "SELECT name FROM sets WHERE id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  database_.bindText(id, statement, 1);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return columnNullableText(statement, 0);
}

void SourceStore::assignDataSetIdToSourcesWhereMissing(std::string_view setId) {
  database_.debugAssertOnDBQueue("assignDataSetIdToSourcesWhereMissing(setId:)");
  // Internal sources (the built-in documentation) are seen from every Set and so belong to none.
  database_.executeUpdate(
      "UPDATE sources SET set_id = ? WHERE (set_id IS NULL OR set_id = '') AND is_internal = 0",
      [&](sqlite3_stmt* statement) { database_.bindText(setId, statement, 1); });
}

// ---- The current Set -------------------------------------------------------------------------------

// Nearly every read of the current Set's sources asks these, so they are kept prepared.
bool SourceStore::dataSetExists(std::string_view id, sqlite3* handle) {
  const std::string trimmed = trimWhitespaceAndNewlines(id);
  if (trimmed.empty()) return false;
  ReusableStatements::Lease statement =
      database_.reusableStatements().take(handle, "SELECT 1 FROM sets WHERE id = ? LIMIT 1");
  if (!statement.ok()) return false;
  database_.bindText(trimmed, statement, 1);
  return statement.step() == SQLITE_ROW;
}

std::optional<std::string> SourceStore::preferredDataSetId(sqlite3* handle) {
  const auto firstTrimmedId = [&](std::string_view sql, bool bindMainName) -> std::optional<std::string> {
    ReusableStatements::Lease statement = database_.reusableStatements().take(handle, sql);
    if (!statement.ok()) return std::nullopt;
    if (bindMainName) database_.bindText(kMainSetName, statement, 1);
    if (statement.step() != SQLITE_ROW || sqlite3_column_type(statement, 0) == SQLITE_NULL)
      return std::nullopt;
    std::string trimmed = trimWhitespaceAndNewlines(columnText(statement, 0));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  if (auto main =
          firstTrimmedId("SELECT id FROM sets WHERE name = ? ORDER BY created_at ASC LIMIT 1", true)) {
    return main;
  }
  return firstTrimmedId("SELECT id FROM sets ORDER BY created_at ASC LIMIT 1", false);
}

void SourceStore::setCurrentSetIdReadHookForTesting(std::function<void()> hook) {
  currentSetIdReadHookForTesting_ = std::move(hook);
}

std::optional<std::string> SourceStore::currentDataSetIdFromDefaults(bool repairDefaultsIfNeeded) {
  platform::UserDefaults& defaults = database_.defaults();
  platform::Clock& clock = database_.clock();

  const auto readStarted = clock.steadyNow();
  if (currentSetIdReadHookForTesting_) currentSetIdReadHookForTesting_();
  const std::string raw = SetManager::currentSetId(defaults);
  const auto readTook = clock.steadyNow() - readStarted;
  if (readTook > kSlowCurrentSetIdRead) {
    // Rounded half away from zero, as llround does.
    const auto milliseconds = std::llround(std::chrono::duration<double, std::milli>(readTook).count());
    LogWarning("[Sets] currentSetId defaults read took " + std::to_string(milliseconds) + "ms",
               LogCategory::database);
  }

  const std::string stored = trimWhitespaceAndNewlines(raw);
  const auto storedOrNothing = [&]() -> std::optional<std::string> {
    if (stored.empty()) return std::nullopt;
    return stored;
  };

  // The main thread never waits for a connection.
  if (database_.isOnMainThread()) return storedOrNothing();
  if (database_.startupRefusalState()) return storedOrNothing();

  std::optional<std::string> preferred;
  {
    // Off the database queues the lease holds the write connection's mutex. It is given back
    // before the setting is repaired: a guarded write on the write queue holds the current-Set
    // lock while it waits for that mutex, so waiting for the lock here would deadlock.
    ReadLease lease = database_.internals().readHandleForCurrentQueue();
    if (!lease) return storedOrNothing();
    if (!stored.empty() && dataSetExists(stored, lease.get())) return stored;
    preferred = preferredDataSetId(lease.get());
  }
  if (!repairDefaultsIfNeeded) return preferred;

  if (preferred && *preferred != stored) {
    const bool synchronized = SetManager::persistCurrentSetId(*preferred, defaults);
    LogWarning("[Sets] database fallback repaired currentSetId=" + (stored.empty() ? "<missing>" : stored) +
                   " -> " + *preferred + " synchronize=" + boolText(synchronized),
               LogCategory::database);
  } else if (!preferred && !stored.empty()) {
    const bool synchronized = SetManager::removeCurrentSetId(defaults);
    LogWarning("[Sets] database fallback removed invalid currentSetId=" + stored +
                   "; no Sets exist synchronize=" + boolText(synchronized),
               LogCategory::database);
  }
  return preferred;
}

std::string SourceStore::currentWritableDataSetIdOnDBQueue() {
  database_.debugAssertOnDBQueue("currentWritableDataSetIdOnDBQueue()");
  if (auto current = currentDataSetIdFromDefaults(/*repairDefaultsIfNeeded=*/true)) return *current;

  // No Set exists at all: a write that needs one gets the Main Set.
  const std::string id = platform::randomUuidString();
  upsertDataSet(id, kMainSetName);
  const bool synchronized = SetManager::persistCurrentSetId(id, database_.defaults());
  LogWarning("[Sets] Created fallback Main set while resolving writable set id: " + id +
                 " synchronize=" + boolText(synchronized),
             LogCategory::database);
  return id;
}

}  // namespace quorvel
