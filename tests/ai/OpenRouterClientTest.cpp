// The OpenRouter client against the fake service on 127.0.0.1, in virtual time: the bodies and
// headers it sends, how it reads every reply and failure of chat completions, key checks,
// embeddings and generation lookups, the hard time-out, the wait for connectivity, its health
// monitor bracket and request log, and a key that never shows up in anything it keeps or writes.
#include "ai/online/OpenRouterClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/OpenRouterModelServices.h"
#include "ai/online/OpenRouterPricingService.h"
#include "ai/online/OpenRouterUsageSyncService.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/PathMonitor.h"
#include "platform/SerialQueue.h"
#include "platform/UrlError.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"

namespace quorvel::openrouter_test {
namespace {
namespace QUORVEL_UNITY_ID {

// --- Chat completions

TEST_F(OpenRouterClientTest, ChatBodiesHoldExactlyWhatWasAskedFor) {
  // An empty system text does not drop the system message: the expected body still starts with one
  // whose content is "". The members that were not asked for, such as max_tokens and temperature,
  // must be absent and not null.
  Client::ChatParameters plain = chat("google/gemini-test");
  plain.system = "";

  // The flag alone yields {"enabled": true, "exclude": false} and also adds require_parameters to
  // the provider routing.
  Client::ChatParameters reasoning = chat("google/gemini-test");
  reasoning.reasoningEnabled = true;

  Client::ChatParameters explicitReasoning = chat("google/gemini-test");
  explicitReasoning.reasoningEnabled = true;
  // The two values are enabled and exclude. They replace what the flag would have written, so the
  // body says enabled false although reasoningEnabled is true, while require_parameters stays.
  explicitReasoning.reasoningConfig = OpenRouterReasoningConfig{false, true};

  // The history goes between the system message and the new user text, in its own order: s, q1,
  // a1, u.
  Client::ChatParameters everything = chat("google/gemini-test");
  everything.system = "s";
  everything.history = {{"user", "q1"}, {"assistant", "a1"}};
  everything.maxTokens = 64;
  everything.temperature = 0.25;
  // A routing given by the caller is sent as it is, in place of the default {"zdr": true}.
  everything.providerRouting = OpenRouterProviderRouting::queryEmbedding();

  struct Case {
    const char* name;
    Client::ChatParameters parameters;
    json body;
  };
  const json twoMessages =
      json::array({{{"role", "system"}, {"content", ""}}, {{"role", "user"}, {"content", "u"}}});
  const Case cases[] = {
      {"plain",
       plain,
       {{"model", "google/gemini-test"}, {"messages", twoMessages}, {"provider", {{"zdr", true}}}}},
      {"reasoning enabled",
       reasoning,
       {{"model", "google/gemini-test"},
        {"messages", twoMessages},
        {"reasoning", {{"enabled", true}, {"exclude", false}}},
        {"provider", {{"zdr", true}, {"require_parameters", true}}}}},
      {"explicit reasoning wins",
       explicitReasoning,
       {{"model", "google/gemini-test"},
        {"messages", twoMessages},
        {"reasoning", {{"enabled", false}, {"exclude", true}}},
        {"provider", {{"zdr", true}, {"require_parameters", true}}}}},
      {"history, limits and routing",
       everything,
       {{"model", "google/gemini-test"},
        {"messages", json::array({{{"role", "system"}, {"content", "s"}},
                                  {{"role", "user"}, {"content", "q1"}},
                                  {{"role", "assistant"}, {"content", "a1"}},
                                  {{"role", "user"}, {"content", "u"}}})},
        {"max_tokens", 64},
        {"temperature", 0.25},
        {"provider", OpenRouterProviderRouting::queryEmbedding().toJson()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after shows that one call makes exactly one request, so a silent second
    // attempt would fail the case.
    const std::size_t before = server.requests().size();
    Running<Client::ChatResult> done = run(client.chatWithUsage(c.parameters));
    ASSERT_FALSE(done.error);
    const std::vector<FakeRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    // The whole body is compared, so a member too many fails as surely as a missing one.
    EXPECT_EQ(requests.back().json(), c.body);
  }

  const FakeRequest first = server.requests().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, kChatPath);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("Accept"), "application/json");
  EXPECT_EQ(first.header("HTTP-Referer"), "https://tessaro.example/");
  EXPECT_EQ(first.header("X-Title"), "tessaro");
  EXPECT_EQ(first.header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(OpenRouterClientTest, ChatBodyReplacesInvalidUtf8AndRefusesANonFiniteTemperature) {
  Client::ChatParameters broken = chat();
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing. nlohmann's dump() throws on
  // such text by default; the client has to send U+FFFD in its place, so that one broken character
  // does not cost the whole request.
  broken.user = "caf\xC3";
  ASSERT_FALSE(run(client.chatWithUsage(broken)).error);
  EXPECT_EQ(server.requests().back().json().at("messages").at(1).at("content"), "caf\uFFFD");

  Client::ChatParameters nan = chat();
  // JSON has no way to write NaN, and nlohmann would turn it into null, so the call has to fail
  // before anything is sent.
  nan.temperature = std::numeric_limits<double>::quiet_NaN();
  const std::size_t sent = server.requests().size();
  // This call passes a stage and the one before it does not, which is why exactly one event is
  // logged below.
  Running<Client::ChatResult> done = run(client.chatWithUsage(nan, stage));
  EXPECT_TRUE(errorAs<std::invalid_argument>(done.error));
  EXPECT_EQ(server.requests().size(), sent);
  const std::vector<json> data = eventData();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].at("outcome"), "error");
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  // The bracket opens and closes even for a request that never left, so the count returns to 0 and
  // the failure is kept as an issue of kind other.
  EXPECT_EQ(health.inFlightRequests, 0);
  ASSERT_TRUE(health.issue);
  EXPECT_EQ(health.issue->kind, OpenRouterHealthIssueKind::other());
}

TEST_F(OpenRouterClientTest, ChatRepliesReadLeniently) {
  const json usage = Fake::usageJson({});
  // Empty content is a valid answer of no text. The reasoning beside it must not be taken for the
  // answer, so the text stays "".
  const json emptyContent = {
      {"choices", {{{"message", {{"role", "assistant"}, {"content", ""}, {"reasoning", "thought"}}}}}}};
  struct Case {
    const char* name;
    FakeReply reply;
    std::string text;
    std::optional<std::string> id;
    std::optional<std::string> provider;
    bool withUsage = false;
  };
  // The id is taken from the body first, then from x-request-id, then from
  // x-openrouter-request-id. With both headers set and no id in the body, "r1" wins over "o1";
  // with "g2" in the body, "r1" is ignored. An empty list of choices is read as an empty text and
  // not as a failure.
  const Case cases[] = {
      {"empty choices", FakeReply::json(200, {{"id", "g1"}, {"choices", json::array()}, {"usage", usage}}),
       "", "g1", std::nullopt, true},
      {"empty content beside reasoning", FakeReply::json(200, emptyContent), "", std::nullopt, std::nullopt},
      {"x-request-id stands in for the id",
       FakeReply::json(200, emptyContent)
           .header("x-request-id", "r1")
           .header("x-openrouter-request-id", "o1"),
       "", "r1", std::nullopt},
      {"then x-openrouter-request-id",
       FakeReply::json(200, emptyContent).header("x-openrouter-request-id", "o1"), "", "o1", std::nullopt},
      {"the reply's id wins",
       FakeReply::json(200, Fake::chatCompletion("hi", {}, "g2", "P")).header("x-request-id", "r1"), "hi",
       "g2", "P", true},
      {"no provider", FakeReply::json(200, Fake::chatCompletion("hi", {}, "g3", std::nullopt)), "hi", "g3",
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running<Client::ChatResult> done = chatReply(c.reply);
    ASSERT_FALSE(done.error);
    EXPECT_EQ(done.value->text, c.text);
    EXPECT_EQ(done.value->id, c.id);
    EXPECT_EQ(done.value->providerName, c.provider);
    EXPECT_EQ(done.value->usage.has_value(), c.withUsage);
  }

  json named = Fake::chatCompletion("hi");
  // The provider may also come as an object; its name "A" is then preferred to its id "b".
  named["provider"] = {{"name", "A"}, {"id", "b"}};
  EXPECT_EQ(chatReply(FakeReply::json(200, named)).value->providerName, "A");
  // A name that is a number, with no id to fall back on, costs only the provider: the text and the
  // usage of the same reply must still come through.
  named["provider"] = {{"name", 7}};
  Running<Client::ChatResult> odd = chatReply(FakeReply::json(200, named));
  ASSERT_FALSE(odd.error);
  EXPECT_EQ(odd.value->providerName, std::nullopt);
  EXPECT_EQ(odd.value->text, "hi");
  EXPECT_EQ(odd.value->usage->cost, 0.000042);
}

TEST_F(OpenRouterClientTest, ChatFailuresAreRecordedReportedAndThrown) {
  // Content that is null is refused, whereas the empty string in the test above is accepted.
  json nullContent = Fake::chatCompletion("x");
  nullContent["choices"][0]["message"]["content"] = nullptr;
  Running<Client::ChatResult> invalid =
      chatReply(FakeReply::json(200, nullContent).header("x-request-id", "r9"));
  std::optional<Client::OpenRouterError> error = errorAs<Client::OpenRouterError>(invalid.error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "OpenRouter returned an invalid chat response.");
  // The HTTP exchange itself went well, so both statuses are 200 although the call fails. The
  // request id comes from the header and the body is kept whole for the report.
  EXPECT_EQ(error->status, 200);
  EXPECT_EQ(error->outerStatus, 200);
  EXPECT_EQ(error->requestId, "r9");
  EXPECT_EQ(error->body, nullContent.dump());

  // The lambda runs the request while its printed lines are collected. The reply is HTTP 200 with
  // an error object inside, so the outer status stays 200 and the effective one is taken from the
  // code, 429.
  std::vector<std::string> lines = testing_support::printedLines([&] {
    Running<Client::ChatResult> refused =
        chatReply(FakeReply::json(200, {{"error", {{"message", "slow down"}, {"code", 429}}}}));
    error = errorAs<Client::OpenRouterError>(refused.error);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 429);
  EXPECT_EQ(error->outerStatus, 200);
  // Only the end of the line is compared, and elapsed is 0ms because nobody moves the virtual
  // clock during the request.
  EXPECT_TRUE(hasLineEnding(lines, "OpenRouter error: outer=200 effective=429 code=429 elapsed=0ms"))
      << testing::PrintToString(lines);

  Running<Client::ChatResult> server500 = chatReply(Fake::error(503, "busy"));
  EXPECT_EQ(errorAs<Client::OpenRouterError>(server500.error)->status, 503);

  // One event for each of the three failures, in the order of the calls. The statuses are logged
  // as strings, not as numbers.
  const std::vector<json> data = eventData();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].at("outcome"), "providerError");
  EXPECT_EQ(data[1].at("effectiveStatus"), "429");
  EXPECT_EQ(data[2].at("outerStatus"), "503");
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_EQ(health.inFlightRequests, 0);
  ASSERT_TRUE(health.issue);
  // The issue names the latest failure: the 503 has taken the place of the 429 before it.
  EXPECT_EQ(health.issue->kind, OpenRouterHealthIssueKind::server(503));
}

TEST_F(OpenRouterClientTest, ASuccessIsLoggedWithItsIdAndClearsTheIssue) {
  // A failure goes first, so that there is an issue for the success to clear.
  chatReply(Fake::error(503, "busy"));
  Running<Client::ChatResult> done = chatReply(FakeReply::json(200, Fake::chatCompletion("ok")));
  ASSERT_FALSE(done.error);
  const std::vector<json> data = eventData();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1].at("outcome"), "success");
  EXPECT_EQ(data[1].at("requestId"), "gen-fake-1");
  EXPECT_EQ(data[1].at("provider"), "FakeProvider");
  // The count is that of the one-character user text "u", written as a string.
  EXPECT_EQ(data[1].at("promptCharacters"), "1");
  EXPECT_EQ(data[1].at("requestKind"), "chat");
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_FALSE(health.issue);
  EXPECT_TRUE(health.lastSuccessAt);
}

TEST_F(OpenRouterClientTest, TransportFailuresKeepTheBracket) {
  // A second client whose address has no listener. It reports to the same monitor and event log as
  // the client of the other half, so both failures can be checked together below.
  Client refused(clientOptions(FakeOpenRouterServer::closedPortBaseURL()));
  Running<Client::ChatResult> done = run(refused.chatWithUsage(chat(), stage));
  EXPECT_EQ(urlCode(done.error), UrlError::Code::cannotConnectToHost);

  // Bytes that are no HTTP reply.
  server.enqueue(kChatPath, FakeReply::raw("garbage\r\n\r\n"));
  done = run(client.chatWithUsage(chat(), stage));
  // A reply that cannot be parsed as HTTP gets the same code as a refused stream, and the event
  // below carries it as -1011.
  EXPECT_EQ(urlCode(done.error), UrlError::Code::badServerResponse);

  const std::vector<json> data = eventData();
  ASSERT_EQ(data.size(), 2u);
  // No usable HTTP reply came back, so the outcome is transportError and not the providerError of
  // a reply that reports a failure.
  EXPECT_EQ(data[0].at("outcome"), "transportError");
  EXPECT_EQ(data[1].at("outcome"), "transportError");
  EXPECT_EQ(data[1].at("urlErrorCode"), "-1011");
  EXPECT_EQ(snapshot().inFlightRequests, 0);
}

TEST_F(OpenRouterClientTest, AHangingChatEndsAtItsHardLimit) {
  // The reply never comes, so only the hard limit can end this call. The network is real while the
  // time is virtual, so the test has to wait for the one and advance the other by hand.
  server.enqueue(kChatPath, neverAnswers());
  auto state = start(client.chatWithUsage(chat(), stage));
  // The clock must stand still until the server has the request; otherwise the limit could run out
  // before the transfer had begun.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kChatPath) == 1; }));
  EXPECT_EQ(snapshot().inFlightRequests, 1);
  // The limit is 120 seconds: at 119 the call must still be open, and one second more ends it.
  // Draining the executor in between gives a timer that fired too early the chance to show.
  clock.advance(119s);
  manual.runUntilIdle();
  EXPECT_FALSE(state->finished);
  clock.advance(1s);
  Running<Client::ChatResult>& done = finish(state);
  EXPECT_EQ(urlCode(done.error), UrlError::Code::timedOut);
  // The lost race stopped the transfer.
  EXPECT_TRUE(server.waitForClientClosedConnections(1));

  const std::vector<json> data = eventData();
  ASSERT_EQ(data.size(), 1u);
  // The hard limit is logged as "timeout", apart from the other transport failures, though the
  // error itself is a UrlError like theirs.
  EXPECT_EQ(data[0].at("outcome"), "timeout");
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_EQ(health.inFlightRequests, 0);
  ASSERT_TRUE(health.issue);
  EXPECT_EQ(health.issue->kind, OpenRouterHealthIssueKind::network(UrlError::Code::timedOut));
  // Nothing but the monitor's notice is left waiting on the clock.
  clock.advance(OpenRouterHealthMonitor::kNoticeCoalescing);
  // A timer left over from the race would still be counted here.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(OpenRouterClientTest, ACancelledCallerStillEndsItsRequest) {
  server.enqueue(kChatPath, neverAnswers());
  // Spawned by hand and not through start(), because the test needs the task's handle to cancel
  // it.
  auto state = std::make_shared<Running<Client::ChatResult>>();
  platform::TaskHandle task =
      platform::coSpawn(main.executor(), capture(client.chatWithUsage(chat(), stage), state));
  // The request has to be at the server first, so that the cancel meets a running transfer and not
  // a coroutine that has yet to start.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kChatPath) == 1; }));
  task.cancel();
  finish(state);
  EXPECT_TRUE(state->error);
  const std::vector<json> data = eventData();
  ASSERT_EQ(data.size(), 1u);
  // The event is written although the caller has given up, and the in-flight count returns to 0.
  // Work that ends a request must therefore not depend on a caller that still waits. No issue is
  // raised, since the service did nothing wrong.
  EXPECT_EQ(data[0].at("outcome"), "cancelled");
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_EQ(health.inFlightRequests, 0);
  EXPECT_FALSE(health.issue);
}

TEST_F(OpenRouterClientTest, RequestsOnAThreadPoolEachEndTheirOwnRace) {
  // On a pool the reply and the hard limit's timer can end on two threads at once; a timer
  // cancelled after its coroutine destroyed it shows up in the sanitizer build.
  Client::Options options = clientOptions(server.baseURL());
  // With the virtual clock the limits' timers would wait for the test to advance it; the real
  // clock lets timers and replies run side by side on the pool's threads.
  options.clock = &platform::Clock::system();
  // The client's transfers end before the pool they complete on goes.
  asio::thread_pool pool(8);
  Client pooled(options);
  constexpr int kRequests = 500;
  // Both counters are raised from eight threads at once, so they have to be atomic.
  std::atomic<int> succeeded = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kRequests; ++i) {
    // The lambda holds the client and the counters by reference. They stay alive because the test
    // waits for the pool to finish before it leaves.
    platform::coSpawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
      try {
        // An empty second argument means no stage, so these requests write no events. No reply is
        // queued either: the fake answers with its canned one.
        auto request = pooled.chatWithUsage(chat(), {});
        co_await std::move(request);
        ++succeeded;
      } catch (const std::exception&) {
      }
      // Raised after either outcome, and after succeeded, so once finished reaches 500 the other
      // counter is final. A swallowed exception shows up only as a lower count of successes.
      ++finished;
    });
  }
  // These are 60 seconds of real time. The wait keeps driving the manual executor, so work queued
  // on it goes on while the pool runs.
  EXPECT_TRUE(testing_support::driveUntil(
      manual, [&] { return finished == kRequests; }, std::chrono::seconds(60)));
  // Joining lets the last coroutines leave the pool completely before the result is read and the
  // locals go.
  pool.join();
  EXPECT_EQ(succeeded, kRequests);
}

// --- Key check

TEST_F(OpenRouterClientTest, KeyCheckSendsOnlyTheKeyAndReadsNoBody) {
  // The check yields no value; it either returns or throws, which succeeded() turns into a bool
  // for run().
  Running<bool> done = run(succeeded(client.validateAPIKey(kKey)));
  ASSERT_FALSE(done.error);
  const FakeRequest request = server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, kKeyPath);
  expectKeyEndpointHeaders(request);
  // A good key check counts as a sign of life from the service, just like an answered request.
  EXPECT_TRUE(snapshot().lastSuccessAt);
}

TEST_F(OpenRouterClientTest, RefusedKeyCarriesTheWholeBody) {
  // The body is plain text and not the usual error object, so it serves as the message as well,
  // and there is no provider code to read. Without an id header the request id is empty too.
  server.enqueue(kKeyPath, FakeReply::text(401, "bad key"));
  Running<bool> done;
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { done = run(succeeded(client.validateAPIKey(kKey))); });
  std::optional<Client::OpenRouterError> error = errorAs<Client::OpenRouterError>(done.error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 401);
  EXPECT_EQ(error->outerStatus, 401);
  EXPECT_EQ(error->message, "bad key");
  EXPECT_EQ(error->body, "bad key");
  EXPECT_FALSE(error->providerCode);
  EXPECT_FALSE(error->requestId);
  EXPECT_TRUE(hasLineEnding(lines, "OpenRouter auth/key error: status=401 elapsed=0ms body=bad key"))
      << testing::PrintToString(lines);
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  ASSERT_TRUE(health.issue);
  // A 401 gets a kind of its own, so a bad key can be told from trouble at the service.
  EXPECT_EQ(health.issue->kind, OpenRouterHealthIssueKind::invalidApiKey());
  EXPECT_EQ(health.inFlightRequests, 0);
  // Key checks reach the health monitor but not the request log.
  EXPECT_TRUE(eventData().empty());
}

TEST_F(OpenRouterClientTest, AHangingKeyCheckEndsAt25Seconds) {
  // The key check has a limit of its own, far shorter than the 120 seconds of a chat: open after
  // 24 seconds, over after 25.
  server.enqueue(kKeyPath, neverAnswers());
  auto state = start(succeeded(client.validateAPIKey(kKey)));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kKeyPath) == 1; }));
  clock.advance(24s);
  manual.runUntilIdle();
  EXPECT_FALSE(state->finished);
  clock.advance(1s);
  EXPECT_EQ(urlCode(finish(state).error), UrlError::Code::timedOut);
  EXPECT_EQ(snapshot().inFlightRequests, 0);
}

// --- Embeddings

TEST_F(OpenRouterClientTest, EmbeddingsComeBackInInputOrder) {
  // The vectors are told apart by their single value, which makes the order after sorting plain to
  // see.
  struct Case {
    const char* name;
    json data;
    std::vector<std::vector<float>> expected;
  };
  // The reply's order does not count, the index does. An absent index sorts as 0, so in the second
  // case -1 comes first, then 0.5 and 0.25, which tie at 0 and keep the order in which they came,
  // then index 1. A sort that is not stable could swap the tied two.
  const Case cases[] = {
      {"indices 2, 0, 1",
       json::array({{{"embedding", {2.0}}, {"index", 2}},
                    {{"embedding", {0.0}}, {"index", 0}},
                    {{"embedding", {1.0}}, {"index", 1}}}),
       {{0.0f}, {1.0f}, {2.0f}}},
      {"absent indices sort as 0, stably",
       json::array({{{"embedding", {1.0}}, {"index", 1}},
                    {{"embedding", {0.5}}},
                    {{"embedding", {-1.0}}, {"index", -1}},
                    {{"embedding", {0.25}}, {"index", 0}}}),
       {{-1.0f}, {0.5f}, {0.25f}, {1.0f}}},
      {"empty data", json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(kEmbeddingsPath, FakeReply::json(200, {{"data", c.data}}).header("x-request-id", "r1"));
    // Two inputs go out in every case while three, four or no vectors come back: the client passes
    // on what it got and does not compare the counts, so a caller that pairs vectors with inputs
    // has to check them.
    Running<Client::EmbeddingsResult> done =
        run(client.embeddingsWithUsage("m", kKey, {"a", "b"}, std::nullopt, stage));
    ASSERT_FALSE(done.error);
    EXPECT_EQ(done.value->embeddings, c.expected);
    // These replies have no id of their own, so the header stands in, as it does for chats.
    EXPECT_EQ(done.value->id, "r1");
  }
  const std::vector<json> data = eventData();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[2].at("outcome"), "success");
  EXPECT_EQ(data[2].at("requestKind"), "embeddings");
  // The characters of all inputs are added up: "a" and "b" make 2.
  EXPECT_EQ(data[2].at("promptCharacters"), "2");

  // Without routing the body is the model, the inputs and the document routing.
  const FakeRequest request = server.requests().back();
  EXPECT_EQ(
      request.json(),
      (json{{"model", "m"}, {"input", {"a", "b"}}, {"provider", {{"zdr", true}, {"sort", "throughput"}}}}));
  EXPECT_EQ(request.header("X-Title"), "tessaro");
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  // A reply's own id, usage and provider.
  server.enqueue(kEmbeddingsPath,
                 FakeReply::json(200, Fake::embeddings({{1.0f}})).header("x-request-id", "r1"));
  Running<Client::EmbeddingsResult> full =
      run(client.embeddingsWithUsage("m", kKey, {"a"}, OpenRouterProviderRouting::queryEmbedding()));
  // With an id in the body the header's "r1" is passed over.
  EXPECT_EQ(full.value->id, "gen-emb-fake-1");
  EXPECT_EQ(full.value->providerName, "FakeProvider");
  EXPECT_EQ(full.value->usage->cost, 0.000001);
  // A routing given by the caller replaces the default one as a whole; it is not merged with it.
  EXPECT_EQ(server.requests().back().json().at("provider"),
            OpenRouterProviderRouting::queryEmbedding().toJson());
}

TEST_F(OpenRouterClientTest, EmbeddingsFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string message;
    std::string body;
    std::optional<std::string> requestId;
    int status;
    // Empty for the two replies that fail to decode. Their log line ends in the parser's own
    // words, so those cases look for the fixed middle part and not for an ending.
    std::string logTail;
  };
  // All four come with HTTP 200, so the status differs from 200 only where the error object has a
  // code, 402. An empty body is reported as "<empty response>", which keeps it visible in a log.
  // The expected JSON has "code" before "message" because nlohmann writes the keys of an object in
  // sorted order.
  const Case cases[] = {
      {"error object without data",
       FakeReply::json(200, {{"error", {{"message", "no credits"}, {"code", 402}}}}), "no credits",
       R"({"error":{"code":402,"message":"no credits"}})", std::nullopt, 402,
       "OpenRouter embeddings error: outer=200 effective=402 code=402 elapsed=0ms"},
      {"empty body", FakeReply::text(200, "").header("x-request-id", "r1"),
       "OpenRouter returned an empty embeddings response.", "<empty response>", "r1", 200,
       "OpenRouter embeddings error: empty response body elapsed=0ms"},
      {"not JSON", FakeReply::text(200, "nope"), "OpenRouter returned an invalid embeddings response.",
       "nope", std::nullopt, 200, ""},
      {"vector of text", FakeReply::json(200, {{"data", {{{"embedding", {"x"}}}}}}),
       "OpenRouter returned an invalid embeddings response.", R"({"data":[{"embedding":["x"]}]})",
       std::nullopt, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(kEmbeddingsPath, c.reply);
    Running<Client::EmbeddingsResult> done;
    const std::vector<std::string> lines = testing_support::printedLines(
        [&] { done = run(client.embeddingsWithUsage("m", kKey, {"a"}, std::nullopt, stage)); });
    std::optional<Client::OpenRouterError> error = errorAs<Client::OpenRouterError>(done.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->body, c.body);
    EXPECT_EQ(error->status, c.status);
    EXPECT_EQ(error->outerStatus, 200);
    EXPECT_EQ(error->requestId, c.requestId);
    if (!c.logTail.empty()) {
      EXPECT_TRUE(hasLineEnding(lines, c.logTail)) << testing::PrintToString(lines);
    } else {
      // Searches all printed lines, since others may be printed around the one that matters.
      bool decodeLine = false;
      for (const std::string& line : lines)
        decodeLine |= line.find("OpenRouter embeddings decode error: status=200 elapsed=0ms error=") !=
                      std::string::npos;
      EXPECT_TRUE(decodeLine) << testing::PrintToString(lines);
    }
  }
  const std::vector<json> data = eventData();
  ASSERT_EQ(data.size(), 4u);
  // None of these replies named a provider, so the event leaves the member out and does not write
  // it empty.
  for (const json& event : data) {
    EXPECT_EQ(event.at("outcome"), "providerError");
    EXPECT_FALSE(event.contains("provider"));
  }
  EXPECT_EQ(snapshot().inFlightRequests, 0);
}

// --- Generation metadata

TEST(OpenRouterGenerationDecoding, FlexibleNumbers) {
  struct IntCase {
    json value;
    std::optional<std::int64_t> expected;
  };
  // Numbers are rounded to the nearest integer with halves away from zero: 12.5 gives 13 and -2.5
  // gives -3. Strings must be whole integers once the blanks are trimmed, so " +7 " is 7 while
  // "7.0" and "1,234" are refused. A bool is not taken as 0 or 1, and 1e300 is refused because it
  // does not fit into 64 bits.
  const IntCase integers[] = {
      {12, 12},
      {12.5, 13},
      {-2.5, -3},
      {" +7 ", 7},
      {"7.0", std::nullopt},
      {"1,234", std::nullopt},
      {"", std::nullopt},
      {"-12", -12},
      {true, std::nullopt},
      {1e300, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const IntCase& c : integers) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Client::flexibleInteger(&c.value), c.expected);
  }
  struct DoubleCase {
    json value;
    std::optional<double> expected;
  };
  // A dollar sign directly before the number is dropped, so "$0.0042" reads as 0.0042, but "$ 5"
  // with a blank after the sign and a bare "$" are refused. Separators for thousands are refused
  // as well: "1,234" must not turn into 1.
  const DoubleCase doubles[] = {
      {1200, 1200.0},        {0.0042, 0.0042},        {"$0.0042", 0.0042}, {"0.0042", 0.0042},
      {"$ 5", std::nullopt}, {"1,234", std::nullopt}, {"", std::nullopt},  {" 3.5 ", 3.5},
      {"$", std::nullopt},   {false, std::nullopt},
  };
  for (const DoubleCase& c : doubles) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Client::flexibleDouble(&c.value), c.expected);
  }
  // A null pointer stands for a member that is not there, which reads as no value and must not be
  // dereferenced.
  EXPECT_EQ(Client::flexibleInteger(nullptr), std::nullopt);
  EXPECT_EQ(Client::flexibleDouble(nullptr), std::nullopt);
}

TEST(OpenRouterGenerationDecoding, HardLimits) {
  // The limit is the time-out plus one second, with a negative time-out counted as 0: 1.5 gives
  // 2.5 and -1 gives 1. Infinity stays infinite, which a lookup uses to ask for no limit.
  EXPECT_EQ(Client::generationHardLimitSeconds(1.5), 2.5);
  EXPECT_EQ(Client::generationHardLimitSeconds(0), 1.0);
  EXPECT_EQ(Client::generationHardLimitSeconds(-1), 1.0);
  EXPECT_TRUE(std::isinf(Client::generationHardLimitSeconds(std::numeric_limits<double>::infinity())));
}

TEST_F(OpenRouterClientTest, GenerationLookupDecodesItsRecord) {
  // The id holds a blank, "&" and "=" on purpose, the characters that would break a query string
  // if they went out as they are.
  json record = Fake::generation("gen 1&x=2");
  // The next values have other types than the decoded fields: a count as a string, a cost with a
  // dollar sign, an integer where a double is kept, and a null that has to come out as no value.
  record["data"]["tokens_prompt"] = "12";
  record["data"]["total_cost"] = "$0.0042";
  record["data"]["latency"] = 1200;
  record["data"]["native_tokens_reasoning"] = nullptr;
  server.enqueue(kGenerationPath, FakeReply::json(200, record));
  Running<Client::GenerationMetadata> done = run(client.generationMetadata(kKey, "gen 1&x=2", 15));
  ASSERT_FALSE(done.error);
  EXPECT_EQ(done.value->id, record["data"].value("id", std::string()));
  EXPECT_EQ(done.value->tokensPrompt, 12);
  EXPECT_EQ(done.value->totalCost, 0.0042);
  EXPECT_EQ(done.value->latency, 1200.0);
  EXPECT_EQ(done.value->nativeTokensReasoning, std::nullopt);

  const FakeRequest request = server.requests().back();
  EXPECT_EQ(request.method, "GET");
  // The blank becomes %20, "&" becomes %26 and "=" becomes %3D. Unescaped, "&x=2" would be read as
  // a second parameter and the id would end at "gen 1".
  EXPECT_EQ(request.target, "/api/v1/generation?id=gen%201%26x%3D2");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  // The lookup sends neither the title nor a content type, as it has no body.
  EXPECT_FALSE(request.header("X-Title"));
  EXPECT_FALSE(request.header("Content-Type"));
}

TEST_F(OpenRouterClientTest, GenerationLookupFailuresAreTheCallersAlone) {
  // Lookups do not go through the health monitor, so their failures must reach the caller by the
  // error alone.
  server.enqueue(kGenerationPath, FakeReply::json(404, {{"error", {{"message", "not found"}}}}));
  Running<Client::GenerationMetadata> missing;
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { missing = run(client.generationMetadata(kKey, "g", 15)); });
  std::optional<Client::OpenRouterError> error = errorAs<Client::OpenRouterError>(missing.error);
  ASSERT_TRUE(error);
  const std::string body = R"({"error":{"message":"not found"}})";
  EXPECT_EQ(error->status, 404);
  EXPECT_EQ(error->body, body);
  // The error object is not taken apart here: the message is the whole body and not "not found",
  // unlike in the chat and embeddings calls.
  EXPECT_EQ(error->message, body);
  EXPECT_TRUE(
      hasLineEnding(lines, "OpenRouter generation metadata error: status=404 elapsed=0ms body=" + body))
      << testing::PrintToString(lines);

  json wrongName = Fake::generation("g");
  wrongName["data"]["provider_name"] = 5;
  // Three replies with status 200 that cannot be decoded: no "data" member, a provider name that
  // is a number, and no JSON at all. They surface as a decoding error, which is neither an
  // OpenRouterError nor a UrlError, so a caller that catches just those two would miss it.
  for (const FakeReply& reply :
       {FakeReply::json(200, {{"id", "g"}}), FakeReply::json(200, wrongName), FakeReply::text(200, "nope")}) {
    server.enqueue(kGenerationPath, reply);
    Running<Client::GenerationMetadata> done = run(client.generationMetadata(kKey, "g", 15));
    EXPECT_TRUE(done.error);
    EXPECT_FALSE(errorAs<Client::OpenRouterError>(done.error));
    EXPECT_FALSE(errorAs<UrlError>(done.error));
  }

  // A lookup that never answers ends at its time-out plus a second, and the monitor never hears
  // of any of them.
  server.enqueue(kGenerationPath, neverAnswers());
  auto state = start(client.generationMetadata(kKey, "g", 1.5));
  // The fifth request: one for the 404, three from the loop and this one.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kGenerationPath) == 5; }));
  // A lookup is hanging at this very moment and the monitor still counts nothing in flight.
  EXPECT_EQ(snapshot().inFlightRequests, 0);
  // The time-out of 1.5 seconds plus the extra second.
  clock.advance(2500ms);
  EXPECT_EQ(urlCode(finish(state).error), UrlError::Code::timedOut);
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_FALSE(health.issue);
  EXPECT_FALSE(health.lastSuccessAt);
}

TEST_F(OpenRouterClientTest, GenerationLookupWithoutALimitRunsNoRace) {
  FakeGate gate;
  server.enqueue(kGenerationPath, FakeReply::json(200, Fake::generation("g")).waitFor(gate));
  // An infinite time-out makes the hard limit infinite too, so there is nothing to race against.
  auto state = start(client.generationMetadata(kKey, "g", std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kGenerationPath) == 1; }));
  // Checked while the gate holds back the reply: a timer for the race would have to be pending
  // now.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  gate.open();
  EXPECT_FALSE(finish(state).error);
}

// --- Connectivity

class OpenRouterClientConnectivityTest : public OpenRouterClientTest {
 protected:
  // The client is built from a member function, which works because the base class with its server
  // is complete by then and namedOptions() uses nothing else. The path is set to unsatisfied
  // before a test sends anything, so each test starts offline.
  OpenRouterClientConnectivityTest() : named(namedOptions()) {
    path.setPath(platform::NetworkPath{platform::NetworkPathStatus::unsatisfied});
  }

  Client::Options namedOptions() {
    Client::Options options = clientOptions("http://openrouter.test:" + std::to_string(server.port()));
    options.session->connectTo = {{"openrouter.test", server.port(), "127.0.0.1", server.port()}};
    return options;
  }

  Client named;
};

TEST_F(OpenRouterClientConnectivityTest, WaitsOfflineAndSendsOnceOnline) {
  auto state = start(named.chatWithUsage(chat()));
  // Draining the executor takes the request as far as its wait for the network.
  manual.runUntilIdle();
  const OpenRouterHealthMonitor::Snapshot waiting = snapshot();
  // The mark holds the virtual time at which the wait began, which is now, as the clock has not
  // moved.
  EXPECT_EQ(waiting.waitingForConnectivitySince, clock.wallNow());
  clock.advance(9s);
  // Nothing may even connect while the path is unsatisfied; a request that failed and was repeated
  // later would show up here.
  EXPECT_EQ(server.connectionCount(), 0u);
  // The path comes back first and the clock moves on after it, ten seconds in all and well within
  // the limit of a chat.
  path.setPath(platform::NetworkPath{platform::NetworkPathStatus::satisfied});
  clock.advance(1s);
  Running<Client::ChatResult>& done = finish(state);
  ASSERT_FALSE(done.error);
  EXPECT_EQ(done.value->text, "Fake answer.") << "canned";
  // The name is kept in the header although the connection went to 127.0.0.1.
  EXPECT_EQ(server.requests().back().header("Host"), "openrouter.test:" + std::to_string(server.port()));
}

TEST_F(OpenRouterClientConnectivityTest, StillOfflineAtTheLimitTimesOut) {
  auto state = start(named.chatWithUsage(chat(), stage));
  // The time spent offline counts towards the 120 seconds, so the limit also ends a request that
  // was never sent.
  clock.advance(120s);
  EXPECT_EQ(urlCode(finish(state).error), UrlError::Code::timedOut);
  EXPECT_EQ(server.connectionCount(), 0u);
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_EQ(health.inFlightRequests, 0);
  // The mark must go together with the request, or the monitor would show a wait that nobody is in
  // any more.
  EXPECT_FALSE(health.waitingForConnectivitySince);
}

// --- The key stays secret

TEST_F(OpenRouterClientTest, TheKeyShowsUpNowhere) {
  // A text that occurs nowhere else, so finding it anywhere below means that the key got out.
  const std::string canary = "sk-or-v1-CANARY-0123456789";
  // Builds a handler that returns the Authorization header in the error message, in the code and
  // in the request id, the places that end up in errors and logs. With status 200 it also adds
  // text behind the JSON, so the body no longer parses and the raw bytes become part of the
  // report.
  auto echo = [](int status) {
    return [status](const FakeRequest& request) {
      const std::string authorization = request.header("Authorization").value_or("");
      return FakeReply::text(status, "{\"error\":{\"message\":\"bad " + authorization + "\",\"code\":\"" +
                                         authorization + "\"}}" +
                                         (status == 200 ? " trailing " + authorization : ""))
          .header("x-request-id", authorization);
    };
  };
  std::vector<std::string> thrown;
  // Puts every text field of a failure on the list to be searched. The two client errors are
  // caught before std::exception, because their fields hold more than what() gives. ASSERT_TRUE
  // leaves only this lambda, not the test.
  auto keep = [&](const std::exception_ptr& error) {
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const Client::OpenRouterError& failure) {
      thrown.push_back(failure.what());
      thrown.push_back(failure.errorDescription());
      thrown.push_back(failure.body);
      thrown.push_back(failure.providerCode.value_or(""));
      thrown.push_back(failure.requestId.value_or(""));
    } catch (const Client::OpenRouterStreamError& failure) {
      thrown.push_back(failure.what());
      thrown.push_back(failure.message);
      thrown.push_back(failure.code.value_or(""));
    } catch (const std::exception& failure) {
      thrown.push_back(failure.what());
    }
  };
  Client::ChatParameters parameters = chat();
  parameters.apiKey = canary;
  std::vector<std::string> healthTexts;
  // The usage sync keeps the message of its failure for the settings to show.
  OpenRouterUsageSyncService::Options syncOptions;
  // The sync fetches through the client under test, so its failures are made of the same errors
  // that the direct calls below throw.
  syncOptions.fetchUsage = [this](std::string apiKey) { return client.currentKeyUsage(std::move(apiKey)); };
  syncOptions.keyProvider = [&canary] { return std::optional<std::string>(canary); };
  syncOptions.flushPendingLocalCosts = []() -> asio::awaitable<void> { co_return; };
  syncOptions.applyMonthlyCost = [](double) -> asio::awaitable<void> { co_return; };
  syncOptions.notificationCenter = &center;
  syncOptions.mainQueue = &main;
  syncOptions.clock = &clock;
  syncOptions.queueExecutor = manual.executor();
  OpenRouterUsageSyncService usageSync(std::move(syncOptions));
  // The sync swallows its failure: the call itself ends without an error and the message is found
  // in the snapshot.
  auto syncMessage = [&] {
    ASSERT_FALSE(run(usageSync.syncIfNeeded(OpenRouterUsageSyncService::Trigger::manual, true)).error);
    const std::optional<std::string> message = run(usageSync.snapshot()).value->lastErrorMessage;
    ASSERT_TRUE(message);
    thrown.push_back(*message);
  };
  const std::vector<std::string> lines = testing_support::printedLines([&] {
    // First a plain server error, then replies with status 200. The paths for the key, the
    // generation and the key usage get 401 or 404 in the second round, so that they still end in
    // an error.
    for (int status : {500, 200}) {
      // A handler answers each request to its path and not just one. The key usage path needs
      // that, as the direct call and the sync both ask it.
      server.setHandler(kChatPath, echo(status));
      server.setHandler(kKeyPath, echo(status == 200 ? 401 : status));
      server.setHandler(kEmbeddingsPath, echo(status));
      server.setHandler(kGenerationPath, echo(status == 200 ? 404 : status));
      server.setHandler(kKeyUsagePath, echo(status == 200 ? 401 : status));
      keep(run(client.chatWithUsage(parameters, stage)).error);
      keep(run(succeeded(client.validateAPIKey(canary))).error);
      keep(run(client.embeddingsWithUsage("m", canary, {"a"}, std::nullopt, stage)).error);
      keep(run(client.generationMetadata(canary, "g", 15)).error);
      keep(run(client.currentKeyUsage(canary)).error);
      syncMessage();
      const OpenRouterHealthMonitor::Snapshot health = snapshot();
      // The monitor's texts are kept apart from the thrown ones, as they can be shown long after
      // the error itself is gone.
      if (health.issue) {
        healthTexts.push_back(health.issue->message);
        healthTexts.push_back(health.issue->details.value_or(""));
      }
    }
    // Undecodable replies that echo the key.
    server.setHandler(kChatPath, [](const FakeRequest& request) {
      return FakeReply::text(200, "not json " + request.header("Authorization").value_or(""));
    });
    // Valid JSON whose vector is a string with the key in it, so the decoder fails on the very
    // value that must not be quoted.
    server.setHandler(kEmbeddingsPath, [](const FakeRequest& request) {
      return FakeReply::text(
          200, "{\"data\":[{\"embedding\":\"" + request.header("Authorization").value_or("") + "\"}]}");
    });
    // The header stands unquoted after "data", which makes the reply fail in the parser, whose
    // message may quote what it stumbled over.
    server.setHandler(kGenerationPath, [](const FakeRequest& request) {
      return FakeReply::text(200, "{\"data\":" + request.header("Authorization").value_or("") + "}");
    });
    keep(run(client.chatWithUsage(parameters, stage)).error);
    keep(run(client.embeddingsWithUsage("m", canary, {"a"}, std::nullopt, stage)).error);
    keep(run(client.generationMetadata(canary, "g", 15)).error);
    server.setHandler(kKeyUsagePath, [](const FakeRequest& request) {
      return FakeReply::text(
          200, "{\"data\":{\"label\":\"" + request.header("Authorization").value_or("") + "\"}}");
    });
    keep(run(client.currentKeyUsage(canary)).error);
    syncMessage();

    // A stream that echoes the key in its text and in its error, with its diagnostics on.
    defaults.setBool("openrouterStreamDebugChunks", true);
    // The key arrives twice in one stream: as answer text in a delta, and then as code and message
    // of the error that ends it.
    server.setHandler(kChatPath, [](const FakeRequest& request) {
      const std::string authorization = request.header("Authorization").value_or("");
      return FakeReply::eventStream(
          {Fake::streamDelta(authorization).dump(),
           json{{"error", {{"code", authorization}, {"message", authorization}}}}.dump()});
    });
    std::vector<std::string> segments;
    keep(run(succeeded(client.streamChat(
                 parameters, [&](const Client::StreamSegment& segment) { segments.push_back(segment.text); },
                 [](std::int64_t, std::int64_t, std::optional<double>) {})))
             .error);
    // The delivered text is held to the same rule as the errors, so a key that the service sends
    // back as an answer is replaced too.
    for (const std::string& text : segments) thrown.push_back(text);
    thrown.push_back(testing::PrintToString(segments.size()));
  });
  // Guards against an empty pass: with nothing collected the searches below would succeed without
  // having looked at anything.
  ASSERT_EQ(thrown.size() > 10, true);
  bool echoed = false;
  for (const std::string& text : thrown) {
    EXPECT_EQ(text.find(canary), std::string::npos) << text;
    echoed |= text.find("[redacted]") != std::string::npos;
  }
  EXPECT_TRUE(echoed) << "the fake echoes the key, so some error holds its stand-in";
  for (const std::string& text : healthTexts) EXPECT_EQ(text.find(canary), std::string::npos) << text;
  EXPECT_FALSE(healthTexts.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.find(canary), std::string::npos) << line;
  // Runs what is still queued, so that pending writes reach the disk before the folders are
  // searched.
  manual.runUntilIdle();
  std::vector<std::filesystem::path> folders{dir.path()};
  // Under the test runner HOME and TMPDIR are the test's own; elsewhere they are the user's, which
  // are left alone.
  for (const char* variable : {"HOME", "TMPDIR"}) {
    // getenv() returns null for a variable that is not set, and a string_view must not be made
    // from that.
    const char* value = std::getenv(variable);
    if (value != nullptr && std::string_view(value).find("quorvel-test.") != std::string_view::npos)
      folders.emplace_back(value);
  }
  for (const std::filesystem::path& folder : folders) {
    // Searches the contents of all regular files below the folder, whatever wrote them, so a new
    // log or cache file is covered without a change here.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // Binary mode reads the bytes as they are, which matters for files that are not text.
      std::ifstream file(entry.path(), std::ios::binary);
      std::stringstream contents;
      contents << file.rdbuf();
      EXPECT_EQ(contents.str().find(canary), std::string::npos) << entry.path();
    }
  }
}

// --- The program's services

TEST_F(OpenRouterClientTest, ServicesChargeARequestCostToTheSourceMeter) {
  // Receives what the meter hands out. It is declared before the meter, like the registry, and so
  // is destroyed after it.
  std::vector<OnlineSourceCostWarningPending> handed;
  OnlineSourceCostWarningHoldRegistry holds(manual.executor());
  const std::unique_ptr<OnlineSourceCostWarningMeter> recordingMeter = makeRecordingMeter(holds, handed);
  OnlineSourceCostWarningMeter& meter = *recordingMeter;
  OpenRouterPricingService::Options pricingOptions;
  pricingOptions.defaults = &defaults;
  pricingOptions.clock = &clock;
  pricingOptions.queueExecutor = manual.executor();
  OpenRouterPricingService pricing(std::move(pricingOptions));
  // The services get the pricing and the meter as plain pointers, so both have to outlive them;
  // the order of the declarations sees to that.
  OpenRouterModelServices services(clientOptions(server.baseURL()), &pricing, {.costWarningMeter = &meter});
  ASSERT_TRUE(run(succeeded(meter.registerSource(
                      {3, std::nullopt, "s", "folder:/x", "X", "folder", 100, 5.0, clock.wallNow()})))
                  .value);
  // The 5.5 charged to source 3 is more than the 5.0 it was registered with, so exactly one
  // warning is handed over, and it names that source. Registering has to come first, or the cost
  // would have no source to go to.
  ASSERT_TRUE(run(succeeded(services.recordRequestCost({3, 1, PipelineStage::summary}, 5.5))).value);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].sourceId, 3);
}

TEST_F(OpenRouterClientTest, ServicesForwardToTheirClientAndTheCatalog) {
  Client::Options options = clientOptions(server.baseURL());
  // Built without pricing or a meter: forwarding requests has to work without them.
  OpenRouterModelServices services(options);
  Running<Client::ChatResult> answered = run(services.chatWithUsage(chat()));
  ASSERT_FALSE(answered.error);
  EXPECT_EQ(answered.value->id, "gen-fake-1");
  Running<Client::EmbeddingsResult> embedded =
      run(services.embeddingsWithUsage("m", kKey, {"a"}, OpenRouterProviderRouting::queryEmbedding(), stage));
  ASSERT_FALSE(embedded.error);
  // The chat above passed no stage and the embeddings did, so one event in total shows that the
  // stage is handed on and not made up.
  EXPECT_EQ(eventData().size(), 1u);
  // The services take the time-out as a duration, while the client takes a plain number of
  // seconds.
  Running<Client::GenerationMetadata> looked = run(services.generationMetadata(kKey, "g", 15s));
  ASSERT_FALSE(looked.error);

  // The missing key is reported without a request being made, so the monitor can show it before
  // anything is sent.
  Running<bool> missing = run(succeeded(services.reportMissingAPIKey()));
  ASSERT_FALSE(missing.error);
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  ASSERT_TRUE(health.issue);
  EXPECT_EQ(health.issue->kind, OpenRouterHealthIssueKind::missingApiKey());

  // The catalog calls are compared with the functions they forward to and not with fixed values,
  // so a change in the catalog does not break this test.
  EXPECT_EQ(services.currentStoredValue(RemoteModelSelectionKind::automatic, defaults),
            RemoteModelOption::currentStoredValue(RemoteModelSelectionKind::automatic, defaults));
  EXPECT_EQ(services.resolve(std::nullopt, RemoteModelRole::chat, false),
            RemoteModelOption::resolve(std::nullopt, RemoteModelRole::chat, false));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::openrouter_test
