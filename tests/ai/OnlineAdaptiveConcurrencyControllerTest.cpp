// The adaptive admission of online pipeline work: the limit and the user maximum, growth on
// successes, halving under pressure, the rate-limit cooldown, the credit block with its probes and
// the adaptive events, on the AI runtime world's manual executor with a real health monitor.
#include "ai/online/OnlineAdaptiveConcurrencyController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/OpenRouterModelServices.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "database/ItemNotifications.h"
#include "platform/SerialQueue.h"
#include "platform/UrlError.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Controller = OnlineAdaptiveConcurrencyController;
using Claim = Controller::AdmissionClaim;
using Error = OpenRouterClient::OpenRouterError;
using platform::UrlError;

// With `retryAfter` left out, the error carries no wait of its own, so a 429 made this way takes
// its cooldown from the streak of rate limits.
std::exception_ptr httpError(int status, std::optional<double> retryAfter = std::nullopt) {
  return std::make_exception_ptr(
      Error(status, "body", std::nullopt, std::string("failed"), std::nullopt, retryAfter));
}
std::exception_ptr urlError(UrlError::Code code) { return std::make_exception_ptr(UrlError(code)); }

// The clock, manual executor, main queue, notification center, defaults and folder come from the
// world. As a base class it is built before the members here, so their initialisers may use it.
class OnlineAdaptiveConcurrencyControllerTest : public testing::Test,
                                                protected testing_support::AIRuntimeWorld {
 protected:
  // The event log gets its own serial queue on the manual executor, so its entries are written
  // when a test runs that executor, not at the moment of the report.
  OnlineAdaptiveConcurrencyControllerTest()
      : events(true, dir / "events.jsonl", defaults, clock,
               std::make_unique<platform::SerialQueue>("events", manual)) {
    OpenRouterHealthMonitor::Options healthOptions;
    healthOptions.mainQueue = &main;
    healthOptions.notificationCenter = &center;
    healthOptions.clock = &clock;
    healthOptions.queueExecutor = manual.executor();
    health = std::make_unique<OpenRouterHealthMonitor>(healthOptions);
  }
  // A destructor body runs before any member is destroyed, so work still queued, and whatever the
  // extra second makes due, finds the log, monitor and controller alive.
  ~OnlineAdaptiveConcurrencyControllerTest() override {
    clock.advance(1s);
    manual.runUntilIdle();
  }

  // Made on first use, so a test may store the setting first.
  Controller& controller() {
    if (!made) {
      Controller::Options options;
      options.defaults = &defaults;
      options.healthMonitor = health.get();
      options.notificationCenter = &center;
      options.mainQueue = &main;
      options.automationLog = &events;
      // The key and the jitter are read through the fixture at each call, so a test can change
      // either field after the controller exists.
      options.loadAPIKey = [this] { return key; };
      options.jitter = [this] { return jitter; };
      options.queueExecutor = manual.executor();
      made = std::make_unique<Controller>(options);
    }
    return *made;
  }

  // Times are passed to the controller explicitly as seconds after `t0`, so cooldowns and blocks
  // pass without moving the world's clock: `at(0.5)` is `t0` plus 500 ms.
  Controller::Date at(double seconds) {
    return t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(seconds));
  }
  // What may be admitted at that time: 0 during a cooldown or credit block, 1 when a credit probe
  // is due. `snapshot().current` is the adaptive limit beneath, which those states leave in place.
  std::int64_t limit(double t = 0) { return run(controller().currentLimit(at(t))); }
  Controller::Snapshot snapshot(double t = 0) { return run(controller().snapshot(at(t))); }
  // Empty when admission is refused. An ordinary admission equals `Claim{}`; a credit probe
  // carries a token, and the claim must be handed back with the report or released.
  std::optional<Claim> claim(double t = 0) { return run(controller().claimAdmissionSlot(at(t))); }
  // Each report uses the same latency, time and claim, so the smoothed latency stays at 0.5.
  void succeed(int times, double t = 0, std::optional<Claim> claim = std::nullopt) {
    for (int i = 0; i < times; ++i) run(controller().reportSuccess(0.5, at(t), claim));
  }
  void fail(std::exception_ptr error, double t = 0, std::optional<Claim> claim = std::nullopt) {
    run(controller().reportFailure(std::move(error), 1.0, at(t), claim));
  }
  // Halves the limit from 64 down to target by server errors.
  void lowerTo(std::int64_t target) {
    while (snapshot().current > target) fail(httpError(503));
  }
  int changeNotices() const { return noticeCount(quorvelOnlineConcurrencyChanged); }
  // Runs the executor first, because queued entries are not in the file until then. Other kinds of
  // event are skipped and the order of the log is kept.
  std::vector<nlohmann::json> eventData() {
    manual.runUntilIdle();
    std::vector<nlohmann::json> data;
    std::ifstream file(dir / "events.jsonl");
    for (std::string line; std::getline(file, line);) {
      const nlohmann::json event = nlohmann::json::parse(line);
      if (event.at("kind") == "onlineAdaptive") data.push_back(event.at("data"));
    }
    return data;
  }

  UIAutomationEventLog events;
  std::unique_ptr<OpenRouterHealthMonitor> health;
  std::optional<std::string> key = "sk-test";
  double jitter = 1.0;
  // A fixed start, 50 years of 365 days after the clock's epoch, keeps results independent of the
  // day the tests run.
  const Controller::Date t0 = Controller::Date{} + std::chrono::hours(24 * 365 * 50);
  // Declared last so that it is destroyed first: it was given plain pointers to `health` and
  // `events`.
  std::unique_ptr<Controller> made;
};

// Zero and negative values fall back to 128, and larger ones are capped at 2000.
TEST(OnlineAdaptiveConcurrencyControllerMaximum, StoredValuesResolve) {
  EXPECT_EQ(Controller::resolvedMaximum(0), 128);
  EXPECT_EQ(Controller::resolvedMaximum(-5), 128);
  EXPECT_EQ(Controller::resolvedMaximum(1), 1);
  EXPECT_EQ(Controller::resolvedMaximum(300), 300);
  EXPECT_EQ(Controller::resolvedMaximum(5000), 2000);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, FreshLimitAndUserMaximumFromTheSetting) {
  EXPECT_EQ(limit(), 64);
  EXPECT_EQ(snapshot().userMaximum, 128);
  // The setting changes after the controller was made and still takes effect, so it is not fixed
  // at construction. A maximum of 10 also pulls the starting limit of 64 down to 10.
  defaults.setInteger("onlineConcurrency", 5000);
  EXPECT_EQ(snapshot().userMaximum, 2000);
  defaults.setInteger("onlineConcurrency", 10);
  EXPECT_EQ(limit(), 10);
}

// The floor is normally 2, which would lie above this maximum; here pressure must leave the limit
// at 1, neither raised to 2 nor halved to 0.
TEST_F(OnlineAdaptiveConcurrencyControllerTest, AUserMaximumOfOneIsAlsoTheFloor) {
  defaults.setInteger("onlineConcurrency", 1);
  EXPECT_EQ(limit(), 1);
  fail(httpError(503));
  fail(urlError(UrlError::Code::cannotConnectToHost));
  EXPECT_EQ(limit(), 1);
}

// Ten counted successes add 20 to the limit; the ninth changes nothing and posts no notice.
TEST_F(OnlineAdaptiveConcurrencyControllerTest, TenSuccessesRaiseTheLimitUpToTheMaximum) {
  succeed(9);
  EXPECT_EQ(limit(), 64);
  EXPECT_EQ(changeNotices(), 0);
  succeed(1);
  EXPECT_EQ(limit(), 84);
  EXPECT_EQ(changeNotices(), 1);
  // 84 → 104 → 124 → 128, and from there successes are not counted.
  succeed(30);
  EXPECT_EQ(limit(), 128);
  EXPECT_EQ(changeNotices(), 4);
  succeed(10);
  EXPECT_EQ(changeNotices(), 4);

  const std::vector<nlohmann::json> data = eventData();
  // One event for each of the four increases: successes that raise nothing, including the ten at
  // the maximum, write none.
  ASSERT_EQ(data.size(), 4u);
  const nlohmann::json& first = data.front();
  EXPECT_EQ(first.at("outcome"), "increase");
  // Numbers and booleans are logged as strings, so these comparisons are with text.
  EXPECT_EQ(first.at("current"), "84");
  EXPECT_EQ(first.at("cooldownRemaining"), "0");
  EXPECT_EQ(first.at("creditBlockRemaining"), "0");
  EXPECT_EQ(first.at("creditProbeInFlight"), "false");
  EXPECT_EQ(first.at("smoothedLatency"), "0.5");
  EXPECT_TRUE(first.contains("at"));
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, NoticesArePostedOnTheMainQueue) {
  fail(httpError(500));
  // Must stop the test on failure, since `back()` on an empty list is undefined.
  ASSERT_EQ(changeNotices(), 1);
  EXPECT_TRUE(notices.back().onMainQueue);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, RateLimitHalvesToTheFloorAndCoolsDown) {
  lowerTo(4);
  fail(httpError(503));  // 4 → 2
  EXPECT_EQ(snapshot().current, 2);
  const int before = changeNotices();
  fail(httpError(429));
  // At the floor there is nothing left to halve and so no change notice, yet the cooldown starts
  // all the same.
  EXPECT_EQ(snapshot().current, 2);
  EXPECT_EQ(changeNotices(), before);
  // The first rate limit of a streak waits 1 s, times the jitter of 1.0.
  EXPECT_DOUBLE_EQ(run(controller().cooldownRemaining(at(0))), 1.0);
  EXPECT_EQ(limit(0.5), 0);
  EXPECT_EQ(claim(0.5), std::nullopt);
  // The end of the cooldown is open: at exactly 1.0 s work is admitted again, with the limit it
  // had before.
  EXPECT_EQ(limit(1.0), 2);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, RateLimitAtThreeGivesTwo) {
  lowerTo(4);
  // No way to 3 by halving from 64: set the maximum to 3 instead.
  defaults.setInteger("onlineConcurrency", 3);
  EXPECT_EQ(limit(), 3);
  fail(httpError(429));
  // Half of 3 is 1.5; whether rounded up or cut to 1 and lifted to the floor, the result must be
  // 2.
  EXPECT_EQ(snapshot().current, 2);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, CooldownFromRetryAfterOrTheStreak) {
  // A positive Retry-After sets the wait, and this 429 still counts in the streak, so the first
  // computed wait below starts from 2 s, not 1 s.
  fail(httpError(429, 90.0));
  EXPECT_DOUBLE_EQ(snapshot().cooldownRemaining, 90.0);

  // Zero and negative Retry-After values count as absent: 2 s × 1.2 = 2.4 and 4 s × 0.8 = 3.2. The
  // cap of 60 s comes before the jitter, so the last case gives 60 × 1.2 = 72.
  struct Case {
    std::optional<double> retryAfter;
    double jitter;
    double expected;
  };
  // The streak goes on from the first: 2, 4, 8, 16, 32, then 60 from the seventh on.
  const Case cases[] = {{0.0, 1.2, 2.4},           {-3.0, 0.8, 3.2},          {std::nullopt, 1.0, 8.0},
                        {std::nullopt, 1.0, 16.0}, {std::nullopt, 1.0, 32.0}, {std::nullopt, 0.8, 48.0},
                        {std::nullopt, 1.2, 72.0}};
  // Steps of 100 s put each report after the previous cooldown, the longest before it being 90 s.
  // Time passing does not shorten the streak.
  double t = 100;
  for (const Case& c : cases) {
    jitter = c.jitter;
    fail(httpError(429, c.retryAfter), t);
    EXPECT_NEAR(snapshot(t).cooldownRemaining, c.expected, 1e-6);
    t += 100;
  }
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, FirstComputedCooldownAndAnIncreaseShortensTheStreak) {
  jitter = 0.8;
  fail(httpError(429));
  EXPECT_NEAR(snapshot().cooldownRemaining, 0.8, 1e-9);
  fail(httpError(429), 10);  // streak 2: 2 s × 0.8
  EXPECT_NEAR(snapshot(10).cooldownRemaining, 1.6, 1e-9);
  succeed(10, 20);           // an increase: streak back to 1
  fail(httpError(429), 30);  // streak 2 again
  // Had the increase cleared the streak, this would be 0.8; had it left the streak alone, 4 s ×
  // 0.8 = 3.2.
  EXPECT_NEAR(snapshot(30).cooldownRemaining, 1.6, 1e-9);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, FiveTimeoutsWithinAMinuteHalveTheLimit) {
  for (double t : {0.0, 10.0, 20.0, 30.0}) fail(urlError(UrlError::Code::timedOut), t);
  EXPECT_EQ(snapshot().current, 64);
  fail(urlError(UrlError::Code::timedOut), 60);  // the one at 0 is exactly 60 s old and stays
  // Halving must empty the list: otherwise the timeout at 70 would join those at 10, 20, 30 and 60
  // and make five within the minute again.
  EXPECT_EQ(snapshot().current, 32);
  // The list was emptied; four more, then one 61 s after them starts a new count.
  for (double t : {70.0, 71.0, 72.0, 73.0}) fail(urlError(UrlError::Code::timedOut), t);
  fail(urlError(UrlError::Code::timedOut), 134.5);
  // At 134.5 even the latest earlier timeout, at 73, is 61.5 s old, so this one stands alone and
  // the limit holds.
  EXPECT_EQ(snapshot(134.5).current, 32);
  const std::vector<nlohmann::json> data = eventData();
  // Every timeout writes one event, whether or not it completes a burst: five in each round.
  ASSERT_EQ(data.size(), 10u);
  EXPECT_EQ(data[3].at("outcome"), "timeoutNeutral");
  EXPECT_EQ(data[4].at("outcome"), "timeoutBurstPressure");
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, CreditBlockAndItsProbes) {
  // Missing credits stop admission for 60 s without touching the adaptive limit, so it can resume
  // where it was.
  fail(httpError(402));
  EXPECT_EQ(snapshot().current, 64);
  EXPECT_EQ(limit(30), 0);
  EXPECT_EQ(claim(30), std::nullopt);
  // Once the block has run out a single probe is offered instead of the full limit. Claiming it
  // brings the limit back to 0 until it is reported or released.
  EXPECT_EQ(limit(60), 1);
  const std::optional<Claim> probe = claim(60);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->creditProbeToken, 1u);
  EXPECT_EQ(claim(60), std::nullopt);
  EXPECT_EQ(limit(60), 0);
  EXPECT_TRUE(snapshot(60).creditProbeInFlight);

  // A 402 on the probe renews the block.
  fail(httpError(402), 61, probe);
  // The new block counts from the report at 61, so the next probe is due at 121.
  EXPECT_DOUBLE_EQ(snapshot(61).creditBlockRemaining, 60.0);
  EXPECT_FALSE(snapshot(61).creditProbeInFlight);

  // A probe released without a report lets the next pass send the next token.
  const std::optional<Claim> second = claim(121);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->creditProbeToken, 2u);
  run(controller().releaseAdmissionClaim(*second, at(122)));
  // Releasing does not renew the block, so another probe is on offer at once.
  EXPECT_EQ(limit(122), 1);

  // A success of the probe clears the block and the health issue.
  run(health->reportIssue(OpenRouterHealthIssueKind::noCredits(), "no credits"));
  const std::optional<Claim> third = claim(123);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->creditProbeToken, 3u);
  // The claim with its token goes along with the success, which ties the report to the probe.
  succeed(1, 124, third);
  EXPECT_EQ(run(health->snapshot()).issue, std::nullopt);
  EXPECT_EQ(limit(124), 64);
  EXPECT_EQ(claim(124), Claim{});

  std::vector<std::string> outcomes;
  for (const nlohmann::json& data : eventData()) outcomes.push_back(data.at("outcome"));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"creditBlock", "creditProbe", "creditBlock", "creditProbe",
                                                "creditProbeReleased", "creditProbe", "creditRecovered"}));
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, ANoCreditsIssueStartsABlockAtTheLimitCheck) {
  run(health->reportIssue(OpenRouterHealthIssueKind::noCredits(), "no credits"));
  // This check comes before the snapshot because it is what turns the monitor's issue into a
  // block, here with no 402 reported to the controller.
  EXPECT_EQ(limit(), 0);
  EXPECT_DOUBLE_EQ(snapshot().creditBlockRemaining, 60.0);
  EXPECT_EQ(changeNotices(), 0);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, UnclassifiedFailuresOnlyReleaseTheProbe) {
  succeed(9);
  fail(httpError(402));
  const std::optional<Claim> probe = claim(60);
  ASSERT_TRUE(probe);
  for (std::exception_ptr error : {std::make_exception_ptr(std::system_error(asio::error::operation_aborted)),
                                   urlError(UrlError::Code::cancelled), httpError(400), httpError(401),
                                   urlError(UrlError::Code::badServerResponse)}) {
    // In the first round the probe from above is still out, so this claim is refused and `probe`
    // is reported instead. Later rounds can claim a fresh one, since the previous failure ended
    // the last.
    const std::optional<Claim> out = claim(60);
    fail(error, 60, out ? out : probe);
    EXPECT_FALSE(snapshot(60).creditProbeInFlight);
  }
  // None of these errors counts as pressure: no halving and no cooldown.
  EXPECT_EQ(snapshot(60).current, 64);
  EXPECT_DOUBLE_EQ(snapshot(60).cooldownRemaining, 0);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, UnclassifiedFailuresKeepTheSuccessCount) {
  succeed(9);
  fail(httpError(400));
  fail(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
  succeed(1);
  // Nine successes before the failures and one after make ten. A count reset by either failure
  // would leave the limit at 64.
  EXPECT_EQ(limit(), 84);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, NoKeyOrARejectedKeyBlocksEverything) {
  key.reset();
  EXPECT_EQ(limit(), 0);
  EXPECT_EQ(claim(), std::nullopt);
  // Restoring the key is enough to reopen admission on the same controller, as the key is loaded
  // again.
  key = "sk-test";
  EXPECT_EQ(limit(), 64);
  run(health->reportIssue(OpenRouterHealthIssueKind::invalidApiKey(), "bad key"));
  // A rejected key blocks like a missing one, although `key` is still set.
  EXPECT_EQ(limit(), 0);
  EXPECT_EQ(claim(), std::nullopt);
}

TEST_F(OnlineAdaptiveConcurrencyControllerTest, TheModelServicesReportToTheController) {
  OpenRouterClient::Options clientOptions;
  clientOptions.healthMonitor = health.get();
  OpenRouterPricingService* pricing = nullptr;
  OpenRouterModelServices services(clientOptions, pricing, {.concurrency = &controller()});
  run(services.reportFailure(httpError(503), 1.0, at(0), std::nullopt));
  EXPECT_EQ(snapshot().current, 32);
  for (int i = 0; i < 10; ++i) run(services.reportSuccess(0.5, at(0), std::nullopt));
  // The step is a fixed 20 and not a share of the limit: 32 becomes 52 just as 64 becomes 84.
  EXPECT_EQ(snapshot().current, 52);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
