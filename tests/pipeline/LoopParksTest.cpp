// The park record of the processing loop: who may begin a park, whose park an end clears, and until
// when a park counts as life.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineParkSteps.h"
#include "pipeline/PipelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using ParkSteps = StrictPipelineOrchestrator::ParkSteps;

class LoopParksTest : public ::testing::Test, protected testing_support::PipelineWorld {
 protected:
  LoopParksTest() {
    create();
    // A current generation without a loop task, so that nothing but the test touches the record.
    state().processingGeneration = 4;
  }

  static ProcessingLoopRun parksRun(std::uint64_t generation, bool cancelled = false) {
    return ProcessingLoopRun{generation, std::make_shared<const std::atomic<bool>>(cancelled)};
  }
  bool begin(const ProcessingLoopRun& run) {
    return onQueue([&] { return ParkSteps::beginPark(*orchestrator, run); });
  }
  bool withinContract(std::chrono::steady_clock::time_point at) {
    return ParkSteps::currentParkIsWithinContract(*orchestrator, at);
  }
};

TEST_F(LoopParksTest, OnlyTheCurrentUncancelledRunMayPark) {
  EXPECT_FALSE(begin(parksRun(3)));
  EXPECT_FALSE(begin(parksRun(4, true)));
  EXPECT_EQ(state().parkedProcessingGeneration, std::nullopt);
  EXPECT_EQ(state().parkedUntilUptime, std::nullopt);

  EXPECT_TRUE(begin(parksRun(4)));
  EXPECT_EQ(state().parkedProcessingGeneration, 4u);
  EXPECT_EQ(state().parkedUntilUptime, clock.steadyNow() + 30s);
}

TEST_F(LoopParksTest, AParkCountsAsLifeUntilItsEndAndOnlyForTheCurrentGeneration) {
  ASSERT_TRUE(begin(parksRun(4)));
  const auto end = clock.steadyNow() + 30s;
  EXPECT_TRUE(withinContract(end));
  EXPECT_FALSE(withinContract(end + 1ns));

  state().processingGeneration = 5;
  EXPECT_FALSE(withinContract(clock.steadyNow()));
}

TEST_F(LoopParksTest, AnEndOfAnOlderGenerationLeavesTheRecord) {
  ASSERT_TRUE(begin(parksRun(4)));
  onQueue([&] { ParkSteps::endPark(*orchestrator, 3); });
  EXPECT_EQ(state().parkedProcessingGeneration, 4u);
  onQueue([&] { ParkSteps::endPark(*orchestrator, 4); });
  EXPECT_EQ(state().parkedProcessingGeneration, std::nullopt);
  EXPECT_EQ(state().parkedUntilUptime, std::nullopt);
}

TEST_F(LoopParksTest, WithoutAParkOfTheCurrentGenerationNothingIsCancelled) {
  onQueue([&] { orchestrator->kick(); });
  ASSERT_TRUE(state().processingTask);
  const PipelineTask loop = *state().processingTask;
  // A record of an older generation is no park of the current loop.
  state().parkedProcessingGeneration = 4;
  onQueue([&] { ParkSteps::cancelCurrentParkIfNeeded(*orchestrator); });
  EXPECT_FALSE(loop.isCancelled());
  EXPECT_EQ(*state().processingTask, loop);
  EXPECT_EQ(state().parkedProcessingGeneration, 4u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
