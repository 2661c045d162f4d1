// An item's processing state: the lenient and strict reads, the lenient and strict setters, the
// compare-and-set through which pipeline workers claim and finish stages, and the release of a
// source's claimed stages. Writes run on the write queue; the audit rows are in
// ProcessingStateStoreTransitions.cpp.
#include "database/processing/ProcessingStateStore.h"

#include <cmath>
#include <string>

#include "core/diagnostics/LogManager.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

// Both the lenient reads and the strict read use this select, so any change to it affects how the
// two setters judge a move.
constexpr std::string_view kSelectStateSql = "SELECT processing_state FROM items WHERE id = ? LIMIT 1";
// Nothing here guards against a stale state: the WHERE clause names only the id. Both setters
// therefore read the current state and check the move first, on the write queue. The bind order is
// state, time, id.
constexpr std::string_view kUpdateStateSql =
    "UPDATE items SET processing_state = ?, processing_state_updated_at = ? WHERE id = ?";
// The expected state is part of the UPDATE, so the check and the write cannot be split by
// another writer.
constexpr std::string_view kCompareAndSetStateSql =
    "UPDATE items SET processing_state = ?, processing_state_updated_at = ? WHERE id = ? AND "
    "processing_state = ?";
// SQLite evaluates the CASE against the old row, so an item at 5 goes to 4 and no further. The
// CASE has no ELSE: a state listed in the IN but missing from the CASE would be set to NULL, so
// the two lists must change together.
constexpr std::string_view kResetSourceInProgressSql =
    "UPDATE items SET processing_state = CASE processing_state WHEN 1 THEN 0 WHEN 3 THEN 2 WHEN 5 THEN 4 "
    "WHEN 7 THEN 6 END, processing_state_updated_at = ? WHERE source_id = ? AND processing_state IN (1, 3, "
    "5, "
    "7)";

// "<from label> → <to label>", the arrow U+2192 between two spaces.
std::string movement(PipelineProcessingState from, PipelineProcessingState to) {
  return std::string(label(from)) + " \u2192 " + std::string(label(to));
}

// The stored integer of the single row the select finds; nothing when it finds none.
std::optional<std::int64_t> selectStoredState(sqlite3* connection, std::int64_t itemId) {
  Statement statement(connection, kSelectStateSql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  // A missing item and a failing step both end here as nothing, so callers cannot tell them apart.
  // The strict read below keeps the two cases separate.
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

}  // namespace

// ---- Reads --------------------------------------------------------------------------------------------

std::optional<std::int64_t> ProcessingStateStore::getProcessingState(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getProcessingState(itemId:)");
  // The lease is a named local so that it outlives the select that runs on its connection.
  ReadLease lease = database_.internals().readLease();
  return selectStoredState(lease.get(), itemId);
}

PipelineProcessingState ProcessingStateStore::getItemProcessingState(std::int64_t itemId) {
  database_.debugAssertOnDBOrReadQueue("getItemProcessingState(itemId:)");
  // The lenient setter calls this on the write queue, so the connection has to follow the current
  // queue rather than be fixed to a read one.
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  const std::optional<std::int64_t> raw = selectStoredState(lease.get(), itemId);
  return raw ? pipelineProcessingStateFrom(*raw) : PipelineProcessingState::pending;
}

PipelineProcessingState ProcessingStateStore::getItemProcessingStateThrowing(std::int64_t itemId,
                                                                             std::string_view operation) {
  // Reading through the write connection lets the strict setter see changes its own savepoint has
  // made but not yet committed.
  sqlite3* db = database_.internals().writeConnection("getItemProcessingStateThrowing(itemId:operation:)");
  const std::string name(operation);
  Statement statement(db, kSelectStateSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, name + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(
      statement, name, [&] { database_.strictTrackedBindInt64(statement, 1, itemId); });
  const int code = statement.step();
  // SQLITE_DONE on the first step means the id matched no row. It gets its own error kind so that
  // callers can tell a missing item from a statement that failed.
  if (code == SQLITE_DONE) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, name + ".step", sqlite3_errcode(db),
                         "item " + std::to_string(itemId) + " was not found");
  }
  if (code != SQLITE_ROW) {
    throw makeWriteError(DBWriteErrorKind::stepFailed, name + ".step", sqlite3_errcode(db),
                         SourcesDatabase::sqliteMessage(db));
  }
  // The value is copied out before the select is finished, because a column can be read only while
  // the statement still stands on its row.
  const std::int64_t raw = sqlite3_column_int64(statement, 0);
  database_.finishStrictSingleRowSelect(statement, name);
  // Unlike the lenient read, which would turn a stored 12 into pending, this one throws, so a
  // strict mutation never starts from an assumed state.
  const auto state = pipelineProcessingStateFromRawValue(raw);
  if (!state) {
    throw makeWriteError(
        DBWriteErrorKind::invalidInput, name, std::nullopt,
        "item " + std::to_string(itemId) + " has invalid processing state " + std::to_string(raw));
  }
  return *state;
}

// ---- Writes -------------------------------------------------------------------------------------------

void ProcessingStateStore::setItemProcessingState(std::int64_t itemId, PipelineProcessingState state) {
  database_.debugAssertOnDBQueue("setItemProcessingState(itemId:state:)");
  const PipelineProcessingState current = getItemProcessingState(itemId);
  const std::string id = std::to_string(itemId);
  if (!isValidTransition(current, state)) {
    LogError("Illegal processing state transition item=" + id + " " + movement(current, state),
             LogCategory::database);
    return;
  }
  // A permitted move to the same state stops here, which leaves the state's time as it was and
  // logs nothing.
  if (current == state) return;
  sqlite3* db = database_.internals().writeHandle();
  Statement statement(db, kUpdateStateSql);
  if (statement.ok()) {
    sqlite3_bind_int64(statement, 1, rawValue(state));
    sqlite3_bind_double(statement, 2, secondsSince1970(database_.clock().wallNow()));
    sqlite3_bind_int64(statement, 3, itemId);
    if (statement.step() != SQLITE_DONE) {
      LogError("Failed to update processing state for item " + id + ": " + SourcesDatabase::sqliteMessage(db),
               LogCategory::database);
    }
  }
  LogInfo("Pipeline transition item=" + id + " " + movement(current, state), LogCategory::database);
}

void ProcessingStateStore::setItemProcessingStateThrowing(std::int64_t itemId, PipelineProcessingState state,
                                                          std::string_view operation) {
  database_.debugAssertOnDBQueue("setItemProcessingStateThrowing(itemId:state:operation:)");
  const std::string name(operation);
  // The read, the update and the audit row share one savepoint, so an error thrown by the audit
  // step also undoes the state change.
  database_.withStrictMutationSavepoint(operation, [&] {
    const PipelineProcessingState current = getItemProcessingStateThrowing(itemId, name + ".currentState");
    if (!isValidTransition(current, state)) {
      throw makeWriteError(
          DBWriteErrorKind::invalidInput, name, std::nullopt,
          "invalid transition " + movement(current, state) + " for item " + std::to_string(itemId));
    }
    // This leaves only the lambda. The mutation still ends normally, with no new time and no audit
    // row.
    if (current == state) return;
    const std::int64_t changed =
        database_.executeUpdateThrowing(kUpdateStateSql, name, [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, rawValue(state));
          database_.strictTrackedBindDouble(statement, 2, secondsSince1970(database_.clock().wallNow()));
          database_.strictTrackedBindInt64(statement, 3, itemId);
        });
    // The id is the only condition, so a count of 0 means that no row took the state. Throwing
    // here keeps an audit row from describing a move that did not happen.
    if (changed != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, name, std::nullopt,
                           "item " + std::to_string(itemId) + " state was not updated");
    }
    // Each real move is passed on, and the callee decides which ones deserve a row. The operation
    // name doubles as the reason, so a blank operation leaves no audit row. The clock is read
    // again here, so the audit time can differ slightly from the state's time.
    recordPipelineTransitionStrict(itemId, current, state, PipelineTransitionActor::unknown, name,
                                   name + ".audit", database_.clock().wallNow());
  });
}

bool ProcessingStateStore::compareAndSetProcessingStateThrowing(std::int64_t itemId,
                                                                PipelineProcessingState expected,
                                                                PipelineProcessingState next,
                                                                std::string_view operation) {
  database_.debugAssertOnDBQueue("compareAndSetProcessingStateThrowing(itemId:expected:next:operation:)");
  // This judges the pair the caller passed, not the stored state. There is no shortcut for equal
  // states as in the setters: if such a pair is permitted, the UPDATE runs and stamps a new time.
  if (!isValidTransition(expected, next)) {
    throw makeWriteError(
        DBWriteErrorKind::invalidInput, std::string(operation), std::nullopt,
        "invalid CAS transition " + movement(expected, next) + " for item " + std::to_string(itemId));
  }
  const std::int64_t changed =
      database_.executeUpdateThrowing(kCompareAndSetStateSql, operation, [&](sqlite3_stmt* statement) {
        database_.strictTrackedBindInt64(statement, 1, rawValue(next));
        database_.strictTrackedBindDouble(statement, 2, secondsSince1970(database_.clock().wallNow()));
        database_.strictTrackedBindInt64(statement, 3, itemId);
        database_.strictTrackedBindInt64(statement, 4, rawValue(expected));
      });
  // When two workers both try 0 to 1, the first changes one row; the second finds 1 where it
  // expects 0, changes none and gets false. A missing item also gives false, so false does not
  // prove that another worker holds the stage.
  return changed == 1;
}

std::int64_t ProcessingStateStore::resetInProgressStatesThrowing(std::int64_t sourceId,
                                                                 std::string_view operation) {
  database_.debugAssertOnDBQueue("resetInProgressStatesThrowing(sourceId:operation:)");
  // Dropping the fraction turns 1700000000.9 into 1700000000.0, whereas the setters above keep it.
  // The value is computed once, so all rows released by this call carry the same time.
  const double now = std::floor(secondsSince1970(database_.clock().wallNow()));
  // A count of 0 is an ordinary answer here, meaning the source had no claimed items, so it is
  // returned rather than thrown as in the strict setter.
  return database_.executeUpdateThrowing(kResetSourceInProgressSql, operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindDouble(statement, 1, now);
    database_.strictTrackedBindInt64(statement, 2, sourceId);
  });
}

}  // namespace quorvel
