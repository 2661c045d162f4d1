#include "search/HistoryMode.h"

namespace quorvel {

void HistoryMode::setActive(bool active) {
  if (active == isActive_) return;
  isActive_ = active;
  for (const std::shared_ptr<HistoryModeObserver>& observer : observers_.snapshot()) {
    // The state at the moment of each call: after an observer switched it back from inside its
    // callback, the observers after it are told the state that holds, not the one that passed.
    observer->historyMode(*this, isActive_);
  }
}

void HistoryMode::addObserver(const std::shared_ptr<HistoryModeObserver>& observer) {
  if (!observers_.add(observer)) return;
  observer->historyMode(*this, isActive_);
}

}  // namespace quorvel
