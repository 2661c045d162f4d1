// The processing loop while the library's disk refuses writes, on a real SQLite file whose writes
// the engine's file layer refuses below its folder: the work in flight is cancelled and no loop runs
// while the fault lasts, the gate says why, and once writes succeed again the items left in
// progress go back to their stage and the loop starts by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineObserverSteps.h"
#include "pipeline/PipelineOrchestratorState.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using GateSteps = StrictPipelineOrchestrator::GateSteps;
using ObserverSteps = StrictPipelineOrchestrator::ObserverSteps;

class LibraryStorageFaultTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  LibraryStorageFaultTest() {
    create();
    onQueue([&] { ObserverSteps::registerObservers(*orchestrator); });
    manual.runUntilIdle();
  }

  // A write of the stores, which the disk refuses while it is faulted.
  void writeSomething() {
    db.onWriteQueue(
        [&] { db->executeSQL("INSERT INTO tags(name) VALUES ('t" + std::to_string(++writes) + "')"); });
    manual.runUntilIdle();
  }
  int writes = 0;
};

TEST_F(LibraryStorageFaultTest, WorkStopsWhileTheDiskRefusesWritesAndResumesByItselfAfterwards) {
  struct Case {
    StorageFault fault;
    std::string_view reason;
  };
  for (const Case c : {Case{StorageFault::diskFull, GateSteps::kLibraryDiskFull},
                       Case{StorageFault::ioError, GateSteps::kLibraryDiskError},
                       Case{StorageFault::readOnly, GateSteps::kLibraryReadOnly}}) {
    SCOPED_TRACE(std::string(c.reason));
    stageWork.calls.clear();
    // No loop runs, as after the production stage work's cancellation of the work in flight (the
    // scripted one only records it).
    if (state().processingTask) state().processingTask->cancel();
    state().processingTask.reset();

    db->failWritesBelowForTesting(db.folder(), c.fault);
    writeSomething();
    EXPECT_EQ(db->storageHealth().fault(), c.fault);
    EXPECT_TRUE(state().libraryStorageFaulted);
    EXPECT_EQ(stageWork.count("cancelInFlightWork"), 1);
    ASSERT_TRUE(state().lastGateStatus.has_value());
    EXPECT_EQ(state().lastGateStatus->reason, c.reason);
    EXPECT_EQ(state().lastGateStatus->detail, std::string(GateSteps::kWaitingForWrites));
    // Neither a kick nor the watchdog starts a loop meanwhile.
    onQueue([&] { orchestrator->kick(); });
    clock.advance(5s);
    EXPECT_FALSE(state().processingTask);
    EXPECT_EQ(stageWork.count("recoverOrphanedItems"), 0);

    db->stopFailingWritesForTesting();
    clock.advance(LibraryStorageHealth::kLongestProbeDelay);
    EXPECT_FALSE(state().libraryStorageFaulted);
    // What was left in progress goes back to its stage, then the loop runs again.
    EXPECT_EQ(stageWork.count("recoverOrphanedItems"), 1);
    EXPECT_TRUE(state().processingTask);
    EXPECT_NE(state().lastGateStatus->reason, c.reason);
    clock.advance(LibraryStorageHealth::kRecurrenceWindow);
  }
}

// A library whose file was replaced under the program, or whose lock was lost, takes no writes for
// the rest of the run: the gate says so, and that the program must be started again.
TEST_F(LibraryStorageFaultTest, ALibraryThatTakesNoMoreWritesStopsTheWorkForGood) {
  db->storageHealth().noteRefusedWrite(StorageFault::replaced);
  manual.runUntilIdle();
  EXPECT_TRUE(state().libraryStorageFaulted);
  ASSERT_TRUE(state().lastGateStatus.has_value());
  EXPECT_EQ(state().lastGateStatus->reason, GateSteps::kLibraryFileReplaced);
  EXPECT_EQ(state().lastGateStatus->detail, std::string(GateSteps::kStartAgain));
  clock.advance(1min);
  EXPECT_TRUE(state().libraryStorageFaulted);
  EXPECT_EQ(stageWork.count("recoverOrphanedItems"), 0);
}

// A start on a full disk: the fault began before the loop's observers were there. The gate says it
// all the same, and nothing the loop or the first render would say takes its place until the disk
// takes writes.
class LibraryStorageFaultAtStartTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  LibraryStorageFaultAtStartTest() { create(); }
};

TEST_F(LibraryStorageFaultAtStartTest, AFaultMetBeforeTheLoopStartedIsShownUntilWritesAreTaken) {
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  db.onWriteQueue([&] { db->executeSQL("INSERT INTO tags(name) VALUES ('t')"); });
  manual.runUntilIdle();
  ASSERT_EQ(db->storageHealth().fault(), StorageFault::diskFull);

  onQueue([&] { ObserverSteps::registerObservers(*orchestrator); });
  manual.runUntilIdle();
  EXPECT_TRUE(state().libraryStorageFaulted);
  ASSERT_TRUE(state().lastGateStatus.has_value());
  EXPECT_EQ(state().lastGateStatus->reason, GateSteps::kLibraryDiskFull);
  onQueue([&] { GateSteps::updateGateStatus(*orchestrator, GateSteps::kRunning, std::nullopt, false); });
  EXPECT_EQ(state().lastGateStatus->reason, GateSteps::kLibraryDiskFull);

  db->stopFailingWritesForTesting();
  clock.advance(LibraryStorageHealth::kLongestProbeDelay);
  EXPECT_FALSE(state().libraryStorageFaulted);
  EXPECT_NE(state().lastGateStatus->reason, GateSteps::kLibraryDiskFull);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
