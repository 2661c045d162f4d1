// The counters as one snapshot: launches and the days since the first one by calendar day, the
// one-time seeding of the help total, the chat sums and the 64-bit number counters.
#include "analytics/AnalyticsCounters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/AnalyticsTestCalendar.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;
using testing_support::zurichCalendar;
using testing_support::zurichTime;
using ChatScope = AnalyticsCounters::ChatScope;

// The directory comes before the defaults because their path is built from it. Members are
// destroyed in reverse, so the directory also outlives the store.
struct CountersWorld {
  AnalyticsCounters::Snapshot snapshotAt(std::chrono::system_clock::time_point now) {
    // The time and the calendar are passed in, so the day counts depend neither on the machine's
    // clock nor on its time zone.
    return AnalyticsCounters::snapshot(defaults, now, *calendar);
  }
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  std::unique_ptr<icu::Calendar> calendar = zurichCalendar();
};

TEST(AnalyticsCountersSnapshotTest, AFreshStoreReadsZeroInEveryFieldAndEveryScope) {
  CountersWorld world;
  const AnalyticsCounters::Snapshot snapshot = world.snapshotAt(zurichTime(2025, 3, 10, 12, 0));
  EXPECT_EQ(snapshot.launchesTotal, 0);
  EXPECT_EQ(snapshot.daysSinceFirstLaunch, 0);
  EXPECT_EQ(snapshot.helpAccessedTotal, 0);
  EXPECT_EQ(snapshot.mcpSearchFollowupsRank410Total, 0);
  EXPECT_EQ(snapshot.webAccessAuthFailuresTotal, 0);
  ASSERT_EQ(snapshot.searchesByScope.size(), 5U);
  // at() throws for a missing key, so a scope that was never counted still needs its entry with 0.
  // Together with the size above, this rules out extra scopes as well.
  for (const std::string_view scope : AnalyticsCounters::kSearchScopes) {
    EXPECT_EQ(snapshot.searchesByScope.at(std::string(scope)), 0) << scope;
  }
  for (const auto* map :
       {&snapshot.chatsStartedByScope, &snapshot.chatsCompletedByScope, &snapshot.chatsContinuedByScope,
        &snapshot.chatTurnsByScope, &snapshot.chatDurationMSByScope, &snapshot.chatCostMicrosByScope}) {
    ASSERT_EQ(map->size(), 7U);
    for (const auto& [scope, value] : *map) EXPECT_EQ(value, 0) << AnalyticsCounters::rawValue(scope);
  }
}

// From 10 March 9:00 to 10 April 0:01 only 30 days, 14 hours and 1 minute pass, as one night loses
// an hour. Dividing the elapsed time by 24 hours would give 30, while counting dates gives 31. A
// time before the first launch yields 0, not -1.
TEST(AnalyticsCountersSnapshotTest, DaysSinceTheFirstLaunchChangeAtLocalMidnight) {
  CountersWorld world;
  AnalyticsCounters::recordLaunch(world.defaults, zurichTime(2025, 3, 10, 9, 0));
  AnalyticsCounters::recordLaunch(world.defaults, zurichTime(2025, 3, 10, 23, 58));

  const AnalyticsCounters::Snapshot sameDay = world.snapshotAt(zurichTime(2025, 3, 10, 23, 59));
  EXPECT_EQ(sameDay.launchesTotal, 2);
  EXPECT_EQ(sameDay.daysSinceFirstLaunch, 0);
  // Fifteen hours later, but the next day: one day.
  EXPECT_EQ(world.snapshotAt(zurichTime(2025, 3, 11, 0, 1)).daysSinceFirstLaunch, 1);
  // Across the spring change of the clocks (30 March) the days still count whole.
  EXPECT_EQ(world.snapshotAt(zurichTime(2025, 4, 10, 0, 1)).daysSinceFirstLaunch, 31);
  // A clock set back before the first launch.
  EXPECT_EQ(world.snapshotAt(zurichTime(2025, 3, 9, 12, 0)).daysSinceFirstLaunch, 0);
}

// The launch itself still counts, but it does not overwrite the unreadable value. With no usable
// start date the days stay 0, even two months later.
TEST(AnalyticsCountersSnapshotTest, AFirstLaunchValueThatIsNoDateCountsAsNoneAndStays) {
  CountersWorld world;
  world.defaults.setString("analytics_first_launch_date", "yesterday");
  AnalyticsCounters::recordLaunch(world.defaults, zurichTime(2025, 3, 10, 9, 0));
  EXPECT_EQ(world.defaults.string("analytics_first_launch_date"), "yesterday");
  const AnalyticsCounters::Snapshot snapshot = world.snapshotAt(zurichTime(2025, 5, 10, 9, 0));
  EXPECT_EQ(snapshot.launchesTotal, 1);
  EXPECT_EQ(snapshot.daysSinceFirstLaunch, 0);
}

// The four counters add up to 2 + 1 + 0 + 3 = 6. The seeding takes the larger of that sum and the
// stored total: 4 becomes 6, while 9 stays 9.
TEST(AnalyticsCountersSnapshotTest, TheHelpTotalIsRaisedOnceToTheSumOfTheFourHelpCounters) {
  struct Case {
    const char* name;
    std::int64_t storedTotal;
    // Tells whether a launch does the seeding or the first snapshot has to do it.
    bool throughLaunch;
    std::int64_t expected;
  };
  for (const Case& c : {Case{"launch raises", 4, true, 6}, Case{"snapshot raises", 4, false, 6},
                        Case{"a larger total stays", 9, true, 9}}) {
    SCOPED_TRACE(c.name);
    CountersWorld world;
    world.defaults.setInteger("analytics_help_homepage_opened_total", 2);
    world.defaults.setInteger("analytics_help_documentation_opened_total", 1);
    world.defaults.setInteger("analytics_help_knowledgebase_chat_started_total", 0);
    world.defaults.setInteger("analytics_help_walkthrough_started_total", 3);
    world.defaults.setInteger("analytics_help_accessed_total", c.storedTotal);
    const auto now = zurichTime(2025, 3, 10, 9, 0);
    if (c.throughLaunch) AnalyticsCounters::recordLaunch(world.defaults, now);
    EXPECT_EQ(world.snapshotAt(now).helpAccessedTotal, c.expected);
    // In the case without a launch only the snapshot has run, so taking one also writes to the
    // store.
    EXPECT_TRUE(world.defaults.boolean("analytics_help_accessed_seeded_v1"));

    // Seeded once: the four counters no longer move the total, only a help access does.
    AnalyticsCounters::incrementHelpHomepageOpened(world.defaults);
    AnalyticsCounters::incrementHelpWalkthroughStarted(world.defaults);
    // After the two increments the four counters add up to 8. A second seeding by this launch
    // would lift the total from 6 to 8 in the first two cases.
    AnalyticsCounters::recordLaunch(world.defaults, now);
    EXPECT_EQ(world.snapshotAt(now).helpAccessedTotal, c.expected);
    AnalyticsCounters::incrementHelpAccessed(world.defaults);
    EXPECT_EQ(world.snapshotAt(now).helpAccessedTotal, c.expected + 1);
  }
}

// The three numbers are turns, duration and cost, and each is judged by itself. For timePeriod the
// turns are 2 with -1 skipped, the duration is 10 with -5 skipped, and the cost is 700 with -3
// skipped. The count of chats rises on both calls regardless.
TEST(AnalyticsCountersSnapshotTest, ChatResultsAddOnlyWhatIsAboveZero) {
  CountersWorld world;
  AnalyticsCounters::recordChatCompleted(ChatScope::kb, 0, 1500, 0, world.defaults);
  AnalyticsCounters::recordChatContinued(ChatScope::timePeriod, 2, -5, 700, world.defaults);
  AnalyticsCounters::recordChatContinued(ChatScope::timePeriod, -1, 10, -3, world.defaults);
  AnalyticsCounters::incrementChatStarted(ChatScope::timePeriod, world.defaults);

  EXPECT_EQ(world.defaults.integer("analytics_chat_completed_scope_kb"), 1);
  EXPECT_EQ(world.defaults.integer("analytics_chat_duration_ms_scope_kb"), 1500);
  // A zero amount is not written at all, so the key stays absent instead of holding 0.
  EXPECT_FALSE(world.defaults.contains("analytics_chat_turns_scope_kb"));
  EXPECT_FALSE(world.defaults.contains("analytics_chat_cost_micros_scope_kb"));

  const AnalyticsCounters::Snapshot snapshot = world.snapshotAt(zurichTime(2025, 3, 10, 9, 0));
  EXPECT_EQ(snapshot.chatsContinuedByScope.at(ChatScope::timePeriod), 2);
  EXPECT_EQ(snapshot.chatTurnsByScope.at(ChatScope::timePeriod), 2);
  EXPECT_EQ(snapshot.chatDurationMSByScope.at(ChatScope::timePeriod), 10);
  EXPECT_EQ(snapshot.chatCostMicrosByScope.at(ChatScope::timePeriod), 700);
  EXPECT_EQ(snapshot.chatsStartedByScope.at(ChatScope::timePeriod), 1);
  // The key is built from the raw value time_period, not from the spelling of the enumerator.
  // Changing a raw value would orphan the counts already stored.
  EXPECT_EQ(world.defaults.integer("analytics_chat_started_scope_time_period"), 1);
}

// The text "12" reads as 0, so adding 5 gives 5 and not 17. The cost starts one below the maximum,
// and adding 10 must stop at INT64_MAX, since signed overflow is undefined.
TEST(AnalyticsCountersSnapshotTest, NumberCountersReadOnlyAStoredNumberAndStopAtTheTop) {
  CountersWorld world;
  world.defaults.setString("analytics_chat_duration_ms_scope_item", "12");
  world.defaults.setInteger("analytics_chat_cost_micros_scope_item", INT64_MAX - 1);
  const auto now = zurichTime(2025, 3, 10, 9, 0);
  EXPECT_EQ(world.snapshotAt(now).chatDurationMSByScope.at(ChatScope::item), 0);

  AnalyticsCounters::recordChatCompleted(ChatScope::item, 1, 5, 10, world.defaults);
  const AnalyticsCounters::Snapshot snapshot = world.snapshotAt(now);
  EXPECT_EQ(snapshot.chatDurationMSByScope.at(ChatScope::item), 5);
  // Compares the stored JSON itself: the write has replaced the text by a number, not by the text
  // "5".
  EXPECT_EQ(world.defaults.object("analytics_chat_duration_ms_scope_item"), nlohmann::json(5));
  EXPECT_EQ(snapshot.chatCostMicrosByScope.at(ChatScope::item), INT64_MAX);
}

// The lookup neither trims nor changes case. An unknown text gives an empty optional, not a
// default scope.
TEST(AnalyticsCountersSnapshotTest, ChatScopesAreFoundByTheirExactRawValue) {
  EXPECT_EQ(AnalyticsCounters::chatScope("time_period"), ChatScope::timePeriod);
  EXPECT_EQ(AnalyticsCounters::chatScope("kb"), ChatScope::kb);
  EXPECT_EQ(AnalyticsCounters::chatScope("timePeriod"), std::nullopt);
  EXPECT_EQ(AnalyticsCounters::chatScope(" kb"), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
