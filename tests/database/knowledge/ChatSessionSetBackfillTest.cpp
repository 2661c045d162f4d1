// The back-fill of chat sessions from before Sets: sessions without a Set (NULL or empty) take the
// given Set, sessions of a Set keep theirs, and only the write queue may run it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;

class ChatSessionSetBackfill : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  void assign(const std::string& setId) {
    db.onWriteQueue([&] { db->knowledge().chat().assignDataSetIdToChatSessionsWhereMissing(setId); });
  }
  // "id=set" per session by id, NULL shown as such.
  std::string sessionSets() {
    return query(
        "SELECT group_concat(row, ',') FROM (SELECT id || '=' || COALESCE(set_id, 'NULL') AS row "
        "FROM chat_sessions ORDER BY id)");
  }
};

TEST_F(ChatSessionSetBackfill, SessionsWithoutASetTakeTheIdAndOthersKeepTheirs) {
  exec(
      "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, updated_at) VALUES "
      "(1, NULL, '[]', '||', 'm', 100), (2, '', '[]', '||', 'm', 200), (3, 'other', '[]', '||', 'm', 300),"
      "(4, ' ', '[]', '||', 'm', 400)");

  assign("main-id");
  // A blank-but-not-empty id is a Set id as far as the store knows; only NULL and '' are missing.
  EXPECT_EQ(sessionSets(), "1=main-id,2=main-id,3=other,4= ");
  // Nothing else of the rows changes.
  EXPECT_EQ(
      query("SELECT group_concat(updated_at, ',') FROM (SELECT updated_at FROM chat_sessions ORDER BY id)"),
      "100.0,200.0,300.0,400.0");

  // Once every session has a Set, another call with another id changes nothing.
  assign("second-id");
  EXPECT_EQ(sessionSets(), "1=main-id,2=main-id,3=other,4= ");
}

TEST_F(ChatSessionSetBackfill, AnEmptyTableStaysEmpty) {
  assign("main-id");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chat_sessions"), "0");
}

TEST_F(ChatSessionSetBackfill, RunsOneBoundUpdateOnTheWriteConnection) {
  exec(
      "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, updated_at) VALUES "
      "(1, NULL, '[]', '||', 'm', 100), (2, '', '[]', '||', 'm', 200), (3, 's2', '[]', '||', 'm', 300)");
  std::vector<std::string> statements;
  const auto record = [](unsigned, void* context, void* statement, void*) {
    static_cast<std::vector<std::string>*>(context)->push_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  };
  db.onWriteQueue(
      [&] { sqlite3_trace_v2(db->internals().writeHandle(), SQLITE_TRACE_STMT, record, &statements); });
  // A Set id that looks like SQL is a value like any other.
  const std::string setId = "x'); DROP TABLE chat_sessions; --";
  assign(setId);
  db.onWriteQueue([&] { sqlite3_trace_v2(db->internals().writeHandle(), 0, nullptr, nullptr); });

  EXPECT_EQ(statements, std::vector<std::string>{
                            "UPDATE chat_sessions\nSET set_id = ?\nWHERE set_id IS NULL OR set_id = ''"});
  EXPECT_EQ(sessionSets(), "1=" + setId + ",2=" + setId + ",3=s2");
}

TEST_F(ChatSessionSetBackfill, AFailedUpdateLeavesTheRowsAndNeitherThrowsNorLogs) {
  exec(
      "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, updated_at) VALUES "
      "(1, NULL, '[]', '||', 'm', 100), (2, '', '[]', '||', 'm', 200);"
      "CREATE TRIGGER refuse_session_updates BEFORE UPDATE ON chat_sessions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  testing_support::ScopedLogLevel level(LogLevel::full);

  // A failed step.
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(assign("main"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sessionSets(), "1=NULL,2=");

  // A failed prepare: the table is gone.
  exec("DROP TABLE chat_sessions");
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(assign("main"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ChatSessionSetBackfill, RunsThroughTheWriteBridge) {
  exec(
      "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, updated_at) VALUES "
      "(1, NULL, '[]', '||', 'm', 100), (2, 's2', '[]', '||', 'm', 200)");
  testing_support::awaitResult(
      db->performWrite([this] { db->knowledge().chat().assignDataSetIdToChatSessionsWhereMissing("main"); }));
  EXPECT_EQ(sessionSets(), "1=main,2=s2");
}

TEST(ChatSessionSetBackfillDeathTest, RunsOnlyOnTheWriteQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto assign = [](ChatStore& c) { c.assignDataSetIdToChatSessionsWhereMissing("main-id"); };
  testing_support::expectGuardDeaths(std::vector<testing_support::GuardCase<ChatStore>>{
      {CallSite::mainThread, assign,
       "DB write access on main thread in assignDataSetIdToChatSessionsWhereMissing(setId:)"},
      {CallSite::readQueue, assign,
       "DB write off-queue access in assignDataSetIdToChatSessionsWhereMissing(setId:)"},
      {CallSite::foreignThread, assign,
       "DB write off-queue access in assignDataSetIdToChatSessionsWhereMissing(setId:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
