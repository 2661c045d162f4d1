// How far the pipeline has prepared the built-in documentation: every counted item is in exactly one
// of ready, terminalFailures and retryableIncomplete, and total is their sum. Filled by the store's
// readiness count; the help-docs readiness controller turns it into its state.
#pragma once

#include <cstdint>

namespace quorvel {

struct HelpDocsReadinessSnapshot {
  std::int64_t total = 0;
  std::int64_t ready = 0;
  std::int64_t terminalFailures = 0;
  std::int64_t retryableIncomplete = 0;

  bool operator==(const HelpDocsReadinessSnapshot&) const = default;
};

}  // namespace quorvel
