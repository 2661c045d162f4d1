// Which new sources the online cost meter watches.
#include "ai/online/OnlineSourceCostWarningPolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace quorvel {
namespace {

TEST(OnlineSourceCostWarningPolicy, TheThresholdIsFiveDollarsAndOnlyAFinitePositiveOneIsEnabled) {
  asio::io_context context;
  double threshold = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        threshold = co_await OnlineSourceCostWarningPolicy::currentThresholdUSD();
      },
      asio::detached);
  context.run();
  EXPECT_EQ(threshold, 5.0);
  EXPECT_TRUE(OnlineSourceCostWarningPolicy::isEnabled(5.0));
  EXPECT_TRUE(OnlineSourceCostWarningPolicy::isEnabled(0.01));
  for (const double disabled :
       {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(OnlineSourceCostWarningPolicy::isEnabled(disabled)) << disabled;
  }
}

TEST(OnlineSourceCostWarningPolicy, OnlyFoldersAndVaultsOfMoreThanTenItemsAreRegistered) {
  struct Case {
    std::string type;
    std::int64_t count;
    double threshold;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"folder", 10, 5.0, false},           {"folder", 11, 5.0, true},   {"obsidian", 11, 5.0, true},
      {"obsidian", 0, 5.0, false},          {"mail", 500, 5.0, false},   {"chrome", 500, 5.0, false},
      {"feedbin", 500, 5.0, false},         {"Folder", 500, 5.0, false}, {"folder", 500, 0.0, false},
      {"folder", 500, std::nan(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnlineSourceCostWarningPolicy::shouldRegisterSource(c.type, c.count, c.threshold), c.registered)
        << c.type << " " << c.count << " " << c.threshold;
  }
}

}  // namespace
}  // namespace quorvel
