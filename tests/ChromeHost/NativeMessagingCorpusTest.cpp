// Every seed of the native-messaging fuzzer's corpus through the entry function the fuzz target calls, so
// each build checks the host message loop's promises on the edge cases the seeds hold.
#include "ChromeHost/NativeMessagingFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(NativeMessagingCorpusTest, EverySeedKeepsTheHostsPromises) {
  const auto seeds = testing_support::fuzzSeeds("native-messaging");
  for (const auto& seed : seeds) EXPECT_EQ(checkNativeMessagingInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
