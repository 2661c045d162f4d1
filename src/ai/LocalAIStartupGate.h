// The start-up gate of the local AI helper: the pipeline's current decision on whether the helper
// may be started, with a revision that grows with every change of decision. The pipeline is its
// only writer; the helper's supervisor reads it before every start. Both share one store,
// LocalAIStartupGateDependencies::productionStore().
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

struct LocalAIStartupDecision {
  enum class Kind {
    // Starting is deferred until `until`.
    backingOff,
    // Starting is refused until the pipeline resets its recovery state; `detail` says why.
    terminalPaused,
    allowed,
  };

  static LocalAIStartupDecision backingOff(std::chrono::system_clock::time_point until);
  static LocalAIStartupDecision terminalPaused(std::string detail);
  static LocalAIStartupDecision allowed();

  Kind kind = Kind::allowed;
  std::chrono::system_clock::time_point until;  // backingOff only
  std::string detail;                           // terminalPaused only

  // The same case with the same payload; a field the case does not use takes no part.
  bool operator==(const LocalAIStartupDecision& other) const;
};

struct LocalAIStartupGateSnapshot {
  LocalAIStartupDecision decision;
  std::uint64_t revision = 0;

  // The decision that holds at `now`: a back-off whose date has come is allowed; nothing else
  // changes with time. The stored state is not touched.
  LocalAIStartupDecision effectiveDecision(std::chrono::system_clock::time_point now) const;

  bool operator==(const LocalAIStartupGateSnapshot&) const = default;
};

// What the helper's supervisor reads the gate through.
class LocalAIStartupGateReading {
 public:
  virtual ~LocalAIStartupGateReading() = default;
  virtual LocalAIStartupGateSnapshot snapshot() const = 0;
};

// Thread-safe and never suspending: every call is one lock around a copy or a compare-and-store,
// so actors read it inside their own critical sections. The decision and the revision change
// together, so a reader never sees a new decision with an old revision.
class LocalAIStartupGateStore final : public LocalAIStartupGateReading {
 public:
  // Starts allowed, at revision 0.
  LocalAIStartupGateStore() = default;
  LocalAIStartupGateStore(const LocalAIStartupGateStore&) = delete;
  LocalAIStartupGateStore& operator=(const LocalAIStartupGateStore&) = delete;

  LocalAIStartupGateSnapshot snapshot() const override;
  // Stores the decision, raising the revision by one when it differs from the stored one (a
  // back-off to another date, a pause with another detail); gives the state as it now stands.
  LocalAIStartupGateSnapshot publish(const LocalAIStartupDecision& decision);

 private:
  mutable std::mutex lock_;
  LocalAIStartupGateSnapshot state_;  // under lock_
};

struct LocalAIStartupGateDependencies {
  LocalAIStartupGateDependencies() = delete;

  // The store the pipeline and the helper's supervisor share, made on first use and kept for the
  // life of the program.
  static LocalAIStartupGateStore& productionStore();
};

}  // namespace quorvel
