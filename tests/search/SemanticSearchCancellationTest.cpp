// A semantic search superseded by a newer query, with the real semantic service and embeddings
// router going through the online model services to the fake service on 127.0.0.1, which holds the
// first query's embedding until the test lets it go. The newer commit cancels the older search:
// its request is closed by the client, it is no failure of the service and publishes nothing, and
// the newer search answers.
#include "search/SearchController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/OnlineServicesWorld.h"
#include "ai/TemporalIntent.h"
#include "analytics/AnalyticsService.h"
#include "core/models/EmbeddingPurpose.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "search/SemanticSearchService.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::FakeGate;
using testing_support::FakeReply;
namespace Fake = testing_support::FakeOpenRouter;

// The stubs below call this plain coroutine instead of being coroutines themselves, so the
// awaitable they return refers to no lambda object or argument that may be gone when it runs.
asio::awaitable<void> nothingToReport() { co_return; }
// Counts occurrences that do not overlap. The part must not be empty, because the search moves on
// by its length.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}
asio::awaitable<std::optional<SearchTemporalIntent>> noTimeWindow() { co_return std::nullopt; }

// The inherited world is constructed before the members below, so their initialisers can already
// use its clock, queues and executor.
class SemanticSearchCancellationTest : public testing::Test, protected testing_support::OnlineServicesWorld {
 protected:
  SemanticSearchCancellationTest() : db(databaseOptions()), semantic(semanticOptions()) {
    setAIMode(AIOperationalMode::online);
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'alpha', 1);",
          "semantic-cancel.setup");
    });
    // Stored before the controller is created, so that its searches run in the semantic scope,
    // which the test checks at the end.
    defaults.setString("searchSelectedScope", "semantic");
    // The controller is built on the main queue, and also used and destroyed there.
    onMain([&] {
      controller = std::make_unique<SearchController>(db.db(), defaults, semantic, /*loadRecents=*/false,
                                                      /*observeSetChanges=*/false, controllerOptions());
      controller->setActiveNamespaces({"alpha"});
    });
  }

  ~SemanticSearchCancellationTest() override {
    // Needed here as well for a test that stopped at a failed assertion before it opened the gate;
    // the reply would otherwise stay held.
    held.open();
    onMain([&] { controller.reset(); });
    // The condition is never true, so this simply runs remaining work for 100 ms while the objects
    // it may use still exist.
    testing_support::driveUntil(manual, [] { return false; }, 100ms);
  }

  SemanticSearchService::Options semanticOptions() {
    SemanticSearchService::Options options;
    SemanticSearchService::Operations& ops = options.operations;
    // The only operation that goes on to the real router; the others are answered on the spot, so
    // each request counted on the embeddings path comes from a query.
    ops.embed = [this](std::string text, EmbeddingPurpose purpose) {
      return embeddings.embed(std::move(text), purpose);
    };
    ops.temporalExtraction = [](std::string, std::optional<std::string>) { return noTimeWindow(); };
    ops.apiKeyProvider = [] { return std::optional<std::string>(openrouter_test::kKey); };
    ops.modeProvider = [] { return AIOperationalMode::online; };
    ops.missingKeyReporter = [] { return nothingToReport(); };
    ops.localHelperFailureReporter = [](AISubprocessError, std::string, AIOperationalMode) {
      return nothingToReport();
    };
    ops.logSkippedNoKey = [](TemporalIntentSurface, std::optional<std::string>) {};
    options.clock = &clock;
    options.defaults = &defaults;
    options.workerExecutor = manual.executor();
    return options;
  }
  SearchController::Options controllerOptions() {
    SearchController::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.clock = &clock;
    options.analytics = &analytics;
    // The same executor as the semantic service has, so driving it moves both forward.
    options.workerExecutor = manual.executor();
    return options;
  }

  std::size_t embeddingRequests() const { return server.requestCount(openrouter_test::kEmbeddingsPath); }
  void commit(const std::string& text) {
    onMain([&] { controller->commit(text); });
  }

  // Set before the database and the service exist, because the test reads log lines from standard
  // output.
  testing_support::ScopedLogLevel logLevel{LogLevel::full};
  testing_support::TestDatabase db;
  SemanticSearchService semantic;
  FakeGate held;
  std::unique_ptr<SearchController> controller;
};

TEST_F(SemanticSearchCancellationTest, ANewerQueryClosesTheEmbeddingRequestOfTheOlderSearch) {
  FakeReply first;
  first.header("Content-Type", "application/json");
  // Placed before the body, so the first search cannot get its embedding until the gate opens.
  first.waitFor(held);
  first.bytes(Fake::embeddings({Fake::vectorFor("budget plans")}).dump());
  server.enqueue(openrouter_test::kEmbeddingsPath, std::move(first));

  testing::internal::CaptureStdout();
  commit("budget plans");
  // The request must have reached the server before the next commit; otherwise there might be no
  // connection to close.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return embeddingRequests() == 1; }));
  commit("travel notes");
  // The gate is still shut, so the close cannot follow from a finished reply.
  EXPECT_TRUE(server.waitForClientClosedConnections(1));
  // Not running is also true before a search starts, so the second request and published results
  // are awaited too.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] {
    return embeddingRequests() == 2 && !controller->isRunning().get() && controller->latestResults().get();
  }));
  // The held reply, let go now, reaches nobody.
  held.open();
  testing_support::driveUntil(manual, [] { return false; }, 100ms);
  // Read only after the late reply had its chance, so that anything it caused would be in the
  // output.
  const std::string output = testing::internal::GetCapturedStdout();

  // Exactly two: the closed request was not tried again.
  EXPECT_EQ(embeddingRequests(), 2u);
  EXPECT_EQ(server.clientClosedConnections(), 1u);
  const SearchResults& results = *controller->latestResults().get();
  EXPECT_EQ(results.query.text, "travel notes");
  EXPECT_EQ(results.query.scope, SearchScope::semantic);
  // The superseded search neither fell back to the text search nor completed.
  EXPECT_THAT(output, Not(HasSubstr("Semantic search failed")));
  EXPECT_EQ(occurrences(output, "Search commit completed with"), 1u) << output;
  const OpenRouterHealthMonitor::Snapshot health = run(onlineHealth.snapshot());
  EXPECT_FALSE(health.issue.has_value());
  // The cancelled request must also be taken off the count of those in flight.
  EXPECT_EQ(health.inFlightRequests, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
