// Every seed of the Mail message and property-list fuzzers' corpora through the entry function the fuzz
// target calls, so each build checks the Mail readers' promises on the edge cases the seeds hold.
#include "sources/mail/MailFuzzInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/FuzzSeeds.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(MailMessageCorpusTest, EverySeedKeepsTheMessageReadersPromises) {
  const auto seeds = testing_support::fuzzSeeds("mail-message");
  for (const auto& seed : seeds) EXPECT_EQ(checkMailMessageInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

TEST(PropertyListCorpusTest, EverySeedKeepsThePropertyListReadersPromises) {
  const auto seeds = testing_support::fuzzSeeds("property-list");
  for (const auto& seed : seeds) EXPECT_EQ(checkPropertyListInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
