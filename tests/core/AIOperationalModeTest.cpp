// A Set's AI operational mode: raw values, the per-Set key, reading per Set / legacy / current, and
// the writes with the main-queue change notice.
#include "core/models/AIOperationalMode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

// Members are built in declaration order and destroyed in reverse, so their order matters:
// defaults needs dir, mainQueue needs executor, and notice needs mainQueue and center. The
// observation comes last, so it is destroyed before the counters that its callback writes to.
class AIOperationalModeTest : public ::testing::Test {
 protected:
  // How many change notices reached the main queue, and whether each arrived there.
  int noticesDelivered() {
    // Queued work runs only here, so a test that reads delivered directly sees the state before
    // delivery. The count is a running total for the whole test and is not reset between calls.
    executor.runUntilIdle();
    return delivered;
  }

  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::ManualExecutor executor;
  platform::MainQueue mainQueue{executor};
  platform::NotificationCenter center;
  AIOperationalModeChangeNotice notice{mainQueue, center};
  int delivered = 0;
  // This is only ever and-ed, so one notice off the main queue leaves it false for the rest of the
  // test. It is also true when nothing has arrived, which is why tests check the count first.
  bool allOnMainQueue = true;
  // The notice carries no payload: an observer learns that a mode changed but not which one, and
  // has to read the value itself.
  platform::NotificationCenter::Observation observation =
      center.addObserver(std::string(AIOperationalModeSettings::kChangedNotification),
                         [this](const platform::Notification& notification) {
                           ++delivered;
                           allOnMainQueue = allOnMainQueue && mainQueue.isCurrent();
                           EXPECT_FALSE(notification.payload.has_value());
                         });
};

TEST(AIOperationalModeRawValueTest, ExactCaseSensitiveRawValues) {
  // An assertion rather than an expectation, because the next line indexes the list.
  ASSERT_EQ(kAllAIOperationalModes.size(), 2u);
  EXPECT_EQ(kAllAIOperationalModes[0], AIOperationalMode::online);
  EXPECT_EQ(rawValue(AIOperationalMode::online), "online");
  EXPECT_EQ(rawValue(AIOperationalMode::mixed), "mixed");
  EXPECT_EQ(aiOperationalModeFromRawValue("online"), AIOperationalMode::online);
  EXPECT_EQ(aiOperationalModeFromRawValue("mixed"), AIOperationalMode::mixed);
  // Raw values are neither trimmed nor case-folded, unlike Set ids. An unknown text gives nothing
  // here; turning that into online is left to the reading methods.
  for (const char* other : {"", "Mixed", "MIXED", " mixed", "offline", "local"}) {
    EXPECT_EQ(aiOperationalModeFromRawValue(other), std::nullopt) << other;
  }
}

TEST(AIOperationalModeKeyTest, SetIdIsTrimmedAndLowerCased) {
  EXPECT_EQ(AIOperationalModeSettings::userDefaultsKey("  Work \n"), "set.work.aiOperationalMode");
  EXPECT_EQ(AIOperationalModeSettings::userDefaultsKey("AB12-cd"), "set.ab12-cd.aiOperationalMode");
}

TEST_F(AIOperationalModeTest, ModeOfASetReadsPerSetThenLegacy) {
  // One row of stored values and the mode they must give; nullopt leaves that key absent, which is
  // not the same as holding an unknown text.
  struct Case {
    const char* name;
    const char* setId;
    std::optional<std::string> perSetValue;  // under "set.work.aiOperationalMode"
    std::optional<std::string> legacyValue;
    AIOperationalMode expected;
  };
  // A per-Set value that is present decides even when it is unknown: "local" beside a legacy
  // "mixed" gives online, not mixed. A blank id does not reach the legacy key either, so the last
  // row gives online although both keys hold "mixed".
  const std::vector<Case> cases = {
      {"nothing stored", "Work", std::nullopt, std::nullopt, AIOperationalMode::online},
      {"per-Set mixed", " WORK ", "mixed", std::nullopt, AIOperationalMode::mixed},
      {"per-Set online beats legacy mixed", "work", "online", "mixed", AIOperationalMode::online},
      {"absent per-Set falls back to legacy", "work", std::nullopt, "mixed", AIOperationalMode::mixed},
      {"letter case differs: online", "work", "Mixed", std::nullopt, AIOperationalMode::online},
      {"unknown per-Set value does not fall back", "work", "local", "mixed", AIOperationalMode::online},
      {"blank id reads no key", " \t\n", "mixed", "mixed", AIOperationalMode::online},
  };
  for (const Case& c : cases) {
    // All rows share one store, so both keys are cleared first. Otherwise the "online" stored by
    // the third row would still be there for the fourth, which expects an absent per-Set value and
    // the legacy "mixed".
    defaults.remove("set.work.aiOperationalMode");
    defaults.remove("aiOperationalMode");
    if (c.perSetValue) defaults.setString("set.work.aiOperationalMode", *c.perSetValue);
    if (c.legacyValue) defaults.setString("aiOperationalMode", *c.legacyValue);
    EXPECT_EQ(AIOperationalModeSettings::mode(c.setId, defaults), c.expected) << c.name;
  }
}

TEST_F(AIOperationalModeTest, CurrentFollowsTheCurrentSetOrTheLegacyValue) {
  EXPECT_EQ(AIOperationalModeSettings::current(defaults), AIOperationalMode::online);

  defaults.setString("aiOperationalMode", "mixed");
  EXPECT_EQ(AIOperationalModeSettings::current(defaults), AIOperationalMode::mixed);
  // A blank current id counts as no current Set, so the legacy value is read. This differs from
  // mode(), which gives online for a blank id without looking at the legacy key.
  defaults.setString("dataSets.currentSetId", "   ");
  EXPECT_EQ(AIOperationalModeSettings::current(defaults), AIOperationalMode::mixed);

  defaults.setString("dataSets.currentSetId", "  Work ");
  // The legacy key still holds "mixed", so online can come only from the Set's key. The swapped
  // pair below rules out that it was merely the default.
  defaults.setString("set.work.aiOperationalMode", "online");
  EXPECT_EQ(AIOperationalModeSettings::current(defaults), AIOperationalMode::online);
  defaults.setString("set.work.aiOperationalMode", "mixed");
  defaults.setString("aiOperationalMode", "online");
  EXPECT_EQ(AIOperationalModeSettings::current(defaults), AIOperationalMode::mixed);
}

TEST_F(AIOperationalModeTest, SetWritesTheSetKeyAndPostsOneNoticeOnTheMainQueue) {
  AIOperationalModeSettings::set(AIOperationalMode::mixed, " Work ", defaults, notice);
  EXPECT_EQ(defaults.string("set.work.aiOperationalMode"), "mixed");
  // A write for a Set leaves the legacy key alone, so Sets without a value of their own are not
  // affected.
  EXPECT_FALSE(defaults.contains("aiOperationalMode"));
  // Readable at once; the notice comes later, from the main queue.
  EXPECT_EQ(AIOperationalModeSettings::mode("work", defaults), AIOperationalMode::mixed);
  // Read directly on purpose: noticesDelivered() would run the queue and hide a notice posted from
  // inside set().
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(noticesDelivered(), 1);
  EXPECT_TRUE(allOnMainQueue);

  // An unchanged value still posts.
  AIOperationalModeSettings::set(AIOperationalMode::mixed, "work", defaults, notice);
  EXPECT_EQ(noticesDelivered(), 2);

  // A blank id writes the legacy key.
  AIOperationalModeSettings::set(AIOperationalMode::mixed, "\n", defaults, notice);
  // A blank id is written to the legacy key, yet mode() with a blank id does not read it back;
  // current() does when no Set is current.
  EXPECT_EQ(defaults.string("aiOperationalMode"), "mixed");
  EXPECT_EQ(noticesDelivered(), 3);
}

TEST_F(AIOperationalModeTest, SetCurrentWritesTheCurrentSetOrTheLegacyKey) {
  AIOperationalModeSettings::setCurrent(AIOperationalMode::mixed, defaults, notice);
  EXPECT_EQ(defaults.string("aiOperationalMode"), "mixed");

  defaults.setString("dataSets.currentSetId", " S3 ");
  AIOperationalModeSettings::setCurrent(AIOperationalMode::online, defaults, notice);
  EXPECT_EQ(defaults.string("set.s3.aiOperationalMode"), "online");
  // The legacy key keeps the "mixed" of the first write, so switching to a current Set redirects
  // writes without touching the shared value.
  EXPECT_EQ(defaults.string("aiOperationalMode"), "mixed");
  EXPECT_EQ(AIOperationalModeSettings::current(defaults), AIOperationalMode::online);
  EXPECT_EQ(noticesDelivered(), 2);
  EXPECT_TRUE(allOnMainQueue);
}

TEST_F(AIOperationalModeTest, TheChangeHookRunsOnTheMainQueueRightAfterEachNotice) {
  // What the hook saw: the mode written, the notices delivered so far, and where it ran.
  struct Call {
    AIOperationalMode mode;
    // Taken from delivered at the moment the hook runs, which shows its order relative to the
    // observer.
    int noticesBefore;
    bool onMainQueue;
  };
  std::vector<Call> calls;
  AIOperationalModeSettings::installChangeHook([&](AIOperationalMode mode) {
    calls.push_back({mode, delivered, mainQueue.isCurrent()});
  });
  AIOperationalModeSettings::set(AIOperationalMode::online, "work", defaults, notice);
  AIOperationalModeSettings::set(AIOperationalMode::mixed, "", defaults, notice);
  // Both writes are done, but the hook waits for the main queue just as the notices do.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(noticesDelivered(), 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].mode, AIOperationalMode::online);
  // The expected order is notice, hook, notice, hook, which gives 1 and then 2. If both notices
  // went out before the first hook call, this would be 2.
  EXPECT_EQ(calls[0].noticesBefore, 1);
  EXPECT_EQ(calls[1].mode, AIOperationalMode::mixed);
  EXPECT_EQ(calls[1].noticesBefore, 2);
  EXPECT_TRUE(calls[0].onMainQueue && calls[1].onMainQueue);

  // With nullptr installed, a write still posts its notice, bringing the total to three, but no
  // further call is recorded.
  AIOperationalModeSettings::installChangeHook(nullptr);
  AIOperationalModeSettings::set(AIOperationalMode::online, "work", defaults, notice);
  EXPECT_EQ(noticesDelivered(), 3);
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
