// Whether this machine could run local AI at all: only the physical memory decides (at least
// 16 GiB). The helper's supervisor, the mixed-mode rebuild guard and the pipeline share the check.
// Static and thread-safe; nothing is cached, the memory is read at each use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct HardwareCapabilities {
  HardwareCapabilities() = delete;

  // The processor rule, which every build on Linux passes, so the memory rule alone decides.
  static constexpr bool isAppleSilicon = true;
  // 16 GiB; exactly this much passes.
  static constexpr std::uint64_t kMinimumLocalAIMemoryBytes = 17'179'869'184ULL;
  static constexpr std::string_view kInsufficientMemoryReason =
      "Mixed mode requires at least 16 GB of physical RAM.";
  // What callers say when a reason is needed and there is none.
  static constexpr std::string_view kUnavailableFallbackReason =
      "Mixed mode is unavailable on this computer.";

  // The machine's physical memory: its page count times the page size; 0 when the system does not
  // say.
  static std::uint64_t physicalMemoryBytes();
  static bool supportsLocalAI();
  // Nothing when local AI is supported.
  static std::optional<std::string> localAIUnavailableReason();

  // The same rules judged on a given amount of memory.
  static bool supportsLocalAI(std::uint64_t physicalMemoryBytes);
  static std::optional<std::string> localAIUnavailableReason(std::uint64_t physicalMemoryBytes);
};

}  // namespace quorvel
