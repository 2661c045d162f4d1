// The size of the timeline's open-addressing tables (linear probing over a power of two of slots).
#pragma once

#include <cstddef>

namespace quorvel {

// At least 16 slots and at most half full, so probes stay short.
inline std::size_t probedTableSlotCountFor(std::size_t count) {
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  return slots;
}

}  // namespace quorvel
