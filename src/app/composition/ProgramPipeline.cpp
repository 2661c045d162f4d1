/*
 * Creates the orchestrator and gives the services below it the callbacks through which they reach
 * it: kicks, promotions of visible paths and local AI failures. These callbacks hold a weak
 * pointer and lock it at each call, so they don't keep the orchestrator alive. The temporal-intent
 * functions bypass it and go straight to the chat extractor.
 */
#include "app/composition/ProgramPipeline.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/ProcessingQueueManager.h"
#include "database/processing/PipelineKick.h"
#include "knowledge/SummaryService.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "pipeline/StrictPipelineOrchestrator.h"
#include "search/SemanticSearchService.h"
#include "sources/ProcessingPipelineControl.h"

namespace quorvel {

namespace {

using Orchestrator = StrictPipelineOrchestrator;

// Each hands its work to the orchestrator while it lives and drops it afterwards.
asio::awaitable<void> promoteVisibleOn(std::weak_ptr<Orchestrator> weak, std::set<std::string> paths) {
  // The locked pointer lives in the coroutine frame, so the orchestrator can't be destroyed while
  // the promotion is awaited.
  const std::shared_ptr<Orchestrator> pipeline = weak.lock();
  if (!pipeline) co_return;
  // Coming from a set, the paths arrive sorted and without duplicates.
  auto promoting = pipeline->promoteVisible(std::vector<std::string>(paths.begin(), paths.end()));
  co_await std::move(promoting);
}

asio::awaitable<void> reportLocalHelperFailureOn(std::weak_ptr<Orchestrator> weak, AISubprocessError error,
                                                 std::string context, AIOperationalMode modeAtStart) {
  const std::shared_ptr<Orchestrator> pipeline = weak.lock();
  if (!pipeline) co_return;
  auto reporting =
      pipeline->reportCallerOwnedLocalAIFailure(std::move(error), std::move(context), modeAtStart);
  co_await std::move(reporting);
}

}  // namespace

// The orchestrator is made first because the installations that follow need it. Its stage work is
// a shared object, so the shared_ptr gets a deleter that does nothing; the default one would
// delete an object it doesn't own.
void startProgramPipeline() {
  // The stage work is the program's own and never released.
  std::shared_ptr<PipelineStageWork> stageWork(&ProductionPipelineStageWork::shared(),
                                               [](PipelineStageWork*) {});
  const std::shared_ptr<Orchestrator> pipeline = Orchestrator::shared(std::move(stageWork));
  const std::weak_ptr<Orchestrator> weak = pipeline;

  ProcessingPipelineControl::install(pipeline);
  PipelineKick::install([weak] {
    if (const std::shared_ptr<Orchestrator> live = weak.lock()) live->kick();
  });
  // The lambda is a plain function that returns the coroutine's awaitable. Passing weak by value
  // copies it into the coroutine frame; a capture of a coroutine lambda would stay in the lambda
  // object and be lost with it.
  ProcessingQueueManager::shared().setPromoteVisible(
      [weak](std::set<std::string> paths) { return promoteVisibleOn(weak, std::move(paths)); });
  const auto reportLocalHelperFailure = [weak](AISubprocessError error, std::string context,
                                               AIOperationalMode modeAtStart) {
    return reportLocalHelperFailureOn(weak, std::move(error), std::move(context), modeAtStart);
  };
  // Both services get a copy of the same callback, so their failures take one route.
  SemanticSearchService::installLocalHelperFailureReporter(reportLocalHelperFailure);
  SummaryService::installLocalHelperFailureReporter(reportLocalHelperFailure);
  // Search sits below the chat engine, so the extractor reaches it through its installation point.
  SemanticSearchService::installTemporalIntentOperations(
      [](std::string query, std::optional<std::string> chatModelId) {
        return ChatTemporalIntentExtractor::shared().extractSearchIntent(std::move(query),
                                                                         std::move(chatModelId));
      },
      [](TemporalIntentSurface surface, std::optional<std::string> modelRoute) {
        ChatTemporalIntentExtractor::shared().logSkippedNoKey(surface, std::move(modelRoute));
      });
}

}  // namespace quorvel
