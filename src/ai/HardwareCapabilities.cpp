/*
 * Multiplies the system's page count by its page size and compares the product with the minimum;
 * the overloads without an argument measure the memory first, then apply the same rule.
 */
#include "ai/HardwareCapabilities.h"

#include <unistd.h>

namespace quorvel {

std::uint64_t HardwareCapabilities::physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 on failure, which cast to unsigned would look like a huge memory; 0 fails
  // the check instead.
  if (pages <= 0 || pageSize <= 0) return 0;
  // 4,194,304 pages of 4,096 bytes make 17,179,869,184, which just passes.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool HardwareCapabilities::supportsLocalAI() { return supportsLocalAI(physicalMemoryBytes()); }

std::optional<std::string> HardwareCapabilities::localAIUnavailableReason() {
  return localAIUnavailableReason(physicalMemoryBytes());
}

bool HardwareCapabilities::supportsLocalAI(std::uint64_t physicalMemoryBytes) {
  return isAppleSilicon && physicalMemoryBytes >= kMinimumLocalAIMemoryBytes;
}

std::optional<std::string> HardwareCapabilities::localAIUnavailableReason(std::uint64_t physicalMemoryBytes) {
  if (supportsLocalAI(physicalMemoryBytes)) return std::nullopt;
  return std::string(kInsufficientMemoryReason);
}

}  // namespace quorvel
