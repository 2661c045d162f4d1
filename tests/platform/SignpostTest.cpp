/*
 * Checks that a signpost log writes its records to a sink only when it is switched on, and that
 * the sink returns them in order and within its capacity. The log takes its times from a manual
 * clock, so the length of an interval can be compared exactly. An id from makeId ties an
 * interval's begin to its end.
 */
#include "platform/Signpost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

class SignpostTest : public ::testing::Test {
 protected:
  // Must come before the clock, which is built on it.
  ManualExecutor executor;
  ManualClock clock{executor};
  SignpostSink sink;
};

TEST_F(SignpostTest, ALogThatIsOffRecordsNothing) {
  SignpostLog log("ch.halvenor.Quorvel", "startup", false, sink, clock);
  const SignpostId id = SignpostLog::makeId();
  log.begin("Span", id, "m");
  log.end("Span", id, "m");
  log.event("Event", "m");
  EXPECT_FALSE(log.enabled());
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(SignpostTest, ALogThatIsOnRecordsIntervalsAndEventsInOrder) {
  SignpostLog log("ch.halvenor.Quorvel", "chat.perf", true, sink, clock);
  const SignpostId id = SignpostLog::makeId();
  log.begin("ChatSend", id, "begin message");
  clock.advance(5ms);
  log.end("ChatSend", id);
  log.event("ChatFinal", "len=3");

  const auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, SignpostType::begin);
  EXPECT_EQ(records[0].subsystem, "ch.halvenor.Quorvel");
  EXPECT_EQ(records[0].category, "chat.perf");
  EXPECT_EQ(records[0].name, "ChatSend");
  EXPECT_EQ(records[0].id, id);
  EXPECT_EQ(records[0].message, "begin message");
  EXPECT_EQ(records[1].type, SignpostType::end);
  EXPECT_EQ(records[1].id, id);
  EXPECT_EQ(records[1].message, "");
  EXPECT_EQ(records[1].time - records[0].time, 5ms);
  EXPECT_EQ(records[2].type, SignpostType::event);
  // An event is given no id and carries this fixed one, which makeId must therefore never return.
  EXPECT_EQ(records[2].id, kSignpostIdExclusive);
  EXPECT_EQ(records[2].message, "len=3");
}

TEST_F(SignpostTest, IdsAreNewOnEveryCallAndNeverTheExclusiveOne) {
  std::set<SignpostId> ids;
  for (int i = 0; i < 100; ++i) ids.insert(SignpostLog::makeId());
  // A set drops duplicates, so 100 entries mean that all 100 ids differed.
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.count(kSignpostIdExclusive), 0u);
}

TEST(SignpostSink, KeepsTheMostRecentRecordsUpToItsCapacity) {
  ManualExecutor executor;
  ManualClock clock{executor};
  // With room for two records, the third event pushes out "a" and leaves "b" and "c", oldest
  // first.
  SignpostSink sink(2);
  SignpostLog log("s", "c", true, sink, clock);
  log.event("a");
  log.event("b");
  log.event("c");
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "b");
  EXPECT_EQ(records[1].name, "c");
  sink.clear();
  EXPECT_TRUE(sink.records().empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
