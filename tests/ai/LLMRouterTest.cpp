// The language-model router against a recording fake of the online client: the key check, the
// choice of the stored model value per role, the system text, the request parameters, the cost of
// every answer (streamed ones in a task of their own), the clean view's log lines and generation
// lookups on the manual clock, and the local chat that the dormant helper refuses.
#include "ai/LLMRouter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/AISubprocessError.h"
#include "ai/OnlineRouterTestSupport.h"
#include "ai/Prompts.h"
#include "core/diagnostics/PlatformError.h"
#include "core/settings/LanguageSettings.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::hasLine;
using testing_support::printedLines;
using Usage = OpenRouterClient::Usage;
using ChatResult = OpenRouterClient::ChatResult;

// Sends requests through LLMRouter into recording services and checks what goes out, what is
// logged and what is charged. A test first sets stored values or the fake's answers, capabilities
// and duration, then calls the router through run, often by way of a fixture helper, and reads the
// recorded calls and events in order. Log text is captured with printedLines around the call. Time
// comes from a manual clock and detached tasks go to a manual executor, so elapsed times and later
// lookups are exact.
constexpr std::string_view kCleanViewModel = "deepseek/deepseek-v4-flash";

std::string infoLine(std::string_view category, std::string_view message) {
  return "." + std::string(category) + " - \u2139\uFE0F " + std::string(message);
}
std::string warningLine(std::string_view category, std::string_view message) {
  return "." + std::string(category) + " - \u26A0\uFE0F " + std::string(message);
}

// For checks on a part of a line, where category, level or the remaining fields do not matter. An
// empty list gives false.
bool containsLineWith(const std::vector<std::string>& lines, std::string_view part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The services, stores, clock and executor sit in the base class, so they exist before the router
// is built and outlive it. The router gets plain pointers to them.
class LLMRouterTest : public testing::Test, protected testing_support::OnlineRouterWorld {
 protected:
  LLMRouterTest() {
    // Gives every test a usable key from the start; the key tests overwrite or delete it.
    storeKey("sk-test");
    LLMRouter::Options options;
    options.services = &services;
    options.subprocess = subprocess.get();
    options.keychain = &keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    options.logger = &logger;
    // Work that the router detaches, such as adding a streamed cost, is queued here and runs when
    // the test lets it.
    options.detachedExecutor = manual.executor();
    // Nothing in the fixture creates this folder, so a grammar is found only if the test writes
    // one.
    options.resourcesDirectory = [this]() -> std::optional<std::filesystem::path> {
      return dir / "resources";
    };
    router = std::make_unique<LLMRouter>(std::move(options));
  }

  // Destroys the router while everything it points to still exists.
  ~LLMRouterTest() override { router.reset(); }

  // The current Set "work" (see setAIMode) with this manual model value.
  void storeManualModel(const std::string& value) {
    defaults.setString(RemoteModelOption::userDefaultsKey(RemoteModelSelection::manual, "work"), value);
  }

  // Sends one chat question with two earlier messages. Without chatModelId the router falls back
  // to the model value stored for the Set.
  std::string chatEngineAnswer(std::optional<std::string> chatModelId = std::nullopt,
                               bool citations = false) {
    return run(router->chat("question", "the context", citations, std::nullopt, std::nullopt,
                            {{"user", "earlier"}, {"assistant", "reply"}}, true, RemoteModelRole::chat,
                            std::nullopt, std::move(chatModelId)));
  }

  // The id "t1" comes back in the log lines, and cleanViewLine builds its prefix with the same id;
  // the two have to change together.
  HTMLCleanViewRequestResult cleanView(std::optional<std::int64_t> maxTokens = std::nullopt) {
    return run(router->htmlCleanViewLabels("t1", "label these", "<p>page</p>", maxTokens));
  }

  std::string cleanViewLine(std::string_view rest) { return "[HTMLCleanView] t1 " + std::string(rest); }

  std::unique_ptr<LLMRouter> router;
};

// ---- Key ------------------------------------------------------------------------------------------

TEST_F(LLMRouterTest, KeyOfSpacesStopsEveryOnlineRequestBeforeItIsSent) {
  // A value is stored, but trimming leaves nothing of it, so it has to count as a missing key.
  storeKey("   ");
  // Covers the chat with history, the chat with explicit parameters, the stream and the clean
  // view, so that no entry point can skip the key check.
  const std::vector<std::function<void()>> requests = {
      [&] { chatEngineAnswer(); },
      [&] {
        run(router->chat("system", "user", 160, 0.0, RemoteModelRole::chatTemporalIntent, std::nullopt));
      },
      [&] {
        run(router->streamChat("q", "c", false, std::nullopt, {}, true, std::nullopt, nullptr, nullptr));
      },
      [&] { cleanView(); },
  };
  int expectedReports = 0;
  for (const auto& request : requests) {
    try {
      request();
      // Reached only when the request did not throw; without it a missing error would go
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "LLMRouter");
      EXPECT_EQ(error.code, 401);
      EXPECT_STREQ(error.what(), "OpenRouter API key required");
    }
    // Runs what is still queued before counting, so that a report made in a detached task is
    // included.
    manual.runUntilIdle();
    EXPECT_EQ(services.count("reportMissingAPIKey"), ++expectedReports);
  }
  // Four requests and four events: had any request reached the client, its own event would be
  // among them.
  EXPECT_EQ(services.events.size(), 4u) << "only the missing-key reports";
  EXPECT_FALSE(router->isSummariesRemote());
}

TEST_F(LLMRouterTest, KeyIsTrimmedAndDecidesWhetherSummariesAreRemote) {
  storeKey("  sk-padded \n");
  EXPECT_EQ(router->openRouterApiKey(), "sk-padded");
  EXPECT_TRUE(router->isSummariesRemote());
  chatEngineAnswer();
  ASSERT_EQ(services.chatRequests.size(), 1u);
  EXPECT_EQ(services.chatRequests[0].apiKey, "sk-padded");

  // The key disappears without a new router being built, so it has to be read at each use and not
  // remembered.
  keychainStore.deletePassword(OpenRouterAPIKeyStore::kKeychainAccount);
  EXPECT_EQ(router->openRouterApiKey(), std::nullopt);
  EXPECT_FALSE(router->isSummariesRemote());
}

// ---- Model resolution -----------------------------------------------------------------------------

TEST_F(LLMRouterTest, ChatModelValueWinsOverTheSetsSelection) {
  storeManualModel("other/model|max");
  chatEngineAnswer("m|v");
  ASSERT_EQ(services.resolveCalls.size(), 1u);
  // The resolver receives the whole stored value "m|v", while the request carries only "m", the
  // part before the bar.
  EXPECT_EQ(services.resolveCalls[0].stored, "m|v");
  EXPECT_EQ(services.resolveCalls[0].role, RemoteModelRole::chat);
  EXPECT_EQ(services.chatRequests[0].model, "m");

  chatEngineAnswer();
  // The override applied to the previous call alone; this one is back at the Set's manual value.
  EXPECT_EQ(services.resolveCalls[1].stored, "other/model|max");
}

TEST_F(LLMRouterTest, StoredValueByRole) {
  storeManualModel("manual/model|max");
  defaults.setString(RemoteModelOption::userDefaultsKey(RemoteModelSelection::automatic, "work"),
                     "auto/model|max");
  struct Case {
    RemoteModelRole role;
    std::optional<std::string> override;
    std::optional<std::string> stored;
  };
  // Without an override, the long summary and the temporal intent take the manual value and tag
  // consolidation the automatic one. An override replaces the value for the summary, but the clean
  // view ignores both it and the Set.
  const std::vector<Case> cases = {
      {RemoteModelRole::longSummary, std::nullopt, "manual/model|max"},
      {RemoteModelRole::longSummary, "picked|max", "picked|max"},
      {RemoteModelRole::chatTemporalIntent, std::nullopt, "manual/model|max"},
      {RemoteModelRole::tagConsolidation, std::nullopt, "auto/model|max"},
      {RemoteModelRole::htmlCleanView, std::nullopt, "deepseek/deepseek-v4-flash|max"},
      {RemoteModelRole::htmlCleanView, "openai/gpt-5.4|max", "deepseek/deepseek-v4-flash|max"},
  };
  for (const Case& c : cases) {
    router->remoteModelResolution(c.role, c.override, false);
    EXPECT_EQ(services.resolveCalls.back().stored, c.stored) << rawValue(c.role);
    EXPECT_EQ(services.resolveCalls.back().role, c.role);
  }
  // Without a current Set nothing is stored for any role.
  defaults.remove("dataSets.currentSetId");
  router->remoteModelResolution(RemoteModelRole::chat, std::nullopt, true);
  EXPECT_EQ(services.resolveCalls.back().stored, std::nullopt);
}

TEST_F(LLMRouterTest, CleanViewAlwaysResolvesItsFixedModel) {
  storeManualModel("openai/gpt-5.4|max");
  // Goes through a real clean view request, whereas the table above asks the resolution directly.
  cleanView();
  EXPECT_EQ(services.resolveCalls.back().stored, "deepseek/deepseek-v4-flash|max");
  EXPECT_EQ(services.resolveCalls.back().role, RemoteModelRole::htmlCleanView);
}

// ---- System text and parameters -------------------------------------------------------------------

TEST_F(LLMRouterTest, SystemTextIsTheHeaderInTheSetsLanguageThenTheContext) {
  LanguageSettings::set(AILanguage::de, "work", defaults);
  chatEngineAnswer(std::nullopt, true);
  const OnlineModelServices::ChatRequest& request = services.chatRequests.at(0);
  // Built with the same manual clock as the router's own text, so any date or time in the header
  // agrees.
  const std::string header = Prompts::chatSystemHeader(AILanguage::de, true, std::nullopt, clock.wallNow());
  EXPECT_EQ(request.system, header + "\n\nContext:\n\nthe context");
  // Pins the language by itself: the expected header comes from Prompts, so the equality above
  // would also hold if Prompts ignored the language.
  EXPECT_NE(request.system.find("Please respond in Deutsch."), std::string::npos);
  EXPECT_EQ(request.user, "question");
}

TEST_F(LLMRouterTest, CitationsNeedTheModelsCapability) {
  // Three combinations follow: asked for without the capability, asked for with it, and not asked
  // for despite it. Only the second may put the instruction into the system text.
  services.capabilities = {RemoteModelCapability::reasoning, RemoteModelCapability::streaming};
  chatEngineAnswer(std::nullopt, true);
  EXPECT_EQ(services.chatRequests.at(0).system.find("Always cite your sources"), std::string::npos);

  services.capabilities = {RemoteModelCapability::citations};
  chatEngineAnswer(std::nullopt, true);
  EXPECT_NE(services.chatRequests.at(1).system.find("Always cite your sources"), std::string::npos);

  chatEngineAnswer(std::nullopt, false);
  EXPECT_EQ(services.chatRequests.at(2).system.find("Always cite your sources"), std::string::npos);
}

TEST_F(LLMRouterTest, RequestParametersPerOperation) {
  // A recognisable routing value, so the check below can tell that it is passed on to the client.
  services.routing = OpenRouterProviderRouting::queryEmbedding();
  std::vector<OnlineModelServices::ChatRequest> streamed;
  // The order of these calls fixes the indexes used below. Streams are recorded in a list of their
  // own, so the chat list holds the engine chat at 0, the summary at 1, the intent at 2 and the
  // clean view at 3.
  run(router->streamChat("q", "ctx", false, "Scope: work.", {{"user", "u1"}}, true, "chat/model|max", nullptr,
                         nullptr));
  chatEngineAnswer();
  run(router->chat("summarise", "items", false, std::nullopt, GrammarKind::itemSummary, {}, true,
                   RemoteModelRole::longSummary, std::nullopt, std::nullopt));
  run(router->chat("intent system", "when?", 160, 0.0, RemoteModelRole::chatTemporalIntent,
                   "chat/model|max"));
  cleanView(900);

  ASSERT_EQ(services.streamRequests.size(), 1u);
  const auto& stream = services.streamRequests[0];
  EXPECT_EQ(stream.model, "chat/model");
  EXPECT_EQ(stream.history, (std::vector<OpenRouterClient::Message>{{"user", "u1"}}));
  EXPECT_EQ(stream.maxTokens, std::nullopt);
  EXPECT_EQ(stream.temperature, std::nullopt);
  // Reasoning stays off although the chosen model value ends in "|max".
  EXPECT_FALSE(stream.reasoningEnabled);
  EXPECT_EQ(stream.reasoningConfig, (OpenRouterReasoningConfig{false, std::nullopt}));
  EXPECT_EQ(stream.providerRouting, OpenRouterProviderRouting::queryEmbedding());
  // The scope text stands between the header and the context, separated from the context by a
  // blank line.
  EXPECT_TRUE(stream.system.find("Scope: work.\n\nContext:\n\nctx") != std::string::npos) << stream.system;

  ASSERT_EQ(services.chatRequests.size(), 4u);
  const auto& engine = services.chatRequests[0];
  EXPECT_EQ(engine.history.size(), 2u);
  EXPECT_EQ(engine.maxTokens, std::nullopt);
  EXPECT_EQ(engine.temperature, std::nullopt);
  EXPECT_FALSE(engine.reasoningEnabled);

  const auto& summary = services.chatRequests[1];
  // The empty history is passed on as such; nothing remains of the two messages sent with the chat
  // before.
  EXPECT_TRUE(summary.history.empty());
  EXPECT_EQ(summary.user, "summarise");

  const auto& intent = services.chatRequests[2];
  EXPECT_EQ(intent.system, "intent system");
  EXPECT_EQ(intent.user, "when?");
  EXPECT_EQ(intent.maxTokens, 160);
  // Zero is a real setting and must arrive as such. An absent temperature, as in the engine chat
  // above, is something else and leaves the value unset.
  EXPECT_EQ(intent.temperature, 0.0);
  EXPECT_TRUE(intent.history.empty());
  EXPECT_EQ(intent.model, "chat/model");

  const auto& clean = services.chatRequests[3];
  EXPECT_EQ(clean.system, "label these");
  EXPECT_EQ(clean.user, "<p>page</p>");
  EXPECT_EQ(clean.maxTokens, 900);
  EXPECT_EQ(clean.temperature, 0.0);
  EXPECT_EQ(clean.model, kCleanViewModel);
  EXPECT_FALSE(clean.reasoningEnabled);
}

// ---- Costs ----------------------------------------------------------------------------------------

TEST_F(LLMRouterTest, CostOfANonStreamedAnswer) {
  struct Case {
    std::optional<Usage> usage;
    std::string recorded;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // A finite cost is recorded directly, with a negative one raised to 0. A missing, infinite or
  // NaN cost falls back to the token counts, where an absent count becomes 0. So -0.5 gives "add
  // 0", and infinity with 12 and 34 tokens gives "addUsage m 12 34".
  const std::vector<Case> cases = {
      {std::nullopt, "addUsage m 0 0 notify=true"},
      {Usage{12, 34, 46, std::nullopt}, "addUsage m 12 34 notify=true"},
      {Usage{std::nullopt, 34, std::nullopt, std::nullopt}, "addUsage m 0 34 notify=true"},
      {Usage{12, 34, 46, 0.0021}, "add 0.0021 notify=true"},
      {Usage{12, 34, 46, -0.5}, "add 0 notify=true"},
      {Usage{12, 34, 46, infinity}, "addUsage m 12 34 notify=true"},
      {Usage{12, 34, 46, std::nan("")}, "addUsage m 12 34 notify=true"},
  };
  for (const Case& c : cases) {
    services.events.clear();
    // Refers to the current case by reference, which holds because the answer is fetched within
    // the same pass of the loop.
    services.chatAnswer = [&] { return ChatResult{"answer", c.usage}; };
    EXPECT_EQ(chatEngineAnswer("m|max"), "answer");
    // Comparing the whole list also shows that the cost is entered once and after the request.
    EXPECT_EQ(services.events, (std::vector<std::string>{"chatWithUsage", c.recorded}));
  }
}

TEST_F(LLMRouterTest, StreamedCostIsAddedInItsOwnTaskAfterTheCallerHasTheTokens) {
  struct Case {
    std::optional<double> cost;
    std::string recorded;
  };
  // A negative or infinite streamed cost is normalised like every other cost instead of lowering or
  // poisoning the month's spend.
  const std::vector<Case> cases = {
      {0.0021, "add 0.0021 notify=true"},
      {-1.0, "add 0 notify=true"},
      {std::numeric_limits<double>::infinity(), "addUsage m 10 20 notify=true"},
      {std::nullopt, "addUsage m 10 20 notify=true"},
  };
  for (const Case& c : cases) {
    services.events.clear();
    std::vector<std::string> segments;
    std::optional<std::pair<std::int64_t, std::int64_t>> usageSeen;
    std::vector<std::string> eventsWhenUsageSeen;
    // Stands in for the network: two text pieces, then the usage, all handed over while the
    // router's stream call is still running.
    services.stream = [&](const OnlineModelServices::SegmentHandler& onSegment,
                          const OnlineModelServices::StreamUsageHandler& onUsage) {
      onSegment({OpenRouterClient::StreamSegment::Kind::text, "Hel"});
      onSegment({OpenRouterClient::StreamSegment::Kind::text, "lo"});
      onUsage(10, 20, c.cost);
    };
    run(router->streamChat(
        "q", "c", false, std::nullopt, {}, true, "m|max",
        [&](const OpenRouterClient::StreamSegment& segment) { segments.push_back(segment.text); },
        [&](std::int64_t prompt, std::int64_t completion) {
          usageSeen = {prompt, completion};
          // A copy taken at the moment of the callback. It may hold the request but not the cost,
          // which shows that the caller gets the token counts first.
          eventsWhenUsageSeen = services.events;
        }));
    // The pieces are passed on one by one, not joined into "Hello".
    EXPECT_EQ(segments, (std::vector<std::string>{"Hel", "lo"}));
    ASSERT_TRUE(usageSeen.has_value());
    EXPECT_EQ(*usageSeen, std::make_pair(std::int64_t{10}, std::int64_t{20}));
    EXPECT_EQ(eventsWhenUsageSeen, std::vector<std::string>{"streamChat"}) << "onUsage waited for the cost";
    // The detached cost task has run by the time run returns, so its entry now follows the
    // request.
    EXPECT_EQ(services.events, (std::vector<std::string>{"streamChat", c.recorded}));
  }
}

TEST_F(LLMRouterTest, ClientErrorsReachTheCallerUnchangedWithoutCost) {
  services.chatAnswer = []() -> ChatResult { throw OpenRouterClient::OpenRouterError(429, "slow down"); };
  try {
    chatEngineAnswer();
    ADD_FAILURE() << "no error";
  } catch (const OpenRouterClient::OpenRouterError& error) {
    EXPECT_EQ(error.status, 429);
  }
  // The request is the sole event: a failed answer costs nothing, not even an entry with zero
  // tokens.
  EXPECT_EQ(services.events, std::vector<std::string>{"chatWithUsage"});
}

// ---- Clean view -----------------------------------------------------------------------------------

TEST_F(LLMRouterTest, CleanViewWithoutUsageOrGenerationIdLogsStartAndEndAndLooksNothingUp) {
  services.routing = OpenRouterProviderRouting::queryEmbedding();
  // Leaves usage, generation id and provider empty, so every placeholder shows up in the end line.
  services.chatAnswer = [] { return ChatResult{"labels"}; };
  HTMLCleanViewRequestResult result;
  const std::vector<std::string> lines = printedLines([&] { result = cleanView(); });
  EXPECT_TRUE(
      hasLine(lines, infoLine("openrouter", cleanViewLine("openrouter_start model=deepseek/deepseek-v4-flash "
                                                          "maxTokens=-1 provider=zdr=true "
                                                          "order=[nebius,deepinfra,siliconflow/fp8] "
                                                          "allow_fallbacks=true"))))
      << testing::PrintToString(lines);
  EXPECT_TRUE(
      hasLine(lines, infoLine("openrouter", cleanViewLine("openrouter_end model=deepseek/deepseek-v4-flash "
                                                          "generationId=<none> elapsedMs=0 promptTokens=-1 "
                                                          "completionTokens=-1 cost=0"))))
      << testing::PrintToString(lines);
  EXPECT_EQ(result,
            (HTMLCleanViewRequestResult{"labels", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // With no id there is nothing to look up, although the provider is unknown.
  EXPECT_EQ(services.count("generationMetadata"), 0);
  // An answer without usage is still entered as a cost, with zero tokens on both sides.
  EXPECT_EQ(services.count("addUsage deepseek/deepseek-v4-flash 0 0 notify=true"), 1);
}

TEST_F(LLMRouterTest, CleanViewEndLineCarriesTokensCostAndRoundedElapsedTime) {
  // The fake request takes this long on the manual clock, so the log must say elapsedMs=1234 and
  // no margin is needed.
  services.requestDuration = 1234ms;
  services.chatAnswer = [] { return ChatResult{"labels", Usage{100, 20, 120, 0.00042}, "gen-1", "nebius"}; };
  HTMLCleanViewRequestResult result;
  const std::vector<std::string> lines = printedLines([&] { result = cleanView(512); });
  EXPECT_TRUE(
      hasLine(lines, infoLine("openrouter", cleanViewLine("openrouter_end model=deepseek/deepseek-v4-flash "
                                                          "generationId=gen-1 elapsedMs=1234 "
                                                          "promptTokens=100 completionTokens=20 "
                                                          "cost=0.00042"))))
      << testing::PrintToString(lines);
  // The trailing space closes the number; without it "maxTokens=5120" would match too.
  EXPECT_TRUE(containsLineWith(lines, "maxTokens=512 "));
  // The answer named its provider: no lookup.
  EXPECT_EQ(result, (HTMLCleanViewRequestResult{"labels", 100, 20, "gen-1", "nebius"}));
  EXPECT_EQ(services.count("generationMetadata"), 0);
  EXPECT_EQ(services.count("add 0.00042 notify=true"), 1);
}

TEST_F(LLMRouterTest, CleanViewAsksForTheProviderOnceWhenTheAnswerDoesNotNameIt) {
  // An id without a provider is the case that makes the router ask for the metadata.
  services.chatAnswer = [] { return ChatResult{"labels", std::nullopt, "gen-2"}; };
  services.metadataAnswer = [] {
    OpenRouterClient::GenerationMetadata metadata;
    metadata.providerName = "deepinfra";
    metadata.tokensPrompt = 7;
    // Set to zero on purpose next to fields left empty: the log line has to show 0 here and -1 for
    // the empty ones.
    metadata.nativeTokensReasoning = 0;
    metadata.latency = 0.25;
    metadata.totalCost = 0.0001;
    return metadata;
  };
  HTMLCleanViewRequestResult result;
  const std::vector<std::string> lines = printedLines([&] { result = cleanView(); });
  EXPECT_EQ(result.provider, "deepinfra");
  ASSERT_EQ(services.metadataCalls.size(), 1u);
  EXPECT_EQ(services.metadataCalls[0].id, "gen-2");
  EXPECT_EQ(services.metadataCalls[0].apiKey, "sk-test");
  // This lookup happens while the caller waits for the labels, so its limit is a tenth of the
  // 15000 ms given to the background ones.
  EXPECT_EQ(services.metadataCalls[0].timeout, 1500ms);
  EXPECT_TRUE(hasLine(
      lines,
      infoLine("openrouter",
               cleanViewLine("openrouter_generation model=deepseek/deepseek-v4-flash generationId=gen-2 "
                             "provider=deepinfra promptTokens=7 completionTokens=-1 nativePromptTokens=-1 "
                             "nativeCompletionTokens=-1 nativeReasoningTokens=0 latency=0.25 "
                             "generationTime=-1 totalCost=0.0001"))))
      << testing::PrintToString(lines);
  // Long enough for background lookups one second apart to show up; after a success none may
  // follow.
  clock.advance(10s);
  EXPECT_EQ(services.metadataCalls.size(), 1u);
}

TEST_F(LLMRouterTest, FailedImmediateLookupIsFollowedByThreeBackgroundLookupsOneSecondApart) {
  services.chatAnswer = [] { return ChatResult{"labels", std::nullopt, "gen-3"}; };
  // Fails every time, so the whole series of attempts runs to its end.
  services.metadataAnswer = []() -> OpenRouterClient::GenerationMetadata {
    throw std::runtime_error("not ready");
  };
  // Expected once the last attempt has failed. Until then its absence is checked after each step.
  const std::string failedLine = warningLine(
      "openrouter", cleanViewLine("openrouter_generation_metadata_failed model=deepseek/deepseek-v4-flash "
                                  "generationId=gen-3 error=not ready"));

  HTMLCleanViewRequestResult result;
  std::vector<std::string> lines = printedLines([&] { result = cleanView(); });
  // A failed lookup does not fail the request: the result comes back with its id and without a
  // provider.
  EXPECT_EQ(result.provider, std::nullopt);
  EXPECT_EQ(result.generationId, "gen-3");
  EXPECT_TRUE(hasLine(
      lines, infoLine("openrouter", cleanViewLine("openrouter_generation_metadata_deferred "
                                                  "model=deepseek/deepseek-v4-flash generationId=gen-3 "
                                                  "error=not ready"))))
      << testing::PrintToString(lines);
  // The immediate lookup, then the first background one at once.
  ASSERT_EQ(services.metadataCalls.size(), 2u);
  EXPECT_EQ(services.metadataCalls[1].timeout, 15000ms);
  // While attempts remain, the failure is logged as deferred and not yet as this warning.
  EXPECT_FALSE(hasLine(lines, failedLine));

  // 999 ms must not be enough and the next millisecond must be, which fixes the gap at exactly one
  // second.
  lines = printedLines([&] { clock.advance(999ms); });
  EXPECT_EQ(services.metadataCalls.size(), 2u);
  lines = printedLines([&] { clock.advance(1ms); });
  EXPECT_EQ(services.metadataCalls.size(), 3u);
  EXPECT_FALSE(hasLine(lines, failedLine));

  lines = printedLines([&] { clock.advance(1s); });
  // One immediate and three background lookups make four, and the last failure brings the warning.
  EXPECT_EQ(services.metadataCalls.size(), 4u);
  EXPECT_TRUE(hasLine(lines, failedLine)) << testing::PrintToString(lines);

  // Shows that the series has ended and does not start again.
  clock.advance(10s);
  EXPECT_EQ(services.metadataCalls.size(), 4u);
}

TEST_F(LLMRouterTest, BackgroundLookupEndsAtItsFirstSuccess) {
  services.chatAnswer = [] { return ChatResult{"labels", std::nullopt, "gen-4"}; };
  int attempts = 0;
  services.metadataAnswer = [&]() -> OpenRouterClient::GenerationMetadata {
    // Attempts 1 and 2 throw and attempt 3 answers. These are the immediate lookup, the first
    // background one at once and the second a second later.
    if (++attempts < 3) throw std::runtime_error("not ready");
    OpenRouterClient::GenerationMetadata metadata;
    metadata.providerName = "nebius";
    return metadata;
  };
  cleanView();
  // Five seconds would leave room for the third background lookup, so a count of 3 shows that the
  // success stopped the series.
  std::vector<std::string> lines = printedLines([&] { clock.advance(5s); });
  EXPECT_EQ(services.metadataCalls.size(), 3u);
  EXPECT_TRUE(containsLineWith(lines,
                               "openrouter_generation model=deepseek/deepseek-v4-flash generationId=gen-4 "
                               "provider=nebius "));
  EXPECT_FALSE(containsLineWith(lines, "openrouter_generation_metadata_failed"));
}

TEST_F(LLMRouterTest, CleanViewErrorIsLoggedAndThrownUnchanged) {
  // Time spent on a failed request is measured as well and appears as elapsedMs=40.
  services.requestDuration = 40ms;
  services.chatAnswer = []() -> ChatResult { throw OpenRouterClient::OpenRouterError(502, "bad gateway"); };
  const std::vector<std::string> lines = printedLines([&] {
    try {
      cleanView();
      ADD_FAILURE() << "no error";
    } catch (const OpenRouterClient::OpenRouterError& error) {
      EXPECT_EQ(error.status, 502);
    }
  });
  // The error was made with a single status, so the outer and effective values in its text are
  // both 502.
  EXPECT_TRUE(hasLine(
      lines,
      warningLine("openrouter", cleanViewLine("openrouter_error model=deepseek/deepseek-v4-flash "
                                              "elapsedMs=40 error=OpenRouter error (outer 502, effective "
                                              "502): bad gateway"))))
      << testing::PrintToString(lines);
  // A start line is followed by an error line here in place of the end line, never by both.
  EXPECT_FALSE(containsLineWith(lines, "openrouter_end"));
  EXPECT_EQ(services.events, std::vector<std::string>{"chatWithUsage"});
}

TEST_F(LLMRouterTest, RegisteredRequestFunctionIsTheCleanView) {
  HTMLCleanViewRequestFunction request = router->htmlCleanViewRequest();
  // Called through the returned function, not the router's own method. The limit of 64 in the
  // recorded request shows that the arguments get through.
  const HTMLCleanViewRequestResult result = run(request("t9", "sys", "user", 64));
  EXPECT_EQ(result.text, "answer");
  EXPECT_EQ(services.chatRequests.at(0).maxTokens, 64);
}

// ---- Local chat -----------------------------------------------------------------------------------

TEST_F(LLMRouterTest, LocalChatWithoutGrammarFileWarnsAndIsRefusedInOnlineMode) {
  // The grammar is looked up before the helper refuses the chat, so the warning appears although
  // the call then fails.
  const std::vector<std::string> lines = printedLines([&] {
    try {
      run(router->chat("prompt", "context", "local-model", false, false, 256, {"q"},
                       GrammarKind::microSummary));
      ADD_FAILURE() << "no error";
    } catch (const AISubprocessError& error) {
      EXPECT_EQ(error.kind(), AISubprocessError::Kind::operationFailed);
      EXPECT_STREQ(error.what(), "AI operation failed: Local AI is disabled in Online mode");
    }
  });
  EXPECT_TRUE(hasLine(lines, warningLine("helper",
                                         "Grammar microSummary requested but resource not found; "
                                         "continuing without grammar.")))
      << testing::PrintToString(lines);
  // The refused local chat does not fall back to the online client, and no cost is entered.
  EXPECT_TRUE(services.events.empty());
}

TEST_F(LLMRouterTest, LocalChatFindsAShippedGrammarWithoutWarning) {
  std::filesystem::create_directories(dir / "resources" / "AIGrammars");
  // AIGrammars is one of the places searched, and the file has to bear the kind's name, here
  // "tags", with the grammar extension.
  std::ofstream(dir / "resources" / "AIGrammars" / "tags.gbnf") << "root ::= \"x\"\n";
  const std::vector<std::string> lines = printedLines([&] {
    // The chat is still refused with the grammar in place; the file makes a difference to the
    // warning alone.
    EXPECT_THROW(run(router->chat("p", "c", "m", false, false, 64, {}, GrammarKind::tags)),
                 AISubprocessError);
  });
  EXPECT_FALSE(containsLineWith(lines, "Grammar tags requested"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
