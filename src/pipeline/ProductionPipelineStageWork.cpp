#include "pipeline/ProductionPipelineStageWork.h"

#include <exception>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "knowledge/SummaryService.h"
#include "knowledge/TagLLMService.h"
#include "knowledge/TitleService.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineEmbeddingSteps.h"
#include "pipeline/StageErrorMapping.h"

namespace quorvel {

namespace {

// The program's tag service behind the tags stage's interface.
class SharedTagLLMGeneration final : public StageTagGeneration {
 public:
  asio::awaitable<std::optional<std::vector<std::string>>> generateTags(
      std::int64_t itemId, std::string originalTitle, std::string content, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext) override {
    return TagLLMService::shared().generateTags(itemId, std::move(originalTitle), std::move(content),
                                                propagateLocalInfrastructure, std::move(stageContext));
  }
  asio::awaitable<std::optional<std::vector<std::string>>> generateTagsFromSummary(
      std::int64_t itemId, std::string originalTitle, std::string summary, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext) override {
    return TagLLMService::shared().generateTagsFromSummary(itemId, std::move(originalTitle),
                                                           std::move(summary), propagateLocalInfrastructure,
                                                           std::move(stageContext));
  }
};

}  // namespace

ProductionPipelineStageWork& ProductionPipelineStageWork::shared() {
  static ProductionPipelineStageWork* const work = new ProductionPipelineStageWork();
  return *work;
}

ProductionPipelineStageWork::ProductionPipelineStageWork() : ProductionPipelineStageWork(Options{}) {}

ProductionPipelineStageWork::ProductionPipelineStageWork(Options options)
    : summaries_(options.summaries), titles_(options.titles), tags_(options.tags) {}

ProductionPipelineStageWork::~ProductionPipelineStageWork() = default;

SummaryService& ProductionPipelineStageWork::summaries() {
  if (summaries_ == nullptr) summaries_ = &SummaryService::shared();
  return *summaries_;
}

TitleService& ProductionPipelineStageWork::titles() {
  if (titles_ == nullptr) titles_ = &TitleService::shared();
  return *titles_;
}

StageTagGeneration& ProductionPipelineStageWork::tags() {
  if (tags_ == nullptr) {
    sharedTags_ = std::make_unique<SharedTagLLMGeneration>();
    tags_ = sharedTags_.get();
  }
  return *tags_;
}

asio::awaitable<StageExecutionResult> ProductionPipelineStageWork::mapped(
    StrictPipelineOrchestrator& self, PipelineStage stage, std::string_view operation,
    asio::awaitable<StageExecutionResult> body) {
  StrictPipelineOrchestrator::CoreSteps::assertOnQueue(self, operation);
  // A cancellation is read at the runner's checkpoints, never thrown out of a wait; the caller's
  // setting is restored for its own next wait.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::optional<StageExecutionResult> result;
  std::exception_ptr error;
  try {
    result = co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    result = stageExecutionResultForError(self, stage, error,
                                          cancellation.cancelled() != asio::cancellation_type::none);
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return std::move(*result);
}

asio::awaitable<StageExecutionResult> ProductionPipelineStageWork::runEmbeddings(
    StrictPipelineOrchestrator& self, Item item, PipelineStageAIContext stageContext) {
  return StrictPipelineOrchestrator::EmbeddingSteps::runEmbeddings(self, std::move(item),
                                                                   std::move(stageContext));
}

}  // namespace quorvel
