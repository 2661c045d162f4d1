#include "ai/online/OnlineSourceCostWarningAlertPresenter.h"

#include <string>
#include <utility>

#include "core/diagnostics/LogManager.h"

namespace quorvel {

namespace {

// Hands warnings to the installed presenter. Without one nobody can answer yet: the warning is
// only written down and its source stays held.
class RelayingAlertPresenter final : public OnlineSourceCostWarningAlertPresenter {
 public:
  OnlineSourceCostWarningAlertPresenter* installed = nullptr;

  void enqueue(OnlineSourceCostWarningPending pending) override {
    if (installed != nullptr) {
      installed->enqueue(std::move(pending));
      return;
    }
    LogManager::shared().info("Cost warning for sourceId=" + std::to_string(pending.sourceId) +
                                  " held until answered: " + pending.warningMessage(),
                              LogCategory::openrouter);
  }
};

RelayingAlertPresenter& relayingPresenter() {
  static RelayingAlertPresenter* const presenter = new RelayingAlertPresenter();
  return *presenter;
}

}  // namespace

OnlineSourceCostWarningAlertPresenter& OnlineSourceCostWarningAlertPresenter::shared() {
  return relayingPresenter();
}

void OnlineSourceCostWarningAlertPresenter::installShared(OnlineSourceCostWarningAlertPresenter* presenter) {
  relayingPresenter().installed = presenter;
}

}  // namespace quorvel
