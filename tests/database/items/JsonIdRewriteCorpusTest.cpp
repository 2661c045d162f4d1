// Every seed of the id rewrite fuzzer's corpus through the entry function the fuzz target calls, so each
// build checks the rewrites' promises on the edge cases the seeds hold.
#include "database/items/JsonIdRewriteFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(JsonIdRewriteCorpusTest, EverySeedKeepsTheRewritesPromises) {
  const auto seeds = testing_support::fuzzSeeds("json-id-rewrite");
  for (const auto& seed : seeds) EXPECT_EQ(checkJsonIdRewriteInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
