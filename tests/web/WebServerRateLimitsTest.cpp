// The per-address write limits of the browser interface: the bucket rules, the sliding window,
// refused writes left uncounted, buckets apart, and the bucket prune that keeps live addresses.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "web/WebServerTestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Bucket = WebServer::WriteRateLimitBucket;

const IPAddress kWriter = testing_support::WebServerWorld::address("10.0.0.7");
const IPAddress kOtherWriter = testing_support::WebServerWorld::address("10.0.0.8");

class WebServerRateLimitsTest : public testing::Test, protected testing_support::WebServerWorld {
 protected:
  std::optional<std::int64_t> write(Bucket bucket, const IPAddress& from = kWriter) {
    return run(server->consumeWriteRateLimit(bucket, from));
  }
  void writeAllowed(Bucket bucket, int times, const IPAddress& from = kWriter) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(write(bucket, from), std::nullopt) << i;
  }
};

TEST_F(WebServerRateLimitsTest, EachBucketHasItsLimitPerMinute) {
  using std::chrono::seconds;
  EXPECT_EQ(WebServer::rule(Bucket::itemStar), (WebServer::WriteRateLimitRule{120, seconds(60)}));
  EXPECT_EQ(WebServer::rule(Bucket::clip), (WebServer::WriteRateLimitRule{10, seconds(60)}));
  EXPECT_EQ(WebServer::rule(Bucket::chatCreateSession), (WebServer::WriteRateLimitRule{20, seconds(60)}));
  EXPECT_EQ(WebServer::rule(Bucket::chatSendMessage), (WebServer::WriteRateLimitRule{20, seconds(60)}));
}

TEST_F(WebServerRateLimitsTest, TheWriteOverTheLimitWaitsForTheOldestAndRefusalsAreNotCounted) {
  writeAllowed(Bucket::itemStar, 1);
  at(30);
  writeAllowed(Bucket::itemStar, 119);
  at(40);
  EXPECT_EQ(write(Bucket::itemStar), 20);
  at(50);
  EXPECT_EQ(write(Bucket::itemStar), 10);
  at(60);
  EXPECT_EQ(write(Bucket::itemStar), 1);  // the write at 0 s is still in the window
  // The write at 0 s has left: 119 counted, so one more passes; had the three refusals been
  // counted, it would not.
  at(60.5);
  EXPECT_EQ(write(Bucket::itemStar), std::nullopt);
  EXPECT_EQ(write(Bucket::itemStar), 30);
}

TEST_F(WebServerRateLimitsTest, BucketsAndAddressesCountApart) {
  writeAllowed(Bucket::clip, 10);
  EXPECT_EQ(write(Bucket::clip), 60);
  writeAllowed(Bucket::itemStar, 5);
  writeAllowed(Bucket::chatCreateSession, 20);
  writeAllowed(Bucket::chatSendMessage, 20);
  EXPECT_EQ(write(Bucket::chatSendMessage), 60);
  writeAllowed(Bucket::clip, 10, kOtherWriter);
}

TEST_F(WebServerRateLimitsTest, TheBucketPruneKeepsAddressesThatAreStillWriting) {
  writeAllowed(Bucket::clip, 1);  // the bucket's first prune, at 0 s
  at(50);
  writeAllowed(Bucket::clip, 9);
  at(61);
  writeAllowed(Bucket::clip, 1, kOtherWriter);  // prunes: the write at 0 s goes, the nine stay
  at(62);
  writeAllowed(Bucket::clip, 1);
  at(63);
  EXPECT_EQ(write(Bucket::clip), 47);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
