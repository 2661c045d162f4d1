// The summary, title and tags runners and the fallback-tags notice of ProductionPipelineStageWork.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/ItemIdentifier.h"
#include "knowledge/SummaryService.h"
#include "knowledge/TitleService.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/PipelineStageMutation.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

using CoreSteps = StrictPipelineOrchestrator::CoreSteps;

// A nested awaitable shares the cancellation state of the coroutine awaiting it, so this reports
// on the stage run that calls it. Any kind of cancellation counts.
asio::awaitable<bool> stageRunTaskCancelled() {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancellation.cancelled() != asio::cancellation_type::none;
}

// Rejects a missing text, a blank one and the service's failure placeholder. Trimming comes first,
// so a placeholder with stray whitespace around it is still recognized.
bool isUsableStageSummary(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string trimmed = trimWhitespaceAndNewlines(*text);
  return !trimmed.empty() && !SummaryService::isMicroSummaryFailurePlaceholder(trimmed);
}

}  // namespace

// Not a coroutine itself: it builds the run's awaitable, whose body starts only when awaited, and
// hands it to mapped with the stage and a name for it. Item and context are moved into the run's
// frame and so live as long as it does; self is only referenced and must outlive the run.
asio::awaitable<StageExecutionResult> ProductionPipelineStageWork::runSummary(
    StrictPipelineOrchestrator& self, Item item, PipelineStageAIContext stageContext) {
  return mapped(self, PipelineStage::summary, "runSummary(for:stageContext:)",
                summaryRun(self, std::move(item), std::move(stageContext)));
}

asio::awaitable<StageExecutionResult> ProductionPipelineStageWork::runTitle(
    StrictPipelineOrchestrator& self, Item item, PipelineStageAIContext stageContext) {
  return mapped(self, PipelineStage::title, "runTitle(for:stageContext:)",
                titleRun(self, std::move(item), std::move(stageContext)));
}

asio::awaitable<StageExecutionResult> ProductionPipelineStageWork::runTags(
    StrictPipelineOrchestrator& self, Item item, PipelineStageAIContext stageContext) {
  return mapped(self, PipelineStage::tags, "runTags(for:stageContext:)",
                tagsRun(self, std::move(item), std::move(stageContext)));
}

asio::awaitable<StageExecutionResult> ProductionPipelineStageWork::summaryRun(
    StrictPipelineOrchestrator& self, Item item, PipelineStageAIContext stageContext) {
  if (!item.id) co_return StageExecutionResult::failure(std::string(kMissingIdReason));
  const std::int64_t itemId = *item.id;
  SourcesDatabase& db = self.state().db;
  // A stale run token ends in cancelled, not failure, so an outdated run is not reported as the
  // item's own fault. The title and tags runs follow the same rule.
  auto allowed = stageContext.persistAllowed(itemId, db);
  if (!co_await std::move(allowed)) co_return StageExecutionResult::cancelled();
  auto reading = CoreSteps::read(
      self, [itemId](SourcesDatabase& d) { return d.knowledge().chunks().hasChunksForItem(itemId); });
  // A summary needs the item's chunks, so an item without them fails here, before the service is
  // called.
  if (!co_await std::move(reading))
    co_return StageExecutionResult::failure(std::string(kMissingEmbeddingsReason));

  // Item and context are given away here, so code below may use only the itemId copied out
  // earlier.
  auto generating = summaries().generateMicroSummary(std::move(item), true, true, std::move(stageContext));
  const std::optional<std::string> summary = co_await std::move(generating);
  // Tested before the text is judged; otherwise a cancelled run that came back without a summary
  // would be reported as a failed one.
  if (co_await stageRunTaskCancelled()) co_return StageExecutionResult::cancelled();
  if (!isUsableStageSummary(summary))
    co_return StageExecutionResult::failure(std::string(kSummaryFailedReason));
  co_return StageExecutionResult::success();
}

// Asks the service for a title, then reads the store to learn whether it was saved. Only when it
// was not does this run write the title itself, after a fresh check of the token. A stored title
// counts as success whether or not it equals the returned one.
asio::awaitable<StageExecutionResult> ProductionPipelineStageWork::titleRun(
    StrictPipelineOrchestrator& self, Item item, PipelineStageAIContext stageContext) {
  if (!item.id) co_return StageExecutionResult::failure(std::string(kMissingIdReason));
  const std::int64_t itemId = *item.id;
  PipelineOrchestratorState& s = self.state();
  auto allowed = stageContext.persistAllowed(itemId, s.db);
  if (!co_await std::move(allowed)) co_return StageExecutionResult::cancelled();

  // The context is passed without a move, because the second check and the fallback write below
  // still need it.
  auto generating = titles().generateTitle(itemId, item.title, item.content, true, stageContext);
  const std::optional<std::string> title = co_await std::move(generating);
  if (co_await stageRunTaskCancelled()) co_return StageExecutionResult::cancelled();
  if (!title || isBlank(*title)) co_return StageExecutionResult::failure(std::string(kTitleFailedReason));

  auto readingStored =
      CoreSteps::read(self, [itemId](SourcesDatabase& d) { return d.knowledge().getModelTitle(itemId); });
  const std::optional<std::string> stored = co_await std::move(readingStored);
  if (stored && !isBlank(*stored)) co_return StageExecutionResult::success();

  // The service answered a title it did not store (its fallback): the stage stores it itself.
  auto allowedAgain = stageContext.persistAllowed(itemId, s.db);
  // Generating and reading back both took time, during which the run may have gone stale, so the
  // earlier answer no longer holds.
  if (!co_await std::move(allowedAgain)) co_return StageExecutionResult::cancelled();
  // The write goes through the context's run token, which covers a run going stale between the
  // check above and the write. The closure owns a copy of the title and takes the time when it
  // executes.
  auto storing =
      catchingStageMutation(stageContext, s.db, itemId, writeunit::kPipelineTitleFallbackPersist,
                            [itemId, title = *title, clock = &s.clock](SourcesDatabase& d) {
                              d.knowledge().setModelTitleThrowing(itemId, title, clock->wallNow(),
                                                                  writeunit::kPipelineTitleFallbackPersist);
                            });
  const CaughtStageMutation<SourceMutationResult<void>> fallbackWrite = co_await std::move(storing);
  // Whatever the write threw, it is the stage's own store that failed.
  if (fallbackWrite.error) co_return StageExecutionResult::persistenceFailed(fallbackWrite.error);
  // Stale means the token no longer held, so the notice below is skipped.
  if (fallbackWrite.result->isStale()) co_return StageExecutionResult::cancelled();

  // This payload carries the title text but no processingGeneration, whereas postStageNotices
  // sends the same notice name with the generation and no title. Receivers must accept both
  // shapes.
  postOnMainQueue(self, quorvelDidUpdateModelTitle,
                  {{"itemId", itemId},
                   {"filepath", StrictPipelineOrchestrator::PredicateSteps::path(item)},
                   {"title", *title}});
  co_return StageExecutionResult::success();
}

// Prefers the stored summary as the source for tags and falls back to the full content. Success
// means either that the service returned tags or that the store already has LLM tags for the item.
asio::awaitable<StageExecutionResult> ProductionPipelineStageWork::tagsRun(
    StrictPipelineOrchestrator& self, Item item, PipelineStageAIContext stageContext) {
  if (!item.id) co_return StageExecutionResult::failure(std::string(kMissingIdReason));
  const std::int64_t itemId = *item.id;
  SourcesDatabase& db = self.state().db;
  auto allowed = stageContext.persistAllowed(itemId, db);
  if (!co_await std::move(allowed)) co_return StageExecutionResult::cancelled();

  auto readingSummary = CoreSteps::read(
      self,
      [itemId, lang = std::string(rawValue(stageContext.language))](
          SourcesDatabase& d) -> std::optional<std::string> {
        KnowledgeStore& knowledge = d.knowledge();
        // The summary in the run's language is tried first. If it is missing, blank or a failure
        // placeholder, the search goes on instead of giving up.
        if (const std::optional<KnowledgeStore::StoredSummary> own = knowledge.getItemSummary(itemId, lang)) {
          std::string text = trimWhitespaceAndNewlines(own->summary);
          if (!text.empty() && !SummaryService::isMicroSummaryFailurePlaceholder(text)) return text;
        }
        // A summary in any language will do as a second choice. The placeholder is handed to the
        // query, so only blank text is left to reject here.
        if (const std::optional<KnowledgeStore::AnyLanguageSummary> any =
                knowledge.getAnyValidItemSummary(itemId, kInvalidSummaryPlaceholder)) {
          std::string text = trimWhitespaceAndNewlines(any->summary);
          if (!text.empty()) return text;
        }
        return std::nullopt;
      });
  std::optional<std::string> summary = co_await std::move(readingSummary);

  std::optional<std::vector<std::string>> generated;
  // The comparison is strict: a summary of exactly kSummaryWordsForTags word pieces is still too
  // short, and the tags are then made from the content, as they are when there is no summary.
  if (summary && SummaryService::wordPieceCount(*summary) > kSummaryWordsForTags) {
    auto generating = tags().generateTagsFromSummary(itemId, item.title, std::move(*summary), true,
                                                     std::move(stageContext));
    generated = co_await std::move(generating);
  } else {
    // The content is moved out only on this path, and the context is moved on either one, so
    // neither may be used after the branch.
    auto generating =
        tags().generateTags(itemId, item.title, std::move(item.content), true, std::move(stageContext));
    generated = co_await std::move(generating);
  }
  // Cancellation wins even if tags came back, so a cancelled run does not report success.
  if (co_await stageRunTaskCancelled()) co_return StageExecutionResult::cancelled();
  if (generated) co_return StageExecutionResult::success();

  // No tags returned is not yet a failure: an item that already has LLM tags in the store still
  // passes the stage.
  auto readingTags =
      CoreSteps::read(self, [itemId](SourcesDatabase& d) { return d.knowledge().hasLLMTags(itemId); });
  if (co_await std::move(readingTags)) co_return StageExecutionResult::success();
  co_return StageExecutionResult::failure(std::string(kTagsFailedReason));
}

// Only announces the fallback tag; it writes nothing, so the tag must have been stored before the
// call. A stale run or an item without an identifier ends quietly, with no notice.
asio::awaitable<void> ProductionPipelineStageWork::postPersistedTagFallbackUpdate(
    StrictPipelineOrchestrator& self, std::int64_t itemId, PipelineStageAIContext stageContext) {
  SourcesDatabase& db = self.state().db;
  auto allowed = stageContext.persistAllowed(itemId, db);
  if (!co_await std::move(allowed)) co_return;
  auto identifying =
      CoreSteps::read(self, [itemId](SourcesDatabase& d) { return adapterIdentifierForItem(d, itemId); });
  const std::optional<std::string> identifier = co_await std::move(identifying);
  if (!identifier) co_return;
  // Checked again because the lookup was awaited and the run may have gone stale meanwhile.
  auto allowedAgain = stageContext.persistAllowed(itemId, db);
  if (!co_await std::move(allowedAgain)) co_return;
  // The adapter identifier travels under the filepath key, and the tags array holds just the
  // fallback tag, not the item's full list.
  postOnMainQueue(self, quorvelNoteTagsUpdated,
                  {{"itemId", itemId},
                   {"filepath", *identifier},
                   {"tags", nlohmann::json::array({std::string(kFallbackTag)})}});
}

}  // namespace quorvel
