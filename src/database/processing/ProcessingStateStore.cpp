// The strict processing-state writes the item store needs: the read of an item's state through the
// write connection, the validated state write, and the audit row of a move that gives up finished
// work. Each runs on the write queue inside the caller's strict mutation or its own.
#include "database/processing/ProcessingStateStore.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cmath>
#include <memory>

#include "core/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

constexpr std::string_view kSelectStateSql = "SELECT processing_state FROM items WHERE id = ? LIMIT 1";
constexpr std::string_view kUpdateStateSql =
    "UPDATE items SET processing_state = ?, processing_state_updated_at = ? WHERE id = ?";
constexpr std::string_view kResetSourceInProgressSql =
    "UPDATE items SET processing_state = CASE processing_state WHEN 1 THEN 0 WHEN 3 THEN 2 WHEN 5 THEN 4 "
    "WHEN 7 THEN 6 END, processing_state_updated_at = ? WHERE source_id = ? AND processing_state IN (1, 3, "
    "5, "
    "7)";
constexpr std::string_view kInsertTransitionSql =
    "INSERT INTO pipeline_transitions (item_id, from_state, to_state, actor, reason, ts) VALUES (?, ?, ?, ?, "
    "?, ?)";

// Audit reasons are cut in user-perceived characters, so no letter loses its accent at the cut.
constexpr std::int64_t kMaxReasonCharacters = 500;

// The text up to its first count characters (grapheme clusters); the whole text when shorter.
std::string prefixCharacters(std::string_view text, std::int64_t count) {
  if (static_cast<std::int64_t>(text.size()) <= count) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) {
    utext_close(utext);
    return std::string(text);
  }
  characters->setText(utext, status);
  std::int32_t boundary = characters->first();
  for (std::int64_t seen = 0; seen < count; ++seen) {
    const std::int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) break;
    boundary = next;
  }
  characters.reset();
  utext_close(utext);
  // Offsets of a UTF-8 UText are byte offsets.
  return std::string(text.substr(0, static_cast<std::size_t>(boundary)));
}

}  // namespace

PipelineProcessingState ProcessingStateStore::getItemProcessingStateThrowing(std::int64_t itemId,
                                                                             std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection("getItemProcessingStateThrowing(itemId:operation:)");
  const std::string name(operation);
  Statement statement(db, kSelectStateSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, name + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(
      statement, name, [&] { database_.strictTrackedBindInt64(statement, 1, itemId); });
  const int code = statement.step();
  if (code == SQLITE_DONE) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, name + ".step", sqlite3_errcode(db),
                         "item " + std::to_string(itemId) + " was not found");
  }
  if (code != SQLITE_ROW) {
    throw makeWriteError(DBWriteErrorKind::stepFailed, name + ".step", sqlite3_errcode(db),
                         SourcesDatabase::sqliteMessage(db));
  }
  const std::int64_t raw = sqlite3_column_int64(statement, 0);
  database_.finishStrictSingleRowSelect(statement, name);
  const auto state = pipelineProcessingStateFromRawValue(raw);
  if (!state) {
    throw makeWriteError(
        DBWriteErrorKind::invalidInput, name, std::nullopt,
        "item " + std::to_string(itemId) + " has invalid processing state " + std::to_string(raw));
  }
  return *state;
}

void ProcessingStateStore::setItemProcessingStateThrowing(std::int64_t itemId, PipelineProcessingState state,
                                                          std::string_view operation) {
  database_.debugAssertOnDBQueue("setItemProcessingStateThrowing(itemId:state:operation:)");
  const std::string name(operation);
  database_.withStrictMutationSavepoint(operation, [&] {
    const PipelineProcessingState current = getItemProcessingStateThrowing(itemId, name + ".currentState");
    if (!isValidTransition(current, state)) {
      throw makeWriteError(DBWriteErrorKind::invalidInput, name, std::nullopt,
                           "invalid transition " + std::string(label(current)) + " \u2192 " +
                               std::string(label(state)) + " for item " + std::to_string(itemId));
    }
    if (current == state) return;
    const std::int64_t changed =
        database_.executeUpdateThrowing(kUpdateStateSql, name, [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, rawValue(state));
          database_.strictTrackedBindDouble(statement, 2, secondsSince1970(database_.clock().wallNow()));
          database_.strictTrackedBindInt64(statement, 3, itemId);
        });
    if (changed != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, name, std::nullopt,
                           "item " + std::to_string(itemId) + " state was not updated");
    }
    recordPipelineTransitionStrict(itemId, current, state, PipelineTransitionActor::unknown, name,
                                   name + ".audit", database_.clock().wallNow());
  });
}

std::int64_t ProcessingStateStore::resetInProgressStatesThrowing(std::int64_t sourceId,
                                                                 std::string_view operation) {
  database_.debugAssertOnDBQueue("resetInProgressStatesThrowing(sourceId:operation:)");
  const double now = std::floor(secondsSince1970(database_.clock().wallNow()));
  return database_.executeUpdateThrowing(kResetSourceInProgressSql, operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindDouble(statement, 1, now);
    database_.strictTrackedBindInt64(statement, 2, sourceId);
  });
}

void ProcessingStateStore::recordPipelineTransitionStrict(std::int64_t itemId, PipelineProcessingState from,
                                                          PipelineProcessingState to,
                                                          PipelineTransitionActor actor,
                                                          std::string_view reason, std::string_view operation,
                                                          DbDate timestamp) {
  database_.debugAssertOnDBQueue(
      "recordPipelineTransitionStrict(itemId:from:to:actor:reason:operation:timestamp:)");
  // Only moves that give up finished work are worth an audit row.
  if (rawValue(from) < rawValue(PipelineProcessingState::embeddingsComplete) ||
      rawValue(to) >= rawValue(from)) {
    return;
  }
  // Trimmed again after the cut, so a cut that lands on a space leaves no trailing white space.
  const std::string trimmed =
      trimWhitespaceAndNewlines(prefixCharacters(trimWhitespaceAndNewlines(reason), kMaxReasonCharacters));
  if (trimmed.empty()) return;
  database_.executeUpdateThrowing(kInsertTransitionSql, operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindInt64(statement, 1, itemId);
    database_.strictTrackedBindInt64(statement, 2, rawValue(from));
    database_.strictTrackedBindInt64(statement, 3, rawValue(to));
    database_.bindText(rawValue(actor), statement, 4);
    database_.bindText(trimmed, statement, 5);
    database_.strictTrackedBindDouble(statement, 6, secondsSince1970(timestamp));
  });
}

}  // namespace quorvel
