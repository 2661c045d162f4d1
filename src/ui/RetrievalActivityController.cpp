/*
 * Keeps active sources in a set, so repeated activation of one source needs only one deactivation.
 */
#include "ui/RetrievalActivityController.h"

namespace quorvel {

void RetrievalActivityController::setActive(bool active, RetrievalActivitySource source) {
  if (active) {
    activeSources_.insert(source);
  } else {
    activeSources_.erase(source);
  }
  isActive_.set(!activeSources_.empty());
}

}  // namespace quorvel
