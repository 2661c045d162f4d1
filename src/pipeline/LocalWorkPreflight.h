// The answer of the local-work preflight that the processing loop runs on each pending kick: is
// there work the pipeline may do now, and does it need the local AI helper. A plain value.
// Internal to src/pipeline/.
#pragma once

#include <chrono>

namespace quorvel {

struct LocalWorkPreflight {
  enum class Kind {
    // Mixed mode: every candidate needing the helper waits for the start-up gate's back-off.
    backingOff,
    // The kick counter moved while the preflight read.
    stale,
    // Nothing worth a pass.
    none,
    // Work that needs no helper, and none that needed a usable one.
    localOnly,
    // A candidate needs the helper and the gate does not hold it back.
    helperRequired,
    // Mixed mode with the start-up gate terminally paused.
    terminalPaused,
  };

  static LocalWorkPreflight backingOff(std::chrono::system_clock::time_point until) {
    return {Kind::backingOff, until};
  }
  static LocalWorkPreflight stale() { return {Kind::stale}; }
  static LocalWorkPreflight none() { return {Kind::none}; }
  static LocalWorkPreflight localOnly() { return {Kind::localOnly}; }
  static LocalWorkPreflight helperRequired() { return {Kind::helperRequired}; }
  static LocalWorkPreflight terminalPaused() { return {Kind::terminalPaused}; }

  Kind kind = Kind::none;
  std::chrono::system_clock::time_point until;  // backingOff only

  // Same case; two back-offs only with the same date.
  bool operator==(const LocalWorkPreflight& other) const {
    return kind == other.kind && (kind != Kind::backingOff || until == other.until);
  }
};

}  // namespace quorvel
