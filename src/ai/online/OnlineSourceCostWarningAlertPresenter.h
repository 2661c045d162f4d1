// Where the cost meter hands a raised or replayed warning: the alert that asks the user whether to
// go on with the source. Until the alert exists, the program's presenter writes the warning's text
// to the log and leaves the source held, so nothing of it is processed without an answer.
#pragma once

#include "ai/online/OnlineSourceCostWarningPolicy.h"

namespace quorvel {

class OnlineSourceCostWarningAlertPresenter {
 public:
  virtual ~OnlineSourceCostWarningAlertPresenter() = default;

  // The program's presenter, made on first use and never released.
  static OnlineSourceCostWarningAlertPresenter& shared();

  // Main queue. Warnings come oldest first and are shown one after the other.
  virtual void enqueue(OnlineSourceCostWarningPending pending) = 0;
};

}  // namespace quorvel
