// Every seed of the HTML text fuzzer's corpus through the entry function the fuzz target calls, so each
// build checks the extraction's and the segmenter's promises on the edge cases the seeds hold. The
// parser's code runs in this process: gumbo's own assertions fail their pages and the process goes
// on; any other abort still ends it.
#include "sources/extraction/HtmlTextFuzzInput.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

TEST(HtmlTextCorpusTest, OnlyGumbosOwnAssertionsAreSurvived) {
  int asserted = 0;
  for (const auto& seed : testing_support::fuzzSeeds("html-text")) {
    if (!seed.name.starts_with("gumbo-assert-")) continue;
    ++asserted;
    EXPECT_EQ(checkHtmlTextInput(seed.bytes), std::nullopt) << seed.name;
    EXPECT_EQ(checkHtmlTextInput("<p>after <b>it</b></p>"), std::nullopt);
  }
  EXPECT_EQ(asserted, 3);
  // The handler that survives gumbo's assertions is in place now; an abort of other code ends the
  // process as before.
  EXPECT_DEATH(std::abort(), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
