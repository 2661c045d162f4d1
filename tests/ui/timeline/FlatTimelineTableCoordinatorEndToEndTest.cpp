// The coordinator with the program's snapshot builder over a real database file: hydrated sources
// end the bootstrap, the first build fills the recording table, a new item written to the database
// arrives as one inserted row after a reload, with the selection kept, and items the pipeline
// completes in batches, or finishes without usable text while the index session reports its
// batches, reach their rows through patches, not through library builds. The database
// queues, the main queue, the builds and the clock run on one manual executor.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/LanguageSettings.h"
#include "database/ItemNotifications.h"
#include "sources/SourceChangeNotices.h"
#include "support/CountedTimelineSnapshotBuilder.h"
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

    coordinator = parts.makeCoordinator(programBuilder(), &berlinCache());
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

  std::shared_ptr<const TimelineSnapshotBuilder> programBuilder() {
    return std::make_shared<TimelineDataBuilder>(db.db(), db.defaults(), berlinCache(), parts.automation);
  }
  void post(std::string_view name, std::int64_t itemId) {
    parts.center.post(name, nlohmann::json{{"itemId", itemId}});
  }

  // 2,000 items more, shown, then finished 50 at a time in the database (title "<titlePrefix><id>",
  // a summary, state complete) and each batch announced by `announce` with its first and last id,
  // every 100 ms, while a build that something asked for runs: every row ends up finished, the
  // day ready, and the library is built at most three times meanwhile.
  void completeInBatches(const std::string& titlePrefix,
                         const std::function<void(std::int64_t, std::int64_t)>& announce) {
    constexpr std::int64_t kItems = 2000;
    constexpr std::int64_t kBatch = 50;
    exec("WITH RECURSIVE n(id) AS (SELECT 3 UNION ALL SELECT id + 1 FROM n WHERE id < " +
         std::to_string(kItems + 2) +
         ") INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, word_count, "
         "processing_state) SELECT id, 1, 'i' || id, 'notes/' || id || '.md', 'Note ' || id, " +
         std::to_string(
             std::chrono::duration<double>(berlinTime(2025y / 3 / 13, 9h).time_since_epoch()).count()) +
         " + id, 5, 1 FROM n;");
    const auto timed = std::make_shared<testing_support::CountedTimelineSnapshotBuilder>(programBuilder(),
                                                                                         &world.clock, 250ms);
    coordinator = parts.makeCoordinator(timed, &berlinCache(), &db.db());
    onMain([&] {
      coordinator->install(table);
      coordinator->installLiveUpdateObservers();
      coordinator->beginBootstrap();
      coordinator->setUseAiTitles(true);
      coordinator->setActiveSources({kNotes}, true, "set-1");
    });
    world.clock.advance(1s);
    ASSERT_EQ(coordinator->totalNotes(), kItems + 2);
    const int startBuilds = timed->builds;

    // Something asks for a reload as processing starts: its build runs while rows are patched.
    onMain([&] { parts.center.post(quorvelIndexingEnded); });
    const std::string lang(rawValue(LanguageSettings::current(parts.defaults)));
    for (std::int64_t first = 3; first < kItems + 3; first += kBatch) {
      const std::string range =
          " BETWEEN " + std::to_string(first) + " AND " + std::to_string(first + kBatch - 1);
      exec("UPDATE items SET title_model = '" + titlePrefix + "' || id, processing_state = 8 WHERE id" +
           range +
           ";"
           "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) SELECT id, '" +
           lang + "', 'h', 'S' FROM items WHERE id" + range + ";");
      onMain([&] { announce(first, first + kBatch - 1); });
      world.clock.advance(100ms);
    }
    world.clock.advance(2s);

    EXPECT_LE(timed->builds - startBuilds, 3) << "library builds while " << kItems << " items completed";
    std::int64_t completed = 0;
    for (const FlatTimelineSnapshot::Row& row : coordinator->snapshot().rows) {
      const FlatTimelineSnapshot::ItemRow* item = row.item();
      if (item == nullptr || *item->itemId < 3) continue;
      EXPECT_EQ(item->title, titlePrefix + std::to_string(*item->itemId));
      EXPECT_TRUE(item->hasSummary) << *item->itemId;
      EXPECT_EQ(item->processingState, 8) << *item->itemId;
      ++completed;
    }
    EXPECT_EQ(completed, kItems);
    const FlatTimelineSnapshot::DayRow* completedDay = nullptr;
    for (const FlatTimelineSnapshot::Row& row : coordinator->snapshot().rows) {
      if (row.day() != nullptr && row.day()->dayKey == "2025-03-13") completedDay = row.day();
    }
    ASSERT_NE(completedDay, nullptr);
    EXPECT_TRUE(completedDay->isReady);
    EXPECT_TRUE(table.faults.empty());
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

TEST_F(FlatTimelineTableCoordinatorEndToEndTest, ItemsCompletedInBatchesReachTheirRowsByPatchesNotBuilds) {
  completeInBatches("AI ", [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t id = first; id <= last; ++id) {
      post(quorvelDidUpdateModelTitle, id);
      post(quorvelNoteSummaryUpdated, id);
      post(quorvelItemProcessingComplete, id);
    }
  });
}

// The index session's batches say they stored no item, and items finished without usable text
// come with an items-mutated notice besides their row notices: neither builds the library again.
TEST_F(FlatTimelineTableCoordinatorEndToEndTest,
       SessionProgressAndItemsFinishedWithoutTextReachRowsByPatches) {
  completeInBatches("No text ", [&](std::int64_t first, std::int64_t last) {
    postIndexingProgressLeavingItemsUnchanged(std::string(kNotes), "set-1", parts.center);
    ItemsMutatedEvent finished;
    finished.sourceNamespace = "pipeline:no-content";
    finished.setId = "set-1";
    finished.sourceId = 1;
    finished.reason = ItemsMutationReason::noContentFinalized;
    finished.changedCount = last - first + 1;
    finished.requiresSnapshotReload = true;
    postItemsMutated(finished, parts.center, parts.automation);
    for (std::int64_t id = first; id <= last; ++id) {
      post(quorvelDidUpdateModelTitle, id);
      post(quorvelNoteTagsUpdated, id);
      post(quorvelNoteSummaryUpdated, id);
    }
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
