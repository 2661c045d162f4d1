// Statement execution of the store: lenient runners that log or stay silent, strict runners that
// throw DBWriteError naming the failing step, and the strict binding scope that turns a failed
// bind into an error instead of a statement run with the parameter unbound.
#include <algorithm>
#include <climits>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {}  // namespace

// After a recorded start-up refusal the SQL is dropped without being run or logged. Otherwise
// sqlite3_exec runs each statement in the text in turn and stops at the first error, so the
// earlier ones stay applied unless a surrounding transaction is rolled back.
void SourcesDatabase::executeSQL(std::string_view sql) {
  sqlite3* db = internals().writeConnection("executeSQL(_:)");
  if (startupRefusalState_) return;
  const std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    LogError("DB exec error: " + sqliteMessage(db), LogCategory::database);
  }
}

void SourcesDatabase::executeSQLThrowing(std::string_view sql, std::string_view operation) {
  sqlite3* db = internals().writeConnection("executeSQLThrowing(_:operation:)");
  if (startupRefusalState_) throw DatabaseStartupRefusedError(*startupRefusalState_);
  // sqlite3_exec needs NUL-terminated text, which a string_view does not promise, hence the copy.
  const std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw connectionError(DBWriteErrorKind::stepFailed, std::string(operation), db);
  }
}

// Prepares the same SQL afresh to learn whether the text itself has stopped being valid, for
// example because a table it names is gone. The error is returned, not thrown, so callers must
// throw it themselves.
DBWriteError EngineInternals::keptStatementFailure(sqlite3* connection, std::string_view sql,
                                                   std::string_view operation, DBWriteError stepFailure) {
  // A constraint, a busy database or a full disk is the step's own failure; only a generic or
  // schema error may stand for a text that no longer prepares.
  const std::int32_t code = stepFailure.sqliteCode.value_or(SQLITE_OK) & 0xff;
  // The mask reduces an extended code to its primary one: SQLITE_CONSTRAINT_UNIQUE, 2067, becomes
  // 19, SQLITE_CONSTRAINT, and the step's error is kept. An error without a code counts as
  // SQLITE_OK and is kept too.
  if (connection == nullptr || (code != SQLITE_ERROR && code != SQLITE_SCHEMA)) return stepFailure;
  if (Statement(connection, sql).ok()) return stepFailure;
  return SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed,
                                          std::string(operation) + ".prepare", connection);
}

// False covers both a failed prepare and a step that ends in anything but SQLITE_DONE, a returned
// row included. True does not mean that a row changed: an UPDATE that matches nothing also
// finishes with SQLITE_DONE. Bind results are not checked here, and SQLite treats an unbound
// parameter as NULL.
bool SourcesDatabase::executeUpdate(std::string_view sql, const BindFunction& bind) {
  Statement statement(db_.load(), sql);
  if (!statement.ok()) return false;
  if (bind) bind(statement);
  return statement.step() == SQLITE_DONE;
}

// No row, a NULL column, blank text and a failed prepare or step all give nullopt, so callers
// cannot tell them apart. Rows after the first are ignored.
std::optional<std::string> SourcesDatabase::querySingleTrimmedText(sqlite3* handle, std::string_view sql,
                                                                   const BindFunction& bind) {
  Statement statement(handle, sql);
  if (!statement.ok()) return std::nullopt;
  if (bind) bind(statement);
  if (statement.step() != SQLITE_ROW || sqlite3_column_type(statement, 0) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  // The byte count is read after the text because sqlite3_column_text may convert the value, and
  // the count must describe the converted form. The pointer belongs to the statement, so the
  // result is built as a string of its own before the statement goes away.
  const int length = sqlite3_column_bytes(statement, 0);
  std::string trimmed =
      trimWhitespaceAndNewlines(std::string_view(text ? text : "", static_cast<std::size_t>(length)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::int64_t SourcesDatabase::executeUpdateThrowing(std::string_view sql, std::string_view operation,
                                                    const BindFunction& bind) {
  sqlite3* db = db_.load();
  ReusableStatements::Lease statement = reusableStatements_.take(db, sql);
  if (!statement.ok()) {
    throw connectionError(DBWriteErrorKind::prepareFailed, std::string(operation) + ".prepare", db);
  }
  internals().withStrictBindingScope(statement, operation, [&] {
    if (bind) bind(statement);
  });
  // A returned row counts as a failure here; SQL with a RETURNING clause belongs in
  // executeReturningInt64Throwing.
  if (statement.step() != SQLITE_DONE) {
    // The inner connectionError is evaluated first, so it captures the step's code and message
    // before keptStatementFailure prepares again and replaces them on the connection.
    throw EngineInternals::keptStatementFailure(
        db, sql, operation,
        connectionError(DBWriteErrorKind::stepFailed, std::string(operation) + ".step", db));
  }
  // The count belongs to the latest INSERT, UPDATE or DELETE completed on the connection, so it
  // has to be read before another write runs. Zero matched rows is returned as 0, not thrown.
  return sqlite3_changes64(db);
}

std::int64_t SourcesDatabase::executeReturningInt64Throwing(std::string_view sql, std::string_view operation,
                                                            const BindFunction& bind) {
  sqlite3* db = db_.load();
  ReusableStatements::Lease statement = reusableStatements_.take(db, sql);
  if (!statement.ok()) {
    throw connectionError(DBWriteErrorKind::prepareFailed, std::string(operation) + ".prepare", db);
  }
  internals().withStrictBindingScope(statement, operation, [&] {
    if (bind) bind(statement);
  });
  const int first = statement.step();
  if (first == SQLITE_ROW) {
    // The column must be read before the next step, which invalidates it. A NULL reads as 0.
    const std::int64_t value = sqlite3_column_int64(statement, 0);
    // The second step proves that there was exactly one row. With two rows it yields SQLITE_ROW
    // and throws, but nothing here undoes the write; that is left to a surrounding savepoint or
    // transaction.
    if (statement.step() != SQLITE_DONE) {
      throw makeWriteError(DBWriteErrorKind::stepFailed, std::string(operation) + ".finish",
                           connectionErrorCode(db), "write returned more than one row or did not finish");
    }
    return value;
  }
  // Finishing at once means the write touched no row, as when INSERT ... ON CONFLICT DO NOTHING
  // RETURNING meets an existing row. The separate error kind lets callers tell this from an SQL
  // failure.
  if (first == SQLITE_DONE) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, std::string(operation) + ".returning",
                         connectionErrorCode(db), "write returned no row");
  }
  const auto code = connectionErrorCode(db);
  throw EngineInternals::keptStatementFailure(
      db, sql, operation,
      makeWriteError(
          code == SQLITE_CONSTRAINT ? DBWriteErrorKind::constraintFailed : DBWriteErrorKind::stepFailed,
          std::string(operation) + ".returning", code, sqliteMessage(db)));
}

// Bind callbacks return nothing, so failures travel through two engine fields that
// recordStrictBindResult fills while the body runs. Saving and restoring them lets scopes nest: if
// the outer scope has recorded parameter 2, a clean inner scope starts empty, does not throw, and
// puts that failure back for the outer scope to report.
void EngineInternals::withStrictBindingScope(sqlite3_stmt* statement, std::string_view operation,
                                             const std::function<void()>& body) {
  sqlite3_stmt* const savedStatement = engine_.activeStrictBindStatement_;
  const std::optional<SourcesDatabase::BindFailure> savedFailure = engine_.activeStrictBindFailure_;
  engine_.activeStrictBindStatement_ = statement;
  engine_.activeStrictBindFailure_.reset();
  try {
    body();
  } catch (...) {
    // An exception from the body takes precedence over a recorded bind failure, but the outer
    // scope's state must be back in place before it leaves.
    engine_.activeStrictBindStatement_ = savedStatement;
    engine_.activeStrictBindFailure_ = savedFailure;
    throw;
  }
  // Copied out first, since the restore below overwrites the field.
  const std::optional<SourcesDatabase::BindFailure> failure = engine_.activeStrictBindFailure_;
  engine_.activeStrictBindStatement_ = savedStatement;
  engine_.activeStrictBindFailure_ = savedFailure;
  if (failure) {
    throw makeWriteError(DBWriteErrorKind::bindFailed, std::string(operation) + ".bind", failure->code,
                         "failed to bind SQL parameter " + std::to_string(failure->parameter));
  }
}

// Call this after the single row has been stepped to and its columns copied out, because the extra
// step invalidates them. It returns normally only on SQLITE_DONE.
void SourcesDatabase::finishStrictSingleRowSelect(sqlite3_stmt* statement, std::string_view operation) {
  sqlite3* db = db_.load();
  const int code = sqlite3_step(statement);
  if (code == SQLITE_DONE) return;
  throw makeWriteError(
      DBWriteErrorKind::stepFailed, std::string(operation) + ".terminalStep", connectionErrorCode(db),
      code == SQLITE_ROW ? "strict single-row SELECT returned more than one row" : sqliteMessage(db));
}

// The code is passed through unchanged in all cases. The first failure wins: if parameters 2 and 4
// both fail, 2 is reported. The queue check comes before the scope fields are read, so a bind on
// another queue does not touch state that the write queue may be changing.
int EngineInternals::recordStrictBindResult(int code, sqlite3_stmt* statement, int parameter) {
  // Only the write queue owns the scope; a failed bind elsewhere must never disturb it.
  if (code == SQLITE_OK || !engine_.isOnDBQueue() || statement != engine_.activeStrictBindStatement_ ||
      engine_.activeStrictBindFailure_) {
    return code;
  }
  engine_.activeStrictBindFailure_ = SourcesDatabase::BindFailure{code, parameter};
  return code;
}

// Like its siblings below, this binds first and then records the outcome. SQLite numbers
// parameters from 1, so index 0 fails with SQLITE_RANGE.
int SourcesDatabase::strictTrackedBindInt(sqlite3_stmt* statement, int index, std::int32_t value) {
  return internals().recordStrictBindResult(sqlite3_bind_int(statement, index, value), statement, index);
}

int SourcesDatabase::strictTrackedBindInt64(sqlite3_stmt* statement, int index, std::int64_t value) {
  return internals().recordStrictBindResult(sqlite3_bind_int64(statement, index, value), statement, index);
}

int SourcesDatabase::strictTrackedBindDouble(sqlite3_stmt* statement, int index, double value) {
  return internals().recordStrictBindResult(sqlite3_bind_double(statement, index, value), statement, index);
}

// The length is in bytes, and a negative one makes SQLite read up to the first NUL. With
// SQLITE_STATIC the caller must keep the text alive while it stays bound; SQLITE_TRANSIENT makes
// SQLite copy it.
int SourcesDatabase::strictTrackedBindText(sqlite3_stmt* statement, int index, const char* text, int length,
                                           sqlite3_destructor_type destructor) {
  return internals().recordStrictBindResult(sqlite3_bind_text(statement, index, text, length, destructor),
                                            statement, index);
}

// A null pointer binds NULL even when the length is 0, so an empty blob needs a non-null pointer.
int SourcesDatabase::strictTrackedBindBlob(sqlite3_stmt* statement, int index, const void* bytes, int length,
                                           sqlite3_destructor_type destructor) {
  return internals().recordStrictBindResult(sqlite3_bind_blob(statement, index, bytes, length, destructor),
                                            statement, index);
}

int SourcesDatabase::strictTrackedBindNull(sqlite3_stmt* statement, int index) {
  return internals().recordStrictBindResult(sqlite3_bind_null(statement, index), statement, index);
}

void SourcesDatabase::bindText(std::string_view text, sqlite3_stmt* to, int index) {
  // Text ends at its first NUL, as C strings do. An empty view may have no data pointer, which
  // SQLite would bind as NULL instead of empty text. A length beyond int must not wrap negative
  // (SQLite would then read on to a NUL past the view); clamped, SQLite refuses it as too big.
  const std::size_t length = std::min({text.size(), text.find('\0'), std::size_t{INT_MAX}});
  // For the five bytes "ab\0cd" the length is 2; without a NUL, find gives npos, the largest
  // size_t, and the view's own size wins. SQLite copies the bytes, so the view need not outlive
  // this call.
  strictTrackedBindText(to, index, text.data() != nullptr ? text.data() : "", static_cast<int>(length),
                        SQLITE_TRANSIENT);
}

void SourcesDatabase::bindOptionalInt(std::optional<std::int64_t> value, sqlite3_stmt* to, int index) {
  if (value) {
    strictTrackedBindInt64(to, index, *value);
  } else {
    // SQLite keeps bindings across a reset, so binding NULL explicitly ensures that an absent
    // value cannot inherit an earlier one.
    strictTrackedBindNull(to, index);
  }
}

// Dates are stored as a floating-point count of seconds since 1970, the form columnDate reads
// back. A date at or before the start of 1970 is written as 0 or less and comes back as nullopt.
void SourcesDatabase::bindOptionalDate(std::optional<DbDate> value, sqlite3_stmt* to, int index) {
  if (value) {
    strictTrackedBindDouble(to, index, secondsSince1970(*value));
  } else {
    strictTrackedBindNull(to, index);
  }
}

std::optional<DbDate> SourcesDatabase::columnDate(sqlite3_stmt* statement, int index) {
  if (sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
  const double seconds = sqlite3_column_double(statement, index);
  // Zero and negative values count as no date. Text that does not start with a number is converted
  // to 0.0 and ends here as well. The negated comparison would also reject NaN, which seconds <= 0
  // would let through.
  if (!(seconds > 0)) return std::nullopt;
  return dateFromSecondsSince1970(seconds);
}

}  // namespace quorvel
