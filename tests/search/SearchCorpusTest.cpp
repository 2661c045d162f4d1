// Every seed of the search fuzzer's corpus through the entry function the fuzz target calls, so
// each build checks the parser's and the SQL builders' promises on the edge cases the seeds hold.
#include "search/SearchFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(SearchCorpusTest, EverySeedKeepsTheParserAndBuildersPromises) {
  const auto seeds = testing_support::fuzzSeeds("search-query");
  for (const auto& seed : seeds) EXPECT_EQ(checkSearchInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 20u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
