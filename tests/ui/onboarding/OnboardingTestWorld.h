// What the onboarding page tests share: a real database file with the Sets "Main" (s1) and the
// demo Set (demo), the real Set manager over it, settings in the database's temporary folder, the
// OpenRouter key in an in-memory keychain whose writes can be refused, a real health monitor and
// the fake OpenRouter service on 127.0.0.1, a recording analytics service and held alerts; all on
// one manual executor and clock.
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
#include "ai/online/OpenRouterHealthMonitor.h"
#include "analytics/AnalyticsConsent.h"
#include "analytics/AnalyticsService.h"
#include "core/models/AIOperationalMode.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeldAlerts.h"
#include "support/RefusableKeychain.h"
#include "ui/onboarding/OnboardingServices.h"

namespace quorvel::testing_support {

// Records each hand-over of the opt-out with the value the settings held then.
class OnboardingRecordingAnalytics final : public AnalyticsService {
 public:
  explicit OnboardingRecordingAnalytics(platform::UserDefaults& defaults) : defaults_(defaults) {}
  void syncOptOutPreferenceFromDefaults() override {
    handedOver.push_back(defaults_.boolean(AnalyticsConsent::kOptedOutKey));
  }
  std::vector<bool> handedOver;

 private:
  platform::UserDefaults& defaults_;
};

class OnboardingWorld : protected ManualSetQueues {
 public:
  static constexpr const char* kKeyPath = "/api/v1/auth/key";

  OnboardingWorld()
      : db(databaseOptions()),
        openRouterKeychain(keychain),
        analytics(db.defaults()),
        health(healthOptions()),
        modeNotice{main, center} {
    db.defaults().setBool(SetManager::kDidMigrateToSetsKey, true);
    db.defaults().setBool(SetManager::kDidSeedPublicDemoKey, true);
    exec("INSERT INTO sets (id, name, created_at) VALUES ('s1', 'Main', 10), ('demo', 'Demo', 30)");
    exec("INSERT INTO demo_sets (set_id, kind) VALUES ('demo', 'public')");
    db.defaults().setString(SetManager::kCurrentSetIdKey, "s1");
    SetManager::Options options = managerOptions([this] { return db.dir().path() / "WebClips"; });
    options.publicDemo = SetManager::PublicDemoLibrary{};
    manager = std::make_unique<SetManager>(db.db(), std::move(options));
    run(manager->bootstrapIfNeeded());
    manual.runUntilIdle();

    services.defaults = &db.defaults();
    services.notificationCenter = &center;
    services.mainQueue = &main;
    services.alertPresenter = &alerts;
    services.switchToSet = [this](std::string setId) -> asio::awaitable<void> {
      auto switching = manager->switchToSet(std::move(setId));
      co_await std::move(switching);
    };
    services.openRouterKeychain = &openRouterKeychain;
    services.backgroundExecutor = manual.executor();
    services.makeOpenRouterClient = [this] { return std::make_unique<OpenRouterClient>(clientOptions()); };
    services.openRouterHealth = &health;
    services.analytics = &analytics;
    services.operationalModeNotice = &modeNotice;
    services.openExternalLink = [this](std::string_view linkID, std::string_view trigger) {
      openedLinks.emplace_back(std::string(linkID), std::string(trigger));
    };
    services.database = &db.db();
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  void addSource(const std::string& setId, const std::string& type, bool isActive = true,
                 bool isInternal = false) {
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = type + ":/home/u/" + setId + "/" + std::to_string(++sourceCounter);
    request.setId = setId;
    request.displayName = type;
    request.isActive = isActive;
    request.isInternal = isInternal;
    const SourceRegistrationResult result =
        db.onWriteQueue([&] { return db->sources().registerSource(request); });
    ASSERT_TRUE(result.isCreated());
  }
  std::string currentSetId() { return SetManager::currentSetId(db.defaults()); }
  std::optional<std::string> storedKey() const { return OpenRouterAPIKeyStore::load(openRouterKeychain); }

  void settle() { manual.runUntilIdle(); }
  // Runs the queues (and the fake service's replies) until the condition holds.
  void driveUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(testing_support::driveUntil(manual, done));
    manual.runUntilIdle();
  }
  // Awaits the operation on the main queue and runs the queues until it ends.
  template <class T>
  T await(asio::awaitable<T> operation) {
    return run(std::move(operation));
  }
  // Driven, not run once: the HTTP client's thread may be handing the monitor a report meanwhile.
  OpenRouterHealthMonitor::Snapshot healthSnapshot() {
    return testing_support::driveToEnd(manual, main.executor(), health.snapshot());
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
    options.endpoint = OpenRouterEndpoint{baseURL ? *baseURL : server.baseURL(), "https://tessaro.example/"};
    options.clock = &clock;
    options.healthMonitor = &health;
    options.defaults = &db.defaults();
    OpenRouterClient::SessionConfiguration session = OpenRouterClient::pipelineSessionConfiguration();
    session.proxy = platform::HttpProxy::none;
    options.session = session;
    return options;
  }

  FakeOpenRouterServer server;
  // Where the next clients send instead of the fake service.
  std::optional<std::string> baseURL;
  TestDatabase db;
  std::unique_ptr<SetManager> manager;
  platform::InMemoryKeychain keychain;
  RefusableKeychain openRouterKeychain;
  OnboardingRecordingAnalytics analytics;
  OpenRouterHealthMonitor health;
  AIOperationalModeChangeNotice modeNotice;
  HeldAlerts alerts;
  std::vector<std::pair<std::string, std::string>> openedLinks;
  int sourceCounter = 0;
  OnboardingServices services;
};

}  // namespace quorvel::testing_support
