/*
 * Checks which SQLite connection a read lease hands out, depending on the queue or thread that
 * asks and on which read handles are open. Handles are compared as raw pointers fetched by jobs
 * run on the queues, with the write connection as the reference. The last test adds a plain thread
 * and orders it against a write-queue job with two latches, to show that its lease keeps the
 * writer out until the read ends.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "support/Threading.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::Latch;
using testing_support::TestDatabase;

// True when another thread holds the connection's mutex; never waits for it.
bool mutexHeldElsewhere(sqlite3* connection) {
  sqlite3_mutex* mutex = sqlite3_db_mutex(connection);
  // SQLite's connection mutex is recursive, so a try from the thread that already holds it
  // succeeds: the answer means something only when asked from a different thread than the
  // holder's.
  if (sqlite3_mutex_try(mutex) != SQLITE_OK) return true;
  sqlite3_mutex_leave(mutex);
  return false;
}

TEST(QueueGuard, ReadHandleForCurrentQueueFallsBackFromPipelineToUiToWriteConnection) {
  TestDatabase db;
  sqlite3* write = db.onWriteQueue([&] { return db->internals().writeConnection("test"); });
  sqlite3* ui = db.onReadQueue([&] { return db->internals().readHandleForCurrentQueue().get(); });
  sqlite3* pipeline = db.onPipelineQueue([&] { return db->internals().readHandleForCurrentQueue().get(); });
  ASSERT_NE(ui, nullptr);
  ASSERT_NE(pipeline, nullptr);
  EXPECT_NE(ui, pipeline);
  EXPECT_NE(ui, write);
  EXPECT_EQ(db.onWriteQueue([&] { return db->internals().readHandleForCurrentQueue().get(); }), write);

  // With only this handle gone, the pipeline queue must land on the user-interface handle, not yet
  // on the write connection.
  db->closePipelineReadHandleForTesting();
  EXPECT_EQ(db.onPipelineQueue([&] { return db->internals().readHandleForCurrentQueue().get(); }), ui);

  db.onWriteQueue([&] { db->closeReadHandlesLocked(); });
  // Pointer and flag are copied out as a pair, so the lease itself ends inside the queue's job.
  const auto [pipelineHandle, pipelineFallback] = db.onPipelineQueue([&] {
    ReadLease lease = db->internals().readHandleForCurrentQueue();
    return std::pair(lease.get(), lease.isWriteConnectionFallback());
  });
  EXPECT_EQ(pipelineHandle, write);
  EXPECT_TRUE(pipelineFallback);
  EXPECT_EQ(db.onReadQueue([&] { return db->internals().readHandleForCurrentQueue().get(); }), write);

  db.onWriteQueue([&] { db->reopenReadHandlesLocked(); });
  EXPECT_TRUE(db->hasReadConnections());
  EXPECT_NE(db.onPipelineQueue([&] { return db->internals().readHandleForCurrentQueue().get(); }), write);
}

TEST(QueueGuard, ReadHandleForCurrentQueueIsEmptyAfterARefusedStartup) {
  TestDatabase probe;
  const auto file = probe.file();
  probe.close();
  // The version is changed while the engine is closed, so the reopen below is what meets it.
  // Afterwards even the write queue gets a null handle.
  testing_support::queryText(file, "PRAGMA user_version = 6;");
  probe.reopen();
  EXPECT_EQ(probe.onReadQueue([&] { return probe->internals().readHandleForCurrentQueue().get(); }), nullptr);
  EXPECT_EQ(probe.onPipelineQueue([&] { return probe->internals().readHandleForCurrentQueue().get(); }),
            nullptr);
  EXPECT_EQ(probe.onWriteQueue([&] { return probe->internals().readHandleForCurrentQueue().get(); }),
            nullptr);
}

TEST(QueueGuard, AThreadOffTheDatabaseQueuesReadsTheWriteConnectionHoldingItsMutex) {
  TestDatabase db;
  sqlite3* write = db.onWriteQueue([&] {
    db->executeSQL("CREATE TABLE probe(x INTEGER); INSERT INTO probe VALUES (1), (2);");
    return db->internals().writeConnection("test");
  });
  const auto onWriteQueue = db.onWriteQueue([&] {
    ReadLease lease = db->internals().readHandleForCurrentQueue();
    return std::pair(lease.get(), lease.isWriteConnectionFallback());
  });
  // The flag tells the two cases apart: the plain thread below gets this same handle, but with the
  // fallback flag true.
  EXPECT_EQ(onWriteQueue, std::pair(write, false)) << "the write queue owns its connection";

  // A plain thread reads the table in two steps while a write-queue job tries to insert a row in
  // between; the insert must wait until the read has finished and given the connection back.
  Latch firstRowRead;
  Latch insertStarting;
  // Atomic because the write queue sets it while the reader thread loads it.
  std::atomic<bool> inserted{false};
  std::atomic<bool> heldWhileInserting{false};
  auto reader = std::async(std::launch::async, [&] {
    ReadLease lease = db->internals().readHandleForCurrentQueue();
    EXPECT_EQ(lease.get(), write);
    EXPECT_TRUE(lease.isWriteConnectionFallback());
    std::vector<std::int64_t> seen;
    bool insertedDuringRead = false;
    {
      Statement statement(lease.get(), "SELECT x FROM probe ORDER BY rowid");
      EXPECT_TRUE(statement.ok());
      EXPECT_EQ(statement.step(), SQLITE_ROW);
      seen.push_back(sqlite3_column_int64(statement, 0));
      firstRowRead.set();
      // Keeps the lease and the half-read statement alive until the job has probed the mutex.
      EXPECT_TRUE(insertStarting.wait());
      // Time for an insert that does not wait to happen.
      std::this_thread::sleep_for(100ms);
      while (statement.step() == SQLITE_ROW) seen.push_back(sqlite3_column_int64(statement, 0));
      // Loaded while the lease is still held; once it is released the insert may rightly finish,
      // and a true value would prove nothing.
      insertedDuringRead = inserted.load();
    }
    return std::pair(seen, insertedDuringRead);
  });

  ASSERT_TRUE(firstRowRead.wait());
  db->dbQueue().post([&] {
    // Probed before the latch is set, since the reader cannot go on and release the lease until
    // then.
    heldWhileInserting = mutexHeldElsewhere(write);
    insertStarting.set();
    db->executeSQL("INSERT INTO probe VALUES (3);");
    inserted = true;
  });
  const auto [seen, insertedDuringRead] = testing_support::waitOrDie(reader);
  // The posted job writes to locals captured by reference, so it must be done before they are
  // checked or go out of scope.
  db->dbQueue().drain();

  EXPECT_TRUE(heldWhileInserting) << "the plain thread's lease holds the write connection";
  EXPECT_FALSE(insertedDuringRead) << "the insert ran in the middle of the plain thread's read";
  // The first step gave 1 and the loop after the pause gave 2; row 3 is missing here but counted
  // in the total of 3 below.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(inserted);
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT COUNT(*) FROM probe"), "3");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
