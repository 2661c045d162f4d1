/*
 * Checks two things: how a Set switch notice's payload is read, and how a coroutine waits for that
 * notice. The payload tests feed tables of JSON values to the readers and compare the id or text
 * that comes back. The awaiter tests build an AwaiterWorld, whose queues and clock share one
 * manual executor, so work runs when the test drains the executor or advances the clock. startWait
 * parks a coroutine in waitForCompletion, and the test then ends it with a notice posted on the
 * main queue or by letting its 10 second limit pass.
 */
#include "database/sources/SetSwitchAwaiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/sources/SetNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::coSpawn;
using Payload = SetSwitchNotificationPayload;

// ---- The payload -------------------------------------------------------------------------------

TEST(SetSwitchNotificationPayload, UserInfoHoldsTheSetIdAsTextAndTheRequestIdAsAnUnsignedNumber) {
  // The largest 64-bit value, 18446744073709551615, fits neither a signed 64-bit integer nor,
  // exactly, a double, so a detour through either type would show in the comparisons below.
  const json info = Payload::userInfo("set-1", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(info.at("setId"), "set-1");
  // Checked apart from the value because nlohmann::json compares signed and unsigned numbers by
  // value, so equality alone would not show which kind was stored.
  ASSERT_TRUE(info.at("switchRequestId").is_number_unsigned());
  EXPECT_EQ(info.at("switchRequestId").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // What the poster writes, the readers read back.
  EXPECT_EQ(Payload::setId(&info), "set-1");
  EXPECT_EQ(Payload::switchRequestId(&info), std::numeric_limits<std::uint64_t>::max());
}

// One row of the reading table. The name becomes the suffix of the test's name, so it must be
// unique and hold just letters, digits and underscores.
struct RequestIdCase {
  std::string name;
  std::optional<json> userInfo;  // nothing: no dictionary at all
  std::uint64_t expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RequestIdCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const RequestIdCase& c, std::ostream* os) { *os << c.name; }

class SwitchRequestIdReading : public testing::TestWithParam<RequestIdCase> {};

TEST_P(SwitchRequestIdReading, ReadsNumbersAndDecimalTextAndGivesZeroOtherwise) {
  const RequestIdCase& c = GetParam();
  // A null pointer stands for a notice without a dictionary; otherwise it points into the
  // parameter, which outlives the test body.
  const json* info = c.userInfo ? &*c.userInfo : nullptr;
  EXPECT_EQ(Payload::switchRequestId(info), c.expected);
}

// Keeps the Set id present and valid, so that the request id is the one thing that differs between
// the cases.
json withId(json value) { return json{{"setId", "s"}, {"switchRequestId", std::move(value)}}; }

// Whole values within 64 unsigned bits are read whatever their JSON kind: 12.0 gives 12, while
// 12.5 gives 0 and is not cut to 12. Text may have blanks around it, one plus sign and leading
// zeros, so " 42 " gives 42, but the rest must be ASCII digits to the end: "42a" gives 0, not 42.
// A boolean is not taken for a number, so true gives 0, not 1.
INSTANTIATE_TEST_SUITE_P(
    SetSwitchNotificationPayload, SwitchRequestIdReading,
    testing::Values(
        RequestIdCase{"unsigned", withId(std::uint64_t{42}), 42},
        RequestIdCase{"largestUnsigned", withId(std::numeric_limits<std::uint64_t>::max()),
                      std::numeric_limits<std::uint64_t>::max()},
        RequestIdCase{"signedNotNegative", withId(std::int64_t{7}), 7},
        RequestIdCase{"negative", withId(std::int64_t{-3}), 0}, RequestIdCase{"wholeFloat", withId(12.0), 12},
        RequestIdCase{"fraction", withId(12.5), 0}, RequestIdCase{"negativeFloat", withId(-1.0), 0},
        RequestIdCase{"floatBeyond64Bits", withId(1e20), 0},
        RequestIdCase{"textWithBlanks", withId(" 42 "), 42},
        RequestIdCase{"textWithLineBreaks", withId("\n12\t"), 12},
        RequestIdCase{"textWithPlus", withId("+7"), 7}, RequestIdCase{"textLeadingZeros", withId("007"), 7},
        RequestIdCase{"textLargest", withId("18446744073709551615"),
                      std::numeric_limits<std::uint64_t>::max()},
        RequestIdCase{"textOverflow", withId("18446744073709551616"), 0},
        RequestIdCase{"textLetterAfterDigits", withId("42a"), 0},
        RequestIdCase{"textInnerBlank", withId("4 2"), 0}, RequestIdCase{"textMinus", withId("-3"), 0},
        RequestIdCase{"textPlusOnly", withId("+"), 0}, RequestIdCase{"textDoublePlus", withId("++7"), 0},
        RequestIdCase{"textEmpty", withId(""), 0}, RequestIdCase{"textBlank", withId("   "), 0},
        RequestIdCase{"textArabicIndicDigits", withId("\u0664\u0662"), 0},
        RequestIdCase{"boolean", withId(true), 0}, RequestIdCase{"null", withId(nullptr), 0},
        RequestIdCase{"array", withId(json::array({1})), 0},
        RequestIdCase{"missingKey", json{{"setId", "s"}}, 0},
        RequestIdCase{"notAnObject", json::array({42}), 0}, RequestIdCase{"noDictionary", std::nullopt, 0}),
    [](const testing::TestParamInfo<RequestIdCase>& info) { return info.param.name; });

struct SetIdCase {
  std::string name;
  std::optional<json> userInfo;
  std::string expected;
};

void PrintTo(const SetIdCase& c, std::ostream* os) { *os << c.name; }

class SetIdReading : public testing::TestWithParam<SetIdCase> {};

TEST_P(SetIdReading, ReadsTrimmedTextAndGivesEmptyTextOtherwise) {
  const SetIdCase& c = GetParam();
  const json* info = c.userInfo ? &*c.userInfo : nullptr;
  EXPECT_EQ(Payload::setId(info), c.expected);
}

// A value that is not text is not converted, so the number 5 gives "" and not "5". Text of blanks
// trims down to the same empty answer as a missing key, so callers cannot tell the two apart.
INSTANTIATE_TEST_SUITE_P(SetSwitchNotificationPayload, SetIdReading,
                         testing::Values(SetIdCase{"text", json{{"setId", "abc"}}, "abc"},
                                         SetIdCase{"padded", json{{"setId", "  abc \n"}}, "abc"},
                                         SetIdCase{"blank", json{{"setId", " \n"}}, ""},
                                         SetIdCase{"number", json{{"setId", 5}}, ""},
                                         SetIdCase{"missingKey", json{{"switchRequestId", 1}}, ""},
                                         SetIdCase{"notAnObject", json("abc"), ""},
                                         SetIdCase{"noDictionary", std::nullopt, ""}),
                         [](const testing::TestParamInfo<SetIdCase>& info) { return info.param.name; });

// The first payload is a string that spells valid JSON. It must not be parsed, or the id 3 would
// come back instead of 0; the second carries the real object and gives 3.
TEST(SetSwitchNotificationPayload, ANoticeWhosePayloadIsNotTheJsonObjectHasNoUserInfo) {
  const platform::Notification textPayload{std::string(quorvelCurrentSetDidFinishSwitch),
                                           std::string("{\"switchRequestId\": 3}")};
  EXPECT_EQ(Payload::switchRequestId(textPayload), 0u);
  EXPECT_EQ(Payload::setId(textPayload), "");
  const platform::Notification jsonPayload{std::string(quorvelCurrentSetDidFinishSwitch),
                                           Payload::userInfo(" s ", 3)};
  EXPECT_EQ(Payload::switchRequestId(jsonPayload), 3u);
  EXPECT_EQ(Payload::setId(jsonPayload), "s");
}

// ---- The awaiter -------------------------------------------------------------------------------

// The main queue, a second queue and the clock on one manual executor driven by the test thread.
struct AwaiterWorld {
  // Declared first because the queue and the clock are built on it, and the awaiter on those and
  // the centre. Members are destroyed in reverse, so the awaiter goes before what it refers to.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  SetSwitchAwaiter awaiter{main, center, clock};

  // Shared by the test and the coroutine. An empty result means the wait is still running, which
  // the tests must tell apart from a finished false.
  struct Wait {
    std::optional<bool> result;
    bool resumedOnItsQueue = false;
    platform::TaskHandle task;
  };

  // Starts a wait from a coroutine on the queue (the main queue when none is named).
  std::shared_ptr<Wait> startWait(std::uint64_t requestId, platform::SerialQueue* queue = nullptr) {
    platform::SerialQueue& home = queue != nullptr ? *queue : main.queue();
    auto wait = std::make_shared<Wait>();
    wait->task = coSpawn(home, [this, requestId, wait, &home]() -> asio::awaitable<void> {
      // The tests' clock steps are chosen around these 10 seconds, such as 9999 ms followed by 1
      // ms; change them together.
      const bool completed = co_await awaiter.waitForCompletion(requestId, 10s);
      wait->resumedOnItsQueue = home.isCurrent();
      wait->result = completed;
    });
    // Runs the coroutine up to its suspension, so on return the wait either has its answer or is
    // parked.
    manual.runUntilIdle();
    return wait;
  }

  // Drains before returning, so a job may capture the caller's locals by reference, and its
  // effects, including any coroutine it resumes, can be checked on the next line.
  void onMain(const std::function<void()>& job) {
    main.post(job);
    manual.runUntilIdle();
  }

  // What the source coordinator does when a switch has taken effect.
  void finishSwitch(std::uint64_t requestId, const json& userInfo) {
    // Recording and posting share one main-queue job, so no other main-queue job can run between
    // them and see the id recorded but not yet announced.
    onMain([&] {
      awaiter.recordCompletion(requestId);
      center.post(quorvelCurrentSetDidFinishSwitch, userInfo);
    });
  }
  // The first half of finishSwitch without the notice, for tests that need the two apart.
  void record(std::uint64_t requestId) {
    onMain([&] { awaiter.recordCompletion(requestId); });
  }
};

TEST(SetSwitchAwaiter, RequestZeroIsFalseAtOnceAndARecordedRequestTrueAtOnce) {
  AwaiterWorld world;
  world.record(5);

  const auto zero = world.startWait(0);
  const auto recorded = world.startWait(5);

  EXPECT_EQ(zero->result, false);
  EXPECT_EQ(recorded->result, true);
  // Neither call leaves a timer behind, although each passed a 10 second limit.
  EXPECT_EQ(world.clock.pendingTimers(), 0u);
}

TEST(SetSwitchAwaiter, TheFinishNoticeForTheRequestEndsTheWaitWithTrueAndStopsItsTimer) {
  AwaiterWorld world;
  const auto wait = world.startWait(7);
  EXPECT_FALSE(wait->result.has_value());
  EXPECT_EQ(world.clock.pendingTimers(), 1u);

  world.clock.advance(9s);
  // The coordinator may write the id as text; the awaiter reads it as the payload reader does.
  world.finishSwitch(7, json{{"setId", "s"}, {"switchRequestId", " 7 "}});

  EXPECT_EQ(wait->result, true);
  EXPECT_EQ(world.clock.pendingTimers(), 0u);
  // Moves past the original deadline, 19 seconds after the start, to show that the stopped timer
  // cannot overwrite the answer.
  world.clock.advance(10s);
  EXPECT_EQ(wait->result, true);
}

TEST(SetSwitchAwaiter, ANoticeForAnotherRequestLeavesTheWaitToEndFalseAfterTheTimeLimit) {
  AwaiterWorld world;
  const auto wait = world.startWait(7);

  world.finishSwitch(8, Payload::userInfo("s", 8));
  // Its payload is plain text, not the JSON object, so it reads as request 0 and does not match 7.
  // The next notice does carry 7 but under another name, so it does not count either.
  world.onMain([&] { world.center.post(quorvelCurrentSetDidFinishSwitch, std::string("7")); });
  world.onMain([&] { world.center.post(quorvelCurrentSetChanged, Payload::userInfo("s", 7)); });
  // One millisecond short of the limit the wait must still be open; the next one completes exactly
  // 10 seconds.
  world.clock.advance(9999ms);
  EXPECT_FALSE(wait->result.has_value());

  world.clock.advance(1ms);
  EXPECT_EQ(wait->result, false);

  // A notice after the time-out changes nothing.
  world.finishSwitch(7, Payload::userInfo("s", 7));
  EXPECT_EQ(wait->result, false);
}

// The record is consulted when a wait starts; a wait already running is ended by the notice.
// Whoever records an id must therefore also post, or waits in progress run to their limit and
// answer false.
TEST(SetSwitchAwaiter, ARecordWithoutItsNoticeDoesNotEndAWaitAlreadyRunning) {
  AwaiterWorld world;
  const auto wait = world.startWait(3);
  world.record(3);
  EXPECT_FALSE(wait->result.has_value());
  world.clock.advance(10s);
  EXPECT_EQ(wait->result, false);
}

TEST(SetSwitchAwaiter, OneNoticeEndsEveryWaitForItsRequest) {
  AwaiterWorld world;
  const auto first = world.startWait(4);
  const auto second = world.startWait(4);
  const auto other = world.startWait(5);

  world.finishSwitch(4, Payload::userInfo("s", 4));

  EXPECT_EQ(first->result, true);
  EXPECT_EQ(second->result, true);
  EXPECT_FALSE(other->result.has_value());
  world.clock.advance(10s);
  EXPECT_EQ(other->result, false);
}

TEST(SetSwitchAwaiter, AWaitFromAnotherQueueResumesThereWithTheAnswer) {
  AwaiterWorld world;
  platform::SerialQueue actor("test.actor", world.manual);

  // The finish arrives on the main queue and the time-out comes from the clock, so the two waits
  // check the return to the actor queue on both ways out.
  const auto early = world.startWait(2, &actor);
  world.finishSwitch(2, Payload::userInfo("s", 2));
  const auto timedOut = world.startWait(9, &actor);
  world.clock.advance(10s);

  EXPECT_EQ(early->result, true);
  EXPECT_TRUE(early->resumedOnItsQueue);
  EXPECT_EQ(timedOut->result, false);
  EXPECT_TRUE(timedOut->resumedOnItsQueue);
}

TEST(SetSwitchAwaiter, ACancelledCallerStillReceivesTheAnswer) {
  AwaiterWorld world;
  const auto wait = world.startWait(6);
  wait->task.cancel();
  world.manual.runUntilIdle();
  // Still empty after the cancel has been processed: cancelling neither ends the wait nor yields
  // an early false.
  EXPECT_FALSE(wait->result.has_value());

  world.finishSwitch(6, Payload::userInfo("s", 6));
  EXPECT_EQ(wait->result, true);
}

// The ids recorded in order, those that must then answer at once, and, where one is pushed out,
// the id that must not.
struct MemoryCase {
  std::string name;
  std::vector<std::uint64_t> recorded;
  std::vector<std::uint64_t> remembered;
  std::optional<std::uint64_t> forgotten;
};

// Both ends are included, so range(1, 65) holds 65 ids. A first above last gives an empty list.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// Keeps order and duplicates, since the cases depend on when an id is repeated.
std::vector<std::uint64_t> joined(std::vector<std::vector<std::uint64_t>> parts) {
  std::vector<std::uint64_t> ids;
  for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
  return ids;
}

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class SetSwitchAwaiterMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(SetSwitchAwaiterMemory, RemembersTheLast64DifferentIds) {
  const MemoryCase& c = GetParam();
  AwaiterWorld world;
  for (const std::uint64_t id : c.recorded) world.record(id);

  for (const std::uint64_t id : c.remembered) {
    EXPECT_EQ(world.startWait(id)->result, true) << "id " << id;
  }
  if (c.forgotten) {
    // A forgotten id is waited for like one never recorded: until its notice or the time limit.
    const auto wait = world.startWait(*c.forgotten);
    EXPECT_FALSE(wait->result.has_value());
    world.clock.advance(10s);
    EXPECT_EQ(wait->result, false);
  }
}

// The ids 1 to 65 exceed the 64 places by one, so 1 goes and 2 stays. In the second case 66
// records hold 64 different ids, so 1 survives. In the third, 1 is recorded again before 65
// arrives and is still the one dropped; had the repeat renewed it, 2 would have gone. In the last,
// a stored 0 would have pushed out 1.
INSTANTIATE_TEST_SUITE_P(
    SetSwitchAwaiter, SetSwitchAwaiterMemory,
    testing::Values(MemoryCase{"sixtyFiveIdsForgetTheFirst", range(1, 65), {2, 33, 65}, 1},
                    MemoryCase{"aRepeatedIdKeepsOneEntryAndPushesNothingOut",
                               joined({range(1, 63), {63, 63}, {64}}),
                               {1, 64},
                               std::nullopt},
                    MemoryCase{
                        "aRepeatedIdIsNotMovedToTheEnd", joined({range(1, 64), {1}, {65}}), {2, 65}, 1},
                    MemoryCase{"zeroTakesNoPlace", joined({{0}, range(1, 64)}), {1, 64}, std::nullopt}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });

TEST(SetSwitchAwaiterDeathTest, RecordingOffTheMainQueueIsFatal) {
  // This style runs the test binary anew for the child process instead of going on from a fork,
  // which matters once threads may exist. The world is built inside the statement, so it lives in
  // the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AwaiterWorld world;
        world.awaiter.recordCompletion(1);
      },
      testing_support::fatalMessage(
          "SetSwitchAwaiter.recordCompletion(requestId:) called off the main queue"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
