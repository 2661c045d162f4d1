// The back-fill of chat sessions from before Sets: sessions without a Set (NULL or empty) take the
// given Set, sessions of a Set keep theirs, and only the write queue may run it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {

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

}  // namespace
}  // namespace quorvel
