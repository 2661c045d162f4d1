// Usage events: the local counters first, then the gate, the value rules, the MCP metadata filter,
// opened links and the help entry points.
#include "analytics/LiveAnalyticsService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/AnalyticsServiceWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;
using testing_support::AnalyticsServiceWorld;
using Strings = std::vector<std::string>;

// The track calls just queue their work, and settle() runs it. Three different kinds of event are
// mixed so that the order of the names proves one shared queue rather than one per kind.
TEST(LiveAnalyticsServiceTest, CallsReturnAtOnceAndTheirJobsRunInArrivalOrder) {
  AnalyticsServiceWorld world;
  world.service().trackChatStarted("kb", "online", "gpt");
  world.service().trackSearchCommitted("titles", false, 3, 0.01);
  world.service().trackContactSupport("help_menu");
  EXPECT_TRUE(world.telemetry.events.empty());
  // The counter is raised inside the queued job as well, so it still reads 0 after the call has
  // returned.
  EXPECT_EQ(world.defaults.integer("analytics_chat_started_scope_kb"), 0);
  world.settle();
  EXPECT_EQ(world.eventNames(), (Strings{"chat_started", "search_committed", "help_accessed"}));
}

// Local counters and sent events are separate results of the same call. A change that moved the
// gate check ahead of the counting would leave the counters below at 0 and fail here.
TEST(LiveAnalyticsServiceTest, CountersAreBumpedBeforeTheGateAndAClosedGateSendsNothing) {
  struct Case {
    const char* name;
    bool optedOut;
    bool started;
  };
  // Each case closes the gate in one way alone: the first has a running client and a stored
  // opt-out, the second has no opt-out and a client that is not started.
  for (const Case& c : {Case{"opted out", true, true}, Case{"client not started", false, false}}) {
    SCOPED_TRACE(c.name);
    AnalyticsServiceWorld world;
    // Both switches are set before launch(), so work done at launch already meets the closed gate.
    world.defaults.setBool(AnalyticsConsent::kOptedOutKey, c.optedOut);
    world.telemetry.started = c.started;
    world.launch();
    // Launching may record profiles by itself. The test remembers how many there are and later
    // asks only that the six calls add none.
    const int profilesAtLaunch = static_cast<int>(world.telemetry.profiles.size());
    LiveAnalyticsService& service = world.service();
    service.trackChatStarted("kb", "online", "x");
    service.trackChatCompleted("kb", 1, 10, 1, 1, 1, "online", "x");
    service.trackChatContinued("kb", 1, 10, 1, 1, 1, "online", "x");
    service.trackWalkthroughHelpStarted("timeline_status");
    service.trackKnowledgebaseHelpStarted("summary_toolbar");
    service.trackExternalLinkOpened("documentation_home", "help_menu");
    world.settle();
    // Time moves on after the jobs have run, so that work put off to a later moment would also
    // show up in the checks that follow.
    world.advance(std::chrono::seconds(10));

    EXPECT_TRUE(world.telemetry.events.empty());
    EXPECT_TRUE(world.telemetry.increments.empty());
    EXPECT_EQ(static_cast<int>(world.telemetry.profiles.size()), profilesAtLaunch);
    EXPECT_EQ(world.defaults.integer("analytics_chat_started_scope_kb"), 1);
    EXPECT_EQ(world.defaults.integer("analytics_chat_completed_scope_kb"), 1);
    EXPECT_EQ(world.defaults.integer("analytics_chat_continued_scope_kb"), 1);
    // Turns are summed over completed and continued chats: one from each call gives 2, and the
    // started chat adds none.
    EXPECT_EQ(world.defaults.integer("analytics_chat_turns_scope_kb"), 2);
    EXPECT_EQ(world.defaults.integer("analytics_help_walkthrough_started_total"), 1);
    EXPECT_EQ(world.defaults.integer("analytics_help_knowledgebase_chat_started_total"), 1);
    // Walkthrough help, knowledge base help and the documentation link each add one to this shared
    // total, which gives 3. The first two also raise a counter of their own.
    EXPECT_EQ(world.defaults.integer("analytics_help_accessed_total"), 3);
  }
}

// Durations arrive in seconds and leave as whole milliseconds, rounded to the nearest: 0.0004 s is
// 0.4 ms and becomes 0, while 0.0005 s is 0.5 ms and becomes 1. Negative durations and counts are
// raised to 0, so -2.0 s is sent as 0 and -3 results as 0.
TEST(LiveAnalyticsServiceTest, SearchEventsRoundDurationsAndRaiseNegativeCounts) {
  AnalyticsServiceWorld world;
  world.service().trackSearchCommitted("semantic", true, 4, 0.0004);
  world.service().trackSearchCommitted("titles", false, -3, 0.0005);
  world.service().trackSearchCommitted("full", false, 1, -2.0);
  world.settle();
  ASSERT_EQ(world.telemetry.events.size(), 3U);
  // Comparing the whole object also proves that no further property is sent; the two later events
  // are checked only where they differ.
  EXPECT_EQ(
      world.telemetry.events[0].properties,
      (Json{{"scope", "semantic"}, {"fuzzy_titles_enabled", true}, {"result_count", 4}, {"duration_ms", 0}}));
  EXPECT_EQ(world.telemetry.events[1].properties["duration_ms"], 1);
  EXPECT_EQ(world.telemetry.events[1].properties["result_count"], 0);
  EXPECT_EQ(world.telemetry.events[2].properties["duration_ms"], 0);
  // The name of the profile increment is "searches_" followed by the scope, and it grows by one
  // per search whatever the result count.
  EXPECT_EQ(world.telemetry.increments[0], (std::pair<std::string, std::int64_t>{"searches_semantic", 1}));
  // The search controller counts searches itself.
  EXPECT_FALSE(world.defaults.contains("analytics_search_count_semantic"));
}

// The four calls differ in their scope, so that each property, increment and stored counter below
// can be traced back to one call.
TEST(LiveAnalyticsServiceTest, ChatEventsCarryTheirPropertiesAndProfileIncrements) {
  AnalyticsServiceWorld world;
  LiveAnalyticsService& service = world.service();
  // The mode is trimmed and lowercased, which turns " ONLINE " into "online", and an empty model
  // name is reported as "unknown" instead of being left out.
  service.trackChatStarted("time_period", " ONLINE ", "");
  // The -4 completion tokens are raised to 0 while the numbers beside them pass unchanged. In the
  // model name the space and the hyphen both become underscores.
  service.trackChatCompleted("item", 1, 1200, 50, -4, 300, "mixed", "Claude 3-Opus");
  // A model name made of separators alone leaves nothing after cleaning, so it ends as "unknown"
  // just like an empty one.
  service.trackChatContinued("search", 2, 10, 1, 2, 3, "online", "---");
  // This call takes four numbers where trackChatCompleted takes five, yet its event carries both
  // turns_count and duration_ms. Both are 0 below, and the -1 is the one argument that raising to
  // 0 can have changed.
  service.trackChatFailed("tag", -1, 5, 6, 7, "online", "x", "NSURLErrorDomain", -1009);
  world.settle();

  ASSERT_EQ(world.telemetry.events.size(), 4U);
  EXPECT_EQ(world.telemetry.events[0].properties,
            (Json{{"scope", "time_period"}, {"mode", "online"}, {"model_family", "unknown"}}));
  EXPECT_EQ(world.telemetry.events[1].properties, (Json{{"scope", "item"},
                                                        {"mode", "mixed"},
                                                        {"turns_count", 1},
                                                        {"duration_ms", 1200},
                                                        {"prompt_tokens", 50},
                                                        {"completion_tokens", 0},
                                                        {"cost_micros", 300},
                                                        {"model_family", "claude_3_opus"}}));
  // A continued chat reports the turns it added under a key of its own, so they cannot be mistaken
  // for the chat's total.
  EXPECT_EQ(world.telemetry.events[2].properties["added_turns_count"], 2);
  EXPECT_FALSE(world.telemetry.events[2].properties.contains("turns_count"));
  EXPECT_EQ(world.telemetry.events[2].properties["model_family"], "unknown");
  const Json& failed = world.telemetry.events[3].properties;
  EXPECT_EQ(failed["turns_count"], 0);
  EXPECT_EQ(failed["duration_ms"], 0);
  // The error domain goes through the same cleaning as other text, which lowercases it. The error
  // code keeps its sign, unlike counts and durations, because negative codes carry meaning.
  EXPECT_EQ(failed["error_domain"], "nsurlerrordomain");
  EXPECT_EQ(failed["error_code"], -1009);
  // Each increment is 1 per chat and not per turn: the continued chat had two added turns and
  // still adds 1. The failed chat adds no entry, so four events go with three increments.
  EXPECT_EQ(
      world.telemetry.increments,
      (std::vector<std::pair<std::string, std::int64_t>>{
          {"chats_started_time_period", 1}, {"chats_completed_item", 1}, {"chats_continued_search", 1}}));
  // A failed chat has no counter of its own.
  EXPECT_FALSE(world.defaults.contains("analytics_chat_completed_scope_tag"));
  // The cost is kept in the local store by scope too, so the 300 from the completed chat appears
  // both here and in its event.
  EXPECT_EQ(world.defaults.integer("analytics_chat_cost_micros_scope_item"), 300);
}

// Scopes are matched exactly. "timePeriod" is not the known "time_period", and an unknown scope
// drops the whole call rather than being cleaned or counted under another name.
TEST(LiveAnalyticsServiceTest, AChatScopeTheCountersDoNotKnowIsNeitherCountedNorSent) {
  AnalyticsServiceWorld world;
  world.service().trackChatStarted("timePeriod", "online", "x");
  world.service().trackChatCompleted("", 1, 10, 1, 1, 1, "online", "x");
  world.settle();
  EXPECT_TRUE(world.telemetry.events.empty());
  EXPECT_FALSE(world.defaults.contains("analytics_chat_started_scope_timePeriod"));
  EXPECT_FALSE(world.defaults.contains("analytics_chat_completed_scope_"));
  // An unknown scope must not fall back to "all", which would quietly inflate that counter.
  EXPECT_FALSE(world.defaults.contains("analytics_chat_started_scope_all"));
}

// The status class is the hundreds digit followed by "xx", except that 0 gives "unknown". So 404
// becomes "4xx" and 99 becomes "0xx".
TEST(LiveAnalyticsServiceTest, ConnectorAndWebAccessEventsClassifyTheirStatus) {
  AnalyticsServiceWorld world;
  LiveAnalyticsService& service = world.service();
  // Status 0 counts as success for a request, although its class is unknown; the 0.25 s become 250
  // ms.
  service.trackMCPRequest("Search", 0, 0.25, Json::object());
  service.trackMCPRequest("item", 404, 0.001, Json::object());
  // The same status 0 is a failure here, because the method called decides and not the number.
  service.trackMCPFailure("item", 0, 0.0, Json::object());
  // Mode and route are cleaned like other text: the capital is lowered, and the slash in
  // "api/items" becomes an underscore.
  service.trackWebAccessRequest("Tailscale", "api/items", 99, 0.002);
  service.trackWebAccessFailure("local", "login", 429, 0.0);
  world.settle();

  ASSERT_EQ(world.telemetry.events.size(), 5U);
  EXPECT_EQ(world.telemetry.events[0].properties, (Json{{"tool_category", "search"},
                                                        {"status", "success"},
                                                        {"status_class", "unknown"},
                                                        {"duration_ms", 250}}));
  EXPECT_EQ(world.telemetry.events[1].properties["status"], "failure");
  EXPECT_EQ(world.telemetry.events[1].properties["status_class"], "4xx");
  EXPECT_EQ(world.telemetry.events[2].properties, (Json{{"tool_category", "item"},
                                                        {"status", "failure"},
                                                        {"status_class", "unknown"},
                                                        {"duration_ms", 0},
                                                        {"error_domain", "webserver_mcp"},
                                                        {"error_code", 0}}));
  EXPECT_EQ(world.telemetry.events[3].properties, (Json{{"access_mode", "tailscale"},
                                                        {"route_family", "api_items"},
                                                        {"status_class", "0xx"},
                                                        {"duration_ms", 2}}));
  // The error domain is fixed by the method, "webserver" here and "webserver_mcp" for the
  // connector, and the status is repeated as the error code.
  EXPECT_EQ(world.telemetry.events[4].properties["error_domain"], "webserver");
  EXPECT_EQ(world.telemetry.events[4].properties["error_code"], 429);
  EXPECT_EQ(world.eventNames(),
            (Strings{"mcp_request", "mcp_request", "mcp_failed", "web_access_request", "web_access_failed"}));
  // The web server keeps these counters itself.
  EXPECT_FALSE(world.defaults.contains("analytics_mcp_requests_total"));
  EXPECT_FALSE(world.defaults.contains("analytics_web_access_tailscale_requests_total"));
}

TEST(LiveAnalyticsServiceTest, TheMCPMetadataKeepsOnlyAllowListedCleanEntries) {
  // The longest text that the filter accepts; one more character, as in fallback_reason below,
  // drops the entry.
  const std::string letters64(64, 'a');
  // The entries that get lost hold a negative number, a text with a hyphen, a key outside the
  // list, a text that is too long, a text in place of a number, a number in place of a text, a
  // fraction and an empty text. One bad entry costs only itself, unlike in the payload policy,
  // where it refuses the whole map.
  const Json metadata{{"page", 2},
                      {"page_size", -1},
                      {"effective_scope", " SEMANTIC "},
                      {"followed_search", true},
                      {"search_rank_bucket", "a-b"},
                      {"x", 1},
                      {"query_shape", letters64},
                      {"fallback_reason", std::string(65, 'a')},
                      {"result_count", "3"},
                      {"requested_scope", 3},
                      {"hints_count", 0},
                      {"token_count_bucket", "Über_100"},
                      {"summary_count", 1.5},
                      {"auto_route_reason", ""}};
  // Texts that pass are trimmed and lowercased, beyond ASCII as well, so the capital in "Über_100"
  // is lowered. Other characters are not repaired: "a-b" is dropped instead of becoming "a_b".
  // Zero is a valid count and stays.
  EXPECT_EQ(LiveAnalyticsService::safeMCPMetadata(metadata), (Json{{"page", 2},
                                                                   {"effective_scope", "semantic"},
                                                                   {"followed_search", true},
                                                                   {"query_shape", letters64},
                                                                   {"hints_count", 0},
                                                                   {"token_count_bucket", "über_100"}}));

  // The event's own properties come after the filter and win.
  AnalyticsServiceWorld world;
  world.service().trackMCPRequest("search", 200, 0.0,
                                  Json{{"page", 2},
                                       {"page_size", -1},
                                       {"effective_scope", " SEMANTIC "},
                                       {"followed_search", true},
                                       {"search_rank_bucket", "a-b"},
                                       {"x", 1}});
  world.settle();
  ASSERT_EQ(world.telemetry.events.size(), 1U);
  // The three surviving entries and the four properties of the event share one flat object, and
  // nothing shows that other entries were dropped.
  EXPECT_EQ(world.telemetry.events[0].properties, (Json{{"page", 2},
                                                        {"effective_scope", "semantic"},
                                                        {"followed_search", true},
                                                        {"tool_category", "search"},
                                                        {"status", "success"},
                                                        {"status_class", "2xx"},
                                                        {"duration_ms", 0}}));
}

// The pair of link and trigger decides the outcome: a help access, a feedback event or nothing.
// Cases with the same link and different triggers show that neither value is enough alone.
TEST(LiveAnalyticsServiceTest, OpenedLinksBecomeHelpAccessesFeedbackOrNothing) {
  struct Case {
    const char* linkID;
    const char* trigger;
    Strings events;
    Json properties;
    // Expected value of the shared help counter, which rises with a help access but not with a
    // feedback event.
    std::int64_t helpTotal;
  };
  // Link and trigger are compared as written, with no cleaning first. "help_menu_x" makes the
  // release notes a help access, while "Help_menu_x" and the settings page's own trigger do not.
  // The contact link gives nothing here even from the help menu, since trackContactSupport is the
  // call that reports it.
  const std::vector<Case> cases = {
      {"apple_shortcuts_save_guide",
       "settings_server_shortcut_setup",
       {"help_accessed"},
       Json{{"surface", "apple_shortcuts_save_guide"}, {"trigger", "settings_server_shortcut_setup"}},
       1},
      {"about_release_notes", "settings_about_release_notes", {}, Json(), 0},
      {"feedback_form",
       "timeline_status_feedback",
       {"feedback_opened"},
       Json{{"link_id", "feedback_form"}, {"trigger", "timeline_status_feedback"}},
       0},
      {"contact_support", "help_menu", {}, Json(), 0},
      {"about_release_notes",
       "help_menu_x",
       {"help_accessed"},
       Json{{"surface", "about_release_notes"}, {"trigger", "help_menu_x"}},
       1},
      {"about_release_notes", "Help_menu_x", {}, Json(), 0},
      {"product_homepage",
       "settings_about",
       {"help_accessed"},
       Json{{"surface", "product_homepage"}, {"trigger", "settings_about"}},
       1},
      {"release_notes",
       "status_walkthrough_tip",
       {"help_accessed"},
       Json{{"surface", "release_notes"}, {"trigger", "status_walkthrough_tip"}},
       1},
      {"KEYBOARD_SHORTCUTS", "settings", {}, Json(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.linkID) + " " + c.trigger);
    // A new world for each case starts the counters at 0 and the event list empty, so that one
    // link cannot affect the next.
    AnalyticsServiceWorld world;
    world.service().trackExternalLinkOpened(c.linkID, c.trigger);
    world.settle();
    EXPECT_EQ(world.eventNames(), c.events);
    // Cases that expect no event carry a null Json and have no first event to look at.
    if (!c.events.empty()) {
      EXPECT_EQ(world.telemetry.events[0].properties, c.properties);
    }
    EXPECT_EQ(world.defaults.integer("analytics_help_accessed_total"), c.helpTotal);
    // This is checked for each case, so it covers the homepage link too: that one raises the
    // general help counter and no counter of its own.
    EXPECT_FALSE(world.defaults.contains("analytics_help_homepage_opened_total"));
  }
}

// The caller supplies only the trigger. The surface is fixed by the method, which keeps the names
// in the events independent of the place in the interface where help was opened.
TEST(LiveAnalyticsServiceTest, HelpEntryPointsCountThenReportTheirFixedSurface) {
  AnalyticsServiceWorld world;
  LiveAnalyticsService& service = world.service();
  service.trackContactSupport("help_menu");
  service.trackWalkthroughHelpStarted("timeline_status");
  service.trackKnowledgebaseHelpStarted("summary_toolbar");
  world.settle();

  ASSERT_EQ(world.telemetry.events.size(), 3U);
  EXPECT_EQ(world.telemetry.events[0].properties,
            (Json{{"surface", "contact_support"}, {"trigger", "help_menu"}}));
  EXPECT_EQ(world.telemetry.events[1].properties["surface"], "walkthrough");
  EXPECT_EQ(world.telemetry.events[2].properties["surface"], "kb_chat");
  // Each of the three calls adds one increment for the same profile total, next to its event.
  EXPECT_EQ(world.telemetry.increments.size(), 3U);
  EXPECT_EQ(world.telemetry.increments[0], (std::pair<std::string, std::int64_t>{"help_accessed_total", 1}));
  EXPECT_EQ(world.defaults.integer("analytics_help_accessed_total"), 3);
  EXPECT_EQ(world.defaults.integer("analytics_help_walkthrough_started_total"), 1);
  EXPECT_EQ(world.defaults.integer("analytics_help_knowledgebase_chat_started_total"), 1);
}

// Text is lowercased, each run of other characters becomes one underscore, and underscores at the
// ends are dropped: "a - b" gives "a_b", and so does "__a__b__". Letters outside ASCII are kept,
// and text with nothing left gives "unknown" so that a key built from it has no empty part.
TEST(LiveAnalyticsServiceTest, TextValuesAreSanitisedIntoIdentifiers) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c : {Case{" Claude 3-Opus ", "claude_3_opus"}, Case{"---", "unknown"}, Case{"", "unknown"},
                        Case{"  \n", "unknown"}, Case{"__a__b__", "a_b"}, Case{"Ärger/ÖL", "ärger_öl"},
                        Case{"time_period", "time_period"}, Case{"a - b", "a_b"}}) {
    EXPECT_EQ(LiveAnalyticsService::sanitizedUserPropertyKeyComponent(c.text), c.expected) << c.text;
  }
}

TEST(LiveAnalyticsServiceTest, TheStoredOptOutReachesTheClientAndAbsentChangesNothing) {
  AnalyticsServiceWorld world;
  // An absent key differs from a stored false: absent means that the client is not told anything,
  // while the false stored further down is passed on.
  world.defaults.remove(AnalyticsConsent::kOptedOutKey);
  world.service().syncOptOutPreferenceFromDefaults();
  world.settle();
  EXPECT_TRUE(world.telemetry.optOuts.empty());

  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, true);
  world.service().syncOptOutPreferenceFromDefaults();
  // Settling after each sync finishes its job before the stored value changes again, so the later
  // false cannot take the place of the true, whenever the job reads the store.
  world.settle();
  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  world.service().syncOptOutPreferenceFromDefaults();
  world.settle();
  // Both values arrive, in order, which shows that opting back in is forwarded just as opting out
  // is.
  EXPECT_EQ(world.telemetry.optOuts, (std::vector<bool>{true, false}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
