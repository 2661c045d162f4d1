/*
 * Exercises the database's threading rules: which queue may write, and what a read lease hands out
 * while the read connections are closed, reopened or absent. The death tests run a write or a
 * queue check in the wrong place and match the fatal message. The later tests post reads that
 * record the SQLite handle they were given, then compare those handles with ones fetched
 * beforehand. Some use a manual executor, where job order is fixed by the test, and others use
 * real threads with latches and drains. Recorders and captured locals have to outlive the posted
 * jobs, which refer to them by reference or pointer.
 */
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "database/DBWriteError.h"
#include "database/DatabaseTestSupport.h"
#include "database/Statement.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "support/DeathTests.h"
#include "support/Threading.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::fatalMessage;
using testing_support::Latch;
using namespace std::chrono_literals;
using platform::MainQueue;
using platform::ManualExecutor;
using platform::SerialQueue;
using testing_support::TestDatabase;

// Makes the migration step throw, so start-up ends with the write connection open and no read
// connections. A read lease then has to fall back to the write connection.
SourcesDatabase::Options withoutReadConnections() {
  SourcesDatabase::Options options;
  options.migrationStepForTesting = [](SourcesDatabase&) {
    throw makeWriteError(DBWriteErrorKind::stepFailed, "migrations.test", std::nullopt, "boom");
  };
  return options;
}

// True when another thread holds the connection's mutex; never waits for it.
bool mutexHeldElsewhere(sqlite3* connection) {
  // The connection mutex is recursive, so a try from the thread that already holds it succeeds and
  // this returns false. Ask from a different thread than the holder. SQLite must also be in
  // serialized mode: otherwise the mutex is null and the try succeeds.
  sqlite3_mutex* mutex = sqlite3_db_mutex(connection);
  if (sqlite3_mutex_try(mutex) != SQLITE_OK) return true;
  // A successful try has taken the mutex, so it must be given back or other threads would stay
  // locked out of the connection.
  sqlite3_mutex_leave(mutex);
  return false;
}

// ---- Queue checks -----------------------------------------------------------------------------

TEST(SourcesDatabaseQueuesDeathTest, AWriteOnTheMainThreadStops) {
  // The threadsafe style starts the test binary afresh for the child instead of going on from a
  // bare fork, which would copy the calling thread alone and leave the queues' threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        MainQueue main(manual);
        SourcesDatabase::Options options;
        options.mainQueue = &main;
        TestDatabase db(std::move(options));
        main.post([&] { db->executeSQL("CREATE TABLE t(x);"); });
        manual.runUntilIdle();
      },
      fatalMessage("DB write access on main thread in executeSQL(_:)"));
}

// Same statement as on the main thread, but a different message: the read queue is reported as
// off-queue access.
TEST(SourcesDatabaseQueuesDeathTest, AWriteOnTheReadQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onReadQueue([&] { db->executeSQL("CREATE TABLE t(x);"); });
      },
      fatalMessage("DB write off-queue access in executeSQL(_:)"));
}

// The name passed to the check ends up in the message, so "x" gives "DB off-queue access in x". A
// queue that doesn't belong to the database must fail even this looser check, which accepts both
// the write and the read queue.
TEST(SourcesDatabaseQueuesDeathTest, AnyQueueCheckOnAForeignQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestDatabase db;
        auto foreign = SerialQueue::withOwnThread("foreign");
        foreign->sync([&] { db->debugAssertOnDBOrReadQueue("x"); });
      },
      fatalMessage("DB off-queue access in x"));
}

// With both executors manual, the coroutine and its read block make progress inside runUntilIdle,
// so the stop happens there, within the death statement.
TEST(SourcesDatabaseQueuesDeathTest, AWriteInsideAPipelineReadBlockStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        MainQueue main(manual);
        SourcesDatabase::Options options;
        options.mainQueue = &main;
        options.queueExecutor = &manual;
        TestDatabase db(std::move(options));
        platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
          co_await db->performPipelineRead([&] {
            db->executeSQL("CREATE TABLE t(x);");
            // Gives the block a result to hand back; the write check above is expected to stop the
            // process first.
            return 0;
          });
        });
        manual.runUntilIdle();
      },
      fatalMessage("DB write off-queue access in executeSQL(_:)"));
}

// ---- Closing and reopening the read connections ---------------------------------------------

struct ReadSeen {
  // The defaults describe a read that did not run: null handle and no answer. Looking up an
  // unrecorded name gives these values, so a lost read fails the comparison with "42".
  sqlite3* handle = nullptr;
  bool fallback = false;
  std::optional<std::string> answer;
};

// Reads posted onto the read queues, each recording the connection its lease gave it.
class ReadRecorder {
 public:
  explicit ReadRecorder(SourcesDatabase& db) : db_(db) {}

  // The job captures this recorder by pointer and the name by copy. The recorder must therefore
  // stay alive until the queue has run the job.
  void post(SerialQueue& queue, std::string name) {
    queue.post([this, name] {
      // The lease is taken when the job runs, not when it is posted, so the record shows what was
      // open at that moment. It is held until the job ends and so covers the query.
      ReadLease lease = db_.internals().readLease();
      ReadSeen seen{lease.get(), lease.isWriteConnectionFallback(),
                    SourcesDatabase::querySingleTrimmedText(lease.get(), "SELECT 6 * 7;")};
      // Jobs on the two read queues may finish at the same time, so the map needs a lock. It is
      // taken after the query, which leaves the reads themselves free to overlap.
      std::lock_guard lock(mutex_);
      seen_[name] = seen;
    });
  }
  ReadSeen operator[](const std::string& name) {
    std::lock_guard lock(mutex_);
    return seen_[name];
  }

 private:
  SourcesDatabase& db_;
  std::mutex mutex_;
  std::map<std::string, ReadSeen> seen_;
};

void expectRead(ReadRecorder& reads, const std::string& name, sqlite3* handle, bool fallback) {
  const ReadSeen seen = reads[name];
  EXPECT_EQ(seen.handle, handle) << name;
  EXPECT_EQ(seen.fallback, fallback) << name;
  // 6 * 7 coming back as "42" shows that the handle could still run a statement, which comparing
  // pointers would not.
  EXPECT_EQ(seen.answer, "42") << name;
}

// On a manual executor nothing runs until the test drives it, so every read below is queued
// before the close (or reopen) job reaches its queue, and is still waiting when that job starts.
TEST(SourcesDatabaseQueues, ReadsQueuedAroundACloseUseWhatIsOpenWhenTheyRun) {
  ManualExecutor manual;
  MainQueue main(manual);
  SourcesDatabase::Options options;
  options.mainQueue = &main;
  options.queueExecutor = &manual;
  TestDatabase db(std::move(options));
  // These handles are kept for comparison. The temporary leases end inside their closures, so the
  // pointers must not be used to run SQL here.
  sqlite3* write = db.onWriteQueue([&] { return db->internals().writeConnection("test"); });
  sqlite3* uiRead = db.onReadQueue([&] { return db->internals().readLease().get(); });
  sqlite3* pipelineRead = db.onPipelineQueue([&] { return db->internals().readLease().get(); });
  ASSERT_NE(uiRead, nullptr);
  ASSERT_NE(pipelineRead, nullptr);
  ReadRecorder reads(db.db());
  std::optional<bool> openAfterClose;

  // The close is posted first, yet both "before" reads are expected on the old connections:
  // closing has to take its turn behind what already waits on each read queue.
  db->dbQueue().post([&] {
    db->closeReadHandlesLocked();
    openAfterClose = db->hasReadConnections();
  });
  reads.post(db->dbReadQueue(), "ui before");
  reads.post(db->dbReadPipelineQueue(), "pipeline before");
  manual.runUntilIdle();
  // An empty optional would mean the close job did not run, which a plain bool could not tell from
  // a closed state.
  EXPECT_EQ(openAfterClose, false);
  expectRead(reads, "ui before", uiRead, false);
  expectRead(reads, "pipeline before", pipelineRead, false);

  // The reads below are already waiting when the reopen job starts, so they run ahead of the new
  // connections and get the write connection as fallback.
  db->dbQueue().post([&] { db->reopenReadHandlesLocked(); });
  reads.post(db->dbReadQueue(), "ui closed");
  reads.post(db->dbReadPipelineQueue(), "pipeline closed");
  manual.runUntilIdle();
  expectRead(reads, "ui closed", write, true);
  expectRead(reads, "pipeline closed", write, true);

  reads.post(db->dbReadQueue(), "ui after");
  reads.post(db->dbReadPipelineQueue(), "pipeline after");
  manual.runUntilIdle();
  EXPECT_TRUE(db->hasReadConnections());
  for (const char* name : {"ui after", "pipeline after"}) {
    const ReadSeen seen = reads[name];
    // The new handles are checked against null and the write connection, not against the old read
    // handles, because a freed address may be used again.
    EXPECT_NE(seen.handle, nullptr) << name;
    EXPECT_NE(seen.handle, write) << name;
    EXPECT_FALSE(seen.fallback) << name;
    EXPECT_EQ(seen.answer, "42") << name;
  }
  EXPECT_NE(reads["ui after"].handle, reads["pipeline after"].handle);
}

// The same on three threads, with the write queue itself queueing the reads around its close and
// reopen; each round gives a close that does not wait for its queue a chance to race a read.
TEST(SourcesDatabaseQueues, ReadsRacingACloseOnRealThreadsNeverMeetAClosedConnection) {
  TestDatabase db;
  sqlite3* write = db.onWriteQueue([&] { return db->internals().writeConnection("test"); });
  sqlite3* uiRead = db.onReadQueue([&] { return db->internals().readLease().get(); });
  sqlite3* pipelineRead = db.onPipelineQueue([&] { return db->internals().readLease().get(); });

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A fresh recorder per round keeps an answer from the previous round from standing in for a
    // read that was lost.
    ReadRecorder reads(db.db());
    // One write-queue job posts reads before, between and after the close and reopen. The expected
    // handle follows from the posting order alone, however the three threads interleave.
    db->dbQueue().post([&] {
      reads.post(db->dbReadQueue(), "ui before");
      reads.post(db->dbReadPipelineQueue(), "pipeline before");
      db->closeReadHandlesLocked();
      reads.post(db->dbReadQueue(), "ui closed");
      reads.post(db->dbReadPipelineQueue(), "pipeline closed");
      db->reopenReadHandlesLocked();
      reads.post(db->dbReadQueue(), "ui after");
      reads.post(db->dbReadPipelineQueue(), "pipeline after");
    });
    // The write queue is drained first because its job posts the reads; draining a read queue
    // earlier could return before they were queued.
    db->dbQueue().drain();
    db->dbReadQueue().drain();
    db->dbReadPipelineQueue().drain();

    expectRead(reads, "ui before", uiRead, false);
    expectRead(reads, "pipeline before", pipelineRead, false);
    expectRead(reads, "ui closed", write, true);
    expectRead(reads, "pipeline closed", write, true);
    // The reopened handles become the expected "before" handles of the next round. Comparing them
    // with themselves just below proves nothing about the handle, so the asserts check them
    // against null and the write connection.
    uiRead = reads["ui after"].handle;
    pipelineRead = reads["pipeline after"].handle;
    expectRead(reads, "ui after", uiRead, false);
    expectRead(reads, "pipeline after", pipelineRead, false);
    ASSERT_NE(uiRead, nullptr);
    ASSERT_NE(uiRead, write);
    ASSERT_NE(pipelineRead, nullptr);
    ASSERT_NE(pipelineRead, write);
  }
}

// ---- Reads that fall back to the write connection -----------------------------------------

TEST(SourcesDatabaseQueues, AFallbackReadKeepsWriteQueueStatementsOutUntilItEnds) {
  TestDatabase db(withoutReadConnections());
  ASSERT_FALSE(db->hasReadConnections());
  Latch writerTried;
  Latch writerDone;
  std::atomic<bool> writerFoundTheConnectionHeld = false;
  bool fallback = false;
  // Starts as true so that leaving the closure early, when the writer has not tried in time, fails
  // the check.
  bool writeDoneWhileLeaseHeld = true;
  std::string readError;

  db.onReadQueue([&] {
    ReadLease lease = db->internals().readLease();
    fallback = lease.isWriteConnectionFallback();
    // Posted rather than run with sync: its statement cannot finish until the lease ends, and the
    // lease ends when this closure returns.
    db->dbQueue().post([&] {
      writerFoundTheConnectionHeld = mutexHeldElsewhere(db->internals().writeConnection("test"));
      writerTried.set();
      db->executeSQL("CREATE TABLE written_after_the_read(x);");
      writerDone.set();
    });
    if (!writerTried.wait()) return;
    // The read's own failure, read back while the write queue is trying to run its statement.
    Statement failing(lease.get(), "SELECT * FROM missing_table;");
    // SQLite keeps the last error per connection, so a write statement slipping in here would
    // replace the message.
    readError = SourcesDatabase::sqliteMessage(lease.get());
    writeDoneWhileLeaseHeld = writerDone.isSet();
  });
  ASSERT_TRUE(writerDone.wait());

  EXPECT_TRUE(fallback);
  EXPECT_TRUE(writerFoundTheConnectionHeld);
  EXPECT_FALSE(writeDoneWhileLeaseHeld);
  EXPECT_EQ(readError, "no such table: missing_table");
  const auto written = db.onWriteQueue([&] {
    return SourcesDatabase::querySingleTrimmedText(
        db->internals().writeConnection("test"),
        "SELECT count(*) FROM sqlite_master WHERE name = 'written_after_the_read';");
  });
  // A count of "1" shows the write was delayed by the read and not dropped.
  EXPECT_EQ(written, "1");
}

TEST(SourcesDatabaseQueues, AnAsyncReadOnTheWriteConnectionHoldsItWhileItsClosureRuns) {
  TestDatabase db(withoutReadConnections());
  sqlite3* write = db.onWriteQueue([&] { return db->internals().writeConnection("test"); });
  Latch done;
  sqlite3* handed = nullptr;
  bool heldForTheWriteQueue = false;

  db->performAsyncRead([&](sqlite3* handle) {
    handed = handle;
    // Waiting for the write queue from inside the read does not deadlock, because the closure sent
    // there tries the mutex without blocking.
    heldForTheWriteQueue =
        db.onWriteQueue([&] { return mutexHeldElsewhere(db->internals().writeConnection("test")); });
    done.set();
  });
  ASSERT_TRUE(done.wait());

  // The lease ends only after the closure has returned: wait for the read queue to go past it.
  db->dbReadQueue().drain();
  EXPECT_EQ(handed, write);
  EXPECT_TRUE(heldForTheWriteQueue);
  EXPECT_FALSE(db.onWriteQueue([&] { return mutexHeldElsewhere(write); }));
}

// ---- Destruction ----------------------------------------------------------------------------

// On a manual executor nothing runs unless someone drives it, so whatever ran did so inside the
// destructor.
TEST(SourcesDatabaseQueues, DestroyingRunsQueuedReadsBeforeClosingTheirConnections) {
  ManualExecutor manual;
  MainQueue main(manual);
  SourcesDatabase::Options options;
  options.mainQueue = &main;
  options.queueExecutor = &manual;
  TestDatabase db(std::move(options));
  ReadRecorder reads(db.db());
  reads.post(db->dbReadQueue(), "ui");
  reads.post(db->dbReadPipelineQueue(), "pipeline");

  db.close();

  for (const char* name : {"ui", "pipeline"}) {
    // The connection behind this pointer is closed by now; it is compared and not used.
    EXPECT_NE(reads[name].handle, nullptr) << name;
    EXPECT_FALSE(reads[name].fallback) << name;
    EXPECT_EQ(reads[name].answer, "42") << name;
  }
}

TEST(SourcesDatabaseQueues, DestroyingBeforeTheStartupRanStillStartsAndServesAnAsyncRead) {
  ManualExecutor manual;
  MainQueue main(manual);
  SourcesDatabase::Options options;
  options.mainQueue = &main;
  options.queueExecutor = &manual;
  TestDatabase db(std::move(options), /*waitForStartup=*/false);
  ASSERT_FALSE(db->hasStartupEnded());
  std::optional<std::string> queryOnly;

  db->performAsyncRead([&](sqlite3* handle) {
    queryOnly = SourcesDatabase::querySingleTrimmedText(handle, "PRAGMA query_only;");
  });
  db.close();

  // "1" shows that the read got a query-only read connection, so start-up had finished opening
  // connections before the queued read ran.
  EXPECT_EQ(queryOnly, "1");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
