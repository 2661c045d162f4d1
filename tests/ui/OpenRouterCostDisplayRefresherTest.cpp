// The cost display refresher's loop on a manual clock: its first pass one interval after start,
// hand-overs only on change, skipped passes, stop and restart, and the end of the loop when the
// refresher or its sleep goes. The main queue and the clock run on one manual executor.
#include "ui/OpenRouterCostDisplayRefresher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Values = OpenRouterCostDisplayRefresher::Values;
using namespace std::chrono_literals;

// Stops the refresher in a main-queue job queued before the sleep's own wake-up, so the wake-up is
// already waiting when stop() returns.
asio::awaitable<void> stopThenWake(platform::MainQueue& main, OpenRouterCostDisplayRefresher*& refresher) {
  // The pointer is captured by reference and read when the job runs, so a test may set it after
  // building the refresher that uses this sleep.
  main.post([&refresher] { refresher->stop(); });
  co_await platform::yieldNow();
}

// The unreachable co_return makes this function a coroutine. Without it the throw would happen at
// the call itself; with it the error comes out when the sleep is awaited.
asio::awaitable<void> failingSleep() {
  throw std::runtime_error("no sleep");
  co_return;
}

class OpenRouterCostDisplayRefresherTest : public testing::Test {
 protected:
  // An empty sleep leaves the refresher waiting on the manual clock, so clock.advance() drives its
  // passes. The callbacks look at the fixture's figures and skip flag on each pass, so a test
  // changes them between two advances.
  std::unique_ptr<OpenRouterCostDisplayRefresher> make(OpenRouterCostDisplayRefresher::Sleep sleep = {}) {
    OpenRouterCostDisplayRefresher::Options options;
    options.clock = &clock;
    options.mainQueue = &main;
    options.sleep = std::move(sleep);
    return std::make_unique<OpenRouterCostDisplayRefresher>(
        OpenRouterCostDisplayRefresher::kDefaultIntervalNanoseconds,
        [this] {
          EXPECT_TRUE(main.isCurrent());
          ++reads;
          return figures;
        },
        [this] { return skip; },
        [this](const Values& values) {
          EXPECT_TRUE(main.isCurrent());
          applied.push_back(values);
        },
        options);
  }

  // start() must run on the main queue, so tests go through this helper. Running until idle
  // afterwards lets a new loop reach its first sleep, so its timer is set before the test moves
  // the clock.
  template <class F>
  void onMain(F&& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
    manual.runUntilIdle();
  }

  // Declared before the queue and the clock because both are built on it, and members are
  // destroyed in reverse order.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  Values figures{12.5, 0.25};
  bool skip = false;
  int reads = 0;
  std::vector<Values> applied;
};

TEST_F(OpenRouterCostDisplayRefresherTest,
       TwoStartsRunOneLoopThatAppliesConstantFiguresOnceAfterOneInterval) {
  EXPECT_EQ(OpenRouterCostDisplayRefresher::kDefaultIntervalNanoseconds, 5'000'000'000u);
  auto refresher = make();
  onMain([&] {
    refresher->start();
    refresher->start();
  });
  EXPECT_TRUE(refresher->isRunning());
  // One timer after two starts: the second start found the loop running and added none.
  EXPECT_EQ(clock.pendingTimers(), 1u);

  // Stopping one nanosecond short of the interval shows that start() itself reads nothing and that
  // the first pass is not early.
  clock.advance(5s - 1ns);
  EXPECT_EQ(reads, 0);
  clock.advance(1ns);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(applied, std::vector<Values>{figures});

  // Fifteen seconds are three more intervals, so reads goes from 1 to 4, while the unchanged
  // figures leave applied at one entry.
  clock.advance(15s);
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  onMain([&] { refresher->stop(); });
}

TEST_F(OpenRouterCostDisplayRefresherTest, EitherFigureChangingIsAppliedAndEqualFiguresAreNot) {
  auto refresher = make();
  onMain([&] { refresher->start(); });
  clock.advance(5s);
  figures.lastCost = 0.5;
  clock.advance(5s);
  figures.monthlyCost = 13;
  clock.advance(5s);
  clock.advance(5s);
  // Four passes give three hand-overs: the second differs in lastCost, the third in monthlyCost,
  // and the fourth finds 13 and 0.5 again.
  EXPECT_EQ(applied, (std::vector<Values>{{12.5, 0.25}, {12.5, 0.5}, {13, 0.5}}));
  EXPECT_EQ(refresher->lastAppliedValues(), (Values{13, 0.5}));
  onMain([&] { refresher->stop(); });
}

TEST_F(OpenRouterCostDisplayRefresherTest, SkippedPassesReadNothingAndKeepTheRememberedFigures) {
  auto refresher = make();
  onMain([&] { refresher->start(); });
  clock.advance(5s);
  ASSERT_EQ(reads, 1);

  skip = true;
  figures = Values{20, 1};
  clock.advance(15s);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_EQ(refresher->lastAppliedValues(), (Values{12.5, 0.25}));

  skip = false;
  clock.advance(5s);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(applied, (std::vector<Values>{{12.5, 0.25}, {20, 1}}));
  onMain([&] { refresher->stop(); });
}

TEST_F(OpenRouterCostDisplayRefresherTest, StopDuringTheSleepEndsTheLoopAndARestartKeepsTheFigures) {
  auto refresher = make();
  onMain([&] { refresher->start(); });
  clock.advance(5s);
  ASSERT_EQ(applied.size(), 1u);

  clock.advance(2s);
  onMain([&] { refresher->stop(); });
  EXPECT_FALSE(refresher->isRunning());
  // Unlike a release, stop() cancels the sleep, here with three of its five seconds still to go.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(20s);
  EXPECT_EQ(reads, 1);

  // The first pass after the restart hands over nothing while the figures are the same.
  onMain([&] { refresher->start(); });
  clock.advance(5s);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(applied.size(), 1u);
  figures.monthlyCost = 14;
  clock.advance(5s);
  EXPECT_EQ(applied, (std::vector<Values>{{12.5, 0.25}, {14, 0.25}}));
  onMain([&] { refresher->stop(); });
}

TEST_F(OpenRouterCostDisplayRefresherTest, NoPassRunsAfterStopReturnsEvenWithTheWakeUpAlreadyQueued) {
  OpenRouterCostDisplayRefresher* raw = nullptr;
  // The sleep has to exist before the refresher does, so it reaches the refresher through raw,
  // which is set before start() runs the loop.
  auto refresher = make([&](std::uint64_t) { return stopThenWake(main, raw); });
  raw = refresher.get();
  onMain([&] { refresher->start(); });
  manual.runUntilIdle();
  EXPECT_FALSE(refresher->isRunning());
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(applied.empty());
}

TEST_F(OpenRouterCostDisplayRefresherTest, TheLoopEndsWhenItFindsTheRefresherGoneOrItsSleepFails) {
  auto refresher = make();
  onMain([&] { refresher->start(); });
  clock.advance(2s);
  onMain([&] { refresher.reset(); });
  // Releasing does not cancel the sleep; the wake-up finds no refresher and the loop ends.
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(5s);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(clock.pendingTimers(), 0u);

  auto failing = make([](std::uint64_t) { return failingSleep(); });
  onMain([&] { failing->start(); });
  // Twenty seconds would be four passes. None runs, so a failed sleep is not taken for a finished
  // one.
  clock.advance(20s);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(applied.empty());
}

TEST(OpenRouterCostDisplayRefresherDeathTest, StartOffTheMainQueueStopsTheProgram) {
  // This style runs the test program afresh for the death statement, so the executor and queue
  // built inside it exist in the child process alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::ManualExecutor manual;
        platform::MainQueue main(manual);
        platform::ManualClock clock(manual);
        OpenRouterCostDisplayRefresher::Options options;
        options.clock = &clock;
        options.mainQueue = &main;
        OpenRouterCostDisplayRefresher refresher(
            OpenRouterCostDisplayRefresher::kDefaultIntervalNanoseconds, [] { return Values{}; }, nullptr,
            [](const Values&) {}, options);
        refresher.start();
      },
      testing_support::fatalMessage("OpenRouterCostDisplayRefresher.start() ran off the main queue"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
