// The three write scopes of the store (transaction, numbered savepoint, strict mutation savepoint),
// the emergency rollback that brings the write connection back to autocommit when a rollback
// itself fails, the deleted-row estimate, and the source and item fences of token-guarded writes.
#include <limits>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/FatalError.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kDeletedEstimateKey = "dbMaintenance.deletedEstimateSinceFTSOptimize";

// A DBWriteError passes unchanged; anything else becomes transactionFailed under the scope's name.
[[noreturn]] void throwConverted(const std::exception_ptr& error, std::string_view operation) {
  try {
    std::rethrow_exception(error);
  } catch (const DBWriteError&) {
    throw;
  } catch (...) {
    throw makeWriteError(DBWriteErrorKind::transactionFailed, std::string(operation), std::nullopt,
                         describeException(error));
  }
}

// Whether SQLite may have rolled the transaction back by itself after this failure, as it does
// after a full disk, an I/O error or no memory. Anything else that leaves no transaction open was
// a body ending it behind the scopes' backs, which the emergency path reports.
bool mayHaveRolledBackItself(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DBWriteError& failure) {
    if (!failure.sqliteCode) return false;
    const int primary = *failure.sqliteCode & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_NOMEM;
  } catch (...) {
  }
  return false;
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
  // SQLite rolls a transaction back by itself after some failures (a full disk, an I/O error
  // during the commit): there is nothing left to roll back, and the failure is the first one, which
  // says in SQLite's words what happened.
  if (isWriteConnectionInAutocommit() && mayHaveRolledBackItself(first)) throwConverted(first, name);
  try {
    executeSQLThrowing("ROLLBACK;", name + ".rollback");
  } catch (...) {
    const std::string rollbackError = describeException(std::current_exception());
    const std::string status = emergencyRollbackStatus();
    throw makeWriteError(
        DBWriteErrorKind::transactionFailed, name + ".rollback", std::nullopt,
        "original error: " + describeException(first) + "; rollback error: " + rollbackError + "; " + status);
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
  // As for a transaction: after a failure SQLite rolled back by itself, the savepoint is gone.
  if (isWriteConnectionInAutocommit() && mayHaveRolledBackItself(first)) throwConverted(first, name);
  try {
    executeSQLThrowing("ROLLBACK TO SAVEPOINT " + savepoint + ";", name + ".savepoint.rollbackTo");
    executeSQLThrowing("RELEASE SAVEPOINT " + savepoint + ";", name + ".savepoint.rollbackRelease");
  } catch (...) {
    const std::string rollbackError = describeException(std::current_exception());
    const std::string status = emergencyRollbackStatus();
    throw makeWriteError(DBWriteErrorKind::transactionFailed, name + ".savepoint.rollback", std::nullopt,
                         "original error: " + describeException(first) +
                             "; rollback/release error: " + rollbackError + "; " + status);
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
    internals().incrementDeletedEstimateLocked(taken);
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

void EngineInternals::recordStrictDeletedEstimateLocked(std::int64_t count) {
  engine_.debugAssertOnDBQueue("recordStrictDeletedEstimateLocked(by:)");
  if (count < 1) return;
  if (engine_.strictMutationSavepointDepth_ < 1) {
    incrementDeletedEstimateLocked(count);
    return;
  }
  if (engine_.pendingStrictDeletedEstimate_ > std::numeric_limits<std::int64_t>::max() - count) {
    platform::fatalError("deleted-row estimate overflow");
  }
  engine_.pendingStrictDeletedEstimate_ += count;
}

void EngineInternals::incrementDeletedEstimateLocked(std::int64_t count) {
  engine_.debugAssertOnDBQueue("incrementDeletedEstimateLocked(by:)");
  if (count < 1) return;
  const std::int64_t current = engine_.defaults_->integer(kDeletedEstimateKey);
  if (current > std::numeric_limits<std::int64_t>::max() - count)
    platform::fatalError("deleted-row estimate overflow");
  engine_.defaults_->setInteger(kDeletedEstimateKey, current + count);
}

bool SourcesDatabase::sourceMutationFencesHold(const SourceRunToken& token,
                                               std::optional<std::int64_t> itemId, bool requireActive,
                                               std::string_view operation) {
  return sources().sourceRowMatchesLifecycleToken(token, requireActive, operation) &&
         (!itemId || items().itemBelongsToSource(*itemId, token.sourceId, operation));
}

bool SourcesDatabase::isWriteConnectionInAutocommit() const {
  sqlite3* db = db_.load();
  return db == nullptr || sqlite3_get_autocommit(db) != 0;
}

// ---- Fences of token-guarded writes --------------------------------------------------------------

}  // namespace quorvel
