// The installation's profile: sent at once at launch, then once 5 seconds after the last of a burst
// of changes, built from the library's counts, the settings and every counter.
#include "analytics/LiveAnalyticsService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/AnalyticsServiceWorld.h"
#include "core/models/AIOperationalMode.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemReadTestSupport.h"
#include "database/sources/SetNotifications.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;
using testing_support::AnalyticsServiceWorld;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The placeholder entry keeps a missing key apart from a stored empty list. A stored value that is
// not a list of strings makes the conversion throw.
Strings componentsUnder(const platform::UserDefaults& defaults, std::string_view key) {
  const std::optional<Json> stored = defaults.object(key);
  if (!stored) return {"<absent>"};
  return stored->get<Strings>();
}

TEST(AnalyticsProfileSnapshotTest, NothingIsScheduledBeforeTheLaunchWhichSendsAtOnce) {
  AnalyticsServiceWorld world;
  world.service().trackSearchCommitted("titles", false, 1, 0.1);
  world.service().scheduleProfileSnapshotAfterCounterChange();
  world.center.post(quorvelItemsMutated);
  world.settle();
  // Far longer than the 5-second delay, so an empty list means that nothing was scheduled, not
  // that a profile is still waiting.
  world.advance(30s);
  EXPECT_TRUE(world.telemetry.profiles.empty());
  EXPECT_EQ(world.libraryReads, 0);

  world.launch();
  ASSERT_EQ(world.telemetry.profiles.size(), 1U);
  // Already 1 in the very first profile: the launch is counted before the map is built.
  EXPECT_EQ(world.telemetry.profiles[0]["launches_total"], 1);
  EXPECT_EQ(world.telemetry.availabilityQuestions, 1);
  // The launch profile is sent directly and leaves no delayed second one behind.
  EXPECT_EQ(world.clock.pendingTimers(), 0U);
}

TEST(AnalyticsProfileSnapshotTest, ABurstOfChangesGivesOneProfileFiveSecondsAfterTheLast) {
  AnalyticsServiceWorld world;
  world.launch();
  ASSERT_EQ(world.telemetry.profiles.size(), 1U);

  for (int i = 0; i < 20; ++i) {
    if (i > 0) world.advance(3s / 19);
    world.center.post(quorvelItemsMutated);
  }
  // Handles the posted notices before the clock moves on, so that the delay is measured from the
  // last of them.
  world.settle();
  // Stops one millisecond short of the delay; the next step of 1ms then shows that the profile is
  // due at exactly 5 seconds.
  world.advance(5s - 1ms);
  EXPECT_EQ(world.telemetry.profiles.size(), 1U);
  world.advance(1ms);
  EXPECT_EQ(world.telemetry.profiles.size(), 2U);
  // One read for the launch and one for the whole burst: twenty notices do not cost twenty reads
  // of the library.
  EXPECT_EQ(world.libraryReads, 2);
  world.advance(60s);
  EXPECT_EQ(world.telemetry.profiles.size(), 2U);
}

TEST(AnalyticsProfileSnapshotTest, EachOfTheSixNoticesAndEverySentEventAskForAProfile) {
  const std::vector<std::string_view> notices = {AIOperationalModeSettings::kChangedNotification,
                                                 quorvelCurrentSetChanged,
                                                 quorvelDataSetsChanged,
                                                 quorvelActiveSourcesChanged,
                                                 quorvelItemsMutated,
                                                 quorvelOpenRouterCostUpdated};
  AnalyticsServiceWorld world;
  world.launch();
  // Starts at 1 for the launch profile. The six notices bring it to 7, the web request to 8, the
  // second launch to 9 and the last notice to 10.
  std::size_t expected = 1;
  for (const std::string_view notice : notices) {
    SCOPED_TRACE(std::string(notice));
    world.center.post(notice, std::string("payload is not read"));
    world.settle();
    // Each notice gets its full delay before the next is posted; otherwise they would merge into
    // one profile and the count would fall behind.
    world.advance(5s);
    EXPECT_EQ(world.telemetry.profiles.size(), ++expected);
  }
  world.service().trackWebAccessRequest("local", "items", 200, 0.1);
  world.settle();
  world.advance(5s);
  EXPECT_EQ(world.telemetry.profiles.size(), ++expected);
  // A second launch call replaces the provider without doubling the observers.
  world.launch();
  // The second launch sends a profile of its own at once, which has to be counted before the next
  // comparison.
  ++expected;
  world.center.post(quorvelItemsMutated);
  world.settle();
  world.advance(5s);
  EXPECT_EQ(world.telemetry.profiles.size(), ++expected);
}

TEST(AnalyticsProfileSnapshotTest, OptedOutAtLaunchCountsTheLaunchAndOptingInSendsFiveSecondsLater) {
  AnalyticsServiceWorld world;
  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, true);
  world.launch();
  // The launch counter is local, so it rises even when nothing may be sent.
  EXPECT_EQ(world.defaults.integer("analytics_launches_total"), 1);
  EXPECT_TRUE(world.telemetry.profiles.empty());
  // With the opt-out set, the launch does not even ask the client whether it is available.
  EXPECT_EQ(world.telemetry.availabilityQuestions, 0);
  world.center.post(quorvelItemsMutated);
  world.settle();
  world.advance(10s);
  EXPECT_TRUE(world.telemetry.profiles.empty());

  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  // Changing the setting alone sends nothing. This call hands the answer to the client and also
  // starts the 5-second delay for a profile.
  world.service().syncOptOutPreferenceFromDefaults();
  world.settle();
  // A single entry also shows that the launch itself did not hand the earlier opt-out to the
  // client.
  EXPECT_EQ(world.telemetry.optOuts, (std::vector<bool>{false}));
  world.advance(5s - 1ms);
  EXPECT_TRUE(world.telemetry.profiles.empty());
  world.advance(1ms);
  EXPECT_EQ(world.telemetry.profiles.size(), 1U);
}

TEST(AnalyticsProfileSnapshotTest, NoLaunchAvailabilityMeansNoLaunchProfileButALaterChangeMaySend) {
  AnalyticsServiceWorld world;
  // The two flags answer different questions: the launch awaits availability, while later profiles
  // depend on whether the client has started.
  world.telemetry.available = false;
  world.telemetry.started = false;
  world.launch();
  EXPECT_TRUE(world.telemetry.profiles.empty());
  world.center.post(quorvelDataSetsChanged);
  world.settle();
  world.advance(5s);
  EXPECT_TRUE(world.telemetry.profiles.empty());
  // A client that has not started stops the work before the library is read, not just before
  // sending.
  EXPECT_EQ(world.libraryReads, 0);

  // Availability stays false here, so the profile that follows shows that a negative answer at
  // launch does not block later ones.
  world.telemetry.started = true;
  world.center.post(quorvelDataSetsChanged);
  world.settle();
  world.advance(5s);
  EXPECT_EQ(world.telemetry.profiles.size(), 1U);
}

TEST(AnalyticsProfileSnapshotTest, ATypeThatDisappearsIsReportedAsZeroInExactlyOneProfile) {
  AnalyticsServiceWorld world;
  // The empty type is reported as "unknown". Mail has a source but no items, and still gets both
  // properties: sources_mail is 1 and items_mail is 0.
  world.library.sourcesByType = {{"mail", 1}, {"folder", 2}, {"", 1}};
  world.library.itemsByType = {{"folder", 10}, {"", 3}};
  world.launch();
  ASSERT_EQ(world.telemetry.profiles.size(), 1U);
  const Json& first = world.telemetry.profiles[0];
  EXPECT_EQ(first["sources_mail"], 1);
  EXPECT_EQ(first["items_mail"], 0);
  EXPECT_EQ(first["sources_folder"], 2);
  EXPECT_EQ(first["items_folder"], 10);
  EXPECT_EQ(first["sources_unknown"], 1);
  EXPECT_EQ(first["items_unknown"], 3);
  // This stored list is how a later profile knows which types were reported before. It holds the
  // cleaned names in sorted order.
  EXPECT_EQ(componentsUnder(world.defaults, LiveAnalyticsService::kSourceTypeComponentsKey),
            (Strings{"folder", "mail", "unknown"}));

  world.library.sourcesByType = {{"folder", 2}};
  world.library.itemsByType = {{"folder", 10}};
  // The first round finds mail and unknown in the stored list but not in the library, and reports
  // them as 0. The list then shrinks to folder, so the second round no longer mentions them.
  for (int round = 0; round < 2; ++round) {
    world.service().scheduleProfileSnapshotAfterCounterChange();
    world.settle();
    // Each round waits out its own delay; two requests within 5 seconds would give only one
    // profile and the zero step could not be told from the step after it.
    world.advance(5s);
  }
  ASSERT_EQ(world.telemetry.profiles.size(), 3U);
  const Json& second = world.telemetry.profiles[1];
  EXPECT_EQ(second["sources_mail"], 0);
  EXPECT_EQ(second["items_mail"], 0);
  EXPECT_EQ(second["sources_unknown"], 0);
  const Json& third = world.telemetry.profiles[2];
  // The property has to be missing, not zero: the zero is sent once and not repeated.
  EXPECT_FALSE(third.contains("sources_mail"));
  EXPECT_FALSE(third.contains("items_mail"));
  EXPECT_FALSE(third.contains("sources_unknown"));
  EXPECT_EQ(third["sources_folder"], 2);
}

TEST(AnalyticsProfileSnapshotTest, TheOlderComponentsKeyIsReadWhenTheNewerHoldsNoListAndNeverWritten) {
  AnalyticsServiceWorld world;
  // Two plain strings in braces make a JSON array, which is the shape the stored list has.
  world.defaults.setObject(LiveAnalyticsService::kLegacySourceTypeComponentsKey, Json{"feedbin", "folder"});
  // The newer key is present but holds text, so presence alone must not stop the fallback to the
  // older key.
  world.defaults.setString(LiveAnalyticsService::kSourceTypeComponentsKey, "not a list");
  world.library.sourcesByType = {{"folder", 1}};
  world.launch();
  ASSERT_EQ(world.telemetry.profiles.size(), 1U);
  // Feedbin appears only in the older list, so its zero proves that this list was read.
  EXPECT_EQ(world.telemetry.profiles[0]["sources_feedbin"], 0);
  EXPECT_EQ(world.telemetry.profiles[0]["items_feedbin"], 0);
  // The launch replaces the unusable text with the current types, while the older key keeps both
  // of its entries.
  EXPECT_EQ(componentsUnder(world.defaults, LiveAnalyticsService::kSourceTypeComponentsKey),
            Strings{"folder"});
  EXPECT_EQ(componentsUnder(world.defaults, LiveAnalyticsService::kLegacySourceTypeComponentsKey),
            (Strings{"feedbin", "folder"}));
}

TEST(AnalyticsProfileSnapshotTest, TheMapCarriesTheLibrarySettingsEveryCounterAndTheSpend) {
  AnalyticsServiceWorld world;
  // The totals are values of their own, not sums over the types: total_items is 7 although the
  // item map adds up to 106. The type selected_total is there to collide with a counter's property
  // name.
  world.library = {{{"folder", 2}, {"selected_total", 1}}, {{"folder", 7}, {"selected_total", 99}}, 7, 3, 3};
  world.values = {1500000, 250, true, false};
  // The mode is stored per set, so the current set's id decides which mode the profile reports.
  world.defaults.setString("dataSets.currentSetId", "S1");
  world.defaults.setString(AIOperationalModeSettings::userDefaultsKey("S1"), "mixed");
  // Stored keys and profile names differ: this one comes out as searches_deep, and the chat cost
  // with scope_kb as chat_cost_micros_kb.
  world.defaults.setInteger("analytics_search_count_deep", 4);
  world.defaults.setInteger("analytics_items_selected_total", 12);
  world.defaults.setInteger("analytics_chat_cost_micros_scope_kb", 42);
  world.defaults.setInteger("analytics_mcp_search_followups_rank_2_3_total", 5);
  world.launch();
  ASSERT_EQ(world.telemetry.profiles.size(), 1U);
  const Json& profile = world.telemetry.profiles[0];

  EXPECT_EQ(profile["app_release"], "1.4 (212)");
  EXPECT_EQ(profile["build_configuration"], "release");
  EXPECT_EQ(profile["total_items"], 7);
  EXPECT_EQ(profile["set_count"], 3);
  EXPECT_EQ(profile["source_count_total"], 3);
  EXPECT_EQ(profile["web_access_internal_enabled"], true);
  EXPECT_EQ(profile["web_access_tailscale_enabled"], false);
  EXPECT_EQ(profile["ai_mode"], "mixed");
  EXPECT_EQ(profile["launches_total"], 1);
  EXPECT_EQ(profile["days_since_first_launch"], 0);
  EXPECT_EQ(profile["searches_deep"], 4);
  // A counter that was never stored is sent as 0 and not left out.
  EXPECT_EQ(profile["searches_semantic"], 0);
  EXPECT_EQ(profile["chat_cost_micros_kb"], 42);
  EXPECT_EQ(profile["chats_started_time_period"], 0);
  EXPECT_EQ(profile["mcp_search_followups_rank_2_3_total"], 5);
  EXPECT_EQ(profile["openrouter_cost_current_month_micros"], 1500000);
  EXPECT_EQ(profile["openrouter_cost_last_month_micros"], 250);
  // The values are asked for once per profile and with the injected clock's time, so a test
  // controls the moment they refer to.
  ASSERT_EQ(world.valuesAskedAt.size(), 1U);
  EXPECT_EQ(world.valuesAskedAt[0], world.clock.wallNow());
  // A source type whose property collides with a counter: the counter wins.
  EXPECT_EQ(profile["items_selected_total"], 12);
  EXPECT_EQ(profile["sources_selected_total"], 1);

  std::set<std::string> chatProperties;
  for (const auto& [name, value] : profile.items()) {
    if (name.starts_with("chat")) chatProperties.insert(name);
    // Only text, booleans and whole numbers are allowed; a fraction, a null or a nested value
    // fails here under its property's name.
    EXPECT_TRUE(value.is_string() || value.is_boolean() || value.is_number_integer()) << name;
  }
  // Seven scopes times six prefixes make 42. Together with the loop below this fixes the exact
  // set: none is missing and no other property starts with "chat".
  EXPECT_EQ(chatProperties.size(), 42U);
  for (const char* scope : {"item", "selection", "all", "kb", "tag", "search", "time_period"}) {
    for (const char* prefix : {"chats_started_", "chats_completed_", "chats_continued_", "chat_turns_",
                               "chat_duration_ms_", "chat_cost_micros_"}) {
      EXPECT_TRUE(chatProperties.contains(std::string(prefix) + scope)) << prefix << scope;
    }
  }
  // Most of these were never stored, so the list checks that each name is present even without a
  // count.
  for (const char* name : {"help_homepage_opened",
                           "help_documentation_opened",
                           "help_kb_chat_started",
                           "help_walkthrough_started",
                           "help_accessed_total",
                           "mcp_requests_total",
                           "mcp_errors_total",
                           "mcp_searches_total",
                           "mcp_searches_semantic_total",
                           "mcp_searches_summary_total",
                           "mcp_search_followups_total",
                           "mcp_search_followups_rank_1_total",
                           "mcp_search_followups_rank_4_10_total",
                           "web_access_local_requests_total",
                           "web_access_tailscale_requests_total",
                           "web_access_auth_failures_total",
                           "items_selected_total",
                           "searches_titles",
                           "searches_tags",
                           "searches_full"}) {
    EXPECT_TRUE(profile.contains(name)) << name;
  }
}

TEST(AnalyticsProfileSnapshotTest, TheLaunchCountsTheLibraryOfARealDatabase) {
  testing_support::ItemReadWorld dbWorld;
  testing_support::TestDatabase db(dbWorld.options());
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sets(id, name) VALUES ('S1', 'One'), ('S2', 'Two');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
        "  (1, 'folder', 'f1', 'S1', 1, 0), (2, 'mail', 'm1', 'S2', 0, 0), (3, 'folder', 'f2', 'S2', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, deleted) VALUES"
        "  (1, 1, 'a', 'a', 0), (2, 1, 'b', 'b', 0), (3, 3, 'c', 'c', 1), (4, 2, 'd', 'd', 0);",
        "analytics-profile.test");
  });

  AnalyticsServiceWorld world;
  world.service().onAppLaunch(db.db());
  // The read passes between the service's executor and the database's, so both are run in turn
  // until a profile appears. The limit of 20 turns a lost step into a failed assertion instead of
  // an endless loop.
  for (int round = 0; round < 20 && world.telemetry.profiles.empty(); ++round) {
    world.settle();
    dbWorld.manual.runUntilIdle();
  }
  ASSERT_EQ(world.telemetry.profiles.size(), 1U);
  const Json& profile = world.telemetry.profiles[0];
  // Four items are stored, but item 3 is marked deleted, which leaves 3. Its source still counts,
  // giving two folder sources with two items; the inactive mail source and its item count as well.
  EXPECT_EQ(profile["total_items"], 3);
  EXPECT_EQ(profile["set_count"], 2);
  EXPECT_EQ(profile["source_count_total"], 3);
  EXPECT_EQ(profile["sources_folder"], 2);
  EXPECT_EQ(profile["items_folder"], 2);
  EXPECT_EQ(profile["sources_mail"], 1);
  EXPECT_EQ(profile["items_mail"], 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
