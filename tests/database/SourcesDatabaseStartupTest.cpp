#include "database/SourcesDatabase.h"

#include <gtest/gtest.h>

#include "database/DatabaseTestSupport.h"

namespace quorvel {
namespace {

using testing_support::TestDatabase;

TEST(SourcesDatabaseStartup, OpensAllThreeConnectionsWithTheirPragmas) {
  TestDatabase db;
  EXPECT_EQ(db->databaseFileURL(), db.file());
  const auto writePragmas = db.onWriteQueue([&] {
    sqlite3* conn = db->writeConnection("test");
    auto text = [&](const char* sql) {
      return SourcesDatabase::querySingleTrimmedText(conn, sql).value_or("?");
    };
    return text("PRAGMA journal_mode;") + "," + text("PRAGMA foreign_keys;") + "," +
           text("PRAGMA busy_timeout;");
  });
  EXPECT_EQ(writePragmas, "wal,1,250");
  EXPECT_TRUE(db->hasReadConnections());
  for (auto* queue : {&db->dbReadQueue(), &db->dbReadPipelineQueue()}) {
    const auto queryOnly = queue->sync([&] {
      ReadLease lease = db->readLease();
      EXPECT_FALSE(lease.isWriteConnectionFallback());
      return SourcesDatabase::querySingleTrimmedText(lease.get(), "PRAGMA query_only;");
    });
    EXPECT_EQ(queryOnly, "1");
  }
}

}  // namespace
}  // namespace quorvel
