// Every seed of the image decoder's fuzz corpus passes the fuzz target's checks, run off the
// window's thread as the target runs them.
#include <gtest/gtest.h>

#include <future>

#include "app/qt/QtLoopTestSupport.h"
#include "support/FuzzSeeds.h"
#include "ui/qt/images/ImageDecoderFuzzInput.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(ImageDecoderCorpusTest, EverySeedPassesTheChecks) {
  testing_support::qtApplication();
  const auto seeds = testing_support::fuzzSeeds("image-decoder");
  for (const auto& seed : seeds) {
    const std::optional<std::string> failure =
        std::async(std::launch::async, [&] { return checkImageDecoderInput(seed.bytes); }).get();
    EXPECT_EQ(failure, std::nullopt) << seed.name;
  }
  EXPECT_GE(seeds.size(), 10u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
