/*
 * Exercises the key/value rows kept per source: setKVThrowing writes them by source id, getKV
 * reads them by the source's namespace. Each test opens a database on a file of its own, inserts
 * its sources and values on the write queue, then reads back on a read queue. Row counts and
 * update times are checked through queryText's separate connection, so they show what reached the
 * file rather than what the engine answers. The death test makes each call on the wrong kind of
 * queue and expects the process to stop.
 */
#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/DBWriteError.h"
#include "database/DatabaseTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

// The returned id is what setKVThrowing takes, while reads name the same source by its namespace.
std::int64_t addSource(TestDatabase& db, const std::string& sourceNamespace) {
  return db.onWriteQueue([&] {
    return db->executeReturningInt64Throwing(
        "INSERT INTO sources (type, namespace) VALUES ('folder', ?) RETURNING id", "test.addSource",
        [&](sqlite3_stmt* statement) { db->bindText(sourceNamespace, statement, 1); });
  });
}

// The queue is a parameter so that one lookup can be repeated on both read queues; getKV stops the
// program when called on the write queue.
std::optional<std::string> readOn(platform::SerialQueue& queue, TestDatabase& db,
                                  std::string_view sourceNamespace, std::string_view key) {
  return queue.sync([&] { return db->getKV(sourceNamespace, key); });
}

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(KeyValue, ASecondWriteReplacesTheValueAndEveryReadPathSeesIt) {
  TestDatabase db;
  const std::int64_t sourceId = addSource(db, "folder:notes");
  addSource(db, "folder:other");
  // Rounded down because the stored time is a whole second: a write at 100.7 is stored as 100,
  // which would fall below an unrounded start of 100.6.
  const double before = std::floor(secondsNow());
  db.onWriteQueue([&] {
    db->setKVThrowing(sourceId, "last_scan_completed", "1700000000.5", "t.kv.first");
    db->setKVThrowing(sourceId, "last_scan_completed", "1700000001.25", "t.kv.second");
  });
  const double after = secondsNow();

  // One row after two writes: the second updated the first instead of adding to it.
  EXPECT_EQ(queryText(db.file(), "SELECT count(*) FROM orchestrator_kv"), "1");
  const double updatedAt = std::stod(queryText(db.file(), "SELECT updated_at FROM orchestrator_kv"));
  EXPECT_EQ(updatedAt, std::floor(updatedAt)) << "a whole epoch second";
  EXPECT_GE(updatedAt, before);
  EXPECT_LE(updatedAt, after);

  EXPECT_EQ(readOn(db->dbReadQueue(), db, "folder:notes", "last_scan_completed"), "1700000001.25");
  EXPECT_EQ(readOn(db->dbReadPipelineQueue(), db, "folder:notes", "last_scan_completed"), "1700000001.25");
  // This source exists but was given no value, so a key written for one source must not show up
  // under another.
  EXPECT_EQ(readOn(db->dbReadQueue(), db, "folder:other", "last_scan_completed"), std::nullopt);

  // Without read connections the reads go through the write connection.
  db.onWriteQueue([&] { db->closeReadHandlesLocked(); });
  EXPECT_EQ(readOn(db->dbReadQueue(), db, "folder:notes", "last_scan_completed"), "1700000001.25");
  EXPECT_EQ(readOn(db->dbReadPipelineQueue(), db, "folder:notes", "last_scan_completed"), "1700000001.25");
  db.onWriteQueue([&] { db->reopenReadHandlesLocked(); });
}

TEST(KeyValue, UnknownNamespacesAndKeysReadNothing) {
  TestDatabase db;
  const std::int64_t sourceId = addSource(db, "folder:notes");
  db.onWriteQueue([&] { db->setKVThrowing(sourceId, "titlesTagsLastRegen", "42", "t.kv"); });
  struct Case {
    std::string_view sourceNamespace;
    std::string_view key;
  };
  // Each case spoils one half of the only stored pair. The empty key finds nothing just because
  // none was written here.
  const Case cases[] = {
      {"folder:missing", "titlesTagsLastRegen"},
      {"folder:notes", "never_written"},
      {"", "titlesTagsLastRegen"},
      {"folder:notes", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readOn(db->dbReadQueue(), db, c.sourceNamespace, c.key), std::nullopt)
        << c.sourceNamespace << " / " << c.key;
  }
}

TEST(KeyValue, AnEmptyKeyIsReadBackAsWritten) {
  TestDatabase db;
  const std::int64_t sourceId = addSource(db, "folder:notes");
  // A default-constructed view has no data pointer; it must still mean empty text, not NULL.
  db.onWriteQueue([&] { db->setKVThrowing(sourceId, std::string_view{}, "empty key", "t.kv"); });
  // The lookup passes a null view too: a comparison with NULL is never true in SQL, so binding it
  // as NULL could not find the row.
  EXPECT_EQ(readOn(db->dbReadQueue(), db, "folder:notes", std::string_view{}), "empty key");
}

TEST(KeyValue, AWriteForAMissingSourceThrowsAndInsertsNothing) {
  TestDatabase db;
  addSource(db, "folder:notes");
  // The error is thrown inside the queue's job and has to come out of the sync call to be caught
  // here.
  try {
    db.onWriteQueue([&] { db->setKVThrowing(99, "k", "v", "t.kv"); });
    ADD_FAILURE() << "no error";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
    EXPECT_EQ(error.operation, "t.kv");
    // No SQLite call failed, so there is no code to report; the message carries the id instead.
    EXPECT_EQ(error.sqliteCode, std::nullopt);
    EXPECT_EQ(error.message, "source 99 was not available for KV update");
  }
  EXPECT_EQ(queryText(db.file(), "SELECT count(*) FROM orchestrator_kv"), "0");
}

TEST(KeyValueDeathTest, EachOperationStopsOffItsQueueWithItsOwnName) {
  // The child process runs the test again from its start and builds its own database, since a
  // plain fork would keep only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The messages are regular expressions, hence the escaped parentheses.
  const std::vector<Case> cases = {
      {[&] { db.onWriteQueue([&] { db->getKV("ns", "k"); }); },
       "DB read off-queue access in getKV\\(sourceNamespace:key:\\)"},
      {[&] { db.onWriteQueue([&] { db->getSourceIdByNamespaceRead("ns"); }); },
       "DB read off-queue access in getSourceIdByNamespaceRead\\(_:\\)"},
      {[&] { db.onReadQueue([&] { db->setKVThrowing(1, "k", "v", "t"); }); },
       "DB write off-queue access in setKVThrowing\\(sourceId:key:value:operation:\\)"},
  };
  // The call runs in the child alone, so the loop goes on to the next case.
  for (const Case& c : cases) EXPECT_DEATH(c.call(), c.message);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
