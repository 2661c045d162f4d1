/*
 * Picks the sliding-window sizes from a memory reading taken anew on each call, so chunk and
 * overlap switch at the same threshold.
 */
#include "ai/AIParameters.h"

#include <utility>

#include "ai/HardwareCapabilities.h"

namespace quorvel {

AIParameters::AIParameters(std::function<std::uint64_t()> physicalMemoryBytes)
    : physicalMemoryBytes_(physicalMemoryBytes ? std::move(physicalMemoryBytes)
                                               : std::function<std::uint64_t()>([] {
                                                   return HardwareCapabilities::physicalMemoryBytes();
                                                 })) {}

// The bound is inclusive: a reading of 18253611008 bytes gives 16000 and 4000, one byte less gives
// 8000 and 2000.
bool AIParameters::hasLargeMemory() const { return physicalMemoryBytes_() >= kLargeWindowMemoryBytes; }

std::int64_t AIParameters::slidingWindowChunkTokens() const { return hasLargeMemory() ? 16000 : 8000; }

std::int64_t AIParameters::slidingWindowOverlapTokens() const { return hasLargeMemory() ? 4000 : 2000; }

}  // namespace quorvel
