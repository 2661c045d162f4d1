// Every seed of the Markdown pieces fuzzer's corpus through the entry function the fuzz target calls,
// so each build checks the pages' promises on the edge cases the seeds hold: hostile links and
// images, references across pieces, fences and texts long enough to be cut.
#include "web/pages/WebMarkdownFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(WebMarkdownCorpusTest, EverySeedKeepsThePagesPromises) {
  const auto seeds = testing_support::fuzzSeeds("markdown-pieces");
  for (const auto& seed : seeds)
    EXPECT_EQ(web_pages::checkMarkdownPiecesInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 7u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
