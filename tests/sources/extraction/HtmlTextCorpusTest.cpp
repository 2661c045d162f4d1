// Every seed of the HTML text fuzzer's corpus through the entry function the fuzz target calls, so each
// build checks the extraction's and the segmenter's promises on the edge cases the seeds hold.
#include "sources/extraction/HtmlTextFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(HtmlTextCorpusTest, EverySeedKeepsTheExtractionAndSegmenterPromises) {
  const auto seeds = testing_support::fuzzSeeds("html-text");
  for (const auto& seed : seeds) EXPECT_EQ(checkHtmlTextInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
