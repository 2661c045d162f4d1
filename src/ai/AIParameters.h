// Sizes of local model work that depend on the machine: the window and overlap of the sliding-window
// summaries grow on a machine with more memory. The memory reading is injected so tests can pose
// as any machine.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvel {

class AIParameters {
 public:
  // 17 GiB: from here on the larger windows are used.
  static constexpr std::uint64_t kLargeWindowMemoryBytes = 18'253'611'008ULL;

  // The machine's physical memory in bytes; HardwareCapabilities::physicalMemoryBytes when empty.
  explicit AIParameters(std::function<std::uint64_t()> physicalMemoryBytes = {});

  // 8000 tokens below kLargeWindowMemoryBytes, else 16000.
  std::int64_t slidingWindowChunkTokens() const;
  // 2000 tokens below kLargeWindowMemoryBytes, else 4000.
  std::int64_t slidingWindowOverlapTokens() const;

 private:
  bool hasLargeMemory() const;

  std::function<std::uint64_t()> physicalMemoryBytes_;
};

}  // namespace quorvel
