// An alert presenter for tests that keeps every alert and its choice handler, so the test decides
// when and how each alert is answered.
#pragma once

#include <utility>
#include <vector>

#include "core/shell/AlertPresenter.h"

namespace quorvel::testing_support {

class HeldAlerts final : public AlertPresenter {
 public:
  std::vector<Alert> shown;
  std::vector<ChoiceHandler> handlers;
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    handlers.push_back(std::move(onChoice));
  }
};

}  // namespace quorvel::testing_support
