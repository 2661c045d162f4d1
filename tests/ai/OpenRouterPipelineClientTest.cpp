// The pipeline's priced completion: the key check, the role's model, the outcome report with the
// stage's claim, the cost from the usage or the prices, its booking and the source metering, over
// the recording model services on the AI runtime world's manual executor.
#include "ai/online/OpenRouterPipelineClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ai/OnlineRouterTestSupport.h"
#include "core/diagnostics/PlatformError.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Usage = OpenRouterClient::Usage;

// The fixture hands the client raw pointers to the recording services, the defaults and the clock,
// so these must outlive it. The members are destroyed in reverse order, which is why the client
// stands last: it goes before the services and the key its callback reads. Tests change the
// services or the key first, then call complete() and compare the recorded events.
class OpenRouterPipelineClientTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  OpenRouterPipelineClientTest() {
    services.clock = &clock;
    // A fixed duration makes the latency exact: 1500 ms must come back as 1.5 seconds in the
    // success and the failure report.
    services.requestDuration = 1500ms;
    OpenRouterPipelineClient::Options options;
    options.services = &services;
    options.defaults = &defaults;
    options.clock = &clock;
    // The callback reads the member at the time of the call, so a test can take the key away after
    // the client has been built.
    options.loadAPIKey = [this] { return key; };
    options.reportExecutor = manual.executor();
    client = std::make_unique<OpenRouterPipelineClient>(options);
  }

  // The usage is captured by copy because the answer is called after this method has returned. The
  // blanks and the line break around the text show whether the client trims it.
  void answerWith(std::optional<Usage> usage) {
    services.chatAnswer = [usage] {
      OpenRouterClient::ChatResult result;
      result.text = "  the answer\n";
      result.usage = usage;
      return result;
    };
  }
  // An empty optional stands for a number the reply did not give, which is different from a zero.
  static Usage usage(std::optional<std::int64_t> prompt, std::optional<std::int64_t> completion,
                     std::optional<double> cost) {
    Usage value;
    value.promptTokens = prompt;
    value.completionTokens = completion;
    value.cost = cost;
    return value;
  }
  // Passing {} as the context drops both the cost context and the claim, while the default carries
  // both. The 300 tokens and the temperature 0.2 are checked again in the recorded request.
  OpenRouterPipelineClient::CompletionResult complete(OnlineRequestContext context = stageContext(),
                                                      RemoteModelRole role = RemoteModelRole::microSummary,
                                                      std::optional<std::string> modelId = std::nullopt) {
    return run(client->completeWithCost("sys", "user", role, std::move(modelId), 300, 0.2, context));
  }
  // Distinct numbers make a mix-up visible in the events: 3 and 7 appear as "meter 3/7" and the
  // claim as "claim=5".
  static OnlineRequestContext stageContext() {
    return {OnlineSourceCostWarningCostContext{3, 7, PipelineStage::summary},
            OnlineAdaptiveAdmissionClaim{5}};
  }

  testing_support::RecordingOnlineModelServices services;
  std::optional<std::string> key = "sk-pipeline";
  std::unique_ptr<OpenRouterPipelineClient> client;
};

TEST_F(OpenRouterPipelineClientTest, ABlankKeyThrowsAndSendsNothing) {
  key = std::nullopt;
  try {
    complete();
    // Without this a call that returns normally would skip the handler and leave the error's
    // fields unchecked.
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain, "OpenRouterPipelineClient");
    EXPECT_EQ(error.code, 401);
    EXPECT_STREQ(error.what(), "OpenRouter API key required");
  }
  // The report goes through the manual executor, so it is drained before the events are read. The
  // single event then shows that there was neither a chat request nor a failure report.
  manual.runUntilIdle();
  EXPECT_EQ(services.events, std::vector<std::string>{"reportMissingAPIKey"});
}

TEST_F(OpenRouterPipelineClientTest, TheRequestAndTheSuccessReport) {
  answerWith(usage(10, 5, 0.25));
  const OpenRouterPipelineClient::CompletionResult result = complete();
  EXPECT_EQ(result.text, "  the answer\n");
  EXPECT_EQ(result.costUSD, 0.25);
  ASSERT_EQ(services.chatRequests.size(), 1u);
  const OnlineModelServices::ChatRequest& request = services.chatRequests[0];
  // No model id was passed, so this name comes from resolving the role's model.
  EXPECT_EQ(request.model, "default/model");
  EXPECT_EQ(request.apiKey, "sk-pipeline");
  EXPECT_EQ(request.system, "sys");
  EXPECT_EQ(request.user, "user");
  EXPECT_TRUE(request.history.empty());
  EXPECT_EQ(request.maxTokens, 300);
  EXPECT_EQ(request.temperature, 0.2);
  EXPECT_FALSE(request.reasoningEnabled);
  EXPECT_EQ(services.chatContexts.at(0), stageContext());
  EXPECT_EQ(request.providerRouting, services.routing);
  // The order is part of the check: the outcome is reported before the money is booked and
  // metered. No "pricing" event appears, since the reply's own cost of 0.25 is used as it is.
  EXPECT_EQ(services.events, (std::vector<std::string>{"chatWithUsage", "reportSuccess claim=5",
                                                       "record 0.25", "meter 3/7 cost=0.25"}));
  ASSERT_EQ(services.reportedLatencies.size(), 1u);
  EXPECT_DOUBLE_EQ(services.reportedLatencies[0], 1.5);
}

TEST_F(OpenRouterPipelineClientTest, TheCleanViewAlwaysAsksItsFixedModel) {
  answerWith(std::nullopt);
  // The caller's model is given here to show that this role ignores it. The resolver sees the
  // fixed name with its "|max" suffix, and the chat request carries the name without it.
  complete({}, RemoteModelRole::htmlCleanView, "other/model|max");
  ASSERT_EQ(services.resolveCalls.size(), 1u);
  EXPECT_EQ(services.resolveCalls[0].stored, "deepseek/deepseek-v4-flash|max");
  EXPECT_EQ(services.chatRequests.at(0).model, "deepseek/deepseek-v4-flash");
  // The counterpart with another role: a given id reaches the resolver unchanged, and a missing
  // one stays missing instead of turning into the fixed model.
  complete({}, RemoteModelRole::microSummary, "other/model|max");
  EXPECT_EQ(services.resolveCalls.at(1).stored, "other/model|max");
  complete({}, RemoteModelRole::microSummary);
  EXPECT_EQ(services.resolveCalls.at(2).stored, std::nullopt);
}

TEST_F(OpenRouterPipelineClientTest, CostsFromTheUsageOrThePrices) {
  services.pricingAnswer = ModelPricing{0.000001, 0.000002};
  // Each product first, in double precision, unrounded.
  const double priced = 1000 * 0.000001 + 200 * 0.000002;
  const std::string pricedText = testing_support::numberText(priced);
  struct Case {
    const char* name;
    std::optional<Usage> usage;
    std::optional<double> cost;
    std::vector<std::string> bookings;
  };
  // A finite cost wins over the tokens: 0 is kept and -0.5 becomes 0, both without a price lookup.
  // NaN counts as no cost, so the tokens are priced. With nothing to go on no cost is recorded,
  // yet the meter is still called with none.
  const Case cases[] = {
      {"zero cost, no price lookup", usage(10, 5, 0.0), 0.0, {"record 0", "meter 3/7 cost=0"}},
      {"negative cost", usage(10, 5, -0.5), 0.0, {"record 0", "meter 3/7 cost=0"}},
      {"priced tokens",
       usage(1000, 200, std::nullopt),
       priced,
       {"pricing default/model", "record " + pricedText, "meter 3/7 cost=" + pricedText}},
      {"non-finite cost priced",
       usage(1000, 200, std::nan("")),
       priced,
       {"pricing default/model", "record " + pricedText, "meter 3/7 cost=" + pricedText}},
      {"neither cost nor tokens",
       usage(std::nullopt, std::nullopt, std::nullopt),
       std::nullopt,
       {"meter 3/7 cost=none"}},
      {"no usage", std::nullopt, std::nullopt, {"meter 3/7 cost=none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The services live through the whole loop, so the events of the previous case must go first.
    services.events.clear();
    answerWith(c.usage);
    const OpenRouterPipelineClient::CompletionResult result = complete();
    ASSERT_EQ(result.costUSD.has_value(), c.cost.has_value());
    if (c.cost) {
      EXPECT_EQ(*result.costUSD, *c.cost);
    }
    // The first two events are the chat request and the success report; what follows is the
    // booking under test.
    const std::vector<std::string> bookings(services.events.begin() + 2, services.events.end());
    EXPECT_EQ(bookings, c.bookings);
  }
}

TEST_F(OpenRouterPipelineClientTest, TokensWithoutAPriceAreLeftToTheAccumulator) {
  // No pricing answer is set here, so the lookup finds no price. The counts are then handed on
  // with the model name, and the result has no cost instead of a zero.
  answerWith(usage(1000, 0, std::nullopt));
  const OpenRouterPipelineClient::CompletionResult result = complete({});
  EXPECT_EQ(result.costUSD, std::nullopt);
  // No cost context: the meter is not called.
  EXPECT_EQ(services.events,
            (std::vector<std::string>{"chatWithUsage", "reportSuccess claim=none", "pricing default/model",
                                      "recordUsage default/model 1000 0"}));
}

TEST_F(OpenRouterPipelineClientTest, AFailureIsReportedAndRethrownUnchanged) {
  // The return type must be written out: a body that only throws would be deduced as void.
  services.chatAnswer = []() -> OpenRouterClient::ChatResult {
    throw OpenRouterClient::OpenRouterError(503, "busy");
  };
  try {
    complete();
    FAIL() << "no error";
  } catch (const OpenRouterClient::OpenRouterError& error) {
    EXPECT_EQ(error.status, 503);
  }
  // Two events mean the chat request and the failure report, with no pricing, booking or metering
  // after a failure.
  ASSERT_EQ(services.events.size(), 2u);
  // Searching from position 0 tests for a prefix, which leaves the wording of the error open.
  EXPECT_EQ(services.events[1].rfind("reportFailure claim=5 error=", 0), 0u);
  EXPECT_DOUBLE_EQ(services.reportedLatencies.at(0), 1.5);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
