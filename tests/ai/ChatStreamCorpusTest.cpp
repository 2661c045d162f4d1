// Every seed of the chat stream fuzzer's corpus through the entry function the fuzz target calls, so each
// build checks the line splitter's and the event reader's promises on the edge cases the seeds hold.
#include "ai/online/ChatStreamFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(ChatStreamCorpusTest, EverySeedKeepsTheStreamReadersPromises) {
  const auto seeds = testing_support::fuzzSeeds("chat-stream");
  for (const auto& seed : seeds) EXPECT_EQ(checkChatStreamInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
