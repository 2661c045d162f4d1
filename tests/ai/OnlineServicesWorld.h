// The online model services of the AI runtime world aimed at the fake OpenRouter service on
// 127.0.0.1, as the program puts them together: the client with its health monitor, path monitor
// and request log, the pricing service, the month's cost books and the adaptive concurrency
// controller, and the language-model and embeddings routers over them, with the API key in an
// in-memory keychain. Worlds of the features that ask the online model build on it.
#pragma once

#include "ai/EmbeddingsRouter.h"
#include "ai/LLMRouter.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OpenRouterModelServices.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/SourcesDatabase.h"
#include "platform/Keychain.h"

namespace quorvel::testing_support {

class OnlineServicesWorld : protected AIRuntimeWorld {
 protected:
  OnlineServicesWorld() {
    keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
  }

  LLMRouter::Options routerOptions() {
    LLMRouter::Options options;
    options.services = &services;
    options.keychain = &keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    options.logger = &logger;
    options.detachedExecutor = manual.executor();
    return options;
  }
  // A database on this world's queues, clock and settings.
  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.clock = &clock;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    return options;
  }
  EmbeddingsRouter::Options embeddingsOptions() {
    EmbeddingsRouter::Options options;
    options.services = &services;
    options.subprocess = localHelper.subprocess.get();
    options.keychain = &keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    return options;
  }

  testing_support::FakeOpenRouterServer server;
  UIAutomationEventLog events{true, dir / "events.jsonl", defaults, clock,
                              std::make_unique<platform::SerialQueue>("events", manual)};
  platform::InMemoryKeychain keychain;
  KeychainHelper keychainStore{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
  OpenRouterHealthMonitor onlineHealth{openrouter_test::onlineHealthMonitorOptions(*this)};
  platform::ManualPathMonitor path{platform::NetworkPath{platform::NetworkPathStatus::satisfied}};
  platform::HttpClient pricingSession;
  OpenRouterPricingService pricing{
      openrouter_test::onlinePricingOptions(*this, server.baseURL(), pricingSession)};
  AnalyticsService analytics{&defaults};
  OpenRouterCostTracker tracker{openrouter_test::onlineCostTrackerOptions(*this, analytics)};
  OpenRouterBackgroundCostAccumulator accumulator{
      openrouter_test::onlineAccumulatorOptions(*this, tracker, pricing)};
  OnlineAdaptiveConcurrencyController concurrency{
      openrouter_test::onlineConcurrencyOptions(*this, onlineHealth, events)};
  OpenRouterModelServices services{
      openrouter_test::onlineClientOptions(*this, server.baseURL(), onlineHealth, path, events, nullptr),
      &pricing, OpenRouterCostBooks{&tracker, &main, &accumulator, nullptr, &concurrency}};
  // The dormant local helper that mixed mode's embeddings go to.
  testing_support::LocalSupervisor localHelper{*this};
  LLMRouter router{routerOptions()};
  EmbeddingsRouter embeddings{embeddingsOptions()};
};

}  // namespace quorvel::testing_support
