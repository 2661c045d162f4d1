// The telemetry service against a real collector on 127.0.0.1: the build's values are passed in,
// the settings live in a temporary file, the service's tasks (start-up evaluation, the client's
// sending, profile requests) run on one manual executor and the callers who wait on another, both
// driven by the test thread.
#include "analytics/ZuviRezedTelemetryService.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/AnalyticsClient.h"
#include "analytics/AnalyticsConsent.h"
#include "analytics/TelemetryCollector.h"
#include "analytics/ZuviRezedProfileIdentifier.h"
#include "core/shell/BuildInfo.h"
#include "platform/Coroutines.h"
#include "platform/HttpClient.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;
using testing_support::TelemetryCollector;
using testing_support::TempDir;

// One caller of awaitLaunchTelemetryAvailability on the callers' executor.
struct AvailabilityCaller {
  // Empty until the coroutine has its answer, so std::nullopt means the caller is still parked.
  // Comparing with false therefore also proves that the caller was answered.
  std::optional<bool> answer;
  // Grows only when co_await returns normally, so 1 shows that the caller was resumed once and
  // that a cancellation reached it as a value, not as an exception.
  int resumptions = 0;
  // Kept so that a test can cancel the caller while it is parked.
  platform::TaskHandle task;
};

// Holds what the service borrows and makes the service itself on the first call of service(), so a
// test can store a consent choice in defaults before that. Member order matters: build reads the
// collector's address while it is initialised, client needs http and serviceQueue, and made comes
// last so that the world lets go of the service before the objects it points to.
class TelemetryWorld {
 public:
  // The build's values; the collector's address unless another is given.
  explicit TelemetryWorld(std::optional<BuildInfo::Values> values = std::nullopt)
      : build(values ? *values : testBuildValues()) {}

  // The constructor calls this while it initialises build, when only the members declared before
  // build exist. collector is one of them, so its address can already be read.
  BuildInfo::Values testBuildValues() const {
    return {{std::string(BuildInfo::kAnalyticsClientIdKey), "cid"},
            {std::string(BuildInfo::kAnalyticsClientSecretKey), "csecret"},
            {std::string(BuildInfo::kAnalyticsBaseUrlKey), collector.baseURL()},
            {std::string(BuildInfo::kVersionKey), "1.4"},
            {std::string(BuildInfo::kBuildKey), "212"}};
  }

  // The first call builds the service and later calls return the same one, so one test works with
  // one service however often it asks.
  ZuviRezedTelemetryService& service() {
    if (!made) {
      ZuviRezedTelemetryService::Options options;
      options.defaults = &defaults;
      // Captures the world and reads build only when it is called, so the world must outlive the
      // service's use of it.
      options.configurationProvider = [this] {
        return BackendServicesConfig::resolvedAnalyticsEndpoint(build);
      };
      options.profileIdentifier = std::make_shared<LiveZuviRezedProfileIdentifier>(http);
      // The world's own client is handed in, which lets a test ask it isInitialized() apart from
      // what the service says about itself.
      options.analyticsClient = client;
      options.executor = serviceQueue.executor();
      options.versionInfo = AppVersionInfo(build);
      options.buildConfiguration = "relwithdebinfo";
      made = std::make_shared<ZuviRezedTelemetryService>(std::move(options));
    }
    return *made;
  }

  // Starts one caller on the callers' queue; a test has to run callers before it can expect an
  // answer. The record is shared between the test and the coroutine.
  std::shared_ptr<AvailabilityCaller> askAvailability() {
    auto caller = std::make_shared<AvailabilityCaller>();
    caller->task = platform::coSpawn(callers.executor(), [this, caller]() -> asio::awaitable<void> {
      auto waiting = service().awaitLaunchTelemetryAvailability();
      caller->answer = co_await std::move(waiting);
      ++caller->resumptions;
    });
    return caller;
  }

  // Callers run first so that they can ask and park, then the service's queue, then callers again
  // to receive the answers it produced. It does not wait for a number of requests to arrive;
  // expectBodies does that.
  void settle() {
    callers.runUntilIdle();
    serviceQueue.runUntilIdle();
    callers.runUntilIdle();
  }
  // Runs the service's tasks until the collector holds that many bodies; the test fails if it
  // does not get them.
  void expectBodies(std::size_t count) { ASSERT_TRUE(collector.driveUntilCount(serviceQueue, count)); }

  // Flattens each received body to one word so that the order can be compared: a track body whose
  // payload names app_launched becomes "track:app_launched", while an identify body stays
  // "identify".
  std::vector<std::string> types() const {
    std::vector<std::string> names;
    for (const Json& body : collector.bodies()) {
      // value() returns a copy, and binding it to a const reference keeps that copy alive to the
      // end of the loop body.
      const Json& payload = body.value("payload", Json::object());
      std::string type = body.value("type", "");
      if (type == "track") type += ":" + payload.value("name", "");
      names.push_back(type);
    }
    return names;
  }

  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  TelemetryCollector collector;
  // Two queues let a test finish the evaluation while the callers stand still, and so see on which
  // queue an answer is delivered.
  platform::ManualExecutor serviceQueue;
  platform::ManualExecutor callers;
  platform::HttpClient http;
  BuildInfo build;
  std::shared_ptr<AnalyticsClient> client = std::make_shared<AnalyticsClient>(http, serviceQueue.executor());
  std::shared_ptr<ZuviRezedTelemetryService> made;
};

// Both cases must end alike: callers get false before and after the start, and nothing reaches the
// collector. The second case replaces only the credentials, which shows that the placeholder
// address alone is enough to stop the service.
TEST(ZuviRezedTelemetryServiceTest, ABuildWithoutCredentialsOrServiceAddressSendsNothing) {
  TempDir unused;
  struct Case {
    const char* what;
    bool credentials;
  };
  for (const Case& c :
       {Case{"the build's own placeholders", false}, Case{"credentials, placeholder address", true}}) {
    BuildInfo::Values values = {
        {std::string(BuildInfo::kAnalyticsClientIdKey),
         std::string(BuildInfo::kAnalyticsClientIdPlaceholder)},
        {std::string(BuildInfo::kAnalyticsClientSecretKey),
         std::string(BuildInfo::kAnalyticsClientSecretPlaceholder)},
        {std::string(BuildInfo::kAnalyticsBaseUrlKey), std::string(BuildInfo::kAnalyticsBaseUrlPlaceholder)}};
    if (c.credentials) {
      values[std::string(BuildInfo::kAnalyticsClientIdKey)] = "cid";
      values[std::string(BuildInfo::kAnalyticsClientSecretKey)] = "csecret";
    }
    TelemetryWorld world(values);
    // Consent is stored as given, so a missing yes cannot be what keeps the requests back.
    world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
    ZuviRezedTelemetryService& service = world.service();
    const auto during = world.askAvailability();
    world.callers.runUntilIdle();

    service.startIfConfigured("abc");
    service.trackEvent("search_committed", Json{{"scope", "full"}});
    service.incrementProfileCounter("p", 1);
    service.identifyProfile(Json{{"a", 1}});
    // A yes is the other way to a start, as the consent test below shows, and it must not replace
    // the missing configuration.
    service.setAnalyticsOptedOut(false);
    world.settle();
    const auto after = world.askAvailability();
    world.settle();

    EXPECT_EQ(during->answer, false) << c.what;
    EXPECT_EQ(after->answer, false) << c.what;
    EXPECT_FALSE(service.isStarted()) << c.what;
    EXPECT_FALSE(world.client->isInitialized()) << c.what;
    EXPECT_EQ(world.collector.count(), 0U) << c.what;
  }
}

TEST(ZuviRezedTelemetryServiceTest, AConsentedLaunchIdentifiesTheInstallationThenSendsAppLaunchedOnce) {
  TelemetryWorld world;
  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  ZuviRezedTelemetryService& service = world.service();

  // The identifier is trimmed: the bodies below carry "id-1" without the spaces.
  service.startIfConfigured(" id-1 ");
  // Parked while the evaluation has not run yet.
  const auto during = world.askAvailability();
  world.callers.runUntilIdle();
  EXPECT_EQ(during->answer, std::nullopt);

  // Drives only the service's queue, so the evaluation ends and both requests arrive while the
  // parked caller has had no turn.
  world.expectBodies(2);
  // Answered on the callers' own executor, not inside the evaluation's job.
  EXPECT_EQ(during->answer, std::nullopt);
  world.callers.runUntilIdle();
  EXPECT_EQ(during->answer, true);
  // Asked after the evaluation, so the answer needs no further turn of the service's queue.
  const auto later = world.askAvailability();
  world.callers.runUntilIdle();
  EXPECT_EQ(later->answer, true);
  EXPECT_TRUE(service.isStarted());

  const std::vector<Json> bodies = world.collector.bodies();
  // Whole bodies are compared, so an extra field would fail; this first identify has no
  // "properties" key at all.
  EXPECT_EQ(bodies[0], (Json{{"type", "identify"}, {"payload", {{"profileId", "id-1"}}}}));
  // app_release joins the build's version and build number: "1.4" and "212" give "1.4 (212)".
  EXPECT_EQ(
      bodies[1],
      (Json{{"type", "track"},
            {"payload",
             {{"name", "app_launched"},
              {"profileId", "id-1"},
              {"properties", {{"build_configuration", "relwithdebinfo"}, {"app_release", "1.4 (212)"}}}}}}));
  const auto headers = world.collector.headersOf(0);
  EXPECT_EQ(headers.at("Content-Type"), "application/json");
  EXPECT_EQ(headers.at("zuvirezed-client-id"), "cid");
  EXPECT_EQ(headers.at("zuvirezed-client-secret"), "csecret");
  EXPECT_EQ(headers.at("zuvirezed-sdk-name"), "quorvel-analytics");
  EXPECT_EQ(headers.at("zuvirezed-sdk-version"), "0.0.1");
  EXPECT_EQ(headers.at("User-Agent"), LiveZuviRezedProfileIdentifier::userAgent());
  EXPECT_EQ(world.collector.received()[0].method, "POST");
  EXPECT_EQ(world.collector.received()[0].path, "/track");

  // A second start only refreshes the identifier: nothing is sent for it, as the next event shows.
  service.startIfConfigured("id-1");
  // Gives a request of the second start, if there were one, its chance to go out ahead of
  // chat_started, where types() would show it.
  world.settle();
  service.trackEvent("chat_started", Json{{"scope", "item"}});
  world.expectBodies(3);
  world.settle();
  EXPECT_EQ(world.types(),
            (std::vector<std::string>{"identify", "track:app_launched", "track:chat_started"}));
}

// The settings start without a stored choice, which counts as a no. The test then takes one
// service through yes, no and yes.
TEST(ZuviRezedTelemetryServiceTest, NothingLeavesUntilTheUserSaysYesAndNothingAfterNo) {
  TelemetryWorld world;
  ZuviRezedTelemetryService& service = world.service();

  service.startIfConfigured("id-1");
  const auto during = world.askAvailability();
  world.settle();
  EXPECT_EQ(during->answer, false);
  EXPECT_FALSE(service.isStarted());
  service.trackEvent("search_committed", Json::object());
  service.incrementProfileCounter("searches_total", 1);
  service.identifyProfile(Json{{"sets_total", 1}});
  world.settle();
  EXPECT_EQ(world.collector.count(), 0U);
  // Reading the missing choice must not store one: an undecided user stays undecided.
  EXPECT_FALSE(world.defaults.contains(AnalyticsConsent::kOptedOutKey));

  // The yes starts the service without a second startIfConfigured, so the identifier of the first
  // call has to be remembered; the increment at the end still carries "id-1".
  service.setAnalyticsOptedOut(false);
  world.expectBodies(2);
  EXPECT_EQ(world.types(), (std::vector<std::string>{"identify", "track:app_launched"}));
  EXPECT_FALSE(world.defaults.boolean(AnalyticsConsent::kOptedOutKey));

  service.setAnalyticsOptedOut(true);
  EXPECT_TRUE(world.defaults.boolean(AnalyticsConsent::kOptedOutKey));
  EXPECT_FALSE(service.isStarted());
  service.trackEvent("search_committed", Json::object());
  service.incrementProfileCounter("searches_total", 1);
  service.identifyProfile(Json{{"sets_total", 1}});
  world.settle();

  // Yes again: identified anew, "app_launched" not a second time; the next event shows nothing
  // from the time of the no was queued before it.
  service.setAnalyticsOptedOut(false);
  // The 2 differs from the 1 used during the no, so the last body cannot be a counter held back
  // from then. Four bodies are the two of the first yes, then identify and increment.
  service.incrementProfileCounter("searches_total", 2);
  world.expectBodies(4);
  world.settle();
  EXPECT_EQ(world.types(),
            (std::vector<std::string>{"identify", "track:app_launched", "identify", "increment"}));
  EXPECT_EQ(world.collector.bodies()[3],
            (Json{{"type", "increment"},
                  {"payload", {{"profileId", "id-1"}, {"property", "searches_total"}, {"value", 2}}}}));
}

TEST(ZuviRezedTelemetryServiceTest, ProfilePropertiesGoOutCleanedThroughTheDirectRequest) {
  TelemetryWorld world;
  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  ZuviRezedTelemetryService& service = world.service();
  service.startIfConfigured("id-1");
  world.expectBodies(2);

  // Keys and string values are trimmed, so " mode " with " online " becomes "mode" with "online";
  // the number passes unchanged.
  service.identifyProfile(Json{{"sets_total", 3}, {" mode ", " online "}});
  world.expectBodies(3);
  EXPECT_EQ(
      world.collector.bodies()[2],
      (Json{{"type", "identify"},
            {"payload", {{"profileId", "id-1"}, {"properties", {{"mode", "online"}, {"sets_total", 3}}}}}}));

  // A refused property drops the whole request; the event after it arrives next.
  service.identifyProfile(Json{{"sets_total", 3}, {"email", "me@example.com"}});
  world.settle();
  // A dropped request gives nothing to wait for, so an accepted event follows as a marker. Count 4
  // is the two bodies of the start, the cleaned identify and this event.
  service.trackEvent("help_accessed", Json{{"surface", "kb_chat"}});
  world.expectBodies(4);
  world.settle();
  EXPECT_EQ(world.types().back(), "track:help_accessed");
  EXPECT_EQ(world.collector.count(), 4U);
}

// The calls before the last each break a rule and must vanish; the last event is valid, so it has
// to be the third body, after identify and app_launched.
TEST(ZuviRezedTelemetryServiceTest, EventsAndCountersPassThePolicyOrDisappearWhole) {
  TelemetryWorld world;
  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  ZuviRezedTelemetryService& service = world.service();
  service.startIfConfigured("id-1");
  world.expectBodies(2);

  // The length limit is checked from both sides: 97 characters are refused in the next call and 96
  // are accepted at the end.
  const std::string longest(96, 'n');
  service.trackEvent(std::string(97, 'n'), Json::object());
  service.trackEvent("a-b", Json::object());
  service.trackEvent("", Json::object());
  service.trackEvent("search_committed", Json{{"url", "https://example.com"}});
  // A plain value under "URL" shows that the key alone leads to the refusal and that its case does
  // not matter; " path " below shows that spaces around a key do not hide it.
  service.trackEvent("search_committed", Json{{"URL", "x"}});
  service.trackEvent("search_committed", Json{{" path ", "x"}});
  service.trackEvent("search_committed", Json{{"note", std::string(257, 'x')}});
  service.trackEvent("search_committed", Json{{"tags", std::vector<std::string>(25, "t")}});
  // One empty element is enough to refuse the list, and with it the whole event.
  service.trackEvent("search_committed", Json{{"tags", Json::array({"a", ""})}});
  service.trackEvent("search_committed", Json{{"nested", Json{{"a", 1}}}});
  // JSON has no number for NaN and the library would write it as null, so the event has to be
  // refused before its body is written out.
  service.trackEvent("search_committed", Json{{"ratio", std::nan("")}});
  // A step of zero is dropped, and so is the next counter, whose step is valid but whose name is
  // not accepted.
  service.incrementProfileCounter("searches_total", 0);
  service.incrementProfileCounter("message", 1);
  service.trackEvent(longest, Json{{"count", 2}, {"fuzzy", true}, {"letter", " a "}});
  world.expectBodies(3);
  world.settle();

  ASSERT_EQ(world.collector.count(), 3U);
  const Json sent = world.collector.bodies()[2]["payload"];
  EXPECT_EQ(sent["name"], longest);
  // The event's own properties are joined with the two that app_launched carried as well. The text
  // " a " arrives as "a"; the number and the boolean keep their types.
  EXPECT_EQ(sent["properties"], (Json{{"app_release", "1.4 (212)"},
                                      {"build_configuration", "relwithdebinfo"},
                                      {"count", 2},
                                      {"fuzzy", true},
                                      {"letter", "a"}}));
}

TEST(ZuviRezedTelemetryServiceTest, ABlankIdentifierEndsTheEvaluationAndEarlyCallersGetFalse) {
  TelemetryWorld world;
  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  ZuviRezedTelemetryService& service = world.service();

  // Before any start no evaluation runs: false at once.
  const auto early = world.askAvailability();
  world.callers.runUntilIdle();
  EXPECT_EQ(early->answer, false);

  // Nothing is left of this identifier once it is trimmed. Only callers runs before the answer is
  // read, so the false must come without a turn of the service's queue.
  service.startIfConfigured("  ");
  const auto after = world.askAvailability();
  world.callers.runUntilIdle();
  EXPECT_EQ(after->answer, false);

  // No analytics in this process: a later identifier starts nothing.
  service.startIfConfigured("id-1");
  service.trackEvent("search_committed", Json::object());
  world.settle();
  EXPECT_FALSE(service.isStarted());
  EXPECT_FALSE(world.client->isInitialized());
  EXPECT_EQ(world.collector.count(), 0U);
}

TEST(ZuviRezedTelemetryServiceTest, ACancelledCallerGetsFalseOnceAndNotTheLaterAnswer) {
  TelemetryWorld world;
  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  ZuviRezedTelemetryService& service = world.service();
  service.startIfConfigured("id-1");

  // The service's queue has not run since the start, so both callers park on an unfinished
  // evaluation.
  const auto cancelled = world.askAvailability();
  const auto kept = world.askAvailability();
  world.callers.runUntilIdle();
  // Guards the premise: cancelling a caller that already had its answer would show nothing.
  ASSERT_EQ(cancelled->answer, std::nullopt);
  cancelled->task.cancel();
  world.callers.runUntilIdle();
  EXPECT_EQ(cancelled->answer, false);

  // The evaluation now ends with true. Only the caller still parked may receive it; the cancelled
  // one keeps its false and its count of 1.
  world.expectBodies(2);
  world.settle();
  EXPECT_EQ(kept->answer, true);
  EXPECT_EQ(cancelled->answer, false);
  EXPECT_EQ(cancelled->resumptions, 1);
  EXPECT_EQ(kept->resumptions, 1);
}

TEST(ZuviRezedTelemetryServiceTest, ShutdownAnswersParkedCallersFalseAndClosesTheGate) {
  TelemetryWorld world;
  world.defaults.setBool(AnalyticsConsent::kOptedOutKey, false);
  ZuviRezedTelemetryService& service = world.service();
  service.startIfConfigured("id-1");
  const auto parked = world.askAvailability();
  world.callers.runUntilIdle();

  // The evaluation is still pending, as its queue has had no turn. settle() then gives it one, and
  // it must neither initialise the client nor send anything.
  service.shutdown();
  world.settle();
  EXPECT_EQ(parked->answer, false);
  EXPECT_EQ(parked->resumptions, 1);
  EXPECT_EQ(world.collector.count(), 0U);
  EXPECT_FALSE(world.client->isInitialized());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
