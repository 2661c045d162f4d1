// The processing-state store: an item's pipeline state as the write connection sees it, the
// validated state write with its audit trail, and the content normalisation the item store applies
// before it stores or hashes content. Owned by the database engine and reached through
// SourcesDatabase::processing().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/Statement.h"
#include "database/processing/HTMLExtractionBackfillCandidate.h"
#include "database/processing/NoContentDatabaseEvidence.h"
#include "database/processing/PipelineCandidates.h"
#include "database/processing/PipelineControlInfo.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingCounts.h"
#include "database/processing/ProcessingResetMutationResult.h"

namespace quorvel {

class SourcesDatabase;

class ProcessingStateStore {
 public:
  explicit ProcessingStateStore(SourcesDatabase& database) : database_(database) {}
  ProcessingStateStore(const ProcessingStateStore&) = delete;
  ProcessingStateStore& operator=(const ProcessingStateStore&) = delete;

  // Processing state through the write connection. The setter is one strict mutation: legality
  // check, update, and an audit row for a backward move from embeddingsComplete or above. The
  // audit append writes nothing for other moves or a blank reason (trimmed, 500 characters kept).
  PipelineProcessingState getItemProcessingStateThrowing(std::int64_t itemId, std::string_view operation);
  void setItemProcessingStateThrowing(std::int64_t itemId, PipelineProcessingState state,
                                      std::string_view operation);
  void recordPipelineTransitionStrict(std::int64_t itemId, PipelineProcessingState from,
                                      PipelineProcessingState to, PipelineTransitionActor actor,
                                      std::string_view reason, std::string_view operation, DbDate timestamp);

  // Write queue, strict under the caller's operation: moves every item of the source caught in an
  // in-progress stage (1, 3, 5, 7) back to the ready state before it (0, 2, 4, 6), stamping
  // processing_state_updated_at with now in whole seconds; other items are untouched and no
  // transition is logged. Returns the number of rows changed.
  std::int64_t resetInProgressStatesThrowing(std::int64_t sourceId, std::string_view operation);

  // ---- State reads, writes, compare-and-set and the transition log ---------------------------------

  // The stored integer as it is, not checked against 0 to 8; nothing when the item does not exist or
  // the statement cannot be prepared. Read queue.
  std::optional<std::int64_t> getProcessingState(std::int64_t itemId);
  // The stored state, pending for a number outside 0 to 8, a missing item, a statement that cannot be
  // prepared or no open connection. Any database queue, on that queue's own connection.
  PipelineProcessingState getItemProcessingState(std::int64_t itemId);
  // Lenient, write queue: an illegal move (a missing item counts as pending) is logged and skipped;
  // otherwise the state and its time are written and the move logged. Never writes an audit row.
  void setItemProcessingState(std::int64_t itemId, PipelineProcessingState state);
  // Write queue, inside the caller's savepoint: moves the item to next only if it is still at
  // expected, in one UPDATE, so of two workers claiming a stage exactly one wins. True when the row
  // changed. An illegal move throws invalidInput before anything is read or written; no audit row.
  bool compareAndSetProcessingStateThrowing(std::int64_t itemId, PipelineProcessingState expected,
                                            PipelineProcessingState next, std::string_view operation);
  // Lenient form of recordPipelineTransitionStrict on the write queue: same rule for which moves get
  // a row and the same cut of the reason; a failing statement is ignored without a log line.
  void recordPipelineTransitionLocked(std::int64_t itemId, PipelineProcessingState from,
                                      PipelineProcessingState to, PipelineTransitionActor actor,
                                      std::string_view reason, DbDate timestamp);
  // Read queue: the item's newest audit rows first (the later insert first among equal times), at
  // most limit of them; empty without a query for an item id or limit below 1, and on any failure.
  std::vector<PipelineTransition> listRecentPipelineTransitions(std::int64_t itemId, std::int64_t limit);

  // ---- Retry and failure bookkeeping ---------------------------------------------------------------

  // Any database queue, on that queue's own connection: the item's retry counters, next-attempt
  // times and failure mark; nothing for a missing item, a refused start-up or any failure (no log).
  std::optional<PipelineControlInfo> pipelineControlInfo(std::int64_t itemId);
  // Write queue. Lenient writes log "<prefix><id>: <SQLite message>" when their step fails and
  // return normally; a missing item changes nothing. A nil time writes NULL (no deadline).
  void updateRetryState(std::int64_t itemId, PipelineStage stage, std::int64_t count,
                        std::optional<DbDate> notBefore);
  void setRetryNotBefore(std::int64_t itemId, PipelineStage stage, std::optional<DbDate> notBefore);
  // Strict, write queue: adds one failed attempt to the stage's counter and clears its time; the new
  // count. A missing item throws noRowReturned ("<operation>.returning").
  std::int64_t incrementRetryCountThrowing(std::int64_t itemId, PipelineStage stage,
                                           std::string_view operation);
  // Strict, write queue, inside the caller's mutation: counter 0 and no time; a missing item is no
  // error.
  void clearRetryStateStrict(std::int64_t itemId, PipelineStage stage, std::string_view operation);
  // Strict, write queue: exactly one row must change, else noRowReturned under the operation.
  void setRetryNotBeforeThrowing(std::int64_t itemId, PipelineStage stage, std::optional<DbDate> notBefore,
                                 std::string_view operation);
  void markPipelineFailureThrowing(std::int64_t itemId, PipelineStage stage, std::string_view reason,
                                   FailureKind kind, std::string_view operation);
  // Write queue, in an IMMEDIATE transaction of its own (so never inside another): gives up an item
  // at the embeddings stage for good, if it is still the item the caller claimed (state 1, same
  // content and source, source in that namespace and Set, or in no Set when expectedSetId is
  // absent). Then it is pending, has no chunks, a failed mark at embeddings and the terminal
  // retry time. False, with nothing written, when the guard does not match.
  bool persistTerminalEmbeddingFailureStrict(std::int64_t itemId, std::string_view expectedContent,
                                             std::int64_t expectedSourceId,
                                             std::string_view expectedSourceNamespace,
                                             std::optional<std::string_view> expectedSetId,
                                             std::string_view reason);
  // Lenient, write queue. A stage failure is cleared only under its own stage; the OCR mark (-1)
  // replaces any mark and is cleared only by clearOCRFailure.
  void clearPipelineFailure(std::int64_t itemId, PipelineStage stage);
  void markOCRFailure(std::int64_t itemId, std::string_view reason, FailureKind kind);
  void clearOCRFailure(std::int64_t itemId);
  // Lenient, write queue: every item of every source in an in-progress state goes back to the ready
  // state before it, deleted items included; the state's time and the transition log are left
  // alone. The number of rows changed; 0 (and a log line) on failure.
  std::int64_t resetInProgressStates();

  // ---- Pipeline candidate selection ----------------------------------------------------------------

  // Read queues; read-only, never throw or log. A statement that does not prepare gives nothing; a
  // failing step ends the answer with the rows read until then. An item is ready when it waits
  // before a stage (state 0, 2, 4 or 6), is not deleted, is no demo-library item, holds text unless
  // it is pending (an extraction placeholder is no text yet), and its source is active and in the
  // current Set or internal (without a current Set, in any Set). The limited lists also leave out
  // pending items given up for good at the embeddings stage; asked for by id, those come back.
  // Limited: pending items newest first, in a share of a quarter of the limit but at least 10
  // places; then the other ready items, nearest to complete first (6, 4, 2) and newest first within
  // a state, in the rest of the limit; all of it cut to the limit. A share one block leaves empty is
  // not given to the other. Nothing for a limit below 1.
  std::vector<PipelineCandidate> listStrictPipelineCandidates(std::int64_t limit);
  // By id: ids below 1 are ignored and each ready item comes once, in no promised order, however
  // long the list; nothing is read when no id remains.
  std::vector<PipelineCandidate> listStrictPipelineCandidatesForItemIds(
      const std::vector<std::int64_t>& itemIds);
  // The same rows without their text (content is empty), with the four next-attempt times.
  std::vector<PipelineCandidateHeader> listStrictPipelineCandidateHeaders(std::int64_t limit);
  std::vector<PipelineCandidateHeader> listStrictPipelineCandidateHeadersForItemIds(
      const std::vector<std::int64_t>& itemIds);
  // Read queues; read-only, never throws or logs. The facts of every given item that exists (ids
  // below 1 ignored), whatever its source, Set or deletion; summaryText is the short summary in
  // languageCode. Read 900 ids per statement: the items of a batch whose statement fails are
  // missing, the others are not.
  PipelineSchedulingFactsMap pipelineSchedulingFacts(const std::vector<std::int64_t>& itemIds,
                                                     std::string_view languageCode);
  // Read queues; read-only, never throws or logs; one aggregate row over the items of the sources
  // in scope: whether ready work exists, and how many items not deleted are in a stage's hands, in
  // all and with a state time before staleBefore. False and zeros on any failure.
  WatchdogMetrics watchdogMetrics(DbDate staleBefore);

  // ---- Processing and failure counts, bulk retry ---------------------------------------------------

  // Either read queue, on that queue's read connection; read-only, never throw or log: a statement
  // that fails gives the empty or zero answer. Items per state, not deleted, of active sources that
  // are not internal (the built-in help is left out), of the current Set when there is one, else of
  // every Set; a stored state outside 0 to 8 counts as pending.
  ProcessingStateCounts processingStateCounts();
  // Items carrying a failure mark, of active sources of the current Set and active internal ones
  // (the built-in help is in no Set), or of every Set without a current one; deleted items
  // included. A mark that is neither a stage's ready state nor the OCR mark counts nowhere.
  FailedItemCounts failedItemCountsByStage();
  // Items holding the OCR placeholder in state 0 or 1, of active sources of every Set, internal
  // sources and deleted items included.
  OCRWorkloadMetrics ocrWorkloadMetrics();
  // Write queue, one UPDATE each on the write connection, outside any transaction of its own; never
  // throw or log: 0 when the statement fails. Every item of an active source (any Set, deleted
  // items included) marked at the stage, of either kind, goes back to the stage's ready state
  // whatever its state, loses its mark and the stage's retry counter and time; the other stages'
  // pairs stay, the state time is not stamped and no transition is logged. The rows changed.
  std::int64_t retryFailedItems(PipelineStage stage);
  // The same for the OCR mark: back to pending, with the embedding counter and time cleared.
  std::int64_t retryOCRFailures();

  // ---- Repair sweeps --------------------------------------------------------------------------------

  // Read queues; read-only, never throw. Items whose stored state contradicts what is stored for
  // them, as ids, the most recently changed first (state time, or modification time for the two
  // timestamp sweeps), at most limit of them (none for a limit below 1). Deleted and demo-library
  // items are never listed. The embeddings sweep looks at active sources of the current Set and at
  // active internal ones; the others at active sources of the current Set that are not internal;
  // without a current Set at active sources of every Set. A summary counts when, trimmed of spaces,
  // it is neither empty nor invalidSummaryPlaceholder, in any language; a model title of spaces is
  // missing. Items embedded or later without chunks, except complete items finalised without text:
  std::vector<std::int64_t> listEmbeddingsCompleteItemIdsMissingChunks(std::int64_t limit);
  // Items summarised or later without a valid summary:
  std::vector<std::int64_t> listSummaryOrLaterItemIdsMissingAnyValidMicroSummary(
      std::string_view invalidSummaryPlaceholder, std::int64_t limit);
  // Items titled or complete without a model title:
  std::vector<std::int64_t> listTitleOrLaterItemIdsMissingModelTitle(std::int64_t limit);
  // Items in any state with a model title but no title timestamp, or with model tags but no tags
  // timestamp:
  std::vector<std::int64_t> listItemIdsWithModelTitleMissingTimestamp(std::int64_t limit);
  std::vector<std::int64_t> listItemIdsWithLLMTagsMissingTimestamp(std::int64_t limit);
  // Complete items without model tags:
  std::vector<std::int64_t> listCompleteItemIdsMissingLLMTags(std::int64_t limit);
  // Read queues; read-only, never throws. The items of the source with that namespace (when it is
  // active and not internal), not deleted, in a ready or complete state and holding text, that miss
  // a valid summary, a model title or model tags, or whose title or tags timestamp is missing or
  // older than lastRegenDate; newest modification first, no limit. Logs a statement that does not
  // prepare.
  std::vector<std::int64_t> listAIPipelineSweepCandidateIds(std::string_view sourceNamespace,
                                                            std::string_view invalidSummaryPlaceholder,
                                                            DbDate lastRegenDate);

  // ---- resets: region of the per-item pipeline resets ---------------------------------------------

  // Write queue. A reset sends an item back to the stage's ready state and removes what that stage
  // and the later ones produced: chunks (embeddings only), short and full summaries (embeddings and
  // summary), the AI title (all but tags) and the AI tags; tags of other sources stay. The retry
  // state and failure marks of the stage and the later ones go only when asked (the OCR mark with
  // the embeddings stage). A move that gives up finished work is audited with actor and reason; a
  // blank reason writes no audit row. A target above the current state is refused, so a reset never
  // lets an item skip work it has not finished.
  //
  // Strict: everything or nothing, in one strict mutation savepoint "stageReset.single". A refused
  // move throws invalidInput ("stageReset.<stage>.invalidTransition") before anything changes; a
  // missing item throws noRowReturned from the state read.
  void resetItemPipelineForStageThrowing(std::int64_t itemId, PipelineStage stage,
                                         PipelineTransitionActor actor, std::string_view reason,
                                         bool clearFailures, bool clearRetryState);
  // Lenient: never throws and never rolls back; each step logs its own failure and the later steps
  // still run. A refused move is logged and keeps the state, but the outputs are still removed.
  void resetItemPipelineForStage(std::int64_t itemId, PipelineStage stage, PipelineTransitionActor actor,
                                 std::string_view reason, bool clearFailures, bool clearRetryState);
  // Every id above 0, once each, reset strictly inside one savepoint "stageReset.batch": all of them or
  // none. An empty list touches nothing and succeeds; any failure is logged and gives failed().
  ProcessingResetMutationResult resetItemsPipelineForStage(const std::vector<std::int64_t>& itemIds,
                                                           PipelineStage stage, PipelineTransitionActor actor,
                                                           std::string_view reason, bool clearFailures,
                                                           bool clearRetryState);

  // ---- end resets ----------------------------------------------------------------------------------

  // ---- no-content: region of the no-content bookkeeping ---------------------------------------------

  // Write queue, inside the caller's strict mutation; neither opens a transaction of its own, so a
  // failure at any step lets the caller roll the whole item back. Every error is a DBWriteError
  // naming the failing step; nothing is logged.
  //
  // The live item as the write connection sees it; nothing when no row that is not deleted has the
  // id. An incomplete row, metadata that is not a JSON object or a state outside 0 to 8 throws
  // invalidInput ("pipeline.noContentEvidence...").
  std::optional<NoContentDatabaseEvidence> noContentEvidenceForMutationStrict(std::int64_t itemId);
  // Completes an item without text without a model: last_indexed, the summary row of the language,
  // the AI title, the AI tags (replacing only the model's tags, confidence 0.8), all retry pairs
  // cleared with a noContent mark (-1 with recordAsOCR, else the failure stage's ready state, else
  // NULL) while the state is still 0, 1 or 2, then one compare-and-set per state up to complete and
  // the search row. Every time written is timestamp. An item that moved on since startingState was
  // read throws noRowReturned; a startingState of complete, which would walk nowhere, invalidInput.
  void applyNoContentBookkeepingStrict(std::int64_t itemId, std::string_view languageCode,
                                       std::string_view inputsHash, std::string_view summary,
                                       std::string_view title, const std::vector<std::string>& tags,
                                       PipelineProcessingState startingState,
                                       std::optional<PipelineStage> failureStage, bool recordAsOCR,
                                       std::string_view failureReason, DbDate timestamp);

  // ---- end no-content --------------------------------------------------------------------------------

  // ---- HTML-extraction backfill candidates ---------------------------------------------------------

  // Any database queue, on that queue's own connection; read-only, never throw or log: any failure,
  // a refused start-up, a blank Set id or a limit below 1 gives an empty list. HTML items of the
  // Set's active sources, not deleted and not demo content: folder files whose path ends in .html or
  // .htm (any case), and browser clips the local web server received. The backfill takes those not
  // yet extracted (version below 3), and extracted ones whose source file was missing once their
  // retry time has passed by the store's clock; shortest content first, then newest.
  std::vector<HTMLExtractionBackfillCandidate> listHTMLExtractionBackfillCandidates(std::string_view setId,
                                                                                    std::int64_t limit);
  // Those of the given items (ids below 1 ignored, each once) that are HTML items of the Set,
  // whatever their extraction stamps; newest first, at most limit, for a list of any length.
  std::vector<HTMLExtractionBackfillCandidate> listHTMLExtractionBackfillCandidates(
      const std::vector<std::int64_t>& itemIds, std::string_view setId, std::int64_t limit);

  // Content as it is stored and hashed: Markdown images and quoted img tags whose target is a data
  // URI each become "[image]"; text without "data:" comes back unchanged. Any thread; never fails.
  static std::string stripDataURIImages(std::string_view text);

 private:
  SourcesDatabase& database_;

  // ---- private resets ------------------------------------------------------------------------------
  // The strict resets without a savepoint of their own: the per-stage form, and the general form the
  // embeddings stage uses (operation is the prefix of every step's name).
  void resetItemPipelineForStageStrict(std::int64_t itemId, PipelineStage stage,
                                       PipelineTransitionActor actor, std::string_view reason,
                                       bool clearFailures, bool clearRetryState);
  void resetItemPipelineStrict(std::int64_t itemId, PipelineProcessingState to, PipelineTransitionActor actor,
                               std::string_view reason, bool clearChunks, bool clearSummaries,
                               bool clearTitle, bool clearTags, bool clearFailures, bool clearRetryState,
                               std::string_view operation);
  // A stage's failure mark (or the OCR mark) is cleared only where it is the one recorded.
  void clearPipelineFailureStrict(std::int64_t itemId, PipelineStage stage, std::string_view operation);
  void clearOCRFailureStrict(std::int64_t itemId, std::string_view operation);
  // ---- end private resets --------------------------------------------------------------------------
  // ---- private no-content --------------------------------------------------------------------------
  // An Item from columns 0 to 9 of the evidence select (id, source_id, item_id, display_name, title,
  // content, created_at, modified_at, word_count, metadata_json); an incomplete row or metadata that
  // is no JSON object throws invalidInput under the operation.
  Item decodeItemForStrictMutation(sqlite3_stmt* statement, std::string_view operation);
  // ---- end private no-content ----------------------------------------------------------------------
};

}  // namespace quorvel
