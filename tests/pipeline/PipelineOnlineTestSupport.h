// The pipeline's items world with the online model service: the fake service on 127.0.0.1 and, in
// front of it, the program's online parts as the stage runners reach them (the real OpenRouter
// client inside the program's model services, their cost books, the adaptive concurrency
// controller and the embeddings router), all on the world's manual executor, clock and settings,
// with an API key in an in-memory keychain. The orchestrator it creates takes that router.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>

#include "ai/EmbeddingsRouter.h"
#include "ai/OnlineModelServicesTestSupport.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"

namespace quorvel::testing_support {

class PipelineOnlineWorld : public PipelineItemsWorld {
 public:
  static constexpr const char* kEmbeddingsPath = "/api/v1/embeddings";

  PipelineOnlineWorld() {
    online.keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
    embeddingsRouter = &router;
  }

  // Runs what the world's queues have to do while the fake service answers on its own thread,
  // until done holds; false when it did not within the bound.
  bool driveUntil(const std::function<bool()>& done) { return testing_support::driveUntil(manual, done); }
  // The same one handler at a time, so the test can act at the very step where done first holds.
  bool stepUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!manual.runUntil(done)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  FakeOpenRouterServer server;
  openrouter_test::OnlineModelServicesParts online{*this, server, automationLog, &meter};
  EmbeddingsRouter router{routerOptions()};

 private:
  EmbeddingsRouter::Options routerOptions() {
    EmbeddingsRouter::Options options;
    options.services = &online.services;
    options.subprocess = subprocess.get();
    options.keychain = &online.keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    return options;
  }
};

}  // namespace quorvel::testing_support
