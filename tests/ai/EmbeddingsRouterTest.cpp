// The embeddings router against a recording fake of the online client: the text as sent by mode and
// purpose, the provider routing by purpose, the mixed path to the dormant local helper, the missing
// key, and the order and content of the reports (concurrency, accumulator, meter) for every kind
// of answer.
#include "ai/EmbeddingsRouter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/AISubprocessError.h"
#include "ai/OnlineRouterTestSupport.h"
#include "core/diagnostics/PlatformError.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Usage = OpenRouterClient::Usage;
using EmbeddingsResult = OpenRouterClient::EmbeddingsResult;

// The line break and the space after the last colon are part of the text that is sent; the query
// follows directly.
constexpr std::string_view kOnlinePrefix =
    "Instruct: Given a web search query, retrieve relevant passages that answer the query\nQuery: ";

// Runs the router against the recorded services: embed() drives one call to its end, and services
// then holds the requests, the latencies and one text per event in the order they came. Tests
// shape the outcome beforehand through embeddingsAnswer, pricingAnswer and requestDuration, and
// read the reports without the request itself through reports().
class EmbeddingsRouterTest : public testing::Test, protected testing_support::OnlineRouterWorld {
 protected:
  EmbeddingsRouterTest() {
    // A usable key is the default. The router looks the key up for each call, so a test can
    // replace it after construction.
    storeKey("sk-embed");
    EmbeddingsRouter::Options options;
    options.services = &services;
    options.subprocess = subprocess.get();
    options.keychain = &keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    router = std::make_unique<EmbeddingsRouter>(std::move(options));
  }

  std::vector<float> embed(std::string text, EmbeddingPurpose purpose,
                           std::optional<OnlineRequestContext> context = std::nullopt) {
    // Runs the coroutine to completion, so an error thrown in the router surfaces here and can be
    // caught by the test.
    return run(router->embed(std::move(text), purpose, std::move(context)));
  }

  // The events after the request itself.
  std::vector<std::string> reports() const {
    // Keeps the order of the remaining events, which the tests compare as a whole list; an extra
    // or missing report fails them as well.
    std::vector<std::string> rest;
    for (const std::string& event : services.events) {
      if (event != "embeddings") rest.push_back(event);
    }
    return rest;
  }

  // The numbers reappear in the recorded texts: 7 and 8 as "meter 7/8" and 5 as "claim=5".
  static OnlineRequestContext stageContext() {
    return OnlineRequestContext{OnlineSourceCostWarningCostContext{7, 8, PipelineStage::embeddings},
                                OnlineAdaptiveAdmissionClaim{5}};
  }

  std::unique_ptr<EmbeddingsRouter> router;
};

TEST_F(EmbeddingsRouterTest, FormatPrefixesOnlyQueriesByMode) {
  // The spaces and the line break must survive: a document is neither trimmed nor prefixed in
  // either mode. A query gets a prefix that depends on the mode.
  EXPECT_EQ(EmbeddingsRouter::format(" a  b\n", EmbeddingPurpose::document, AIOperationalMode::online),
            " a  b\n");
  EXPECT_EQ(EmbeddingsRouter::format("doc", EmbeddingPurpose::document, AIOperationalMode::mixed), "doc");
  EXPECT_EQ(EmbeddingsRouter::format("budget", EmbeddingPurpose::query, AIOperationalMode::online),
            std::string(kOnlinePrefix) + "budget");
  EXPECT_EQ(EmbeddingsRouter::format("budget", EmbeddingPurpose::query, AIOperationalMode::mixed),
            "Represent this sentence for searching relevant passages: budget");
}

TEST_F(EmbeddingsRouterTest, DocumentGoesUnchangedWithThroughputRouting) {
  // Non-ASCII letters, a tab, a double space and a final line break would each reveal trimming or
  // normalizing on the way to the request.
  const std::string text = "Ünïcode chunk\twith  spaces\n";
  EXPECT_EQ(embed(text, EmbeddingPurpose::document), (std::vector<float>{0.25f, -0.5f}));
  ASSERT_EQ(services.embeddingsCalls.size(), 1u);
  const auto& call = services.embeddingsCalls[0];
  EXPECT_EQ(call.model, "qwen/qwen3-embedding-8b");
  EXPECT_EQ(call.apiKey, "sk-embed");
  EXPECT_EQ(call.inputs, std::vector<std::string>{text});
  OpenRouterProviderRouting expected;
  expected.zdr = true;
  expected.sort = "throughput";
  EXPECT_EQ(call.routing, expected);
}

TEST_F(EmbeddingsRouterTest, OnlineQueryGetsTheInstructionAndTheQueryRouting) {
  embed("budget", EmbeddingPurpose::query);
  ASSERT_EQ(services.embeddingsCalls.size(), 1u);
  // The instruction is written out again instead of using the constant, so this check of the
  // request doesn't depend on it.
  EXPECT_EQ(
      services.embeddingsCalls[0].inputs,
      std::vector<std::string>{"Instruct: Given a web search query, retrieve relevant passages that answer "
                               "the query\nQuery: budget"});
  EXPECT_EQ(services.embeddingsCalls[0].routing, OpenRouterProviderRouting::queryEmbedding());
}

TEST_F(EmbeddingsRouterTest, MixedModeFailsWithTheLocalHelpersErrorAndSendsNothing) {
  // Both purposes must fail with the helper's error. The empty event list shows that the router
  // doesn't fall back to the online service.
  setAIMode(AIOperationalMode::mixed);
  for (EmbeddingPurpose purpose : {EmbeddingPurpose::query, EmbeddingPurpose::document}) {
    EXPECT_THROW(embed("budget", purpose), AISubprocessError);
  }
  EXPECT_TRUE(services.events.empty());
}

TEST_F(EmbeddingsRouterTest, MissingKeyIsReportedThenThrownWithoutRequestOrConcurrencyReport) {
  // A key of nothing but whitespace counts as missing too. The events are cleared in each round
  // because the recorder keeps adding to them.
  for (std::string_view stored : {"", "  \n"}) {
    services.events.clear();
    storeKey(stored);
    try {
      embed("budget", EmbeddingPurpose::query, stageContext());
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "EmbeddingsRouter");
      EXPECT_EQ(error.code, 401);
      EXPECT_STREQ(error.what(), "OpenRouter API key required");
    }
    // The list is compared whole: no request went out, and although the call had a stage context,
    // neither success nor failure was reported for its claim.
    EXPECT_EQ(services.events, std::vector<std::string>{"reportMissingAPIKey"});
  }
}

TEST_F(EmbeddingsRouterTest, ReportsGoInTheOrderConcurrencyAccumulatorMeter) {
  // The fake request takes 250 ms of virtual time, which must arrive in the report as 0.25, in
  // seconds.
  services.requestDuration = 250ms;
  // Usage holds the prompt tokens first, the total tokens third and the cost last. A finite cost
  // that comes with the answer is taken as it is, so no pricing lookup appears among the reports.
  services.embeddingsAnswer = [] { return EmbeddingsResult{{{1.0f}}, Usage{40, std::nullopt, 40, 0.003}}; };
  embed("chunk", EmbeddingPurpose::document, stageContext());
  // The request carries the stage's context on to the request log.
  ASSERT_EQ(services.embeddingsCalls.size(), 1u);
  EXPECT_EQ(services.embeddingsCalls[0].context, stageContext());
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"reportSuccess claim=5", "record 0.003", "meter 7/8 cost=0.003"}));
  ASSERT_EQ(services.reportedLatencies.size(), 1u);
  EXPECT_DOUBLE_EQ(services.reportedLatencies[0], 0.25);
}

TEST_F(EmbeddingsRouterTest, CostOfEachKindOfAnswer) {
  // Prices whose products are exact in binary, so the recorded texts are too.
  services.pricingAnswer = ModelPricing{0.25, 0.5};
  struct Case {
    std::string name;
    std::optional<Usage> usage;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"negative reported cost",
       Usage{40, std::nullopt, 40, -0.5},
       {"reportSuccess claim=plain", "record 0", "meter 7/8 cost=0"}},
      {"no cost, no prompt tokens",
       Usage{0, std::nullopt, std::nullopt, std::nullopt},
       {"reportSuccess claim=plain", "recordUsage qwen/qwen3-embedding-8b 0 0", "meter 7/8 cost=none"}},
      {"no usage",
       std::nullopt,
       {"reportSuccess claim=plain", "recordUsage qwen/qwen3-embedding-8b 0 0", "meter 7/8 cost=none"}},
      {"tokens priced",
       Usage{200, std::nullopt, 999, std::nullopt},
       {"reportSuccess claim=plain", "pricing qwen/qwen3-embedding-8b", "record 50", "meter 7/8 cost=50"}},
      {"total tokens when prompt tokens are missing",
       Usage{std::nullopt, std::nullopt, 100, std::nullopt},
       {"reportSuccess claim=plain", "pricing qwen/qwen3-embedding-8b", "record 25", "meter 7/8 cost=25"}},
      {"infinite reported cost is priced instead",
       Usage{100, std::nullopt, 100, std::numeric_limits<double>::infinity()},
       {"reportSuccess claim=plain", "pricing qwen/qwen3-embedding-8b", "record 25", "meter 7/8 cost=25"}},
  };
  OnlineRequestContext context = stageContext();
  // A claim without a value is recorded as "plain", which differs from "none", the text for a call
  // that has no context at all.
  context.admissionClaim = OnlineAdaptiveAdmissionClaim{};
  for (const Case& c : cases) {
    services.events.clear();
    services.embeddingsAnswer = [&] { return EmbeddingsResult{{{1.0f}}, c.usage}; };
    embed("chunk", EmbeddingPurpose::document, context);
    EXPECT_EQ(reports(), c.reports) << c.name;
  }
}

TEST_F(EmbeddingsRouterTest, UnknownPricingLeavesTheCostOpen) {
  // No pricing answer is set, so the lookup is made but yields nothing. The accumulator then gets
  // the 120 tokens instead of a cost, and the meter is told that the cost is unknown, not zero.
  services.embeddingsAnswer = [] {
    return EmbeddingsResult{{{1.0f}}, Usage{120, std::nullopt, 120, std::nullopt}};
  };
  embed("chunk", EmbeddingPurpose::document, stageContext());
  // The request carries the stage's context on to the request log.
  ASSERT_EQ(services.embeddingsCalls.size(), 1u);
  EXPECT_EQ(services.embeddingsCalls[0].context, stageContext());
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"reportSuccess claim=5", "pricing qwen/qwen3-embedding-8b",
                                      "recordUsage qwen/qwen3-embedding-8b 120 0", "meter 7/8 cost=none"}));
}

TEST_F(EmbeddingsRouterTest, WithoutContextNoClaimIsReportedAndTheMeterIsSkipped) {
  services.embeddingsAnswer = [] { return EmbeddingsResult{{{1.0f}}, Usage{40, std::nullopt, 40, 0.01}}; };
  // The accumulator still records the cost; only the meter needs to know which stage the cost
  // belongs to.
  embed("question", EmbeddingPurpose::query);
  EXPECT_EQ(reports(), (std::vector<std::string>{"reportSuccess claim=none", "record 0.01"}));
}

TEST_F(EmbeddingsRouterTest, AnswerWithoutVectorsFailsAfterTheReports) {
  // The request itself succeeded and has a cost, so success, cost and meter are all reported
  // before the empty answer is turned into an error. Checking for vectors earlier would lose that
  // cost.
  services.embeddingsAnswer = [] { return EmbeddingsResult{{}, Usage{40, std::nullopt, 40, 0.01}}; };
  try {
    embed("chunk", EmbeddingPurpose::document, stageContext());
    ADD_FAILURE() << "no error";
  } catch (const AISubprocessError& error) {
    EXPECT_EQ(error.kind(), AISubprocessError::Kind::invalidResponse);
    EXPECT_STREQ(error.what(), "Invalid response from helper process");
  }
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"reportSuccess claim=5", "record 0.01", "meter 7/8 cost=0.01"}));
}

TEST_F(EmbeddingsRouterTest, RequestErrorIsReportedWithItsLatencyAndThrownUnchanged) {
  services.requestDuration = 1500ms;
  // The return type must be written out: a lambda that only throws would be deduced as returning
  // void and wouldn't fit the answer's signature.
  services.embeddingsAnswer = []() -> EmbeddingsResult {
    throw OpenRouterClient::OpenRouterError(503, "busy");
  };
  try {
    embed("chunk", EmbeddingPurpose::document, stageContext());
    ADD_FAILURE() << "no error";
  } catch (const OpenRouterClient::OpenRouterError& error) {
    EXPECT_EQ(error.status, 503);
  }
  // A failed request yields this one report and nothing for the accumulator or the meter. Its 1500
  // ms are still passed on, as 1.5 seconds.
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "reportFailure claim=5 error=OpenRouter error (outer 503, effective 503): busy"}));
  ASSERT_EQ(services.reportedLatencies.size(), 1u);
  EXPECT_DOUBLE_EQ(services.reportedLatencies[0], 1.5);
}

TEST_F(EmbeddingsRouterTest, ResolvedCostRules) {
  EXPECT_EQ(run(router->resolvedOnlineEmbeddingCost(Usage{10, 0, 10, 0.2}, 10)), 0.2);
  EXPECT_EQ(run(router->resolvedOnlineEmbeddingCost(std::nullopt, 0)), std::nullopt);
  // Checked before any call that needs a price: neither a reported cost nor a count of zero tokens
  // may cause a lookup.
  EXPECT_EQ(services.count("pricing"), 0);
  EXPECT_EQ(run(router->resolvedOnlineEmbeddingCost(std::nullopt, 10)), std::nullopt) << "no pricing";
  // A price of -0.1 for 10 tokens gives -1, which is raised to 0. An infinite price gives an
  // infinite product, which counts as unknown rather than as a cost.
  services.pricingAnswer = ModelPricing{-0.1, 0};
  EXPECT_EQ(run(router->resolvedOnlineEmbeddingCost(std::nullopt, 10)), 0.0) << "raised to 0";
  services.pricingAnswer = ModelPricing{std::numeric_limits<double>::infinity(), 0};
  EXPECT_EQ(run(router->resolvedOnlineEmbeddingCost(std::nullopt, 10)), std::nullopt) << "not finite";
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
