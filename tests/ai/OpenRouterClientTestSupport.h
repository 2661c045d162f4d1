// The OpenRouter client's test world: the fake service, a health monitor, a path monitor and an
// automation event log on the AI runtime world's manual executor and clock, and a client made of
// them; operations run as tasks the test drives to their end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterBackgroundCostAccumulator.h"
#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterCostTracker.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "ai/online/OpenRouterPricingService.h"
#include "analytics/AnalyticsService.h"
#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "platform/HttpClient.h"
#include "platform/PathMonitor.h"
#include "platform/SerialQueue.h"
#include "platform/UrlError.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"

namespace quorvel::openrouter_test {

using namespace std::chrono_literals;
using Client = OpenRouterClient;
using json = nlohmann::json;
using platform::UrlError;
using testing_support::FakeGate;
using testing_support::FakeOpenRouterServer;
using testing_support::FakeReply;
using testing_support::FakeRequest;
namespace Fake = testing_support::FakeOpenRouter;

inline constexpr const char* kKey = "sk-or-test-key";
inline const std::string kChatPath = "/api/v1/chat/completions";
inline const std::string kKeyPath = "/api/v1/auth/key";
inline const std::string kEmbeddingsPath = "/api/v1/embeddings";
inline const std::string kGenerationPath = "/api/v1/generation";

// The bodies of the chat requests the fake service received, in order.
inline std::vector<nlohmann::json> chatRequestBodies(const FakeOpenRouterServer& server) {
  std::vector<nlohmann::json> bodies;
  for (const FakeRequest& request : server.requests()) {
    if (request.path() == kChatPath) bodies.push_back(request.json());
  }
  return bodies;
}
inline const std::string kKeyUsagePath = "/api/v1/key";

template <class T>
struct Running {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
};

template <class T>
asio::awaitable<void> capture(asio::awaitable<T> operation, std::shared_ptr<Running<T>> into) {
  try {
    into->value.emplace(co_await std::move(operation));
  } catch (...) {
    into->error = std::current_exception();
  }
  into->finished = true;
}

inline asio::awaitable<bool> succeeded(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

template <class E>
std::optional<E> errorAs(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& failure) {
    return failure;
  } catch (...) {
  }
  return std::nullopt;
}

inline std::optional<UrlError::Code> urlCode(const std::exception_ptr& error) {
  std::optional<UrlError> failure = errorAs<UrlError>(error);
  return failure ? std::optional(failure->code()) : std::nullopt;
}

inline bool hasLineEnding(const std::vector<std::string>& lines, std::string_view tail) {
  for (const std::string& line : lines) {
    if (line.ends_with(tail)) return true;
  }
  return false;
}

// A key endpoint is asked with the key and the accepted type only: no body, no attribution.
inline void expectKeyEndpointHeaders(const testing_support::FakeRequest& request) {
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(request.header("Content-Type"));
  EXPECT_FALSE(request.header("HTTP-Referer"));
  EXPECT_FALSE(request.header("X-Title"));
}

inline FakeReply neverAnswers() {
  FakeReply reply;
  reply.withoutHead = true;
  reply.hang();
  return reply;
}

// Each part of the program's online services as a test wires it: on the world's settings, queues,
// clock and logger, asking the fake service at baseURL, with the request log and the adaptive
// events written to events.
inline OpenRouterHealthMonitor::Options onlineHealthMonitorOptions(testing_support::AIRuntimeWorld& world) {
  OpenRouterHealthMonitor::Options options;
  options.mainQueue = &world.main;
  options.notificationCenter = &world.center;
  options.clock = &world.clock;
  options.queueExecutor = world.manual.executor();
  return options;
}

// No proxy in the way of the fake service.
inline Client::Options onlineClientOptions(testing_support::AIRuntimeWorld& world, std::string baseURL,
                                           OpenRouterHealthMonitor& monitor, platform::PathMonitor& path,
                                           UIAutomationEventLog& events, ChatStreamRecorder* recorder) {
  Client::Options options;
  options.endpoint = OpenRouterEndpoint{std::move(baseURL), "https://tessaro.example/"};
  options.clock = &world.clock;
  options.healthMonitor = &monitor;
  options.pathMonitor = &path;
  options.requestLog = {&world.clock, &events, &world.logger};
  options.logger = &world.logger;
  options.defaults = &world.defaults;
  options.streamRecorder = recorder;
  Client::SessionConfiguration session = Client::pipelineSessionConfiguration();
  session.proxy = platform::HttpProxy::none;
  options.session = session;
  return options;
}

inline OpenRouterCostTracker::Options onlineCostTrackerOptions(testing_support::AIRuntimeWorld& world,
                                                               AnalyticsService& analytics) {
  OpenRouterCostTracker::Options options;
  options.defaults = &world.defaults;
  options.notificationCenter = &world.center;
  options.mainQueue = &world.main;
  options.clock = &world.clock;
  options.analytics = &analytics;
  return options;
}

inline OpenRouterPricingService::Options onlinePricingOptions(testing_support::AIRuntimeWorld& world,
                                                              std::string baseURL,
                                                              platform::HttpClient& session) {
  OpenRouterPricingService::Options options;
  options.defaults = &world.defaults;
  options.clock = &world.clock;
  options.timeZone = "UTC";
  options.endpoint = OpenRouterEndpoint{std::move(baseURL), ""};
  options.session = &session;
  options.queueExecutor = world.manual.executor();
  return options;
}

inline OpenRouterBackgroundCostAccumulator::Options onlineAccumulatorOptions(
    testing_support::AIRuntimeWorld& world, OpenRouterCostTracker& tracker,
    OpenRouterPricingService& pricing) {
  OpenRouterBackgroundCostAccumulator::Options options;
  options.tracker = &tracker;
  options.mainQueue = &world.main;
  options.clock = &world.clock;
  options.queueExecutor = world.manual.executor();
  options.pricing = [&pricing](std::string modelId) { return pricing.pricing(std::move(modelId)); };
  return options;
}

// With the test's key.
inline OnlineAdaptiveConcurrencyController::Options onlineConcurrencyOptions(
    testing_support::AIRuntimeWorld& world, OpenRouterHealthMonitor& monitor, UIAutomationEventLog& events) {
  OnlineAdaptiveConcurrencyController::Options options;
  options.defaults = &world.defaults;
  options.healthMonitor = &monitor;
  options.notificationCenter = &world.center;
  options.mainQueue = &world.main;
  options.automationLog = &events;
  options.loadAPIKey = [] { return std::optional<std::string>(kKey); };
  options.queueExecutor = world.manual.executor();
  return options;
}

class OpenRouterClientTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  OpenRouterClientTest()
      : events(true, dir / "events.jsonl", defaults, clock,
               std::make_unique<platform::SerialQueue>("events", manual)),
        monitor(monitorOptions()),
        client(clientOptions(server.baseURL())) {}

  OpenRouterHealthMonitor::Options monitorOptions() { return onlineHealthMonitorOptions(*this); }

  Client::Options clientOptions(std::string baseURL) {
    return onlineClientOptions(*this, std::move(baseURL), monitor, path, events, &recorder);
  }

  template <class T>
  std::shared_ptr<Running<T>> start(asio::awaitable<T> operation) {
    auto state = std::make_shared<Running<T>>();
    platform::coSpawn(main.executor(), capture(std::move(operation), state));
    manual.runUntilIdle();
    return state;
  }

  template <class T>
  Running<T>& finish(const std::shared_ptr<Running<T>>& state) {
    EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return state->finished; }));
    manual.runUntilIdle();
    return *state;
  }

  template <class T>
  Running<T> run(asio::awaitable<T> operation) {
    return finish(start(std::move(operation)));
  }

  static Client::ChatParameters chat(std::string model = "google/gemini-test") {
    Client::ChatParameters parameters;
    parameters.model = std::move(model);
    parameters.apiKey = kKey;
    parameters.user = "u";
    return parameters;
  }

  Running<Client::ChatResult> chatReply(FakeReply reply, Client::ChatParameters parameters = chat()) {
    server.enqueue(kChatPath, std::move(reply));
    return run(client.chatWithUsage(std::move(parameters), stage));
  }

  OpenRouterHealthMonitor::Snapshot snapshot() {
    auto state = start(monitor.snapshot());
    return *finish(state).value;
  }

  std::vector<json> eventData() {
    manual.runUntilIdle();
    std::vector<json> data;
    std::ifstream file(dir / "events.jsonl");
    for (std::string line; std::getline(file, line);) data.push_back(json::parse(line).at("data"));
    return data;
  }

  // A source cost meter on the world's settings, clock and queues whose warnings land in `handed`.
  std::unique_ptr<OnlineSourceCostWarningMeter> makeRecordingMeter(
      OnlineSourceCostWarningHoldRegistry& holds, std::vector<OnlineSourceCostWarningPending>& handed) {
    OnlineSourceCostWarningMeter::Options meterOptions;
    meterOptions.defaults = &defaults;
    meterOptions.clock = &clock;
    meterOptions.mainQueue = &main;
    meterOptions.holdRegistry = &holds;
    meterOptions.queueExecutor = manual.executor();
    meterOptions.enqueueWarning = [&handed](OnlineSourceCostWarningPending pending) -> asio::awaitable<void> {
      handed.push_back(std::move(pending));
      co_return;
    };
    return std::make_unique<OnlineSourceCostWarningMeter>(std::move(meterOptions));
  }

  // The cost books and the pipeline client as the program wires them, on the world's settings,
  // queues and clock, asking the fake service.
  std::unique_ptr<OpenRouterCostTracker> makeCostTracker(AnalyticsService& analytics) {
    return std::make_unique<OpenRouterCostTracker>(onlineCostTrackerOptions(*this, analytics));
  }
  std::unique_ptr<OpenRouterPricingService> makePricingService(platform::HttpClient& session) {
    return std::make_unique<OpenRouterPricingService>(onlinePricingOptions(*this, server.baseURL(), session));
  }
  std::unique_ptr<OpenRouterBackgroundCostAccumulator> makeAccumulator(OpenRouterCostTracker& tracker,
                                                                       OpenRouterPricingService& pricing) {
    return std::make_unique<OpenRouterBackgroundCostAccumulator>(
        onlineAccumulatorOptions(*this, tracker, pricing));
  }
  std::unique_ptr<OnlineAdaptiveConcurrencyController> makeConcurrencyController() {
    return std::make_unique<OnlineAdaptiveConcurrencyController>(
        onlineConcurrencyOptions(*this, monitor, events));
  }
  // With the test's key.
  std::unique_ptr<OpenRouterPipelineClient> makePipelineClient(OnlineModelServices& services) {
    OpenRouterPipelineClient::Options options;
    options.services = &services;
    options.defaults = &defaults;
    options.clock = &clock;
    options.loadAPIKey = [] { return std::optional<std::string>(kKey); };
    options.reportExecutor = manual.executor();
    return std::make_unique<OpenRouterPipelineClient>(std::move(options));
  }

  const OnlineRequestContext stage{OnlineSourceCostWarningCostContext{3, 7, PipelineStage::summary}, {}};
  FakeOpenRouterServer server;
  UIAutomationEventLog events;
  OpenRouterHealthMonitor monitor;
  platform::ManualPathMonitor path{platform::NetworkPath{platform::NetworkPathStatus::satisfied}};
  ChatStreamRecorder recorder{defaults, clock, std::make_unique<platform::SerialQueue>("recorder", manual),
                              [this] { return ChatStreamRecording::enabled(defaults); }, dir.path()};
  Client client;
};

}  // namespace quorvel::openrouter_test
