// The program's online parts in front of the fake service, as a test world wires them: the real
// OpenRouter client inside the program's model services, their cost books and the adaptive
// concurrency controller, on the world's manual executor, clock and settings, with an in-memory
// keychain for the API key. The request log and the adaptive events go to the given event log.
#pragma once

#include <string>

#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OpenRouterModelServices.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Keychain.h"

namespace quorvel::openrouter_test {

struct OnlineModelServicesParts {
  // world, server and events outlive the parts; meter may be null.
  OnlineModelServicesParts(testing_support::AIRuntimeWorld& world, const FakeOpenRouterServer& server,
                           UIAutomationEventLog& events, OnlineSourceCostWarningMeter* meter)
      : onlineHealth(onlineHealthMonitorOptions(world)),
        pricing(onlinePricingOptions(world, server.baseURL(), pricingSession)),
        analytics(&world.defaults),
        tracker(onlineCostTrackerOptions(world, analytics)),
        accumulator(onlineAccumulatorOptions(world, tracker, pricing)),
        concurrency(onlineConcurrencyOptions(world, onlineHealth, events)),
        services(onlineClientOptions(world, server.baseURL(), onlineHealth, path, events, nullptr), &pricing,
                 OpenRouterCostBooks{&tracker, &world.main, &accumulator, meter, &concurrency}) {}

  platform::InMemoryKeychain keychain;
  KeychainHelper keychainStore{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
  OpenRouterHealthMonitor onlineHealth;
  platform::ManualPathMonitor path{platform::NetworkPath{platform::NetworkPathStatus::satisfied}};
  platform::HttpClient pricingSession;
  OpenRouterPricingService pricing;
  AnalyticsService analytics;
  OpenRouterCostTracker tracker;
  OpenRouterBackgroundCostAccumulator accumulator;
  OnlineAdaptiveConcurrencyController concurrency;
  OpenRouterModelServices services;
};

}  // namespace quorvel::openrouter_test
