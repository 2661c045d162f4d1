// Where the cost meter hands a raised or replayed warning: the alert that asks the user whether to
// go on with the source. The shared presenter hands each warning to the one the program installed;
// until then it writes the warning's text to the log and leaves the source held, so nothing of it
// is processed without an answer.
#pragma once

#include "ai/online/OnlineSourceCostWarningPolicy.h"

namespace quorvel {

class OnlineSourceCostWarningAlertPresenter {
 public:
  virtual ~OnlineSourceCostWarningAlertPresenter() = default;

  // The program's presenter, made on first use and never released.
  static OnlineSourceCostWarningAlertPresenter& shared();
  // Main queue. Puts presenter behind shared() (nullptr: back to the log); it must outlive its
  // installation.
  static void installShared(OnlineSourceCostWarningAlertPresenter* presenter);

  // Main queue. Warnings come oldest first and are shown one after the other.
  virtual void enqueue(OnlineSourceCostWarningPending pending) = 0;
};

}  // namespace quorvel
