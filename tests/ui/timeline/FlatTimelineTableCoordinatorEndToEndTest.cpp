// The coordinator with the program's snapshot builder over a real database file: hydrated sources
// end the bootstrap, the first build fills the recording table, and a new item written to the
// database arrives as one inserted row after a reload, with the selection kept. The database
// queues, the main queue, the builds and the clock run on one manual executor.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/MainQueueTestSupport.h"
#include "support/RecordingTimelineTableSurface.h"
#include "support/TempDir.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/timeline/ScrollStateController.h"
#include "ui/timeline/TimelineDataBuilder.h"
#include "ui/timeline/TimelineLibraryTest.h"
#include "ui/timeline/TimelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::berlinCache;
using testing_support::berlinTime;

class FlatTimelineTableCoordinatorEndToEndTest : public testing_support::TimelineLibraryTest {
 protected:
  FlatTimelineTableCoordinatorEndToEndTest() {
    insertItem(1, "First", berlinTime(2025y / 3 / 14, 9h));
    insertItem(2, "Second", berlinTime(2025y / 3 / 14, 10h));

    coordinator = parts.makeCoordinator(
        std::make_shared<TimelineDataBuilder>(db.db(), db.defaults(), berlinCache(), parts.automation),
        &berlinCache());
    coordinator->callbacks().onInitialSnapshotRendered = [this] { ++initialRendered; };
    coordinator->callbacks().onSnapshotApplied = [this] { ++applied; };
  }
  ~FlatTimelineTableCoordinatorEndToEndTest() override {
    coordinator.reset();
    world.manual.runUntilIdle();
  }

  void onMain(const std::function<void()>& fn) {
    testing_support::runOnMainQueue(world.main, world.manual, fn);
  }
  std::vector<std::string> shownIdentities() const {
    return FlatTimelineTableCoordinator::identities(coordinator->snapshot());
  }

  testing_support::TempDir folder;
  testing_support::TimelineCoordinatorParts parts{world.manual, world.main, world.clock, folder.path(),
                                                  false};
  ScrollStateController& scrollState = parts.scrollState;
  testing_support::RecordingTimelineTableSurface table;
  std::shared_ptr<FlatTimelineTableCoordinator> coordinator;
  int initialRendered = 0;
  int applied = 0;
};

TEST_F(FlatTimelineTableCoordinatorEndToEndTest, BuildsOnceHydratedAndAppliesANewItemAsOneInsertion) {
  onMain([&] {
    coordinator->install(table);
    coordinator->beginBootstrap();
    coordinator->setActiveSources({kNotes}, false, "set-1");
  });
  world.clock.advance(1s);
  EXPECT_TRUE(coordinator->snapshot().rows.empty()) << "not hydrated yet";

  onMain([&] { coordinator->setActiveSources({kNotes}, true, "set-1"); });
  world.manual.runUntilIdle();
  EXPECT_EQ(shownIdentities(),
            (std::vector<std::string>{"D:2025-03-14", "P:2025-03-14:6-11", "I:note:2", "I:note:1"}));
  EXPECT_EQ(table.numberOfRows(), 4);
  EXPECT_EQ(coordinator->totalNotes(), 2);
  EXPECT_EQ(coordinator->lastSnapshotTotalWords(), 10);
  EXPECT_EQ(initialRendered, 1);
  EXPECT_FALSE(scrollState.isClampingActive()) << "the Set's swap lease ended with the accepted build";

  table.userSelects({3});
  onMain([&] {
    EXPECT_TRUE(coordinator->apply(TimelineSelection::item(1), table, false));
    coordinator->triggerReload(false, false);
  });
  insertItem(3, "Third", berlinTime(2025y / 3 / 14, 11h));
  table.clearRecord();
  world.clock.advance(120ms);
  world.manual.runUntilIdle();
  EXPECT_EQ(shownIdentities(), (std::vector<std::string>{"D:2025-03-14", "P:2025-03-14:6-11", "I:note:3",
                                                         "I:note:2", "I:note:1"}));
  EXPECT_EQ(table.batches, (std::vector<testing_support::RecordingTimelineTableSurface::Batch>{{{}, {2}}}));
  EXPECT_EQ(table.selectedRowIndexes(), std::vector<std::int64_t>{4}) << "item 1, one row further down";
  EXPECT_EQ(coordinator->totalNotes(), 3);
  EXPECT_EQ(initialRendered, 1);
  EXPECT_EQ(applied, 2);
  EXPECT_TRUE(table.faults.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
