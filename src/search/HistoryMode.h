// History browsing mode, shared by the main window and the search: while it is active the panes
// refuse interaction. Main queue only.
#pragma once

#include <memory>

#include "core/shell/WeakObserverTable.h"

namespace quorvel {

class HistoryMode;

class HistoryModeObserver {
 public:
  virtual ~HistoryModeObserver() = default;
  virtual void historyMode(HistoryMode& mode, bool didActivate) = 0;
};

class HistoryMode {
 public:
  HistoryMode() = default;
  HistoryMode(const HistoryMode&) = delete;
  HistoryMode& operator=(const HistoryMode&) = delete;

  bool isActive() const { return isActive_; }
  // Reports a change of state to every observer; setting the current state reports nothing.
  void setActive(bool active);

  // Held weakly. A new observer is told the current state at once; the same object registers once
  // (and is then not told again).
  void addObserver(const std::shared_ptr<HistoryModeObserver>& observer);

 private:
  bool isActive_ = false;
  WeakObserverTable<HistoryModeObserver> observers_;
};

}  // namespace quorvel
