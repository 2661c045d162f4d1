// The three readers of an item's processing state: the stored integer as it is, the lenient state
// that never fails, and the strict state of the write connection, on a real database file.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::TestDatabase;

using State = PipelineProcessingState;

// 4294967301 cut to 32 bits is 5: a reader that bound the id short would find item 5.
constexpr std::int64_t kBigId = 4294967301;

// Gives each test one source with items in known states on a fresh set-up, and the tests choose
// the queue, and so the connection, that a reader runs on. The raw reader returns the column's
// number or nothing, the lenient one turns whatever it cannot use into pending, and the strict one
// throws DBWriteError.
class ProcessingStateReads : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  void SetUp() override {
    // Item 5 holds 8 and item 4294967301 holds 4, so a shortened id would give a visibly wrong
    // state instead of passing by chance.
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, processing_state) VALUES "
        "(5, 1, 'a', 'a', 8), (6, 1, 'b', 'b', 3), (4294967301, 1, 'c', 'c', 4);");
  }

  // A number outside 0 to 8, as a column added by a migration without its CHECK can hold.
  void storeOutOfRange(std::int64_t item, std::int64_t raw) {
    exec("PRAGMA ignore_check_constraints = ON; UPDATE items SET processing_state = " + std::to_string(raw) +
         " WHERE id = " + std::to_string(item) + "; PRAGMA ignore_check_constraints = OFF;");
  }
};

TEST_F(ProcessingStateReads, EachReaderAnswersForStoredAndMissingItems) {
  struct Case {
    std::int64_t item;
    // Empty means that no row exists, which differs from a stored 0, the number of pending.
    std::optional<std::int64_t> raw;
    // For item 404 this is pending too, so the lenient answer cannot tell a missing item from one
    // that waits; only the raw reader can.
    State lenient;
  };
  const Case cases[] = {
      {5, 8, State::complete},
      {6, 3, State::summaryInProgress},
      {kBigId, 4, State::summaryComplete},
      {404, std::nullopt, State::pending},
  };
  auto& processing = db->processing();
  for (const Case& c : cases) {
    // The raw reader is tried on the read and pipeline queues only, since it asserts when called
    // on the write queue.
    EXPECT_EQ(db.onReadQueue([&] { return processing.getProcessingState(c.item); }), c.raw) << c.item;
    EXPECT_EQ(db.onPipelineQueue([&] { return processing.getProcessingState(c.item); }), c.raw) << c.item;
    EXPECT_EQ(db.onReadQueue([&] { return processing.getItemProcessingState(c.item); }), c.lenient) << c.item;
    EXPECT_EQ(db.onPipelineQueue([&] { return processing.getItemProcessingState(c.item); }), c.lenient)
        << c.item;
    // Unlike the raw reader, the lenient one may also run on the write queue, where it sees the
    // writer's own connection.
    EXPECT_EQ(db.onWriteQueue([&] { return processing.getItemProcessingState(c.item); }), c.lenient)
        << c.item;
  }
  // The strict reader must return 4 here; with the id cut to 5 it would return complete.
  EXPECT_EQ(db.onWriteQueue([&] { return processing.getItemProcessingStateThrowing(kBigId, "r"); }),
            State::summaryComplete);
}

TEST_F(ProcessingStateReads, AStoredNumberOutsideTheRangeReadsAsItIsAsPendingOrAsAnError) {
  // 9 is the first number above the range, so a bound that is off by one would show here.
  storeOutOfRange(6, 9);
  auto& processing = db->processing();
  EXPECT_EQ(db.onReadQueue([&] { return processing.getProcessingState(6); }), 9);
  EXPECT_EQ(db.onReadQueue([&] { return processing.getItemProcessingState(6); }), State::pending);
  EXPECT_EQ(db.onWriteQueue([&] { return processing.getItemProcessingState(6); }), State::pending);
  try {
    // The result is dropped because only the exception matters; it travels from the queue back to
    // the calling thread.
    db.onWriteQueue(
        [&] { processing.getItemProcessingStateThrowing(6, "pipeline.stage-claim.currentState"); });
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "no error thrown";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
    // The operation carries no ".step" suffix, since the statement itself succeeded and the number
    // was rejected afterwards. For the same reason there is no SQLite code.
    EXPECT_EQ(error.operation, "pipeline.stage-claim.currentState");
    EXPECT_FALSE(error.sqliteCode.has_value());
    EXPECT_EQ(error.message, "item 6 has invalid processing state 9");
  }

  // -1 tests the lower bound, which a check against 8 alone would let through.
  storeOutOfRange(5, -1);
  EXPECT_EQ(db.onReadQueue([&] { return processing.getProcessingState(5); }), -1);
  EXPECT_EQ(db.onReadQueue([&] { return processing.getItemProcessingState(5); }), State::pending);
}

TEST_F(ProcessingStateReads, ThePipelineQueueReadsThroughTheOtherConnectionWhenItsOwnIsClosed) {
  // States 8 and 3 are read afterwards because a failed lenient read would answer pending, and
  // neither of them can be mistaken for that.
  db->closePipelineReadHandleForTesting();
  EXPECT_EQ(db.onPipelineQueue([&] { return db->processing().getProcessingState(5); }), 8);
  EXPECT_EQ(db.onPipelineQueue([&] { return db->processing().getItemProcessingState(6); }),
            State::summaryInProgress);
}

TEST(ProcessingStateReadsRefused, AfterARefusedStartupTheLenientReadersAnswerNothingAndPending) {
  TestDatabase db;
  // The item is stored as complete before the refusal, so a later pending cannot come from the row
  // itself.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, processing_state) VALUES (5, 1, 'a', 'a', "
        "8);",
        "test.setup");
  });
  // The database is closed first, since the next line changes the file from outside this object
  // and the version is looked at again on reopening.
  db.close();
  testing_support::queryText(db.file(), "PRAGMA user_version = 6;");
  db.reopen();
  // If the start-up were accepted, the checks below would prove nothing, so the test stops here.
  ASSERT_TRUE(db->startupRefusalState().has_value());
  // The row with state 8 is still in the file, yet the reader answers as if there were none and
  // does not throw.
  EXPECT_EQ(db.onReadQueue([&] { return db->processing().getProcessingState(5); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return db->processing().getItemProcessingState(5); }), State::pending);
  EXPECT_EQ(db.onWriteQueue([&] { return db->processing().getItemProcessingState(5); }), State::pending);
}

TEST(ProcessingStateReadsDeathTest, EachReaderAssertsItsQueueUnderItsOwnName) {
  // In this style the child process runs the test binary again from its start, instead of going on
  // from a fork while queue threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The wording follows what each reader permits: "DB read" for the raw one, plain "DB" for the
  // lenient one, which also runs on the write queue, and "DB write" for the strict one.
  testing_support::expectGuardDeaths({
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.getProcessingState(1); },
       "DB read off-queue access in getProcessingState(itemId:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.getProcessingState(1); },
       "DB read access on main thread in getProcessingState(itemId:)"},
      {CallSite::foreignThread, [](ProcessingStateStore& s) { s.getItemProcessingState(1); },
       "DB off-queue access in getItemProcessingState(itemId:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.getItemProcessingState(1); },
       "DB access on main thread in getItemProcessingState(itemId:)"},
      {CallSite::readQueue, [](ProcessingStateStore& s) { s.getItemProcessingStateThrowing(1, "op"); },
       "DB write off-queue access in getItemProcessingStateThrowing(itemId:operation:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
