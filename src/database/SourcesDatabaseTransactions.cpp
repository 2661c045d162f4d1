// The three write scopes of the store (transaction, numbered savepoint, strict mutation savepoint),
// the emergency rollback that brings the write connection back to autocommit when a rollback
// itself fails, the deleted-row estimate, and the source and item fences of token-guarded writes.
#include <limits>

#include "core/LogManager.h"
#include "database/SourcesDatabase.h"
#include "platform/FatalError.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kDeletedEstimateKey = "dbMaintenance.deletedEstimateSinceFTSOptimize";

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A DBWriteError passes unchanged; anything else becomes transactionFailed under the scope's name.
[[noreturn]] void throwConverted(const std::exception_ptr& error, std::string_view operation) {
  try {
    std::rethrow_exception(error);
  } catch (const DBWriteError&) {
    throw;
  } catch (...) {
    throw makeWriteError(DBWriteErrorKind::transactionFailed, std::string(operation), std::nullopt,
                         describe(error));
  }
}

std::string_view beginStatement(TransactionMode mode) {
  switch (mode) {
    case TransactionMode::immediate:
      return "BEGIN IMMEDIATE TRANSACTION;";
  }
  return "BEGIN IMMEDIATE TRANSACTION;";
}

}  // namespace

void SourcesDatabase::withTransaction(TransactionMode mode, std::string_view operation,
                                      const std::function<void()>& body) {
  debugAssertOnDBQueue("withTransaction(mode:operation:_:)");
  const std::string name(operation);
  try {
    executeSQLThrowing(beginStatement(mode), name + ".begin");
  } catch (...) {
    throwConverted(std::current_exception(), name);
  }
  std::exception_ptr first;
  try {
    body();
    executeSQLThrowing("COMMIT;", name + ".commit");
    return;
  } catch (...) {
    first = std::current_exception();
  }
  try {
    executeSQLThrowing("ROLLBACK;", name + ".rollback");
  } catch (...) {
    const std::string rollbackError = describe(std::current_exception());
    const std::string status = emergencyRollbackStatus();
    throw makeWriteError(
        DBWriteErrorKind::transactionFailed, name + ".rollback", std::nullopt,
        "original error: " + describe(first) + "; rollback error: " + rollbackError + "; " + status);
  }
  throwConverted(first, name);
}

void SourcesDatabase::withSavepoint(std::string_view operation, const std::function<void()>& body) {
  debugAssertOnDBQueue("withSavepoint(operation:_:)");
  if (savepointCounter_ == std::numeric_limits<std::uint64_t>::max()) {
    platform::fatalError("savepoint counter overflow");
  }
  const std::string savepoint = "sp_" + std::to_string(++savepointCounter_);
  const std::string name(operation);
  try {
    executeSQLThrowing("SAVEPOINT " + savepoint + ";", name + ".savepoint.begin");
  } catch (...) {
    throwConverted(std::current_exception(), name);
  }
  std::exception_ptr first;
  try {
    body();
    executeSQLThrowing("RELEASE SAVEPOINT " + savepoint + ";", name + ".savepoint.release");
    return;
  } catch (...) {
    first = std::current_exception();
  }
  try {
    executeSQLThrowing("ROLLBACK TO SAVEPOINT " + savepoint + ";", name + ".savepoint.rollbackTo");
    executeSQLThrowing("RELEASE SAVEPOINT " + savepoint + ";", name + ".savepoint.rollbackRelease");
  } catch (...) {
    const std::string rollbackError = describe(std::current_exception());
    const std::string status = emergencyRollbackStatus();
    throw makeWriteError(
        DBWriteErrorKind::transactionFailed, name + ".savepoint.rollback", std::nullopt,
        "original error: " + describe(first) + "; rollback/release error: " + rollbackError + "; " + status);
  }
  throwConverted(first, name);
}

void SourcesDatabase::runStrictMutationLevel(std::string_view operation, const std::function<void()>& body,
                                             const std::function<bool()>& hasOutcome) {
  if (strictMutationSavepointDepth_ == std::numeric_limits<std::int64_t>::max()) {
    platform::fatalError("strict mutation depth overflow");
  }
  const std::int64_t depth = strictMutationSavepointDepth_;
  const std::int64_t pendingAtEntry = pendingStrictDeletedEstimate_;
  strictMutationSavepointDepth_ = depth + 1;
  struct DepthRestore {
    std::int64_t& field;
    std::int64_t value;
    ~DepthRestore() { field = value; }
  } restoreDepth{strictMutationSavepointDepth_, depth};

  try {
    withSavepoint(operation, body);
  } catch (...) {
    pendingStrictDeletedEstimate_ = pendingAtEntry;
    throw;
  }
  if (!hasOutcome()) {
    pendingStrictDeletedEstimate_ = pendingAtEntry;
    throw makeWriteError(DBWriteErrorKind::transactionFailed, std::string(operation), std::nullopt,
                         "strict mutation completed without a result");
  }
  if (depth == 0) {
    const std::int64_t taken = pendingStrictDeletedEstimate_;
    pendingStrictDeletedEstimate_ = 0;
    incrementDeletedEstimateLocked(taken);
  }
}

std::string SourcesDatabase::emergencyRollbackStatus() {
  sqlite3* db = db_.load();
  const int code = db != nullptr ? sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
  if (code == SQLITE_OK || (db != nullptr && sqlite3_get_autocommit(db) != 0)) {
    return "emergency rollback restored autocommit";
  }
  const std::string message = sqliteMessage(db);
  LogError("Emergency database rollback failed code=" + std::to_string(code) + ": " + message,
           LogCategory::database);
  return "emergency rollback failed code=" + std::to_string(code) + ": " + message;
}

void SourcesDatabase::recordStrictDeletedEstimateLocked(std::int64_t count) {
  debugAssertOnDBQueue("recordStrictDeletedEstimateLocked(by:)");
  if (count < 1) return;
  if (strictMutationSavepointDepth_ < 1) {
    incrementDeletedEstimateLocked(count);
    return;
  }
  if (pendingStrictDeletedEstimate_ > std::numeric_limits<std::int64_t>::max() - count) {
    platform::fatalError("deleted-row estimate overflow");
  }
  pendingStrictDeletedEstimate_ += count;
}

void SourcesDatabase::incrementDeletedEstimateLocked(std::int64_t count) {
  debugAssertOnDBQueue("incrementDeletedEstimateLocked(by:)");
  if (count < 1) return;
  const std::int64_t current = defaults_->integer(kDeletedEstimateKey);
  if (current > std::numeric_limits<std::int64_t>::max() - count)
    platform::fatalError("deleted-row estimate overflow");
  defaults_->setInteger(kDeletedEstimateKey, current + count);
}

bool SourcesDatabase::isWriteConnectionInAutocommit() const {
  sqlite3* db = db_.load();
  return db == nullptr || sqlite3_get_autocommit(db) != 0;
}

// ---- Fences of token-guarded writes --------------------------------------------------------------

bool SourcesDatabase::itemBelongsToSource(std::int64_t itemId, std::int64_t sourceId,
                                          std::string_view operation) {
  sqlite3* db = writeConnection("itemBelongsToSource(itemId:sourceId:operation:)");
  const std::string fence = std::string(operation) + ".itemFence";
  Statement statement(db, "SELECT 1 FROM items WHERE id = ? AND source_id = ? LIMIT 1");
  if (!statement.ok()) {
    throw connectionError(DBWriteErrorKind::prepareFailed, fence + ".prepare", db);
  }
  withStrictBindingScope(statement, fence, [&] {
    strictTrackedBindInt64(statement, 1, itemId);
    strictTrackedBindInt64(statement, 2, sourceId);
  });
  const int code = statement.step();
  if (code == SQLITE_ROW) {
    finishStrictSingleRowSelect(statement, fence);
    return true;
  }
  if (code == SQLITE_DONE) return false;
  throw makeWriteError(DBWriteErrorKind::stepFailed, fence + ".step", sqlite3_errcode(db), sqliteMessage(db));
}

bool SourcesDatabase::sourceRowMatchesLifecycleToken(const SourceRunToken& token, bool requireActive,
                                                     std::string_view operation) {
  sqlite3* db = db_.load();
  const std::string fence = std::string(operation) + ".sourceFence";
  Statement statement(
      db, "SELECT type, namespace, set_id, is_active, is_internal FROM sources WHERE id = ? LIMIT 1");
  if (!statement.ok()) {
    throw connectionError(DBWriteErrorKind::prepareFailed, fence + ".prepare", db);
  }
  withStrictBindingScope(statement, fence, [&] { strictTrackedBindInt64(statement, 1, token.sourceId); });
  const int code = statement.step();
  if (code == SQLITE_DONE) return false;
  if (code != SQLITE_ROW) {
    throw makeWriteError(DBWriteErrorKind::stepFailed, fence + ".step", sqlite3_errcode(db),
                         sqliteMessage(db));
  }
  if (sqlite3_column_type(statement, 0) != SQLITE_TEXT || sqlite3_column_type(statement, 1) != SQLITE_TEXT ||
      sqlite3_column_type(statement, 3) != SQLITE_INTEGER ||
      sqlite3_column_type(statement, 4) != SQLITE_INTEGER) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, fence + ".decode", std::nullopt,
                         "Lifecycle source fence row is incomplete");
  }
  auto text = [&](int column) { return columnText(statement, column); };
  const std::string type = text(0);
  const std::string sourceNamespace = text(1);
  const bool setIdIsNull = sqlite3_column_type(statement, 2) == SQLITE_NULL;
  const bool setIdIsText = sqlite3_column_type(statement, 2) == SQLITE_TEXT;
  const std::string setId = setIdIsText ? text(2) : std::string();
  const bool isActive = sqlite3_column_int64(statement, 3) == 1;
  const bool isInternal = sqlite3_column_int64(statement, 4) == 1;

  bool ownershipHolds = false;
  if (auto owningSet = token.owningSetId()) {
    ownershipHolds = setIdIsText && setId == *owningSet;
  } else {
    ownershipHolds = setIdIsNull && isInternal;
  }
  finishStrictSingleRowSelect(statement, fence);
  return type == token.type && sourceNamespace == token.sourceNamespace && isInternal == token.isInternal &&
         ownershipHolds && (!requireActive || isActive);
}

}  // namespace quorvel
