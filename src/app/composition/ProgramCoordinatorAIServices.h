// The source coordinator's view of the AI runtime in the program: the title model the title
// service reports and, when given, the Online Mode recommendation alerts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "sources/coordinator/CoordinatorAIServices.h"

namespace quorvel {

class AIModeRecommendationAlertPresenter;

class ProgramCoordinatorAIServices final : public CoordinatorAIServices {
 public:
  // Without recommendations nothing is shown and every source is added, as the shared instance does.
  explicit ProgramCoordinatorAIServices(ProcessingQueueManager* queueManager,
                                        AIModeRecommendationAlertPresenter* recommendations = nullptr)
      : CoordinatorAIServices(queueManager), recommendations_(recommendations) {}

  asio::awaitable<std::optional<std::string>> availableTitleModel() override;
  asio::awaitable<void> runPostSourceThresholdWarning(std::int64_t currentItemCount,
                                                      std::int64_t threshold) override;
  asio::awaitable<bool> runSourceAdditionWarning(std::int64_t currentItemCount,
                                                 std::optional<std::int64_t> estimatedFinalItemCount,
                                                 std::int64_t threshold) override;

 private:
  AIModeRecommendationAlertPresenter* recommendations_;
};

}  // namespace quorvel
