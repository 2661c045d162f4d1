// The paginated walk in virtual time: chunks of 300 rows with 5 ms pauses, the first on a later
// turn of the main queue, nothing for an empty snapshot, and a new snapshot that drops the rest of
// the old walk, also when the handler itself hands it over; the snapshot walked is the test's own,
// whose rows may change under the walk. The main queue and the clock run on one manual executor.
#include "ui/timeline/PaginatedTimelineDataSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/MainQueueTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Range = PaginatedTimelineDataSource::RowRange;

// Item rows whose ids name the snapshot and the row, so a chunk shows which snapshot it walked.
FlatTimelineSnapshot snapshotOf(std::int64_t rowCount, const std::string& tag = "a") {
  FlatTimelineSnapshot snapshot;
  for (std::int64_t i = 0; i < rowCount; ++i) {
    FlatTimelineSnapshot::ItemRow row;
    row.id = tag + ":" + std::to_string(i);
    snapshot.rows.push_back({row});
  }
  return snapshot;
}

class PaginatedTimelineDataSourceTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  struct Chunk {
    Range rows;
    std::chrono::milliseconds at;  // since the test began
    std::string firstRowId;
  };

  void make(FlatTimelineSnapshot snapshot) {
    shown = std::move(snapshot);
    source = std::make_unique<PaginatedTimelineDataSource>(
        shown, PaginatedTimelineDataSource::Options{&main, &clock});
    source->setOnChunkProcessed([this](const Range& rows) {
      EXPECT_TRUE(main.isCurrent());
      EXPECT_EQ(&source->visibleSnapshot(), &shown) << "the owner's snapshot, not a copy";
      EXPECT_EQ(source->visibleSnapshot().rows.size(), visibleRowCount);
      const auto* item = source->visibleSnapshot().rows[static_cast<std::size_t>(rows.first)].item();
      chunks.push_back({rows, elapsed(), item ? item->id : ""});
      if (onChunk) onChunk(rows);
    });
  }

  void handOver(FlatTimelineSnapshot snapshot) {
    shown = std::move(snapshot);
    source->updateFullSnapshot(shown);
  }

  // The owner's snapshot; it outlives the source.
  FlatTimelineSnapshot shown;
  std::unique_ptr<PaginatedTimelineDataSource> source;
  std::vector<Chunk> chunks;
  std::size_t visibleRowCount = 0;
  std::function<void(const Range&)> onChunk;
};

TEST_F(PaginatedTimelineDataSourceTest, WalksInChunksOf300WithAPauseBeforeEachButTheFirst) {
  struct Case {
    std::int64_t rowCount;
    std::vector<Range> chunks;
    std::vector<std::chrono::milliseconds> at;
  };
  const std::vector<Case> cases = {
      {650, {{0, 300}, {300, 600}, {600, 650}}, {0ms, 5ms, 10ms}},
      {300, {{0, 300}}, {0ms}},
      {301, {{0, 300}, {300, 301}}, {0ms, 5ms}},
      {1, {{0, 1}}, {0ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowCount);
    chunks.clear();
    visibleRowCount = static_cast<std::size_t>(c.rowCount);
    const auto began = elapsed();
    make(snapshotOf(c.rowCount));
    EXPECT_TRUE(chunks.empty()) << "the walk begins on a later turn";
    manual.runUntilIdle();
    ASSERT_EQ(chunks.size(), 1u);
    clock.advance(1s);
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].rows, c.chunks[i]);
      EXPECT_EQ(chunks[i].at - began, c.at[i]);
    }
    EXPECT_EQ(clock.pendingTimers(), 0u) << "no pause after the last chunk";
  }
}

TEST_F(PaginatedTimelineDataSourceTest, AnEmptySnapshotStartsNothing) {
  make(snapshotOf(0));
  EXPECT_EQ(manual.runUntilIdle(), 0u);
  clock.advance(1s);
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(source->visibleSnapshot().rows.empty());
}

TEST_F(PaginatedTimelineDataSourceTest, ANewSnapshotDropsTheRestOfTheOldWalkAndStartsFromRowZero) {
  visibleRowCount = 1000;
  make(snapshotOf(1000, "old"));
  manual.runUntilIdle();
  ASSERT_EQ(chunks.size(), 1u);

  visibleRowCount = 400;
  onMain([&] { handOver(snapshotOf(400, "new")); });
  manual.runUntilIdle();
  clock.advance(1s);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].rows, (Range{0, 300}));
  EXPECT_EQ(chunks[1].firstRowId, "new:0");
  EXPECT_EQ(chunks[1].at, 0ms);
  EXPECT_EQ(chunks[2].rows, (Range{300, 400}));
  EXPECT_EQ(chunks[2].firstRowId, "new:300");
  EXPECT_EQ(chunks[2].at, 5ms);
}

TEST_F(PaginatedTimelineDataSourceTest, ASnapshotHandedOverByTheHandlerIsWalkedWhole) {
  // Replacing the snapshot from inside the handler must neither let the old walk's progress carry
  // over into the new one nor end the new walk when the old one stops.
  onChunk = [this](const Range& rows) {
    if (chunks.size() == 2 && rows.first == 300) {
      visibleRowCount = 700;
      handOver(snapshotOf(700, "new"));
    }
  };
  visibleRowCount = 1000;
  make(snapshotOf(1000, "old"));
  clock.advance(1s);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[1].firstRowId, "old:300");
  const std::vector<Range> walked = {chunks[2].rows, chunks[3].rows, chunks[4].rows};
  EXPECT_EQ(walked, (std::vector<Range>{{0, 300}, {300, 600}, {600, 700}}));
  EXPECT_EQ(chunks[2].firstRowId, "new:0");
  EXPECT_EQ(chunks[4].firstRowId, "new:600");
}

TEST_F(PaginatedTimelineDataSourceTest, RowsTheOwnerAddsOrRemovesUnderTheWalkSetWhereItEnds) {
  // Live patches change the owner's rows between chunks: each chunk reads the row count anew, so
  // the walk hands out no row past the end and reaches rows added behind it.
  struct Case {
    std::int64_t rowsAfterFirstChunk;
    std::vector<Range> chunks;
  };
  const std::vector<Case> cases = {
      {450, {{0, 300}, {300, 450}}},
      {250, {{0, 300}}},
      {700, {{0, 300}, {300, 600}, {600, 700}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowsAfterFirstChunk);
    chunks.clear();
    onChunk = [&](const Range& rows) {
      if (rows.first == 0) {
        shown.rows.resize(static_cast<std::size_t>(c.rowsAfterFirstChunk), shown.rows.front());
        visibleRowCount = shown.rows.size();
      }
    };
    visibleRowCount = 500;
    make(snapshotOf(500));
    clock.advance(1s);
    std::vector<Range> walked;
    for (const Chunk& chunk : chunks) walked.push_back(chunk.rows);
    EXPECT_EQ(walked, c.chunks);
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
}

TEST_F(PaginatedTimelineDataSourceTest, ReleasingTheSourceEndsItsWalk) {
  visibleRowCount = 1000;
  make(snapshotOf(1000));
  manual.runUntilIdle();
  source.reset();
  clock.advance(1s);
  EXPECT_EQ(chunks.size(), 1u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
