// Whether chat context or semantic search retrieval is running, for the status bar's indicator.
// Main queue only.
#pragma once

#include <cstdint>
#include <set>

#include "core/shell/Observable.h"

namespace quorvel {

enum class RetrievalActivitySource { chatContext, semanticSearch };

class RetrievalActivityController {
 public:
  RetrievalActivityController() = default;
  RetrievalActivityController(const RetrievalActivityController&) = delete;
  RetrievalActivityController& operator=(const RetrievalActivityController&) = delete;

  // True while any source is active.
  const Observable<bool>& isActive() const { return isActive_; }

  void setActive(bool active, RetrievalActivitySource source);
  void activate(RetrievalActivitySource source) { setActive(true, source); }
  void deactivate(RetrievalActivitySource source) { setActive(false, source); }

 private:
  std::set<RetrievalActivitySource> activeSources_;
  Observable<bool> isActive_{false};
};

}  // namespace quorvel
