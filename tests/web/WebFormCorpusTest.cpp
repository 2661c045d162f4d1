// Every seed of the web form fuzzer's corpus through the entry function the fuzz target calls, so each
// build checks the form, cookie, body and route readers' promises on the edge cases the seeds hold.
#include "web/http/WebFormFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(WebFormCorpusTest, EverySeedKeepsTheReadersPromises) {
  const auto seeds = testing_support::fuzzSeeds("web-form");
  for (const auto& seed : seeds) EXPECT_EQ(checkWebFormInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
