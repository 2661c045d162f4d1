// Every question asked about registered sources: the source list of a Set, a row by id, namespace
// or type, a source's type, Set or namespace, and counts. The lenient lookups answer nothing on any
// failure and log nothing; the two strict ones run inside mutations on the write queue and report
// every irregularity as a DBWriteError, so the mutation can roll back.
#include "database/sources/SourceStore.h"

#include <string>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

// decodeSourceInfo reads these columns by position, and callers append their own WHERE and ORDER
// BY. COALESCE makes a source without a Set show an empty Set id, so the two cannot be told apart
// in the result.
constexpr std::string_view kSourceInfoColumns =
    "SELECT id, type, namespace, display_name, COALESCE(set_id, ''), is_active, is_internal FROM sources";
// For the strict read. A NULL set_id becomes an empty string and a NULL is_internal becomes 0, so
// these two may be missing; NULL in another column makes the row invalid.
constexpr std::string_view kExactSourceInfoSql =
    "SELECT id, type, namespace, display_name, COALESCE(set_id, ''), is_active, COALESCE(is_internal, 0) "
    "FROM sources WHERE id = ? LIMIT 1";
constexpr std::string_view kSourceIdByNamespaceSql = "SELECT id FROM sources WHERE namespace = ? LIMIT 1";

// Text parameters are copied by SQLite and cut at their first NUL, as every writer binds them.
using detail::bindTextCopy;

// A row of kSourceInfoColumns; nothing when type, namespace or display name is NULL, which no
// writer stores, so such a row is left out rather than shown half empty.
std::optional<SourceStore::SourceInfo> decodeSourceInfo(sqlite3_stmt* statement) {
  // Column 4 needs no test, since COALESCE never leaves it NULL.
  for (int column = 1; column <= 3; ++column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  }
  SourceStore::SourceInfo info;
  info.id = sqlite3_column_int64(statement, 0);
  info.type = columnText(statement, 1);
  info.sourceNamespace = columnText(statement, 2);
  info.displayName = columnText(statement, 3);
  info.setId = columnText(statement, 4);
  // Only the integer 1 is true; NULL, 2 and the text "1" are all false. The type test matters for
  // the last one, which sqlite3_column_int64 would convert to 1.
  info.isActive =
      sqlite3_column_type(statement, 5) == SQLITE_INTEGER && sqlite3_column_int64(statement, 5) == 1;
  info.isInternal =
      sqlite3_column_type(statement, 6) == SQLITE_INTEGER && sqlite3_column_int64(statement, 6) == 1;
  return info;
}

// Incomplete rows are skipped, and a step error ends the list like its last row does.
std::vector<SourceStore::SourceInfo> sourceInfoRows(Statement& statement) {
  std::vector<SourceStore::SourceInfo> rows;
  while (statement.step() == SQLITE_ROW) {
    if (auto info = decodeSourceInfo(statement)) rows.push_back(std::move(*info));
  }
  return rows;
}

// Looks at one row only: if that row is incomplete the answer is empty, and no later row is tried.
std::optional<SourceStore::SourceInfo> firstSourceInfo(Statement& statement) {
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return decodeSourceInfo(statement);
}

// No row, a failed step and a NULL value all give nothing, while an empty string is returned as a
// value.
std::optional<std::string> firstText(Statement& statement) {
  if (statement.step() != SQLITE_ROW || sqlite3_column_type(statement, 0) == SQLITE_NULL) return std::nullopt;
  return columnText(statement, 0);
}

// A COUNT query yields one row even when nothing matches, so the 0 returned here stands for a
// failed step. Callers see the same 0 for a true count of zero.
std::int64_t firstCount(Statement& statement) {
  if (statement.step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(statement, 0);
}

// A Set filter applies only to a Set id that is not blank.
std::optional<std::string> trimmedSetId(std::optional<std::string_view> setId) {
  if (!setId) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*setId);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Used for stored rows that break the rules. The kind is the same as for a bad argument, but the
// ".decode" suffix tells them apart: "save.decode" against plain "save".
DBWriteError decodeError(std::string_view operation, std::string message) {
  return makeWriteError(DBWriteErrorKind::invalidInput, std::string(operation) + ".decode", std::nullopt,
                        std::move(message));
}

}  // namespace

// ---- Listings --------------------------------------------------------------------------------------

std::vector<SourceStore::SourceInfo> SourceStore::listSources(bool includeInternal,
                                                              std::optional<std::string_view> setId) {
  // Without a usable Set id this lists the sources of all Sets; unlike the two listings below, it
  // does not fall back to the current Set.
  database_.debugAssertOnReadQueue("listSources(includeInternal:setId:)");
  const std::optional<std::string> set = trimmedSetId(setId);
  std::vector<std::string_view> conditions;
  // A NULL is_internal counts as not internal, as it does in decodeSourceInfo; a bare "is_internal
  // = 0" would drop such rows. The parentheses keep the OR together once the Set condition is
  // joined with AND.
  if (!includeInternal) conditions.push_back("(is_internal IS NULL OR is_internal = 0)");
  if (set) conditions.push_back("set_id = ?");
  std::string sql(kSourceInfoColumns);
  // The first condition gets WHERE and later ones AND. With includeInternal true and Set "A" the
  // result is " WHERE set_id = ?"; with it false, the Set condition follows as " AND set_id = ?".
  // Either way there is one placeholder, so the Set id is parameter 1.
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  sql += " ORDER BY type ASC, display_name ASC";

  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), sql);
  if (!statement.ok()) return {};
  if (set) bindTextCopy(statement, 1, *set);
  return sourceInfoRows(statement);
}

std::vector<SourceStore::SourceRecord> SourceStore::listObsidianSources(
    std::optional<std::string_view> setId) {
  database_.debugAssertOnReadQueue("listObsidianSources(setId:)");
  std::optional<std::string> set = trimmedSetId(setId);
  // The caller's Set id comes first, then the one from currentDataSetIdFromDefaults. The sources
  // of all Sets are listed only when neither gives one.
  if (!set) set = currentDataSetIdFromDefaults(false);
  ReadLease lease = database_.internals().readLease();
  // The placeholder exists only in the first text, so the choice made here and the binding below
  // must depend on the same condition.
  Statement statement(lease.get(), set ? "SELECT id, display_name, namespace FROM sources WHERE type = "
                                         "'obsidian' AND set_id = ? ORDER BY display_name ASC"
                                       : "SELECT id, display_name, namespace FROM sources WHERE type = "
                                         "'obsidian' ORDER BY display_name ASC");
  if (!statement.ok()) return {};
  if (set) bindTextCopy(statement, 1, *set);
  std::vector<SourceRecord> records;
  while (statement.step() == SQLITE_ROW) {
    // A source lacking its name or namespace is passed over, and the rest of the list is still
    // returned.
    if (sqlite3_column_type(statement, 1) == SQLITE_NULL ||
        sqlite3_column_type(statement, 2) == SQLITE_NULL) {
      continue;
    }
    records.push_back(
        {sqlite3_column_int64(statement, 0), columnText(statement, 1), columnText(statement, 2)});
  }
  return records;
}

std::vector<std::string> SourceStore::getActiveSourceNamespaces(bool includeInternal,
                                                                std::optional<std::string_view> setId) {
  database_.debugAssertOnReadQueue("getActiveSourceNamespaces(includeInternal:setId:)");
  std::optional<std::string> set = trimmedSetId(setId);
  if (!set) set = currentDataSetIdFromDefaults(false);
  // The Set id is bound rather than written into the SQL, so the two options give at most four
  // different texts, and one kept statement can serve different Sets.
  std::string sql = "SELECT namespace FROM sources WHERE is_active = 1";
  if (!includeInternal) sql += " AND (is_internal IS NULL OR is_internal = 0)";
  if (set) sql += " AND set_id = ?";
  ReadLease lease = database_.internals().readLease();
  // Asked by nearly every request of the web server: kept prepared.
  ReusableStatements::Lease statement = database_.reusableStatements().take(lease.get(), sql);
  if (!statement.ok()) return {};
  if (set) bindTextCopy(statement, 1, *set);
  std::vector<std::string> namespaces;
  // The query has no ORDER BY, so the order of the namespaces is not defined and callers must not
  // rely on it.
  while (statement.step() == SQLITE_ROW) {
    if (sqlite3_column_type(statement, 0) != SQLITE_NULL) namespaces.push_back(columnText(statement, 0));
  }
  return namespaces;
}

// ---- Single rows -----------------------------------------------------------------------------------

std::optional<SourceStore::SourceInfo> SourceStore::getSourceInfo(std::int64_t sourceId) {
  // The id is not range-checked: 0 or a negative number is looked up like any other. An empty
  // answer can mean no such row, an incomplete row or a failed read.
  database_.debugAssertOnDBOrReadQueue("getSourceInfo(sourceId:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  Statement statement(lease.get(), std::string(kSourceInfoColumns) + " WHERE id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  return firstSourceInfo(statement);
}

std::optional<SourceStore::SourceInfo> SourceStore::getSourceInfo(std::string_view sourceNamespace) {
  database_.debugAssertOnDBOrReadQueue("getSourceInfo(namespace:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  Statement statement(lease.get(), std::string(kSourceInfoColumns) + " WHERE namespace = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, sourceNamespace);
  return firstSourceInfo(statement);
}

// Picks the lowest id, so of two sources with ids 7 and 3 it returns 3. The search spans all Sets
// and includes inactive and internal sources. If the lowest row is incomplete the answer is empty,
// not the next source.
std::optional<SourceStore::SourceInfo> SourceStore::getFirstSourceInfo(std::string_view ofType) {
  database_.debugAssertOnReadQueue("getFirstSourceInfo(ofType:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(),
                      std::string(kSourceInfoColumns) + " WHERE type = ? ORDER BY id ASC LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, ofType);
  return firstSourceInfo(statement);
}

std::optional<std::string> SourceStore::getSourceType(std::string_view sourceNamespace) {
  database_.debugAssertOnDBOrReadQueue("getSourceType(namespace:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  Statement statement(lease.get(), "SELECT type FROM sources WHERE namespace = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, sourceNamespace);
  return firstText(statement);
}

// The stored Set id is trimmed, so " A " is returned as "A". An unknown namespace, a NULL Set id
// and a blank one all give nothing.
std::optional<std::string> SourceStore::getSourceSetId(std::string_view sourceNamespace) {
  database_.debugAssertOnDBOrReadQueue("getSourceSetId(namespace:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  Statement statement(lease.get(), "SELECT set_id FROM sources WHERE namespace = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, sourceNamespace);
  const std::optional<std::string> setId = firstText(statement);
  if (!setId) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*setId);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The inner join means that an item whose source row is missing gives nothing, just like an
// unknown item id.
std::optional<std::string> SourceStore::getSourceNamespaceForNoteId(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getSourceNamespaceForNoteId(_:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(
      lease.get(),
      "SELECT s.namespace FROM items i JOIN sources s ON s.id = i.source_id WHERE i.id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  return firstText(statement);
}

// Reads through the write handle and makes no queue check of its own, so the caller must already
// be where that handle may be used. Being on the write connection, it also sees sources added
// there but not yet committed.
std::optional<std::int64_t> SourceStore::sourceId(std::string_view forNamespace) {
  Statement statement(database_.internals().writeHandle(), kSourceIdByNamespaceSql);
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, forNamespace);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

// The same look-up with the queue assertion in front, for callers that do not already make sure of
// the queue.
std::optional<std::int64_t> SourceStore::getSourceIdByNamespace(std::string_view sourceNamespace) {
  database_.debugAssertOnDBQueue("getSourceIdByNamespace(_:)");
  return sourceId(sourceNamespace);
}

// ---- Counts ----------------------------------------------------------------------------------------

std::int64_t SourceStore::getItemCountForSource(std::int64_t sourceId) {
  database_.debugAssertOnReadQueue("getItemCountForSource(sourceId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), "SELECT COUNT(*) FROM items WHERE source_id = ?");
  if (!statement.ok()) return 0;
  sqlite3_bind_int64(statement, 1, sourceId);
  return firstCount(statement);
}

// Counts every row: all Sets, inactive and internal sources included.
std::int64_t SourceStore::totalSourceCount() {
  database_.debugAssertOnReadQueue("totalSourceCount()");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), "SELECT COUNT(*) FROM sources");
  if (!statement.ok()) return 0;
  return firstCount(statement);
}

// ---- Strict lookups --------------------------------------------------------------------------------

std::optional<SourceStore::SourceInfo> SourceStore::getSourceInfoExactThrowing(std::int64_t sourceId,
                                                                               std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection("getSourceInfoExactThrowing(sourceId:operation:)");
  const std::string op(operation);
  // An id below 1 is treated as a caller's mistake and throws, where the lenient getSourceInfo
  // would merely find nothing.
  if (sourceId < 1) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, op, std::nullopt, "Source ID must be positive");
  }
  Statement statement(db, kExactSourceInfoSql);
  if (!statement.ok())
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
  database_.internals().withStrictBindingScope(
      statement, operation, [&] { database_.strictTrackedBindInt64(statement, 1, sourceId); });
  const int code = statement.step();
  // A missing row is a regular answer even in the strict read; only failures and malformed rows
  // throw.
  if (code == SQLITE_DONE) return std::nullopt;
  if (code != SQLITE_ROW)
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, op + ".step", db);

  // The types are tested before the values are taken, because SQLite leaves sqlite3_column_type
  // undefined once a read has converted the value. A NULL is_active fails here, though the lenient
  // decoder would show the source as inactive.
  bool shaped = sqlite3_column_type(statement, 0) == SQLITE_INTEGER &&
                sqlite3_column_int64(statement, 0) == sourceId &&
                sqlite3_column_type(statement, 5) == SQLITE_INTEGER &&
                sqlite3_column_type(statement, 6) == SQLITE_INTEGER;
  for (int column = 1; column <= 4 && shaped; ++column) {
    // The order matters: the text is fetched only when the column is known to hold TEXT. Even then
    // the pointer can be null when memory runs out, which is reported as a bad row.
    shaped = sqlite3_column_type(statement, column) == SQLITE_TEXT &&
             sqlite3_column_text(statement, column) != nullptr;
  }
  if (!shaped) throw decodeError(operation, "Exact source row is incomplete or has invalid column types");

  // The texts sit one place below their columns: texts[0] is the type, texts[1] the namespace,
  // texts[2] the display name and texts[3] the Set id.
  std::string texts[4];
  for (int column = 1; column <= 4; ++column) {
    texts[column - 1] = columnText(statement, column);
    // SQLite does not verify the encoding of the text it stores, so a TEXT column may still hold
    // bytes that are not valid UTF-8.
    if (!isValidUtf8(texts[column - 1]))
      throw decodeError(operation, "Exact source row contains invalid UTF-8 text");
  }
  const std::int64_t active = sqlite3_column_int64(statement, 5);
  const std::int64_t internal = sqlite3_column_int64(statement, 6);
  // An integer column can hold any number. The lenient decoder reads a 2 as false; here it throws,
  // so a mutation does not act on a flag with no clear meaning.
  if ((active != 0 && active != 1) || (internal != 0 && internal != 1)) {
    throw decodeError(operation, "Exact source row has invalid Boolean values");
  }
  // The texts are already copied, so the select can be finished before the result is built; a
  // failure reported by this step still prevents an answer.
  database_.finishStrictSingleRowSelect(statement, operation);
  // The values are assigned by position, so their order must follow the fields of SourceInfo. Four
  // neighbouring strings could be swapped without a compile error.
  return SourceInfo{
      sourceId,    std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
      active == 1, internal == 1};
}

bool SourceStore::sourceNamespaceExistsThrowing(std::string_view sourceNamespace,
                                                std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection("sourceNamespaceExistsThrowing(_:operation:)");
  const std::string op(operation);
  // Only a truly empty namespace is refused. A blank one such as " " is searched for as it stands,
  // whereas sourceIdentityForNamespaceOnWriteQueueThrowing rejects it.
  if (sourceNamespace.empty()) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, op, std::nullopt,
                         "Source namespace must not be empty");
  }
  Statement statement(db, "SELECT 1 FROM sources WHERE namespace = ? LIMIT 1");
  if (!statement.ok())
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
  database_.internals().withStrictBindingScope(
      statement, operation, [&] { database_.strictBindText(sourceNamespace, statement, 1); });
  const int code = statement.step();
  // False is returned only when SQLite reports that no row matches. Every failure throws, so an
  // error cannot pass for an unused namespace.
  if (code == SQLITE_DONE) return false;
  if (code != SQLITE_ROW)
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, op + ".step", db);
  // The query selects the constant 1, so any other value means that the row was not read properly,
  // and the answer is withheld.
  if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER || sqlite3_column_int64(statement, 0) != 1) {
    throw decodeError(operation, "Namespace presence row is invalid");
  }
  database_.finishStrictSingleRowSelect(statement, operation);
  return true;
}

}  // namespace quorvel
