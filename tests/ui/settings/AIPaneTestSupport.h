// What the AI pane tests share: a real database file with three Sets ("Main" s1, "Work" s2 and the
// demo Set "Demo"), the real Set manager over it, the OpenRouter key in an in-memory keychain
// (whose writes the test can refuse), and the real online parts (client, health monitor, cost
// tracker, pricing and usage sync) asking the fake OpenRouter service on 127.0.0.1; alerts are held
// for the test to answer; all on one manual executor and clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterCostTracker.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/OpenRouterPricingService.h"
#include "ai/online/OpenRouterUsageSyncService.h"
#include "analytics/AnalyticsService.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "support/CoroutineGate.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeldAlerts.h"
#include "support/RefusableKeychain.h"
#include "ui/settings/SettingsPaneServices.h"

namespace quorvel::testing_support {

// Builds the services that a settings pane receives, wiring real objects to a database file, an
// in-memory keychain and a local fake server. The constructor fills the database, bootstraps the
// Set manager and then fills the services struct with pointers to its own members, so the world
// must stay in place and outlive whatever uses that struct. Work advances only when a test drives
// the manual executor, through driveUntil, onMain or answer. Usage sync fetches through a client
// made for that call and hands the monthly cost to the tracker on the main queue. Tests can hold
// the demo check at a gate and answer alerts one by one.
class AIPaneWorld : protected ManualSetQueues {
 public:
  static constexpr const char* kKeyPath = "/api/v1/auth/key";
  static constexpr const char* kUsagePath = "/api/v1/key";
  static constexpr const char* kChatPath = "/api/v1/chat/completions";

  AIPaneWorld()
      : db(databaseOptions()),
        openRouterKeychain(keychain),
        analytics(&db.defaults()),
        health(healthOptions()),
        tracker(trackerOptions()),
        pricing(pricingOptions()),
        usageSync(usageSyncOptions()) {
    // Both steps are marked as done before the bootstrap below, so that the tests start from the
    // three Sets inserted here.
    db.defaults().setBool(SetManager::kDidMigrateToSetsKey, true);
    db.defaults().setBool(SetManager::kDidSeedPublicDemoKey, true);
    exec(
        "INSERT INTO sets (id, name, created_at) VALUES ('s1', 'Main', 10), ('s2', 'Work', 20), "
        "('demo', 'Demo', 30)");
    // isDemo looks in this table, by Set and kind, so the name "Demo" alone would not make the Set
    // a demo.
    exec("INSERT INTO demo_sets (set_id, kind) VALUES ('demo', 'public')");
    // Work is made the current Set before the manager is created and bootstrapped.
    db.defaults().setString(SetManager::kCurrentSetIdKey, "s2");
    SetManager::Options options = managerOptions([this] { return db.dir().path() / "WebClips"; });
    options.publicDemo = SetManager::PublicDemoLibrary{};
    manager = std::make_unique<SetManager>(db.db(), std::move(options));
    run(manager->bootstrapIfNeeded());

    services.defaults = &db.defaults();
    services.notificationCenter = &center;
    services.mainQueue = &main;
    services.database = &db.db();
    services.alertPresenter = &alerts;
    services.clock = &clock;
    services.localeId = "en_US";
    services.timeZoneId = "UTC";
    services.setManager = manager.get();
    services.openRouterKeychain = &openRouterKeychain;
    services.isPublicDemoSet = [this](std::string setId) { return isDemo(this, std::move(setId)); };
    services.reprocessAllItems = [this] { return recordReprocess(this); };
    services.openRouterUsageSync = &usageSync;
    services.openRouterCostTracker = &tracker;
    services.openRouterHealth = &health;
    services.openRouterPricing = &pricing;
    // Each call makes a separate client, but all of them report to the same health monitor.
    services.makeOpenRouterClient = [this] { return std::make_unique<OpenRouterClient>(clientOptions()); };
    services.backgroundExecutor = manual.executor();
  }

  void exec(const std::string& sql) {
    // Setup statements run on the database's write queue. A failing statement throws, so a broken
    // setup does not pass unnoticed.
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // An active folder source of the Set with this many items of real text.
  void addItems(const std::string& setId, int count) {
    SourceRegistrationRequest request;
    request.type = "folder";
    // The namespace and the item ids are derived from the Set's id: addItems("s1", 2) registers
    // "/home/u/s1" with items "s1-0" and "s1-1". Numbering starts at 0 on every call.
    request.sourceNamespace = "/home/u/" + setId;
    request.setId = setId;
    request.displayName = setId;
    request.isActive = true;
    const SourceRegistrationResult result =
        db.onWriteQueue([&] { return db->sources().registerSource(request); });
    // The identity is dereferenced next, so a source that was not created has to stop here. The
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(result.isCreated());
    const std::int64_t sourceId = result.createdIdentity()->sourceId;
    for (int i = 0; i < count; ++i) {
      exec("INSERT INTO items (source_id, item_id, display_name, content) VALUES (" +
           std::to_string(sourceId) + ", '" + setId + "-" + std::to_string(i) + "', 'n', 'Some text')");
    }
  }
  void storeKey(const std::string& key) {
    // The key goes through the refusable keychain, so a test that wants a key in place must store
    // it before it has writes refused.
    ASSERT_TRUE(OpenRouterAPIKeyStore::save(key, openRouterKeychain, nullptr));
  }
  std::optional<std::string> storedKey() const { return OpenRouterAPIKeyStore::load(openRouterKeychain); }
  std::optional<std::string> setting(std::string_view key) { return db.defaults().string(key); }

  // Runs the queues (and the fake service's replies) until the condition holds.
  void driveUntil(const std::function<bool()>& done) {
    // The qualified name is needed: inside the class a plain driveUntil would find this member and
    // hide the free function. The run afterwards finishes work that was still queued when the
    // condition came true.
    ASSERT_TRUE(testing_support::driveUntil(manual, done));
    manual.runUntilIdle();
  }
  // Runs fn inside a main-queue job, as the pane's life cycle runs.
  template <class F>
  void onMain(F&& fn) {
    bool done = false;
    // The job refers to locals of this call, which works because the queue is drained before
    // returning. The flag proves that fn really ran, so checks inside it cannot be skipped in
    // silence.
    main.post([&] {
      fn();
      done = true;
    });
    manual.runUntilIdle();
    ASSERT_TRUE(done);
  }
  // The tracker's month, read on the main queue where it lives.
  double monthCost() {
    // This value remains if the job never runs, and so cannot be taken for a month without costs.
    double cost = -1;
    onMain([&] { cost = tracker.currentMonthCost(); });
    return cost;
  }
  // Driven, not run once: the HTTP client's thread may be handing the monitor a report meanwhile.
  OpenRouterHealthMonitor::Snapshot healthSnapshot() {
    return testing_support::driveToEnd(manual, main.executor(), health.snapshot());
  }
  std::size_t requests(std::string_view path) const { return server.requestCount(path); }

  // Answers the oldest alert not yet answered.
  void answer(std::size_t button) {
    ASSERT_LT(answered, alerts.handlers.size());
    // Handlers stay in the list after being answered and the index moves on, so with three alerts
    // raised and two answered, pendingAlerts gives 1.
    alerts.handlers[answered++](button);
    manual.runUntilIdle();
  }
  std::size_t pendingAlerts() const { return alerts.handlers.size() - answered; }

  // A coroutine keeps its parameters in its own frame but not the captures of a lambda. Taking the
  // world and the Set's id as parameters keeps both usable after a suspension.
  static asio::awaitable<bool> isDemo(AIPaneWorld* world, std::string setId) {
    // The flag is read once, at the start, so it must be set before the check begins; a check that
    // is already past this point is not held.
    if (world->holdDemoCheck) co_await world->demoGate.wait();
    auto read = world->db.db().performRead([database = &world->db.db(), setId] {
      return database->sources().isDemoSet(setId, SourceStore::kPublicDemoKind);
    });
    co_return co_await std::move(read);
  }
  static asio::awaitable<void> recordReprocess(AIPaneWorld* world) {
    // Counts the request and completes at once; no item is reprocessed.
    ++world->reprocessRuns;
    co_return;
  }

  OpenRouterHealthMonitor::Options healthOptions() {
    OpenRouterHealthMonitor::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    return options;
  }
  OpenRouterClient::Options clientOptions() {
    OpenRouterClient::Options options;
    options.endpoint = OpenRouterEndpoint{server.baseURL(), "https://tessaro.example/"};
    options.clock = &clock;
    options.healthMonitor = &health;
    options.defaults = &db.defaults();
    OpenRouterClient::SessionConfiguration session = OpenRouterClient::pipelineSessionConfiguration();
    // The server is on the local machine, so a proxy set up in the environment must not get
    // between it and the client.
    session.proxy = platform::HttpProxy::none;
    options.session = session;
    return options;
  }
  OpenRouterCostTracker::Options trackerOptions() {
    OpenRouterCostTracker::Options options;
    options.defaults = &db.defaults();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.analytics = &analytics;
    options.schedulesAnalyticsProfileSnapshots = false;
    options.recordsActivityForSync = false;
    return options;
  }
  OpenRouterPricingService::Options pricingOptions() {
    OpenRouterPricingService::Options options;
    options.defaults = &db.defaults();
    options.clock = &clock;
    options.timeZone = "UTC";
    options.endpoint = OpenRouterEndpoint{server.baseURL(), ""};
    options.session = &pricingSession;
    options.queueExecutor = manual.executor();
    return options;
  }
  OpenRouterUsageSyncService::Options usageSyncOptions() {
    OpenRouterUsageSyncService::Options options;
    options.fetchUsage = [this](std::string apiKey) -> asio::awaitable<OpenRouterClient::KeyUsage> {
      // The client is a local of the coroutine and so lives in its frame until the reply has been
      // received.
      auto client = std::make_shared<OpenRouterClient>(clientOptions());
      auto usage = client->currentKeyUsage(std::move(apiKey));
      co_return co_await std::move(usage);
    };
    options.keyProvider = [this] { return OpenRouterAPIKeyStore::load(openRouterKeychain); };
    // The sync has no unsaved local costs to wait for here, so this step finishes immediately.
    options.flushPendingLocalCosts = []() -> asio::awaitable<void> { co_return; };
    // On the main queue, where the tracker lives.
    options.applyMonthlyCost = [this](double cost) -> asio::awaitable<void> {
      auto replace = [this, cost] { tracker.replaceCurrentMonthCost(cost, true); };
      // Waiting for the main-queue job means that the tracker already holds the new cost when this
      // step completes.
      co_await platform::runOn(main.executor(), std::move(replace));
    };
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    return options;
  }

  // The order of these members matters: the constructor builds the option structs from members
  // declared earlier. The server's address and the defaults come first, the analytics and the HTTP
  // session precede the tracker and the pricing that point to them, and destruction runs in
  // reverse.
  FakeOpenRouterServer server;
  TestDatabase db;
  std::unique_ptr<SetManager> manager;
  platform::InMemoryKeychain keychain;
  RefusableKeychain openRouterKeychain;
  AnalyticsService analytics;
  platform::HttpClient pricingSession;
  OpenRouterHealthMonitor health;
  OpenRouterCostTracker tracker;
  OpenRouterPricingService pricing;
  OpenRouterUsageSyncService usageSync;
  HeldAlerts alerts;
  // Index of the next alert to answer, which is also the number answered so far.
  std::size_t answered = 0;
  SettingsPaneServices services;

  bool holdDemoCheck = false;
  Gate demoGate;
  int reprocessRuns = 0;
};

}  // namespace quorvel::testing_support
