// The program's stage work over the pipeline's online world: the real summary and title services
// behind the program's pipeline completion client, which talks to the fake service on 127.0.0.1,
// a tag service the test scripts (or the real one), the orchestrator created over that stage work,
// and a recorder of every notice posted, in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/LLMRouter.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "knowledge/SummaryService.h"
#include "knowledge/TagLLMService.h"
#include "knowledge/TitleService.h"
#include "pipeline/PipelineOnlineTestSupport.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/ProductionPipelineStageWork.h"

namespace quorvel::testing_support {

// Records each call; answers the scripted tags, or throws the scripted error.
class ScriptedStageTags final : public StageTagGeneration {
 public:
  struct Call {
    // "content" or "summary".
    std::string fedWith;
    std::int64_t itemId = 0;
    std::string originalTitle;
    std::string text;
  };

  asio::awaitable<std::optional<std::vector<std::string>>> generateTags(
      std::int64_t itemId, std::string originalTitle, std::string content, bool,
      std::optional<PipelineStageAIContext>) override {
    calls.push_back({"content", itemId, std::move(originalTitle), std::move(content)});
    if (error) std::rethrow_exception(error);
    co_return answer;
  }
  asio::awaitable<std::optional<std::vector<std::string>>> generateTagsFromSummary(
      std::int64_t itemId, std::string originalTitle, std::string summary, bool,
      std::optional<PipelineStageAIContext>) override {
    calls.push_back({"summary", itemId, std::move(originalTitle), std::move(summary)});
    if (error) std::rethrow_exception(error);
    co_return answer;
  }

  std::optional<std::vector<std::string>> answer;
  std::exception_ptr error;
  std::vector<Call> calls;
};

// The real tag service of the world's online parts.
class RealStageTags final : public StageTagGeneration {
 public:
  explicit RealStageTags(TagLLMService& service) : service_(service) {}
  asio::awaitable<std::optional<std::vector<std::string>>> generateTags(
      std::int64_t itemId, std::string originalTitle, std::string content, bool propagate,
      std::optional<PipelineStageAIContext> stageContext) override {
    return service_.generateTags(itemId, std::move(originalTitle), std::move(content), propagate,
                                 std::move(stageContext));
  }
  asio::awaitable<std::optional<std::vector<std::string>>> generateTagsFromSummary(
      std::int64_t itemId, std::string originalTitle, std::string summary, bool propagate,
      std::optional<PipelineStageAIContext> stageContext) override {
    return service_.generateTagsFromSummary(itemId, std::move(originalTitle), std::move(summary), propagate,
                                            std::move(stageContext));
  }

 private:
  TagLLMService& service_;
};

class ProductionStageWorkWorld : public PipelineOnlineWorld {
 public:
  struct Notice {
    std::string name;
    nlohmann::json userInfo;
    bool onMainQueue = false;
  };

  // realTags: the program's tag service in place of the script.
  explicit ProductionStageWorkWorld(bool realTags = false) {
    pipelineClient = std::make_unique<OpenRouterPipelineClient>(pipelineClientOptions());
    router = std::make_unique<LLMRouter>(routerOptions());
    summaries = std::make_unique<SummaryService>(summaryOptions());
    titles = std::make_unique<TitleService>(titleOptions());
    tagService = std::make_unique<TagLLMService>(tagOptions());
    realStageTags = std::make_unique<RealStageTags>(*tagService);
    ProductionPipelineStageWork::Options options;
    options.summaries = summaries.get();
    options.titles = titles.get();
    options.tags = realTags ? static_cast<StageTagGeneration*>(realStageTags.get()) : &scriptedTags;
    work = std::make_unique<ProductionPipelineStageWork>(options);
    create(StrictPipelineOrchestrator::StartupMode::manual, work.get());
  }
  ~ProductionStageWorkWorld() {
    orchestrator.reset();
    manual.runUntilIdle();
  }

  PipelineStageAIContext stageContext(std::int64_t itemId, PipelineStage stage) {
    PipelineStageAIContext context =
        PipelineStageAIContext::capture(std::string(kSetId), folderToken, registry, defaults);
    context.requestContext = OnlineRequestContext{
        OnlineSourceCostWarningCostContext{kFolderSource, itemId, stage}, OnlineAdaptiveAdmissionClaim{}};
    return context;
  }

  Item storedItem(std::int64_t id) {
    std::optional<Item> item = db.onPipelineQueue([&] { return db->items().getItemById(id); });
    if (!item) ADD_FAILURE() << "no item " << id;
    return item.value_or(Item{});
  }

  // The operation in a pipeline task on the orchestrator's queue, driven (with the fake service
  // answering on its thread) until it ends.
  template <class T>
  std::optional<T> drive(std::function<asio::awaitable<T>()> operation) {
    auto result = std::make_shared<std::optional<T>>();
    PipelineTask task =
        PipelineTask::start(orchestrator->queue().executor(),
                            [operation = std::move(operation), result](const PipelineTask::Mark&) {
                              return into(operation(), result);
                            });
    EXPECT_TRUE(driveUntil([&] { return result->has_value(); }));
    manual.runUntilIdle();
    return *result;
  }
  StageExecutionResult runStage(PipelineStage stage, std::int64_t id) {
    Item item = storedItem(id);
    PipelineStageAIContext context = stageContext(id, stage);
    std::function<asio::awaitable<StageExecutionResult>()> operation = [this, stage, item, context]() {
      switch (stage) {
        case PipelineStage::embeddings:
          return work->runEmbeddings(*orchestrator, item, context);
        case PipelineStage::summary:
          return work->runSummary(*orchestrator, item, context);
        case PipelineStage::title:
          return work->runTitle(*orchestrator, item, context);
        case PipelineStage::tags:
          break;
      }
      return work->runTags(*orchestrator, item, context);
    };
    return drive(std::move(operation)).value_or(StageExecutionResult::failure("did not finish"));
  }

  // The fake service's next chat answer.
  void answerChat(std::string_view text) {
    server.enqueue(openrouter_test::kChatPath,
                   FakeReply::json(200, openrouter_test::Fake::chatCompletion(text)));
  }
  std::vector<nlohmann::json> chatBodies() const { return openrouter_test::chatRequestBodies(server); }

  // The names of the notices posted so far among these, in order.
  std::vector<std::string> noticeNames(const std::vector<std::string_view>& among) const {
    std::vector<std::string> names;
    for (const Notice& notice : notices) {
      for (const std::string_view name : among) {
        if (notice.name == name) names.push_back(notice.name);
      }
    }
    return names;
  }
  std::vector<Notice> noticesNamed(std::string_view name) const {
    std::vector<Notice> found;
    for (const Notice& notice : notices) {
      if (notice.name == name) found.push_back(notice);
    }
    return found;
  }

  std::unique_ptr<OpenRouterPipelineClient> pipelineClient;
  std::unique_ptr<LLMRouter> router;
  std::unique_ptr<SummaryService> summaries;
  std::unique_ptr<TitleService> titles;
  std::unique_ptr<TagLLMService> tagService;
  std::unique_ptr<RealStageTags> realStageTags;
  ScriptedStageTags scriptedTags;
  std::unique_ptr<ProductionPipelineStageWork> work;

  std::vector<Notice> notices;
  platform::NotificationCenter::Observation everyNotice =
      center.addObserver(std::string(), [this](const platform::Notification& notification) {
        const nlohmann::json* userInfo = notification.payloadAs<nlohmann::json>();
        notices.push_back(
            {notification.name, userInfo != nullptr ? *userInfo : nlohmann::json(), main.isCurrent()});
      });

 private:
  template <class T>
  static asio::awaitable<void> into(asio::awaitable<T> operation, std::shared_ptr<std::optional<T>> result) {
    result->emplace(co_await std::move(operation));
  }

  OpenRouterPipelineClient::Options pipelineClientOptions() {
    OpenRouterPipelineClient::Options options;
    options.services = &online.services;
    options.defaults = &defaults;
    options.clock = &clock;
    options.loadAPIKey = [] { return std::optional<std::string>(openrouter_test::kKey); };
    options.reportExecutor = manual.executor();
    return options;
  }
  SummaryService::Options summaryOptions() {
    SummaryService::Options options;
    options.database = &db.db();
    options.pipelineClient = pipelineClient.get();
    options.notificationCenter = &center;
    options.clock = &clock;
    options.defaults = &defaults;
    options.logger = &logger;
    options.queueExecutor = manual.executor();
    options.physicalMemoryBytes = [this] { return memoryBytes; };
    options.chatModelLocation = [] { return std::optional<std::filesystem::path>(); };
    options.resourcesDirectory = [this] { return std::optional<std::filesystem::path>(dir / "resources"); };
    options.localChat = [this](std::string prompt, std::string context, std::vector<std::string> history,
                               int maxTokens, std::optional<std::string> grammarPath) {
      return subprocess->chat(std::move(prompt), std::move(context), std::move(history), maxTokens,
                              std::move(grammarPath));
    };
    return options;
  }
  LLMRouter::Options routerOptions() {
    LLMRouter::Options options;
    options.services = &online.services;
    options.subprocess = subprocess.get();
    options.keychain = &online.keychainStore;
    options.defaults = &defaults;
    options.clock = &clock;
    options.logger = &logger;
    options.detachedExecutor = manual.executor();
    options.resourcesDirectory = [this] { return std::optional<std::filesystem::path>(dir / "resources"); };
    return options;
  }
  TitleService::Options titleOptions() {
    TitleService::Options options;
    options.database = &db.db();
    options.pipelineClient = pipelineClient.get();
    options.subprocess = subprocess.get();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.defaults = &defaults;
    options.logger = &logger;
    options.installedChatModels = [] { return std::vector<std::string>(); };
    return options;
  }
  TagLLMService::Options tagOptions() {
    TagLLMService::Options options;
    options.database = &db.db();
    options.llm = router.get();
    options.pipelineClient = pipelineClient.get();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.defaults = &defaults;
    options.logger = &logger;
    return options;
  }
};

}  // namespace quorvel::testing_support
