// The tag service's test world: a library database on a file in the test's temporary folder (a
// folder source of the Set "A" with a folder item and an item without identifier), a live pipeline
// run token for that source, the program's pipeline completion client over the fake online service
// on 127.0.0.1 with online services and cost books of the world's own, the model router over the
// dormant local supervisor with a real runtime governor, and a recorder of the tags notice. All
// queues run on the world's manual executor; HTTP transfers run on their own threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/LLMRouter.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterModelServices.h"
#include "ai/online/PipelineStageAIContext.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "knowledge/SummaryService.h"
#include "knowledge/TagLLMService.h"
#include "platform/Keychain.h"

namespace quorvel::testing_support {

// Source 1 is a folder of the Set "A"; item 10 is its file "/notes/alpha.md", item 11 has no
// metadata and so no identifier. Both were modified at kTagItemModifiedAt.
inline constexpr double kTagItemModifiedAt = 1735600000;
inline constexpr std::string_view kTagLibrary =
    "INSERT INTO sets(id, name) VALUES('A', 'One');"
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES(1, 'folder', 'ns-folder', 'A', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, metadata_json) "
    "VALUES"
    "  (10, 1, 'alpha', 'alpha', 'Alpha', 'alpha text', 1735600000, "
    "'{\"filepath\":\"\\/notes\\/alpha.md\"}'),"
    "  (11, 1, 'bare', 'bare', 'Bare', 'bare text', 1735600000, NULL);";
inline constexpr std::string_view kTagItemPath = "/notes/alpha.md";

// The library part of the knowledge worlds: a database on a file in the test's temporary folder with
// the runtime world's settings and clock, its queues on the world's manual executor, and the
// keychain the OpenRouter key is stored in.
class TagWorldLibrary {
 protected:
  explicit TagWorldLibrary(AIRuntimeWorld& world) : world_(world), db(databaseOptions()) {}

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.defaults = &world_.defaults;
    options.clock = &world_.clock;
    options.queueExecutor = &world_.manual;
    return options;
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

 private:
  AIRuntimeWorld& world_;

 protected:
  TestDatabase db;
  platform::InMemoryKeychain keychain;
  KeychainHelper keychainStore{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
};

class TagServiceWorld : public openrouter_test::OpenRouterClientTest,
                        public LocalSupervisor,
                        protected TagWorldLibrary {
 protected:
  struct TagNotice {
    nlohmann::json userInfo;
    bool onMainQueue = false;
    // Whether the run had already returned when the notice came.
    bool afterTheRun = false;
  };
  using Tags = std::optional<std::vector<std::string>>;

  TagServiceWorld()
      : LocalSupervisor(static_cast<AIRuntimeWorld&>(*this)),
        TagWorldLibrary(static_cast<AIRuntimeWorld&>(*this)),
        registry(clock) {
    setAIMode(AIOperationalMode::online);
    exec(std::string(kTagLibrary));
    db.onWriteQueue([&] {
      db->searchIndex().refreshFTSRow(10, "en");
      db->searchIndex().refreshFTSRow(11, "en");
    });
    token = registry
                .registerIdentity(
                    SourceIdentity(1, "ns-folder", SourceLifecycleOwnership::set("A"), "folder", true, false))
                ->pipeline;
    buildOnlineStack();
    buildRouter();
    TagLLMService::Options options;
    options.database = &db.db();
    options.llm = router.get();
    options.pipelineClient = pipeline.get();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.defaults = &defaults;
    options.logger = &logger;
    options.availableModel = [this]() -> asio::awaitable<std::optional<std::string>> {
      co_return localModel;
    };
    service = std::make_unique<TagLLMService>(std::move(options));
  }

  ~TagServiceWorld() override {
    service.reset();
    router.reset();
  }

  // A summary service over this world's library, online client, router, clock and queues.
  SummaryService::Options summaryServiceOptions() {
    SummaryService::Options options;
    options.database = &db.db();
    options.pipelineClient = pipeline.get();
    options.llm = router.get();
    options.notificationCenter = &center;
    options.clock = &clock;
    options.defaults = &defaults;
    options.logger = &logger;
    options.queueExecutor = manual.executor();
    return options;
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }

  std::string assignments(std::int64_t itemId) { return tagAssignments(db.file(), itemId); }
  std::string stamp(std::int64_t itemId) {
    return query("SELECT COALESCE(tags_llm_ts, 'NULL') FROM items WHERE id = " + std::to_string(itemId));
  }
  std::string indexedTags(std::int64_t itemId) {
    return query("SELECT tags FROM search_index WHERE item_id = " + std::to_string(itemId));
  }

  // A tag row of the item, for the set-up.
  void addTag(std::int64_t itemId, const std::string& name, const std::string& source) {
    exec("INSERT OR IGNORE INTO tags(name) VALUES ('" + name +
         "');"
         "INSERT INTO item_tags(item_id, tag_id, source, confidence) SELECT " +
         std::to_string(itemId) + ", id, " + (source.empty() ? "NULL" : "'" + source + "'") + ", " +
         (source == "llm" ? "0.6" : "NULL") + " FROM tags WHERE name = '" + name + "';");
  }

  // The fake service's next chat answer.
  void answer(std::string_view text) {
    server.enqueue(openrouter_test::kChatPath,
                   FakeReply::json(200, openrouter_test::Fake::chatCompletion(text)));
  }
  std::vector<nlohmann::json> chatBodies() const { return openrouter_test::chatRequestBodies(server); }
  // The user message of the only chat request.
  std::string userMessage() const {
    const std::vector<nlohmann::json> bodies = chatBodies();
    EXPECT_EQ(bodies.size(), 1u);
    return bodies.empty() ? std::string() : bodies[0].at("messages").at(1).at("content").get<std::string>();
  }

  PipelineStageAIContext stageContext() {
    return PipelineStageAIContext::capture(std::string("A"), token, registry, defaults);
  }

  openrouter_test::Running<Tags> generate(std::int64_t itemId, std::string title, std::string content,
                                          std::optional<PipelineStageAIContext> stage,
                                          bool propagate = true) {
    return track(
        service->generateTags(itemId, std::move(title), std::move(content), propagate, std::move(stage)));
  }
  openrouter_test::Running<Tags> generateFromSummary(std::int64_t itemId, std::string title,
                                                     std::string summary,
                                                     std::optional<PipelineStageAIContext> stage,
                                                     bool propagate = true) {
    return track(service->generateTagsFromSummary(itemId, std::move(title), std::move(summary), propagate,
                                                  std::move(stage)));
  }
  // Runs the operation to its end, noting when it returned for the notices that come after it.
  openrouter_test::Running<Tags> track(asio::awaitable<Tags> operation) {
    running = start(std::move(operation));
    openrouter_test::Running<Tags> result = finish(running);
    running.reset();
    return result;
  }

  SourceLifecycleRegistry registry;
  SourceRunToken token;
  std::optional<std::string> localModel;

  platform::HttpClient http;
  AnalyticsService analytics{&defaults};
  std::unique_ptr<OpenRouterCostTracker> tracker;
  std::unique_ptr<OpenRouterPricingService> pricing;
  std::unique_ptr<OpenRouterBackgroundCostAccumulator> accumulator;
  std::unique_ptr<OnlineAdaptiveConcurrencyController> controller;
  OnlineSourceCostWarningHoldRegistry holds{manual.executor()};
  std::vector<OnlineSourceCostWarningPending> warnings;
  std::unique_ptr<OnlineSourceCostWarningMeter> meter;
  std::unique_ptr<OpenRouterModelServices> services;
  std::unique_ptr<OpenRouterPipelineClient> pipeline;

  std::unique_ptr<LLMRouter> router;

  std::unique_ptr<TagLLMService> service;
  std::vector<TagNotice> tagNotices;
  std::shared_ptr<openrouter_test::Running<Tags>> running;
  platform::NotificationCenter::Observation tagObservation = center.addObserver(
      std::string(quorvelNoteTagsUpdated), [this](const platform::Notification& notification) {
        const nlohmann::json* userInfo = notification.payloadAs<nlohmann::json>();
        tagNotices.push_back({userInfo != nullptr ? *userInfo : nlohmann::json(), main.isCurrent(),
                              running == nullptr || running->finished});
      });

 private:
  void buildOnlineStack() {
    tracker = makeCostTracker(analytics);
    pricing = makePricingService(http);
    accumulator = makeAccumulator(*tracker, *pricing);
    controller = makeConcurrencyController();
    meter = makeRecordingMeter(holds, warnings);
    services = std::make_unique<OpenRouterModelServices>(
        clientOptions(server.baseURL()), pricing.get(),
        OpenRouterModelServices::CostBooks{tracker.get(), &main, accumulator.get(), meter.get(),
                                           controller.get()});
    pipeline = makePipelineClient(*services);
  }

  void buildRouter() { router = makeRouter(*services); }

 protected:
  // A model router of this world over the given online client.
  std::unique_ptr<LLMRouter> makeRouter(OnlineModelServices& onlineServices) {
    LLMRouter::Options routerOptions;
    routerOptions.services = &onlineServices;
    routerOptions.subprocess = subprocess.get();
    routerOptions.keychain = &keychainStore;
    routerOptions.defaults = &defaults;
    routerOptions.clock = &clock;
    routerOptions.logger = &logger;
    routerOptions.detachedExecutor = manual.executor();
    routerOptions.resourcesDirectory = [this]() -> std::optional<std::filesystem::path> {
      return dir / "resources";
    };
    return std::make_unique<LLMRouter>(std::move(routerOptions));
  }
};

}  // namespace quorvel::testing_support
