#include "sources/extraction/AsyncLimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Holders of a limiter on one manual executor: each takes a slot, notes that it got in, and gives
// the slot back when the test says so.
class LimiterWorld {
 public:
  explicit LimiterWorld(std::int64_t slots) : limiter(slots, manual.executor()) {}

  void start(std::string name) {
    platform::coSpawn(manual.executor(), enter(std::move(name)));
    manual.runUntilIdle();
  }

  void release() {
    limiter.release();
    manual.runUntilIdle();
  }

  platform::ManualExecutor manual;
  AsyncLimiter limiter;
  std::vector<std::string> entered;

 private:
  asio::awaitable<void> enter(std::string name) {
    co_await limiter.acquire();
    entered.push_back(std::move(name));
  }
};

TEST(AsyncLimiter, WaitersGetFreedSlotsInArrivalOrder) {
  LimiterWorld world(2);
  for (const char* name : {"first", "second", "third", "fourth"}) world.start(name);
  EXPECT_EQ(world.entered, (std::vector<std::string>{"first", "second"}));

  world.release();
  EXPECT_EQ(world.entered, (std::vector<std::string>{"first", "second", "third"}));

  world.start("fifth");
  world.release();
  EXPECT_EQ(world.entered, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  world.release();
  EXPECT_EQ(world.entered, (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
}

TEST(AsyncLimiter, AReleaseWithNobodyHoldingASlotAddsNoSlot) {
  LimiterWorld world(2);
  world.release();
  world.release();
  for (const char* name : {"first", "second", "third"}) world.start(name);
  EXPECT_EQ(world.entered, (std::vector<std::string>{"first", "second"}));

  // The three releases bring the count back to zero, not below.
  world.release();
  world.release();
  world.release();
  for (const char* name : {"fourth", "fifth", "sixth"}) world.start(name);
  EXPECT_EQ(world.entered, (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
