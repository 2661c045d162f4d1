// The program's analytics client against a real collector on 127.0.0.1, its sending run on a
// manual executor: filtering before queueing, holding until ready, order, the cap on waiting
// payloads and the request bodies.
#include "analytics/AnalyticsClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/TelemetryCollector.h"
#include "analytics/ZuviRezedPayloadPolicy.h"
#include "platform/HttpClient.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;
using testing_support::TelemetryCollector;

// The client is the last member because it is built from http and the executor. It is therefore
// also destroyed first, while both still exist.
struct ClientWorld {
  AnalyticsClient::Options options(bool filtered = true) const {
    AnalyticsClient::Options made;
    made.endpoint = collector.endpoint();
    // Without the filter a test can queue names and values of its own choosing, so a missing
    // payload can only be due to the rule under test.
    if (filtered)
      made.filter = [](const AnalyticsPayload& payload) { return ZuviRezedPayloadPolicy::isSafe(payload); };
    return made;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    // A body without a name, such as an identify, is listed by its type, so an unexpected request
    // of that kind shows up in the list instead of throwing.
    for (const Json& body : collector.bodies())
      names.push_back(body["payload"].value("name", body["type"].get<std::string>()));
    return names;
  }

  TelemetryCollector collector;
  platform::ManualExecutor executor;
  platform::HttpClient http;
  AnalyticsClient client{http, executor.executor()};
};

TEST(AnalyticsClientTest, PayloadsWaitUntilReadyThenLeaveInOrderWithTheGlobalProperties) {
  ClientWorld world;
  // Before it is configured the client drops everything.
  world.client.track("early");
  world.client.initialize(world.options());
  // The key scope is set here and again by the first track. The item's own value wins there, while
  // the second track, which has none, carries "global".
  world.client.setGlobalProperties(Json{{"app_release", "1.4 (212)"}, {"scope", "global"}});
  world.client.identify("id-1");
  world.client.track("first", Json{{"scope", "item"}});
  world.client.increment("id-1", "chats_total", -2);
  world.client.track("second");
  // Running the executor dry first makes the zero below mean that the payloads are held, not
  // merely that their sending has not run yet.
  world.executor.runUntilIdle();
  EXPECT_EQ(world.collector.count(), 0U);

  world.client.ready();
  ASSERT_TRUE(world.collector.driveUntilCount(world.executor, 4));
  // The wait ends at the fourth request. This further run gives a surplus fifth one the chance to
  // arrive before the exact count is checked.
  world.executor.runUntilIdle();
  const std::vector<Json> bodies = world.collector.bodies();
  ASSERT_EQ(bodies.size(), 4U);
  EXPECT_EQ(bodies[0], (Json{{"type", "identify"}, {"payload", {{"profileId", "id-1"}}}}));
  EXPECT_EQ(bodies[1], (Json{{"type", "track"},
                             {"payload",
                              {{"name", "first"},
                               {"profileId", "id-1"},
                               {"properties", {{"app_release", "1.4 (212)"}, {"scope", "item"}}}}}}));
  // The negative step goes out unchanged, and the properties set globally are not added to an
  // increment.
  EXPECT_EQ(bodies[2],
            (Json{{"type", "increment"},
                  {"payload", {{"profileId", "id-1"}, {"property", "chats_total"}, {"value", -2}}}}));
  EXPECT_EQ(bodies[3]["payload"]["name"], "second");
  EXPECT_EQ(bodies[3]["payload"]["properties"], (Json{{"app_release", "1.4 (212)"}, {"scope", "global"}}));
}

// Nothing signals a refused payload, so a sentinel is tracked last. Payloads leave in order, so
// once it has arrived, each earlier one that passed the filter would have arrived too.
TEST(AnalyticsClientTest, TheFilterSeesEveryPayloadBeforeItIsQueued) {
  ClientWorld world;
  world.client.initialize(world.options());
  world.client.ready();
  world.client.track("a-b");
  world.client.track("search_committed", Json{{"query", "my private words"}});
  world.client.increment("id-1", "message", 1);
  world.client.identify("id-1", Json{{"email", "me@example.com"}});
  // Global properties are part of what the filter sees.
  world.client.setGlobalProperties(Json{{"path", "/home/me"}});
  world.client.track("chat_started");
  // The empty object has to replace the earlier properties. If the path stayed, the sentinel would
  // carry it as well and be refused, and the wait below would fail.
  world.client.setGlobalProperties(Json::object());
  world.client.track("sentinel");
  ASSERT_TRUE(world.collector.driveUntilCount(world.executor, 1));
  world.executor.runUntilIdle();
  EXPECT_EQ(world.names(), (std::vector<std::string>{"sentinel"}));
}

// The loop queues event_0 to event_500, which is 501 payloads. The first 500 fill the queue and
// event_500 is lost, so index 499 holds event_499 and the last place goes to after_ready.
TEST(AnalyticsClientTest, AtMostFiveHundredWaitAndLaterOnesAreDropped) {
  ClientWorld world;
  world.client.initialize(world.options(/*filtered=*/false));
  for (int i = 0; i < 501; ++i) world.client.track("event_" + std::to_string(i));
  world.client.ready();
  // One request must have left before the next track. Otherwise the queue would still be full and
  // after_ready would be dropped too.
  ASSERT_TRUE(world.collector.driveUntilCount(world.executor, 1));
  world.client.track("after_ready");
  ASSERT_TRUE(world.collector.driveUntilCount(world.executor, 501));
  world.executor.runUntilIdle();
  const std::vector<std::string> names = world.names();
  ASSERT_EQ(names.size(), 501U);
  EXPECT_EQ(names[0], "event_0");
  EXPECT_EQ(names[499], "event_499");
  // The 501st found the queue full; one given once sending had begun found room again.
  EXPECT_EQ(names[500], "after_ready");
}

TEST(AnalyticsClientTest, AFailedRequestIsNotRetriedAndTheNextOneGoesOn) {
  ClientWorld world;
  world.collector.answerWith(500);
  world.client.initialize(world.options());
  world.client.ready();
  world.client.track("first");
  ASSERT_TRUE(world.collector.driveUntilCount(world.executor, 1));
  // The answer changes only after the first request has been counted. A retry of it would show as
  // a second "first" in the names.
  world.collector.answerWith(204);
  world.client.track("second");
  ASSERT_TRUE(world.collector.driveUntilCount(world.executor, 2));
  world.executor.runUntilIdle();
  EXPECT_EQ(world.names(), (std::vector<std::string>{"first", "second"}));
}

TEST(AnalyticsClientTest, APayloadThatCannotBeEncodedIsDroppedAlone) {
  AnalyticsPayload payload;
  payload.kind = AnalyticsPayload::Kind::track;
  // The byte 0xff never occurs in valid UTF-8, and the JSON library throws when it has to write
  // such a string.
  payload.name = "\xff";
  EXPECT_ANY_THROW(AnalyticsClient::requestBody(payload));

  ClientWorld world;
  world.client.initialize(world.options(/*filtered=*/false));
  world.client.ready();
  // 0xc3 opens a two-byte sequence that never ends. The encoding error must stay inside the
  // sending run, so that the next payload still goes out.
  world.client.track("bad", Json{{"text", "\xc3"}});
  world.client.track("good");
  ASSERT_TRUE(world.collector.driveUntilCount(world.executor, 1));
  world.executor.runUntilIdle();
  EXPECT_EQ(world.names(), (std::vector<std::string>{"good"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
