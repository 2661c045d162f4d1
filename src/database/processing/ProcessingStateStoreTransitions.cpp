// The audit trail pipeline_transitions: the strict and lenient appends of a move that gives up
// finished work, and the read of an item's newest rows for the debug report. Appends run on the
// write queue, the read on a read queue.
#include "database/processing/ProcessingStateStore.h"

#include <optional>
#include <string>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

constexpr std::string_view kInsertTransitionSql =
    "INSERT INTO pipeline_transitions (item_id, from_state, to_state, actor, reason, ts) VALUES (?, ?, ?, ?, "
    "?, ?)";
// Among rows of one time the later insert comes first, so "newest first" holds even when a clock
// gives two moves the same time.
constexpr std::string_view kSelectRecentTransitionsSql =
    "SELECT id, from_state, to_state, actor, reason, ts FROM pipeline_transitions WHERE item_id = ? "
    "ORDER BY ts DESC, id DESC LIMIT ?";

// Audit reasons are cut in user-perceived characters, so no letter loses its accent at the cut.
constexpr std::int64_t kMaxReasonCharacters = 500;

// The reason as it is stored, or nothing when the move gets no row: only moves that give up
// finished work are recorded, and only with a reason that is not blank.
std::optional<std::string> auditReason(PipelineProcessingState from, PipelineProcessingState to,
                                       std::string_view reason) {
  if (!shouldPersistPipelineTransition(from, to)) return std::nullopt;
  // Text is bound up to its first NUL, so the reason is judged by what would be stored: a reason
  // that only looked non-blank past a NUL must not become an empty row.
  reason = reason.substr(0, reason.find('\0'));
  // Trimmed again after the cut, so a cut that lands on a space leaves no trailing white space.
  std::string trimmed =
      trimWhitespaceAndNewlines(characterPrefix(trimWhitespaceAndNewlines(reason), kMaxReasonCharacters));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

PipelineTransition decodeTransition(sqlite3_stmt* statement, std::int64_t itemId) {
  PipelineTransition transition;
  transition.id = sqlite3_column_int64(statement, 0);
  transition.itemId = itemId;
  transition.fromState = pipelineProcessingStateFrom(sqlite3_column_int64(statement, 1));
  transition.toState = pipelineProcessingStateFrom(sqlite3_column_int64(statement, 2));
  const std::optional<std::string> actor = columnNullableText(statement, 3);
  transition.actor = (actor ? pipelineTransitionActorFromRawValue(*actor) : std::nullopt)
                         .value_or(PipelineTransitionActor::unknown);
  transition.reason = columnText(statement, 4);
  transition.timestamp = dateFromSecondsSince1970(sqlite3_column_double(statement, 5));
  return transition;
}

}  // namespace

void ProcessingStateStore::recordPipelineTransitionStrict(std::int64_t itemId, PipelineProcessingState from,
                                                          PipelineProcessingState to,
                                                          PipelineTransitionActor actor,
                                                          std::string_view reason, std::string_view operation,
                                                          DbDate timestamp) {
  database_.debugAssertOnDBQueue(
      "recordPipelineTransitionStrict(itemId:from:to:actor:reason:operation:timestamp:)");
  const std::optional<std::string> stored = auditReason(from, to, reason);
  if (!stored) return;
  database_.executeUpdateThrowing(kInsertTransitionSql, operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindInt64(statement, 1, itemId);
    database_.strictTrackedBindInt64(statement, 2, rawValue(from));
    database_.strictTrackedBindInt64(statement, 3, rawValue(to));
    database_.bindText(rawValue(actor), statement, 4);
    database_.bindText(*stored, statement, 5);
    database_.strictTrackedBindDouble(statement, 6, secondsSince1970(timestamp));
  });
}

void ProcessingStateStore::recordPipelineTransitionLocked(std::int64_t itemId, PipelineProcessingState from,
                                                          PipelineProcessingState to,
                                                          PipelineTransitionActor actor,
                                                          std::string_view reason, DbDate timestamp) {
  database_.debugAssertOnDBQueue("recordPipelineTransitionLocked(itemId:from:to:actor:reason:timestamp:)");
  const std::optional<std::string> stored = auditReason(from, to, reason);
  if (!stored) return;
  Statement statement(database_.internals().writeHandle(), kInsertTransitionSql);
  if (!statement.ok()) return;
  sqlite3_bind_int64(statement, 1, itemId);
  sqlite3_bind_int64(statement, 2, rawValue(from));
  sqlite3_bind_int64(statement, 3, rawValue(to));
  database_.bindText(rawValue(actor), statement, 4);
  database_.bindText(*stored, statement, 5);
  sqlite3_bind_double(statement, 6, secondsSince1970(timestamp));
  // The trail is a diagnostic aid: a row that cannot be written is not worth failing the caller.
  statement.step();
}

std::vector<PipelineTransition> ProcessingStateStore::listRecentPipelineTransitions(std::int64_t itemId,
                                                                                    std::int64_t limit) {
  database_.debugAssertOnReadQueue("listRecentPipelineTransitions(itemId:limit:)");
  if (itemId < 1 || limit < 1) return {};
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kSelectRecentTransitionsSql);
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, itemId);
  sqlite3_bind_int64(statement, 2, limit);
  std::vector<PipelineTransition> transitions;
  while (statement.step() == SQLITE_ROW) transitions.push_back(decodeTransition(statement, itemId));
  return transitions;
}

}  // namespace quorvel
