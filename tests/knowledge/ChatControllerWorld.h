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

#include "ai/OnlineServicesWorld.h"
#include "database/DatabaseTestSupport.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "platform/Coroutines.h"
#include "support/DriveManualExecutor.h"

namespace quorvel::testing_support {

// Made first and gone last: work the online services leave on the manual executor at the end may
// still reach the database.
struct ChatWorldDatabase {
  testing_support::TestDatabase db;
};

class ChatControllerWorld : public testing::Test, protected ChatWorldDatabase, protected OnlineServicesWorld {
 protected:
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

  ChatTemporalIntentExtractor::Options extractorOptions() {
    ChatTemporalIntentExtractor::Options options;
    options.llm = &router;
    options.cache = &cache;
    options.defaults = &defaults;
    options.clock = &clock;
    options.timeZoneId = [] { return std::string("Europe/Zurich"); };
    options.logger = &logger;
    return options;
  }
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
  TemporalIntentExtractionCache cache{TemporalIntentExtractionCache::kSharedLimit};
  ChatTemporalIntentExtractor extractor{extractorOptions()};
  std::shared_ptr<ChatController> controller = std::make_shared<ChatController>(controllerOptions());
};

}  // namespace quorvel::testing_support
