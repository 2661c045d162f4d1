// Admission of online pipeline work. ControllerClaimCycle: 2,000 coroutines on the shared pool, each
// claiming a slot from the adaptive concurrency controller, reporting a success and releasing the
// claim (operations per second; the limit grows and its notices reach the main queue as in the
// program). PipelineCompletions: 512 concurrent pipeline completions against the fake online
// service on 127.0.0.1, with the controller in the loop (a claim per request, its outcome reported)
// or with services that report outcomes nowhere; the difference of the two per-request times is
// what the controller adds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "TemporaryFolder.h"
#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/OpenRouterBackgroundCostAccumulator.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/OpenRouterModelServices.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "ai/online/OpenRouterPricingService.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "support/FakeOpenRouterServer.h"

namespace quorvel {
namespace {

// Measures the admission controller alone and then inside whole pipeline requests. Both benchmarks
// build an AdmissionWorld, which owns the controller with its settings, notification centre and
// running main queue, and both start their coroutines through runConcurrently, which blocks the
// benchmark thread until the last one ends. PipelineCompletions stacks server, pricing, cost
// books, services and client on that world and picks either the real services or
// PassThroughServices in front of them. Each layer keeps pointers to the ones declared before it,
// so the order of declaration is also the order of safe teardown.
constexpr int kClaimants = 2000;
constexpr int kCompletions = 512;
const std::string kKey = "sk-or-bench";

// The program's online world with its settings in a temporary folder and a main queue run by a
// thread of its own.
class AdmissionWorld {
 public:
  // Members are built in the order they are declared, not in the order of this list. healthOptions
  // and controllerOptions run during construction and hand out addresses of members, so each of
  // those members has to be declared before the one that receives it.
  AdmissionWorld()
      : events_(false, std::nullopt, defaults_, platform::Clock::system(),
                std::make_unique<platform::SerialQueue>("bench.events",
                                                        platform::GlobalQueue::shared().executor())),
        health_(healthOptions()),
        controller_(controllerOptions()) {
    // Started in the body, when main_ and everything that posts to it exists. The thread captures
    // this, which ties the object to its address.
    mainThread_ = std::thread([this] { main_.run(); });
  }
  // run() has to return before main_ is destroyed, and destroying a std::thread that is still
  // joinable ends the program, so stop comes first and join second.
  ~AdmissionWorld() {
    main_.stop();
    mainThread_.join();
  }
  // A copy would hold a controller and monitor that still point into the first object.
  AdmissionWorld(const AdmissionWorld&) = delete;
  AdmissionWorld& operator=(const AdmissionWorld&) = delete;

  OnlineAdaptiveConcurrencyController& controller() { return controller_; }
  OpenRouterHealthMonitor& health() { return health_; }
  platform::UserDefaults& defaults() { return defaults_; }
  platform::MainQueue& main() { return main_; }

  // Runs count copies of the task on the shared pool and returns once every one ended.
  template <class MakeTask>
  static void runConcurrently(int count, MakeTask makeTask) {
    struct Countdown {
      std::atomic<int> left;
      std::promise<void> done;
    };
    // Shared by all the coroutines, because the waiting caller can wake and leave while the last
    // one is still inside set_value.
    auto countdown = std::make_shared<Countdown>();
    // The full count is stored before the first spawn. Counting up inside the loop could reach
    // zero early, when the first tasks end before the later ones are started.
    countdown->left = count;
    std::future<void> finished = countdown->done.get_future();
    for (int i = 0; i < count; ++i) {
      platform::coSpawn(platform::GlobalQueue::shared().executor(),
                        [&makeTask, countdown, i]() -> asio::awaitable<void> {
                          co_await makeTask(i);
                          // fetch_sub returns the value before the subtraction: of 512 tasks the
                          // first sees 512 and the last sees 1, so exactly one of them sets the
                          // promise.
                          if (countdown->left.fetch_sub(1) == 1) countdown->done.set_value();
                        });
    }
    finished.wait();
  }

 private:
  OpenRouterHealthMonitor::Options healthOptions() {
    OpenRouterHealthMonitor::Options options;
    options.mainQueue = &main_;
    options.notificationCenter = &center_;
    return options;
  }
  OnlineAdaptiveConcurrencyController::Options controllerOptions() {
    OnlineAdaptiveConcurrencyController::Options options;
    options.defaults = &defaults_;
    options.healthMonitor = &health_;
    options.notificationCenter = &center_;
    options.mainQueue = &main_;
    options.automationLog = &events_;
    options.loadAPIKey = [] { return std::optional<std::string>(kKey); };
    return options;
  }

  // The folder comes first because the path of defaults_ is made from it, and so it is also
  // removed last, after the settings that live in it.
  bench::TemporaryFolder dir_;
  platform::UserDefaults defaults_{dir_.path() / "settings.json"};
  platform::NotificationCenter center_;
  platform::MainQueue main_;
  UIAutomationEventLog events_;
  OpenRouterHealthMonitor health_;
  OnlineAdaptiveConcurrencyController controller_;
  std::thread mainThread_;
};

// The world is built once per run and outside the timed loop, so the limit reached in one round is
// the starting point of the next.
void ControllerClaimCycle(benchmark::State& state) {
  AdmissionWorld world;
  OnlineAdaptiveConcurrencyController& controller = world.controller();
  for (auto _ : state) {
    AdmissionWorld::runConcurrently(kClaimants, [&](int) -> asio::awaitable<void> {
      // One reading of the clock serves the claim, the report and the release.
      const auto now = std::chrono::system_clock::now();
      const std::optional<OnlineAdaptiveAdmissionClaim> claim = co_await controller.claimAdmissionSlot(now);
      co_await controller.reportSuccess(0.2, now, claim);
      // The claim can come back empty, and then there is nothing to release, though the success is
      // still reported.
      if (claim) co_await controller.releaseAdmissionClaim(*claim, now);
    });
  }
  // Three operations per claimant: claim, report and release. One round is therefore 2,000 * 3 =
  // 6,000 operations, even where an empty claim skips the release.
  state.counters["operations/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kClaimants * 3, benchmark::Counter::kIsRate);
}
// The benchmark thread sleeps while pool threads do the work, so its own CPU time would say
// little; wall time is used for the result and the rate.
BENCHMARK(ControllerClaimCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program's services with outcome reports that go nowhere.
class PassThroughServices final : public OnlineModelServices {
 public:
  explicit PassThroughServices(OnlineModelServices& services) : services_(services) {}

  asio::awaitable<OpenRouterClient::ChatResult> chatWithUsage(ChatRequest request,
                                                              OnlineRequestContext context) override {
    // The parameters are taken by value and live in the coroutine frame, so they can be moved on
    // even though the body starts only when awaited.
    co_return co_await services_.chatWithUsage(std::move(request), std::move(context));
  }
  asio::awaitable<void> streamChat(ChatRequest request, SegmentHandler onSegment,
                                   StreamUsageHandler onUsage) override {
    co_await services_.streamChat(std::move(request), std::move(onSegment), std::move(onUsage));
  }
  asio::awaitable<OpenRouterClient::EmbeddingsResult> embeddingsWithUsage(
      std::string model, std::string apiKey, std::vector<std::string> inputs,
      OpenRouterProviderRouting providerRouting, OnlineRequestContext context) override {
    co_return co_await services_.embeddingsWithUsage(std::move(model), std::move(apiKey), std::move(inputs),
                                                     std::move(providerRouting), std::move(context));
  }
  asio::awaitable<OpenRouterClient::GenerationMetadata> generationMetadata(
      std::string apiKey, std::string id, std::chrono::milliseconds timeout) override {
    co_return co_await services_.generationMetadata(std::move(apiKey), std::move(id), timeout);
  }
  asio::awaitable<void> add(double cost, bool notify) override { co_await services_.add(cost, notify); }
  asio::awaitable<void> addUsage(std::string modelId, std::int64_t promptTokens,
                                 std::int64_t completionTokens, bool notify) override {
    co_await services_.addUsage(std::move(modelId), promptTokens, completionTokens, notify);
  }
  asio::awaitable<std::optional<ModelPricing>> pricing(std::string modelId) override {
    co_return co_await services_.pricing(std::move(modelId));
  }
  asio::awaitable<void> recordUsage(std::string modelId, std::int64_t promptTokens,
                                    std::int64_t completionTokens) override {
    co_await services_.recordUsage(std::move(modelId), promptTokens, completionTokens);
  }
  asio::awaitable<void> record(double cost) override { co_await services_.record(cost); }
  asio::awaitable<void> recordRequestCost(OnlineSourceCostWarningCostContext context,
                                          std::optional<double> costUSD) override {
    co_await services_.recordRequestCost(context, costUSD);
  }
  // The claim is dropped here along with the timing, so the wrapped services never learn of the
  // success.
  asio::awaitable<void> reportSuccess(double, std::chrono::system_clock::time_point,
                                      std::optional<OnlineAdaptiveAdmissionClaim>) override {
    co_return;
  }
  asio::awaitable<void> reportFailure(std::exception_ptr, std::optional<double>,
                                      std::chrono::system_clock::time_point,
                                      std::optional<OnlineAdaptiveAdmissionClaim>) override {
    co_return;
  }
  // Still forwarded: a missing key is not the outcome of a request.
  asio::awaitable<void> reportMissingAPIKey() override { co_await services_.reportMissingAPIKey(); }
  std::optional<std::string> currentStoredValue(RemoteModelSelectionKind selection,
                                                const platform::UserDefaults& defaults) override {
    return services_.currentStoredValue(selection, defaults);
  }
  RemoteModelResolution resolve(std::optional<std::string> stored, RemoteModelRole role,
                                bool requestedReasoningEnabled) override {
    return services_.resolve(std::move(stored), role, requestedReasoningEnabled);
  }

 private:
  // Not owned; the wrapped services must outlive this object.
  OnlineModelServices& services_;
};

// Range 0: 1 with the controller in the loop, 0 with the pass-through.
void PipelineCompletions(benchmark::State& state) {
  const bool withController = state.range(0) == 1;
  AdmissionWorld world;
  testing_support::FakeOpenRouterServer server;

  OpenRouterPricingService::Options pricingOptions;
  pricingOptions.defaults = &world.defaults();
  pricingOptions.endpoint = OpenRouterEndpoint{server.baseURL(), "https://bench.example/"};
  OpenRouterPricingService pricing(pricingOptions);
  // Costs are counted and dropped: the month's spend is not this benchmark's.
  OpenRouterBackgroundCostAccumulator::Options accumulatorOptions;
  accumulatorOptions.applyCost = [](double, double) -> asio::awaitable<void> { co_return; };
  accumulatorOptions.pricing = [](std::string) -> asio::awaitable<std::optional<ModelPricing>> {
    co_return std::nullopt;
  };
  accumulatorOptions.mainQueue = &world.main();
  OpenRouterBackgroundCostAccumulator accumulator(std::move(accumulatorOptions));

  OpenRouterClient::Options clientOptions;
  clientOptions.endpoint = OpenRouterEndpoint{server.baseURL(), "https://bench.example/"};
  clientOptions.healthMonitor = &world.health();
  clientOptions.defaults = &world.defaults();
  // Starts from the pipeline's own session settings and changes only the proxy, so requests to the
  // local server go there directly whatever proxy the machine uses.
  OpenRouterClient::SessionConfiguration session = OpenRouterClient::pipelineSessionConfiguration();
  session.proxy = platform::HttpProxy::none;
  clientOptions.session = session;
  OpenRouterCostBooks books;
  books.mainQueue = &world.main();
  books.accumulator = &accumulator;
  // Set for both ranges. With range 0 the pass-through stops the outcome reports before they reach
  // these services.
  books.concurrency = &world.controller();
  OpenRouterModelServices services(clientOptions, &pricing, books);
  PassThroughServices passThrough(services);

  OpenRouterPipelineClient::Options options;
  // The two services are sibling types, so the conditional needs one side cast to the common base
  // pointer before the other can convert to it.
  options.services = withController ? static_cast<OnlineModelServices*>(&services) : &passThrough;
  options.defaults = &world.defaults();
  options.loadAPIKey = [] { return std::optional<std::string>(kKey); };
  OpenRouterPipelineClient pipeline(std::move(options));
  OnlineAdaptiveConcurrencyController& controller = world.controller();

  // Atomic because the coroutines count on several pool threads at once.
  std::atomic<int> failures = 0;
  for (auto _ : state) {
    AdmissionWorld::runConcurrently(kCompletions, [&](int i) -> asio::awaitable<void> {
      std::optional<OnlineAdaptiveAdmissionClaim> claim;
      // With range 0 the claim stays empty, so the request carries none and nothing is released
      // afterwards.
      if (withController) claim = co_await controller.claimAdmissionSlot(std::chrono::system_clock::now());
      OnlineRequestContext context;
      context.admissionClaim = claim;
      try {
        auto completion =
            pipeline.complete("Summarise.", "Item " + std::to_string(i), RemoteModelRole::microSummary,
                              std::nullopt, 64, std::nullopt, context);
        benchmark::DoNotOptimize(co_await std::move(completion));
      } catch (const std::exception&) {
        ++failures;
      }
      // Placed after the try block so that it runs for successes and failures alike; co_await is
      // also not allowed inside a catch handler.
      if (claim) co_await controller.releaseAdmissionClaim(*claim, std::chrono::system_clock::now());
    });
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCompletions, benchmark::Counter::kIsRate);
  // The inverted rate is elapsed time divided by requests. If one round of 512 takes 0.256 s, this
  // gives 0.0005 s and the rate above 2,000 per second. As the requests overlap, it is a share of
  // the wall time and not the latency of one request.
  state.counters["s/request"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCompletions,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The sum over all rounds of the run. Failed requests are also part of the two figures above, so
  // compare the ranges only when this is zero.
  state.counters["failures"] = failures.load();
}
BENCHMARK(PipelineCompletions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
