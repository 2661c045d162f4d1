// The pipeline as the program's database maintenance reaches it before the program has made its
// orchestrator: nothing in flight, and a hold granted at once that has nothing to give back.
#include "app/composition/ProgramMaintenancePipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "pipeline/StrictPipelineOrchestrator.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using namespace std::chrono_literals;

TEST(ProgramMaintenancePipeline, WithoutAnOrchestratorNothingIsInFlightAndTheHoldIsGranted) {
  int lookups = 0;
  ProgramMaintenancePipeline pipeline([&]() -> std::shared_ptr<StrictPipelineOrchestrator> {
    ++lookups;
    return nullptr;
  });
  const MaintenancePipeline::Snapshot snapshot = awaitResult(pipeline.maintenanceSnapshot());
  EXPECT_EQ(snapshot.onlineStageTasks, 0);
  EXPECT_EQ(snapshot.fileIOInFlight, 0);
  EXPECT_TRUE(awaitResult(pipeline.acquireMaintenanceHold(5s)));
  awaitResult(pipeline.releaseMaintenanceHold());
  // A release with no hold granted asks nothing.
  awaitResult(pipeline.releaseMaintenanceHold());
  pipeline.kick();
  EXPECT_EQ(lookups, 3);
}

TEST(ProgramMaintenancePipeline, TheProgramsLookupFindsNoOrchestratorUntilOneIsMade) {
  EXPECT_EQ(StrictPipelineOrchestrator::sharedIfCreated(), nullptr);
  ProgramMaintenancePipeline pipeline;
  EXPECT_TRUE(awaitResult(pipeline.acquireMaintenanceHold(5s)));
  awaitResult(pipeline.releaseMaintenanceHold());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
