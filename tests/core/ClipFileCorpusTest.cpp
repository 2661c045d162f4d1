// Every seed of the clip file fuzzer's corpus through the entry function the fuzz target calls, so each
// build checks the clip file reader's promises on the edge cases the seeds hold.
#include "core/clips/ClipFileFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(ClipFileCorpusTest, EverySeedKeepsTheClipReadersPromises) {
  const auto seeds = testing_support::fuzzSeeds("clip-file");
  for (const auto& seed : seeds) EXPECT_EQ(checkClipFileInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
