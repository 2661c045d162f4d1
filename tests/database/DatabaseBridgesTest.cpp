/*
 * Checks how work gets onto the database's queues and how its result comes back, for reads and
 * writes awaited in coroutines and for asynchronous reads with a callback. Tests built on
 * ManualWorld put the main queue and the database on one manual executor, so nothing queued runs
 * until runUntilIdle and the state in between can be checked. Tests about threads run a main queue
 * with its own loop, which the coroutine must stop as its last step. Results go into locals
 * captured by reference and are read once the executor is idle or the loop has ended.
 */
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/DBWriteError.h"
#include "database/DatabaseTestSupport.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/Threading.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::Latch;
using namespace std::chrono_literals;
using platform::coSpawn;
using platform::MainQueue;
using platform::ManualExecutor;
using platform::TaskHandle;
using testing_support::TestDatabase;

// Runs a main queue with its own loop on the test thread until something stops it; a loop still
// running long after any test could need ends the process instead of hanging it.
void runMainLoop(MainQueue& main) {
  Latch stopped;
  // The loop occupies the test thread, so the time limit has to be kept on another one. wait()
  // returns false when the latch was not set in time.
  std::thread watchdog([&] {
    if (!stopped.wait()) {
      std::fputs("deadlock: the main loop was never stopped\n", stderr);
      std::abort();
    }
  });
  main.run();
  // Must come before the join, or the watchdog would wait out its limit and abort a run that ended
  // well.
  stopped.set();
  watchdog.join();
}

// Everything, the main queue included, on one manual executor driven by the test thread.
struct ManualWorld {
  // Declared before main, which is built on it.
  ManualExecutor manual;
  MainQueue main{manual};

  // The database gets plain pointers to both members, so a test must declare its world before its
  // database.
  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    return options;
  }
};

// Unrelated to DBWriteError, to show that errors of other types pass through as well.
struct MarkedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(DatabaseBridges, AReadAwaitedDuringAHeldStartupRunsOnlyAfterTheStartup) {
  ManualWorld world;
  SourcesDatabase::Options options = world.options();
  options.holdStartupForTesting = true;
  TestDatabase db(std::move(options));
  std::optional<bool> readConnectionsOpenInBlock;

  coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
    readConnectionsOpenInBlock = co_await db->performRead([&] { return db->hasReadConnections(); });
  });
  // Runs everything that can run, so the read is now held back by the start-up alone and not by a
  // missing turn of the executor.
  world.manual.runUntilIdle();
  EXPECT_FALSE(readConnectionsOpenInBlock.has_value());
  EXPECT_FALSE(db->hasStartupEnded());

  db->releaseStartupForTesting();
  world.manual.runUntilIdle();
  EXPECT_TRUE(db->hasStartupEnded());
  // Start-up opens the read connections, so a block that had run ahead of it would have reported
  // false.
  EXPECT_EQ(readConnectionsOpenInBlock, true);
}

TEST(DatabaseBridges, ACancelledTaskStillRunsItsBlockAndGetsItsValue) {
  ManualWorld world;
  SourcesDatabase::Options options = world.options();
  options.holdStartupForTesting = true;
  TestDatabase db(std::move(options));
  // Empty optionals tell a call that never delivered from one that returned a value.
  std::vector<std::optional<int>> values(4);
  std::vector<TaskHandle> tasks;
  bool passedAWaitAfterTheRead = false;

  tasks.push_back(coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
    values[0] = co_await db->performRead([] { return 1; });
    // The cancellation is the caller's to see again at its own next wait.
    co_await platform::yieldNow();
    passedAWaitAfterTheRead = true;
  }));
  tasks.push_back(coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
    values[1] = co_await db->performPipelineRead([] { return 2; });
  }));
  tasks.push_back(coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
    values[2] = co_await db->performWrite([] { return 3; });
  }));
  tasks.push_back(coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
    values[3] = co_await db->performWriteThrowing([] { return 4; });
  }));
  world.manual.runUntilIdle();
  // At this point all four tasks are suspended in their calls and none of the blocks has run.
  for (const TaskHandle& task : tasks) task.cancel();
  world.manual.runUntilIdle();
  // Cancelling does not cut the wait short; each task stays suspended until its block has run.
  for (const TaskHandle& task : tasks) EXPECT_FALSE(task.isFinished());

  db->releaseStartupForTesting();
  world.manual.runUntilIdle();
  EXPECT_EQ(values, (std::vector<std::optional<int>>{1, 2, 3, 4}));
  for (const TaskHandle& task : tasks) EXPECT_TRUE(task.isFinished());
  // The first task did get its value, but the cancellation took effect at yieldNow, so the
  // statement after it was not reached.
  EXPECT_FALSE(passedAWaitAfterTheRead);
}

TEST(DatabaseBridges, AReadAwaitedOnTheMainQueueLeavesItFreeAndResumesThere) {
  MainQueue main;
  SourcesDatabase::Options options;
  // No queueExecutor is set, so the read block runs off the main thread and may wait there without
  // stopping the main loop.
  options.mainQueue = &main;
  TestDatabase db(std::move(options));
  Latch laterMainJobRan;
  std::optional<bool> blockSawTheMainJob;
  bool blockOnReadQueueOnly = false;
  bool resumedOnMain = false;

  coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    // Queued behind this task: it can run only while the task is suspended in the read.
    main.post([&] { laterMainJobRan.set(); });
    // The block waits for the job posted above. If the awaited read kept the main queue busy, that
    // job could not run and wait() would time out with false.
    blockSawTheMainJob = co_await db->performRead([&] {
      blockOnReadQueueOnly = db->dbReadQueue().isCurrent() && !main.isCurrent();
      return laterMainJobRan.wait();
    });
    resumedOnMain = main.isCurrent();
    main.stop();
  });
  runMainLoop(main);

  EXPECT_EQ(blockSawTheMainJob, true);
  EXPECT_TRUE(blockOnReadQueueOnly);
  EXPECT_TRUE(resumedOnMain);
}

TEST(DatabaseBridges, ReadsAwaitedInSequenceRunInOrderAndTheSecondFormReceivesTheDatabase) {
  MainQueue main;
  SourcesDatabase::Options options;
  options.mainQueue = &main;
  TestDatabase db(std::move(options));
  // Entries come from the read queue as well as from the main thread.
  std::mutex logMutex;
  std::vector<std::string> log;
  auto note = [&](std::string entry) {
    std::lock_guard lock(logMutex);
    log.push_back(std::move(entry));
  };
  SourcesDatabase* passed = nullptr;
  bool secondOnReadQueue = false;

  coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    const int first = co_await db->performRead([&] {
      note("first block");
      return 1;
    });
    note("first returned " + std::to_string(first));
    // A block that takes a SourcesDatabase& is given the database itself; its address is returned
    // so that it can be compared below.
    passed = co_await db->performRead([&](SourcesDatabase& database) {
      note("second block");
      secondOnReadQueue = database.dbReadQueue().isCurrent();
      return &database;
    });
    note("second returned");
    main.stop();
  });
  runMainLoop(main);

  EXPECT_EQ(log,
            (std::vector<std::string>{"first block", "first returned 1", "second block", "second returned"}));
  EXPECT_EQ(passed, &db.db());
  EXPECT_TRUE(secondOnReadQueue);
}

TEST(DatabaseBridges, AsyncReadReturnsFirstAndHandsTheUserInterfaceReadConnection) {
  ManualWorld world;
  TestDatabase db(world.options());
  // A lease belongs to the queue it is taken on, so each handle is fetched on its own queue. The
  // pointers serve only for comparison.
  sqlite3* uiRead = db.onReadQueue([&] { return db->internals().readLease().get(); });
  sqlite3* pipelineRead = db.onPipelineQueue([&] { return db->internals().readLease().get(); });
  ASSERT_NE(uiRead, nullptr);
  ASSERT_NE(uiRead, pipelineRead);
  std::optional<sqlite3*> handed;
  bool ranOnReadQueue = false;

  db->performAsyncRead([&](sqlite3* handle) {
    handed = handle;
    ranOnReadQueue = db->dbReadQueue().isCurrent();
  });
  // The call has merely queued the block, as the executor has not been driven since.
  EXPECT_FALSE(handed.has_value());
  world.manual.runUntilIdle();

  EXPECT_EQ(handed, uiRead);
  EXPECT_TRUE(ranOnReadQueue);
}

TEST(DatabaseBridges, AsyncReadCalledFromTheReadQueueRunsAfterTheCallingBlock) {
  TestDatabase db;
  Latch ran;
  bool ranBeforeTheCallReturned = true;

  db.onReadQueue([&] {
    db->performAsyncRead([&](sqlite3*) { ran.set(); });
    // Read while the calling block still holds the read queue. A block run in place would already
    // have set the latch.
    ranBeforeTheCallReturned = ran.isSet();
  });

  EXPECT_FALSE(ranBeforeTheCallReturned);
  EXPECT_TRUE(ran.wait());
}

TEST(DatabaseBridges, AsyncReadHandsTheWriteConnectionWhenNoReadConnectionOpened) {
  ManualWorld world;
  SourcesDatabase::Options options = world.options();
  // A migration that throws keeps the start-up from opening read connections, which leaves the
  // write connection as the one to fall back on.
  options.migrationStepForTesting = [](SourcesDatabase&) {
    throw makeWriteError(DBWriteErrorKind::stepFailed, "migrations.test", std::nullopt, "boom");
  };
  TestDatabase db(std::move(options));
  ASSERT_FALSE(db->hasReadConnections());
  sqlite3* write = db.onWriteQueue([&] { return db->internals().writeConnection("test"); });
  ASSERT_NE(write, nullptr);
  std::optional<sqlite3*> handed;
  std::optional<std::string> answer;

  db->performAsyncRead([&](sqlite3* handle) {
    handed = handle;
    // Shows that the handle can be used for a query, beyond being the expected pointer.
    answer = SourcesDatabase::querySingleTrimmedText(handle, "SELECT 41 + 1;");
  });
  world.manual.runUntilIdle();

  EXPECT_EQ(handed, write);
  EXPECT_EQ(answer, "42");
}

TEST(DatabaseBridges, AfterARefusedStartupOnlyTheThrowingWriteRefusesToRunItsBlock) {
  ManualWorld world;
  TestDatabase db(world.options());
  db.close();
  // Marks the closed file with schema version 6, one above the supported 5, so that the next
  // start-up refuses it.
  testing_support::queryText(db.file(), "PRAGMA user_version = 6;");
  db.reopen(world.options());
  ASSERT_TRUE(db->startupRefusalState().has_value());
  bool throwingBlockRan = false;
  std::optional<DatabaseStartupRefusal> refusal;
  std::optional<bool> writeBlockRanOnWriteQueue;

  coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await db->performWriteThrowing([&] { throwingBlockRan = true; });
    } catch (const DatabaseStartupRefusedError& error) {
      refusal = error.refusal;
    }
    // The plain write runs its block in spite of the refusal, and still on the write queue. Code
    // that must not write then needs the throwing form.
    writeBlockRanOnWriteQueue = co_await db->performWrite([&] { return db->isOnDBQueue(); });
  });
  world.manual.runUntilIdle();

  EXPECT_FALSE(throwingBlockRan);
  EXPECT_EQ(refusal, DatabaseStartupRefusal::futureSchema(6, 5));
  EXPECT_EQ(writeBlockRanOnWriteQueue, true);
}

TEST(DatabaseBridges, TheThrowingWriteRethrowsTheBlocksOwnErrorUnchanged) {
  ManualWorld world;
  TestDatabase db(world.options());
  bool blockOnWriteQueue = false;
  std::optional<DBWriteError> caught;
  std::optional<std::string> other;

  coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
    try {
      // The declared int covers the form that would return a value, although this block ends by
      // throwing.
      co_await db->performWriteThrowing([&]() -> int {
        blockOnWriteQueue = db->isOnDBQueue();
        throw makeWriteError(DBWriteErrorKind::constraintFailed, "source.add.returning", 19, "UNIQUE failed");
      });
    } catch (const DBWriteError& error) {
      caught = error;
    }
    try {
      co_await db->performWriteThrowing([]() -> int { throw MarkedError("not a database error"); });
    } catch (const MarkedError& error) {
      other = error.what();
    }
  });
  world.manual.runUntilIdle();

  EXPECT_TRUE(blockOnWriteQueue);
  // Stops here if nothing was caught, because the checks below dereference the optional.
  ASSERT_TRUE(caught.has_value());
  // All four fields are compared, since an error rebuilt on its way through the coroutine could
  // keep its kind and lose the rest.
  EXPECT_EQ(caught->kind, DBWriteErrorKind::constraintFailed);
  EXPECT_EQ(caught->operation, "source.add.returning");
  EXPECT_EQ(caught->sqliteCode, 19);
  EXPECT_EQ(caught->message, "UNIQUE failed");
  EXPECT_EQ(other, "not a database error");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
