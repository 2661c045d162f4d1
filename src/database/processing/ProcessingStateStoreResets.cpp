// Per-item pipeline resets: an item goes back to a stage's ready state and loses what that stage
// and the later ones produced, so the pipeline does them again. The strict forms do it all or
// nothing inside the caller's savepoint (or their own); the lenient form goes step by step through
// the lenient writers and only logs. All run on the write queue.
#include "database/processing/ProcessingStateStore.h"

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "database/DBWriteError.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/Clock.h"

#include <exception>
#include <string>
#include <vector>

namespace quorvel {

namespace {

using State = PipelineProcessingState;

// Starts the operation names of the per-stage resets. The stage's storage name and the step
// follow, as in "stageReset.<stage>.clearTitle", so an error tells which step of which reset
// failed.
constexpr std::string_view kStageResetPrefix = "stageReset.";

constexpr std::string_view kDeleteChunksSql = "DELETE FROM chunks WHERE item_id = ?";
// Has no language condition, so the summaries in every language go.
constexpr std::string_view kDeleteSummariesSql = "DELETE FROM item_summaries WHERE item_id = ?";
constexpr std::string_view kDeleteFullSummariesSql = "DELETE FROM item_full_summaries WHERE item_id = ?";
constexpr std::string_view kClearTitleSql =
    "UPDATE items SET title_model = NULL, title_model_ts = NULL WHERE id = ?";
// Tags from other sources, such as the user's own, are kept.
constexpr std::string_view kDeleteLLMTagsSql = "DELETE FROM item_tags WHERE item_id = ? AND source = 'llm'";
// Writes the state whatever the row holds now, unlike the guarded steps of the no-content walk.
// The callers therefore read the current state and check the move first.
constexpr std::string_view kSetStateSql =
    "UPDATE items SET processing_state = ?, processing_state_updated_at = ? WHERE id = ?";
// An item has room for one failure, and it is cleared only if it was recorded at the given stage.
// When it belongs to another stage no row matches, and that is not an error.
constexpr std::string_view kClearFailureAtSql =
    "UPDATE items SET failed_at_stage = NULL, failure_kind = NULL, failure_reason = NULL WHERE id = ? AND "
    "failed_at_stage = ?";

// "<from label> → <to label>", as the lenient setter writes it.
std::string movement(State from, State to) {
  return std::string(label(from)) + " \u2192 " + std::string(label(to));
}

// A reset moves down or stays. A target above the current state would let the item skip work it
// never finished (an item in embeddingInProgress would become embeddingsComplete without chunks),
// so it is refused like any illegal move.
bool isAcceptedResetMove(State current, State target) {
  return isValidTransition(current, target) && rawValue(target) <= rawValue(current);
}

// Called before the first removal, so a refused move throws while the item still has all its
// output.
void throwIfRefusedMove(State current, State target, const std::string& prefix) {
  if (isAcceptedResetMove(current, target)) return;
  throw makeWriteError(
      DBWriteErrorKind::invalidInput, prefix + ".invalidTransition", std::nullopt,
      "invalid transition from " + std::string(label(current)) + " to " + std::string(label(target)));
}

// The stages from this one to tags, in pipeline order.
std::vector<PipelineStage> stagesFrom(PipelineStage first) {
  std::vector<PipelineStage> stages;
  for (PipelineStage stage : kPipelineStages) {
    // Compares the enum's numbers, so these must rise in pipeline order. Starting from title this
    // gives title and tags; starting from tags, only tags.
    if (static_cast<int>(stage) >= static_cast<int>(first)) stages.push_back(stage);
  }
  return stages;
}

// The name of one per-stage step of a loop: "<prefix><step>.<stage word>", except that a reset of
// the tags stage, whose loop holds only tags, names it "<prefix><step>".
std::string loopStepName(const std::string& prefix, std::string_view step, PipelineStage resetStage,
                         PipelineStage stage) {
  // Resetting summary with the step ".clearRetry" gives three names, one each for summary, title
  // and tags; resetting tags gives one name without a stage at the end.
  std::string name = prefix + std::string(step);
  if (resetStage != PipelineStage::tags) name += "." + std::string(storageName(stage));
  return name;
}

// The strict removal steps shared by the per-stage and the general reset, each under the prefix.
class StrictOutputRemoval {
 public:
  // The language is read once here, so every search refresh of one reset uses the same one even if
  // the setting changes meanwhile. The database is held by reference and must outlive this object.
  StrictOutputRemoval(SourcesDatabase& database, std::int64_t itemId, const std::string& prefix)
      : database_(database),
        itemId_(itemId),
        prefix_(prefix),
        languageHint_(rawValue(LanguageSettings::current(database.defaults()))) {}

  // The one output removal here that does not refresh the search row.
  void chunks() { run(kDeleteChunksSql, ".clearChunks"); }
  // Short and full summaries are both deleted before the single refresh, so the search row is not
  // rebuilt while one of them still exists.
  void summaries() {
    run(kDeleteSummariesSql, ".clearSummaries");
    run(kDeleteFullSummariesSql, ".clearFullSummaries");
    refreshSearchRow(".clearSummaries.searchIndex");
  }
  void title() {
    run(kClearTitleSql, ".clearTitle");
    refreshSearchRow(".clearTitle.searchIndex");
  }
  void llmTags() {
    run(kDeleteLLMTagsSql, ".clearTags");
    refreshSearchRow(".clearTags.searchIndex");
  }
  // The strict resets call this only when the state really changes. An item that stays where it is
  // keeps its processing_state_updated_at, by which several repair sweeps order their results.
  void state(State target) {
    database_.executeUpdateThrowing(kSetStateSql, prefix_ + ".setState", [&](sqlite3_stmt* statement) {
      database_.strictTrackedBindInt64(statement, 1, rawValue(target));
      database_.strictTrackedBindDouble(statement, 2, secondsSince1970(database_.clock().wallNow()));
      database_.strictTrackedBindInt64(statement, 3, itemId_);
    });
  }

 private:
  void run(std::string_view sql, std::string_view step) {
    database_.executeUpdateThrowing(sql, prefix_ + std::string(step), [&](sqlite3_stmt* statement) {
      database_.strictTrackedBindInt64(statement, 1, itemId_);
    });
  }
  // The refresh gets a step name of its own, so its failure can be told from that of the deletion
  // before it.
  void refreshSearchRow(std::string_view step) {
    database_.searchIndex().refreshFTSRowStrict(itemId_, languageHint_, prefix_ + std::string(step));
  }

  SourcesDatabase& database_;
  std::int64_t itemId_;
  std::string prefix_;
  std::string languageHint_;
};

}  // namespace

// ---- Strict resets ---------------------------------------------------------------------------------

void ProcessingStateStore::resetItemPipelineForStageThrowing(std::int64_t itemId, PipelineStage stage,
                                                             PipelineTransitionActor actor,
                                                             std::string_view reason, bool clearFailures,
                                                             bool clearRetryState) {
  database_.debugAssertOnDBQueue(
      "resetItemPipelineForStageThrowing(itemId:stage:actor:reason:clearFailures:clearRetryState:)");
  // The strict form opens no savepoint itself; this wrapper supplies one for a single item, so a
  // failure in a late step also undoes the earlier removals.
  database_.withStrictMutationSavepoint(writeunit::kStageResetSingle, [&] {
    resetItemPipelineForStageStrict(itemId, stage, actor, reason, clearFailures, clearRetryState);
  });
}

// Must run inside a savepoint or transaction of the caller, because it throws midway without
// undoing anything. It checks the move, removes output, sets the state, records the transition,
// then clears retry and failure marks.
void ProcessingStateStore::resetItemPipelineForStageStrict(std::int64_t itemId, PipelineStage stage,
                                                           PipelineTransitionActor actor,
                                                           std::string_view reason, bool clearFailures,
                                                           bool clearRetryState) {
  const std::string prefix = std::string(kStageResetPrefix) + std::string(storageName(stage));
  // Going back to embeddings means everything is redone, so it is handed to the general reset with
  // all four outputs marked for removal. That path also clears an OCR failure, which the code
  // below does not.
  if (stage == PipelineStage::embeddings) {
    resetItemPipelineStrict(itemId, State::pending, actor, reason, true, true, true, true, clearFailures,
                            clearRetryState, prefix);
    return;
  }

  const State target = readyState(stage);
  const State current = getItemProcessingStateThrowing(itemId, prefix + ".currentState");
  throwIfRefusedMove(current, target, prefix);

  StrictOutputRemoval remove(database_, itemId, prefix);
  // Removal runs downstream from the reset stage: summary loses summaries, title and tags; title
  // loses title and tags; tags loses only tags. Chunks stay in all three cases, since embeddings
  // come earlier and are not redone.
  if (stage == PipelineStage::summary) remove.summaries();
  if (stage == PipelineStage::summary || stage == PipelineStage::title) remove.title();
  remove.llmTags();
  if (current != target) remove.state(target);
  // Recorded even when the item already stood at the target, so a reset that only removes output
  // still leaves a trace with its actor and reason.
  recordPipelineTransitionStrict(itemId, current, target, actor, reason, prefix + ".audit",
                                 database_.clock().wallNow());

  if (clearRetryState) {
    // Begins at the reset stage, so the retry counts of earlier stages, whose work is kept, are
    // left alone.
    for (PipelineStage each : stagesFrom(stage)) {
      clearRetryStateStrict(itemId, each, loopStepName(prefix, ".clearRetry", stage, each));
    }
  }
  // As an item holds one failure, at most one of these updates finds something to clear. A failure
  // recorded at an earlier stage remains.
  if (clearFailures) {
    for (PipelineStage each : stagesFrom(stage)) {
      clearPipelineFailureStrict(itemId, each, loopStepName(prefix, ".clearFailure", stage, each));
    }
  }
}

// Each flag is obeyed by itself: nothing checks that the outputs chosen fit the target state, so
// the caller must pick them to match. The operation text becomes the prefix of every step name.
// Like the per-stage form, it relies on the caller's savepoint.
void ProcessingStateStore::resetItemPipelineStrict(std::int64_t itemId, PipelineProcessingState to,
                                                   PipelineTransitionActor actor, std::string_view reason,
                                                   bool clearChunks, bool clearSummaries, bool clearTitle,
                                                   bool clearTags, bool clearFailures, bool clearRetryState,
                                                   std::string_view operation) {
  const std::string prefix(operation);
  const State current = getItemProcessingStateThrowing(itemId, prefix + ".currentState");
  throwIfRefusedMove(current, to, prefix);

  StrictOutputRemoval remove(database_, itemId, prefix);
  if (clearChunks) remove.chunks();
  if (clearSummaries) remove.summaries();
  if (clearTitle) remove.title();
  if (clearTags) remove.llmTags();
  if (clearRetryState) {
    // Covers every stage whatever the target is, unlike the per-stage form, which starts at the
    // reset stage.
    for (PipelineStage stage : kPipelineStages) {
      clearRetryStateStrict(itemId, stage, prefix + ".clearRetry." + std::string(storageName(stage)));
    }
  }
  if (clearFailures) {
    for (PipelineStage stage : kPipelineStages) {
      clearPipelineFailureStrict(itemId, stage, prefix + ".clearFailure." + std::string(storageName(stage)));
    }
    // OCR failures are stored under a marker of their own instead of a stage's ready state, so
    // they need a separate call after the loop.
    clearOCRFailureStrict(itemId, prefix + ".clearOCRFailure");
  }
  if (current != to) remove.state(to);
  recordPipelineTransitionStrict(itemId, current, to, actor, reason, prefix + ".audit",
                                 database_.clock().wallNow());
}

void ProcessingStateStore::clearPipelineFailureStrict(std::int64_t itemId, PipelineStage stage,
                                                      std::string_view operation) {
  database_.executeUpdateThrowing(kClearFailureAtSql, operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindInt64(statement, 1, itemId);
    // Failures are filed under the stage's ready state, as applyNoContentBookkeepingStrict does,
    // so both sides must keep using readyState.
    database_.strictTrackedBindInt64(statement, 2, rawValue(readyState(stage)));
  });
}

void ProcessingStateStore::clearOCRFailureStrict(std::int64_t itemId, std::string_view operation) {
  database_.executeUpdateThrowing(kClearFailureAtSql, operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindInt64(statement, 1, itemId);
    database_.strictTrackedBindInt64(statement, 2, kOCRFailureStage);
  });
}

// ---- Lenient reset ---------------------------------------------------------------------------------

void ProcessingStateStore::resetItemPipelineForStage(std::int64_t itemId, PipelineStage stage,
                                                     PipelineTransitionActor actor, std::string_view reason,
                                                     bool clearFailures, bool clearRetryState) {
  database_.debugAssertOnDBQueue(
      "resetItemPipelineForStage(itemId:stage:actor:reason:clearFailures:clearRetryState:)");
  const State target = readyState(stage);
  const State current = getItemProcessingState(itemId);

  KnowledgeStore& knowledge = database_.knowledge();
  // The same downstream removal as in the strict form, written as one condition per output:
  // embeddings loses all four, and tags loses only its tags.
  if (stage == PipelineStage::embeddings) knowledge.chunks().deleteChunksForItem(itemId);
  if (stage == PipelineStage::embeddings || stage == PipelineStage::summary) {
    knowledge.deleteItemSummaries(itemId);
  }
  if (stage != PipelineStage::tags) knowledge.clearModelTitle(itemId);
  knowledge.clearLLMTags(itemId);

  // The outputs above go whatever happens to the state: an item whose state cannot move back must
  // still not keep output of work the caller wants redone.
  if (isAcceptedResetMove(current, target)) {
    setItemProcessingState(itemId, target);
  } else {
    LogError("Illegal processing state transition item=" + std::to_string(itemId) + " " +
                 movement(current, target),
             LogCategory::database);
  }
  recordPipelineTransitionLocked(itemId, current, target, actor, reason, database_.clock().wallNow());

  if (clearRetryState) {
    // A count of zero and no earliest time let the stage start afresh instead of waiting out an
    // old delay.
    for (PipelineStage each : stagesFrom(stage)) updateRetryState(itemId, each, 0, std::nullopt);
  }
  if (clearFailures) {
    for (PipelineStage each : stagesFrom(stage)) clearPipelineFailure(itemId, each);
    // Matches the strict forms, where too only a reset to embeddings clears an OCR failure.
    if (stage == PipelineStage::embeddings) clearOCRFailure(itemId);
  }
}

// ---- Multi-item reset ------------------------------------------------------------------------------

ProcessingResetMutationResult ProcessingStateStore::resetItemsPipelineForStage(
    const std::vector<std::int64_t>& itemIds, PipelineStage stage, PipelineTransitionActor actor,
    std::string_view reason, bool clearFailures, bool clearRetryState) {
  database_.debugAssertOnDBQueue(
      "resetItemsPipelineForStage(itemIds:stage:actor:reason:clearFailures:clearRetryState:)");
  std::vector<std::int64_t> positive;
  for (std::int64_t id : itemIds) {
    // Ids of zero or below are dropped without an error, and duplicates go next. From 5, 0, 5, 7
    // the ids 5 and 7 remain, so each item is reset and audited once.
    if (id > 0) positive.push_back(id);
  }
  const std::vector<std::int64_t> ids = detail::distinctIds(positive);
  // Nothing left to do counts as success with zero items, and no savepoint is opened.
  if (ids.empty()) return ProcessingResetMutationResult{true, 0, {}};

  try {
    // One savepoint spans the whole batch: if the third item is refused, the resets of the first
    // two are undone as well. That is why the form without its own savepoint is called here.
    database_.withSavepoint(writeunit::kStageResetBatch, [&] {
      for (std::int64_t id : ids) {
        resetItemPipelineForStageStrict(id, stage, actor, reason, clearFailures, clearRetryState);
      }
    });
  } catch (const DBWriteError& error) {
    // Handlers are tried in order, so write errors are caught here first and logged with their own
    // details. Both handlers turn the exception into a failed result, so callers must look at the
    // result.
    writeunit::logWriteFailure(writeunit::kStageResetBatch, error);
    return ProcessingResetMutationResult::failed();
  } catch (const std::exception& error) {
    LogError(std::string(writeunit::kStageResetBatch) + " failed: " + error.what(), LogCategory::database);
    return ProcessingResetMutationResult::failed();
  }
  // The count and the list describe the filtered ids, not the input. They include items whose
  // state was already at the target and which lost only their output.
  return ProcessingResetMutationResult{true, static_cast<std::int64_t>(ids.size()), ids};
}

}  // namespace quorvel
