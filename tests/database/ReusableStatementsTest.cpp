// Statements kept prepared for reuse: handed to one user at a time, given back clean, prepared
// again after the schema changes, and finalised with their connection, on a real SQLite file and
// on the engine's own connections.
#include "database/ReusableStatements.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;
using testing_support::TestDatabase;

constexpr const char* kSelect = "SELECT value FROM notes WHERE id = ?";

class ReusableStatementsOnAFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open((dir.path() / "notes.db").c_str(), &connection), SQLITE_OK);
    exec(
        "CREATE TABLE notes(id INTEGER PRIMARY KEY, value TEXT); INSERT INTO notes VALUES (1, 'one'), (2, "
        "'two')");
  }
  void TearDown() override {
    statements.finalizeAll(connection);
    EXPECT_EQ(sqlite3_close(connection), SQLITE_OK) << "a statement was left unfinalised";
  }
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(connection, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }

  // The value of row id through a statement taken from the set.
  std::string valueOf(std::int64_t id) {
    ReusableStatements::Lease lease = statements.take(connection, kSelect);
    if (!lease.ok()) return "(not prepared)";
    sqlite3_bind_int64(lease, 1, id);
    if (lease.step() != SQLITE_ROW) return "(no row)";
    return reinterpret_cast<const char*>(sqlite3_column_text(lease, 0));
  }

  TempDir dir;
  sqlite3* connection = nullptr;
  ReusableStatements statements;
};

TEST_F(ReusableStatementsOnAFile, TheSameTextGetsTheSameStatementBackResetAndUnbound) {
  sqlite3_stmt* first = nullptr;
  {
    ReusableStatements::Lease lease = statements.take(connection, kSelect);
    first = lease.get();
    sqlite3_bind_int64(lease, 1, 1);
    ASSERT_EQ(lease.step(), SQLITE_ROW);  // left mid-way
  }
  EXPECT_EQ(statements.keptCount(connection), 1U);
  ReusableStatements::Lease again = statements.take(connection, kSelect);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(statements.keptCount(connection), 0U);
  // Reset, and the old binding cleared: NULL matches no row.
  EXPECT_EQ(again.step(), SQLITE_DONE);
}

TEST_F(ReusableStatementsOnAFile, ASecondUserMeanwhilePreparesItsOwn) {
  ReusableStatements::Lease held = statements.take(connection, kSelect);
  ReusableStatements::Lease other = statements.take(connection, kSelect);
  ASSERT_TRUE(held.ok() && other.ok());
  EXPECT_NE(held.get(), other.get());
  EXPECT_EQ(valueOf(2), "two");
}

TEST_F(ReusableStatementsOnAFile, AKeptStatementFollowsASchemaChange) {
  EXPECT_EQ(valueOf(1), "one");
  exec(
      "DROP TABLE notes; CREATE TABLE notes(id INTEGER PRIMARY KEY, extra INTEGER, value TEXT);"
      "INSERT INTO notes VALUES (1, 0, 'uno')");
  EXPECT_EQ(valueOf(1), "uno");
  exec("DROP TABLE notes");
  EXPECT_EQ(valueOf(1), "(no row)");  // the kept statement can no longer run
  EXPECT_EQ(valueOf(1), "(not prepared)");
}

TEST_F(ReusableStatementsOnAFile, ClosingFinalisesTheKeptStatementsAndOnesGivenBackLater) {
  EXPECT_EQ(valueOf(1), "one");
  ReusableStatements::Lease outstanding = statements.take(connection, "SELECT COUNT(*) FROM notes");
  statements.finalizeAll(connection);
  EXPECT_EQ(statements.keptCount(connection), 0U);
  outstanding = ReusableStatements::Lease();
  EXPECT_EQ(statements.keptCount(connection), 0U);
  EXPECT_EQ(sqlite3_next_stmt(connection, nullptr), nullptr);
}

TEST_F(ReusableStatementsOnAFile, OnlyTheNewestAreKept) {
  for (std::size_t i = 0; i < ReusableStatements::kCapacity + 5; ++i) {
    const std::string sql = "SELECT " + std::to_string(i);
    ReusableStatements::Lease lease = statements.take(connection, sql);
    ASSERT_TRUE(lease.ok());
  }
  EXPECT_EQ(statements.keptCount(connection), ReusableStatements::kCapacity);
}

// Each reader of the pool keeps its own: a second connection filling its share leaves the first's.
TEST_F(ReusableStatementsOnAFile, EachConnectionKeepsItsOwnNewest) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "notes.db").c_str(), &other), SQLITE_OK);
  EXPECT_EQ(valueOf(1), "one");
  for (std::size_t i = 0; i < ReusableStatements::kCapacity + 5; ++i) {
    ReusableStatements::Lease lease = statements.take(other, "SELECT " + std::to_string(i));
    ASSERT_TRUE(lease.ok());
  }
  EXPECT_EQ(statements.keptCount(other), ReusableStatements::kCapacity);
  EXPECT_EQ(statements.keptCount(connection), 1U);
  statements.finalizeAll(other);
  EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
}

// The engine: a read connection closed and opened again leaves nothing of the old one kept.
TEST(ReusableStatementsOfTheEngine, AClosedReadConnectionTakesItsStatementsWithIt) {
  TestDatabase db;
  const auto readConnection = [&] {
    return db.onReadQueue([&] {
      sqlite3* handle = nullptr;
      db->withReadConnection([&](sqlite3* connection) { handle = connection; });
      return handle;
    });
  };
  sqlite3* before = readConnection();
  ASSERT_NE(before, nullptr);
  db.onReadQueue([&] {
    ReusableStatements::Lease lease = db->reusableStatements().take(before, "SELECT COUNT(*) FROM items");
    EXPECT_EQ(lease.step(), SQLITE_ROW);
  });
  EXPECT_EQ(db->reusableStatements().keptCount(before), 1U);

  db.onWriteQueue([&] {
    db->closeReadHandlesLocked();
    EXPECT_EQ(db->reusableStatements().keptCount(before), 0U);
    db->reopenReadHandlesLocked();
  });
  sqlite3* after = readConnection();
  ASSERT_NE(after, nullptr);
  db.onReadQueue([&] {
    ReusableStatements::Lease lease = db->reusableStatements().take(after, "SELECT COUNT(*) FROM items");
    EXPECT_EQ(lease.step(), SQLITE_ROW);
  });
}

// The strict statements of the write queue are kept too: run again, the same statement serves;
// a failed run is not kept; and a kept statement whose table went away still reports the prepare
// failure a fresh one would have met.
TEST(ReusableStatementsOfTheEngine, TheWriteConnectionKeepsItsStrictStatementsAndNamesTheirFailures) {
  TestDatabase db;
  constexpr const char* kInsert = "INSERT INTO notes(id, value) VALUES (?, 'x')";
  sqlite3* write = nullptr;
  db.onWriteQueue([&] {
    write = db->internals().writeConnection("test");
    db->executeSQLThrowing("CREATE TABLE notes(id INTEGER PRIMARY KEY, value TEXT)", "test.setup");
  });
  const auto insert = [&](std::int64_t id) {
    db->executeUpdateThrowing(kInsert, "test.insert",
                              [&](sqlite3_stmt* statement) { db->strictTrackedBindInt64(statement, 1, id); });
  };
  db.onWriteQueue([&] { insert(1); });
  const std::size_t kept = db->reusableStatements().keptCount(write);
  EXPECT_GE(kept, 1U);
  db.onWriteQueue([&] { insert(2); });
  EXPECT_EQ(db->reusableStatements().keptCount(write), kept);

  const DBWriteError duplicate = writeErrorOf(db, [&] { insert(2); });
  EXPECT_EQ(duplicate.operation, "test.insert.step");
  EXPECT_EQ(db->reusableStatements().keptCount(write), kept - 1);

  db.onWriteQueue([&] { insert(3); });
  db.onWriteQueue([&] { db->executeSQLThrowing("DROP TABLE notes", "test.drop"); });
  const DBWriteError gone = writeErrorOf(db, [&] { insert(4); });
  EXPECT_EQ(gone.kind, DBWriteErrorKind::prepareFailed);
  EXPECT_EQ(gone.operation, "test.insert.prepare");
  EXPECT_NE(gone.message.find("no such table"), std::string::npos) << gone.message;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
