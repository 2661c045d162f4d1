// The finishing of items without usable text of ProductionPipelineStageWork: the item's disposition
// from fresh evidence, the batch that finishes items under their run tokens, one transaction each,
// the row notices of each finished item and the items-mutated notice per source.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/PipelineControlInfo.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "platform/MainQueue.h"
#include "sources/SourceChangeNotices.h"

namespace quorvel {

namespace {

using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using PredicateSteps = StrictPipelineOrchestrator::PredicateSteps;
using Family = NoContentDisposition::Family;

// The run-token fence of each request, and the transaction inside it.
constexpr std::string_view kFinalizeNoContentMutation = "pipeline.finalize-no-content";
constexpr std::string_view kFinalizeNoContentTransaction = "pipeline.finalizeNoContent";

// The evidence as the pipeline read queue sees it now; none when the item is gone.
std::optional<NoContentEvidenceSnapshot> readNoContentEvidence(SourcesDatabase& db, std::int64_t itemId) {
  // The item is read first, so a deleted one ends the work before any other table is queried.
  std::optional<Item> item = db.items().getItemById(itemId);
  if (!item) return std::nullopt;
  ProcessingStateStore& processing = db.processing();
  NoContentEvidenceSnapshot snapshot;
  snapshot.processingState = processing.getItemProcessingState(itemId);
  const std::optional<PipelineControlInfo> control = processing.pipelineControlInfo(itemId);
  // An item without a control record counts as having used no embedding retries.
  snapshot.embeddingRetryCount = control ? control->embeddingRetryCount : 0;
  snapshot.hasChunks = db.knowledge().chunks().hasChunksForItem(itemId);
  snapshot.item = std::move(*item);
  return snapshot;
}

// On the write queue: each request under its token, in its own immediate transaction. A failure
// rolls back that request only and the loop goes on.
NoContentFinalizationBatchOutcome finalizeOnWriteQueue(
    SourcesDatabase& db, SourceLifecycleRegistry& registry,
    const std::vector<NoContentFinalizationRequest>& requests, const std::string& languageCode) {
  // Each request ends in one of three tallies: finalized, stale or without effect, or failed.
  // finalized keeps the order of the requests, which the later notices follow.
  NoContentFinalizationBatchOutcome outcome;
  for (const NoContentFinalizationRequest& request : requests) {
    try {
      // Declared outside both closures so that it survives them. It stays empty when
      // finalizeNoContentInTransaction returns nothing, and that counts as stale rather than as an
      // error.
      std::optional<NoContentFinalizationResult> result;
      // The transaction runs inside the run-token fence, not around it. result is looked at only
      // after both calls have returned, so an exception while the transaction ends leads to the
      // catch block and the item is not reported as finalized, even if result was already filled.
      db.performSourceMutation(request.runToken, registry, request.itemId, /*requireActive=*/true,
                               kFinalizeNoContentMutation, [&] {
                                 db.withTransaction(
                                     TransactionMode::immediate, kFinalizeNoContentTransaction, [&] {
                                       result = PredicateSteps::finalizeNoContentInTransaction(
                                           db, request, ProductionPipelineStageWork::kNoContentRetryBudget,
                                           languageCode, request.runToken);
                                     });
                               });
      if (result) {
        outcome.finalized.push_back(std::move(*result));
      } else {
        ++outcome.staleOrNoopCount;
      }
    } catch (...) {
      // The exception stops here, so the caller learns of it through the count and the log; the
      // remaining requests still get their turn.
      ++outcome.persistenceFailureCount;
      LogError("No-content bookkeeping failed for item #" + std::to_string(request.itemId) + ": " +
                   describeException(std::current_exception()),
               LogCategory::scheduler);
    }
  }
  return outcome;
}

}  // namespace

asio::awaitable<std::optional<NoContentDisposition>>
ProductionPipelineStageWork::noContentDispositionForBookkeeping(StrictPipelineOrchestrator& self, Item item) {
  CoreSteps::assertOnQueue(self, "noContentDispositionForBookkeeping(item:)");
  if (!item.id) co_return std::nullopt;
  // Only the id of the passed item is used, and it is captured by value. The item and its
  // processing state are read again, so fields that went out of date in the caller's copy cannot
  // influence the disposition.
  auto reading = CoreSteps::read(
      self, [itemId = *item.id](SourcesDatabase& db) { return readNoContentEvidence(db, itemId); });
  const std::optional<NoContentEvidenceSnapshot> snapshot = co_await std::move(reading);
  if (!snapshot) co_return std::nullopt;
  // The decision is made back on the orchestrator's queue from the snapshot alone. It uses the
  // same retry budget that the write transaction receives, so a change to that constant reaches
  // both.
  co_return PredicateSteps::noContentDispositionForBookkeeping(*snapshot, kNoContentRetryBudget);
}

// Works in three stages: one job on the write queue for all requests, then the notices of each
// finalized item, then one notice per source. Notices are posted only after the write has been
// awaited, so their receivers can read the stored result.
asio::awaitable<NoContentFinalizationBatchOutcome> ProductionPipelineStageWork::finalizeNoContentBatch(
    StrictPipelineOrchestrator& self, std::vector<NoContentFinalizationRequest> requests) {
  CoreSteps::assertOnQueue(self, "finalizeNoContentBatch(_:)");
  if (requests.empty()) co_return NoContentFinalizationBatchOutcome{};
  PipelineOrchestratorState& s = self.state();
  // Read once, before the write suspends this coroutine. The same code goes into the transactions
  // and into the summary notices, so the two agree even if the language setting changes in
  // between.
  const std::string languageCode(rawValue(LanguageSettings::current(s.defaults)));

  // The requests move into the job, but the registry is captured by reference and must live until
  // the job has run.
  auto writing = CoreSteps::write(
      self, [&registry = s.lifecycleRegistry, requests = std::move(requests), languageCode](
                SourcesDatabase& db) { return finalizeOnWriteQueue(db, registry, requests, languageCode); });
  NoContentFinalizationBatchOutcome outcome = co_await std::move(writing);

  for (const NoContentFinalizationResult& result : outcome.finalized) {
    // postNoContentRowNotices dereferences the id without a check, so this guard has to stay ahead
    // of it.
    if (!result.item.id) continue;
    LogInfo("Completing item #" + std::to_string(*result.item.id) + " with no-content defaults (" +
                std::string(result.disposition.reason()) + ")",
            LogCategory::scheduler);
    postNoContentRowNotices(self, result, languageCode);
    const Family family = result.disposition.family();
    // Only the transcript and mail families also announce the completion of the LLM stage; the
    // other families get the row notices alone.
    if (family == Family::transcript || family == Family::mail)
      s.stageWork.postLLMComplete(self, *result.item.id);
  }
  // With nothing finalized there is no source notice, no notification batch and no progress mark,
  // but the stale and failure counts still reach the caller.
  if (outcome.finalized.empty()) co_return outcome;

  // One notice per source incarnation; the groups keep the order their tokens first appear in.
  std::vector<std::pair<SourceRunToken, std::int64_t>> groups;
  for (const NoContentFinalizationResult& result : outcome.finalized) {
    // A linear search keeps the groups in order of first appearance. Results with tokens A, B, A
    // give (A, 2) and (B, 1), hence two notices with changed counts 2 and 1.
    const auto group = std::find_if(groups.begin(), groups.end(),
                                    [&](const auto& entry) { return entry.first == result.runToken; });
    if (group != groups.end()) {
      ++group->second;
    } else {
      groups.emplace_back(result.runToken, 1);
    }
  }
  for (const auto& [token, count] : groups) postNoContentBatchMutation(self, count, token);
  s.stageWork.scheduleNotificationBatch(self);
  CoreSteps::markProgress(self);
  co_return outcome;
}

asio::awaitable<NoContentFinalizationOutcome> ProductionPipelineStageWork::finalizeNoContent(
    StrictPipelineOrchestrator& self, Item item, NoContentDisposition disposition, SourceRunToken runToken) {
  CoreSteps::assertOnQueue(self, "finalizeNoContent(item:disposition:runToken:)");
  // An item without an id has no row to finish, so it is reported as stale without queuing a
  // write.
  if (!item.id) co_return NoContentFinalizationOutcome::staleOrNoop();
  // Only the family of the caller's disposition goes into the request. The title, tags and reason
  // announced later come from the result that the transaction returns.
  std::vector<NoContentFinalizationRequest> requests{{*item.id, disposition.family(), std::move(runToken)}};
  // A single item takes the batch path with one request, so its fencing, notices and progress mark
  // are those of a batch. The call goes through the state's stageWork, like the other stage calls
  // here.
  auto finalizing = self.state().stageWork.finalizeNoContentBatch(self, std::move(requests));
  NoContentFinalizationBatchOutcome batch = co_await std::move(finalizing);
  co_return NoContentFinalizationOutcome::of(std::move(batch));
}

void ProductionPipelineStageWork::postNoContentRowNotices(StrictPipelineOrchestrator& self,
                                                          const NoContentFinalizationResult& result,
                                                          std::string_view languageCode) {
  // Requires an item with an id, which the batch checks before calling.
  const std::int64_t itemId = *result.item.id;
  const std::string filepath = PredicateSteps::path(result.item);
  // Each notice starts from a new base object because posting moves the previous one away. They
  // are posted in the order title, tags, summary.
  nlohmann::json title = stageItemNotice(self, itemId, filepath);
  title["title"] = std::string(result.disposition.title());
  postOnMainQueue(self, quorvelDidUpdateModelTitle, std::move(title));
  nlohmann::json tags = stageItemNotice(self, itemId, filepath);
  tags["tags"] = result.disposition.tags();
  postOnMainQueue(self, quorvelNoteTagsUpdated, std::move(tags));
  nlohmann::json summary = stageItemNotice(self, itemId, filepath);
  // The summary notice carries a flag and the language but not the text itself, unlike the title
  // and tags notices, which bring their new values along.
  summary["hasSummary"] = true;
  summary["lang"] = std::string(languageCode);
  postOnMainQueue(self, quorvelNoteSummaryUpdated, std::move(summary));
}

void ProductionPipelineStageWork::postNoContentBatchMutation(StrictPipelineOrchestrator& self,
                                                             std::int64_t changedCount,
                                                             const SourceRunToken& runToken) {
  // A global internal source belongs to no Set, so no timeline reloads for it.
  std::optional<std::string> setId = runToken.owningSetId();
  if (!setId) return;
  ItemsMutatedEvent event;
  event.sourceNamespace = std::string(kNoContentNamespace);
  event.setId = std::move(*setId);
  event.sourceId = runToken.sourceId;
  // The generation goes along with the source id, so a receiver can tell this incarnation of the
  // source from a later one with the same id.
  event.sourceLifecycleGeneration = runToken.sourceGeneration;
  event.reason = ItemsMutationReason::noContentFinalized;
  // The number of items finalized under this token in the batch, not the number requested.
  event.changedCount = changedCount;
  event.requiresSnapshotReload = true;
  PipelineOrchestratorState& s = self.state();
  // The event is moved into the job, so it does not depend on this call's locals. The notification
  // center and the automation log are captured as pointers and must still exist when the main
  // queue runs the job.
  s.mainQueue.post([center = &s.notificationCenter, automation = &s.automationLog, event = std::move(event)] {
    postItemsMutated(event, *center, *automation);
  });
}

}  // namespace quorvel
