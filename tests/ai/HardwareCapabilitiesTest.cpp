// The memory rule of local AI: 16 GiB exactly passes, a byte less does not; the reader asks the
// system for pages times page size.
#include "ai/HardwareCapabilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Checks the memory limit with given byte counts, then the overloads without an argument against a
// value worked out from sysconf. The yes-or-no answer and the reason text are tested together, so
// they cannot drift apart: a reason is present exactly when support is missing.
TEST(HardwareCapabilities, SixteenGibibytesPassAndOneByteLessDoesNot) {
  struct Case {
    std::uint64_t bytes;
    bool supported;
  };
  // 16 * 1024^3 is 17,179,869,184, the smallest amount that passes. Zero counts as too little, not
  // as unknown.
  const Case cases[] = {{17'179'869'184ULL, true},
                        {17'179'869'183ULL, false},
                        {0, false},
                        {68'719'476'736ULL, true},
                        {8'589'934'592ULL, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(HardwareCapabilities::supportsLocalAI(c.bytes), c.supported) << c.bytes;
    EXPECT_EQ(HardwareCapabilities::localAIUnavailableReason(c.bytes),
              c.supported ? std::nullopt
                          : std::optional<std::string>("Mixed mode requires at least 16 GB of physical RAM."))
        << c.bytes;
  }
}

TEST(HardwareCapabilities, ReadsTheMachinesMemoryAtEachUse) {
  // Both factors are widened before the multiplication, so the product is formed in 64 bits.
  const std::uint64_t expected = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                 static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
  // Keeps two zero readings from passing as equal in the next check.
  EXPECT_GT(HardwareCapabilities::physicalMemoryBytes(), 0u);
  EXPECT_EQ(HardwareCapabilities::physicalMemoryBytes(), expected);
  EXPECT_EQ(HardwareCapabilities::supportsLocalAI(), HardwareCapabilities::supportsLocalAI(expected));
  EXPECT_EQ(HardwareCapabilities::localAIUnavailableReason(),
            HardwareCapabilities::localAIUnavailableReason(expected));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
