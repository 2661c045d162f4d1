#include "ai/online/OnlineSourceCostWarningAlertPresenter.h"

#include <string>

#include "core/LogManager.h"

namespace quorvel {

namespace {

// Nobody can answer yet: the warning is only written down and its source stays held.
class LoggingAlertPresenter final : public OnlineSourceCostWarningAlertPresenter {
 public:
  void enqueue(OnlineSourceCostWarningPending pending) override {
    LogManager::shared().info("Cost warning for sourceId=" + std::to_string(pending.sourceId) +
                                  " held until answered: " + pending.warningMessage(),
                              LogCategory::openrouter);
  }
};

}  // namespace

OnlineSourceCostWarningAlertPresenter& OnlineSourceCostWarningAlertPresenter::shared() {
  static OnlineSourceCostWarningAlertPresenter* const presenter = new LoggingAlertPresenter();
  return *presenter;
}

}  // namespace quorvel
