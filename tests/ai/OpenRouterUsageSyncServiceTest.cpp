// The usage sync and the key usage it reads: the month replaced by the reported figure after the
// buffered spend landed, failures kept as short messages, the 300-second rule, syncs in flight,
// missing and blank keys, and the delayed activity sync, on a manual executor and clock; the key
// usage against the fake service.
#include "ai/online/OpenRouterUsageSyncService.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OpenRouterBackgroundCostAccumulator.h"
#include "ai/online/OpenRouterCostTracker.h"
#include "analytics/AnalyticsService.h"
#include "core/json/JsonCoding.h"
#include "database/ItemNotifications.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono;
using namespace std::chrono_literals;
using openrouter_test::errorAs;
using openrouter_test::kKey;
using openrouter_test::Running;
using testing_support::FakeReply;
using Kind = OpenRouterUsageSyncService::Outcome::Kind;
using Outcome = OpenRouterUsageSyncService::Outcome;
using Trigger = OpenRouterUsageSyncService::Trigger;
namespace Fake = testing_support::FakeOpenRouter;

// Checks the monthly usage sync first on its own, then with its real partners, and finally the
// request it depends on. The first fixture gives the service scripted collaborators that note
// their calls, so tests can compare order and counts; the second joins it to a cost tracker, an
// accumulator and a client that talks to a fake server. A successful sync obtains a key, fetches
// the figure, flushes the local buffer and then writes the month, in that order. Tests move the
// manual clock themselves, which is how they reach the 300-second interval, slow fetches and the
// request timeout without real waiting.
const std::string kUsagePath = "/api/v1/key";

// Does nothing, so cost changes made through the tracker start no snapshot work in these tests.
struct QuietAnalytics : AnalyticsService {
  void scheduleProfileSnapshotAfterCounterChange() override {}
};

OpenRouterClient::KeyUsage usageOf(double monthly) {
  OpenRouterClient::KeyUsage usage;
  usage.usageMonthly = monthly;
  return usage;
}

// The sync over recording collaborators: a fetch that answers from a script, after a wait of the
// manual clock when one is set.
class OpenRouterUsageSyncServiceTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  OpenRouterUsageSyncServiceTest() {
    // The middle of a month, so none of the advances in these tests crosses into the next one.
    clock.setWallNow(sys_days{2026y / March / 10} + 10h);
    OpenRouterUsageSyncService::Options options;
    // The key is noted before the wait and before a failure, so `fetchedKeys` counts attempts,
    // including failed and unfinished ones. As a coroutine lambda this reaches `this` through the
    // closure object, which therefore has to outlive a fetch that is still sleeping.
    options.fetchUsage = [this](std::string apiKey) -> asio::awaitable<OpenRouterClient::KeyUsage> {
      fetchedKeys.push_back(apiKey);
      if (fetchTakes > 0ns) co_await clock.sleep(fetchTakes);
      if (fetchFails) throw std::runtime_error(failureText);
      co_return usageOf(reportedMonthly);
    };
    // The count shows whether a sync looked at the stored key at all, which the tests for
    // overrides and for syncs that are not due rely on.
    options.keyProvider = [this] {
      ++keyReads;
      return storedKey;
    };
    options.flushPendingLocalCosts = [this]() -> asio::awaitable<void> {
      steps.push_back("flush");
      co_return;
    };
    // Shares one list with the flush, so the order of the two can be compared. std::to_string
    // writes six decimals: 1.25 becomes "apply 1.250000".
    options.applyMonthlyCost = [this](double cost) -> asio::awaitable<void> {
      steps.push_back("apply " + std::to_string(cost));
      co_return;
    };
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    service = std::make_unique<OpenRouterUsageSyncService>(std::move(options));
  }

  // Runs one sync to its outcome. Tests whose fetch sleeps spawn the sync themselves, since the
  // clock has to be advanced while it waits.
  Outcome sync(Trigger trigger, bool force, std::optional<std::string> override = std::nullopt) {
    return run(service->syncIfNeeded(trigger, force, std::move(override)));
  }
  OpenRouterUsageSyncService::Snapshot snapshot() { return run(service->snapshot()); }
  void noteActivity() { run(service->noteOpenRouterActivity()); }
  int statusNotices() const { return noticeCount(quorvelOpenRouterUsageSyncStatusUpdated); }

  // No value means that no key is stored. It is read at each call of the provider, so a test can
  // change it between syncs.
  std::optional<std::string> storedKey = std::string(kKey);
  double reportedMonthly = 1.25;
  bool fetchFails = false;
  std::string failureText = "The network connection was lost.";
  // Read once, when a fetch begins; changing it later affects only the fetches after that.
  nanoseconds fetchTakes = 0ns;
  std::vector<std::string> fetchedKeys;
  // Holds flushes and writes but not fetches, so a sync that fails while fetching adds nothing
  // here.
  std::vector<std::string> steps;
  int keyReads = 0;
  std::unique_ptr<OpenRouterUsageSyncService> service;
};

TEST_F(OpenRouterUsageSyncServiceTest, ASyncFlushesThenWritesTheReportedMonthNeverBelowZero) {
  // The spaces and the newline around the stored key must be gone by the time the fetch gets it.
  storedKey = "  " + std::string(kKey) + "\n";
  EXPECT_EQ(sync(Trigger::launch, true), Outcome::synced(1.25));
  EXPECT_EQ(fetchedKeys, std::vector<std::string>{kKey});
  // The buffered spend has to land before the month is replaced. In the other order it would be
  // added on top of the reported figure.
  EXPECT_EQ(steps, (std::vector<std::string>{"flush", "apply " + std::to_string(1.25)}));
  OpenRouterUsageSyncService::Snapshot state = snapshot();
  EXPECT_FALSE(state.isSyncing);
  EXPECT_EQ(state.lastSyncedAt, clock.wallNow());
  EXPECT_EQ(state.lastSyncedMonthlyCost, 1.25);
  EXPECT_FALSE(state.lastErrorMessage);
  EXPECT_EQ(statusNotices(), 2);  // the start and the end
  for (const auto& notice : notices) {
    if (notice.name == quorvelOpenRouterUsageSyncStatusUpdated) {
      EXPECT_TRUE(notice.onMainQueue);
    }
  }

  // A negative figure is raised to 0 before it is used, so the outcome, the written month and the
  // snapshot all show 0 and not -0.5.
  reportedMonthly = -0.5;
  EXPECT_EQ(sync(Trigger::manual, true), Outcome::synced(0));
  EXPECT_EQ(steps.back(), "apply " + std::to_string(0.0));
  EXPECT_EQ(snapshot().lastSyncedMonthlyCost, 0);
}

TEST_F(OpenRouterUsageSyncServiceTest, AFailedFetchKeepsItsMessageAndLeavesTheMonthAlone) {
  EXPECT_EQ(sync(Trigger::launch, true), Outcome::synced(1.25));
  const auto syncedAt = clock.wallNow();
  // Moves the clock away from the first sync, so that a failed attempt that wrongly updated
  // `lastSyncedAt` would show in the comparison below.
  clock.advance(10s);
  fetchFails = true;
  // Forced, so the attempt goes out although only 10 seconds have passed since the last one.
  EXPECT_EQ(sync(Trigger::apiKeySaved, true, "sk-new"), Outcome::failed("The network connection was lost."));
  EXPECT_EQ(steps.size(), 2u);  // neither flushed nor written again
  OpenRouterUsageSyncService::Snapshot state = snapshot();
  EXPECT_EQ(state.lastErrorMessage, "The network connection was lost.");
  EXPECT_EQ(state.lastSyncedAt, syncedAt);
  EXPECT_EQ(state.lastSyncedMonthlyCost, 1.25);
  EXPECT_FALSE(state.isSyncing);

  // The next attempt clears the message.
  fetchFails = false;
  EXPECT_EQ(sync(Trigger::apiKeyTested, true, "sk-new").kind, Kind::synced);
  EXPECT_FALSE(snapshot().lastErrorMessage);
}

TEST(OpenRouterUsageSyncMessage, LongMessagesAreCutAndBlankOnesReplaced) {
  // Of 200 characters the first 180 are kept and three dots added, which makes 183; a message of
  // exactly 180 stays as it is.
  const std::string long200(200, 'x');
  EXPECT_EQ(OpenRouterUsageSyncService::sanitizedDescription(long200), std::string(180, 'x') + "...");
  EXPECT_EQ(OpenRouterUsageSyncService::sanitizedDescription(std::string(180, 'y')), std::string(180, 'y'));
  EXPECT_EQ(OpenRouterUsageSyncService::sanitizedDescription(" \n\t "), "OpenRouter usage sync failed.");
  EXPECT_EQ(OpenRouterUsageSyncService::sanitizedDescription("  timed out\n"), "timed out");
  // Counted in user-perceived characters: an accented letter of two code points is one.
  std::string accented;
  // Each round adds three bytes: "e" and the two bytes of the combining accent U+0301. A cut after
  // 180 bytes or 180 code points would come out too short; after 180 characters 540 of the 543
  // bytes remain.
  for (int i = 0; i < 181; ++i) accented += "e\xCC\x81";
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "e\xCC\x81";
  EXPECT_EQ(OpenRouterUsageSyncService::sanitizedDescription(accented), expected + "...");
  EXPECT_EQ(OpenRouterUsageSyncService::sanitizedError(std::make_exception_ptr(std::runtime_error(long200))),
            std::string(180, 'x') + "...");
  // A thrown int has no message to take over, so the general text stands in.
  EXPECT_EQ(OpenRouterUsageSyncService::sanitizedError(std::make_exception_ptr(42)),
            "OpenRouter usage sync failed.");
}

TEST_F(OpenRouterUsageSyncServiceTest, RateLimitedTriggersWaitThreeHundredSecondsFromTheLastAttempt) {
  // With no earlier attempt, even an unforced trigger is due at once.
  EXPECT_EQ(sync(Trigger::settingsOpened, false).kind, Kind::synced);
  const int noticesAfterFirst = statusNotices();
  clock.advance(299s);
  // One second short of the interval. The sync gives up before it announces anything, reads the
  // key or fetches, which the three counts below confirm.
  EXPECT_EQ(sync(Trigger::settingsOpened, false).kind, Kind::skippedNotDue);
  EXPECT_EQ(statusNotices(), noticesAfterFirst);
  EXPECT_EQ(fetchedKeys.size(), 1u);
  EXPECT_EQ(keyReads, 1);

  // A failed launch at 10:00:00 counts as an attempt too.
  clock.advance(1h);
  clock.setWallNow(sys_days{2026y / March / 11} + 10h);
  fetchFails = true;
  // Forced, so it runs whatever the interval says, and its failure starts a new interval.
  EXPECT_EQ(sync(Trigger::launch, true).kind, Kind::failed);
  clock.advance(3min);
  // 180 seconds after the failed launch, which is still too early.
  EXPECT_EQ(sync(Trigger::settingsOpened, false).kind, Kind::skippedNotDue);
  clock.advance(2min);
  // 180 + 120 = 300 seconds: exactly the interval is already due. The attempt fails only because
  // `fetchFails` is still set.
  EXPECT_EQ(sync(Trigger::settingsOpened, false).kind, Kind::failed);

  // Activity is due only when activity was reported.
  clock.advance(10min);
  // Ten minutes are well past the interval, so it is the absence of reported activity that holds
  // this one back.
  EXPECT_EQ(sync(Trigger::activity, false).kind, Kind::skippedNotDue);
}

TEST_F(OpenRouterUsageSyncServiceTest, ACallDuringASyncFindsItInFlightEvenWhenForced) {
  fetchTakes = 10s;
  auto first = std::make_shared<Running<Outcome>>();
  // Spawned instead of run to its end, so that the test can act while the fetch sleeps. The result
  // is shared with the coroutine, which fills it in later.
  platform::coSpawn(main.executor(),
                    openrouter_test::capture(service->syncIfNeeded(Trigger::launch, true), first));
  manual.runUntilIdle();
  EXPECT_TRUE(snapshot().isSyncing);
  const int noticesBefore = statusNotices();
  // The first fetch has already taken its 10 seconds. Only a second fetch would see 0, and if one
  // wrongly started it would answer at once and show up in `fetchedKeys`.
  fetchTakes = 0ns;
  EXPECT_EQ(sync(Trigger::manual, true, "sk-typed"), Outcome::of(Kind::alreadySyncing));
  EXPECT_EQ(statusNotices(), noticesBefore);
  // Wakes the sleeping fetch, after which the first sync completes with its own outcome.
  clock.advance(10s);
  ASSERT_TRUE(first->finished);
  EXPECT_EQ(first->value, Outcome::synced(1.25));
  // The key typed during the sync was neither used nor kept for a later attempt.
  EXPECT_EQ(fetchedKeys, std::vector<std::string>{kKey});
}

// The pane that asked may close during the sync: the sync is everyone's, and runs to its end.
TEST_F(OpenRouterUsageSyncServiceTest, ASyncWhoseCallerIsCancelledRunsToItsEnd) {
  fetchTakes = 10s;
  auto first = std::make_shared<Running<Outcome>>();
  // The handle is kept so that the waiting caller can be cancelled separately from the sync it
  // asked for.
  const platform::TaskHandle caller = platform::coSpawn(
      main.executor(), openrouter_test::capture(service->syncIfNeeded(Trigger::settingsOpened, true), first));
  manual.runUntilIdle();
  caller.cancel();
  // Gives the cancellation a chance to be delivered; the sync must still be under way after that.
  manual.runUntilIdle();
  EXPECT_TRUE(snapshot().isSyncing);
  clock.advance(10s);
  EXPECT_TRUE(first->finished);
  const OpenRouterUsageSyncService::Snapshot after = snapshot();
  EXPECT_FALSE(after.isSyncing);
  // The caller's cancellation must not be stored as a sync failure.
  EXPECT_FALSE(after.lastErrorMessage);
  EXPECT_EQ(after.lastSyncedMonthlyCost, 1.25);
  EXPECT_EQ(steps, (std::vector<std::string>{"flush", "apply " + std::to_string(1.25)}));
  // Nothing is left in flight: the next sync goes out.
  fetchTakes = 0ns;
  EXPECT_EQ(sync(Trigger::manual, true), Outcome::synced(1.25));
}

TEST_F(OpenRouterUsageSyncServiceTest, ABlankOverrideIsNeverReplacedByTheStoredKey) {
  // An override that is present counts as the caller's choice even when it is blank: the sync
  // stops there, and the stored key is not even read.
  for (const char* override : {"   ", "", "\n\t"}) {
    EXPECT_EQ(sync(Trigger::manual, true, std::string(override)), Outcome::of(Kind::skippedMissingAPIKey));
  }
  EXPECT_EQ(keyReads, 0);
  EXPECT_TRUE(fetchedKeys.empty());
  // A stored key that is absent and one that is empty lead to the same outcome, and neither
  // reaches the fetch.
  storedKey.reset();
  EXPECT_EQ(sync(Trigger::launch, true), Outcome::of(Kind::skippedMissingAPIKey));
  storedKey = "";
  EXPECT_EQ(sync(Trigger::launch, true), Outcome::of(Kind::skippedMissingAPIKey));
  EXPECT_TRUE(fetchedKeys.empty());
  // No attempt was made: a rate-limited trigger is still due.
  storedKey = kKey;
  // No time has passed since the skipped syncs. Had one of them counted as an attempt, this
  // unforced trigger would be told it is not due.
  EXPECT_EQ(sync(Trigger::settingsOpened, false).kind, Kind::synced);
}

TEST_F(OpenRouterUsageSyncServiceTest, ActivityWithoutAKeySyncsAtOnceAndClearsTheFlag) {
  storedKey.reset();
  noteActivity();
  // With no earlier attempt the activity is acted on at once: the key is looked up, found missing,
  // and the matter ends there.
  EXPECT_EQ(keyReads, 1);
  // No timer is left, so even an hour later the key is not looked up again.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1h);
  EXPECT_EQ(keyReads, 1);
  // The flag was cleared: a later activity sync is not due without new activity.
  storedKey = kKey;
  EXPECT_EQ(sync(Trigger::activity, false).kind, Kind::skippedNotDue);
}

TEST_F(OpenRouterUsageSyncServiceTest, ActivitySoonAfterAnAttemptWaitsForTheRestOfTheInterval) {
  EXPECT_EQ(sync(Trigger::launch, true).kind, Kind::synced);
  clock.advance(100s);
  noteActivity();
  // The attempt was at 0 and the activity at 100 seconds, so the one timer has 200 seconds left to
  // run.
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(150s);
  noteActivity();  // schedules nothing new
  EXPECT_EQ(clock.pendingTimers(), 1u);
  // 100 + 150 + 49 = 299 seconds after the attempt, so nothing may have been fetched yet.
  clock.advance(49s);
  EXPECT_EQ(fetchedKeys.size(), 1u);
  clock.advance(1s);
  // At exactly 300 seconds the waiting activity sync goes out, and no timer remains after it.
  EXPECT_EQ(fetchedKeys.size(), 2u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(snapshot().lastSyncedAt, clock.wallNow());
}

TEST_F(OpenRouterUsageSyncServiceTest, AFailingActivitySyncIsRetriedEveryInterval) {
  fetchFails = true;
  // The first activity syncs at once and fails. The activity stays outstanding, so a timer is set
  // for a retry.
  noteActivity();
  EXPECT_EQ(fetchedKeys.size(), 1u);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(300s);
  EXPECT_EQ(fetchedKeys.size(), 2u);
  fetchFails = false;
  clock.advance(300s);
  // The attempts fall at 0, 300 and 600 seconds. The third succeeds and settles the activity, so
  // there is no timer and no fourth fetch in the hour that follows.
  EXPECT_EQ(fetchedKeys.size(), 3u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1h);
  EXPECT_EQ(fetchedKeys.size(), 3u);
}

// The program's collaborators: the key usage read from the fake service by a client, the
// accumulator's buffer landing in the tracker's month, and the replacement announced.
class UsageSyncWithTheServiceTest : public openrouter_test::OpenRouterClientTest {
 protected:
  // The parts form a ring: the tracker reports activity to the service, and the service flushes
  // the accumulator and writes back to the tracker. The tracker is built first although its
  // callback uses `service`; the callback looks the member up only when called, so nothing may be
  // spent before this constructor has finished.
  UsageSyncWithTheServiceTest() {
    OpenRouterCostTracker::Options trackerOptions;
    trackerOptions.defaults = &defaults;
    trackerOptions.notificationCenter = &center;
    trackerOptions.mainQueue = &main;
    trackerOptions.clock = &clock;
    trackerOptions.analytics = &analytics;
    trackerOptions.noteActivity = [this] { return service->noteOpenRouterActivity(); };
    tracker = std::make_unique<OpenRouterCostTracker>(std::move(trackerOptions));

    OpenRouterBackgroundCostAccumulator::Options accumulatorOptions;
    accumulatorOptions.tracker = tracker.get();
    accumulatorOptions.mainQueue = &main;
    accumulatorOptions.clock = &clock;
    accumulatorOptions.queueExecutor = manual.executor();
    // No model has a price here, so the tests record amounts directly.
    accumulatorOptions.pricing = [](std::string) -> asio::awaitable<std::optional<ModelPricing>> {
      co_return std::nullopt;
    };
    accumulator = std::make_unique<OpenRouterBackgroundCostAccumulator>(std::move(accumulatorOptions));

    OpenRouterUsageSyncService::Options options;
    options.fetchUsage = [this](std::string apiKey) { return client.currentKeyUsage(std::move(apiKey)); };
    options.keyProvider = [] { return std::optional<std::string>(kKey); };
    options.flushPendingLocalCosts = [this] { return accumulator->flushNow(); };
    options.applyMonthlyCost = [this](double cost) { return replace(cost); };
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    service = std::make_unique<OpenRouterUsageSyncService>(std::move(options));
  }

  asio::awaitable<void> replace(double cost) {
    // The amount is captured by value, because the write runs on the main queue and not in this
    // coroutine's own step.
    auto write = [this, cost] { tracker->replaceCurrentMonthCost(cost, true); };
    co_await platform::runOn(main.executor(), std::move(write));
  }

  // The lambda writes to a local variable by reference, so it has to have run by the time onMain
  // returns.
  double month() {
    double value = 0;
    onMain([&] { value = tracker->currentMonthCost(); });
    return value;
  }

  // Members are destroyed in reverse order. The analytics object therefore outlives the tracker,
  // and the tracker the accumulator, each of which is used through a plain pointer.
  QuietAnalytics analytics;
  std::unique_ptr<OpenRouterCostTracker> tracker;
  std::unique_ptr<OpenRouterBackgroundCostAccumulator> accumulator;
  std::unique_ptr<OpenRouterUsageSyncService> service;
  std::vector<nlohmann::json> costNotices;
  platform::NotificationCenter::Observation costObservation =
      center.addObserver(std::string(quorvelOpenRouterCostUpdated), [this](const platform::Notification& n) {
        // A notice without a JSON payload is kept as null, so the number of notices stays right.
        const nlohmann::json* info = n.payloadAs<nlohmann::json>();
        costNotices.push_back(info != nullptr ? *info : nlohmann::json());
      });
};

TEST_F(UsageSyncWithTheServiceTest, TheReportedMonthReplacesTheLocalOneAfterTheBufferLanded) {
  // Set without an addition: an addition would report activity and start a sync of its own.
  onMain([&] { tracker->replaceCurrentMonthCost(1.30, false); });
  ASSERT_TRUE(run(openrouter_test::succeeded(accumulator->record(0.10))).value);
  // The 0.10 is still in the accumulator's buffer and has not reached the month.
  EXPECT_NEAR(month(), 1.30, 1e-12);
  server.enqueue(kUsagePath, FakeReply::json(200, Fake::keyUsage(1.25)));
  Running<Outcome> done = run(service->syncIfNeeded(Trigger::launch, true));
  ASSERT_FALSE(done.error);
  EXPECT_EQ(done.value, Outcome::synced(1.25));
  // The flush brings the month to 1.40 and the replacement then sets it to 1.25. The value is
  // stored and not summed, so it can be compared exactly.
  EXPECT_EQ(month(), 1.25);
  ASSERT_FALSE(costNotices.empty());
  EXPECT_EQ(costNotices.back(), (nlohmann::json{{"syncedTotal", 1.25}}));
  // The buffer went into the month before the replacement, not after it.
  clock.advance(10s);
  // Ten more seconds give a late flush time to land, and the month would then read 1.35.
  EXPECT_EQ(month(), 1.25);
}

TEST_F(UsageSyncWithTheServiceTest, SpendingReportsActivityAndTheActivitySyncReplacesTheMonth) {
  // The reply has to be queued before the spending, because the spending itself sets off the sync.
  server.enqueue(kUsagePath, FakeReply::json(200, Fake::keyUsage(2.5)));
  onMain([&] { tracker->add(0.75, true); });
  // The request goes to a real fake server, so the executor is driven until it arrives instead of
  // being run once.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kUsagePath) == 1; }));
  // One notice for the spending and one for the replaced month.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return costNotices.size() == 2; }));
  EXPECT_EQ(month(), 2.5);
  EXPECT_EQ(costNotices.back(), (nlohmann::json{{"syncedTotal", 2.5}}));
  // Spending within the interval neither reports nor syncs again.
  clock.advance(10s);
  onMain([&] { tracker->add(0.25, true); });
  clock.advance(10min);
  manual.runUntilIdle();
  EXPECT_EQ(server.requestCount(kUsagePath), 1u);
  // The new 0.25 is simply added to the reported 2.5. Ten minutes later there is still only one
  // request, so no delayed sync was waiting.
  EXPECT_EQ(month(), 2.75);
}

TEST_F(UsageSyncWithTheServiceTest, AnUndecodableReplyFailsTheSyncAndKeepsTheMonth) {
  onMain([&] { tracker->replaceCurrentMonthCost(1.40, false); });
  nlohmann::json reply = Fake::keyUsage(1.25);
  // The reply still has a valid monthly figure; one missing field is enough for the whole reply to
  // be refused and the month left at 1.40.
  reply["data"].erase("is_free_tier");
  server.enqueue(kUsagePath, FakeReply::json(200, reply));
  Running<Outcome> done = run(service->syncIfNeeded(Trigger::launch, true));
  // The failure comes back as an outcome and is not thrown, so a value is present.
  ASSERT_TRUE(done.value);
  EXPECT_EQ(done.value->kind, Kind::failed);
  EXPECT_EQ(month(), 1.40);
}

// --- The key usage request

class OpenRouterKeyUsageTest : public openrouter_test::OpenRouterClientTest {};

TEST_F(OpenRouterKeyUsageTest, KeyUsageSendsOnlyTheKeyAndDecodesTheReply) {
  server.enqueue(kUsagePath, FakeReply::json(200, Fake::keyUsage(1.25)));
  Running<OpenRouterClient::KeyUsage> done = run(client.currentKeyUsage(kKey));
  ASSERT_FALSE(done.error);
  EXPECT_EQ(done.value->usageMonthly, 1.25);
  EXPECT_EQ(done.value->label, "sk-or-v1-fak...key");
  EXPECT_FALSE(done.value->limit);
  EXPECT_FALSE(done.value->isFreeTier);
  const testing_support::FakeRequest request = server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, kUsagePath);
  // Besides the transport's own framing headers, only the key and the accepted type are sent.
  for (const auto& [name, value] : request.headers) {
    // Header names don't depend on case, so they are compared in lower case. The cast to unsigned
    // char is needed because std::tolower is undefined for negative values.
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(lower == "accept" || lower == "authorization" || lower == "host" || lower == "user-agent" ||
                lower == "accept-encoding" || lower == "connection")
        << name;
  }
  openrouter_test::expectKeyEndpointHeaders(request);
  // A key usage request counts as a success in the client's own snapshot too.
  EXPECT_TRUE(snapshot().lastSuccessAt);
}

TEST_F(OpenRouterKeyUsageTest, KeyUsageRequiresEveryRequiredField) {
  for (const char* field : {"include_byok_in_limit", "usage", "usage_daily", "usage_weekly", "usage_monthly",
                            "byok_usage_monthly", "is_free_tier"}) {
    // Every field is tried twice, which makes 14 replies. A null replacement stands for taking the
    // field away, except that "usage" is set to an explicit null, so both forms occur. The text
    // "1" shows that strings are not converted to numbers or booleans.
    for (const nlohmann::json& replacement : {nlohmann::json(), nlohmann::json("1")}) {
      nlohmann::json reply = Fake::keyUsage(1.25);
      if (replacement.is_null() && std::string(field) == "usage") {
        reply["data"][field] = nullptr;
      } else if (replacement.is_null()) {
        reply["data"].erase(field);
      } else {
        reply["data"][field] = replacement;
      }
      server.enqueue(kUsagePath, FakeReply::json(200, reply));
      Running<OpenRouterClient::KeyUsage> done = run(client.currentKeyUsage(kKey));
      EXPECT_TRUE(errorAs<DecodingError>(done.error)) << field << " " << replacement.dump();
    }
  }
  nlohmann::json withoutData = {{"other", 1}};
  server.enqueue(kUsagePath, FakeReply::json(200, withoutData));
  EXPECT_TRUE(errorAs<DecodingError>(run(client.currentKeyUsage(kKey)).error));
  // Requests whose reply could not be decoded must leave the count of running requests as well.
  EXPECT_EQ(snapshot().inFlightRequests, 0);
}

TEST_F(OpenRouterKeyUsageTest, ARefusedKeyUsageLogsAndCarriesTheWholeBody) {
  const std::string body = "{\"error\":{\"message\":\"No auth credentials found\",\"code\":401}}";
  server.enqueue(kUsagePath, FakeReply::text(401, body));
  Running<OpenRouterClient::KeyUsage> done;
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { done = run(client.currentKeyUsage(kKey)); });
  std::optional<OpenRouterClient::OpenRouterError> error =
      errorAs<OpenRouterClient::OpenRouterError>(done.error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 401);
  EXPECT_EQ(error->outerStatus, 401);
  // The message is the whole body as received, not the inner "message" text.
  EXPECT_EQ(error->message, body);
  EXPECT_EQ(error->body, body);
  EXPECT_FALSE(error->providerCode);
  // The manual clock stands still during the request, so the elapsed time is exactly 0ms and the
  // full line can be compared.
  EXPECT_TRUE(openrouter_test::hasLineEnding(
      lines, "OpenRouter key usage error: status=401 elapsed=0ms body=" + body))
      << testing::PrintToString(lines);
  EXPECT_EQ(snapshot().inFlightRequests, 0);
  // For an error of the client's own type, the sync's short message is made from that error's
  // description.
  EXPECT_EQ(OpenRouterUsageSyncService::sanitizedError(done.error),
            OpenRouterUsageSyncService::sanitizedDescription(error->errorDescription()));
}

TEST_F(OpenRouterKeyUsageTest, AHangingKeyUsageEndsAt25Seconds) {
  server.enqueue(kUsagePath, openrouter_test::neverAnswers());
  auto state = start(client.currentKeyUsage(kKey));
  // The request has to reach the server before the clock moves; otherwise the 25 seconds might not
  // be counted from its start.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kUsagePath) == 1; }));
  clock.advance(24s);
  manual.runUntilIdle();
  // At 24 seconds the request must still be waiting; one more second ends it as timed out.
  EXPECT_FALSE(state->finished);
  clock.advance(1s);
  EXPECT_EQ(openrouter_test::urlCode(finish(state).error), platform::UrlError::Code::timedOut);
  EXPECT_EQ(snapshot().inFlightRequests, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
