// The content index's fill over a library larger than one batch: it commits batch by batch, the
// write queue runs other writes and the searches' readiness steps between two batches, the deep
// search that asked for it resumes only once it is complete, and a fill cut short by the program's
// end goes on at the next content readiness check. The queues run on a manual executor, so every
// interleaving below is the one the queue order gives.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using Lines = std::vector<std::string>;

constexpr int kBatch = SearchIndexStore::kContentFillBatchRows;
// Sixteen batches and a half (a write and a search step each wait behind a few); every tenth item is
// soft-deleted.
constexpr int kItems = 16 * kBatch + kBatch / 2;
const Lines kFillLines = {"Rebuilding content index", "Content index rebuild completed"};

Lines searchLinesOf(const std::string& output) {
  constexpr std::string_view prefix = ".search - ";
  Lines lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

struct ManualQueues {
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};

  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }
};

class ContentIndexFill : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'ns', 'S1', 1);"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
        std::to_string(kItems) +
        ") INSERT INTO items(id, source_id, item_id, display_name, content, deleted) "
        "SELECT x, 1, 'k' || x, 'N' || x, 'body of note ' || x, x % 10 = 0 FROM n;");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::int64_t number(const std::string& sql) { return std::stoll(queryText(db.file(), sql)); }
  std::int64_t rows() { return number("SELECT COUNT(*) FROM content_index"); }
  std::int64_t liveItems() { return number("SELECT COUNT(*) FROM items WHERE COALESCE(deleted, 0) = 0"); }
  // Live items the index has no row for, and rows that are not the current text of a live item.
  std::int64_t liveWithoutRow() {
    return number(
        "SELECT COUNT(*) FROM items i WHERE COALESCE(i.deleted, 0) = 0 AND NOT EXISTS (SELECT 1 FROM "
        "content_index c WHERE c.rowid = i.id)");
  }
  std::int64_t strayRows() {
    return number(
        "SELECT COUNT(*) FROM content_index c LEFT JOIN items i ON i.id = c.rowid WHERE i.id IS NULL OR "
        "COALESCE(i.deleted, 0) <> 0 OR c.item_id <> c.rowid OR c.content <> COALESCE(i.content, '')");
  }
  bool markedPending() { return db.defaults().boolean(SearchIndexStore::kContentIndexFillPendingKey); }

  // Starts the operation on the main queue; the flag is set once it has completed.
  void start(asio::awaitable<void> operation, bool& completed) {
    platform::coSpawn(queues.main.executor(),
                      [&completed, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
                        co_await std::move(operation);
                        completed = true;
                      });
  }
  bool runUntil(const std::function<bool()>& done) { return queues.manual.runUntil(done); }

  ManualQueues queues;
  TestDatabase db{queues.options()};
};

TEST_F(ContentIndexFill, WritesAndSearchChecksRunBetweenBatchesAndTheDeepSearchWaitsForTheWhole) {
  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  bool deepSearchReady = false;
  start(db->searchIndex().ensureContentIndexReady(), deepSearchReady);
  ASSERT_TRUE(runUntil([&] { return db->searchIndex().isContentIndexFilling(); }));
  // The first batch is committed, the others are still to come.
  EXPECT_EQ(rows(), kBatch);
  EXPECT_TRUE(markedPending());

  // A write, as the ingestion makes one, and a strict search's readiness step, asked for now.
  const int late = kItems - 1;   // beyond what the fill has reached
  const int gone = kItems - 3;   // beyond it too, deleted before the fill gets there
  const int added = kItems + 1;  // new
  bool wrote = false;
  bool searchChecked = false;
  auto write = db->performWrite([&] {
    db->executeSQLThrowing("UPDATE items SET content = 'changed late' WHERE id = " + std::to_string(late) +
                               "; UPDATE items SET deleted = 1 WHERE id = " + std::to_string(gone) +
                               "; INSERT INTO items(id, source_id, item_id, display_name, content, deleted) "
                               "VALUES (" +
                               std::to_string(added) + ", 1, 'new', 'New', 'a new note', 0)",
                           "test.write");
    db->searchIndex().refreshContentIndexRow(late);
    db->searchIndex().refreshContentIndexRow(added);
    db->searchIndex().removeFromSearchIndicesLocked({gone});
  });
  start(std::move(write), wrote);
  start(db->searchIndex().ensureSearchIndexReady("en"), searchChecked);
  ASSERT_TRUE(runUntil([&] { return wrote && searchChecked; }));
  EXPECT_TRUE(db->searchIndex().isContentIndexFilling());
  EXPECT_FALSE(deepSearchReady);
  EXPECT_LT(rows(), liveItems());

  ASSERT_TRUE(runUntil([&] { return deepSearchReady; }));
  EXPECT_EQ(searchLinesOf(GetCapturedStdout()), kFillLines);
  EXPECT_FALSE(db->searchIndex().isContentIndexFilling());
  EXPECT_EQ(liveWithoutRow(), 0);
  EXPECT_EQ(strayRows(), 0);
  EXPECT_EQ(queryText(db.file(), "SELECT content FROM content_index WHERE rowid = " + std::to_string(late)),
            "changed late");
  EXPECT_FALSE(markedPending());
  EXPECT_TRUE(db.defaults().boolean("contentIndexEnabled"));
}

TEST_F(ContentIndexFill, AFillCutShortByTheProgramsEndGoesOnAtTheNextContentCheck) {
  db.onWriteQueue([&] { db->searchIndex().rebuildContentIndexLocked(); });
  ASSERT_TRUE(db->searchIndex().isContentIndexFilling());
  // The program ends between two batches.
  db.reopen(queues.options());
  EXPECT_TRUE(markedPending());
  EXPECT_TRUE(db->isContentIndexEnabled());
  EXPECT_EQ(rows(), kBatch);

  // Row upkeep runs from the start, so an item changed before the next deep search keeps its text.
  const int changed = 3;
  db.onWriteQueue([&] {
    db->executeSQLThrowing("UPDATE items SET content = 'changed after restart' WHERE id = 3", "test.write");
    db->searchIndex().refreshContentIndexRow(changed);
  });

  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  bool ready = false;
  start(db->searchIndex().ensureContentIndexReady(), ready);
  ASSERT_TRUE(runUntil([&] { return ready; }));
  EXPECT_EQ(searchLinesOf(GetCapturedStdout()), kFillLines);
  EXPECT_EQ(liveWithoutRow(), 0);
  EXPECT_EQ(strayRows(), 0);
  EXPECT_EQ(rows(), liveItems());
  EXPECT_FALSE(markedPending());

  // Complete now: the next check finds nothing to do.
  CaptureStdout();
  bool again = false;
  start(db->searchIndex().ensureContentIndexReady(), again);
  ASSERT_TRUE(runUntil([&] { return again; }));
  EXPECT_EQ(searchLinesOf(GetCapturedStdout()), Lines{});
}

TEST_F(ContentIndexFill, ARebuildAskedForDuringAFillStartsOverAndTheFirstFillStops) {
  ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  bool firstDone = false;
  start(db->searchIndex().ensureContentIndexReady(), firstDone);
  ASSERT_TRUE(runUntil([&] { return db->searchIndex().isContentIndexFilling(); }));
  bool rebuilt = false;
  start(db->searchIndex().rebuildContentIndex(), rebuilt);
  ASSERT_TRUE(runUntil([&] { return firstDone && rebuilt; }));
  // Two starts, one completion: the first fill's remaining batches did not run.
  EXPECT_EQ(searchLinesOf(GetCapturedStdout()), (Lines{"Rebuilding content index", "Rebuilding content index",
                                                       "Content index rebuild completed"}));
  EXPECT_EQ(liveWithoutRow(), 0);
  EXPECT_EQ(strayRows(), 0);
  EXPECT_FALSE(markedPending());
}

// A fill whose rows the disk refuses part way (another program filled it) keeps the rows it wrote
// and its marker, and goes on by itself once the disk takes writes again: no content search is
// needed for it, and every live item ends with its one row.
TEST_F(ContentIndexFill, AFillTheDiskRefusesPartWayGoesOnOnceTheDiskTakesWrites) {
  db->storageHealth().setFreeBytesForTesting(std::uintmax_t{1} << 40);
  bool completed = false;
  start(db->searchIndex().rebuildContentIndex(), completed);
  // Two batches in, the disk fills.
  ASSERT_TRUE(runUntil([&] { return rows() >= 2 * kBatch; }));
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  ASSERT_TRUE(runUntil([&] { return completed; }));
  const std::int64_t partial = rows();
  EXPECT_LT(partial, liveItems());
  EXPECT_TRUE(markedPending());
  EXPECT_EQ(db->storageHealth().fault(), StorageFault::diskFull);

  db->stopFailingWritesForTesting();
  queues.clock.advance(LibraryStorageHealth::kFirstProbeDelay);
  queues.manual.runUntilIdle();
  EXPECT_EQ(db->storageHealth().fault(), std::nullopt);
  EXPECT_EQ(liveWithoutRow(), 0);
  EXPECT_EQ(strayRows(), 0);
  EXPECT_FALSE(markedPending());
  EXPECT_EQ(queryText(db.file(), "PRAGMA integrity_check"), "ok");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
