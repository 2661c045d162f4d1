/*
 * Holds the start-up decision behind a mutex and hands out copies of it with its revision. Expiry
 * of a back-off is worked out by the reader through effectiveDecision, so time passing changes
 * neither the stored decision nor the revision.
 */
#include "ai/LocalAIStartupGate.h"

#include <utility>

namespace quorvel {

LocalAIStartupDecision LocalAIStartupDecision::backingOff(std::chrono::system_clock::time_point until) {
  LocalAIStartupDecision decision;
  decision.kind = Kind::backingOff;
  decision.until = until;
  return decision;
}

LocalAIStartupDecision LocalAIStartupDecision::terminalPaused(std::string detail) {
  LocalAIStartupDecision decision;
  decision.kind = Kind::terminalPaused;
  decision.detail = std::move(detail);
  return decision;
}

LocalAIStartupDecision LocalAIStartupDecision::allowed() { return LocalAIStartupDecision{}; }

// publish relies on this comparison to decide whether the revision grows, so a new payload field
// must be compared here too.
bool LocalAIStartupDecision::operator==(const LocalAIStartupDecision& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::backingOff:
      return until == other.until;
    case Kind::terminalPaused:
      return detail == other.detail;
    case Kind::allowed:
      return true;
  }
  return true;
}

LocalAIStartupDecision LocalAIStartupGateSnapshot::effectiveDecision(
    std::chrono::system_clock::time_point now) const {
  // The bound is inclusive: with until at 12:00:00, a reader at exactly 12:00:00 is already
  // allowed.
  if (decision.kind == LocalAIStartupDecision::Kind::backingOff && decision.until <= now) {
    return LocalAIStartupDecision::allowed();
  }
  return decision;
}

LocalAIStartupGateSnapshot LocalAIStartupGateStore::snapshot() const {
  std::lock_guard guard(lock_);
  return state_;
}

LocalAIStartupGateSnapshot LocalAIStartupGateStore::publish(const LocalAIStartupDecision& decision) {
  std::lock_guard guard(lock_);
  // From revision 0, publishing a back-off until 12:00 twice gives 1 both times; one until 12:05
  // then gives 2.
  if (decision != state_.decision) {
    state_.decision = decision;
    ++state_.revision;
  }
  return state_;
}

LocalAIStartupGateStore& LocalAIStartupGateDependencies::productionStore() {
  static LocalAIStartupGateStore* store = new LocalAIStartupGateStore();
  return *store;
}

}  // namespace quorvel
