// Background spend in batches: one delivery per 5-second window counted from its first amount,
// dropped and zero amounts, pricing by tokens, the immediate flush and its cancelled wait, amounts
// arriving during a delivery, and the program's wiring from the online services to the month's
// spend, on a manual executor and clock with settings in a temp folder.
#include "ai/online/OpenRouterBackgroundCostAccumulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterCostTracker.h"
#include "ai/online/OpenRouterModelServices.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "ai/online/OpenRouterPricingService.h"
#include "analytics/AnalyticsService.h"
#include "database/ItemNotifications.h"
#include "platform/HttpClient.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// One call of the accumulator's apply function: the batch total, the latest amount in it, and the
// whole seconds since the fixture was built when the delivery began.
struct Delivery {
  double total = 0;
  double last = 0;
  std::chrono::seconds at{};
};

// Does nothing when a counter changes, so cost updates leave no snapshot work on the test's
// queues.
struct QuietAnalytics : AnalyticsService {
  void scheduleProfileSnapshotAfterCounterChange() override {}
};

// Builds the accumulator on the manual clock and executor, so time moves only when a test advances
// it. Deliveries and price lookups are written to lists which the tests then read.
class OpenRouterBackgroundCostAccumulatorTest : public testing::Test,
                                                protected testing_support::AIRuntimeWorld {
 protected:
  // The clock belongs to a base class and is therefore ready before this member is initialised
  // from it.
  OpenRouterBackgroundCostAccumulatorTest() : start(clock.steadyNow()) {}

  void make(std::chrono::nanoseconds deliveryTakes = 0ns) {
    OpenRouterBackgroundCostAccumulator::Options options;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    // The entry is written before the optional sleep, so its time is the start of the delivery.
    // The sleep keeps the delivery open while a test records more amounts.
    options.applyCost = [this, deliveryTakes](double total, double last) -> asio::awaitable<void> {
      deliveries.push_back({total, last, elapsed()});
      if (deliveryTakes > 0ns) co_await clock.sleep(deliveryTakes);
    };
    options.pricing = [this](std::string modelId) -> asio::awaitable<std::optional<ModelPricing>> {
      // Noted before the search, so a lookup for a model without a price is visible too.
      lookups.push_back(modelId);
      auto found = prices.find(modelId);
      co_return found == prices.end() ? std::nullopt : std::optional<ModelPricing>(found->second);
    };
    accumulator = std::make_unique<OpenRouterBackgroundCostAccumulator>(std::move(options));
  }

  std::chrono::seconds elapsed() const {
    // The cast cuts off fractions: 4.999 s counts as 4 s.
    return std::chrono::duration_cast<std::chrono::seconds>(clock.steadyNow() - start);
  }

  void record(double cost) { run(accumulator->record(cost)); }

  std::chrono::steady_clock::time_point start;
  std::map<std::string, ModelPricing> prices;
  std::vector<std::string> lookups;
  std::vector<Delivery> deliveries;
  // Declared last and so destroyed first, while the lists and prices that its callbacks use still
  // exist.
  std::unique_ptr<OpenRouterBackgroundCostAccumulator> accumulator;
};

TEST_F(OpenRouterBackgroundCostAccumulatorTest, OneDeliveryPerWindowCountedFromItsFirstAmount) {
  make();
  record(0.01);
  clock.advance(3s);
  record(0.02);
  // The clock now stands at 4.999 s. The amount at 3 s did not extend the window, so one more
  // millisecond triggers the delivery.
  clock.advance(1999ms);
  EXPECT_TRUE(deliveries.empty());
  clock.advance(1ms);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].total, 0.03);
  EXPECT_EQ(deliveries[0].last, 0.02);
  EXPECT_EQ(deliveries[0].at, 5s);

  // The next amount arrives at 6 s and is delivered at 11 s, not at 10 s: windows do not follow a
  // fixed five-second grid.
  clock.advance(1s);
  record(0.04);
  clock.advance(5s);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].total, 0.04);
  EXPECT_EQ(deliveries[1].at, 11s);
  // No timer runs while there is nothing to deliver.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(OpenRouterBackgroundCostAccumulatorTest, ManySmallCostsSumWithoutDrift) {
  make();
  // The clock stands still, so all 10,000 amounts share one window. The total must be exactly
  // 0.001; the strict comparison leaves no room for the rounding error a plain running sum of
  // doubles can gather.
  for (int i = 0; i < 10'000; ++i) record(0.0000001);
  clock.advance(5s);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].total, 0.001);
}

TEST_F(OpenRouterBackgroundCostAccumulatorTest, NonFiniteCostsAreDroppedAndNegativeOnesCountAsZero) {
  make();
  // A dropped amount does not even start a wait, as the timer count below shows.
  record(std::nan(""));
  record(std::numeric_limits<double>::infinity());
  record(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // A negative amount is counted as zero instead of dropped, so it does start a wait. When that
  // wait ends, the zero total is not delivered.
  record(-1);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(5s);
  EXPECT_TRUE(deliveries.empty());

  // The zero batch left nothing behind: the next amount is delivered alone, with its own wait.
  record(0.3);
  clock.advance(5s);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].total, 0.3);
  EXPECT_EQ(deliveries[0].at, 10s);
}

TEST_F(OpenRouterBackgroundCostAccumulatorTest, UsageIsPricedByTokensOnlyWhenThereAreTokensAndPrices) {
  // Prices are per token, first for the prompt and then for the completion.
  prices["priced/model"] = {0.000001, 0.000002};
  make();
  // Without a positive token count the call ends before the price lookup, so the lookup list stays
  // empty.
  run(accumulator->recordUsage("priced/model", 0, 0));
  run(accumulator->recordUsage("priced/model", -3, 0));
  EXPECT_TRUE(lookups.empty());
  // Here the price is asked for but not found. Nothing is recorded and no wait begins.
  run(accumulator->recordUsage("unknown/model", 100, 100));
  EXPECT_EQ(lookups, std::vector<std::string>{"unknown/model"});
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // 1000 * 0.000001 + 500 * 0.000002 = 0.002. The flush delivers it without moving the clock,
  // hence the time of 0 s.
  run(accumulator->recordUsage("priced/model", 1000, 500));
  run(accumulator->flushNow());
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].total, 0.002);
  EXPECT_EQ(deliveries[0].at, 0s);
}

TEST_F(OpenRouterBackgroundCostAccumulatorTest, FlushNowDeliversAtOnceAndItsCancelledWaitDeliversNothing) {
  make();
  // Flushing an empty batch makes no delivery.
  run(accumulator->flushNow());
  EXPECT_TRUE(deliveries.empty());

  record(0.5);
  clock.advance(1s);
  run(accumulator->flushNow());
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].total, 0.5);
  EXPECT_EQ(deliveries[0].last, 0.5);
  EXPECT_EQ(deliveries[0].at, 1s);
  // Lets the cancelled wait finish its remaining steps first, so the check shows that it left no
  // timer.
  manual.runUntilIdle();
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // A new batch right after gets a full wait of its own, undisturbed by the cancelled one.
  record(0.25);
  // This reaches 5 s, the moment at which the cancelled wait would have ended. A second delivery
  // here would mean that the old wait took the new batch early.
  clock.advance(4s);
  EXPECT_EQ(deliveries.size(), 1u);
  clock.advance(1s);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].total, 0.25);
  EXPECT_EQ(deliveries[1].at, 6s);
  // Moves far past both windows to show that neither amount is delivered again.
  clock.advance(30s);
  EXPECT_EQ(deliveries.size(), 2u);
}

TEST_F(OpenRouterBackgroundCostAccumulatorTest, AmountsRecordedDuringADeliveryArriveInTheNextBatchOnce) {
  // Each delivery takes 2 s, so the first one is still open when the next amount arrives.
  make(2s);
  record(0.1);
  clock.advance(6s);  // the delivery began at 5 s and runs until 7 s
  ASSERT_EQ(deliveries.size(), 1u);
  // Recorded at 6 s, in the middle of the delivery. Its window counts from that moment and not
  // from the end of the delivery at 7 s, so it is due at 11 s.
  record(0.2);
  clock.advance(20s);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].total, 0.1);
  EXPECT_EQ(deliveries[1].total, 0.2);
  EXPECT_EQ(deliveries[1].at, 11s);
}

TEST_F(OpenRouterBackgroundCostAccumulatorTest, ADestroyedAccumulatorDeliversNothing) {
  make();
  record(0.5);
  // The accumulator goes away during its wait. The clock then passes the end of the window, and
  // the wait must neither deliver nor use the destroyed object.
  accumulator.reset();
  clock.advance(10s);
  EXPECT_TRUE(deliveries.empty());
}

// The program's path: the online services hand background costs to the accumulator, which adds
// them to the tracker's month on the main queue without a notice; interactive costs reach the
// tracker at once, announced, and token counts are priced from the cached prices.
class OnlineServicesCostWiringTest : public openrouter_test::OpenRouterClientTest {
 protected:
  OnlineServicesCostWiringTest() {
    tracker = makeCostTracker(analytics);
    pricing = makePricingService(http);
    // Today's cached prices, so no listing is asked for.
    const double updated = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count() -
                           static_cast<double>(OpenRouterPricingService::kReferenceDateOffset.count());
    // lastUpdated counts seconds from the pricing service's reference date, so the Unix time of
    // the test clock is shifted by that offset first.
    const std::string cache =
        nlohmann::json{
            {"priced/model", {{"prompt", 0.000001}, {"completion", 0.000002}, {"lastUpdated", updated}}}}
            .dump();
    // Put into the settings before any test asks for a price.
    defaults.setData(OpenRouterPricingService::kCacheKey,
                     std::vector<std::uint8_t>(cache.begin(), cache.end()));

    accumulator = makeAccumulator(*tracker, *pricing);

    // The services get plain pointers to the tracker, the prices and the accumulator. The member
    // order below destroys the services first and the objects they point to afterwards.
    services = std::make_unique<OpenRouterModelServices>(
        clientOptions(server.baseURL()), pricing.get(),
        OpenRouterModelServices::CostBooks{tracker.get(), &main, accumulator.get()});
  }

  // The tracker is read on the main queue, where the batches are booked too.
  double month() {
    double value = 0;
    onMain([&] { value = tracker->currentMonthCost(); });
    return value;
  }

  platform::HttpClient http;
  QuietAnalytics analytics;
  std::unique_ptr<OpenRouterCostTracker> tracker;
  std::unique_ptr<OpenRouterPricingService> pricing;
  std::unique_ptr<OpenRouterBackgroundCostAccumulator> accumulator;
  std::unique_ptr<OpenRouterModelServices> services;
};

TEST_F(OnlineServicesCostWiringTest, BackgroundCostsReachTheMonthSilentlyInOneBatch) {
  using openrouter_test::succeeded;
  // Both calls only add to the open batch, so the month is still 0 until the window ends.
  ASSERT_TRUE(run(succeeded(services->record(0.25))).value);
  ASSERT_TRUE(run(succeeded(services->recordUsage("priced/model", 1000, 500))).value);
  // Not in today's cache: the listing is asked for and fails, so nothing is recorded.
  server.enqueue("/api/v1/models", testing_support::FakeReply::json(500, "{}"));
  // A model missing from the cache causes two listing requests, and both need a failing reply for
  // the price to stay unknown.
  server.enqueue("/api/v1/embeddings/models", testing_support::FakeReply::json(500, "{}"));
  ASSERT_TRUE(run(succeeded(services->recordUsage("unknown/model", 1000, 500))).value);
  EXPECT_EQ(month(), 0);
  clock.advance(5s);
  // 0.25 plus 1000 * 0.000001 + 500 * 0.000002 = 0.002 makes 0.252.
  EXPECT_EQ(month(), 0.252);
  // Starts at -1, which no booked cost can be. The expected value is the latest single amount,
  // 0.002, not the batch total.
  double last = -1;
  onMain([&] { last = tracker->currentLastAddedCost(); });
  EXPECT_EQ(last, 0.002);
  EXPECT_EQ(noticeCount(quorvelOpenRouterCostUpdated), 0);
}

TEST_F(OnlineServicesCostWiringTest, InteractiveCostsReachTheMonthAtOnceWithTheirNotice) {
  using openrouter_test::succeeded;
  // The clock is never advanced in this test, so an amount that had gone into the batch would be
  // missing from the month.
  ASSERT_TRUE(run(succeeded(services->add(0.5, true))).value);
  ASSERT_TRUE(run(succeeded(services->addUsage("priced/model", 1000, 500, true))).value);
  server.enqueue("/api/v1/models", testing_support::FakeReply::json(500, "{}"));
  server.enqueue("/api/v1/embeddings/models", testing_support::FakeReply::json(500, "{}"));
  ASSERT_TRUE(run(succeeded(services->addUsage("unknown/model", 1000, 500, true))).value);
  EXPECT_DOUBLE_EQ(month(), 0.502);
  // One notice for each booked amount. The third call found no price, so it books nothing and
  // announces nothing.
  EXPECT_EQ(noticeCount(quorvelOpenRouterCostUpdated), 2);
}

// One completion has to reach the request log, the concurrency controller, the month's spend and
// the source meter.
TEST_F(OnlineServicesCostWiringTest, APipelineCompletionIsLoggedReportedBookedAndMetered) {
  using openrouter_test::succeeded;
  // The list and the hold registry are declared before the meter that uses them, so they outlive
  // it.
  std::vector<OnlineSourceCostWarningPending> handed;
  OnlineSourceCostWarningHoldRegistry holds(manual.executor());
  const std::unique_ptr<OnlineSourceCostWarningMeter> recordingMeter = makeRecordingMeter(holds, handed);
  OnlineSourceCostWarningMeter& meter = *recordingMeter;
  const std::unique_ptr<OnlineAdaptiveConcurrencyController> concurrency = makeConcurrencyController();
  OnlineAdaptiveConcurrencyController& controller = *concurrency;
  // The fixture's own services have no meter or controller, so this test builds a second set with
  // both and shares the tracker and accumulator.
  OpenRouterModelServices pipelineServices(clientOptions(server.baseURL()), pricing.get(),
                                           {tracker.get(), &main, accumulator.get(), &meter, &controller});
  const std::unique_ptr<OpenRouterPipelineClient> pipelineClient = makePipelineClient(pipelineServices);
  OpenRouterPipelineClient& pipeline = *pipelineClient;
  // A source must be registered before its costs are metered: source 3 has 100 items and a
  // threshold of 5.0.
  ASSERT_TRUE(run(succeeded(meter.registerSource(
                      {3, std::nullopt, "s", "folder:/x", "X", "folder", 100, 5.0, clock.wallNow()})))
                  .value);

  // Nine successes so far: the pipeline's report is the tenth and raises the limit.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(run(succeeded(controller.reportSuccess(0.1, clock.wallNow(), {}))).value);
  server.enqueue(openrouter_test::kChatPath,
                 testing_support::FakeReply::json(
                     200, testing_support::FakeOpenRouter::chatCompletion(
                              "summary text", testing_support::FakeOpenRouter::Usage{1000, 200, 5.5})));
  // Ties the request to source 3, item 7 and the summary stage, so the meter knows whose spend it
  // is.
  const OnlineRequestContext context{OnlineSourceCostWarningCostContext{3, 7, PipelineStage::summary},
                                     OnlineAdaptiveAdmissionClaim{}};
  const auto result = run(pipeline.completeWithCost("sys", "user", RemoteModelRole::microSummary,
                                                    std::nullopt, 200, std::nullopt, context));
  ASSERT_FALSE(result.error);
  ASSERT_TRUE(result.value);
  EXPECT_EQ(result.value->text, "summary text");
  EXPECT_EQ(result.value->costUSD, 5.5);

  // The events are of several kinds, so each key is read with a default, and an event without it
  // is passed over.
  bool increased = false;
  int requests = 0;
  for (const nlohmann::json& data : eventData()) {
    if (data.value("outcome", "") == "increase") increased = true;
    if (data.value("requestKind", "") == "chat") {
      ++requests;
      // The log holds the item id as text, although the context carries a number.
      EXPECT_EQ(data.at("itemId"), "7");
    }
  }
  EXPECT_TRUE(increased);
  EXPECT_EQ(requests, 1);
  const auto limit = run(controller.currentLimit(clock.wallNow()));
  EXPECT_EQ(limit.value, 84);
  // The cost counts as background spend, so it waits for the five-second window before it reaches
  // the month.
  EXPECT_EQ(month(), 0);
  clock.advance(5s);
  EXPECT_EQ(month(), 5.5);
  // The 5.5 spent is above the threshold of 5.0 by itself. A single measured item is too few for a
  // projection, so the spend alone leads to the warning.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].sourceId, 3);
}

}  // namespace
}  // namespace quorvel
