// The processing-state store: an item's pipeline state as the write connection sees it, the
// validated state write with its audit trail, and the content normalisation the item store applies
// before it stores or hashes content. Owned by the database engine and reached through
// SourcesDatabase::processing().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "database/Statement.h"
#include "database/processing/EmptySweepMemo.h"
#include "database/processing/HTMLExtractionBackfillCandidate.h"
#include "database/processing/NoContentDatabaseEvidence.h"
#include "database/processing/PipelineCandidates.h"
#include "database/processing/PipelineControlInfo.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingCounts.h"
#include "database/processing/ProcessingResetMutationResult.h"
#include "database/processing/StageFailureMutationOutcome.h"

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
  // Either read queue; read-only, never throws or logs. The coverage counts of the sources with
  // these namespaces (a namespace no source has counts nothing), added up; answered without a read
  // while the database is as it was at the last complete read of the same sources and language.
  CoverageCounts coverageCounts(const std::vector<std::string>& namespaces, std::string_view lang);
  // Either read queue; read-only, never throws or logs. The source of an item that is not deleted
  // and that source's Set (trimmed; empty or NULL as none, and none when the source row is
  // missing); nothing for a missing or deleted item or a failed read. One row by its key, the
  // item's content left unread.
  struct ItemSourceAndSet {
    std::int64_t sourceId = 0;
    std::optional<std::string> setId;
    bool operator==(const ItemSourceAndSet&) const = default;
  };
  std::optional<ItemSourceAndSet> visibleItemSourceAndSet(std::int64_t itemId);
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

  // ---- stage-transactions: region of the pipeline stage transactions --------------------------------

  // The pipeline's writes to an item while it claims, completes, releases or repairs a stage. Each is
  // a body for the run-token gate (performStageMutation of StageTransactionGate.h): write queue,
  // strict, every error a DBWriteError naming the failing step. State moves only by compare-and-set;
  // a body of several steps runs in one strict mutation savepoint named by its operation, each step
  // named operation + "." + step, so it lands whole or not at all. Every time is the store clock's.

  // Claim: ready -> in progress. operation is "pipeline.stage-start" or "pipeline.reusable-start".
  // False when the item is no longer waiting before the stage.
  bool claimStageThrowing(std::int64_t itemId, PipelineStage stage, std::string_view operation);
  // Completion under "pipeline.stage-complete" or "pipeline.reusable-advance": in progress ->
  // completion (".state"), then the stage's retry pair (".retry") and its own failure mark
  // (".failure"; a mark of another stage stays). False, with nothing written, when not in progress.
  bool completeStageThrowing(std::int64_t itemId, PipelineStage stage, std::string_view operation);
  // "pipeline.reusable-complete": embeddingsComplete -> complete, then the retry pair and failure
  // mark of summary, title and tags. False, with nothing written, when not at embeddingsComplete.
  bool completeAIStagesFromStoredOutputsThrowing(std::int64_t itemId);
  // Releases of a claimed stage back to its ready state: after a cancellation
  // ("pipeline.cancelled-reset") the stage waits 1.5 s, after an infrastructure block
  // ("pipeline.infrastructure-reset") its next-attempt time is cleared. (true, ready state), or
  // (false, nothing) with nothing written when the claim was already gone.
  std::pair<bool, std::optional<PipelineProcessingState>> releaseCancelledStageThrowing(std::int64_t itemId,
                                                                                        PipelineStage stage);
  std::pair<bool, std::optional<PipelineProcessingState>> releaseBlockedStageThrowing(std::int64_t itemId,
                                                                                      PipelineStage stage);
  // "pipeline.content-changed-reset": the item's text changed while runningStage ran; it goes back to
  // pending (a full stage reset, audited as the orchestrator's).
  void resetAfterContentChangeThrowing(std::int64_t itemId, PipelineStage runningStage);
  // "pipeline.embeddings-blocked": the embeddings stage may not start before now + delay; the state
  // is not touched.
  void deferEmbeddingsThrowing(std::int64_t itemId, std::chrono::duration<double> delay);
  // Embeddings writes while the item holds the embeddings claim. "pipeline.embeddings-empty": no
  // chunk rows (".chunks") and last_indexed now (".last-indexed"); "pipeline.embeddings-reset": the
  // chunk rows go before they are written afresh; "pipeline.embeddings-last-indexed": last_indexed
  // now. (The chunks themselves: ChunkStore::insertItemChunkIfCurrentThrowing under
  // "pipeline.embedding-chunk".)
  void storeEmptyEmbeddingsThrowing(std::int64_t itemId);
  void deleteChunksBeforeReembeddingThrowing(std::int64_t itemId);
  void stampEmbeddingsLastIndexedThrowing(std::int64_t itemId);
  // Embeddable content. One more failed attempt at the embeddings stage under "pipeline.
  // transcript-retry", "pipeline.transcript-placeholder-retry", "pipeline.ocr-retry" or
  // "pipeline.html-retry"; the new count.
  std::int64_t recordEmbeddableContentRetryThrowing(std::int64_t itemId, std::string_view operation);
  // "pipeline.html-extraction": the extracted text (".content"), the metadata (".metadata"), the
  // embeddings retry pair cleared (".retry") and the item back to pending (".state", the validated
  // write). "pipeline.html-empty": empty text with word count 0 and the metadata; state untouched.
  void storeExtractedHTMLContentThrowing(std::int64_t itemId, std::string_view content,
                                         std::int64_t wordCount, const nlohmann::json& metadata);
  void storeEmptyHTMLExtractionThrowing(std::int64_t itemId, const nlohmann::json& metadata);

  // Repair bodies, for the self-repair gate. A Mail item's text parsed again
  // ("pipeline.self-heal-mail-content") or found empty ("pipeline.self-heal-mail-empty"), each one
  // step ".update"; an embedded item without chunks back to pending
  // ("pipeline.self-heal-embeddings-reset", audited as the pipeline guard's).
  void storeSelfHealedMailContentThrowing(std::int64_t itemId, std::string_view content,
                                          std::int64_t wordCount);
  void storeSelfHealedMailEmptyThrowing(std::int64_t itemId);
  void selfHealEmbeddingsWithoutChunksThrowing(std::int64_t itemId);
  // The missing title or tags timestamp set to the pass's time, one step each
  // ("pipeline.self-heal-title-timestamp", "pipeline.self-heal-tags-timestamp").
  void selfHealModelTitleTimestampThrowing(std::int64_t itemId, DbDate passTime);
  void selfHealLLMTagsTimestampThrowing(std::int64_t itemId, DbDate passTime);
  // "pipeline.self-heal-invariant-reset": one reset for an item found by any of the summary, title and
  // tags sweeps, to the earliest stage whose output is missing (summary before title before tags);
  // the stage reset to, or nothing (and nothing written) for an item found by none.
  std::optional<PipelineStage> selfHealPipelineInvariantThrowing(std::int64_t itemId,
                                                                 bool missingMicroSummary,
                                                                 bool missingModelTitle, bool missingLLMTags);

  // The reusability test, on the pipeline read queue; read-only, never throws. Embeddings are never
  // reusable; a summary is when the item's short summary in its Set's output language (the current
  // language without a Set) is neither blank nor a failure placeholder; a title when the model title
  // is not blank; tags when the item has "llm" tags stamped no earlier than its modification.
  bool isStageOutputReusable(std::int64_t itemId, PipelineStage stage);
  // Every AI stage at once: true for an item of an internal source, else summary, title and tags must
  // all be reusable (the later reads are skipped once one fails).
  bool areAIStageOutputsReusable(std::int64_t itemId, bool sourceIsInternal);

  // ---- end stage-transactions ----------------------------------------------------------------------

  // ---- failure-outcome: region of the stage failure outcome ------------------------------------------
  // Whether a stored micro summary is the placeholder a failed summary leaves behind: lower-cased,
  // white-space runs made one space, trimmed, a leading "error:" dropped, punctuation trimmed at both
  // ends, it reads "unable to create summary". Any thread; pure.
  static bool isMicroSummaryFailurePlaceholder(std::string_view text);

  // Write queue. Stores one failure of a claimed stage in one strict mutation savepoint named by the
  // operation, each step named operation + "." + step; a thrown step leaves nothing behind, the
  // attempt count included. The claim is checked first, so a failure arriving after the item moved
  // on counts nothing. Below maximumRetries the item goes back to the stage's ready state with the
  // deadline now + min(base * 2^(n-1), limit). At the limit it is marked failed at the stage; a model
  // stage completes with its fallback output (summary in fallbackLanguage, title, or the one "llm"
  // tag "no-tags-generated" replacing only the item's "llm" tags) and loses its retry state;
  // embeddings go back to pending, keep the count and wait embeddingsExhaustedBackoff seconds.
  // A lost claim between the check and the move throws PlatformError "StrictPipelineOrchestrator"
  // 2001 (retry) or 2002 (exhausted); everything else throws DBWriteError.
  StageFailureMutationOutcome persistStageFailureOutcome(
      std::int64_t itemId, PipelineStage stage, std::string_view reason, FailureKind failureKind,
      std::string_view fallbackLanguage, std::int64_t maximumRetries, double retryBackoffBase,
      double retryBackoffLimit, double embeddingsExhaustedBackoff, DbDate now, std::string_view operation);
  // ---- end failure-outcome ---------------------------------------------------------------------------

  // ---- bulk-resets: region of the bulk pipeline resets -----------------------------------------------

  // Each reset fixes its items once in a temporary scope table on the write connection and changes
  // them with one set-based statement per table, in one IMMEDIATE transaction: all or nothing. They
  // never throw: a failure is rolled back, logged in the database category and answered with
  // failed(). None writes a transition row; every state time is now in whole seconds (SQLite's).
  //
  // Re-embed: the scope's chunks go and its live items go back to pending with last_indexed, retry
  // pairs and failure marks cleared; deleted items in scope lose their chunks but keep their state.
  // With clearAIPipelineContent the summaries (every language), full summaries, model tags and
  // model title fields go too and the full-text index is rebuilt inside the transaction. Demo
  // items are never in scope. The result lists every scope id ascending, deleted ones included.
  ProcessingResetMutationResult resetAllItemsToPendingForReembed(bool clearAIPipelineContent);
  // The items of one Set (any source of it, active or not). A Set id that is blank after trimming is
  // refused (failed(), nothing written, an error logged): a caller meaning every item says so with
  // resetAllItemsToPendingForReembed.
  ProcessingResetMutationResult resetItemsToPendingForReembed(std::string_view setId,
                                                              bool clearAIPipelineContent);
  // Write or read queue, on that queue's connection: the live non-demo items a re-embed of the Set
  // would put back to pending (every Set's when the id is absent or blank); 0 on any failure.
  std::int64_t reembedResetAdvisoryCount(std::optional<std::string_view> setId);

  // Language reprocess of a Set to lang (an AILanguage code): items of its active, non-internal
  // sources, not deleted and holding real text, lose their summaries in lang, model tags and model
  // title fields, and restart at embeddingsComplete when they have chunks, else at pending; retry
  // pairs and failure marks cleared. Full summaries and chunks stay; the index is not rebuilt. A
  // blank Set id gives failed() without writing.
  ProcessingResetMutationResult resetAllItemsForLanguageReprocess(std::string_view setId,
                                                                  std::string_view lang);
  // Write or read queue, on that queue's connection: the items such a reprocess would reset; 0 for
  // a blank Set id and on any failure.
  std::int64_t languageReprocessAdvisoryCount(std::string_view setId);
  // Read queue: the same count for the current Set, or for every active non-internal source when no
  // Set is current; 0 on any failure.
  std::int64_t countItemsEligibleForLanguageReprocess();

  // Write queue, one statement: the Set's live demo items not yet complete become complete with
  // retry pairs and failure marks cleared. The rows changed; 0 for a blank Set id or on failure.
  std::int64_t repairBundledDemoItemsProcessingState(std::string_view setId);

  // ---- end bulk-resets -------------------------------------------------------------------------------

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
  // failed_at_stage of an OCR failure, which belongs to no stage.
  static constexpr std::int64_t kOCRFailureStage = -1;

  SourcesDatabase& database_;
  // The repair sweeps that last found nothing in a database that has not changed since.
  EmptySweepMemo emptySweeps_;
  // The last tallies read, for reads of a database that has not changed since.
  UnchangedReadMemo<ProcessingStateCounts> stateCountsMemo_;
  UnchangedReadMemo<FailedItemCounts> failedCountsMemo_;
  UnchangedReadMemo<CoverageCounts> coverageMemo_;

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
  // ---- private stage-transactions ------------------------------------------------------------------
  // Both releases: the compare-and-set back to the ready state, then the next-attempt time.
  std::pair<bool, std::optional<PipelineProcessingState>> releaseClaimedStageThrowing(
      std::int64_t itemId, PipelineStage stage, std::string_view operation,
      std::optional<std::chrono::duration<double>> retryDelay);
  // The modification time as the pipeline read connection sees it; nothing for a missing item.
  std::optional<std::optional<DbDate>> itemModifiedAtForReuse(std::int64_t itemId);
  // ---- end private stage-transactions --------------------------------------------------------------
  // ---- private bulk-resets -------------------------------------------------------------------------
  // Write queue, strict. Creates a temporary scope table with a fresh random name, lets populate
  // fill it, reads its ids ascending and hands both to body; the table is dropped on every path
  // (a failed clean-up drop is ignored) and the first error is rethrown. Step names are operation
  // plus ".createScope", ".readScope", ".dropScope" and ".cleanupScope".
  void withMaterializedResetScope(std::string_view operation,
                                  const std::function<void(const std::string& tableName)>& populate,
                                  const std::function<void(const std::string& tableName,
                                                           const std::vector<std::int64_t>& itemIds)>& body);
  // The scope table's ids ascending; prepareFailed (".prepare") or stepFailed (".step").
  std::vector<std::int64_t> orderedResetScopeItemIds(const std::string& tableName,
                                                     std::string_view operation);
  // Inserts those of the ids that exist in items (each above 0, once), 900 per statement
  // (operation + ".insertExisting").
  void materializeResetScope(const std::vector<std::int64_t>& itemIds, const std::string& tableName,
                             std::string_view operation);
  // The per-scope work of the re-embed and the language reprocess.
  void resetMaterializedItemsToPendingForReembedStrict(const std::string& scopeTableName,
                                                       bool clearAIPipelineContent);
  void resetMaterializedItemsForLanguageReprocessStrict(const std::string& scopeTableName,
                                                        std::string_view lang);
  // Every scoped reset: the transaction, the scope filled by populateSql (the Set id bound as its one
  // parameter when given), the per-scope work, and the failure line.
  ProcessingResetMutationResult runMaterializedReset(
      std::string_view transaction, std::string_view populateSql, std::optional<std::string> setId,
      const std::function<void(const std::string& scopeTableName)>& reset);
  // Tests reach the scope table through this peer.
  friend class BulkResetScopeTestPeer;
  // ---- end private bulk-resets ---------------------------------------------------------------------
};

}  // namespace quorvel
