// The temporal-intent extractor over the real language-model router and OpenRouter client against
// the fake service on 127.0.0.1: the requests of both surfaces, the cache, the lenient reading of
// answers, the time-out on the manual clock, the failures and their log lines, and the plans, with
// days counted in the zone the prompt names.
#include "knowledge/chat/ChatTemporalIntentExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/LLMRouter.h"
#include "ai/OnlineModelServicesTestSupport.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "core/models/RemoteModelOption.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Coroutines.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using openrouter_test::capture;
using openrouter_test::kChatPath;
using openrouter_test::Running;
using testing_support::FakeGate;
using testing_support::FakeOpenRouterServer;
using testing_support::FakeReply;
using json = nlohmann::json;
using Date = std::chrono::system_clock::time_point;
using Kind = ChatTemporalIntent::Kind;
using AppliesTo = ChatTemporalIntent::AppliesTo;
namespace Fake = testing_support::FakeOpenRouter;

constexpr const char* kZurich = "Europe/Zurich";
// The route expected when no other option is chosen. It appears in the log lines and in chatKey(),
// so if the default option changes, both the line checks and the direct cache lookups depend on
// this text being updated.
const std::string kRoute = "remote:chatTemporalIntent:openrouter:google/gemini-3.1-flash-lite|max";

// sys_days counts in UTC, so the result does not depend on the zone of the machine.
Date utcInstant(int year, unsigned month, unsigned day, int hour = 0) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) +
         std::chrono::hours(hour);
}

// The first instant of a day in Zurich in summer (UTC+2).
Date zurichDay(int year, unsigned month, unsigned day) { return utcInstant(year, month, day) - 2h; }

// A reading with a start and an open end. `start` is spliced in unescaped, so it must not contain
// quotes. There is deliberately room for a second use: without `semantic_query` the same text is
// valid for chat and unreadable for search.
std::string windowAnswer(std::string_view start) {
  return R"({"intent":"window","applies_to":"item_modified_at","start":")" + std::string(start) +
         R"(","end_exclusive":null})";
}

// Fixture that runs the extractor's coroutines to their end and keeps what they log. A test queues
// a reply with answer() or answerHeld(), calls one of the extract helpers, and then looks at the
// result, the request bodies, the cache and `lines`. start() spawns the operation and finish()
// turns the manual executor until it is done, while the fake service answers over a real
// connection. Time comes from the manual clock, so elapsed times in the log are exact.
class ChatTemporalIntentExtractorTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  ChatTemporalIntentExtractorTest() {
    // This instant sets the `Today:` line of the prompts and the date in the cache keys.
    clock.setWallNow(utcInstant(2026, 7, 3, 8));  // 10:00 in Zurich
    online.keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
  }

  // Lets queued work finish while the members it may still use are alive.
  ~ChatTemporalIntentExtractorTest() override { manual.runUntilIdle(); }

  template <class T>
  std::shared_ptr<Running<T>> start(asio::awaitable<T> operation) {
    // Shared between the spawned coroutine and the test, so the outcome stays readable after the
    // coroutine has ended.
    auto state = std::make_shared<Running<T>>();
    // The handle of the latest operation is kept in the fixture so that a test can cancel it
    // midway. Another start() replaces it.
    handle = platform::coSpawn(main.executor(), capture(std::move(operation), state));
    // Runs as far as possible without waiting for the network; an extraction answered from the
    // cache needs no reply at all.
    manual.runUntilIdle();
    return state;
  }

  template <class T>
  T finish(const std::shared_ptr<Running<T>>& state) {
    // The reply arrives from the service in real time, so the executor has to be turned repeatedly
    // until the operation reports its end. The extra run afterwards lets follow-up work settle
    // before a test looks at the state.
    EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return state->finished; }));
    manual.runUntilIdle();
    EXPECT_FALSE(state->error) << "the extractor threw";
    // With an optional result there are two layers: the outer one says that the operation
    // delivered something, the inner one is the extractor's own answer. This call unwraps only the
    // outer layer and throws if it is empty.
    return state->value.value();
  }

  // Runs the extraction while the log is captured into `lines`.
  ChatTemporalIntent extract(std::string question, std::vector<std::string> turns = {}) {
    ChatTemporalIntent intent;
    // The whole run sits inside the capture, because the extraction line is written while the
    // operation is running.
    lines = testing_support::printedLines([&] {
      intent = finish(start(extractor.extract(std::move(question), std::move(turns), std::nullopt)));
    });
    return intent;
  }

  // The same with the answer held: whileAsked runs once the fake service has the request.
  ChatTemporalIntent extractWhileAsked(std::string question,
                                       const std::function<void(Running<ChatTemporalIntent>&)>& whileAsked) {
    ChatTemporalIntent intent;
    lines = testing_support::printedLines([&] {
      auto state = start(extractor.extract(std::move(question), {}, std::nullopt));
      // Waits for a total of exactly one chat request, so this helper is meant for the first
      // request of a test. ASSERT_TRUE returns from the lambda only; on failure the function goes
      // on and returns a default intent.
      ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kChatPath) == 1; }));
      whileAsked(*state);
      intent = finish(state);
    });
    return intent;
  }

  // nullopt means that no reading was obtained. It differs from a default SearchTemporalIntent,
  // which is the reading for a blank query.
  std::optional<SearchTemporalIntent> extractSearch(std::string query) {
    std::optional<SearchTemporalIntent> intent;
    lines = testing_support::printedLines(
        [&] { intent = finish(start(extractor.extractSearchIntent(std::move(query), std::nullopt))); });
    return intent;
  }

  // Goes through the same extraction as extract(), so the chat line lands in `lines` and the cache
  // is shared.
  ChatTemporalRetrievalPlan retrievalPlan(std::string question) {
    ChatTemporalRetrievalPlan plan;
    lines = testing_support::printedLines(
        [&] { plan = finish(start(extractor.retrievalPlan(std::move(question), {}, std::nullopt))); });
    return plan;
  }

  void answer(std::string_view text) {
    server.enqueue(kChatPath, FakeReply::json(200, Fake::chatCompletion(text)));
  }
  // The same answer held back until gate opens.
  void answerHeld(std::string_view text, FakeGate& gate) {
    FakeReply held = FakeReply::json(200, Fake::chatCompletion(text));
    // The gate step goes in front of the rest of the script, so no part of the reply is sent
    // before the gate opens.
    held.script.insert(held.script.begin(), FakeReply::Step{FakeReply::Step::Kind::gate, {}, {}, gate});
    server.enqueue(kChatPath, held);
  }

  std::vector<json> chatBodies() const { return openrouter_test::chatRequestBodies(server); }

  // The extraction lines written under the category, without it.
  std::vector<std::string> extractionLines(std::string_view category) const {
    std::vector<std::string> found;
    const std::string prefix = "." + std::string(category) + " - ";
    for (const std::string& line : lines) {
      // rfind with position 0 tests for a prefix without searching the rest of the line. Lines of
      // other categories or with other messages are left out, so the tests can compare the
      // complete list.
      if (line.rfind(prefix + "temporal_extraction ", 0) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

  // Fixed to `mode=online`, so the mixed-mode test has to look for its part of the line instead.
  static std::string chatLine(std::string_view rest) {
    return "temporal_extraction surface=chat mode=online route=" + kRoute + " " + std::string(rest);
  }
  static std::string searchLine(std::string_view rest) {
    return "temporal_extraction surface=search mode=online route=" + kRoute + " " + std::string(rest);
  }
  // The line of a chat extraction that fell back, and of a search one that read nothing.
  static std::string chatFallbackLine(std::string_view outcome, int elapsedMs = 0) {
    // A failed chat extraction reports the fallback intent. The elapsed time is zero unless the
    // test moved the manual clock.
    return chatLine("intent=legacyRegexFallback applies_to=unclear window=none elapsed_ms=" +
                    std::to_string(elapsedMs) + " outcome=" + std::string(outcome));
  }
  // A failed search has no fallback intent to name and reports `intent=none`.
  static std::string searchFailureLine(std::string_view outcome) {
    return searchLine("intent=none applies_to=unclear window=none elapsed_ms=0 outcome=" +
                      std::string(outcome));
  }

  // Builds the key the extractor is expected to use: the query with its outer blanks, the prior
  // turns as already shortened for the prompt, and the local date. That date is fixed text, so the
  // key fits only while the clock stands on 3 July in `zone`.
  TemporalIntentCacheKey chatKey(std::string query, std::vector<std::string> turns = {}) const {
    return {TemporalIntentSurface::chat, std::move(query), std::move(turns), "2026-07-03", zone, kRoute,
            "chat-temporal-v2"};
  }

  ChatTemporalIntentExtractor::Options extractorOptions() {
    ChatTemporalIntentExtractor::Options options;
    options.llm = &router;
    options.cache = &cache;
    options.defaults = &defaults;
    options.clock = &clock;
    // Reads `zone` at each call, so a test can change the zone after the extractor has been built.
    options.timeZoneId = [this] { return zone; };
    options.logger = &logger;
    return options;
  }

  // The services and the keychain belong to `online`, which is therefore declared before the
  // router.
  LLMRouter::Options routerOptions() {
    LLMRouter::Options options;
    options.services = &online.services;
    options.keychain = &online.keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    options.logger = &logger;
    options.detachedExecutor = manual.executor();
    return options;
  }

  std::string zone = kZurich;
  std::vector<std::string> lines;
  platform::TaskHandle handle;
  FakeOpenRouterServer server;
  UIAutomationEventLog events{true, dir / "events.jsonl", defaults, clock,
                              std::make_unique<platform::SerialQueue>("events", manual)};
  // Built over the base, the server and the event log, so it has to follow both members. Router,
  // cache and extractor come after it, each ready before its address is taken.
  openrouter_test::OnlineModelServicesParts online{*this, server, events, nullptr};
  LLMRouter router{routerOptions()};
  TemporalIntentExtractionCache cache{TemporalIntentExtractionCache::kSharedLimit};
  ChatTemporalIntentExtractor extractor{extractorOptions()};
};

// ---- Requests ---------------------------------------------------------------------------------------

TEST_F(ChatTemporalIntentExtractorTest, BlankQuestionOrQueryAsksNothingAndLogsNothing) {
  // A blank question yields the default intent rather than the fallback, so it is not treated as a
  // failure. The lookup at the end shows that it leaves no cache entry either.
  EXPECT_EQ(extract("  \n"), ChatTemporalIntent{});
  EXPECT_TRUE(extractionLines("chat").empty());
  EXPECT_EQ(extractSearch(" \n\t"), SearchTemporalIntent{});
  EXPECT_TRUE(extractionLines("search").empty());
  EXPECT_EQ(server.requestCount(kChatPath), 0u);
  EXPECT_FALSE(cache.value(chatKey("  \n")));
}

TEST_F(ChatTemporalIntentExtractorTest, ChatQuestionSendsItsPromptAndIsThenAnsweredFromTheCache) {
  answer(windowAnswer("2026-05-01"));
  const ChatTemporalIntent intent = extract(" notes saved since May ");
  // The day is turned into the instant at which it starts in Zurich: 1 May becomes 30 April 22:00
  // UTC.
  EXPECT_EQ(intent, (ChatTemporalIntent{Kind::window, AppliesTo::itemModifiedAt, zurichDay(2026, 5, 1)}));

  const std::vector<json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json& body = bodies[0];
  const std::string system = body["messages"][0]["content"];
  EXPECT_EQ(system, ChatTemporalIntentExtractor::kChatSystemPrompt);
  // Comparing with the constant alone would let any edit to the prompt pass. The length and the
  // number of line breaks make a change to the text show up here.
  EXPECT_EQ(system.size(), 2466u);
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 29);
  EXPECT_NE(system.back(), '\n');
  EXPECT_EQ(body["messages"].size(), 2u) << "no history";
  // The question is trimmed in the message, although the cache key keeps its outer blanks.
  EXPECT_EQ(
      body["messages"][1]["content"],
      "Today: 2026-07-03\nTimezone: Europe/Zurich\nPrior user turns: []\n\nCurrent question:\nnotes saved "
      "since May");
  EXPECT_EQ(body["max_tokens"], 160);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["model"], "google/gemini-3.1-flash-lite");
  // The default of `true` makes a missing `reasoning` object or `enabled` key fail, so the request
  // has to switch reasoning off explicitly.
  EXPECT_EQ(body.value("reasoning", json::object()).value("enabled", true), false) << body.dump();
  EXPECT_EQ(extractionLines("chat"), std::vector<std::string>{chatLine(
                                         "intent=window applies_to=item_modified_at window=2026-05-01..<nil "
                                         "elapsed_ms=0 outcome=success")});

  // No second reply is queued and the request count stays at one, so this result can only come
  // from the cache. The line repeats the reading with `cache_hit` as its outcome.
  EXPECT_EQ(extract(" notes saved since May "), intent);
  EXPECT_EQ(server.requestCount(kChatPath), 1u);
  EXPECT_EQ(extractionLines("chat"), std::vector<std::string>{chatLine(
                                         "intent=window applies_to=item_modified_at window=2026-05-01..<nil "
                                         "elapsed_ms=0 outcome=cache_hit")});

  // Without the outer blanks it is another key, with the same user message.
  answer(windowAnswer("2026-05-01"));
  extract("notes saved since May");
  ASSERT_EQ(chatBodies().size(), 2u);
  EXPECT_EQ(chatBodies()[1]["messages"][1]["content"], body["messages"][1]["content"]);
}

TEST_F(ChatTemporalIntentExtractorTest, PromptHoldsTheLastTwoNonBlankPriorTurns) {
  struct Case {
    std::vector<std::string> turns;
    std::string block;
  };
  // The last two turns are taken first and blank ones dropped afterwards. In the fourth row the
  // two blank turns fill both places, so the earlier `kept? no` does not move up and the block is
  // empty.
  const std::vector<Case> cases = {
      {{}, "Prior user turns: []"},
      {{"t1", "t2", "t3", "t4", "t5"}, "Prior user turns:\n1. t4\n2. t5"},
      {{"a", "  "}, "Prior user turns:\n1. a"},
      {{"kept? no", " \n", "  "}, "Prior user turns: []"},
      {{" padded \n"}, "Prior user turns:\n1. padded"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> turns = ChatTemporalIntentExtractor::promptPriorUserTurns(c.turns);
    EXPECT_EQ(ChatTemporalIntentExtractor::userPrompt(" q ", turns, clock.wallNow(), kZurich),
              "Today: 2026-07-03\nTimezone: Europe/Zurich\n" + c.block + "\n\nCurrent question:\nq");
  }
  // The turns sent are the ones the cache key holds.
  answer(R"({"intent":"none","applies_to":"unclear","start":null,"end_exclusive":null})");
  // Five turns go in, but only t4 and t5 reach the prompt and the key. Earlier turns therefore
  // cannot cause a cache miss.
  EXPECT_EQ(extract("and then?", {"t1", "t2", "t3", "t4", "t5"}), ChatTemporalIntent{});
  EXPECT_EQ(chatBodies().at(0)["messages"][1]["content"],
            "Today: 2026-07-03\nTimezone: Europe/Zurich\nPrior user turns:\n1. t4\n2. t5\n\nCurrent "
            "question:\nand then?");
  EXPECT_TRUE(cache.value(chatKey("and then?", {"t4", "t5"})));
  // A well-formed answer with intent `none` is logged with the outcome `none` rather than
  // `success`, and it is cached all the same.
  EXPECT_EQ(extractionLines("chat"),
            std::vector<std::string>{
                chatLine("intent=none applies_to=unclear window=none elapsed_ms=0 outcome=none")});
}

TEST_F(ChatTemporalIntentExtractorTest, SearchQuerySendsItsOwnPromptAndNeverSharesEntriesWithChat) {
  server.enqueue(
      kChatPath,
      FakeReply::json(200, Fake::chatCompletion(
                               R"({"intent":"window","applies_to":"item_modified_at","start":"2026-06-22",)"
                               R"("end_exclusive":"2026-06-29","semantic_query":"onboarding"})")));
  const std::optional<SearchTemporalIntent> intent = extractSearch("onboarding last week");
  // The end is exclusive: a week from 22 to 28 June ends at the start of 29 June.
  EXPECT_EQ(intent, (SearchTemporalIntent{Kind::window, AppliesTo::itemModifiedAt, zurichDay(2026, 6, 22),
                                          zurichDay(2026, 6, 29), "onboarding"}));
  ASSERT_EQ(chatBodies().size(), 1u);
  const json body = chatBodies()[0];
  const std::string system = body["messages"][0]["content"];
  EXPECT_EQ(system, ChatTemporalIntentExtractor::kSearchSystemPrompt);
  // As with the chat prompt, size and line breaks guard the constant itself against unnoticed
  // edits.
  EXPECT_EQ(system.size(), 3657u);
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 37);
  // The search message has no block of prior turns, since a search stands on its own.
  EXPECT_EQ(body["messages"][1]["content"],
            "Today: 2026-07-03\nTimezone: Europe/Zurich\n\nSemantic search query:\nonboarding last week");
  EXPECT_EQ(body["max_tokens"], 220);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(extractionLines("search"), std::vector<std::string>{searchLine(
                                           "intent=window applies_to=item_modified_at "
                                           "window=2026-06-22..<2026-06-29 elapsed_ms=0 outcome=success")});

  // The chat surface asks again for the same words, and its entry does not answer search either.
  answer(windowAnswer("2026-06-22"));
  extract("onboarding last week");
  // The second request shows that the entry stored by search did not answer chat, although query,
  // date and zone are the same.
  EXPECT_EQ(server.requestCount(kChatPath), 2u);
  // Still the first search reading, with its end and its semantic query. The chat entry stored in
  // between has neither.
  EXPECT_EQ(extractSearch("onboarding last week"), intent);
  EXPECT_EQ(server.requestCount(kChatPath), 2u);
  EXPECT_EQ(extractionLines("search"), std::vector<std::string>{searchLine(
                                           "intent=window applies_to=item_modified_at "
                                           "window=2026-06-22..<2026-06-29 elapsed_ms=0 outcome=cache_hit")});
}

TEST_F(ChatTemporalIntentExtractorTest, MixedModeStillAsksOnlineAndSaysSoInTheLine) {
  setAIMode(AIOperationalMode::mixed);
  answer(windowAnswer("2026-05-01"));
  EXPECT_EQ(extract("notes saved since May").intent, Kind::window);
  EXPECT_EQ(server.requestCount(kChatPath), 1u);
  ASSERT_EQ(extractionLines("chat").size(), 1u);
  // The spaces around the fragment make sure that mode and route match as whole fields.
  EXPECT_NE(extractionLines("chat")[0].find(" mode=mixed route=" + kRoute + " "), std::string::npos);
}

TEST_F(ChatTemporalIntentExtractorTest, RouteNamesTheOptionThatAnswers) {
  // With no identifier given, the route follows the current option; a given identifier takes
  // precedence. After the manual selection below, the same call with nullopt names the newly
  // selected option.
  EXPECT_EQ(extractor.modelRouteKey(std::nullopt), kRoute);
  const RemoteModelOption& other = RemoteModelOption::deepSeekHigh();
  EXPECT_EQ(extractor.modelRouteKey(other.identifier()), "remote:chatTemporalIntent:" + other.identifier());
  setAIMode(AIOperationalMode::online);
  RemoteModelOption::setCurrent(other, RemoteModelSelection::manual, defaults);
  EXPECT_EQ(extractor.modelRouteKey(std::nullopt), "remote:chatTemporalIntent:" + other.identifier());
}

// ---- Failures ---------------------------------------------------------------------------------------

TEST_F(ChatTemporalIntentExtractorTest, ReplyHeldPastThreeSecondsTimesOutAndClosesTheTransfer) {
  FakeGate gate;
  answerHeld(windowAnswer("2026-05-01"), gate);

  const ChatTemporalIntent intent =
      extractWhileAsked("notes saved since May", [&](Running<ChatTemporalIntent>& state) {
        // One millisecond short of the limit the extraction must still be waiting. The next step
        // brings the total to 3000 ms, and finish() then runs whatever the clock released.
        clock.advance(2999ms);
        manual.runUntilIdle();
        EXPECT_FALSE(state.finished);
        clock.advance(1ms);
      });
  EXPECT_EQ(intent, (ChatTemporalIntent{Kind::legacyRegexFallback}));
  // The time-out has to end the transfer as well as the wait. The service sees one connection
  // closed by the client.
  EXPECT_TRUE(server.waitForClientClosedConnections(1));
  // Opened only after the closed connection was seen, so the held reply cannot be what ended the
  // extraction.
  gate.open();
  EXPECT_EQ(extractionLines("chat"), std::vector<std::string>{chatFallbackLine("timeout", 3000)});

  // Nothing was cached: the same question asks again.
  answer(windowAnswer("2026-05-01"));
  EXPECT_EQ(extract("notes saved since May").intent, Kind::window);
  // One request from the timed-out attempt and one from the repeat, so the fallback was not stored
  // as an answer.
  EXPECT_EQ(server.requestCount(kChatPath), 2u);
}

TEST_F(ChatTemporalIntentExtractorTest, MissingKeyAndServerErrorAreNetworkFailuresAndNotCached) {
  // Without a key nothing is sent, yet the outcome is `network_failure`. The outcome
  // `skipped_no_key` is written only through logSkippedNoKey() in these tests.
  online.keychainStore.deletePassword(OpenRouterAPIKeyStore::kKeychainAccount);
  EXPECT_EQ(extract("notes saved since May"), (ChatTemporalIntent{Kind::legacyRegexFallback}));
  EXPECT_EQ(server.requestCount(kChatPath), 0u);
  EXPECT_EQ(extractionLines("chat"), std::vector<std::string>{chatFallbackLine("network_failure")});
  // The two surfaces report the same failure differently: chat returns the fallback intent, search
  // returns nullopt.
  EXPECT_EQ(extractSearch("onboarding last week"), std::nullopt);
  EXPECT_EQ(extractionLines("search"), std::vector<std::string>{searchFailureLine("network_failure")});
  // The snapshot is a coroutine too, so it is driven like an extraction. It shows that the missing
  // key was also recorded as a health issue.
  const auto snapshot = finish(start(online.onlineHealth.snapshot()));
  ASSERT_TRUE(snapshot.issue);
  EXPECT_EQ(snapshot.issue->kind, OpenRouterHealthIssueKind::missingApiKey());

  online.keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
  server.enqueue(kChatPath, Fake::error(500, "upstream broke"));
  EXPECT_EQ(extract("notes saved since May"), (ChatTemporalIntent{Kind::legacyRegexFallback}));
  EXPECT_EQ(extractionLines("chat"), std::vector<std::string>{chatFallbackLine("network_failure")});

  answer(windowAnswer("2026-05-01"));
  EXPECT_EQ(extract("notes saved since May").intent, Kind::window);
  // One request for the status 500 and one for the good answer. The failed one was neither
  // repeated nor cached.
  EXPECT_EQ(server.requestCount(kChatPath), 2u);
}

TEST_F(ChatTemporalIntentExtractorTest, UnreadableAnswersAreMalformedOnBothSurfaces) {
  // Intent names are case-sensitive, so `Window` makes the whole answer unreadable even though its
  // other fields are valid.
  answer(R"({"intent":"Window","applies_to":"item_modified_at","start":null,"end_exclusive":null})");
  EXPECT_EQ(extract("notes saved since May"), (ChatTemporalIntent{Kind::legacyRegexFallback}));
  EXPECT_EQ(extractionLines("chat"), std::vector<std::string>{chatFallbackLine("malformed_output")});
  EXPECT_FALSE(cache.value(chatKey("notes saved since May")));

  // A valid chat reading without "semantic_query" is no search reading.
  answer(windowAnswer("2026-05-01"));
  EXPECT_EQ(extractSearch("Paddle since May"), std::nullopt);
  EXPECT_EQ(extractionLines("search"), std::vector<std::string>{searchFailureLine("malformed_output")});
}

TEST_F(ChatTemporalIntentExtractorTest, CancelledTaskGivesTheFallbackAndSaysCancelled) {
  FakeGate gate;
  answerHeld(windowAnswer("2026-05-01"), gate);
  // The task is cancelled once the service holds the request. The coroutine still returns a value
  // instead of throwing, which finish() relies on, and the line says `cancelled` rather than
  // `network_failure`.
  const ChatTemporalIntent intent =
      extractWhileAsked("notes saved since May", [&](Running<ChatTemporalIntent>&) { handle.cancel(); });
  gate.open();
  EXPECT_EQ(intent, (ChatTemporalIntent{Kind::legacyRegexFallback}));
  EXPECT_EQ(extractionLines("chat"), std::vector<std::string>{chatFallbackLine("cancelled")});
  EXPECT_FALSE(cache.value(chatKey("notes saved since May")));
}

TEST_F(ChatTemporalIntentExtractorTest, SkippedNoKeyLineNamesTheCurrentRoute) {
  // Nothing is sent here; the method only writes a line. Without a route it names the current one,
  // and a given route is copied as it is. Both surfaces report `intent=none`, so the chat line
  // differs from the fallback line used for failed requests.
  lines = testing_support::printedLines([&] {
    extractor.logSkippedNoKey(TemporalIntentSurface::search, std::nullopt);
    extractor.logSkippedNoKey(TemporalIntentSurface::chat, "remote:x");
  });
  EXPECT_EQ(extractionLines("search"), std::vector<std::string>{searchFailureLine("skipped_no_key")});
  EXPECT_EQ(
      extractionLines("chat"),
      std::vector<std::string>{"temporal_extraction surface=chat mode=online route=remote:x intent=none "
                               "applies_to=unclear window=none elapsed_ms=0 outcome=skipped_no_key"});
}

// ---- Plans ------------------------------------------------------------------------------------------

TEST_F(ChatTemporalIntentExtractorTest, RetrievalPlanAnnouncesTheWindowsDays) {
  answer(windowAnswer("2026-05-01"));
  const ChatTemporalRetrievalPlan window = retrievalPlan("notes saved since May");
  // Checked with ASSERT because the next line dereferences the optional window.
  ASSERT_TRUE(window.usesWindow());
  EXPECT_EQ(window.modifiedAtWindow->start, zurichDay(2026, 5, 1));
  EXPECT_EQ(window.notice,
            "Retrieval note: Retrieval was restricted first to notes modified between 2026-05-01 and now. "
            "Sources inside that Modified window are listed first; additional out-of-window semantic matches "
            "follow only as backfill.");

  // The exclusive end of 2 May stands for the requested day of 1 May, so the notice names both:
  // notes before 2 May for the as-of date one day earlier.
  answer(R"({"intent":"as_of","applies_to":"item_modified_at","start":null,"end_exclusive":"2026-05-02"})");
  const ChatTemporalRetrievalPlan asOf = retrievalPlan("what did we know as of May 1?");
  EXPECT_TRUE(asOf.prefersNewestBeforeEnd);
  EXPECT_EQ(
      asOf.notice,
      "Retrieval note: Retrieval preferred notes modified before 2026-05-02 for the requested as-of date "
      "2026-05-01. Any later sources follow only as semantic backfill and may reflect information after the "
      "requested date.");

  // A blank question plans nothing, whereas a failed extraction asks for the regex fallback. The
  // question after the key is deleted has not been used before, so the cache cannot answer it.
  EXPECT_EQ(retrievalPlan("  "), ChatTemporalRetrievalPlan::none());
  online.keychainStore.deletePassword(OpenRouterAPIKeyStore::kKeychainAccount);
  EXPECT_EQ(retrievalPlan("anything new?"), ChatTemporalRetrievalPlan::legacyRegexFallback());
}

TEST_F(ChatTemporalIntentExtractorTest, DaysAreLocalDaysOfTheZoneThePromptNamed) {
  // At 08:00 UTC it is 01:00 in Los Angeles, so the local date is still 3 July.
  zone = "America/Los_Angeles";
  answer(windowAnswer("2026-05-01"));
  const ChatTemporalRetrievalPlan plan = retrievalPlan("what did I save since May?");
  // The first 48 characters are exactly the two lines with date and zone: 18 for the date line and
  // 30 for the zone line, line breaks included.
  EXPECT_EQ(chatBodies().at(0)["messages"][1]["content"].get<std::string>().substr(0, 48),
            "Today: 2026-07-03\nTimezone: America/Los_Angeles\n");
  ASSERT_TRUE(plan.usesWindow());
  // Los Angeles is at UTC-7 in May, so its 1 May starts at 07:00 UTC. Formatting that instant in
  // the same zone gives 2026-05-01 again in the notice and the log line.
  EXPECT_EQ(plan.modifiedAtWindow->start, utcInstant(2026, 5, 1, 7));
  EXPECT_NE(plan.notice->find("between 2026-05-01 and now"), std::string::npos);
  ASSERT_EQ(extractionLines("chat").size(), 1u);
  EXPECT_NE(extractionLines("chat")[0].find(" window=2026-05-01..<nil "), std::string::npos);

  struct Case {
    const char* zone;
    Date start;
  };
  for (const Case& c :
       {Case{"UTC", utcInstant(2026, 5, 1)}, Case{"America/Los_Angeles", utcInstant(2026, 5, 1, 7)},
        Case{kZurich, utcInstant(2026, 4, 30, 22)}}) {
    EXPECT_EQ(ChatTemporalIntentExtractor::parseDay("2026-05-01", c.zone), c.start) << c.zone;
  }
  // The night the clocks go forward still starts at its midnight.
  EXPECT_EQ(ChatTemporalIntentExtractor::parseDay("2026-03-08", "America/Los_Angeles"),
            utcInstant(2026, 3, 8, 8));
  // One day later midnight is at UTC-7 instead of UTC-8, so the two starts lie 23 hours apart.
  // Adding 24 hours to a day's start would miss the next one.
  EXPECT_EQ(ChatTemporalIntentExtractor::parseDay("2026-03-09", "America/Los_Angeles"),
            utcInstant(2026, 3, 9, 7));
}

// ---- Decoding ---------------------------------------------------------------------------------------

TEST(ChatTemporalIntentDecodingTest, AnswersAreReadLeniently) {
  struct Case {
    std::string answer;
    std::optional<ChatTemporalIntent> intent;
  };
  // The cases are read in UTC, so each day starts at 00:00 and no offset enters the expected
  // values.
  const Date may1 = utcInstant(2026, 5, 1);
  const Date may2 = utcInstant(2026, 5, 2);
  const ChatTemporalIntent fromMay{Kind::window, AppliesTo::itemModifiedAt, may1};
  // Text around the JSON, code fences with or without a tag, and outer blanks in values are
  // tolerated. An unknown `applies_to` becomes `unclear`, but an unknown intent rejects the
  // candidate. For the days, `NULL` and empty text mean none, while a day that cannot be read,
  // such as 30 February or one with a time attached, rejects the answer instead of silently
  // widening the window.
  const std::vector<Case> cases = {
      {windowAnswer("2026-05-01"), fromMay},
      {"Sure, here it is:\n```JSON\n" + windowAnswer("2026-05-01") + "\n```\nAnything else?", fromMay},
      {"```\n" + windowAnswer("2026-05-01") + "```", fromMay},
      {"Here: " + windowAnswer("2026-05-01") + " done.", fromMay},
      {"no JSON here", std::nullopt},
      {"} backwards {", std::nullopt},
      {R"({"intent":"Window","applies_to":"item_modified_at"})", std::nullopt},
      {R"({"intent":" window ","applies_to":" item_modified_at\n","start":" 2026-05-01 "})", fromMay},
      {R"({"intent":"legacyRegexFallback"})", ChatTemporalIntent{Kind::legacyRegexFallback}},
      {R"({"intent":"as_of","applies_to":"saved","end_exclusive":"2026-05-02"})",
       ChatTemporalIntent{Kind::asOf, AppliesTo::unclear, std::nullopt, may2}},
      {R"({"intent":"chronology"})", ChatTemporalIntent{Kind::chronology}},
      {R"({"intent":"window","applies_to":"item_modified_at","start":"NULL","end_exclusive":""})",
       ChatTemporalIntent{Kind::window, AppliesTo::itemModifiedAt}},
      {R"({"intent":"window","applies_to":"item_modified_at","start":"May 1"})", std::nullopt},
      {R"({"intent":"window","applies_to":"item_modified_at","start":"2026-02-30"})", std::nullopt},
      {R"({"intent":"window","applies_to":"item_modified_at","end_exclusive":"2026-05-02T00:00"})",
       std::nullopt},
      // A number fails the strict record; the plain object counts it as no start.
      {R"({"intent":"window","applies_to":"item_modified_at","start":5,"end_exclusive":"2026-05-02"})",
       ChatTemporalIntent{Kind::window, AppliesTo::itemModifiedAt, std::nullopt, may2}},
      // A start after the end is left to the plan.
      {R"({"intent":"window","applies_to":"item_modified_at","start":"2026-05-02","end_exclusive":"2026-05-01"})",
       ChatTemporalIntent{Kind::window, AppliesTo::itemModifiedAt, may2, may1}},
      // The first candidate that reads wins; an unreadable fence is passed over.
      {"```json\n{\"intent\":\"soon\"}\n```\n```json\n{\"intent\":\"none\"}\n```", ChatTemporalIntent{}},
      {"[" + windowAnswer("2026-05-01") + "]", fromMay},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChatTemporalIntentExtractor::decodeIntentLenient(c.answer, "UTC"), c.intent) << c.answer;
  }
}

TEST(ChatTemporalIntentDecodingTest, SearchReadingsNeedASemanticQuery) {
  struct Case {
    std::string answer;
    std::optional<std::string> semanticQuery;
  };
  // A missing or null `semantic_query` makes the answer unreadable, but an empty string is a valid
  // value: the query then consisted of nothing but its time words. Blanks around the text are
  // trimmed, and an unreadable start still rejects the answer even with a query present.
  const std::vector<Case> cases = {
      {R"({"intent":"window","applies_to":"item_modified_at","start":"2026-05-01","end_exclusive":null})",
       std::nullopt},
      {R"({"intent":"window","applies_to":"item_modified_at","start":"2026-05-01","semantic_query":null})",
       std::nullopt},
      {R"({"intent":"content_period","semantic_query":" onboarding \n"})", "onboarding"},
      {R"({"intent":"window","applies_to":"item_modified_at","start":"2026-12-24","semantic_query":""})", ""},
      {R"(Reply: {"intent":"none","semantic_query":"Q3 earnings"} ok)", "Q3 earnings"},
      {R"({"intent":"window","start":"next week","semantic_query":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SearchTemporalIntent> intent =
        ChatTemporalIntentExtractor::decodeSearchIntentLenient(c.answer, "UTC");
    // Only the semantic query is compared, and nullopt stands for an answer that could not be read
    // at all.
    EXPECT_EQ(intent ? std::optional(intent->semanticQuery) : std::nullopt, c.semanticQuery) << c.answer;
  }
  // A numeric start counts as no start, as on the chat surface, and the semantic query has to
  // survive that more lenient path too.
  const std::optional<SearchTemporalIntent> numbered = ChatTemporalIntentExtractor::decodeSearchIntentLenient(
      R"({"intent":"as_of","applies_to":"item_modified_at","start":5,"end_exclusive":"2026-05-02",)"
      R"("semantic_query":"plans"})",
      "UTC");
  EXPECT_EQ(numbered, (SearchTemporalIntent{Kind::asOf, AppliesTo::itemModifiedAt, std::nullopt,
                                            utcInstant(2026, 5, 2), "plans"}));
}

// ---- Cache ------------------------------------------------------------------------------------------

TemporalIntentCacheKey numberedKey(int n) {
  // Keys from this helper differ only in the query, so the eviction test can tell entries apart by
  // number.
  return {TemporalIntentSurface::chat, "q" + std::to_string(n), {}, "2026-07-03", "UTC", "r",
          "chat-temporal-v2"};
}

TEST(TemporalIntentExtractionCacheTest, EvictsByFirstInsertionWhateverWasRead) {
  TemporalIntentExtractionCache cache(128);
  // Fills the cache exactly to its limit, so entry 1 is still present and is read once before the
  // next insertion pushes it out.
  for (int n = 1; n <= 128; ++n) cache.insert(ChatTemporalIntent{}, numberedKey(n));
  ASSERT_TRUE(cache.value(numberedKey(1)));
  cache.insert(ChatTemporalIntent{}, numberedKey(129));
  EXPECT_FALSE(cache.value(numberedKey(1))) << "a hit does not protect an entry";
  EXPECT_TRUE(cache.value(numberedKey(2)));
  EXPECT_TRUE(cache.value(numberedKey(129)));

  // Inserting a present key replaces its value but keeps its place: it still leaves next.
  cache.insert(ChatTemporalIntent{Kind::chronology}, numberedKey(2));
  EXPECT_EQ(cache.value(numberedKey(2)), TemporalIntentCacheValue(ChatTemporalIntent{Kind::chronology}));
  // Entry 2 is the oldest now that 1 is gone. Had replacing its value renewed its place, entry 3
  // would have been evicted instead.
  cache.insert(ChatTemporalIntent{}, numberedKey(130));
  EXPECT_FALSE(cache.value(numberedKey(2)));
  EXPECT_TRUE(cache.value(numberedKey(3)));
}

TEST(TemporalIntentExtractionCacheTest, KeysDifferInEveryField) {
  TemporalIntentExtractionCache cache(8);
  const TemporalIntentCacheKey base = numberedKey(1);
  // A search reading is stored under a key of the chat surface: the cache does not tie the type of
  // a value to the surface, it returns what was put in.
  cache.insert(SearchTemporalIntent{}, base);
  // Six copies, each changed in one field below, and a seventh for the schema version. The limit
  // of 8 is never reached, so a miss here comes from the key and not from eviction.
  std::vector<TemporalIntentCacheKey> others(6, base);
  others[0].surface = TemporalIntentSurface::search;
  // A leading blank is enough to make another key, because the cache compares the query as it
  // stands.
  others[1].query = " q1";
  others[2].priorUserTurns = {"q1"};
  others[3].localDate = "2026-07-04";
  others[4].timeZoneIdentifier = "Europe/Zurich";
  others[5].modelRoute = "other";
  for (const TemporalIntentCacheKey& key : others) EXPECT_FALSE(cache.value(key));
  TemporalIntentCacheKey version = base;
  version.schemaVersion = "search-temporal-v2";
  EXPECT_FALSE(cache.value(version));
  // The original key still finds its entry, which shows that the misses above were not caused by
  // an empty cache.
  EXPECT_TRUE(std::holds_alternative<SearchTemporalIntent>(*cache.value(base)));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
