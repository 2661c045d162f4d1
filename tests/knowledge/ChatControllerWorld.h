// A chat controller over its real collaborators for the chat engine's tests: the language-model and
// embeddings routers and the temporal-intent extractor aimed at the fake OpenRouter service, a SQLite
// file, a manual executor for the controller's queue and a manual clock in Europe/Zurich. The chat
// completion route is never expected to be asked unless a test that plans questions says so.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ai/EmbeddingsRouter.h"
#include "ai/LLMRouter.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OpenRouterModelServices.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "support/DriveManualExecutor.h"

namespace quorvel::testing_support {

// Fixture that builds a complete ChatController from members which point at one another. The small
// `...Options()` methods collect addresses of earlier members, and the members are initialised
// from them in declaration order, ending with the controller. The clock, the defaults, the logger,
// the executor and the main queue come from the AIRuntimeWorld base, which is constructed before
// the members and destroyed after them. Tests hand coroutines to drive(), which runs them on the
// main queue's executor while turning the manual one. Reordering the members can leave an options
// struct pointing at something not yet constructed.
class ChatControllerWorld : public testing::Test, protected AIRuntimeWorld {
 protected:
  // The body runs after all members exist, including the controller, so the key is absent during
  // their construction and present by the time a test body starts.
  ChatControllerWorld() {
    keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
  }

  // A destructor body runs before the members are destroyed, so work still queued on the manual
  // executor can finish while the server, the router and the controller are alive. Draining first
  // also means that a chat request started by such late work still counts in the check below.
  ~ChatControllerWorld() override {
    manual.runUntilIdle();
    if (expectNoChatCompletions) {
      EXPECT_EQ(server.requestCount(openrouter_test::kChatPath), 0u);
    }
  }

  // Runs the operation from the main queue while the database's own threads answer.
  template <class T>
  T drive(asio::awaitable<T> operation) {
    return testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }
  void drive(asio::awaitable<void> operation) {
    testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }

  // Called from the initialiser of `router`, so what it points at has to be declared above that
  // member. The struct holds addresses only, and the members must outlive whatever is built from
  // it.
  LLMRouter::Options routerOptions() {
    LLMRouter::Options options;
    options.services = &services;
    options.keychain = &keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    options.logger = &logger;
    // Detached work goes to the manual executor as well, so it runs when a test or the destructor
    // turns that executor.
    options.detachedExecutor = manual.executor();
    return options;
  }
  EmbeddingsRouter::Options embeddingsOptions() {
    EmbeddingsRouter::Options options;
    options.services = &services;
    // A raw pointer taken out of `localHelper`, which keeps the ownership. The helper is therefore
    // declared before `embeddings`.
    options.subprocess = localHelper.subprocess.get();
    options.keychain = &keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    return options;
  }
  ChatTemporalIntentExtractor::Options extractorOptions() {
    ChatTemporalIntentExtractor::Options options;
    options.llm = &router;
    options.cache = &cache;
    options.defaults = &defaults;
    options.clock = &clock;
    // A fixed zone keeps day boundaries independent of the machine the tests run on. The
    // controller gets the same one, so both agree on which day it is.
    options.timeZoneId = [] { return std::string("Europe/Zurich"); };
    options.logger = &logger;
    return options;
  }
  // Tests that watch for local helper failures can build another controller from the same
  // collaborators with their own reporter. The member below uses the empty default.
  ChatController::Options controllerOptions(ChatController::LocalHelperFailureReporter reporter = {}) {
    ChatController::Options options;
    options.embeddings = &embeddings;
    options.database = &db.db();
    options.llm = &router;
    options.temporalIntentExtractor = &extractor;
    options.localHelperFailureReporter = std::move(reporter);
    options.defaults = &defaults;
    options.clock = &clock;
    options.timeZoneId = [] { return std::string("Europe/Zurich"); };
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.logger = &logger;
    options.automationLog = &events;
    options.queueExecutor = manual.executor();
    return options;
  }

  // Cleared by tests whose questions ask the temporal-intent completion.
  bool expectNoChatCompletions = true;
  testing_support::TestDatabase db;
  testing_support::FakeOpenRouterServer server;
  UIAutomationEventLog events{true, dir / "events.jsonl", defaults, clock,
                              std::make_unique<platform::SerialQueue>("events", manual)};
  platform::InMemoryKeychain keychain;
  KeychainHelper keychainStore{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
  OpenRouterHealthMonitor onlineHealth{openrouter_test::onlineHealthMonitorOptions(*this)};
  platform::ManualPathMonitor path{platform::NetworkPath{platform::NetworkPathStatus::satisfied}};
  platform::HttpClient pricingSession;
  // Takes the server's base URL while being constructed, so `server` has to stand above it.
  OpenRouterPricingService pricing{
      openrouter_test::onlinePricingOptions(*this, server.baseURL(), pricingSession)};
  AnalyticsService analytics{&defaults};
  OpenRouterCostTracker tracker{openrouter_test::onlineCostTrackerOptions(*this, analytics)};
  OpenRouterBackgroundCostAccumulator accumulator{
      openrouter_test::onlineAccumulatorOptions(*this, tracker, pricing)};
  OnlineAdaptiveConcurrencyController concurrency{
      openrouter_test::onlineConcurrencyOptions(*this, onlineHealth, events)};
  // The last of the online parts, because it receives the addresses of the pricing service, both
  // cost books and the concurrency controller.
  OpenRouterModelServices services{
      openrouter_test::onlineClientOptions(*this, server.baseURL(), onlineHealth, path, events, nullptr),
      &pricing, OpenRouterCostBooks{&tracker, &main, &accumulator, nullptr, &concurrency}};
  // The dormant local helper that mixed mode's embeddings go to.
  testing_support::LocalSupervisor localHelper{*this};
  LLMRouter router{routerOptions()};
  EmbeddingsRouter embeddings{embeddingsOptions()};
  TemporalIntentExtractionCache cache{TemporalIntentExtractionCache::kSharedLimit};
  ChatTemporalIntentExtractor extractor{extractorOptions()};
  // Declared last, so all pointers from controllerOptions() refer to finished members, and this
  // reference is also the first to be released.
  std::shared_ptr<ChatController> controller = std::make_shared<ChatController>(controllerOptions());
};

}  // namespace quorvel::testing_support
