/*
 * Joins the shared pipeline orchestrator to its callers at startup. Database kicks, the processing
 * queue's promotions of visible paths, and helper failures from search and summaries reach it
 * through closures that hold weak pointers. Two coroutines carry the asynchronous calls, and a
 * call made after the orchestrator is gone ends without effect.
 */
#include "app/ProgramPipeline.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/ProcessingQueueManager.h"
#include "database/processing/PipelineKick.h"
#include "knowledge/SummaryService.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "pipeline/StrictPipelineOrchestrator.h"
#include "search/SemanticSearchService.h"
#include "sources/ProcessingPipelineControl.h"

namespace quorvel {

namespace {

using Orchestrator = StrictPipelineOrchestrator;

// Each hands its work to the orchestrator while it lives and drops it afterwards.
asio::awaitable<void> promoteVisibleOn(std::weak_ptr<Orchestrator> weak, std::set<std::string> paths) {
  // The locked pointer lives in the coroutine frame, so the orchestrator stays alive until the
  // awaited promotion ends. The parameters are taken by value because the frame may outlast the
  // caller's arguments.
  const std::shared_ptr<Orchestrator> pipeline = weak.lock();
  if (!pipeline) co_return;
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

void startProgramPipeline() {
  // The stage work is the program's own and never released.
  std::shared_ptr<PipelineStageWork> stageWork(&ProductionPipelineStageWork::shared(),
                                               [](PipelineStageWork*) {});
  const std::shared_ptr<Orchestrator> pipeline = Orchestrator::shared(std::move(stageWork));
  // The installed closures capture this weak pointer, so none of them extends the orchestrator's
  // life.
  const std::weak_ptr<Orchestrator> weak = pipeline;

  ProcessingPipelineControl::install(pipeline);
  PipelineKick::install([weak] {
    if (const std::shared_ptr<Orchestrator> live = weak.lock()) live->kick();
  });
  ProcessingQueueManager::shared().setPromoteVisible(
      [weak](std::set<std::string> paths) { return promoteVisibleOn(weak, std::move(paths)); });
  // Search and summaries each get a copy of this closure. The mode the caller passes is handed on
  // unchanged as modeAtStart, not read again here.
  const auto reportLocalHelperFailure = [weak](AISubprocessError error, std::string context,
                                               AIOperationalMode modeAtStart) {
    return reportLocalHelperFailureOn(weak, std::move(error), std::move(context), modeAtStart);
  };
  SemanticSearchService::installLocalHelperFailureReporter(reportLocalHelperFailure);
  SummaryService::installLocalHelperFailureReporter(reportLocalHelperFailure);
}

}  // namespace quorvel
