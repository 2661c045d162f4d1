// The outcome of a pipeline reset of several items: whether it was applied, how many items it reset
// and which. The per-item and bulk resets of the processing store return it; a plain value.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

struct ProcessingResetMutationResult {
  bool succeeded = false;
  std::int64_t changedCount = 0;
  std::vector<std::int64_t> resetItemIds;

  // Nothing was reset: the whole reset was rolled back.
  static ProcessingResetMutationResult failed() { return {}; }

  bool operator==(const ProcessingResetMutationResult&) const = default;
};

}  // namespace quorvel
