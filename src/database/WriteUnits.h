// The named write units of the store: the operation names that appear in every write error and
// failure line of a unit, and the scope chooser for units that run alone or inside another write.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "database/SourcesDatabase.h"

namespace quorvel::writeunit {

// Transactions.
inline constexpr std::string_view kSourceReactivateExact = "source.reactivateExact";
inline constexpr std::string_view kSourceDelete = "source.delete";
inline constexpr std::string_view kSourceDeleteProtected = "source.delete.protected";
inline constexpr std::string_view kSetDelete = "set.delete";
inline constexpr std::string_view kPublicDemoInstallSeed = "publicDemo.installSeed";
inline constexpr std::string_view kHtmlExtractionBackfillApplyFolderOutput =
    "htmlExtractionBackfill.applyFolderOutput";
inline constexpr std::string_view kMigrationsGroupB = "migrations.groupB.schema";
inline constexpr std::string_view kMigrationsGroupC = "migrations.groupC.data";

// Plain savepoints.
inline constexpr std::string_view kSetNoteTagsWithSource = "setNoteTagsWithSource";
inline constexpr std::string_view kStageResetBatch = "stageReset.batch";

// Strict mutation savepoints.
inline constexpr std::string_view kRebindFilesystemItemIdentity = "rebindFilesystemItemIdentity";
inline constexpr std::string_view kStageResetSingle = "stageReset.single";
inline constexpr std::string_view kPipelineEmbeddingsEmpty = "pipeline.embeddings-empty";
inline constexpr std::string_view kPipelineSelfHealMailEmpty = "pipeline.self-heal-mail-empty";
inline constexpr std::string_view kPipelineSelfHealEmbeddingsReset = "pipeline.self-heal-embeddings-reset";
inline constexpr std::string_view kPipelineCancelledReset = "pipeline.cancelled-reset";
inline constexpr std::string_view kPipelineInfrastructureReset = "pipeline.infrastructure-reset";
inline constexpr std::string_view kPipelineFailureOutcome = "pipeline.failure-outcome";
inline constexpr std::string_view kIngestionUpsert = "ingestion.upsert";
inline constexpr std::string_view kIngestionUpsertComposite = "ingestion.upsert.composite";
inline constexpr std::string_view kBrowserClipsIngest = "browser-clips.ingest";
inline constexpr std::string_view kBrowserClipsUpsertAndResetPipeline = "browserClips.upsertAndResetPipeline";
inline constexpr std::string_view kBrowserClipsImport = "browser-clips.import";
inline constexpr std::string_view kBrowserClipsImportComposite = "browser-clips.import.composite";
inline constexpr std::string_view kBrowserClipsSafetySyncComposite = "browser-clips.safety-sync.composite";
inline constexpr std::string_view kBrowserClipsMoveItem = "browserClips.move.item";
inline constexpr std::string_view kIndexFinalize = "index.finalize";
inline constexpr std::string_view kWatcherRename = "watcher.rename";
inline constexpr std::string_view kWatcherLegacyRename = "watcher.legacy-rename";
inline constexpr std::string_view kBrowserClipsRefresh = "browser-clips.refresh";
inline constexpr std::string_view kMailWatcherCompletion = "mail-watcher.completion";
inline constexpr std::string_view kMailReconcileCompletion = "mail-reconcile.completion";
inline constexpr std::string_view kMailReconcileNoChangeCompletion = "mail-reconcile.no-change-completion";
inline constexpr std::string_view kPipelineTitlePersist = "pipeline.title-persist";
inline constexpr std::string_view kPipelineTitleFallbackPersist = "pipeline.title-fallback-persist";
inline constexpr std::string_view kPipelineTagsDetailedPersist = "pipeline.tags-detailed-persist";
inline constexpr std::string_view kPipelineFinalizeNoContentTags = "pipeline.finalizeNoContent.tags";
inline constexpr std::string_view kBrowserClipsImportTitle = "browser-clips.import.title";
inline constexpr std::string_view kBrowserClipsImportTags = "browser-clips.import.tags";
inline constexpr std::string_view kPipelineSelfHealTitleTimestamp = "pipeline.self-heal-title-timestamp";
inline constexpr std::string_view kPipelineSelfHealTagsTimestamp = "pipeline.self-heal-tags-timestamp";
inline constexpr std::string_view kPipelineStageComplete = "pipeline.stage-complete";
inline constexpr std::string_view kPipelineReusableAdvance = "pipeline.reusable-advance";
inline constexpr std::string_view kPipelineReusableComplete = "pipeline.reusable-complete";
inline constexpr std::string_view kPipelineContentChangedReset = "pipeline.content-changed-reset";
inline constexpr std::string_view kPipelineHtmlExtraction = "pipeline.html-extraction";
inline constexpr std::string_view kPipelineHtmlEmpty = "pipeline.html-empty";
inline constexpr std::string_view kPipelineSelfHealMailContent = "pipeline.self-heal-mail-content";
inline constexpr std::string_view kPipelineSelfHealInvariantReset = "pipeline.self-heal-invariant-reset";

// Single-step pipeline writes behind the run-token gate (no savepoint of their own).
inline constexpr std::string_view kPipelineStageStart = "pipeline.stage-start";
inline constexpr std::string_view kPipelineReusableStart = "pipeline.reusable-start";
inline constexpr std::string_view kPipelineEmbeddingsBlocked = "pipeline.embeddings-blocked";
inline constexpr std::string_view kPipelineTerminalEmbedding = "pipeline.terminal-embedding";
inline constexpr std::string_view kPipelineEmbeddingsReset = "pipeline.embeddings-reset";
inline constexpr std::string_view kPipelineEmbeddingChunk = "pipeline.embedding-chunk";
inline constexpr std::string_view kPipelineEmbeddingsLastIndexed = "pipeline.embeddings-last-indexed";
inline constexpr std::string_view kPipelineTranscriptRetry = "pipeline.transcript-retry";
inline constexpr std::string_view kPipelineTranscriptPlaceholderRetry =
    "pipeline.transcript-placeholder-retry";
inline constexpr std::string_view kPipelineOcrRetry = "pipeline.ocr-retry";
inline constexpr std::string_view kPipelineHtmlRetry = "pipeline.html-retry";

// Steps of the no-content bookkeeping, which runs inside the caller's strict mutation.
inline constexpr std::string_view kPipelineNoContentEvidence = "pipeline.noContentEvidence";
inline constexpr std::string_view kPipelineFinalizeNoContentLastIndexed =
    "pipeline.finalizeNoContent.lastIndexed";
inline constexpr std::string_view kPipelineFinalizeNoContentSummary = "pipeline.finalizeNoContent.summary";
inline constexpr std::string_view kPipelineFinalizeNoContentTitle = "pipeline.finalizeNoContent.title";
inline constexpr std::string_view kPipelineFinalizeNoContentMetadata = "pipeline.finalizeNoContent.metadata";
inline constexpr std::string_view kPipelineFinalizeNoContentStateTransition =
    "pipeline.finalizeNoContent.stateTransition";
inline constexpr std::string_view kPipelineFinalizeNoContentSearchIndex =
    "pipeline.finalizeNoContent.searchIndex";

// The suffix of a unit that runs inside a write already open.
inline constexpr std::string_view kNestedSuffix = ".nested";

// Runs a unit that may run alone or inside another write: an IMMEDIATE transaction under its own
// name when the write connection is in autocommit mode, else a strict mutation savepoint under the
// name followed by ".nested". Write queue only.
template <class F>
auto runAloneOrNested(SourcesDatabase& database, std::string_view operation, F&& body)
    -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  if (!database.isWriteConnectionInAutocommit()) {
    return database.withStrictMutationSavepoint(std::string(operation) + std::string(kNestedSuffix),
                                                std::forward<F>(body));
  }
  if constexpr (std::is_void_v<Result>) {
    database.withTransaction(TransactionMode::immediate, operation, [&] { body(); });
  } else {
    std::optional<std::remove_cvref_t<Result>> value;
    database.withTransaction(TransactionMode::immediate, operation, [&] { value.emplace(body()); });
    return std::move(*value);
  }
}

// The line a lenient owner writes when it catches a strict error:
// ".database - ❌ <owner> failed (<operation>, kind=<kind>, code=<code or -1>): <message>".
inline void logWriteFailure(std::string_view owner, const DBWriteError& error) {
  LogError(formatWriteFailure(owner, error), LogCategory::database);
}

// Runs a lenient owner's strict mutation savepoint under its name: true when it committed; a failure
// goes to the handler (when set) and to the owner's failure line, and the answer is false.
template <class F>
bool runStrictMutationReportingFailure(SourcesDatabase& database, const std::string& name,
                                       const std::function<void(const DBWriteError&)>& failureHandler,
                                       F&& body) {
  try {
    database.withStrictMutationSavepoint(name, std::forward<F>(body));
    return true;
  } catch (const DBWriteError& error) {
    if (failureHandler) failureHandler(error);
    logWriteFailure(name, error);
  } catch (const std::exception& error) {
    // The strict mutation hands on only DBWriteError; this keeps the handler contract if that changes.
    if (failureHandler) {
      failureHandler(makeWriteError(DBWriteErrorKind::transactionFailed, name, std::nullopt, error.what()));
    }
    LogError(name + " failed: " + error.what(), LogCategory::database);
  }
  return false;
}

// The strict form of a lenient owner: runs it with a handler that keeps the failure, then throws
// that failure; otherwise answers what the owner answered.
template <class F>
bool throwingKeptFailure(F&& lenient) {
  std::optional<DBWriteError> kept;
  const bool result = lenient([&kept](const DBWriteError& error) { kept.emplace(error); });
  if (kept) throw *kept;
  return result;
}

}  // namespace quorvel::writeunit
