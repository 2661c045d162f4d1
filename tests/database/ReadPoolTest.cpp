#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/Statement.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/AwaitResult.h"
#include "support/Threading.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::Latch;
using testing_support::TestDatabase;
using testing_support::waitOrDie;

SourcesDatabase::Options withReaders(std::size_t count) {
  SourcesDatabase::Options options;
  options.readConnectionCount = count;
  return options;
}

// On a read queue: the number of Sets its connection sees.
std::int64_t setCount(SourcesDatabase& db) {
  ReadLease lease = db.internals().readLease();
  Statement statement(lease.get(), "SELECT COUNT(*) FROM sets");
  return statement.ok() && statement.step() == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
}

void addSet(TestDatabase& db, const std::string& id) {
  db.onWriteQueue([&] { db->executeSQL("INSERT INTO sets (id, name) VALUES ('" + id + "', 'Extra')"); });
}

struct ReadSeen {
  std::int64_t sets = -1;
  sqlite3* connection = nullptr;
  bool onUserInterfaceQueue = false;
};

// A read awaited from a thread of its own, as a request's task would await it.
std::future<ReadSeen> readSetsOnItsOwnThread(TestDatabase& db) {
  return std::async(std::launch::async, [&db] {
    return awaitResult(db->performRead([](SourcesDatabase& engine) {
      return ReadSeen{setCount(engine), engine.internals().readLease().get(),
                      engine.dbReadQueue().isCurrent()};
    }));
  });
}

// A read that stops in the middle of its read transaction until released; what it saw first
// and what it sees after the release, from the same snapshot.
struct HeldRead {
  Latch entered;
  Latch release;
  std::future<std::pair<ReadSeen, std::int64_t>> done;

  explicit HeldRead(TestDatabase& db) {
    done = std::async(std::launch::async, [this, &db] {
      return awaitResult(db->performRead([this](SourcesDatabase& engine) {
        std::pair<ReadSeen, std::int64_t> seen;
        engine.withReadTransaction([&] {
          seen.first = ReadSeen{setCount(engine), engine.internals().readLease().get(),
                                engine.dbReadQueue().isCurrent()};
          entered.set();
          release.wait();
          seen.second = setCount(engine);
        });
        return seen;
      }));
    });
    entered.wait();
  }
};

TEST(SourcesDatabaseReadPool, ItsSizeComesFromTheOptionsOrTheHardwareAndIsOneOnAManualExecutor) {
  {
    TestDatabase db(withReaders(2));
    EXPECT_EQ(db->readConnectionCount(), 2U);
    EXPECT_EQ(&db->pooledReadQueue(0), &db->dbReadQueue());
    EXPECT_NE(&db->pooledReadQueue(1), &db->dbReadQueue());
  }
  {
    TestDatabase db(withReaders(99));
    EXPECT_EQ(db->readConnectionCount(), SourcesDatabase::kMaxReadConnections);
  }
  {
    TestDatabase db;
    EXPECT_GE(db->readConnectionCount(), 1U);
    EXPECT_LE(db->readConnectionCount(), SourcesDatabase::kMaxReadConnections);
  }
  {
    platform::ManualExecutor manual;
    platform::MainQueue main{manual};
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    TestDatabase db(std::move(options));
    EXPECT_EQ(db->readConnectionCount(), 1U);
  }
}

TEST(SourcesDatabaseReadPool, EachReaderHasAReadConnectionOfItsOwn) {
  TestDatabase db(withReaders(3));
  sqlite3* write = db.onWriteQueue([&] { return db->internals().writeConnection("test"); });
  std::set<sqlite3*> connections;
  for (std::size_t slot = 0; slot < db->readConnectionCount(); ++slot) {
    sqlite3* connection = db->pooledReadQueue(slot).sync([&] {
      EXPECT_TRUE(db->isOnReadQueue());
      return db->internals().readLease().get();
    });
    EXPECT_NE(connection, nullptr);
    EXPECT_NE(connection, write);
    EXPECT_EQ(sqlite3_db_readonly(connection, "main"), 1);
    connections.insert(connection);
  }
  EXPECT_EQ(connections.size(), 3U);
}

// The heart of the pool: a read stopped in the middle of its block holds its own reader only.
TEST(SourcesDatabaseReadPool, AReadHeldInTheMiddleOfItsBlockDoesNotStopAnother) {
  TestDatabase db(withReaders(2));
  HeldRead held(db);
  ASSERT_TRUE(held.entered.isSet());

  // Completes while the first is still held: otherwise this wait would end the test as a deadlock.
  std::future<ReadSeen> second = readSetsOnItsOwnThread(db);
  const ReadSeen seen = waitOrDie(second);
  EXPECT_FALSE(held.release.isSet());
  EXPECT_FALSE(seen.onUserInterfaceQueue);

  held.release.set();
  const auto first = waitOrDie(held.done);
  EXPECT_TRUE(first.first.onUserInterfaceQueue);
  EXPECT_NE(first.first.connection, seen.connection);
}

// A read queued after a write sees it, on whichever reader it runs; a read transaction already
// open keeps its own snapshot until its block ends, and the next read on that reader sees the write.
TEST(SourcesDatabaseReadPool, AReadQueuedAfterAWriteSeesItOnEveryReader) {
  TestDatabase db(withReaders(2));
  const std::int64_t before = db.onReadQueue([&] { return setCount(db.db()); });

  HeldRead held(db);
  addSet(db, "after-the-held-read-began");

  std::future<ReadSeen> onTheOtherReader = readSetsOnItsOwnThread(db);
  const ReadSeen other = waitOrDie(onTheOtherReader);
  EXPECT_FALSE(other.onUserInterfaceQueue);
  EXPECT_EQ(other.sets, before + 1);

  held.release.set();
  const auto first = waitOrDie(held.done);
  EXPECT_EQ(first.first.sets, before);
  EXPECT_EQ(first.second, before) << "one block, one snapshot";

  // With both readers idle again the next read goes to the user-interface queue, whose
  // transaction has ended.
  std::future<ReadSeen> next = readSetsOnItsOwnThread(db);
  const ReadSeen afterwards = waitOrDie(next);
  EXPECT_TRUE(afterwards.onUserInterfaceQueue);
  EXPECT_EQ(afterwards.sets, before + 1);
}

// Without the scope each statement of a block is its own transaction and sees the latest commit.
TEST(SourcesDatabaseReadPool, WithoutAReadTransactionEachStatementSeesTheLatestCommit) {
  TestDatabase db(withReaders(1));
  const std::vector<std::int64_t> seen = db.onReadQueue([&] {
    std::vector<std::int64_t> counts{setCount(db.db())};
    db->dbQueue().sync([&] { db->executeSQL("INSERT INTO sets (id, name) VALUES ('in-between', 'Extra')"); });
    counts.push_back(setCount(db.db()));
    db->withReadTransaction([&] {
      counts.push_back(setCount(db.db()));
      EXPECT_EQ(sqlite3_get_autocommit(db->internals().readLease().get()), 0);
    });
    EXPECT_NE(sqlite3_get_autocommit(db->internals().readLease().get()), 0) << "the scope commits";
    return counts;
  });
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[1], seen[0] + 1);
  EXPECT_EQ(seen[2], seen[1]);
}

// A read connection closed for maintenance is closed on every reader, and opened again on every one.
TEST(SourcesDatabaseReadPool, ClosingTheReadHandlesClosesEveryReaderAndReopeningOpensThemAgain) {
  TestDatabase db(withReaders(3));
  sqlite3* write = db.onWriteQueue([&] { return db->internals().writeConnection("test"); });
  db.onWriteQueue([&] { db->closeReadHandlesLocked(); });
  for (std::size_t slot = 0; slot < db->readConnectionCount(); ++slot) {
    const auto [connection, fallback] = db->pooledReadQueue(slot).sync([&] {
      ReadLease lease = db->internals().readLease();
      return std::pair{lease.get(), lease.isWriteConnectionFallback()};
    });
    EXPECT_EQ(connection, write) << slot;
    EXPECT_TRUE(fallback) << slot;
  }
  db.onWriteQueue([&] { db->reopenReadHandlesLocked(); });
  for (std::size_t slot = 0; slot < db->readConnectionCount(); ++slot) {
    sqlite3* connection = db->pooledReadQueue(slot).sync([&] { return db->internals().readLease().get(); });
    EXPECT_NE(connection, nullptr) << slot;
    EXPECT_NE(connection, write) << slot;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
