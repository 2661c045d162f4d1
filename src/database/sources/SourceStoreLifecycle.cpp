// Run-token checks against the source table: a source's lifecycle identity read from its row, the
// active identities of a Set, the strict namespace look-ups of registration and clip moves, and the
// fence that re-checks a run token against its row inside every token-guarded write.
#include "database/sources/SourceStore.h"

#include <string>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

// decodeSourceLifecycleIdentity reads the rows of this query and of the next two by position: 0
// id, 1 type, 2 namespace, 3 set_id, 4 is_active, 5 is_internal. A moved or added column has to be
// matched there. set_id is selected as stored, without COALESCE, because the decoder must tell
// NULL from text.
constexpr std::string_view kLifecycleIdentityByNamespaceSql =
    "SELECT id, type, namespace, set_id, is_active, is_internal FROM sources WHERE namespace = ? LIMIT 1";
constexpr std::string_view kLifecycleIdentityByIdSql =
    "SELECT id, type, namespace, set_id, is_active, is_internal FROM sources WHERE id = ? LIMIT 1";
// Returns the active sources of one Set plus the active internal sources that belong to no Set.
// For "A", a row with set_id "A" and an internal row with NULL both come back; a row with NULL
// that is not internal does not. The stored Set id is compared untrimmed, so a row holding " A "
// is left out.
constexpr std::string_view kActiveLifecycleIdentitiesSql =
    "    SELECT id, type, namespace, set_id, is_active, is_internal\n"
    "    FROM sources\n"
    "    WHERE is_active = 1\n"
    "      AND (set_id = ? OR (set_id IS NULL AND is_internal = 1))\n"
    "    ORDER BY id";
constexpr std::string_view kExactIdentityByNamespaceSql =
    "SELECT id, type, namespace, set_id, is_active, is_internal\n"
    "FROM sources\n"
    "WHERE namespace = ?\n"
    "LIMIT 1";
// The LEFT JOIN keeps a source whose set_id is NULL or names no existing Set; an inner join would
// drop it and make its namespace look unregistered. In such a row sets.name is NULL, and a NULL
// set_id arrives as an empty string.
constexpr std::string_view kRegistrationOwnershipSql =
    "    SELECT s.id, s.type, s.namespace, COALESCE(s.set_id, ''), s.is_active, s.is_internal, sets.name\n"
    "    FROM sources s\n"
    "    LEFT JOIN sets ON sets.id = s.set_id\n"
    "    WHERE s.namespace = ?\n"
    "    LIMIT 1";
// There is no id column here, so the indexes are one lower than in the identity queries: 0 type, 1
// namespace, 2 set_id, 3 is_active, 4 is_internal.
constexpr std::string_view kSourceFenceSql =
    "SELECT type, namespace, set_id, is_active, is_internal FROM sources WHERE id = ? LIMIT 1";

constexpr std::string_view kRegistrationOwnershipOperation = "source.registrationOwnership";

using detail::bindTextCopy;

// The storage class is tested before a value is read, because sqlite3_column_int64 turns NULL or
// text such as "abc" into 0 without an error.
bool isInteger(sqlite3_stmt* statement, int column) {
  return sqlite3_column_type(statement, column) == SQLITE_INTEGER;
}

bool isText(sqlite3_stmt* statement, int column) {
  return sqlite3_column_type(statement, column) == SQLITE_TEXT;
}

// A row of id, type, namespace, set_id, is_active, is_internal. The owning Set is trimmed here, so
// a lenient reader sees "A" for " A "; the fence, which guards writes, compares the stored text.
std::optional<SourceIdentity> decodeSourceLifecycleIdentity(sqlite3_stmt* statement) {
  if (!isInteger(statement, 0) || sqlite3_column_int64(statement, 0) <= 0) return std::nullopt;
  if (!isText(statement, 1) || !isText(statement, 2)) return std::nullopt;
  if (!isInteger(statement, 4) || !isInteger(statement, 5)) return std::nullopt;
  // Only the exact value 1 counts as true for both flags; a stored 2 reads as false.
  const bool isInternal = sqlite3_column_int64(statement, 5) == 1;

  SourceLifecycleOwnership ownership;
  // The storage class of set_id decides the ownership. Text names a Set, but blank text such as "
  // " rejects the row instead of counting as no Set. NULL means global, for internal sources only.
  // A number or a blob rejects the row.
  switch (sqlite3_column_type(statement, 3)) {
    case SQLITE_TEXT: {
      std::string setId = trimWhitespaceAndNewlines(columnText(statement, 3));
      if (setId.empty()) return std::nullopt;
      ownership = SourceLifecycleOwnership::set(std::move(setId));
      break;
    }
    case SQLITE_NULL:
      // Only internal sources may be owned by no Set.
      if (!isInternal) return std::nullopt;
      ownership = SourceLifecycleOwnership::globalInternal();
      break;
    default:
      return std::nullopt;
  }
  // The constructor takes the namespace before the type, the reverse of the column order. Both are
  // strings, so swapping them would still compile.
  return SourceIdentity(sqlite3_column_int64(statement, 0), columnText(statement, 2), std::move(ownership),
                        columnText(statement, 1), sqlite3_column_int64(statement, 4) == 1, isInternal);
}

// A missing row, a failed step and a row that does not decode all give the same empty answer, so
// callers cannot tell them apart.
std::optional<SourceIdentity> firstLifecycleIdentity(sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_ROW) return std::nullopt;
  return decodeSourceLifecycleIdentity(statement);
}

// sqlite3_errcode describes the latest call on the connection, so the error has to be built
// straight after the failed step, before other SQLite calls replace the code.
DBWriteError stepError(std::string operation, sqlite3* db) {
  return makeWriteError(DBWriteErrorKind::stepFailed, std::move(operation), sqlite3_errcode(db),
                        SourcesDatabase::sqliteMessage(db));
}

}  // namespace

// ---- Lenient identity reads ------------------------------------------------------------------------

std::optional<SourceIdentity> SourceStore::getSourceLifecycleIdentity(std::string_view sourceNamespace) {
  database_.debugAssertOnDBOrReadQueue("getSourceLifecycleIdentity(namespace:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return std::nullopt;
  // Kept prepared: the pipeline asks before it stores each stage of each item.
  ReusableStatements::Lease statement =
      database_.reusableStatements().take(lease.get(), kLifecycleIdentityByNamespaceSql);
  if (!statement.ok()) return std::nullopt;
  // A failed binding leaves the parameter NULL, which matches no row.
  bindTextCopy(statement, 1, sourceNamespace);
  return firstLifecycleIdentity(statement);
}

std::optional<SourceIdentity> SourceStore::getSourceLifecycleIdentity(std::int64_t sourceId) {
  database_.debugAssertOnDBOrReadQueue("getSourceLifecycleIdentity(sourceId:)");
  if (sourceId < 1) return std::nullopt;
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return std::nullopt;
  ReusableStatements::Lease statement = database_.reusableStatements().take(lease.get(), kLifecycleIdentityByIdSql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  return firstLifecycleIdentity(statement);
}

std::vector<SourceIdentity> SourceStore::listActiveLifecycleIdentities(std::string_view setId) {
  database_.debugAssertOnReadQueue("listActiveLifecycleIdentities(setId:)");
  // The caller's Set id is trimmed, so " A " asks for "A". A blank one returns early; otherwise
  // the query would still deliver the internal sources that belong to no Set.
  const std::string trimmed = trimWhitespaceAndNewlines(setId);
  if (trimmed.empty()) return {};
  ReadLease lease = database_.internals().readLease();
  if (!lease) return {};
  Statement statement(lease.get(), kActiveLifecycleIdentitiesSql);
  if (!statement.ok()) return {};
  bindTextCopy(statement, 1, trimmed);
  std::vector<SourceIdentity> identities;
  // Rows that do not decode are skipped, and a step error ends the loop just as the last row does,
  // so the list holds what could be read until then.
  while (statement.step() == SQLITE_ROW) {
    if (auto identity = decodeSourceLifecycleIdentity(statement)) identities.push_back(std::move(*identity));
  }
  return identities;
}

// False also covers an unknown id, an unavailable handle and a failed query, so it is no proof
// that the source exists or is ordinary.
bool SourceStore::isSourceInternal(std::int64_t sourceId) {
  database_.debugAssertOnDBOrReadQueue("isSourceInternal(sourceId:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return false;
  Statement statement(lease.get(), "SELECT is_internal FROM sources WHERE id = ? LIMIT 1");
  if (!statement.ok()) return false;
  sqlite3_bind_int64(statement, 1, sourceId);
  return statement.step() == SQLITE_ROW && isInteger(statement, 0) && sqlite3_column_int64(statement, 0) == 1;
}

// ---- Strict namespace look-ups ----------------------------------------------------------------------

std::optional<SourceIdentity> SourceStore::sourceIdentityForNamespaceOnWriteQueueThrowing(
    std::string_view sourceNamespace, std::string_view operation) {
  sqlite3* db =
      database_.internals().writeConnection("sourceIdentityForNamespaceOnWriteQueueThrowing(_:operation:)");
  const std::string op(operation);
  // Trimming serves only the test for blank input. The namespace is bound and compared as given,
  // so " a " looks for exactly " a ".
  if (trimWhitespaceAndNewlines(sourceNamespace).empty()) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, op, std::nullopt,
                         "Source namespace must not be empty");
  }
  Statement statement(db, kExactIdentityByNamespaceSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(
      statement, operation, [&] { database_.strictBindText(sourceNamespace, statement, 1); });
  // SQLITE_DONE is the ordinary answer that no source has this namespace. Any other code but
  // SQLITE_ROW throws, so a caller cannot take a failed read for a free namespace.
  const int code = statement.step();
  if (code == SQLITE_DONE) return std::nullopt;
  if (code != SQLITE_ROW) throw stepError(op + ".step", db);

  // Every column must be filled, set_id included. An internal source without a Set, which the
  // lenient reads and the fence accept, therefore throws here.
  bool complete = sqlite3_column_int64(statement, 0) > 0;
  for (int column = 1; column <= 5 && complete; ++column) {
    complete = sqlite3_column_type(statement, column) != SQLITE_NULL;
  }
  if (!complete) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, op + ".decode", std::nullopt,
                         "Source identity row is incomplete");
  }
  // Text is bound up to its first NUL, so such a namespace finds a row that holds another one.
  std::string rowNamespace = columnText(statement, 2);
  if (rowNamespace != sourceNamespace) {
    throw makeWriteError(DBWriteErrorKind::constraintFailed, op + ".identity", std::nullopt,
                         "Source namespace changed during exact lookup");
  }
  SourceIdentity identity(sqlite3_column_int64(statement, 0), std::move(rowNamespace),
                          columnText(statement, 3), columnText(statement, 1),
                          sqlite3_column_int64(statement, 4) == 1, sqlite3_column_int64(statement, 5) == 1);
  // The identity is built before this call, because SQLite keeps column values only until the
  // statement is stepped again, reset or finalized.
  database_.finishStrictSingleRowSelect(statement, operation);
  return identity;
}

// Laxer than the exact look-up above: an empty namespace is simply searched for, and a row without
// a Set is returned with an empty Set id. Only a NULL type or namespace makes the row unusable.
std::optional<SourceOwnership> SourceStore::sourceOwnershipForNamespaceOnWriteQueue(
    std::string_view sourceNamespace) {
  sqlite3* db = database_.internals().writeConnection("sourceOwnershipForNamespaceOnWriteQueue(_:)");
  const std::string op(kRegistrationOwnershipOperation);
  Statement statement(db, kRegistrationOwnershipSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(
      statement, op, [&] { database_.strictBindText(sourceNamespace, statement, 1); });
  const int code = statement.step();
  if (code == SQLITE_DONE) return std::nullopt;
  if (code != SQLITE_ROW) throw stepError(op + ".step", db);

  if (sqlite3_column_type(statement, 1) == SQLITE_NULL || sqlite3_column_type(statement, 2) == SQLITE_NULL) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, op + ".decode", std::nullopt,
                         "duplicate source ownership row was incomplete");
  }
  SourceOwnership ownership{
      SourceIdentity(sqlite3_column_int64(statement, 0), columnText(statement, 2), columnText(statement, 3),
                     columnText(statement, 1), sqlite3_column_int64(statement, 4) == 1,
                     sqlite3_column_int64(statement, 5) == 1),
      columnNullableText(statement, 6)};
  database_.finishStrictSingleRowSelect(statement, op);
  return ownership;
}

// ---- The source fence ---------------------------------------------------------------------------------

bool SourceStore::sourceRowMatchesLifecycleToken(const SourceRunToken& token, bool requireActive,
                                                 std::string_view operation) {
  // False means the row is gone or no longer fits the token; a database failure or a malformed row
  // throws instead. A caller can thus tell a run that lost its source from a read that did not
  // work.
  sqlite3* db =
      database_.internals().writeConnection("sourceRowMatchesLifecycleToken(_:requireActive:operation:)");
  // Names the failing step in errors: for the operation "save", a failed step is reported as
  // "save.sourceFence.step".
  const std::string fence = std::string(operation) + ".sourceFence";
  ReusableStatements::Lease statement = database_.reusableStatements().take(db, kSourceFenceSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, fence + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(
      statement, fence, [&] { database_.strictTrackedBindInt64(statement, 1, token.sourceId); });
  const int code = statement.step();
  if (code == SQLITE_DONE) return false;
  // This statement is kept prepared between calls, unlike those of the look-ups above, so its
  // failure goes through keptStatementFailure together with the SQL text that identifies it.
  if (code != SQLITE_ROW)
    throw EngineInternals::keptStatementFailure(db, kSourceFenceSql, fence, stepError(fence + ".step", db));
  // set_id, column 2, is missing from this test on purpose: NULL is a legal value there, and the
  // ownership check below judges it.
  if (!isText(statement, 0) || !isText(statement, 1) || !isInteger(statement, 3) ||
      !isInteger(statement, 4)) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, fence + ".decode", std::nullopt,
                         "Lifecycle source fence row is incomplete");
  }
  const std::string type = columnText(statement, 0);
  const std::string sourceNamespace = columnText(statement, 1);
  // Two flags are needed because a value can be neither NULL nor text. A set_id stored as the
  // integer 7 clears both, so it fails either branch of the ownership check.
  const bool setIdIsNull = sqlite3_column_type(statement, 2) == SQLITE_NULL;
  const bool setIdIsText = isText(statement, 2);
  const std::string setId = setIdIsText ? columnText(statement, 2) : std::string();
  const bool isActive = sqlite3_column_int64(statement, 3) == 1;
  const bool isInternal = sqlite3_column_int64(statement, 4) == 1;

  // Exact text: a row whose Set id gained surrounding spaces no longer belongs to the token's Set.
  bool ownershipHolds = false;
  if (auto owningSet = token.owningSetId()) {
    ownershipHolds = setIdIsText && setId == *owningSet;
  } else {
    ownershipHolds = setIdIsNull && isInternal;
  }
  // The select is finished whether or not the row matches; all that the comparison needs has been
  // copied out by now.
  database_.finishStrictSingleRowSelect(statement, fence);
  // An inactive row that matches otherwise passes when requireActive is false and fails when it is
  // true.
  return type == token.type && sourceNamespace == token.sourceNamespace && isInternal == token.isInternal &&
         ownershipHolds && (!requireActive || isActive);
}

}  // namespace quorvel
