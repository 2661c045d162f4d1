// End to end through the real telemetry client to a collector on 127.0.0.1: a library, a search,
// chats and connector requests whose texts all carry a marker, and an event with a prohibited key.
// Whatever the service sends, no byte the collector receives carries the marker.
#include "analytics/LiveAnalyticsService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/AnalyticsClient.h"
#include "analytics/AnalyticsConsent.h"
#include "analytics/AnalyticsTestCalendar.h"
#include "analytics/TelemetryCollector.h"
#include "analytics/ZuviRezedProfileIdentifier.h"
#include "analytics/ZuviRezedTelemetryService.h"
#include "core/shell/BuildInfo.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemReadTestSupport.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/DriveManualExecutor.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string lowercasedCopy(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(AnalyticsPrivacyEndToEndTest, NothingOfTheLibraryOrTheUsersTextsLeavesTheMachine) {
  // The library, on a real database file.
  testing_support::ItemReadWorld dbWorld;
  testing_support::TestDatabase db(dbWorld.options());
  // The marker sits in the names, paths, addresses, titles and the tag. The source types stay
  // unmarked, since they become part of property names such as sources_mail.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sets(id, name) VALUES ('S1', 'QZX Set');"
        "INSERT INTO sources(id, type, namespace, display_name, set_id, is_active, is_internal) VALUES"
        "  (1, 'folder', 'folder:/home/u/QZX-notes', 'QZX Notes', 'S1', 1, 0),"
        "  (2, 'mail', 'mail:QZX@example.com', 'QZX Mail', 'S1', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, title_model, deleted) VALUES"
        "  (1, 1, '/home/u/QZX-notes/QZX-a.md', 'QZX-a.md', 'QZX title', 0),"
        "  (2, 2, 'QZX-message-id', 'QZX subject', 'QZX mail title', 0);"
        "INSERT INTO tags(id, name) VALUES (1, 'QZX-tag');"
        "INSERT INTO item_tags(item_id, tag_id, source) VALUES (1, 1, 'user');",
        "analytics-privacy.test");
  });

  // The real telemetry client, sending to the collector.
  testing_support::TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  // Stored before the client starts, so the whole run happens under an explicit yes.
  defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  testing_support::TelemetryCollector collector;
  platform::ManualExecutor queue;
  platform::ManualClock clock(queue);
  platform::NotificationCenter center;
  platform::HttpClient http;
  const BuildInfo build({{std::string(BuildInfo::kAnalyticsClientIdKey), "cid"},
                         {std::string(BuildInfo::kAnalyticsClientSecretKey), "csecret"},
                         {std::string(BuildInfo::kAnalyticsBaseUrlKey), collector.baseURL()},
                         {std::string(BuildInfo::kVersionKey), "1.4"},
                         {std::string(BuildInfo::kBuildKey), "212"}});
  ZuviRezedTelemetryService::Options telemetryOptions;
  telemetryOptions.defaults = &defaults;
  // Captures the build information by reference, so that object must outlive the telemetry client;
  // it is declared earlier for this reason.
  telemetryOptions.configurationProvider = [&build] {
    return BackendServicesConfig::resolvedAnalyticsEndpoint(build);
  };
  telemetryOptions.profileIdentifier = std::make_shared<LiveZuviRezedProfileIdentifier>(http);
  telemetryOptions.analyticsClient = std::make_shared<AnalyticsClient>(http, queue.executor());
  telemetryOptions.executor = queue.executor();
  telemetryOptions.versionInfo = AppVersionInfo(build);
  telemetryOptions.buildConfiguration = "release";
  const auto telemetry = std::make_shared<ZuviRezedTelemetryService>(std::move(telemetryOptions));
  telemetry->startIfConfigured("id-1");
  // Lets the client's own first two requests arrive before the analytics service is created.
  ASSERT_TRUE(collector.driveUntilCount(queue, 2));

  LiveAnalyticsService::Options options;
  options.defaults = &defaults;
  // A raw pointer: the shared pointer above keeps the client alive for as long as the service uses
  // it.
  options.telemetry = telemetry.get();
  options.notificationCenter = &center;
  options.clock = &clock;
  options.executor = queue.executor();
  options.calendar = [] { return testing_support::zurichCalendar(); };
  LiveAnalyticsService service(std::move(options));

  // The database runs on a manual executor of its own. Each poll therefore drives that one as well
  // as the queue; otherwise a library read would never finish and the profile waiting for it would
  // never be sent.
  const auto drive = [&](const std::function<bool()>& done) {
    return testing_support::driveUntil(queue, [&] {
      dbWorld.manual.runUntilIdle();
      return done();
    });
  };
  // The empty default makes a body without a type count as no match.
  const auto identifies = [&] {
    const std::vector<Json> bodies = collector.bodies();
    return std::count_if(bodies.begin(), bodies.end(),
                         [](const Json& body) { return body.value("type", "") == "identify"; });
  };
  const auto hasEvent = [&](const std::string& name) {
    const std::vector<Json> bodies = collector.bodies();
    return std::any_of(bodies.begin(), bodies.end(), [&](const Json& body) {
      // The type is tested first, so the payload is looked up in track bodies only.
      return body.value("type", "") == "track" && body["payload"].value("name", "") == name;
    });
  };

  service.onAppLaunch(db.db());
  // Waits for two, so that a single identify is not taken for the launch profile.
  ASSERT_TRUE(drive([&] { return identifies() >= 2; })) << "no launch profile";

  service.trackSearchCommitted("semantic", true, 2, 0.02);  // the search for "QZX-query"
  service.trackChatStarted("kb", "online", "gpt-4o");
  service.trackChatCompleted("kb", 1, 900, 120, 80, 1500, "online", "gpt-4o");
  service.trackChatFailed("item", 10, 1, 0, 0, "online", "gpt-4o", "OpenRouter", 429);
  // The metadata mixes a marked query with a harmless scope, so the marker search below fails if
  // the map is passed on whole.
  service.trackMCPRequest("search", 200, 0.05, Json{{"query", "QZX-meta"}, {"effective_scope", "semantic"}});
  service.trackMCPFailure("item", 404, 0.01, Json{{"query", "QZX-meta"}, {"fallback_reason", "QZX meta"}});
  // Goes straight to the client, past the service, so it tests the client's own filter. The
  // prohibited key costs the whole event, the harmless count included: no item_exported may
  // arrive.
  telemetry->trackEvent("item_exported", Json{{"file_name", "QZX-f"}, {"count", 1}});
  service.trackWebAccessRequest("local", "items", 200, 0.01);
  // Waiting for the event sent last gives the earlier ones time to arrive, which the absence check
  // for item_exported relies on.
  ASSERT_TRUE(drive([&] { return hasEvent("web_access_request"); }));

  // The debounced profile after the events.
  const auto beforeDebounce = identifies();
  center.post(quorvelItemsMutated);
  // The notice has to be handled before time moves. Only then is there a timer that the 5 seconds
  // can run out.
  queue.runUntilIdle();
  clock.advance(5s);
  ASSERT_TRUE(drive([&] { return identifies() > beforeDebounce; })) << "no profile after the changes";

  const std::vector<Json> bodies = collector.bodies();
  EXPECT_TRUE(hasEvent("search_committed"));
  EXPECT_TRUE(hasEvent("chat_completed"));
  EXPECT_TRUE(hasEvent("mcp_failed"));
  EXPECT_FALSE(hasEvent("item_exported"));
  // Parsed bodies and raw requests must match in number, or a request could miss the marker
  // search.
  ASSERT_EQ(collector.received().size(), bodies.size());
  for (const Json& body : bodies) {
    const std::string bytes = body.dump();
    // A body that failed to parse dumps as a short placeholder and would pass the text searches,
    // so it is ruled out here.
    EXPECT_FALSE(body.is_discarded());
    // Lowercasing first catches the marker in either case: "QZX-Tag" becomes "qzx-tag" and is
    // found.
    EXPECT_EQ(lowercasedCopy(bytes).find("qzx"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("file_name"), std::string::npos) << bytes;
  }
  // The profile did carry the library's shape.
  const Json& lastProfile = *std::find_if(
      bodies.rbegin(), bodies.rend(), [](const Json& body) { return body.value("type", "") == "identify"; });
  // Without these numbers an empty profile would pass the marker search too. One mail source and
  // two items show that the marked rows were really read.
  EXPECT_EQ(lastProfile["payload"]["properties"]["sources_mail"], 1);
  EXPECT_EQ(lastProfile["payload"]["properties"]["total_items"], 2);

  telemetry->shutdown();
  // Runs what the shutdown left on the queue while the objects it may use still exist.
  queue.runUntilIdle();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
