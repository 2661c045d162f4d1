/*
 * Forwards the coordinator's questions to the title service and to the alert presenter in
 * recommendations_, which is not owned here and may be null.
 */
#include "app/composition/ProgramCoordinatorAIServices.h"

#include "app/delegate/AIModeRecommendationAlertPresenter.h"
#include "knowledge/TitleService.h"

namespace quorvel {

asio::awaitable<std::optional<std::string>> ProgramCoordinatorAIServices::availableTitleModel() {
  return TitleService::shared().availableModel();
}

asio::awaitable<void> ProgramCoordinatorAIServices::runPostSourceThresholdWarning(
    std::int64_t currentItemCount, std::int64_t threshold) {
  if (recommendations_ == nullptr) co_return;
  auto warning = recommendations_->runPostSourceThresholdWarning(currentItemCount, threshold);
  co_await std::move(warning);
}

asio::awaitable<bool> ProgramCoordinatorAIServices::runSourceAdditionWarning(
    std::int64_t currentItemCount, std::optional<std::int64_t> estimatedFinalItemCount,
    std::int64_t threshold) {
  // With no presenter nobody can be asked, so the answer is yes and the addition goes ahead.
  if (recommendations_ == nullptr) co_return true;
  auto warning =
      recommendations_->runSourceAdditionWarning(currentItemCount, estimatedFinalItemCount, threshold);
  // Only proceed gives true; every other decision counts as a refusal.
  co_return co_await std::move(warning) ==
      AIModeRecommendationAlertPresenter::SourceAdditionDecision::proceed;
}

}  // namespace quorvel
