#include <gtest/gtest.h>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"

namespace quorvel {
namespace {

using testing_support::TestDatabase;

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

  db->closePipelineReadHandleForTesting();
  EXPECT_EQ(db.onPipelineQueue([&] { return db->internals().readHandleForCurrentQueue().get(); }), ui);

  db.onWriteQueue([&] { db->closeReadHandlesLocked(); });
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
  testing_support::queryText(file, "PRAGMA user_version = 6;");
  probe.reopen();
  EXPECT_EQ(probe.onReadQueue([&] { return probe->internals().readHandleForCurrentQueue().get(); }), nullptr);
  EXPECT_EQ(probe.onPipelineQueue([&] { return probe->internals().readHandleForCurrentQueue().get(); }),
            nullptr);
  EXPECT_EQ(probe.onWriteQueue([&] { return probe->internals().readHandleForCurrentQueue().get(); }),
            nullptr);
}

}  // namespace
}  // namespace quorvel
