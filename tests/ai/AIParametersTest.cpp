/*
 * Checks the sliding window sizes that AIParameters derives from an injected memory size.
 */
#include "ai/AIParameters.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(AIParameters, TheSlidingWindowDoublesFromSeventeenGibibytes) {
  struct Case {
    std::uint64_t bytes;
    std::int64_t chunk;
    std::int64_t overlap;
  };
  // 17 GiB is 17 × 1,073,741,824 = 18,253,611,008 bytes. One byte less still gives 8000 and 2000;
  // the overlap stays a quarter of the chunk.
  for (const Case& c : {Case{17'179'869'184ULL, 8000, 2000}, Case{18'253'611'007ULL, 8000, 2000},
                        Case{18'253'611'008ULL, 16000, 4000}, Case{34'359'738'368ULL, 16000, 4000}}) {
    const AIParameters parameters([&] { return c.bytes; });
    EXPECT_EQ(parameters.slidingWindowChunkTokens(), c.chunk) << c.bytes;
    EXPECT_EQ(parameters.slidingWindowOverlapTokens(), c.overlap) << c.bytes;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
